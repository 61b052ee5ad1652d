// Any snippet gives lines, never a failure: "text" at depth 0 or "bullet" at depth >= 0, each
// with text that is not empty, trimmed and free of three line feeds in a row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "patcher_client/notes/markup.hpp"
#include "tests/fuzz/fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view snippet(reinterpret_cast<const char*>(data), size);
    const auto lines = patcher::notes::detail::parse_patch_notes_snippet(snippet);
    for (const auto& line : lines) {
        FUZZ_CHECK(line.kind() == "text" || line.kind() == "bullet", line.kind().c_str());
        FUZZ_CHECK(line.depth() >= 0, "negative depth");
        FUZZ_CHECK(line.kind() == "bullet" || line.depth() == 0, "text line with a depth");
        FUZZ_CHECK(patcher::fuzz::is_trimmed_text(line.text()), line.text().c_str());
        FUZZ_CHECK(line.text().find("\n\n\n") == std::string_view::npos, line.text().c_str());
    }
    if (snippet.empty()) FUZZ_CHECK(lines.empty(), "lines from an empty snippet");
    return 0;
}
