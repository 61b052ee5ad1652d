/*
 * Writes and parses the binary chunk index, converts digests between raw bytes and hex, and builds
 * an index from an open file. The writer and the reader share one fixed layout, so a change to a
 * field's width or order has to be made in both, along with the header and record sizes. The
 * writer checks nothing, while the reader refuses an index whose parts disagree. Building reads
 * and cuts the file on the calling thread, hands the hashing of chunks to a work queue and fills
 * in their digests afterwards, in block order.
 */
#include "patcher_client/engine/chunk_index.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/sha256.hpp"
#include "patcher_client/engine/work_queue.hpp"

namespace patcher::engine {
namespace {

constexpr char MAGIC[8] = {'P', 'T', 'C', 'H', 'C', 'D', 'C', '1'};
constexpr std::uint32_t VERSION = 1;

// Lowest byte first, whatever the machine's own byte order: 0x0102 in 4 bytes becomes 02 01 00 00.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Reverses put() by starting at the highest byte. It does no bounds check, so the caller must know
// that count bytes exist at that position.
std::uint64_t get(std::string_view bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + static_cast<std::size_t>(i)]);
    }
    return value;
}

Sha256Digest get_digest(std::string_view bytes, std::size_t at) {
    Sha256Digest digest;
    std::memcpy(digest.data(), bytes.data() + at, digest.size());
    return digest;
}

// The hasher gives its digest as hex text, which is turned back into the 32 raw bytes that the
// records hold.
Sha256Digest finish_raw(Sha256& sha) {
    Sha256Digest digest{};
    parse_sha256_hex(sha.finish(), digest);
    return digest;
}

[[noreturn]] void invalid(const std::string& why) { throw PatchError("Invalid chunk index: " + why); }

}  // namespace

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (const std::uint8_t byte : digest) {
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0xF]);
    }
    return text;
}

// A false return can leave digest partly overwritten, since bytes are stored as they are parsed.
// "a7" gives 10 << 4 | 7 = 167.
bool parse_sha256_hex(std::string_view text, Sha256Digest& digest) {
    if (text.size() != 64) return false;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

std::string write_chunk_index(const ChunkIndex& index) {
    std::string out;
    out.reserve(CHUNK_INDEX_HEADER_SIZE + CHUNK_RECORD_SIZE * index.chunks.size());
    out.append(MAGIC, sizeof MAGIC);
    put(out, VERSION, 4);
    put(out, index.params.min_size, 4);
    put(out, index.params.avg_size, 4);
    put(out, index.params.max_size, 4);
    put(out, index.file_size, 8);
    out.append(reinterpret_cast<const char*>(index.file_sha256.data()), 32);
    put(out, index.chunks.size(), 8);
    for (const ChunkRecord& chunk : index.chunks) {
        put(out, chunk.offset, 8);
        put(out, chunk.length, 4);
        out.append(reinterpret_cast<const char*>(chunk.sha256.data()), 32);
    }
    return out;
}

ChunkIndex read_chunk_index(std::string_view bytes) {
    // The size is checked first because the comparison and the fixed-position reads below rely on
    // a complete header.
    if (bytes.size() < CHUNK_INDEX_HEADER_SIZE || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        invalid("not a chunk index");
    }
    if (get(bytes, 8, 4) != VERSION) invalid("unknown version " + std::to_string(get(bytes, 8, 4)));
    ChunkIndex index;
    index.params = {static_cast<std::uint32_t>(get(bytes, 12, 4)),
                    static_cast<std::uint32_t>(get(bytes, 16, 4)),
                    static_cast<std::uint32_t>(get(bytes, 20, 4))};
    // Checked before the chunks, whose lengths are measured against these parameters.
    if (!valid_chunk_params(index.params)) invalid("unusable chunking parameters");
    index.file_size = get(bytes, 24, 8);
    index.file_sha256 = get_digest(bytes, 32);
    const std::uint64_t count = get(bytes, 64, 8);
    const std::size_t room = bytes.size() - CHUNK_INDEX_HEADER_SIZE;
    // The division comes first so that a huge count cannot overflow the product. The product then
    // catches leftover bytes: with 90 bytes of room, a count of 2 passes the division but 88 is
    // not 90. It also bounds the reserve below by the real input size.
    if (count > room / CHUNK_RECORD_SIZE || count * CHUNK_RECORD_SIZE != room) {
        invalid("size does not match its chunk count");
    }
    index.chunks.reserve(static_cast<std::size_t>(count));
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = CHUNK_INDEX_HEADER_SIZE + i * CHUNK_RECORD_SIZE;
        ChunkRecord chunk;
        chunk.offset = get(bytes, at, 8);
        chunk.length = static_cast<std::uint32_t>(get(bytes, at + 8, 4));
        chunk.sha256 = get_digest(bytes, at + 12);
        if (chunk.offset != offset) invalid("chunk " + std::to_string(i) + " is not where the one before ends");
        // Only the last chunk may be shorter than min_size, because the file can end anywhere; an
        // empty chunk is refused there too.
        const bool last = i + 1 == count;
        if (chunk.length == 0 || chunk.length > index.params.max_size ||
            (!last && chunk.length < index.params.min_size)) {
            invalid("chunk " + std::to_string(i) + " has a length outside the parameters");
        }
        offset += chunk.length;
        index.chunks.push_back(chunk);
    }
    if (offset != index.file_size) invalid("chunk lengths do not add up to the file size");
    return index;
}

ChunkIndex index_file(const platform::File& file, const ChunkParams& params, bool whole_digest) {
    ChunkIndex index;
    index.params = params;
    Sha256 whole;
    // The file is read in blocks of 1 MiB; this thread cuts each block into chunks and another
    // core hashes them from the block itself. A block's tail that is not yet a whole chunk starts
    // the next block. At most WINDOW blocks wait for their digests, so memory stays bounded
    // whatever the file's size.
    constexpr std::size_t READ = 1 << 20;
    constexpr std::size_t WINDOW = 4;
    // Cutting stops with fewer than max_size bytes left over unless the file has ended, so that
    // tail plus a full read fits.
    const std::size_t capacity = READ + params.max_size;
    // hardware_concurrency() may return 0 when the number is unknown, so at least one worker is
    // asked for.
    detail::WorkQueue<std::vector<Sha256Digest>> hashes(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    struct Pending {
        std::size_t task;
        std::size_t first_chunk;
    };
    std::deque<Pending> pending;
    // Stores the digests of the oldest waiting block. Pending holds a position rather than a
    // pointer because index.chunks may have been reallocated since; the hashing tasks never touch
    // that vector.
    const auto take_one = [&] {
        const Pending done = pending.front();
        pending.pop_front();
        const std::vector<Sha256Digest> digests = hashes.take(done.task);
        for (std::size_t i = 0; i < digests.size(); ++i) index.chunks[done.first_chunk + i].sha256 = digests[i];
    };

    std::shared_ptr<std::uint8_t[]> carry;
    std::size_t carry_at = 0;
    std::size_t carried = 0;
    std::uint64_t offset = 0;  // file offset of the block's first byte
    bool at_end = false;
    while (!at_end) {
        // A fresh buffer for each round: queued tasks may still be reading the previous one, which
        // their shared pointers keep alive.
        std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[capacity]);
        if (carried > 0) std::memcpy(block.get(), carry.get() + carry_at, carried);
        std::size_t filled = carried;
        // A read may bring less than was asked for, so reading goes on until 1 MiB of new bytes is
        // in or the file ends.
        while (filled < carried + READ) {
            std::error_code ec;
            const std::size_t got = file.read_at(block.get() + filled, carried + READ - filled, offset + filled, ec);
            if (ec) throw std::system_error(ec, "Cannot read file to chunk it");
            if (got == 0) {
                at_end = true;
                break;
            }
            // Only newly read bytes are added; the carried ones were counted in the round that
            // read them.
            if (whole_digest) whole.add(block.get() + filled, got);
            filled += got;
        }
        // A cut needs max_size bytes ahead unless the file ends.
        std::vector<std::pair<std::size_t, std::size_t>> cuts;
        std::size_t at = 0;
        // Before the end of the file a cut near the block's edge could come out differently with
        // more data, so it waits for the next block. At the end the rest is cut down to nothing;
        // an empty file yields no chunks.
        while (filled - at >= params.max_size || (at_end && at < filled)) {
            const std::size_t length = next_chunk_length(block.get() + at, filled - at, params);
            cuts.emplace_back(at, length);
            index.chunks.push_back({offset + at, static_cast<std::uint32_t>(length), {}});
            at += length;
        }
        if (!cuts.empty()) {
            // Worked out before cuts is moved into the task.
            const std::size_t first_chunk = index.chunks.size() - cuts.size();
            pending.push_back({hashes.add([block, cuts = std::move(cuts)] {
                                   std::vector<Sha256Digest> digests;
                                   digests.reserve(cuts.size());
                                   for (const auto& [first, length] : cuts) {
                                       Sha256 sha;
                                       sha.add(block.get() + first, length);
                                       digests.push_back(finish_raw(sha));
                                   }
                                   return digests;
                               }),
                               first_chunk});
            if (pending.size() > WINDOW) take_one();
        }
        // If a block starting at offset 0 holds 1,048,576 bytes and its last cut ends at
        // 1,000,000, the remaining 48,576 bytes open the next block, whose offset is 1,000,000 and
        // whose reading resumes at 1,048,576.
        carried = filled - at;
        carry = std::move(block);
        carry_at = at;
        offset += at;
    }
    while (!pending.empty()) take_one();
    // The last round leaves nothing uncut, so offset has reached the number of bytes read.
    index.file_size = offset;
    if (whole_digest) index.file_sha256 = finish_raw(whole);
    return index;
}

}  // namespace patcher::engine
