/*
 * Compresses with zlib in two ways: RawDeflater works piece by piece through buffers the caller
 * supplies, and gzip_text turns a whole text into one gzip string. The caller of pump repeats it
 * until its input is used up, then with finish set until the stream is done.
 */
#include "patch_server/deflater.hpp"

#include <stdexcept>

namespace patcher::server {

namespace {
// zlib's default level; -15: raw deflate with a 32 KiB window, as zip members need.
constexpr int LEVEL = Z_DEFAULT_COMPRESSION;
constexpr int WINDOW_BITS = -15;
constexpr int MEMORY_LEVEL = 8;
}  // namespace

RawDeflater::RawDeflater() {
    if (deflateInit2(&stream_, LEVEL, Z_DEFLATED, WINDOW_BITS, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("cannot set up deflate");
    }
}

RawDeflater::~RawDeflater() {
    deflateEnd(&stream_);
}

// Keeps the settings and zlib's memory for another stream. done_ must be cleared as well, or pump
// would go on returning 0.
void RawDeflater::reset() {
    deflateReset(&stream_);
    done_ = false;
}

// Input that was not taken is not remembered: the next call has to pass the unread tail again, as
// sum_file does.
std::size_t RawDeflater::pump(const unsigned char* in, std::size_t in_size, bool finish,
                              unsigned char* out, std::size_t out_size) {
    if (done_) return 0;
    // zlib never writes through next_in; the cast only meets its old API.
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(in_size);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(out_size);
    const int result = deflate(&stream_, finish ? Z_FINISH : Z_NO_FLUSH);
    // Z_BUF_ERROR only means that this call could make no progress, so it is not a failure.
    if (result == Z_STREAM_END) {
        done_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
        throw std::runtime_error("deflate failed");
    }
    return out_size - stream_.avail_out;
}

std::string gzip_text(std::string_view text) {
    z_stream stream{};
    // 15 + 16: a 32 KiB window in a gzip wrapper.
    if (deflateInit2(&stream, LEVEL, Z_DEFLATED, 15 + 16, MEMORY_LEVEL, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        throw std::runtime_error("cannot set up gzip");
    }
    // deflateBound gives room for the worst case, so a single Z_FINISH call must reach the end of
    // the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    const std::size_t written = out.size() - stream.avail_out;
    deflateEnd(&stream);
    if (result != Z_STREAM_END) throw std::runtime_error("gzip failed");
    out.resize(written);
    out.shrink_to_fit();
    return out;
}

}  // namespace patcher::server
