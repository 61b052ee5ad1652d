// Chunk index of one file: the chunking parameters, the file's size and SHA-256, and each
// chunk's offset, length and SHA-256. A client that holds some of the chunks (an older copy of
// the file) fetches only the byte ranges of the others.
//
// Binary format, little-endian:
//   "PTCHCDC1"  u32 version (1)  u32 min  u32 avg  u32 max  u64 file size  32 bytes file SHA-256
//   u64 chunk count, then per chunk: u64 offset  u32 length  32 bytes SHA-256
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/format/chunker.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::format {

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

// An index that cannot be read: "Invalid chunk index: <what is wrong>".
class ChunkIndexError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws ChunkIndexError naming what is wrong: magic, version, parameters, a size that disagrees
// with the chunk count, chunks that are not back to back from 0, lengths outside the parameters, or
// lengths that do not add up to the file size.
ChunkIndex read_chunk_index(std::string_view bytes);

}  // namespace patcher::format
