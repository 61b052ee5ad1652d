// Internals of delta downloads, visible to tests and fuzz targets: the reader of ranged answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace patcher::engine::detail {

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// One answer to a GET with a Range header, as the range reader sees it.
struct RangeAnswer {
    int status = 0;
    std::string content_type;
    std::string content_range;
    // Reads up to size bytes of the body; 0 at its end.
    std::function<std::size_t(char* out, std::size_t size)> read;
};

// Sends a GET of the file with this Range header value ("bytes=0-9,20-29").
using RangeOpener = std::function<RangeAnswer(const std::string& range)>;

// The bytes of a list of ranges of one file, in order, over as few requests as the server
// allows: up to MAX_RANGES_PER_REQUEST ranges per request (a multipart/byteranges answer), one
// range per request once the server has answered several with the whole file. Parts that cover
// more than was asked (a server may merge ranges) are accepted; their extra bytes are skipped.
// Any answer that does not hold the bytes asked for throws PatchError ("Range answer for <rel>
// is wrong: ..."); a status other than 200 or 206 throws too.
class RangeReader {
  public:
    RangeReader(std::string relative_path, std::vector<ByteRange> ranges, std::uint64_t file_size, RangeOpener open);

    // Sends the first request now, so that its answer travels while other work is done.
    void start();
    // The next size bytes of the ranges.
    void read(std::uint8_t* out, std::size_t size);
    // Body bytes received, multipart headers included.
    std::uint64_t received() const { return received_; }

  private:
    void position_at(std::uint64_t at);
    void open_batch();
    bool next_part();
    bool fill();
    bool read_line(std::string& line, std::size_t& budget);
    void read_body(std::uint8_t* out, std::size_t size);
    void skip(std::uint64_t size);
    [[noreturn]] void wrong(const std::string& why) const;

    std::string relative_path_;
    std::vector<ByteRange> ranges_;
    std::uint64_t file_size_;
    RangeOpener open_;

    std::size_t next_ = 0;             // range whose bytes come next
    std::uint64_t done_in_range_ = 0;  // of it, bytes already read
    bool one_at_a_time_ = false;
    RangeAnswer answer_;
    bool open_now_ = false;
    bool multipart_ = false;
    std::string boundary_;
    bool have_part_ = false;
    ByteRange part_;
    std::uint64_t part_position_ = 0;  // file offset of the part's next body byte
    std::vector<char> buffer_;
    std::size_t buffer_at_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t served_ = 0;
    std::uint64_t served_at_open_ = 0;
};

}  // namespace patcher::engine::detail
