// The bundle request body for any list of paths: pure ASCII, exactly the documented layout,
// and read back by a JSON reader as the same list. Input: paths separated by NUL bytes (a path
// holds no NUL; the JSON encoding of other control characters is exercised).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/runs_detail.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace {

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = patcher::fuzz::utf8_at(text.substr(i, 4));
        if (cp == 0xFFFFFFFF) return false;
        i += patcher::fuzz::utf8_length(cp);
    }
    return true;
}

void append_u_escape(std::string& out, unsigned unit) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(unit >> shift) & 15];
}

// The escaping rules of the bundle request: quotation mark and backslash with a backslash,
// five short escapes, "\u" with lowercase hex for every other character outside space to "~"
// (a surrogate pair beyond U+FFFF), and "/" as it is.
std::string escaped(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char32_t cp = patcher::fuzz::utf8_at(text.substr(i, 4));
        i += patcher::fuzz::utf8_length(cp);
        switch (cp) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\b':
                out += "\\b";
                continue;
            case '\f':
                out += "\\f";
                continue;
            default:
                break;
        }
        if (cp >= 0x20 && cp <= 0x7E) {
            out += static_cast<char>(cp);
        } else if (cp <= 0xFFFF) {
            append_u_escape(out, cp);
        } else {
            append_u_escape(out, 0xD800 + ((cp - 0x10000) >> 10));
            append_u_escape(out, 0xDC00 + ((cp - 0x10000) & 0x3FF));
        }
    }
    return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> paths;
    bool all_utf8 = true;
    if (!input.empty()) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = input.find('\0', start);
            paths.emplace_back(input.substr(start, end - start));
            all_utf8 = all_utf8 && is_valid_utf8(paths.back());
            if (end == std::string_view::npos) break;
            start = end + 1;
        }
    }

    std::string body;
    try {
        body = patcher::engine::detail::bundle_request_body(
            std::vector<std::string_view>(paths.begin(), paths.end()));
    } catch (const nlohmann::json::type_error&) {
        FUZZ_CHECK(!all_utf8, "valid UTF-8 refused");
        return 0;
    }
    FUZZ_CHECK(all_utf8, "invalid UTF-8 accepted");
    for (const char c : body) {
        FUZZ_CHECK(c >= 0x20 && c <= 0x7E, "byte outside printable ASCII");
    }
    FUZZ_CHECK(body.starts_with("{\"files\": [") && body.ends_with("]}"), body.c_str());
    const nlohmann::json parsed = nlohmann::json::parse(body);
    FUZZ_CHECK(parsed.size() == 1, body.c_str());
    FUZZ_CHECK(parsed.at("files").get<std::vector<std::string>>() == paths, body.c_str());
    // The layout written out by hand: ", " between elements, nothing else outside the strings.
    std::string expected = "{\"files\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) expected += ", ";
        expected += escaped(paths[i]);
    }
    expected += "]}";
    FUZZ_CHECK(expected == body, body.c_str());
    return 0;
}
