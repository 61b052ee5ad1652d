#include "patch_server/bundle_request.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

namespace patcher::server {
namespace {

struct Parsed {
    bool ok = false;
    std::vector<std::string> paths;
};

// Feeds the body in pieces of the given size, as the socket hands it over.
Parsed parse(std::string_view body, std::size_t piece, std::size_t max_path = 4096) {
    Parsed result;
    BundleRequestParser parser([&](std::string_view p) { result.paths.emplace_back(p); },
                               [&] { result.paths.clear(); }, max_path);
    bool fed = true;
    for (std::size_t at = 0; fed && at < body.size(); at += piece)
        fed = parser.feed(body.substr(at, piece));
    result.ok = fed && parser.finish();
    return result;
}

TEST(BundleRequestParser, AgreesWithAWholeDocumentParseWhateverThePieces) {
    struct Case {
        const char* body;
        bool ok;
        std::vector<std::string> paths;
    };
    const Case cases[] = {
        {R"({"files": ["a/b.txt", "c d.bin"]})", true, {"a/b.txt", "c d.bin"}},
        {R"({"files":[]})", true, {}},
        {" \r\n\t{ \"files\" : [ \"x\" ] } \n", true, {"x"}},
        {"\xEF\xBB\xBF{\"files\": [\"bom\"]}", true, {"bom"}},
        // Escapes: short ones, \u with a surrogate pair, and an escaped slash.
        {R"({"files": ["t\t\"q\"\\\/", "\u00e9t\u00E9", "\ud83d\ude00"]})",
         true,
         {"t\t\"q\"\\/", "\xc3\xa9t\xc3\xa9", "\xf0\x9f\x98\x80"}},
        // Raw UTF-8 passes through.
        {"{\"files\": [\"\xc3\xa9t\xc3\xa9\"]}", true, {"\xc3\xa9t\xc3\xa9"}},
        // Other members, of every kind, are ignored; nested "files" keys are not the list.
        {R"({"v": -1.5e+3, "o": {"files": ["no"]}, "files": ["yes"], "t": [true, false, null, 0]})",
         true,
         {"yes"}},
        // The last "files" counts, as in a whole-document parse.
        {R"({"files": ["old"], "files": ["new"]})", true, {"new"}},
        {"", false, {}},
        {"not json", false, {}},
        {"[]", false, {}},
        {"{}", false, {}},
        {R"({"files": "a"})", false, {}},
        {R"({"files": [1]})", false, {}},
        {R"({"files": ["a", null]})", false, {}},
        {R"({"files": [["a"]]})", false, {}},
        {"{\"files\": [\"a\"]", false, {}},
        {R"({"files": ["a"]} x)", false, {}},
        {R"({"files": ["a"],})", false, {}},
        {R"({"files": ["a",]})", false, {}},
        {R"({"n": 01, "files": []})", false, {}},
        {R"({"n": 1., "files": []})", false, {}},
        {R"({"n": -, "files": []})", false, {}},
        {R"({"n": tru, "files": []})", false, {}},
        {"{\"files\": [\"a\tb\"]}", false, {}},          // raw control character
        {"{\"files\": [\"\xc3\"]}", false, {}},          // truncated UTF-8
        {"{\"files\": [\"\xc0\xaf\"]}", false, {}},      // overlong
        {"{\"files\": [\"\xed\xa0\x80\"]}", false, {}},  // encoded surrogate
        {R"({"files": ["\ud83d"]})", false, {}},         // lone high surrogate
        {R"({"files": ["\ude00"]})", false, {}},         // lone low surrogate
        {R"({"files": ["\ud83dx"]})", false, {}},
        {R"({"files": ["\x"]})", false, {}},
        {R"({"files": ["\u12g4"]})", false, {}},
        {"\xEF\xBB{\"files\": []}", false, {}},  // half a byte order mark
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // The reference: a whole-document parse and the old rules.
        const auto doc = nlohmann::json::parse(c.body, nullptr, false);
        bool reference_ok = !doc.is_discarded() && doc.is_object() && doc.contains("files") &&
                            doc["files"].is_array();
        if (reference_ok) {
            for (const auto& item : doc["files"]) reference_ok = reference_ok && item.is_string();
        }
        // Deliberate differences, not in this table: a "files" member that is not an array fails
        // even when a later one is; a number beyond a double's range is accepted.
        EXPECT_EQ(reference_ok, c.ok) << "table disagrees with the whole-document parse";
        for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1} << 16}) {
            const Parsed got = parse(c.body, piece);
            EXPECT_EQ(got.ok, c.ok) << "piece " << piece;
            if (c.ok) {
                EXPECT_EQ(got.paths, c.paths) << "piece " << piece;
            }
        }
    }
}

TEST(BundleRequestParser, AgreesWithAWholeDocumentParseOnMutatedBodies) {
    const std::string seeds[] = {
        R"({"files": ["a/b.txt", "c d.bin", "\u00e9\ud83d\ude00\n"], "n": [-1.5e+3, 0, true, null]})",
        "\xEF\xBB\xBF{\"x\": {\"files\": [1]}, \"files\": [\"\xc3\xa9t\xc3\xa9\", \"\\\"q\\\"\"]}",
    };
    const char alphabet[] =
        "{}[]\",:\\ u0123456789abcdefABCDEF.eE+-tfnrl\x00\x1f\x7f\x80\xbf\xc2\xe0\xed\xf0\xf4\xff";
    std::mt19937 rng(12345);
    for (int i = 0; i < 30'000; ++i) {
        std::string body = seeds[i % 2];
        const int edits = 1 + static_cast<int>(rng() % 3);
        for (int e = 0; e < edits; ++e) {
            const std::size_t at = rng() % (body.size() + 1);
            const char c = alphabet[rng() % (sizeof alphabet - 1)];
            switch (rng() % 3) {
                case 0:
                    if (at < body.size()) body[at] = c;
                    break;
                case 1:
                    body.insert(at, 1, c);
                    break;
                default:
                    if (at < body.size()) body.erase(at, 1);
            }
        }
        nlohmann::json doc;
        try {
            doc = nlohmann::json::parse(body);
        } catch (const nlohmann::json::exception& error) {
            // Our one deliberate difference: a number beyond the range of a double is valid
            // JSON, and no member but "files" is read, so it is not refused.
            if (std::string(error.what()).find("number overflow") != std::string::npos) continue;
            doc = nlohmann::json::value_t::discarded;
        }
        bool reference_ok = !doc.is_discarded() && doc.is_object() && doc.contains("files") &&
                            doc["files"].is_array();
        std::vector<std::string> reference_paths;
        if (reference_ok) {
            for (const auto& item : doc["files"]) {
                reference_ok = reference_ok && item.is_string();
                if (item.is_string()) reference_paths.push_back(item.get<std::string>());
            }
        }
        const Parsed got = parse(body, 1 + rng() % 16);
        if (body.find('\0') != std::string::npos) {
            // The whole-document parser takes a NUL byte for the end of its input and ignores
            // what follows; JSON has no such rule, so here we may only be stricter.
            if (got.ok) {
                ASSERT_TRUE(reference_ok) << testing::PrintToString(body);
            }
            continue;
        }
        ASSERT_EQ(got.ok, reference_ok) << testing::PrintToString(body);
        if (got.ok) {
            ASSERT_EQ(got.paths, reference_paths) << testing::PrintToString(body);
        }
    }
}

TEST(BundleRequestParser, BoundsWhatItHoldsWhateverTheBody) {
    // A name longer than any file's is checked but not handed on.
    const std::string long_name(5000, 'a');
    const Parsed over = parse(R"({"files": [")" + long_name + R"(", "b"]})", 512, 4096);
    EXPECT_TRUE(over.ok);
    EXPECT_EQ(over.paths, std::vector<std::string>{"b"});

    // Deep nesting is refused rather than remembered level by level.
    std::string deep = R"({"x": )";
    for (int i = 0; i < 100'000; ++i) deep += '[';
    EXPECT_FALSE(parse(deep, 4096).ok);

    // Millions of empty names stream through: each is handed on and forgotten.
    std::string many = R"({"files": [)";
    for (int i = 0; i < 1'000'000; ++i) many += i ? R"(, "")" : R"("")";
    many += "]}";
    std::size_t count = 0;
    BundleRequestParser parser([&](std::string_view p) { count += p.empty(); }, nullptr);
    for (std::size_t at = 0; at < many.size(); at += 65536)
        ASSERT_TRUE(parser.feed(std::string_view(many).substr(at, 65536)));
    EXPECT_TRUE(parser.finish());
    EXPECT_EQ(count, 1'000'000u);
}

}  // namespace
}  // namespace patcher::server
