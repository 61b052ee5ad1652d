/*
 * Remembers the SHA-256 of files between runs, so that a file whose size, times and identity are
 * unchanged need not be hashed again. The constructor opens a temporary and loads the old cache,
 * matches() answers from the loaded entries, and hashed() and written() collect new records under
 * a mutex. save() then merges records and loaded entries in list order and replaces the cache only
 * if something changed. An entry counts only if its check time is later than the file's last
 * change, and anything doubtful is reported as unknown rather than as a match.
 */
#include "patcher_client/engine/digest_cache.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>

#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine::detail {
namespace {

constexpr std::string_view MAGIC = "PATCHER DIGESTS\n";
constexpr std::uint32_t FORMAT_VERSION = 1;
// Magic, format version, entry size and entry count: 32 bytes. An entry is seven 64-bit numbers
// and a raw digest, 88 bytes, and the trailer is the SHA-256 of all that precedes it.
constexpr std::size_t HEADER_SIZE = 16 + 4 + 4 + 8;
constexpr std::size_t ENTRY_SIZE = 8 * 7 + 32;
constexpr std::size_t TRAILER_SIZE = 32;
constexpr std::int64_t NANOSECONDS = 1'000'000'000;
// A clock that gives whole seconds only (FAT keeps modification times in steps of two).
constexpr std::int64_t COARSE_GRANULARITY_NS = 2 * NANOSECONDS;

// Least significant byte first, whatever the host's byte order: 0x0102 becomes 02 01 and six zero
// bytes.
void put64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

std::uint64_t get64(const char* p) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(p[i]);
    return value;
}

void put_entry(std::string& out, const CacheEntry& e) {
    put64(out, e.name_hash);
    put64(out, e.stamp.size);
    put64(out, static_cast<std::uint64_t>(e.stamp.modified_ns));
    put64(out, static_cast<std::uint64_t>(e.stamp.changed_ns));
    put64(out, e.stamp.identity.device);
    put64(out, e.stamp.identity.index);
    put64(out, static_cast<std::uint64_t>(e.checked_ns));
    out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
}

// The offsets mirror the order in put_entry(); a change to one needs the same change in the other,
// and a new FORMAT_VERSION so that older files are rejected.
CacheEntry get_entry(const char* p, std::int64_t file_modified_ns) {
    CacheEntry e;
    e.name_hash = get64(p);
    e.stamp.size = get64(p + 8);
    e.stamp.modified_ns = static_cast<std::int64_t>(get64(p + 16));
    e.stamp.changed_ns = static_cast<std::int64_t>(get64(p + 24));
    e.stamp.identity.device = get64(p + 32);
    e.stamp.identity.index = get64(p + 40);
    e.checked_ns = static_cast<std::int64_t>(get64(p + 48));
    // The time of writing is not known while the entry is encoded, so a marker is stored and
    // replaced here by the modification time of the cache file, which was written after the file
    // it describes.
    if (e.checked_ns == WRITTEN_BY_THIS_RUN) e.checked_ns = file_modified_ns;
    std::memcpy(e.digest.data(), p + 56, e.digest.size());
    return e;
}

std::string header(std::uint64_t count) {
    std::string out(MAGIC);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(FORMAT_VERSION >> (8 * i)));
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(ENTRY_SIZE >> (8 * i)));
    put64(out, count);
    return out;
}

// The SHA-256 of bytes as 32 bytes.
std::array<std::uint8_t, 32> raw_sha256(format::Sha256& sha) {
    return sha.finish();
}

bool same_hex(const std::array<std::uint8_t, 32>& digest, std::string_view hex) {
    format::Sha256Digest parsed{};
    return format::parse_sha256_hex(hex, parsed) && parsed == digest;
}

}  // namespace

FileStamp stamp_of(const platform::FileInfo& info) {
    return {info.size, info.modified_ns, info.changed_ns, info.identity};
}

// An equal stamp is not enough: a file changed again within the same clock tick as its check would
// look untouched. The last change must therefore lie strictly before the check, and by more than
// two seconds when both times are whole seconds. A file last changed at 10 s with such times needs
// a check later than 12 s.
bool entry_holds(const CacheEntry& entry, const FileStamp& now) {
    if (!(entry.stamp == now)) return false;
    const bool coarse = now.modified_ns % NANOSECONDS == 0 && now.changed_ns % NANOSECONDS == 0;
    const std::int64_t granularity = coarse ? COARSE_GRANULARITY_NS : 0;
    const std::int64_t latest = std::max(now.modified_ns, now.changed_ns);
    // Tested first so that the addition below cannot overflow.
    return latest < std::numeric_limits<std::int64_t>::max() - granularity &&
           latest + granularity < entry.checked_ns;
}

// 64-bit FNV-1a. The value is stored in the cache file, so changing the function would leave
// existing entries unfindable. The cast keeps bytes above 0x7f the same whether char is signed or
// not.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    return hash;
}

std::optional<std::array<std::uint8_t, 32>> digest_from_hex(std::string_view hex) {
    format::Sha256Digest digest{};
    if (!format::parse_sha256_hex(hex, digest)) return std::nullopt;
    return digest;
}

std::string encode_cache_entries(const std::vector<CacheEntry>& entries) {
    std::string out = header(entries.size());
    out.reserve(HEADER_SIZE + entries.size() * ENTRY_SIZE + TRAILER_SIZE);
    for (const CacheEntry& e : entries) put_entry(out, e);
    format::Sha256 sha;
    sha.add(out);
    const std::array<std::uint8_t, 32> sum = raw_sha256(sha);
    out.append(reinterpret_cast<const char*>(sum.data()), sum.size());
    return out;
}

std::optional<std::vector<CacheEntry>> decode_cache_file(std::string_view bytes,
                                                         std::int64_t file_modified_ns) {
    if (bytes.size() < HEADER_SIZE + TRAILER_SIZE || !bytes.starts_with(MAGIC)) return std::nullopt;
    if (bytes.substr(MAGIC.size(), 8) != std::string_view(header(0)).substr(MAGIC.size(), 8)) {
        return std::nullopt;  // another format version or entry size
    }
    const std::uint64_t count = get64(bytes.data() + MAGIC.size() + 8);
    // Dividing first keeps a huge count from overflowing the multiplication that follows. The size
    // must then fit exactly: 240 bytes are 32 of header, 32 of trailer and two entries of 88, so
    // only a count of 2 passes.
    if (count > (bytes.size() - HEADER_SIZE - TRAILER_SIZE) / ENTRY_SIZE ||
        HEADER_SIZE + count * ENTRY_SIZE + TRAILER_SIZE != bytes.size()) {
        return std::nullopt;
    }
    format::Sha256 sha;
    sha.add(bytes.substr(0, bytes.size() - TRAILER_SIZE));
    const std::array<std::uint8_t, 32> sum = raw_sha256(sha);
    if (std::memcmp(sum.data(), bytes.data() + bytes.size() - TRAILER_SIZE, sum.size()) != 0) {
        return std::nullopt;
    }
    std::vector<CacheEntry> entries;
    entries.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        entries.push_back(get_entry(bytes.data() + HEADER_SIZE + i * ENTRY_SIZE, file_modified_ns));
    }
    return entries;
}

DigestCache::DigestCache(const fs::path& local_root, bool verify)
    : file_(state_file_path(local_root, DIGEST_CACHE_NAME)), verify_(verify) {
    // The temporary is made first: its creation time is the clock's "now" before anything is
    // hashed, so a file modified during the run never counts as checked after its change.
    started_ns_ = std::numeric_limits<std::int64_t>::min();
    try {
        out_.emplace(file_, temporary_path_for(file_), false);
        std::error_code ec;
        if (const std::optional<platform::FileInfo> info = out_->info(ec)) {
            started_ns_ = info->modified_ns;
        } else {
            out_.reset();
        }
    } catch (const fs::filesystem_error&) {
        out_.reset();  // a folder that cannot be written: hashed files stay unknown
    }
    // With verify set, loaded_ stays empty and matches() knows nothing, so the caller gets no
    // answer from the cache, yet new records are still collected for save().
    if (verify_) return;
    if (const std::optional<StateFileBytes> bytes =
            read_state_file(file_, std::numeric_limits<std::uint64_t>::max())) {
        if (auto entries = decode_cache_file(bytes->bytes, bytes->modified_ns)) {
            loaded_ = std::move(*entries);
        }
    }
}

DigestCache::~DigestCache() {
    if (out_) out_->discard();
}

// Tries the same position first, which succeeds while the list keeps its order. The sorted index
// is built only at the first miss, and call_once lets concurrent callers share it.
const CacheEntry* DigestCache::find(std::size_t position, std::uint64_t hash) const {
    if (position < loaded_.size() && loaded_[position].name_hash == hash) return &loaded_[position];
    if (loaded_.empty()) return nullptr;
    std::call_once(by_hash_once_, [this] {
        by_hash_.reserve(loaded_.size());
        for (std::size_t i = 0; i < loaded_.size(); ++i) {
            by_hash_.emplace_back(loaded_[i].name_hash, static_cast<std::uint32_t>(i));
        }
        std::sort(by_hash_.begin(), by_hash_.end());
    });
    // The last of the entries under that hash: one name listed twice is recorded twice alike.
    const auto end =
        std::upper_bound(by_hash_.begin(), by_hash_.end(),
                         std::make_pair(hash, std::numeric_limits<std::uint32_t>::max()));
    // The searched pair has the largest possible index, so end lies past every entry under hash
    // and the one before it is the candidate.
    if (end == by_hash_.begin() || std::prev(end)->first != hash) return nullptr;
    return &loaded_[std::prev(end)->second];
}

// Empty means unknown, and the file has to be hashed; false means the remembered digest is valid
// but differs from sha256.
std::optional<bool> DigestCache::matches(std::size_t position, std::string_view name,
                                         const platform::FileInfo& now,
                                         std::string_view sha256) const {
    if (verify_) return std::nullopt;
    const CacheEntry* entry = find(position, name_hash(name));
    if (entry == nullptr || !entry_holds(*entry, stamp_of(now))) return std::nullopt;
    return same_hex(entry->digest, sha256);
}

void DigestCache::record(std::size_t position, CacheEntry entry) {
    // Positions are kept in 32 bits; a larger one is left out rather than wrapped onto another
    // file's position.
    if (position > std::numeric_limits<std::uint32_t>::max()) return;
    const std::lock_guard lock(records_mutex_);
    records_.emplace_back(static_cast<std::uint32_t>(position), entry);
}

void DigestCache::hashed(std::size_t position, std::string_view name,
                         const platform::FileInfo& info, std::string_view sha256) {
    const std::optional<std::array<std::uint8_t, 32>> digest = digest_from_hex(sha256);
    if (!digest || !out_) return;
    // The check time is the start of the run, not now. If the run started at 100 s and the file
    // changed at 105 s, the entry will not hold next time and the file is hashed again.
    record(position, {name_hash(name), stamp_of(info), started_ns_, *digest});
}

// Takes the stamp from the finished file, so it has to be called once the file is in its final
// place and state. started_ns_ would not do as check time here, because the file is newer than the
// start of the run.
void DigestCache::written(std::size_t position, std::string_view name, const fs::path& file,
                          std::string_view sha256) {
    const std::optional<std::array<std::uint8_t, 32>> digest = digest_from_hex(sha256);
    std::error_code ec;
    const std::optional<platform::FileInfo> info = platform::status(file, ec);
    if (!digest || !info || !info->regular || !out_) return;
    record(position, {name_hash(name), stamp_of(*info), WRITTEN_BY_THIS_RUN, *digest});
}

// What the cache says of position now: the last record the run made for it, or else the entry
// read at the start.
std::optional<CacheEntry> DigestCache::entry_for(
    std::size_t position, std::uint64_t hash,
    const std::vector<std::pair<std::uint32_t, CacheEntry>>& records,
    std::size_t& next_record) const {
    std::optional<CacheEntry> found;
    // next_record is a cursor into the sorted records, so positions have to be asked for in
    // ascending order from zero. Records under another name's hash are passed over but still
    // consumed.
    while (next_record < records.size() && records[next_record].first == position) {
        if (records[next_record].second.name_hash == hash) found = records[next_record].second;
        ++next_record;
    }
    if (found) return found;
    if (const CacheEntry* old = find(position, hash)) return *old;
    return std::nullopt;
}

void DigestCache::save(std::size_t listed,
                       const std::function<std::string(std::size_t)>& name_of) noexcept {
    if (!out_) return;
    try {
        std::vector<std::pair<std::uint32_t, CacheEntry>> records;
        {
            const std::lock_guard lock(records_mutex_);
            records = std::move(records_);
        }
        // Stable, so records for one position stay in the order they were made and the last one
        // wins in entry_for().
        std::stable_sort(records.begin(), records.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        // Each entry in turn, so that a cache of millions of files is never held twice.
        const auto each_entry = [&](const auto& visit) {
            // Runs twice, once to count and compare and once to write, so name_of has to give the
            // same names both times or the count in the header would be wrong.
            for (std::size_t i = 0, next = 0; i < listed; ++i) {
                if (auto entry = entry_for(i, name_hash(name_of(i)), records, next)) visit(*entry);
            }
        };
        std::uint64_t count = 0;
        // A verifying run loaded nothing to compare with, so it always writes.
        bool same = !verify_;
        each_entry([&](const CacheEntry& entry) {
            same = same && count < loaded_.size() && loaded_[count] == entry;
            ++count;
        });
        // The count catches entries dropped from the end: two entries equal to the first two of
        // three loaded ones still need a new file.
        if (same && count == loaded_.size()) return;  // the destructor removes the temporary

        format::Sha256 sha;
        std::string piece = header(count);
        const auto flush = [&] {
            sha.add(piece);
            out_->write(piece.data(), piece.size());
            piece.clear();
        };
        each_entry([&](const CacheEntry& entry) {
            put_entry(piece, entry);
            // Writes in pieces of about 1 MiB to bound the memory used.
            if (piece.size() >= (1u << 20)) flush();
        });
        flush();
        const std::array<std::uint8_t, 32> sum = raw_sha256(sha);
        out_->write(sum.data(), sum.size());
        out_->commit();
        // Emptied so that the destructor does not discard what was just committed.
        out_.reset();
    } catch (...) {
        // Out of disk or memory: the old cache stays, and it is checked entry by entry anyway.
    }
}

}  // namespace patcher::engine::detail
