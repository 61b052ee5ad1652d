// The reader of a delta download's ranged answers (RangeReader, range_reader.cpp) and how it asks
// for the ranges (RangeRequests, range_requests.cpp); internals, visible to tests and fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "patcher_client/engine/delta_plan.hpp"
#include "patcher_client/engine/errors.hpp"

namespace patcher::engine::detail {

// One answer to a GET with a Range header, as the range reader sees it.
struct RangeAnswer {
    int status = 0;
    std::string content_type;
    std::string content_range;
    // Reads up to size bytes of the body; 0 at its end.
    std::function<std::size_t(char* out, std::size_t size)> read;
};

// Sends a GET of the file with this Range header value ("bytes=0-9,20-29"). An error status
// throws, except when several ranges were asked for: a 416, and a 5xx that is not a busy answer
// of the server's queue, then come back as answers (without a body), refusals of several ranges.
// Called from several threads at once.
using RangeOpener = std::function<RangeAnswer(const std::string& range)>;

// Single-range requests in flight at once (each on a kept-alive connection of its own), once a
// server has refused several ranges in one request.
inline constexpr std::size_t SINGLE_RANGE_REQUESTS_IN_FLIGHT = 4;

// True when the answer to a request for several ranges refuses them rather than failing: the whole
// file (200), a 416 whose Content-Range gives the file's own length ("bytes */<size>"), or a 5xx
// that the opener handed back. Caches answer so when they serve one range at a time.
bool refuses_several_ranges(const RangeAnswer& answer, std::uint64_t file_size);

// How the ranges of one file are asked for. Up to MAX_RANGES_PER_REQUEST in one request while
// the server answers them; once it has refused several, one range per request, the next ones
// asked before the one at hand is read (SINGLE_RANGE_REQUESTS_IN_FLIGHT at once), so that their
// round trips overlap instead of adding up. After a refusal that does not show single ranges are
// served (the whole file, a failure), the first single range goes alone: a server that ignores
// ranges then sends the whole file once, and that answer serves every range. Never the whole
// file as a fallback in place of the ranges.
class RangeRequests {
  public:
    RangeRequests(const std::vector<ByteRange>& ranges, std::uint64_t file_size, RangeOpener open);
    RangeRequests(const RangeRequests&) = delete;
    RangeRequests& operator=(const RangeRequests&) = delete;
    ~RangeRequests();

    // An answer that holds the file's bytes from `from` (inside ranges[index]) on, as far as the
    // server gives them: a 206 (one part or several) or a 200 with the whole file. Refusals of
    // several ranges are dealt with here; any other answer is the caller's to judge.
    RangeAnswer open(std::size_t index, std::uint64_t from);
    // A single range was answered with the whole file: the server ignores ranges, so nothing more
    // is asked ahead (that answer serves the ranges after it).
    void whole_file_answered();

  private:
    struct Ahead {
        std::size_t index;
        std::uint64_t from;
        std::future<RangeAnswer> answer;
    };
    void ask_ahead();
    void drop_ahead();

    const std::vector<ByteRange>& ranges_;
    std::uint64_t file_size_;
    RangeOpener open_;
    bool one_at_a_time_ = false;
    bool ranges_confirmed_ = false;  // single ranges come back as ranges: worth asking ahead
    bool sequential_ = false;        // no requests ahead: the server sends whole files
    std::deque<Ahead> ahead_;
    std::size_t next_ahead_ = 0;  // first range not yet asked for ahead
};

// The bytes of a list of ranges of one file, in order, over as few requests as the server
// allows (RangeRequests). Parts that cover more than was asked (a server may merge ranges) are
// accepted; their extra bytes are skipped, and a whole file (200) serves every range in it. Any
// answer that does not hold the bytes asked for throws PatchError ("Range answer for <rel> is
// wrong: ..."); a status other than 200 or 206 throws too. An answer whose connection breaks
// (a transient NetworkError from its body) is given to on_break, which waits before another
// attempt or throws; the reading then goes on with a new request from the byte it had reached.
// Without on_break the break propagates.
class RangeReader {
  public:
    using OnBreak = std::function<void(const NetworkError& error)>;
    RangeReader(std::string relative_path, std::vector<ByteRange> ranges, std::uint64_t file_size,
                RangeOpener open, OnBreak on_break = {});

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
    void skip(std::uint64_t size);
    void drop_broken_answer(const NetworkError& error);
    [[noreturn]] void wrong(const std::string& why) const;

    std::string relative_path_;
    std::vector<ByteRange> ranges_;
    std::uint64_t file_size_;
    RangeRequests requests_;
    OnBreak on_break_;

    std::size_t next_ = 0;             // range whose bytes come next
    std::uint64_t done_in_range_ = 0;  // of it, bytes already read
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
