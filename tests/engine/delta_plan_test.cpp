// What a delta download fetches, from the new file's index, the old copy's chunks and the
// prefix an earlier assembly kept.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "patcher_client/engine/delta_plan.hpp"

namespace {

using namespace patcher::engine;
namespace format = patcher::format;
using detail::ByteRange;

format::Sha256Digest digest(std::uint8_t tag) {
    format::Sha256Digest d{};
    d[0] = tag;
    return d;
}

// Chunks of the given lengths back to back; chunk i has digest i + 1.
format::ChunkIndex index_of(const std::vector<std::uint32_t>& lengths) {
    format::ChunkIndex index;
    for (std::size_t i = 0; i < lengths.size(); ++i) {
        index.chunks.push_back(
            {index.file_size, lengths[i], digest(static_cast<std::uint8_t>(i + 1))});
        index.file_size += lengths[i];
    }
    return index;
}

TEST(DeltaPlan, FetchesWhatNeitherThePrefixNorTheOldCopyHolds) {
    const format::ChunkIndex index =
        index_of({100, 200, 300, 400, 500});  // offsets 0 100 300 600 1000
    const struct {
        const char* name;
        std::vector<std::uint8_t> local;  // digests the old copy holds
        std::uint64_t kept;
        std::size_t first_chunk;
        std::vector<ByteRange> ranges;
        std::uint64_t reused;
    } cases[] = {
        {"nothing held", {}, 0, 0, {{0, 1499}}, 0},
        {"everything held", {1, 2, 3, 4, 5}, 0, 0, {}, 1500},
        {"neighbours joined, gaps kept", {2, 5}, 0, 0, {{0, 99}, {300, 999}}, 700},
        {"kept prefix skipped", {}, 300, 2, {{300, 1499}}, 300},
        {"old chunks inside the prefix not counted twice",
         {1, 2, 4},
         300,
         2,
         {{300, 599}, {1000, 1499}},
         700},
        {"whole file kept", {}, 1500, 5, {}, 1500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalChunks local;
        for (const std::uint8_t tag : c.local) local.emplace(digest(tag), 0);
        const detail::DeltaPlan plan = detail::plan_delta(index, local, c.kept);
        EXPECT_EQ(plan.first_chunk, c.first_chunk);
        EXPECT_EQ(plan.ranges, c.ranges);
        EXPECT_EQ(plan.reused, c.reused);
        EXPECT_EQ(plan.to_fetch, index.file_size - c.reused);
    }
}

}  // namespace
