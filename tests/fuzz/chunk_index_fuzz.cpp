// Any bytes as a chunk index from a server: either refused with a ChunkIndexError, or an index
// whose chunks lie back to back from offset 0 within its parameters, add up to its file size, and
// write back to exactly the bytes read. The same bytes are also cut by the chunker, fed in
// uneven pieces: the chunks must cover them back to back with lengths inside the parameters and
// fall where the one-call cut puts them.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/chunker.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using namespace patcher::format;

namespace {

void check_index(std::string_view bytes) {
    ChunkIndex index;
    try {
        index = read_chunk_index(bytes);
    } catch (const ChunkIndexError&) {
        return;
    }
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < index.chunks.size(); ++i) {
        const ChunkRecord& chunk = index.chunks[i];
        FUZZ_CHECK(chunk.offset == offset, "chunks not back to back");
        FUZZ_CHECK(chunk.length > 0 && chunk.length <= index.params.max_size, "chunk length");
        FUZZ_CHECK(i + 1 == index.chunks.size() || chunk.length >= index.params.min_size,
                   "short chunk before the last");
        offset += chunk.length;
    }
    FUZZ_CHECK(offset == index.file_size, "chunks do not add up to the file size");
    FUZZ_CHECK(write_chunk_index(index) == bytes, "index does not write back to its bytes");
}

void check_chunker(const std::uint8_t* data, std::size_t size) {
    // Small parameters, so that short inputs make several chunks.
    const ChunkParams params{64, 256, 1024};
    std::vector<std::size_t> expected;
    for (std::size_t at = 0; at < size;) {
        const std::size_t length = next_chunk_length(data + at, size - at, params);
        FUZZ_CHECK(length > 0 && length <= params.max_size, "one-call chunk length");
        expected.push_back(length);
        at += length;
    }
    std::vector<std::size_t> cut;
    std::uint64_t next = 0;
    const Chunker::ChunkSink sink = [&](std::uint64_t offset, const std::uint8_t* chunk,
                                        std::size_t length) {
        FUZZ_CHECK(offset == next, "stream chunks not back to back");
        FUZZ_CHECK(std::equal(chunk, chunk + length, data + offset), "chunk bytes differ");
        cut.push_back(length);
        next += length;
    };
    Chunker chunker(params);
    for (std::size_t at = 0, piece = 1; at < size; at += piece, piece = piece * 3 % 1000 + 1) {
        chunker.feed(data + at, std::min(piece, size - at), sink);
    }
    chunker.finish(sink);
    FUZZ_CHECK(next == size, "chunks do not cover the input");
    FUZZ_CHECK(cut == expected, "streamed cut differs from the one-call cut");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    check_index(std::string_view(reinterpret_cast<const char*>(data), size));
    check_chunker(data, size);
    return 0;
}
