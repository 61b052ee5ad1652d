// Reads the bytes of a list of ranges of one file out of the answers RangeRequests obtains:
// single parts, multipart answers and whole files.
#include "patcher_client/engine/range_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "patcher_client/format/ascii.hpp"

namespace patcher::engine::detail {
namespace {

// The connection of a range answer broke while its body was read: the reading starts again
// from where it stood with a new request.
struct AnswerBroke {
    NetworkError error;
};

// Longest multipart part header (or line) read before the answer counts as wrong.
constexpr std::size_t MAX_PART_HEADER_BYTES = 16 << 10;
constexpr std::size_t RECEIVE_PIECE = 256 << 10;
// "bytes <first>-<last>/<total>" (total may be "*").
std::optional<ByteRange> parse_content_range(std::string_view value, std::uint64_t file_size) {
    // "bytes 100-199/1000" gives 100 to 199, both ends included, when file_size is 1000; with a
    // total of 1200 it gives nothing.
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    if (!format::equals_ignoring_case(value.substr(0, space), "bytes")) return std::nullopt;
    value.remove_prefix(space + 1);
    ByteRange range;
    std::uint64_t total = 0;
    const char* p = value.data();
    const char* end = value.data() + value.size();
    auto r = std::from_chars(p, end, range.first);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, range.last);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '/') return std::nullopt;
    const std::string_view rest(r.ptr + 1, static_cast<std::size_t>(end - r.ptr - 1));
    if (rest != "*") {
        r = std::from_chars(rest.data(), rest.data() + rest.size(), total);
        if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || total != file_size)
            return std::nullopt;
    }
    // For a total of "*" this is the only check against the file's size. It also refuses any range
    // of an empty file.
    if (range.first > range.last || range.last >= file_size) return std::nullopt;
    return range;
}

}  // namespace

// requests_ is built from the members because the parameter ranges has been moved from by then, so
// ranges_ and file_size_ must be declared before requests_.
RangeReader::RangeReader(std::string relative_path, std::vector<ByteRange> ranges,
                         std::uint64_t file_size, RangeOpener open, OnBreak on_break)
    : relative_path_(std::move(relative_path)),
      ranges_(std::move(ranges)),
      file_size_(file_size),
      requests_(ranges_, file_size_, std::move(open)),
      on_break_(std::move(on_break)) {}

// Never returns: callers use the value they have just checked, such as *range, straight after the
// call.
void RangeReader::wrong(const std::string& why) const {
    throw PatchError("Range answer for " + relative_path_ + " is wrong: " + why);
}

void RangeReader::start() {
    // open_batch indexes ranges_[next_], so an empty list must not reach it.
    if (!ranges_.empty()) open_batch();
}

// Fills out across as many ranges, parts and answers as it takes. The position is next_ plus
// done_in_range_, which move only after bytes are copied, so a broken answer loses nothing already
// delivered and the next pass asks for exactly the byte that is missing.
void RangeReader::read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        if (next_ >= ranges_.size()) wrong("more bytes asked than planned");
        const ByteRange& range = ranges_[next_];
        const std::uint64_t at = range.first + done_in_range_;
        try {
            position_at(at);
            if (!fill()) wrong("body ended early");
        } catch (const AnswerBroke& broke) {
            drop_broken_answer(broke.error);
            continue;  // asked for again from `at`
        }
        // position_at left at inside the part, so this cannot underflow. For range 0-499, part
        // 0-299 and at 100, 200 bytes are available; the rest of the range comes from a later part
        // or answer.
        const std::uint64_t available = std::min(range.last, part_.last) - at + 1;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::min<std::uint64_t>(size, available), buffer_.size() - buffer_at_));
        std::memcpy(out, buffer_.data() + buffer_at_, take);
        buffer_at_ += take;
        part_position_ += take;
        served_ += take;
        out += take;
        size -= take;
        done_in_range_ += take;
        if (range.first + done_in_range_ > range.last) {
            ++next_;
            done_in_range_ = 0;
        }
    }
}

// Makes the current part hold offset at as its next byte.
void RangeReader::position_at(std::uint64_t at) {
    // Parts can only be read forwards. Each pass finds at in the current part, moves to the next
    // part, or drops the used-up answer so that the following pass opens a new one.
    for (;;) {
        if (!open_now_) open_batch();
        if (have_part_ && part_position_ <= at && at <= part_.last) {
            skip(at - part_position_);
            part_position_ = at;
            return;
        }
        if (have_part_ && part_position_ > at) wrong("a part starts past the bytes asked for");
        if (have_part_) {
            // The rest of the body has to be consumed even though nobody wants it, because
            // next_part expects to stand at the text between parts.
            skip(part_.last - part_position_ + 1);
            have_part_ = false;
        }
        if (multipart_ && next_part()) continue;
        answer_ = RangeAnswer{};
        open_now_ = false;
        // An answer that ended without serving a byte would be requested again and again; failing
        // here ends that loop.
        if (served_ == served_at_open_) wrong("it holds none of the bytes asked for");
    }
}

void RangeReader::open_batch() {
    answer_ = RangeAnswer{};  // the last answer's connection goes before the next one opens
    // Starts in the middle of a range after a break: with 40 bytes of 100-199 done, it asks from
    // 140.
    answer_ = requests_.open(next_, ranges_[next_].first + done_in_range_);
    open_now_ = true;
    // position_at compares against this mark to tell whether the answer was of any use.
    served_at_open_ = served_;
    buffer_.clear();
    buffer_at_ = 0;
    multipart_ = false;
    have_part_ = false;
    if (answer_.status == 200) {  // the whole file: it serves this range and the ones after
        requests_.whole_file_answered();
        // An empty file gets a placeholder range, and have_part_ stays false so that it is never
        // read from. Otherwise the part starts at 0 and position_at skips forward to the bytes
        // asked for.
        part_ = {0, file_size_ == 0 ? 0 : file_size_ - 1};
        part_position_ = 0;
        have_part_ = file_size_ > 0;
        return;
    }
    if (answer_.status != 206) {
        throw PatchError("File download failed with status " + std::to_string(answer_.status));
    }
    const std::string& type = answer_.content_type;
    const std::string lower = format::ascii_lowercase(type);
    if (lower.rfind("multipart/byteranges", 0) == 0) {
        const auto at = lower.find("boundary=");
        if (at == std::string::npos) wrong("multipart answer without a boundary");
        // Cut from the original text, not the lowercased copy, since boundaries are
        // case-sensitive. The 9 is the length of "boundary=".
        boundary_ = type.substr(at + 9);
        if (const auto semicolon = boundary_.find(';'); semicolon != std::string::npos)
            boundary_.resize(semicolon);
        if (boundary_.size() >= 2 && boundary_.front() == '"' && boundary_.back() == '"') {
            boundary_ = boundary_.substr(1, boundary_.size() - 2);
        }
        if (boundary_.empty()) wrong("multipart answer without a boundary");
        multipart_ = true;
        if (!next_part()) wrong("multipart answer without parts");
        return;
    }
    const auto range = parse_content_range(answer_.content_range, file_size_);
    if (!range) wrong("missing or unusable Content-Range");
    part_ = *range;
    part_position_ = range->first;
    have_part_ = true;
}

// Reads the next part's headers; false at the closing boundary or the end of the body.
bool RangeReader::next_part() {
    std::string line;
    // One budget covers the delimiter and all headers of this part, not each line separately.
    std::size_t read = 0;
    const std::string delimiter = "--" + boundary_;
    for (;;) {
        if (!read_line(line, read)) return false;
        // The line break that ends the previous part's body shows up here as an empty line.
        if (line.empty()) continue;
        if (line == delimiter + "--") return false;
        if (line == delimiter) break;
        wrong("unexpected text between parts");
    }
    std::optional<ByteRange> range;
    for (;;) {
        if (!read_line(line, read)) wrong("part cut short");
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        if (!format::equals_ignoring_case(std::string_view(line).substr(0, colon),
                                          "content-range")) {
            continue;
        }
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        range = parse_content_range(value, file_size_);
    }
    if (!range) wrong("part without a usable Content-Range");
    // The empty line has just been consumed, so the next unread byte in buffer_ is the first byte
    // of this range.
    part_ = *range;
    part_position_ = range->first;
    have_part_ = true;
    return true;
}

void RangeReader::drop_broken_answer(const NetworkError& error) {
    // Clears everything tied to the lost connection but keeps next_ and done_in_range_. If
    // on_break_ returns, read goes on with a new request; if it throws, or is not set, the error
    // reaches the caller.
    answer_ = RangeAnswer{};
    open_now_ = false;
    multipart_ = false;
    have_part_ = false;
    buffer_.clear();
    buffer_at_ = 0;
    if (!on_break_) throw error;
    on_break_(error);
}

// True means at least one unread byte at buffer_at_; false means the body has ended. Unread bytes
// are never overwritten, as it receives only once the buffer is used up.
bool RangeReader::fill() {
    if (buffer_at_ < buffer_.size()) return true;
    buffer_.resize(RECEIVE_PIECE);
    std::size_t got = 0;
    try {
        got = answer_.read ? answer_.read(buffer_.data(), buffer_.size()) : 0;
    } catch (const NetworkError& error) {
        // The buffer was already enlarged for receiving; left that way, its filler would pass for
        // unread data.
        buffer_.clear();
        buffer_at_ = 0;
        // Only transient errors become AnswerBroke, which read answers with a new request; others
        // go straight to the caller.
        if (!error.transient()) throw;
        throw AnswerBroke{error};
    }
    buffer_.resize(got);
    buffer_at_ = 0;
    // Counts headers and skipped bytes too, unlike served_, which counts only what was copied out.
    received_ += got;
    return got > 0;
}

bool RangeReader::read_line(std::string& line, std::size_t& budget) {
    line.clear();
    for (;;) {
        // A body that ends in mid-line gives false, and the partial line does not count.
        if (!fill()) return false;
        const char c = buffer_[buffer_at_++];
        if (++budget > MAX_PART_HEADER_BYTES) wrong("part header too long");
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
}

void RangeReader::skip(std::uint64_t size) {
    while (size > 0) {
        // Called only for bytes the part's range has promised, so an end of the body here is an
        // error.
        if (!fill()) wrong("body ended early");
        const std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size() - buffer_at_));
        buffer_at_ += take;
        size -= take;
    }
}

}  // namespace patcher::engine::detail
