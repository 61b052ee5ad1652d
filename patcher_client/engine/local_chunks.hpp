// What an old local copy of a file offers a delta download: its chunks, found by digest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

#include "patcher_client/engine/platform.hpp"
#include "patcher_client/format/chunk_index.hpp"

namespace patcher::engine {

// Reads the open file from its start to its end (positional reads, pieces of 1 MiB) and chunks
// it, hashing the chunks on every core. Without whole_digest, file_sha256 is left zero (a local
// copy's chunks are all a delta download needs). Throws std::system_error with the OS's reason
// when a read fails.
format::ChunkIndex index_file(const platform::File& file, const format::ChunkParams& params,
                              bool whole_digest = true);

struct DigestHash {
    std::size_t operator()(const format::Sha256Digest& d) const noexcept {
        std::size_t value;
        std::memcpy(&value, d.data(), sizeof value);
        return value;
    }
};

// The offset of a chunk in the local copy, by the chunk's digest.
using LocalChunks = std::unordered_map<format::Sha256Digest, std::uint64_t, DigestHash>;

LocalChunks local_chunks_of(const format::ChunkIndex& index);

}  // namespace patcher::engine
