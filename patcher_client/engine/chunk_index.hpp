// Chunk index of one file: the chunking parameters, the file's size and SHA-256, and each
// chunk's offset, length and SHA-256. A client that holds some of the chunks (an older copy of
// the file) fetches only the byte ranges of the others.
//
// Binary format, little-endian:
//   "PTCHCDC1"  u32 version (1)  u32 min  u32 avg  u32 max  u64 file size  32 bytes file SHA-256
//   u64 chunk count, then per chunk: u64 offset  u32 length  32 bytes SHA-256
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/chunker.hpp"
#include "patcher_client/engine/platform.hpp"

namespace patcher::engine {

using Sha256Digest = std::array<std::uint8_t, 32>;

struct ChunkRecord {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    Sha256Digest sha256{};
    friend bool operator==(const ChunkRecord&, const ChunkRecord&) = default;
};

struct ChunkIndex {
    ChunkParams params;
    std::uint64_t file_size = 0;
    Sha256Digest file_sha256{};
    std::vector<ChunkRecord> chunks;  // in file order, back to back from offset 0
    friend bool operator==(const ChunkIndex&, const ChunkIndex&) = default;
};

inline constexpr std::size_t CHUNK_INDEX_HEADER_SIZE = 72;
inline constexpr std::size_t CHUNK_RECORD_SIZE = 44;

std::string write_chunk_index(const ChunkIndex& index);

// Throws PatchError naming what is wrong: magic, version, parameters, a size that disagrees with
// the chunk count, chunks that are not back to back from 0, lengths outside the parameters, or
// lengths that do not add up to the file size.
ChunkIndex read_chunk_index(std::string_view bytes);

// Reads the open file from its start to its end (positional reads, pieces of 1 MiB) and chunks it, hashing
// the chunks on every core. Without whole_digest, file_sha256 is left zero (a local copy's chunks
// are all a delta download needs). Throws std::system_error with the OS's reason when a read fails.
ChunkIndex index_file(const platform::File& file, const ChunkParams& params, bool whole_digest = true);

// Hex text (64 lowercase characters) of a digest, and back; the parser rejects anything else.
std::string to_hex(const Sha256Digest& digest);
bool parse_sha256_hex(std::string_view text, Sha256Digest& digest);

}  // namespace patcher::engine
