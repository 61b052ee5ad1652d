// What a delta download fetches: the chunks of the new file that neither the kept prefix of an
// earlier assembly nor the old copy holds, as byte ranges. No I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "patcher_client/engine/local_chunks.hpp"
#include "patcher_client/format/chunk_index.hpp"

namespace patcher::engine::detail {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

struct DeltaPlan {
    std::size_t first_chunk = 0;    // the first chunk after the kept prefix
    std::vector<ByteRange> ranges;  // of the chunks to fetch, neighbours joined, in file order
    std::uint64_t reused = 0;       // bytes kept or taken from the old copy
    std::uint64_t to_fetch = 0;     // bytes of the new file in the ranges
};

// kept: bytes at the start of the file already assembled (whole chunks of the index).
DeltaPlan plan_delta(const format::ChunkIndex& index, const LocalChunks& local, std::uint64_t kept);

}  // namespace patcher::engine::detail
