// How a delta download asks for the ranges of one file: several per request while the server
// answers them, one per request (several requests at once) once it has refused.
#include <algorithm>
#include <charconv>
#include <string_view>
#include <utility>

#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/range_reader.hpp"
#include "patcher_client/format/ascii.hpp"

namespace patcher::engine::detail {
namespace {

// "bytes */<n>", the unit in any letter case, blanks around the parts.
bool gives_length(std::string_view value, std::uint64_t size) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (value.size() < 6) return false;
    const std::string_view unit = value.substr(0, 5);
    if (!format::equals_ignoring_case(unit, "bytes")) return false;
    value.remove_prefix(5);
    if (!blank(value.front())) return false;
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    if (!value.starts_with("*/")) return false;
    value.remove_prefix(2);
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    return ec == std::errc() && end == value.data() + value.size() && length == size;
}

std::string range_header(const std::vector<ByteRange>& ranges, std::size_t index,
                         std::uint64_t from, std::size_t count) {
    std::string header = "bytes=";
    for (std::size_t i = index; i < index + count; ++i) {
        if (i > index) header += ',';
        header += std::to_string(i == index ? from : ranges[i].first) + "-" +
                  std::to_string(ranges[i].last);
    }
    return header;
}

}  // namespace

bool refuses_several_ranges(const RangeAnswer& answer, std::uint64_t file_size) {
    return answer.status == 200 ||
           (answer.status == 416 && gives_length(answer.content_range, file_size)) ||
           answer.status >= 500;
}

RangeRequests::RangeRequests(const std::vector<ByteRange>& ranges, std::uint64_t file_size,
                             RangeOpener open)
    : ranges_(ranges), file_size_(file_size), open_(std::move(open)) {}

RangeRequests::~RangeRequests() {
    drop_ahead();
}

RangeAnswer RangeRequests::open(std::size_t index, std::uint64_t from) {
    if (!one_at_a_time_) {
        const std::size_t count = std::min(ranges_.size() - index, MAX_RANGES_PER_REQUEST);
        RangeAnswer answer = open_(range_header(ranges_, index, from, count));
        if (count == 1 || !refuses_several_ranges(answer, file_size_)) return answer;
        one_at_a_time_ = true;  // the refusal's connection goes with it
        // A 416 that gives the length comes from a server that serves single ranges; after a
        // whole file or a failure, one range is tried alone before others are asked ahead (a
        // server that ignores ranges would send the whole file to each).
        ranges_confirmed_ = answer.status == 416;
    }
    // An answer asked ahead serves only when it starts where the reading now stands (an earlier
    // answer that stopped short leaves the rest of its range to ask for again).
    if (!ahead_.empty() && (ahead_.front().index != index || ahead_.front().from != from))
        drop_ahead();
    if (ahead_.empty()) {
        next_ahead_ = index + 1;
        if (ranges_confirmed_) ask_ahead();
        RangeAnswer answer = open_(range_header(ranges_, index, from, 1));
        if (!ranges_confirmed_ && answer.status == 206) {
            ranges_confirmed_ = true;
            ask_ahead();
        }
        return answer;
    }
    Ahead front = std::move(ahead_.front());
    ahead_.pop_front();
    ask_ahead();
    return front.answer.get();
}

void RangeRequests::whole_file_answered() {
    sequential_ = true;
    drop_ahead();
}

void RangeRequests::ask_ahead() {
    // The answer being read holds one connection; the others go to the ranges after it.
    while (!sequential_ && ahead_.size() + 1 < SINGLE_RANGE_REQUESTS_IN_FLIGHT &&
           next_ahead_ < ranges_.size()) {
        const std::size_t i = next_ahead_++;
        std::string header = range_header(ranges_, i, ranges_[i].first, 1);
        ahead_.push_back(
            {i, ranges_[i].first,
             std::async(std::launch::async,
                        [open = open_, header = std::move(header)] { return open(header); })});
    }
}

void RangeRequests::drop_ahead() {
    for (Ahead& a : ahead_) {
        try {
            a.answer.get();  // closed unread: its connection is not kept
        } catch (...) {
        }
    }
    ahead_.clear();
    next_ahead_ = 0;
}

}  // namespace patcher::engine::detail
