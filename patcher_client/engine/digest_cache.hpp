// What a run learnt of its local files' digests, kept for the next run in the state folder, as
// git keeps its index: for each listed file, the SHA-256 it was hashed to or verified against,
// with its size, its modification and change times (nanoseconds) and its identity (device and
// inode; volume serial and file index) at that moment. A file that still shows all of them has
// not been written since, so the next run knows whether it is up to date without reading it.
// Any difference, and any entry whose times do not lie before the moment it was checked by the
// file system clock's granularity ("racy": the file may have changed again within the same
// tick), sends the file to be hashed again. The cache is a hint only: a missing, damaged or
// foreign cache file is ignored and written anew, and it never decides anything about a file
// whose status differs in any way from what it recorded.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/platform.hpp"

namespace patcher::engine {

inline constexpr std::string_view DIGEST_CACHE_NAME = "digests";

namespace detail {

// What an entry records of a file besides its digest.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
    platform::FileIdentity identity;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

FileStamp stamp_of(const platform::FileInfo& info);

struct CacheEntry {
    std::uint64_t name_hash = 0;  // name_hash() of the file's local name
    FileStamp stamp;
    // The file system's time just before the digest was taken, or (WRITTEN_BY_THIS_RUN) the
    // moment the cache file itself was written, for files the run installed.
    std::int64_t checked_ns = 0;
    std::array<std::uint8_t, 32> digest{};
    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// checked_ns of a file the run wrote: in the cache file, the cache file's own modification time
// stands for it (a later run reads it from the file's status).
inline constexpr std::int64_t WRITTEN_BY_THIS_RUN = 0;

// Whether an entry still tells what the file holds: the same stamp, and times that lie before
// the entry's check by more than the clock's granularity (two seconds where neither time has a
// fraction of a second, as on FAT; otherwise any earlier time will do).
bool entry_holds(const CacheEntry& entry, const FileStamp& now);

// 64-bit FNV-1a of a local name (local_form_of). Entries are found by it; two names that share a
// hash cannot mix their digests, since an entry holds only for the file it recorded.
std::uint64_t name_hash(std::string_view name);

// The cache file: "PATCHER DIGESTS\n", the format version and the entry count, the entries of
// fixed size, then the SHA-256 of everything before it. Entries whose checked_ns is
// WRITTEN_BY_THIS_RUN are read back with file_modified_ns (the cache file's own time).
std::string encode_cache_entries(const std::vector<CacheEntry>& entries);
// nullopt for anything but a whole, undamaged file of this format version.
std::optional<std::vector<CacheEntry>> decode_cache_file(std::string_view bytes,
                                                         std::int64_t file_modified_ns);

// 64 lowercase hex digits to 32 bytes; nullopt for anything else.
std::optional<std::array<std::uint8_t, 32>> digest_from_hex(std::string_view hex);

class DigestCache {
  public:
    // The cache in local_root's state folder (RootLock has made it). With verify the old entries
    // are not consulted: every file is hashed, and the cache is written anew from what was seen.
    DigestCache(const std::filesystem::path& local_root, bool verify);
    DigestCache(const DigestCache&) = delete;
    DigestCache& operator=(const DigestCache&) = delete;
    ~DigestCache();

    // Whether the file listed at `position` of the run's kept list, `name` in local form, holds
    // `sha256` (the manifest's text), when an entry still holds for the file's status `now`;
    // nullopt when the cache cannot tell. Safe from several threads.
    std::optional<bool> matches(std::size_t position, std::string_view name,
                                const platform::FileInfo& now, std::string_view sha256) const;

    // The run hashed the file at position: info is its status when it was opened. Safe from
    // several threads.
    void hashed(std::size_t position, std::string_view name, const platform::FileInfo& info,
                std::string_view sha256);
    // The run installed file, whose bytes it checked against sha256, at position. Its status is
    // taken now; a file that cannot be looked at is left out.
    void written(std::size_t position, std::string_view name, const std::filesystem::path& file,
                 std::string_view sha256);

    // Writes the cache, in list order, for the positions 0 to listed - 1 (name_of gives each
    // one's local name), when it would differ from the file read at the start. Never fails: a
    // cache that cannot be written only makes the next run hash more.
    void save(std::size_t listed, const std::function<std::string(std::size_t)>& name_of) noexcept;

  private:
    const CacheEntry* find(std::size_t position, std::uint64_t hash) const;
    void record(std::size_t position, CacheEntry entry);
    std::optional<CacheEntry> entry_for(
        std::size_t position, std::uint64_t hash,
        const std::vector<std::pair<std::uint32_t, CacheEntry>>& records,
        std::size_t& next_record) const;

    std::filesystem::path file_;
    bool verify_;
    std::vector<CacheEntry> loaded_;
    // Entries by name hash, for lookups that miss their position; built on the first miss.
    mutable std::once_flag by_hash_once_;
    mutable std::vector<std::pair<std::uint64_t, std::uint32_t>> by_hash_;
    // The file the cache is written through, opened at the start: its creation time is the
    // clock's "now" before any file of this run is hashed.
    std::optional<ReplacementFile> out_;
    std::int64_t started_ns_ = 0;
    std::mutex records_mutex_;
    std::vector<std::pair<std::uint32_t, CacheEntry>> records_;  // (position, entry) as they came
};

}  // namespace detail
}  // namespace patcher::engine
