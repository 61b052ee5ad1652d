/*
 * Writes a scanned catalog as a folder that nginx can serve without the patch server: contents
 * stored under their digests, chunk indexes, a manifest, and the nginx configuration that maps
 * request paths to objects. export_static_layout() drives it; the other functions build the texts
 * or put them on disk. Files are written under a temporary name and renamed, so a reader sees the
 * old file or the new one. The order of writing matters: what the manifest names is in place
 * before the manifest itself, so an export that fails while copying leaves the earlier manifest
 * standing.
 */
#include "patch_server/static_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "patch_server/deflater.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/format/ascii.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::server {
namespace {

// 1 MiB, the most that is read, hashed and written in one step when an object is copied.
constexpr std::size_t COPY_SIZE = 1 << 20;

// Takes the reason from errno, so it has to be called right after the system call that failed.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write() may take fewer bytes than asked: if 600 of 1000 go out, the loop moves on by 600 and
// writes the other 400. A call interrupted by a signal is repeated.
void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write " + path.string());
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
}

// Writes through a temporary sibling and renames it into place.
class AtomicFile {
  public:
    // The temporary file lies in the same folder as the target, so the rename stays within one
    // file system. A leftover ".part" file is emptied and used again, while a symbolic link of
    // that name makes the open fail.
    explicit AtomicFile(fs::path path)
        : path_(std::move(path)), temporary_(path_.string() + ".part") {
        fd_ = FileHandle(::open(temporary_.c_str(),
                                O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!fd_) fail_errno("cannot create " + temporary_.string());
    }
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;
    // Without commit(), for example when an exception passes through, the temporary file is closed
    // and deleted and the target stays as it was. Errors of the removal are dropped, because a
    // destructor that throws during unwinding would end the program.
    ~AtomicFile() {
        if (!committed_) {
            fd_ = FileHandle();
            std::error_code ignored;
            fs::remove(temporary_, ignored);
        }
    }
    void write(const char* data, std::size_t size) { write_all(fd_.get(), data, size, temporary_); }
    // Gives the file a modification time in a later second than `seconds`, and now if that is
    // later.
    void set_time_after(std::time_t seconds) {
        // Whole seconds, as that is all the ETag sees. If the old file is from second 100 and it
        // is still second 100, the new one gets 101; if it is already second 250, it gets 250.
        // Call this after the last write, which would set the time anew.
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const timespec when{std::max<std::time_t>(now.tv_sec, seconds + 1), 0};
        const timespec times[2] = {when, when};
        if (::futimens(fd_.get(), times) != 0)
            fail_errno("cannot set the time of " + temporary_.string());
    }
    // The data is flushed before the rename, so that after a crash the final name does not stand
    // for content that had not reached the disk. committed_ is set last: if the rename throws, the
    // destructor still removes the temporary file.
    void commit() {
        if (::fsync(fd_.get()) != 0) fail_errno("cannot flush " + temporary_.string());
        fd_ = FileHandle();
        fs::rename(temporary_, path_);
        committed_ = true;
    }

  private:
    // path_ must stay declared before temporary_, whose initializer reads it; members are
    // initialized in the order of their declaration.
    fs::path path_, temporary_;
    FileHandle fd_;
    bool committed_ = false;
};

void write_whole(const fs::path& path, const std::string& content) {
    AtomicFile file(path);
    file.write(content.data(), content.size());
    file.commit();
}

// The manifest as a static host serves it: its ETag (nginx's: modification time in seconds and
// size) must change whenever its text does, and stay when it does not, so that If-None-Match
// never gets 304 for a changed manifest. Unchanged text keeps the file; changed text gets a time
// later than the old file's, even within the same second.
void write_manifest(const fs::path& path, const std::string& content) {
    // lstat does not follow links, so a symbolic link in the manifest's place counts as no old
    // file and the rename replaces it.
    struct stat old {};
    const bool existed = ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode);
    // The old text is read only when the sizes agree; a different size already proves a change.
    if (existed && static_cast<std::uint64_t>(old.st_size) == content.size()) {
        std::ifstream in(path, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
        // The stream is tested as well, so an old file that cannot be opened is written anew
        // instead of being compared as empty text.
        if (in && text == content) return;
    }
    AtomicFile file(path);
    file.write(content.data(), content.size());
    if (existed) file.set_time_after(old.st_mtim.tv_sec);
    file.commit();
}

// Puts a backslash before everything but letters, digits, '%', '_' and '-': "a.b+c" becomes
// "a\.b\+c", so a dot in a file name matches just a dot.
std::string regex_escape(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '%' && c != '_' && c != '-')
            out += '\\';
        out += c;
    }
    return out;
}

// A path as one quoted nginx parameter. nginx reads "$" as a variable even in quotes, and a
// control character would end the directive, so such a path is refused.
std::string nginx_quoted(const fs::path& path) {
    // Quotes and backslashes get a backslash: the folder /srv/a"b comes out as "/srv/a\"b", with
    // the outer quotes included.
    std::string out = "\"";
    for (const char c : path.string()) {
        if (c == '$' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            throw std::runtime_error("nginx cannot name the folder " + path.string() +
                                     " ('$' or a control character)");
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string listen_parameter(const ListenAddress& site) {
    const std::string host =
        site.host.find(':') != std::string::npos ? "[" + site.host + "]" : site.host;
    return host + ":" + std::to_string(site.port);
}

}  // namespace

namespace {

// @LAYOUT@ is the layout's folder as written in comments, @ROOT@ and @MAP@/@LOCATIONS@ quoted
// nginx parameters, @LISTEN@ the address.
constexpr std::string_view LOCATIONS_TEMPLATE =
    R"nginx(# Generated by patch-server --export: the locations that serve @LAYOUT@.
# Include inside a server {} block; file-map.conf beside it must be included at http level.
#
# Caches in front (a CDN, or patch-server's cache-front configurations) keep objects and chunk
# indexes for a year, revalidate the manifest on every request and keep no error.

# nginx's own strong ETag (modification time and size; an export that changes the manifest gives
# it a later time) answers If-None-Match with 304. A client that accepts gzip gets
# manifest.json.gz, the same text in about two fifths of the bytes, with a tag of its own.
location = /manifest {
    root @ROOT@;
    default_type application/json;
    gzip_static on;
    gzip_vary on;
    add_header Cache-Control "no-cache";
    error_page 404 = @patcher_missing;
    try_files /manifest.json =404;
}

# The signed release document of manifest.json, when the export signed it, and the key lists of
# the chain; revalidated like the manifest.
location = /manifest.sig {
    root @ROOT@;
    default_type application/json;
    add_header Cache-Control "no-cache";
    error_page 404 = @patcher_missing;
    try_files /manifest.sig =404;
}

location ~ "^/keys/[1-9][0-9]*\.json$" {
    root @ROOT@;
    default_type application/json;
    add_header Cache-Control "no-cache";
    error_page 404 = @patcher_missing;
}

# $patch_object comes from file-map.conf: the object named by the path argument exactly as
# clients encode it, "none" for paths the manifest does not list.
location = /file {
    root @ROOT@;
    default_type application/octet-stream;
    add_header Cache-Control "no-cache";
    # Ranges of one file come back as one multipart answer; 2048 covers the most a client asks.
    max_ranges 2048;
    error_page 404 = @patcher_missing;
    try_files /objects/$patch_object =404;
}

# Objects and chunk indexes are named by the digest of their bytes, so they never change; the
# digest is their ETag.
location ~ "^/objects/(?<patch_digest>[0-9a-f]{64})$" {
    root @ROOT@;
    default_type application/octet-stream;
    etag off;
    add_header ETag "\"$patch_digest\"";
    add_header Cache-Control "public, max-age=31536000, immutable";
    max_ranges 2048;
    error_page 404 = @patcher_missing;
}

location ~ "^/chunk-index/(?<patch_digest>[0-9a-f]{64})$" {
    root @ROOT@;
    default_type application/octet-stream;
    etag off;
    add_header ETag "\"$patch_digest\"";
    add_header Cache-Control "public, max-age=31536000, immutable";
    error_page 404 = @patcher_missing;
}

# What is missing now may be published a moment later: no cache keeps the answer.
location @patcher_missing {
    add_header Cache-Control "private, no-store" always;
    return 404 "Not found\n";
}
)nginx";

// The map is included outside server {}, since nginx accepts it only at http level. The included
// locations are exact or regular expressions, which nginx prefers to the plain "/" prefix, so the
// catch-all gets just what they leave over.
constexpr std::string_view SITE_TEMPLATE =
    R"nginx(# Generated by patch-server --export: a static host for the layout in @LAYOUT@.
# Include it in nginx's http {} block (for example from /etc/nginx/conf.d/). A static host offers
# no bundles: hybrid clients then download the files one by one (delta where indexed).

include @MAP@;

server {
    listen @LISTEN@;
    server_tokens off;

    # To require the shared token, uncomment and set it:
    # if ($http_x_patcher_token != "the-shared-token") { return 401; }

    include @LOCATIONS@;

    # No bundles and nothing else here; no cache keeps the answer.
    location / {
        add_header Cache-Control "private, no-store" always;
        return 404;
    }
}
)nginx";

// Replaces every occurrence of a name. The search goes on behind the inserted value, so a value
// that contains its own name cannot make the loop run forever.
std::string filled(std::string_view text,
                   const std::vector<std::pair<std::string_view, std::string>>& values) {
    std::string out(text);
    for (const auto& [name, value] : values) {
        for (std::size_t at = out.find(name); at != std::string::npos;
             at = out.find(name, at + value.size()))
            out.replace(at, name.size(), value);
    }
    return out;
}

}  // namespace

// The folder goes unquoted into a comment line of the template. nginx_quoted() is applied to the
// same path and throws on a line break, which would otherwise end the comment and turn the rest
// into directives.
std::string nginx_locations(const fs::path& layout) {
    return filled(LOCATIONS_TEMPLATE,
                  {{"@LAYOUT@", layout.string()}, {"@ROOT@", nginx_quoted(layout)}});
}

// The names file-map.conf and nginx-locations.conf must match those that export_static_layout()
// writes. It passes the canonical folder, so the includes are absolute and do not depend on where
// nginx looks for its configuration.
std::string nginx_site(const fs::path& layout, const ListenAddress& site) {
    return filled(SITE_TEMPLATE, {{"@LAYOUT@", layout.string()},
                                  {"@MAP@", nginx_quoted(layout / "file-map.conf")},
                                  {"@LOCATIONS@", nginx_quoted(layout / "nginx-locations.conf")},
                                  {"@LISTEN@", listen_parameter(site)}});
}

namespace {

// A JSON string as nlohmann::json writes it: '"' and '\\' escaped, the short escapes, other
// controls as \u00xx, UTF-8 as it is (servable paths are valid UTF-8).
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        // char may be signed: without the conversion the bytes of UTF-8 sequences, 0x80 and up,
        // could be negative, pass the test for control characters below and be escaped.
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (byte < 0x20) {
                    out += "\\u00";
                    out += HEX[byte >> 4];
                    out += HEX[byte & 15];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

}  // namespace

// An entry without extras reads {"path":"a.txt","sha256":"...","size":5}. Optional members are
// left out rather than written as false or null. The same catalog gives the same text, on which
// write_manifest() relies to leave an unchanged file alone.
std::string catalog_manifest_json(const Catalog& catalog, bool objects) {
    // Written straight into one string, members in the order a JSON object with sorted keys has
    // them: building a JSON value per entry first took gigabytes for a million files.
    std::string out = "{\"files\":[";
    // Just a size to reserve; the string still grows if it falls short, as chunk indexes are not
    // counted. 84 is the length of one object member: 9 for the name and colon, 74 for the quoted
    // "objects/" and digest, 1 for the comma.
    std::size_t estimate = 16;
    for (const CatalogEntry& e : catalog.entries)
        estimate += e.path.size() + 120 + (objects ? 84 : 0);
    out.reserve(estimate);
    bool first = true;
    for (const CatalogEntry& e : catalog.entries) {
        out += first ? "{" : ",{";
        first = false;
        if (e.chunk_index) {
            out += "\"chunk_index\":";
            append_json_string(out, e.chunk_index_sha256);
            out += ',';
        }
        if (e.identity.executable) out += "\"executable\":true,";
        if (objects) {
            out += "\"object\":";
            append_json_string(out, "objects/" + e.sha256);
            out += ',';
        }
        out += "\"path\":";
        append_json_string(out, e.path);
        out += ",\"sha256\":";
        append_json_string(out, e.sha256);
        out += ",\"size\":" + std::to_string(e.identity.size) + "}";
    }
    out += "]}";
    return out;
}

// Builds the nginx map from the encoded path argument to the digest. The first pass over the
// catalog counts keys that are equal in lower case and finds the longest; the second writes the
// lines. A path not listed maps to "none", which the export does not create as an object, so /file
// answers 404 for it.
std::string nginx_file_map(const Catalog& catalog) {
    // nginx compares map strings ignoring letter case: paths that differ only in case become
    // anchored case-sensitive regular expressions instead.
    std::map<std::string, int> folded;
    std::size_t longest = 0;
    for (const CatalogEntry& e : catalog.entries) {
        const std::string key = engine::form_encode(e.path);
        // A.txt and a.txt both count under "a.txt", which then stands at 2, so they are written as
        // "~^A\.txt$" and "~^a\.txt$".
        ++folded[format::ascii_lowercase(key)];
        longest = std::max(longest, key.size());
    }
    // The bucket size is a power of two with room for the longest key and 32 bytes more: a longest
    // key of 100 needs 132, so 64 doubles to 128 and then to 256.
    std::size_t bucket = 64;
    while (bucket < longest + 32) bucket *= 2;
    std::string out;
    out += "# Generated by patch-server --export; include at http level.\n";
    out += "map_hash_max_size " +
           std::to_string(std::max<std::size_t>(2048, catalog.entries.size() * 2)) + ";\n";
    out += "map_hash_bucket_size " + std::to_string(bucket) + ";\n";
    out += "map $arg_path $patch_object {\n    default none;\n";
    for (const CatalogEntry& e : catalog.entries) {
        const std::string key = engine::form_encode(e.path);
        if (folded[format::ascii_lowercase(key)] > 1) {
            out += "    \"~^" + regex_escape(key) + "$\" " + e.sha256 + ";\n";
            continue;
        }
        // Keys that spell a map parameter, or start like a regular expression, are escaped.
        const bool special = key == "default" || key == "hostnames" || key == "include" ||
                             key == "volatile" || key[0] == '~';
        // A file named default is written as "\default"; bare, nginx would take the line for the
        // map's fallback value.
        out += "    \"" + std::string(special ? "\\" : "") + key + "\" " + e.sha256 + ";\n";
    }
    out += "}\n";
    return out;
}

ExportSummary export_static_layout(const FolderCatalog& folder, const Catalog& catalog,
                                   const fs::path& root, const fs::path& out, bool objects,
                                   const ListenAddress& site, const ExportSigning& signing) {
    // The folder has to exist before fs::canonical() can resolve it.
    fs::create_directories(out);
    const fs::path real_root = fs::canonical(root);
    const fs::path real_out = fs::canonical(out);
    // Compares whole path components with links resolved: /srv/game-out is not inside /srv/game,
    // though its text begins the same way. If all components of the root match, the output is the
    // published folder itself or lies below it, and a later scan could publish the export's own
    // files.
    const auto [root_end, out_at] =
        std::mismatch(real_root.begin(), real_root.end(), real_out.begin(), real_out.end());
    if (root_end == real_root.end()) {
        throw std::runtime_error("the export folder " + real_out.string() +
                                 " lies inside the published folder");
    }
    // Checked before anything is written.
    const std::string locations = nginx_locations(real_out);
    // Both texts are built here and written much later, so a folder that nginx_quoted() refuses
    // stops the export before any object is copied.
    const std::string site_conf = nginx_site(real_out, site);
    fs::create_directories(real_out / "objects");
    fs::create_directories(real_out / "chunk-index");

    ExportSummary summary;
    std::vector<char> buffer(COPY_SIZE);
    for (const CatalogEntry& e : catalog.entries) {
        // Counts catalog entries, including those whose object is already there; objects_written
        // and bytes_written count just what this run copied.
        ++summary.files;
        if (e.chunk_index) {
            write_whole(real_out / "chunk-index" / e.chunk_index_sha256, *e.chunk_index);
            ++summary.chunk_indexes;
        }
        const fs::path object = real_out / "objects" / e.sha256;
        std::error_code ec;
        // An object of the right name and size is kept from an earlier export, or from an earlier
        // entry with the same content, so duplicates are stored once. A link or a file of another
        // size is replaced. If file_size() fails it returns the largest value, which does not
        // match, and the object is copied.
        if (fs::is_regular_file(fs::symlink_status(object, ec)) &&
            fs::file_size(object, ec) == e.identity.size) {
            continue;  // same digest, same content
        }
        FileHandle source = open_below(folder.root_fd(), e.path);
        if (!source)
            throw std::runtime_error("cannot open " + e.path + " below the published folder");
        AtomicFile target(object);
        format::Sha256 sha;
        std::uint64_t offset = 0;
        for (;;) {
            const ssize_t got =
                ::pread(source.get(), buffer.data(), buffer.size(), static_cast<off_t>(offset));
            if (got < 0) {
                if (errno == EINTR) continue;
                fail_errno("cannot read " + e.path);
            }
            if (got == 0) break;
            // The bytes hashed are the very ones written, so the check after the loop speaks for
            // the stored object, even if the source changes while it is read.
            sha.add(buffer.data(), static_cast<std::size_t>(got));
            target.write(buffer.data(), static_cast<std::size_t>(got));
            offset += static_cast<std::uint64_t>(got);
        }
        // Thrown before commit(), so the partial object is removed and no file with a false digest
        // name appears. Objects copied before it stay and are reused by the next export.
        if (format::to_hex(sha.finish()) != e.sha256)
            throw std::runtime_error(e.path + " changed since it was scanned; export again");
        target.commit();
        ++summary.objects_written;
        summary.bytes_written += offset;
    }
    // Written after the objects, so that the new map does not point to one that is still to be
    // copied.
    write_whole(real_out / "file-map.conf", nginx_file_map(catalog));
    write_whole(real_out / "nginx-locations.conf", locations);
    write_whole(real_out / "nginx-site.conf", site_conf);
    // Clients walk the key lists before they read the release document.
    if (!signing.key_lists.empty()) fs::create_directories(real_out / "keys");
    // Numbering starts at 2: key_lists[0] becomes keys/2.json and key_lists[1] becomes
    // keys/3.json.
    for (std::size_t i = 0; i < signing.key_lists.size(); ++i)
        write_whole(real_out / "keys" / (std::to_string(i + 2) + ".json"), signing.key_lists[i]);
    // This one string is signed, compressed and written, so the signature covers exactly the bytes
    // that are served.
    const std::string manifest = catalog_manifest_json(catalog, objects);
    // Signed before anything changes, so that a state that cannot be written changes nothing.
    const std::string document = signing.sign ? signing.sign(manifest) : std::string();
    // The gzip form first: nginx serves it (gzip_static) whenever the client accepts gzip, so the
    // plain one completes the release.
    write_manifest(real_out / "manifest.json.gz", gzip_text(manifest));
    write_manifest(real_out / "manifest.json", manifest);
    if (signing.sign) {
        // Its time moves on as the manifest's does, so that a cache's revalidation by nginx's
        // ETag never keeps an older document.
        write_manifest(real_out / "manifest.sig", document);
    } else {
        // An unsigned export removes a document left by an earlier signed one, which would
        // otherwise be served beside a manifest it was not made for. It is no error if there is
        // none.
        std::error_code ignored;
        fs::remove(real_out / "manifest.sig", ignored);
    }
    return summary;
}

}  // namespace patcher::server
