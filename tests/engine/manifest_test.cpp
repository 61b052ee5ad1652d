// The manifest's one streaming pass: what it keeps, and which failure a broken manifest gives,
// as a reader of the whole document would.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/manifest.hpp"

namespace {

using namespace patcher::engine;

// One surviving entry as a table row expects it. The defaulted comparison lets whole vectors be
// compared, so a wrong count or order of entries fails a row as surely as a wrong value.
struct Kept {
    std::string path;
    std::string digest;  // "<missing>" or "<not text>" when the run would fail on it
    friend bool operator==(const Kept&, const Kept&) = default;
};

// Flattens a parsed manifest into comparable rows. A bad digest does not stop the parse; it raises
// PatchError once expected_digest is asked for that entry, and the marker strings turn that
// failure back into a value. Other exception types pass through and fail the calling test.
std::vector<Kept> kept_of(const std::string& body) {
    const detail::FilteredManifest manifest = detail::read_manifest(body, "http://h/manifest");
    std::vector<Kept> kept;
    for (const detail::KeptEntry& entry : manifest.kept) {
        std::string digest;
        try {
            digest = manifest.expected_digest(entry);
        } catch (const PatchError& e) {
            // The two failures differ in their text alone, so the end of the message decides. If
            // that wording changed, an entry without a digest would show up here as "<not text>".
            digest =
                std::string(e.what()).ends_with("lacks \"sha256\"") ? "<missing>" : "<not text>";
        }
        // Path and digest are copied into strings of their own, because the manifest that answers
        // for the entries is gone once the function returns.
        kept.push_back({std::string(manifest.path(entry)), digest});
    }
    return kept;
}

TEST(ReadManifest, KeepsPathsAndDigestsOfEntriesThatAreNotExcluded) {
    struct Row {
        const char* name;
        std::string body;
        std::vector<Kept> kept;
    };
    const Row rows[] = {
        {"plain",
         R"({"files": [{"path": "a", "sha256": "1"}, {"path": "b/c", "sha256": "2"}]})",
         {{"a", "1"}, {"b/c", "2"}}},
        {"no_files", R"({"other": 1})", {}},
        {"excluded_dropped",
         R"({"files": [{"path": "Logs/x"}, {"path": "../y"}, {"path": "z", "sha256": "3"}]})",
         {{"z", "3"}}},
        {"other_members_ignored",
         R"({"v": [[{"files": 1}]], "files": [{"size": {"path": "no"}, "path": "a", "x": [1, {"sha256": 5}], "sha256": "1"}]})",
         {{"a", "1"}}},
        {"last_files_member_counts",
         R"({"files": [{"path": "old", "sha256": "0"}], "files": [{"path": "new", "sha256": "1"}]})",
         {{"new", "1"}}},
        {"broken_files_replaced_by_a_later_one",
         R"({"files": 7, "files": [{"path": "a", "sha256": "1"}]})",
         {{"a", "1"}}},
        {"last_key_in_entry_counts",
         R"({"files": [{"path": "a", "sha256": 5, "path": "b", "sha256": "2"}]})",
         {{"b", "2"}}},
        {"digest_checked_only_when_asked",
         R"({"files": [{"path": "a"}, {"path": "b", "sha256": null}, {"path": "c", "sha256": ["x"]}]})",
         {{"a", "<missing>"}, {"b", "<not text>"}, {"c", "<not text>"}}},
        {"escapes_decoded",
         R"({"files": [{"path": "caf\u00e9\/x", "sha256": "\u0031"}]})",
         {{"caf\xC3\xA9/x", "1"}}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(kept_of(row.body), row.kept) << row.name;
    }
}

// "size" is kept for every entry, and only as a non-negative integer; it lets a run skip hashing
// a local copy of another size and check the free space before it downloads.
TEST(ReadManifest, KeepsTheSizeOfEntriesWithAChunkIndex) {
    // Each raw literal closes just after the opening quote of the value, the variable is spliced
    // in, and the next literal starts with the closing quote.
    const std::string ix = std::string(64, 'a');
    // 5000000000 does not fit in 32 bits, so a narrower type anywhere on the way would show. A
    // size of 0 is a known size and differs from nullopt. In the last row the null replaces the 7
    // instead of being skipped.
    const struct {
        const char* name;
        std::string entry;
        std::optional<std::uint64_t> size;
    } rows[] = {
        {"with index", R"({"path": "a", "size": 5000000000, "chunk_index": ")" + ix + R"("})",
         5000000000},
        {"size after the index", R"({"path": "a", "chunk_index": ")" + ix + R"(", "size": 0})", 0},
        {"without index", R"({"path": "a", "size": 7})", 7},
        {"negative", R"({"path": "a", "size": -7, "chunk_index": ")" + ix + R"("})", std::nullopt},
        {"fraction", R"({"path": "a", "size": 7.5, "chunk_index": ")" + ix + R"("})", std::nullopt},
        {"text", R"({"path": "a", "size": "7", "chunk_index": ")" + ix + R"("})", std::nullopt},
        {"object", R"({"path": "a", "size": {"n": 7}, "chunk_index": ")" + ix + R"("})",
         std::nullopt},
        {"last counts", R"({"path": "a", "size": 7, "size": null, "chunk_index": ")" + ix + R"("})",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The entry under test sits between two neighbours to catch values carried over from one
        // entry to the next: "before" must keep its 1, and "after", which has no size, must not
        // inherit one.
        const std::string body = R"({"files": [{"path": "before", "size": 1, "chunk_index": ")" +
                                 ix + R"("}, )" + row.entry +
                                 R"(, {"path": "after", "sha256": "2"}]})";
        const detail::FilteredManifest manifest = detail::read_manifest(body, "http://h/manifest");
        // An ASSERT, since the lines below index three entries; a shorter vector would be read
        // past its end.
        ASSERT_EQ(manifest.kept.size(), 3u);
        EXPECT_EQ(manifest.size(manifest.kept[0]), 1u);
        EXPECT_EQ(manifest.size(manifest.kept[1]), row.size);
        EXPECT_EQ(manifest.path(manifest.kept[1]), "a");
        EXPECT_EQ(manifest.size(manifest.kept[2]), std::nullopt);
        EXPECT_EQ(manifest.expected_digest(manifest.kept[2]), "2");
    }
}

// "object" names where an entry's content lives; only text counts, whatever stands beside it.
TEST(ReadManifest, KeepsTheObjectOfEachEntry) {
    const std::string ix = std::string(64, 'a');
    const struct {
        const char* name;
        std::string entry;
        std::string object;
    } rows[] = {
        {"plain", R"({"path": "a", "object": "objects/1"})", "objects/1"},
        {"beside index and size",
         R"({"path": "a", "chunk_index": ")" + ix + R"(", "size": 9, "object": "o"})", "o"},
        {"absent", R"({"path": "a"})", ""},
        {"not text", R"({"path": "a", "object": {"url": "objects/1"}})", ""},
        {"last counts", R"({"path": "a", "object": "first", "object": 7})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string body = R"({"files": [{"path": "before", "object": "b"}, )" + row.entry +
                                 R"(, {"path": "after", "sha256": "2"}]})";
        const detail::FilteredManifest manifest = detail::read_manifest(body, "http://h/manifest");
        ASSERT_EQ(manifest.kept.size(), 3u);
        EXPECT_EQ(manifest.object(manifest.kept[0]), "b");
        EXPECT_EQ(manifest.object(manifest.kept[1]), row.object);
        EXPECT_EQ(manifest.path(manifest.kept[1]), "a");
        EXPECT_EQ(manifest.object(manifest.kept[2]), "");
        EXPECT_EQ(manifest.expected_digest(manifest.kept[2]), "2");
    }
    // Index, size and object together in one entry, each read back through its own accessor, which
    // would reveal values stored in each other's place. The loop above does not look at the index.
    const detail::FilteredManifest sized = detail::read_manifest(
        R"({"files": [{"path": "a", "chunk_index": ")" + ix + R"(", "size": 9, "object": "o"}]})",
        "u");
    EXPECT_EQ(sized.size(sized.kept[0]), 9u);
    EXPECT_EQ(sized.chunk_index(sized.kept[0]), ix);
}

// "executable": true says the file may be run; nothing else does, so a manifest of the plain
// protocol makes no file executable.
TEST(ReadManifest, KeepsWhetherAnEntryIsExecutable) {
    const struct {
        const char* name;
        std::string entry;
        bool executable;
    } rows[] = {
        {"true", R"({"path": "a", "executable": true})", true},
        {"beside the others", R"({"path": "a", "size": 9, "object": "o", "executable": true})",
         true},
        {"absent", R"({"path": "a"})", false},
        {"false", R"({"path": "a", "executable": false})", false},
        {"text", R"({"path": "a", "executable": "true"})", false},
        {"number", R"({"path": "a", "executable": 1})", false},
        {"nested", R"({"path": "a", "x": {"executable": true}})", false},
        {"last counts", R"({"path": "a", "executable": true, "executable": false})", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The first neighbour is executable and the last says nothing, so a flag that is not reset
        // between entries would turn up in the rows expecting false or in "after".
        const std::string body = R"({"files": [{"path": "before", "executable": true}, )" +
                                 row.entry + R"(, {"path": "after"}]})";
        const detail::FilteredManifest manifest = detail::read_manifest(body, "http://h/manifest");
        ASSERT_EQ(manifest.kept.size(), 3u);
        EXPECT_TRUE(manifest.executable(manifest.kept[0]));
        EXPECT_EQ(manifest.executable(manifest.kept[1]), row.executable);
        EXPECT_FALSE(manifest.executable(manifest.kept[2]));
    }
}

// Fixes which failure wins when several are possible. With {}, {"sha256": "1"} and {"path": 2}
// style faults the earliest entry is named, counted from zero: files[1] in that row, because
// files[0] is sound. A structural fault has to be held back until parsing ends, or the broken
// "tru" after it could not come first. Even a number in an unrelated member counts: 1e999 is too
// large for a double and fails the parse.
TEST(ReadManifest, FailsAsAReaderOfTheWholeDocumentWould) {
    struct Row {
        const char* name;
        std::string body;
        std::string message;  // the start of the failure's description
    };
    const Row rows[] = {
        {"not_an_object", R"([{"path": "a"}])", "Manifest is not a JSON object"},
        {"scalar", R"("files")", "Manifest is not a JSON object"},
        {"files_not_an_array", R"({"files": {"path": "a"}})",
         "Manifest member \"files\" is not an array"},
        {"entry_not_an_object", R"({"files": [{"path": "a"}, "b"]})",
         "Manifest entry files[1] is not an object"},
        {"first_broken_entry_named", R"({"files": [{"path": "a"}, {"sha256": "1"}, {"path": 2}]})",
         "Manifest entry files[1] lacks \"path\""},
        {"path_not_text", R"({"files": [{"path": ["a"]}]})",
         "Manifest entry files[0]: \"path\" is not text"},
        {"later_entry_without_path", R"({"files": [{"path": "a"}, {"path": "b"}, {}]})",
         "Manifest entry files[2] lacks \"path\""},
        // A syntax error anywhere comes first, even after an entry that lacks "path".
        {"syntax_after_structure", R"({"files": [{}], "x": tru})", "[json.exception.parse_error"},
        {"byte_order_mark", "\xEF\xBB\xBF{}",
         "JSON reply from http://h/manifest begins with a UTF-8 byte-order mark"},
        {"invalid_utf8", "{\"files\": [{\"path\": \"\xFF\"}]}", "[json.exception.parse_error"},
        {"number_overflow", R"({"n": 1e999})", "[json.exception.out_of_range"},
        {"empty", "", "[json.exception.parse_error"},
    };
    for (const Row& row : rows) {
        // Catching the common base means that the rows pin the text of a failure and not its type.
        // ADD_FAILURE records the miss and lets the remaining rows run.
        try {
            detail::read_manifest(row.body, "http://h/manifest");
            ADD_FAILURE() << row.name << ": the manifest was accepted";
        } catch (const std::exception& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(row.message))
                << row.name << ": " << e.what();
        }
    }
}

// Normalising removes "." parts and doubled slashes and turns backslashes into slashes. The raw
// literal hands JSON two backslashes, which decode to one, so the last path is c\d before it
// becomes c/d. Entries without digests are enough, as none is asked for.
TEST(ReadManifest, KeptSetHoldsNormalisedPaths) {
    const detail::FilteredManifest manifest = detail::read_manifest(
        R"({"files": [{"path": "Data/./x.bin"}, {"path": "a//b"}, {"path": "c\\d"}]})", "u");
    EXPECT_EQ(manifest.kept_set(), (KeptSet{"Data/x.bin", "a/b", "c/d"}));
}

}  // namespace
