// The committed zip fixtures (scripts/make-zip-fixtures) and the payloads they hold.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace patcher::test {

inline std::filesystem::path zip_fixture(std::string_view name) {
    return std::filesystem::path(PATCHER_TEST_DATA_DIR) / "zips" / name;
}

// "a.txt" in the method fixtures, and most small members.
inline const std::string SHORT_MEMBER = "short member\n";

// "Data/b.bin" in the method fixtures.
inline std::string pattern_member() {
    std::string text;
    for (int i = 0; i < 3000; ++i) text.push_back(static_cast<char>((i * 7 + 3) % 256));
    for (int i = 0; i < 200; ++i) text += "hello patch\n";
    return text;
}

// "large.bin" in large.zip: several read blocks long.
inline std::string large_member() {
    std::string text(4 * 1'048'576 + 123, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i % 251);
    return text;
}

}  // namespace patcher::test
