/*
 * Splits a file into content chunks and records each chunk's offset, length and SHA-256, then
 * turns such an index into a lookup from digest to offset. The calling thread reads and cuts in
 * file order, while a work queue hashes the cuts of each block. Chunk records are appended before
 * their digests exist, and the calling thread fills these in as it collects the tasks, oldest
 * first. The index is complete only once the last task has been taken.
 */
#include "patcher_client/engine/local_chunks.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "patcher_client/engine/work_queue.hpp"

namespace patcher::engine {

format::ChunkIndex index_file(const platform::File& file, const format::ChunkParams& params,
                              bool whole_digest) {
    format::ChunkIndex index;
    index.params = params;
    format::Sha256 whole;
    // The file is read in blocks of 1 MiB; this thread cuts each block into chunks and another
    // core hashes them from the block itself. A block's tail that is not yet a whole chunk starts
    // the next block. At most WINDOW blocks wait for their digests, so memory stays bounded
    // whatever the file's size.
    constexpr std::size_t READ = 1 << 20;
    constexpr std::size_t WINDOW = 4;
    // Fewer than max_size bytes are ever carried over, so a full read behind them always fits.
    const std::size_t capacity = READ + params.max_size;
    // hardware_concurrency may return 0 when the count is unknown; the clamp then still gives one
    // worker.
    detail::WorkQueue<std::vector<format::Sha256Digest>> hashes(
        std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    struct Pending {
        std::size_t task;
        // A position, not a pointer: index.chunks may reallocate as later blocks append to it.
        std::size_t first_chunk;
    };
    std::deque<Pending> pending;
    const auto take_one = [&] {
        const Pending done = pending.front();
        pending.pop_front();
        const std::vector<format::Sha256Digest> digests = hashes.take(done.task);
        for (std::size_t i = 0; i < digests.size(); ++i)
            index.chunks[done.first_chunk + i].sha256 = digests[i];
    };

    std::shared_ptr<std::uint8_t[]> carry;
    std::size_t carry_at = 0;
    std::size_t carried = 0;
    std::uint64_t offset = 0;  // file offset of the block's first byte
    bool at_end = false;
    while (!at_end) {
        std::shared_ptr<std::uint8_t[]> block(new std::uint8_t[capacity]);
        if (carried > 0) std::memcpy(block.get(), carry.get() + carry_at, carried);
        std::size_t filled = carried;
        while (filled < carried + READ) {
            std::error_code ec;
            const std::size_t got =
                file.read_at(block.get() + filled, carried + READ - filled, offset + filled, ec);
            if (ec) throw std::system_error(ec, "Cannot read file to chunk it");
            if (got == 0) {
                at_end = true;
                break;
            }
            // Only fresh bytes are added; the carried ones were counted when first read.
            if (whole_digest) whole.add(block.get() + filled, got);
            filled += got;
        }
        // A cut needs max_size bytes ahead unless the file ends.
        std::vector<std::pair<std::size_t, std::size_t>> cuts;
        std::size_t at = 0;
        // At the end of the file the rest is cut down to the last byte, so nothing is carried out
        // of the final round.
        while (filled - at >= params.max_size || (at_end && at < filled)) {
            const std::size_t length =
                format::next_chunk_length(block.get() + at, filled - at, params);
            cuts.emplace_back(at, length);
            index.chunks.push_back({offset + at, static_cast<std::uint32_t>(length), {}});
            at += length;
        }
        if (!cuts.empty()) {
            // Must be computed before cuts is moved into the task.
            const std::size_t first_chunk = index.chunks.size() - cuts.size();
            // The task shares ownership of the block, which stays alive after the loop moves on.
            pending.push_back({hashes.add([block, cuts = std::move(cuts)] {
                                   std::vector<format::Sha256Digest> digests;
                                   digests.reserve(cuts.size());
                                   for (const auto& [first, length] : cuts) {
                                       digests.push_back(
                                           format::Sha256::of(block.get() + first, length));
                                   }
                                   return digests;
                               }),
                               first_chunk});
            if (pending.size() > WINDOW) take_one();
        }
        carried = filled - at;
        carry = std::move(block);
        carry_at = at;
        // With max_size 65536, a first block of 1048576 bytes cut up to 1000000 carries 48576; the
        // next block starts at offset 1000000 and reading resumes at 1048576.
        offset += at;
    }
    while (!pending.empty()) take_one();
    index.file_size = offset;
    if (whole_digest) index.file_sha256 = whole.finish();
    return index;
}

// Chunk lengths are not carried over, only where each digest's bytes begin.
LocalChunks local_chunks_of(const format::ChunkIndex& index) {
    LocalChunks local;
    local.reserve(index.chunks.size());
    for (const format::ChunkRecord& chunk : index.chunks) local.emplace(chunk.sha256, chunk.offset);
    return local;
}

}  // namespace patcher::engine
