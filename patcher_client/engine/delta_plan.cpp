/*
 * Walks the chunk index once after the kept prefix, counting chunks held locally as reused and
 * turning the others into byte ranges.
 */
#include "patcher_client/engine/delta_plan.hpp"

namespace patcher::engine::detail {

DeltaPlan plan_delta(const format::ChunkIndex& index, const LocalChunks& local,
                     std::uint64_t kept) {
    DeltaPlan plan;
    while (plan.first_chunk < index.chunks.size() && index.chunks[plan.first_chunk].offset < kept) {
        ++plan.first_chunk;
    }
    plan.reused = kept;
    for (std::size_t i = plan.first_chunk; i < index.chunks.size(); ++i) {
        const format::ChunkRecord& chunk = index.chunks[i];
        if (local.count(chunk.sha256) != 0) {
            plan.reused += chunk.length;
            continue;
        }
        const std::uint64_t last = chunk.offset + chunk.length - 1;
        // Neighbours join: with five 100-byte chunks, kept 100 and only the chunk at 200 held
        // locally, the ranges are 100-199 and 300-499, reused is 200 and to_fetch 300.
        if (!plan.ranges.empty() && plan.ranges.back().last + 1 == chunk.offset) {
            plan.ranges.back().last = last;
        } else {
            plan.ranges.push_back({chunk.offset, last});
        }
    }
    plan.to_fetch = index.file_size - plan.reused;
    return plan;
}

}  // namespace patcher::engine::detail
