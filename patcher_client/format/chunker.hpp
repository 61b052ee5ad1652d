// Content-defined chunking: a gear hash over the bytes picks chunk boundaries, so an insertion
// or deletion moves only the boundaries near it and the chunks after it are found again at
// their new offsets. Bytes in, boundaries out; no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace patcher::format {

struct ChunkParams {
    std::uint32_t min_size = 16'384;
    std::uint32_t avg_size = 65'536;  // a power of two
    std::uint32_t max_size = 262'144;
    friend bool operator==(const ChunkParams&, const ChunkParams&) = default;
};

// Largest max_size accepted: bounds the memory a chunker holds (and what an index may ask for).
inline constexpr std::uint32_t MAX_CHUNK_SIZE = 4u << 20;

// 64 <= min_size <= avg_size <= max_size <= MAX_CHUNK_SIZE, avg_size a power of two, min < max.
bool valid_chunk_params(const ChunkParams& params);

// Length of the chunk that starts at data[0]. data holds the rest of the input, or at least
// max_size bytes of it; the result is in [1, min(size, max_size)] (0 only for size 0).
// Past min_size the hash starts from zero; up to avg_size the cut needs log2(avg)+2 zero top
// bits, after it log2(avg)-2, which keeps chunk sizes close to avg_size.
std::size_t next_chunk_length(const std::uint8_t* data, std::size_t size,
                              const ChunkParams& params);

// Cuts a stream fed in pieces of any size. Holds at most max_size + the largest piece bytes.
class Chunker {
  public:
    // (offset in the stream, chunk bytes, chunk length)
    using ChunkSink =
        std::function<void(std::uint64_t offset, const std::uint8_t* data, std::size_t size)>;

    explicit Chunker(const ChunkParams& params);

    void feed(const std::uint8_t* data, std::size_t size, const ChunkSink& sink);
    // Emits what is left; the chunker is then empty and may take a new stream.
    void finish(const ChunkSink& sink);

  private:
    void emit_while(std::size_t keep, const ChunkSink& sink);

    ChunkParams params_;
    std::vector<std::uint8_t> buffer_;
    std::size_t start_ = 0;     // first byte of buffer_ not yet in a chunk
    std::uint64_t offset_ = 0;  // stream offset of buffer_[start_]
};

}  // namespace patcher::format
