// Answers to ranged requests, as a server or a static host may send them, read by the delta
// download's range reader. The first byte picks one of two checks:
// - any bytes as the body of a 206 answer (multipart or single part, headers from the input):
//   the reader either throws PatchError or hands back exactly the bytes asked for;
// - a well-formed answer to whatever the reader asked for, shaped by the input (several ranges
//   in one multipart body or merged into wider parts, one range with Content-Range, or the whole
//   file with 200; any boundary; the body in pieces of any size): the reader must hand back the
//   file's own bytes.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/range_reader.hpp"
#include "tests/fuzz/fuzz_check.hpp"

using namespace patcher::engine;
using detail::ByteRange;
using detail::RangeAnswer;

namespace {

constexpr std::uint64_t FILE_SIZE = 5000;

char file_byte(std::uint64_t at) {
    return static_cast<char>((at * 131 + 7) & 0xFF);
}

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint16_t number() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    std::string_view rest() {
        const std::string_view r(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
        at_ = size_;
        return r;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Sorted ranges that neither overlap nor touch, as the delta download plans them.
std::vector<ByteRange> plan(Input& in) {
    std::vector<ByteRange> ranges;
    std::uint64_t at = in.byte() % 64;
    const int count = 1 + in.byte() % 8;
    for (int i = 0; i < count && at < FILE_SIZE; ++i) {
        const std::uint64_t last = std::min<std::uint64_t>(FILE_SIZE - 1, at + in.number() % 900);
        ranges.push_back({at, last});
        at = last + 2 + in.number() % 700;
    }
    return ranges;
}

// "bytes=a-b,c-d" as the reader sends it.
std::vector<ByteRange> asked_for(const std::string& header) {
    FUZZ_CHECK(header.rfind("bytes=", 0) == 0, "Range header without its unit");
    std::vector<ByteRange> ranges;
    const char* p = header.data() + 6;
    const char* end = header.data() + header.size();
    while (p < end) {
        ByteRange r;
        auto result = std::from_chars(p, end, r.first);
        FUZZ_CHECK(result.ec == std::errc() && result.ptr < end && *result.ptr == '-',
                   "Range header syntax");
        result = std::from_chars(result.ptr + 1, end, r.last);
        FUZZ_CHECK(result.ec == std::errc() && r.first <= r.last && r.last < FILE_SIZE,
                   "Range header values");
        ranges.push_back(r);
        p = result.ptr;
        if (p < end) {
            FUZZ_CHECK(*p == ',', "Range header separator");
            ++p;
        }
    }
    FUZZ_CHECK(!ranges.empty(), "Range header without ranges");
    return ranges;
}

std::string content_range(std::uint64_t first, std::uint64_t last) {
    return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
           std::to_string(FILE_SIZE);
}

std::string file_bytes(std::uint64_t first, std::uint64_t last) {
    std::string out;
    for (std::uint64_t i = first; i <= last; ++i) out.push_back(file_byte(i));
    return out;
}

// Hands the body over in pieces whose sizes come from the input.
RangeAnswer answer(int status, std::string type, std::string range, std::string body,
                   std::vector<std::size_t> pieces) {
    struct Body {
        std::string text;
        std::size_t at = 0;
        std::vector<std::size_t> pieces;
        std::size_t turn = 0;
    };
    auto state = std::make_shared<Body>(Body{std::move(body), 0, std::move(pieces), 0});
    return {status, std::move(type), std::move(range), [state](char* out, std::size_t size) {
                const std::size_t piece = state->pieces.empty()
                                              ? size
                                              : state->pieces[state->turn++ % state->pieces.size()];
                const std::size_t n = std::min({size, piece, state->text.size() - state->at});
                std::copy_n(state->text.data() + state->at, n, out);
                state->at += n;
                return n;
            }};
}

std::vector<std::size_t> piece_sizes(Input& in) {
    std::vector<std::size_t> pieces;
    for (int i = 0, n = in.byte() % 6; i < n; ++i) pieces.push_back(1 + in.byte());
    return pieces;
}

void check_well_formed(Input& in) {
    const std::vector<ByteRange> ranges = plan(in);
    const int style = in.byte() % 3;  // 0 multipart, 1 single part when one range, 2 whole file
    const bool merge = in.byte() & 1;
    const bool quoted = in.byte() & 1;
    std::string boundary;
    static constexpr std::string_view BOUNDARY_CHARS =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ'()+_,-./:=?";
    for (int i = 0, n = 1 + in.byte() % 40; i < n; ++i)
        boundary.push_back(BOUNDARY_CHARS[in.byte() % BOUNDARY_CHARS.size()]);
    const std::vector<std::size_t> pieces = piece_sizes(in);
    std::atomic<int> requests = 0;  // single ranges are asked for from several threads

    detail::RangeReader reader("f", ranges, FILE_SIZE, [&](const std::string& header) {
        FUZZ_CHECK(++requests <= 64, "more requests than ranges");
        std::vector<ByteRange> asked = asked_for(header);
        if (style == 2)
            return answer(200, "application/octet-stream", "", file_bytes(0, FILE_SIZE - 1),
                          pieces);
        if (style == 1 && asked.size() == 1) {
            return answer(206, "application/octet-stream",
                          content_range(asked[0].first, asked[0].last),
                          file_bytes(asked[0].first, asked[0].last), pieces);
        }
        if (merge) {  // a server may send neighbouring ranges as one part
            std::vector<ByteRange> merged;
            for (const ByteRange& r : asked) {
                if (!merged.empty() && r.first <= merged.back().last + 80) {
                    merged.back().last = std::max(merged.back().last, r.last);
                } else {
                    merged.push_back(r);
                }
            }
            asked = std::move(merged);
        }
        std::string body = "\r\n";
        for (const ByteRange& r : asked) {
            body +=
                "--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
                content_range(r.first, r.last) + "\r\n\r\n" + file_bytes(r.first, r.last) + "\r\n";
        }
        body += "--" + boundary + "--\r\n";
        const std::string type =
            "multipart/byteranges; boundary=" + (quoted ? "\"" + boundary + "\"" : boundary);
        return answer(206, type, "", std::move(body), pieces);
    });
    reader.start();
    for (const ByteRange& r : ranges) {
        std::string got(static_cast<std::size_t>(r.last - r.first + 1), '\0');
        // In two reads, so that a read may end inside a part.
        const std::size_t half = got.size() / 2;
        reader.read(reinterpret_cast<std::uint8_t*>(got.data()), half);
        reader.read(reinterpret_cast<std::uint8_t*>(got.data()) + half, got.size() - half);
        FUZZ_CHECK(got == file_bytes(r.first, r.last), "bytes differ from the file's");
    }
}

void check_hostile(Input& in) {
    const std::vector<ByteRange> ranges = plan(in);
    const int status = in.byte() % 5 == 0 ? 200 : 206;
    std::string type;
    switch (in.byte() % 3) {
        case 0:
            type = "multipart/byteranges; boundary=b";
            break;
        case 1:
            type = "multipart/byteranges; boundary=\"" +
                   std::string(1, static_cast<char>(in.byte())) + "\"";
            break;
        default:
            type = "application/octet-stream";
            break;
    }
    std::string range;
    for (int i = 0, n = in.byte() % 24; i < n; ++i) range.push_back(static_cast<char>(in.byte()));
    const std::vector<std::size_t> pieces = piece_sizes(in);
    const std::string body(in.rest());
    std::atomic<int> requests = 0;  // single ranges are asked for from several threads
    detail::RangeReader reader("f", ranges, FILE_SIZE, [&](const std::string&) {
        FUZZ_CHECK(++requests <= 64, "more requests than ranges");
        return answer(status, type, range, body, pieces);
    });
    try {
        reader.start();
        for (const ByteRange& r : ranges) {
            std::string got(static_cast<std::size_t>(r.last - r.first + 1), '\0');
            reader.read(reinterpret_cast<std::uint8_t*>(got.data()), got.size());
        }
    } catch (const PatchError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    if (in.byte() & 1) {
        check_well_formed(in);
    } else {
        check_hostile(in);
    }
    return 0;
}
