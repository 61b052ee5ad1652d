// Raw deflate (no zlib or gzip wrapper, as zip members store it) at one fixed setting, so the
// same content always gives the same bytes and the same compressed size.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace patcher::server {

class RawDeflater {
  public:
    RawDeflater();
    RawDeflater(const RawDeflater&) = delete;
    RawDeflater& operator=(const RawDeflater&) = delete;
    ~RawDeflater();

    // Starts a new stream.
    void reset();
    // Feeds input (finish: no more input follows) and fills out as far as it goes. Returns the
    // number of bytes written to out; the input not yet taken is left in input_left().
    std::size_t pump(const unsigned char* in, std::size_t in_size, bool finish, unsigned char* out,
                     std::size_t out_size);
    std::size_t input_left() const { return stream_.avail_in; }
    // True once the whole stream has been written out after a finishing pump.
    bool done() const { return done_; }

  private:
    z_stream stream_{};
    bool done_ = false;
};

// text as a gzip stream (RFC 1952) at zlib's default level, the same bytes for the same text
// (the header's time is left 0): the manifest's gzip form, served and exported.
std::string gzip_text(std::string_view text);

}  // namespace patcher::server
