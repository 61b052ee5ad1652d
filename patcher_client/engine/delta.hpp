// Delta downloads: a file whose manifest entry names a chunk index is assembled from the chunks
// its old local copy already holds plus byte ranges of the new file fetched from the server,
// written through the common write path beside the old file, and moved into place only once its
// whole SHA-256 matches the manifest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine {

// Largest chunk index accepted: a 64 GiB file at the default parameters needs about 45 MiB.
inline constexpr std::size_t MAX_CHUNK_INDEX_BYTES = std::size_t{64} << 20;
// Ranges asked for in one request; each part of the multipart answer costs about 100 bytes.
inline constexpr std::size_t MAX_RANGES_PER_REQUEST = 64;

struct DeltaTarget {
    std::string relative_path;  // for messages and log lines
    PreparedRequest file;       // GET of the whole new file (the plain path's request)
    std::string index_url;      // GET of its chunk index
    std::string index_sha256;   // digest of the index's bytes, from the manifest
    std::string file_sha256;    // the manifest's digest of the new file
    std::filesystem::path destination;
    std::filesystem::path
        temporary;  // the partial file, "<destination>.tmp" unless the run says otherwise
};

struct DeltaResult {
    std::uint64_t size = 0;     // of the new file
    std::uint64_t reused = 0;   // bytes taken from the old copy (or an earlier partial assembly)
    std::uint64_t fetched = 0;  // bytes of the new file received from the server
};

// Where a listed file's bytes come from. A manifest entry may name the file's object, an
// immutable location such as "objects/<sha256>", resolved against the manifest's URL (the
// server's root): then there, so that no cache can hand out another release's bytes under the
// name. Otherwise, and when object is not a plain relative path (letters, digits, "-._~" and "/"
// between non-empty components other than "." and ".."), "<server_url>/file?path=<rel>".
std::string file_url(const std::string& server_url, std::string_view relative_path,
                     std::string_view object = {});

// The target of a manifest entry that names a chunk index: the file comes from file_url() as on
// the whole-file path, the index from "/chunk-index/<digest>" resolved against the server URL,
// as "/manifest" is. headers go with both (the token).
DeltaTarget make_delta_target(const std::string& server_url, const std::string& relative_path,
                              std::string file_sha256, std::string index_sha256,
                              const HttpHeaders& headers, std::filesystem::path destination,
                              std::string_view object = {});

// Assembles target.destination in target.temporary. A partial file left by an earlier
// assembly is kept up to its last chunk that still checks out, so a killed run resumes without
// fetching again what it assembled. Writes "Downloading <rel> (delta): <r> bytes reused, <f>
// bytes to fetch..." and, labelled "Downloading <rel>", the rate and completion lines of the
// ranges. Throws on any failure (a lying or damaged index, a wrong range answer, a network or
// disk error, a digest mismatch), after removing the partial file: the caller then takes the
// whole-file path.
DeltaResult delta_download(const DeltaTarget& target, QueueRetryContext& context,
                           const LogSink& log);

// What the delta downloads of one run added up to.
struct DeltaTotals {
    std::size_t files = 0;
    std::uint64_t size = 0;     // of the files assembled
    std::uint64_t fetched = 0;  // bytes received for them
};

// Whether a needed file takes the delta path, for every run: its manifest entry names a chunk
// index (index_sha256 is 64 lowercase hex characters; empty when the entry names none) and
// relative_path has a regular, non-empty local copy to take chunks from (links are not
// followed). Otherwise the file comes whole.
bool takes_delta_path(const std::filesystem::path& local_root, const std::string& relative_path,
                      std::string_view index_sha256);

// A needed file by the delta path when takes_delta_path says so; true when the file now matches
// the manifest. False otherwise, and also when the delta path failed, after the line "Delta
// download of <rel> failed (<reason>); fetching the whole file.": the caller then takes the
// whole-file path.
bool try_delta_download(const std::string& server_url, const HttpHeaders& headers,
                        const std::filesystem::path& local_root, const std::string& relative_path,
                        const std::filesystem::path& temporary, std::string_view file_sha256,
                        std::string_view index_sha256, std::string_view object,
                        QueueRetryContext& context, const LogSink& log, DeltaTotals& totals);

// "Delta downloads: fetched <f> bytes for <n> files of <s> bytes." once a file took the delta
// path; nothing otherwise, so runs against servers without indexes keep their lines.
void write_delta_summary(const DeltaTotals& totals, const LogSink& log);

}  // namespace patcher::engine
