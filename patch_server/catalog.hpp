// The published client folder as the server sees it: every regular file below the root, with
// its digest, CRC-32 and (in deflate mode) its deflated size. Nothing outside the root is ever
// opened: every path is opened component by component from the root's descriptor with
// O_NOFOLLOW, so a symbolic link anywhere in a path is refused.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher_client/format/chunker.hpp"

namespace patcher::server {

enum class Compression { store, deflate };

// What tells a changed file from an unchanged one without reading it.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    bool executable = false;  // any execute bit set: the client's copy gets one too
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct CatalogEntry {
    std::string path;  // relative, "/" separated
    FileIdentity identity;
    std::string sha256;  // 64 lowercase hex characters
    std::uint32_t crc32 = 0;
    // Size of the raw deflate stream of the content at our fixed settings; only in deflate mode.
    std::optional<std::uint64_t> deflated_size;
    // Chunk index of files at or above the catalog's threshold, and the SHA-256 of its bytes
    // (what the manifest advertises and clients ask for); null and empty below it.
    std::shared_ptr<const std::string> chunk_index;
    std::string chunk_index_sha256;
};

struct Catalog {
    std::vector<CatalogEntry> entries;  // sorted by path, byte order
    std::uint64_t total_bytes = 0;
    // Positions in entries ordered by content digest, once index_contents() has run.
    std::vector<std::size_t> by_content;

    // nullptr when the path is not listed.
    const CatalogEntry* find(std::string_view path) const;
    // The entry whose chunk index has this digest; nullptr when none has.
    const CatalogEntry* find_chunk_index(std::string_view sha256) const;
    // An entry whose content has this SHA-256 (any of them when files are equal); nullptr when
    // none has.
    const CatalogEntry* find_content(std::string_view sha256) const;
    void index_contents();
};

// The size from which files are worth a chunk index: below it a whole file costs little more
// than its index and the round trips.
inline constexpr std::uint64_t DEFAULT_CHUNK_INDEX_MIN_SIZE = 1 << 20;

// A path the server may serve: non-empty, valid UTF-8, no NUL or backslash, and split at "/"
// into components none of which is empty, "." or "..". Names with a backslash are left out
// because the client reads "\" as a separator.
bool is_servable_relative_path(std::string_view path);

// An open descriptor, closed on destruction.
class FileHandle {
  public:
    FileHandle() = default;
    explicit FileHandle(int fd) : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    ~FileHandle();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

FileIdentity identity_of(int fd);

// Opens root/relative for reading without following any symbolic link on the way. Returns an
// empty handle when the path is not servable, missing, a link, or not a regular file.
FileHandle open_below(int root_fd, std::string_view relative);

// Digest, CRC-32 and optional deflated size of an open file, read once from its start.
struct FileSums {
    std::string sha256;
    std::uint32_t crc32 = 0;
    std::optional<std::uint64_t> deflated_size;
    std::uint64_t bytes_read = 0;
    std::shared_ptr<const std::string> chunk_index;  // only when chunking was asked for
};
FileSums sum_file(int fd, Compression compression,
                  const std::optional<format::ChunkParams>& chunking = std::nullopt);

// Lines about files left out of the catalog (unreadable, odd names); never the token.
using WarningSink = std::function<void(const std::string&)>;

// The catalog of one folder. rescan() walks the folder with stat calls only and reads again
// just the files whose identity changed since the last scan.
class FolderCatalog {
  public:
    // Files of at least chunk_index_min_size bytes get a chunk index; 0 means none do.
    FolderCatalog(const std::filesystem::path& root, Compression compression, WarningSink warn,
                  std::uint64_t chunk_index_min_size = 0);

    int root_fd() const { return root_.get(); }
    Compression compression() const { return compression_; }

    // Walks the folder and publishes a fresh catalog; files read again are counted in
    // rehashed(). Safe to call from several threads: scans run one at a time, and calls that
    // arrive while one runs share the next.
    std::shared_ptr<const Catalog> rescan();
    std::shared_ptr<const Catalog> current() const;
    // Number of files read for their sums since construction.
    std::uint64_t rehashed() const;

  private:
    FileHandle root_;
    Compression compression_;
    WarningSink warn_;
    std::uint64_t chunk_index_min_size_;
    std::mutex scan_mutex_;
    mutable std::mutex publish_mutex_;
    std::shared_ptr<const Catalog> current_;
    std::uint64_t rehashed_ = 0;
    // Arrivals and scan starts, counted together (under publish_mutex_): the last scan began at
    // fresh_since_, so a call that arrived before that need not scan again.
    std::uint64_t scan_tickets_ = 0;
    std::uint64_t fresh_since_ = 0;
    std::set<std::string> warned_;  // guarded by scan_mutex_
};

}  // namespace patcher::server
