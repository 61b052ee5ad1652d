// The published client as plain files, for nginx, object storage or a CDN:
//
//   manifest.json          what GET /manifest answers (chunk indexes, and with objects each
//                          file's object, advertised)
//   manifest.json.gz       the same text in gzip, for clients that accept it (gzip_static)
//   objects/<sha256>       each distinct file content, named by its digest
//   chunk-index/<sha256>   each chunk index, named by the digest of its bytes
//   file-map.conf          nginx map from the /file?path= argument, exactly as patcher clients
//                          encode it, to the object's name
//   nginx-locations.conf   the nginx locations that serve the layout from where it was written
//   manifest.sig           the signed release document of manifest.json (with a signing key)
//   keys/<n>.json          the key lists of the chain (with a folder of key lists)
//   nginx-site.conf        a whole static host: the map and a server block listening on the
//                          export's address; "include <DIR>/nginx-site.conf;" in nginx's http {}
//                          block is all nginx needs
//
// Every path in the nginx files is the layout's absolute path, so nothing needs editing; nginx
// in front of patch-server includes nginx-locations.conf to answer those requests itself.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "patch_server/catalog.hpp"

namespace patcher::server {

// Where a listener binds; a host of "0.0.0.0" or "::" means every interface.
struct ListenAddress {
    std::string host;
    int port = 0;  // 0: any free port
};

// {"files":[{"path","sha256","size"[,"chunk_index"][,"object"]}...]}; "chunk_index" is the SHA-256
// of the file's chunk index, fetched as GET /chunk-index/<that digest>; with objects, "object" is
// "objects/<sha256>", the content's immutable location relative to the manifest's URL. Clients of
// the plain protocol ignore the extra members.
std::string catalog_manifest_json(const Catalog& catalog, bool objects = false);

// What a signing export adds: the release document of the manifest's text, and the key lists
// 2, 3, ... as published.
struct ExportSigning {
    std::function<std::string(std::string_view manifest_text)> sign;
    std::vector<std::string> key_lists;
};

struct ExportSummary {
    std::uint64_t files = 0;
    std::uint64_t objects_written = 0;  // contents not already in objects/
    std::uint64_t bytes_written = 0;
    std::uint64_t chunk_indexes = 0;
};

// Writes the layout into out (created when missing). Contents are copied from the catalog's folder
// through descriptors opened without following links, checked against the scanned digest, and
// each file is renamed into place once complete, so a layout being served is replaced file by
// file and manifest.json last. An object already present under its digest is kept. Throws when
// out lies inside the published folder, when a file changed since the scan, or on any I/O error.
// With objects, manifest.json names each file's object (catalog_manifest_json); nginx-site.conf
// listens on site. With signing, keys/ is written first and manifest.sig right after
// manifest.json; without a signing function a manifest.sig left by an earlier export is removed,
// since it would name another manifest.
ExportSummary export_static_layout(const FolderCatalog& folder, const Catalog& catalog,
                                   const std::filesystem::path& root,
                                   const std::filesystem::path& out, bool objects,
                                   const ListenAddress& site, const ExportSigning& signing = {});

// The nginx map block (and hash sizes) for file-map.conf.
std::string nginx_file_map(const Catalog& catalog);

// nginx-locations.conf and nginx-site.conf for a layout at the absolute path layout.
std::string nginx_locations(const std::filesystem::path& layout);
std::string nginx_site(const std::filesystem::path& layout, const ListenAddress& site);

}  // namespace patcher::server
