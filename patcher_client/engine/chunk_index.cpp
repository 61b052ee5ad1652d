#include "patcher_client/engine/chunk_index.hpp"

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/sha256.hpp"
#include "patcher_client/engine/work_queue.hpp"

namespace patcher::engine {
namespace {

constexpr char MAGIC[8] = {'P', 'T', 'C', 'H', 'C', 'D', 'C', '1'};
constexpr std::uint32_t VERSION = 1;

void put(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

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
    if (bytes.size() < CHUNK_INDEX_HEADER_SIZE || std::memcmp(bytes.data(), MAGIC, sizeof MAGIC) != 0) {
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
    Chunker chunker(params);
    Sha256 whole;
    // Chunks are hashed on other cores while this thread reads and cuts; at most WINDOW chunks
    // wait, so memory stays bounded whatever the file's size.
    constexpr std::size_t WINDOW = 64;
    detail::WorkQueue<Sha256Digest> hashes;
    std::size_t taken = 0;
    const auto take_one = [&] { index.chunks[taken].sha256 = hashes.take(taken); ++taken; };
    const auto sink = [&](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
        index.chunks.push_back({offset, static_cast<std::uint32_t>(size), {}});
        hashes.add([bytes = std::vector<std::uint8_t>(data, data + size)] {
            Sha256 sha;
            sha.add(bytes.data(), bytes.size());
            return finish_raw(sha);
        });
        if (index.chunks.size() - taken > WINDOW) take_one();
    };
    const auto buffer = std::make_unique<std::uint8_t[]>(SHA256_READ_SIZE);
    std::uint64_t offset = 0;
    for (;;) {
        std::error_code ec;
        const std::size_t got = file.read_at(buffer.get(), SHA256_READ_SIZE, offset, ec);
        if (ec) throw std::system_error(ec, "Cannot read file to chunk it");
        if (got == 0) break;
        if (whole_digest) whole.add(buffer.get(), got);
        chunker.feed(buffer.get(), got, sink);
        offset += got;
    }
    chunker.finish(sink);
    while (taken < index.chunks.size()) take_one();
    index.file_size = offset;
    if (whole_digest) index.file_sha256 = finish_raw(whole);
    return index;
}

}  // namespace patcher::engine
