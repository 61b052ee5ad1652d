/*
 * Turns a chunk index into its binary form and back. The writer appends the fields in a fixed
 * order and checks nothing. The reader takes them from fixed offsets and checks as it goes,
 * throwing at the first fault, so an index it returns has passed all its checks. Both must change
 * together, since the reader's offsets are running sums of the writer's field widths.
 */
#include "patcher_client/format/chunk_index.hpp"

#include <cstring>

namespace patcher::format {
namespace {

constexpr char MAGIC[8] = {'P', 'T', 'C', 'H', 'C', 'D', 'C', '1'};
constexpr std::uint32_t VERSION = 1;

// Lowest byte first on any host: 0x0102 in 4 bytes becomes 02 01 00 00. Bits above the given width
// are dropped.
void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Starts from the highest byte, so each shift makes room for the next lower one. There is no
// bounds check: callers must know that at + count fits.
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

[[noreturn]] void invalid(const std::string& why) {
    throw ChunkIndexError("Invalid chunk index: " + why);
}

}  // namespace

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
    if (bytes.size() < CHUNK_INDEX_HEADER_SIZE ||
        std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
        invalid("not a chunk index");
    }
    if (get(bytes, 8, 4) != VERSION) invalid("unknown version " + std::to_string(get(bytes, 8, 4)));
    ChunkIndex index;
    index.params = {static_cast<std::uint32_t>(get(bytes, 12, 4)),
                    static_cast<std::uint32_t>(get(bytes, 16, 4)),
                    static_cast<std::uint32_t>(get(bytes, 20, 4))};
    if (!valid_chunk_params(index.params)) invalid("unusable chunking parameters");
    index.file_size = get(bytes, 24, 8);
    index.file_sha256 = get_digest(bytes, 32);
    const std::uint64_t count = get(bytes, 64, 8);
    const std::size_t room = bytes.size() - CHUNK_INDEX_HEADER_SIZE;
    // The division caps count first, so the product cannot overflow and the reserve below stays in
    // proportion to the input. With 88 bytes of room 2 records match, while a count of 3 exceeds
    // 88 / 44 and is refused.
    if (count > room / CHUNK_RECORD_SIZE || count * CHUNK_RECORD_SIZE != room) {
        invalid("size does not match its chunk count");
    }
    index.chunks.reserve(static_cast<std::size_t>(count));
    // Where the next chunk must start and, after the loop, the sum of the lengths. Without chunks
    // it stays 0, so only a file size of 0 passes.
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t at = CHUNK_INDEX_HEADER_SIZE + i * CHUNK_RECORD_SIZE;
        ChunkRecord chunk;
        chunk.offset = get(bytes, at, 8);
        chunk.length = static_cast<std::uint32_t>(get(bytes, at + 8, 4));
        chunk.sha256 = get_digest(bytes, at + 12);
        if (chunk.offset != offset)
            invalid("chunk " + std::to_string(i) + " is not where the one before ends");
        // The last chunk ends with the file, so it may be shorter than min_size, though not empty.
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

}  // namespace patcher::format
