/*
 * Cuts a byte stream into chunks at places chosen by a hash of the content. feed appends bytes to
 * a buffer, and emit_while cuts the chunks whose ends can no longer depend on bytes still to come;
 * finish cuts the rest and resets the state for another stream. Cutting does not check the
 * parameters, so they must already satisfy valid_chunk_params.
 */
#include "patcher_client/format/chunker.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace patcher::format {
namespace {

constexpr std::uint64_t splitmix64(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Part of the index format: changing the seed changes every boundary.
constexpr std::array<std::uint64_t, 256> make_gear() {
    std::array<std::uint64_t, 256> table{};
    std::uint64_t state = 0x5041544348434443ULL;
    for (auto& value : table) value = splitmix64(state);
    return table;
}

constexpr std::array<std::uint64_t, 256> GEAR = make_gear();

// bits must be 1 to 64, since 0 would shift by the full width, which is undefined.
constexpr std::uint64_t top_mask(unsigned bits) {
    return ~std::uint64_t{0} << (64 - bits);
}

}  // namespace

bool valid_chunk_params(const ChunkParams& p) {
    return p.min_size >= 64 && p.min_size <= p.avg_size && p.avg_size <= p.max_size &&
           p.min_size < p.max_size && p.max_size <= MAX_CHUNK_SIZE &&
           std::has_single_bit(p.avg_size);
}

std::size_t next_chunk_length(const std::uint8_t* data, std::size_t size,
                              const ChunkParams& params) {
    if (size <= params.min_size) return size;
    const unsigned bits = static_cast<unsigned>(std::countr_zero(params.avg_size));
    // For an avg_size of 65536 bits is 16, so a cut needs 18 zero bits before that length and 14
    // from there on. Valid parameters give at least 6, so bits - 2 cannot wrap.
    const std::uint64_t mask_small = top_mask(bits + 2);
    const std::uint64_t mask_large = top_mask(bits - 2);
    const std::size_t limit = std::min<std::size_t>(size, params.max_size);
    const std::size_t normal = std::min<std::size_t>(params.avg_size, limit);
    std::uint64_t hash = 0;
    std::size_t i = params.min_size;
    for (; i < normal; ++i) {
        // Each shift moves older bytes up and, after 64 steps, out of the hash, so a cut found
        // here depends on at most the last 64 bytes.
        hash = (hash << 1) + GEAR[data[i]];
        if ((hash & mask_small) == 0) return i + 1;
    }
    for (; i < limit; ++i) {
        hash = (hash << 1) + GEAR[data[i]];
        if ((hash & mask_large) == 0) return i + 1;
    }
    return limit;
}

Chunker::Chunker(const ChunkParams& params) : params_(params) {}

void Chunker::emit_while(std::size_t keep, const ChunkSink& sink) {
    while (buffer_.size() - start_ > keep) {
        const std::size_t length =
            next_chunk_length(buffer_.data() + start_, buffer_.size() - start_, params_);
        // The pointer leads into buffer_, which the next feed may move, so a sink must copy what
        // it keeps. start_ advances only afterwards: if the sink throws, the chunk still counts as
        // uncut.
        sink(offset_, buffer_.data() + start_, length);
        start_ += length;
        offset_ += length;
    }
}

void Chunker::feed(const std::uint8_t* data, std::size_t size, const ChunkSink& sink) {
    if (start_ > 0) {  // drop what has been cut before growing the buffer
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + size);
    // A cut needs max_size bytes ahead unless the stream ends; keep max_size - 1 for later.
    emit_while(params_.max_size - 1, sink);
}

void Chunker::finish(const ChunkSink& sink) {
    emit_while(0, sink);
    buffer_.clear();
    start_ = 0;
    offset_ = 0;
}

}  // namespace patcher::format
