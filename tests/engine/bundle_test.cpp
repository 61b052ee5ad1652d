// Reading patch bundles and extracting them safely below a local root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "tests/engine/zip_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::large_member;
using patcher::test::pattern_member;
using patcher::test::SHORT_MEMBER;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::zip_fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Opens zip archives, some from fixtures and some built or patched in memory, and checks three
// views of each: the names listed, the paths extract_to returns and the files found on disk.
// Listed names and returned paths can differ, because extraction reduces a name to components that
// stay below the root. Failures come at two stages: some archives are refused on opening, while
// others open and fail at one member during extraction. Each test extracts into its own temporary
// folder, so the tests share no state and need no order.
std::vector<std::string> member_names(const Bundle& bundle) {
    std::vector<std::string> names;
    for (const BundleMember& m : bundle.members()) names.push_back(m.name);
    return names;
}

// Runs extract_to and returns the failure's description ("" when it succeeded).
std::string extraction_failure(const Bundle& bundle, const fs::path& root) {
    // Only PatchError is turned into text. Another exception type passes through and fails the
    // calling test.
    try {
        bundle.extract_to(root);
    } catch (const PatchError& e) {
        return e.what();
    }
    return {};
}

// The parameter is the fixture's file name. The archives are expected to hold the same two
// members, so one test body serves them all.
class BundleMethods : public ::testing::TestWithParam<std::string> {};

TEST_P(BundleMethods, ListsAndExtractsEveryMemberByteForByte) {
    TempDir dir;
    const Bundle bundle = Bundle::open(zip_fixture(GetParam()));
    EXPECT_THAT(member_names(bundle), ElementsAre("a.txt", "Data/b.bin"));
    EXPECT_FALSE(bundle.members()[0].is_directory);

    EXPECT_THAT(bundle.extract_to(dir.path()), ElementsAre("a.txt", "Data/b.bin"));
    const std::map<std::string, std::string> expected{{"a.txt", SHORT_MEMBER},
                                                      {"Data/b.bin", pattern_member()}};
    EXPECT_EQ(snapshot_tree(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Bundle, BundleMethods,
                         ::testing::Values("store.zip", "deflate.zip", "bzip2.zip", "lzma.zip",
                                           "zip64.zip"),
                         [](const auto& info) {
                             // Test names may not contain a dot, so "store.zip" becomes "store".
                             std::string name = info.param;
                             return name.substr(0, name.find('.'));
                         });

// liblzma reserves whatever dictionary an LZMA member declares. The lzma fixture's first member
// with its declared dictionary size replaced: up to 64 MiB opens and extracts, more is refused
// before anything is written.
TEST(Bundle, LzmaMemberDeclaringAHugeDictionaryIsRefused) {
    const std::string original = patcher::test::read_file(zip_fixture("lzma.zip"));
    // The offsets below count from the start of the file, so they hold only if the first local
    // header is at byte 0.
    ASSERT_EQ(original.compare(0, 4, "PK\3\4"), 0);
    // Reads two bytes, low byte first. The casts to unsigned char keep a byte of 0x80 or more from
    // being sign-extended into the result.
    const auto le16 = [&](std::size_t at) {
        return static_cast<std::size_t>(static_cast<unsigned char>(original[at]) |
                                        static_cast<unsigned char>(original[at + 1]) << 8);
    };
    // Local header, name, extra, then version (2), properties size (2), lc/lp/pb (1), dictionary.
    const std::size_t dictionary_at = 30 + le16(26) + le16(28) + 5;
    const auto with_dictionary = [&](std::uint32_t size) {
        std::string bytes = original;
        // The size goes in low byte first: 64 MiB + 1 is 0x04000001 and is written as 01 00 00 04.
        // The compressed data after it is left alone.
        for (int i = 0; i < 4; ++i) bytes[dictionary_at + i] = static_cast<char>(size >> (8 * i));
        return bytes;
    };

    struct Case {
        std::uint32_t dictionary;
        bool accepted;
    };
    // The limit itself, 64 << 20 = 67108864, must pass. One byte more must fail, and so must the
    // largest value the field can hold.
    for (const Case c :
         {Case{64u << 20, true}, Case{(64u << 20) + 1, false}, Case{0xFFFFFFFFu, false}}) {
        SCOPED_TRACE(c.dictionary);
        TempDir dir;
        const fs::path file = dir.write("bundle.zip", with_dictionary(c.dictionary));
        const fs::path root = dir.path() / "root";
        // The archive lies in dir, so extraction gets a folder of its own that can be checked for
        // being empty.
        fs::create_directory(root);
        if (c.accepted) {
            // Both members must still come out: a decoder given a larger dictionary than the data
            // needs decodes it the same.
            EXPECT_THAT(Bundle::open(file).extract_to(root), ElementsAre("a.txt", "Data/b.bin"));
            continue;
        }
        try {
            Bundle::open(file);
            // ADD_FAILURE does not leave the function, so the remaining sizes are still tried.
            ADD_FAILURE() << "opened";
        } catch (const PatchError& e) {
            EXPECT_EQ(std::string(e.what()), "Bundle member a.txt declares an LZMA dictionary of " +
                                                 std::to_string(c.dictionary) +
                                                 " bytes; at most 67108864 are accepted");
        }
        EXPECT_TRUE(fs::is_empty(root));
    }
}

TEST(Bundle, MemberLargerThanOneReadBlockIsStreamedWhole) {
    TempDir dir;
    EXPECT_THAT(Bundle::open(zip_fixture("large.zip")).extract_to(dir.path()),
                ElementsAre("large.bin"));
    // Compared inside EXPECT_TRUE so that a mismatch does not print the whole content, as
    // EXPECT_EQ would.
    EXPECT_TRUE(dir.read("large.bin") == large_member());
}

TEST(Bundle, OverwritesAndShortensAnExistingFile) {
    TempDir dir;
    // Writing over the old file without cutting it would leave a tail of x characters, and the
    // comparison would fail.
    dir.write("a.txt", std::string(100'000, 'x'));
    Bundle::open(zip_fixture("deflate.zip")).extract_to(dir.path());
    EXPECT_EQ(dir.read("a.txt"), SHORT_MEMBER);
}

// The members are the expected names in UTF-8. They serve both as the expected listing and as
// paths to look for after extraction.
struct NameCase {
    std::string name;
    std::string fixture;
    std::vector<std::string> members;
};

class BundleNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(BundleNames, DecodedByTheUtf8Flag) {
    TempDir dir;
    const Bundle bundle = Bundle::open(zip_fixture(GetParam().fixture));
    EXPECT_EQ(member_names(bundle), GetParam().members);
    bundle.extract_to(dir.path());
    // The decoded name must also reach the file system intact, not just the listing.
    for (const std::string& name : GetParam().members) EXPECT_TRUE(dir.exists(name)) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, BundleNames,
    ::testing::Values(
        // Without bit 11: code page 437, so 0x82 is "é" and UTF-8 bytes turn into two symbols.
        NameCase{"code_page_437", "cp437.zip", {"caf\u00e9.txt", "\u251c\u2592.txt"}},
        NameCase{"utf8_flag", "utf8.zip", {"na\u00efve/r\u00e9sum\u00e9 \u20ac.txt"}}),
    [](const auto& info) { return info.param.name; });

// A stored zip written byte by byte, so that names go in exactly as given and a member may
// carry a long extra field before its data.
struct RawMember {
    // Written into both headers without any check or conversion, so it may hold bytes that are not
    // valid UTF-8.
    std::string name;
    std::string data;
    bool utf8_flag;
    // Counts the field's own four-byte header too, so it must be 0 or at least 4.
    std::size_t extra = 0;  // bytes of an extra field of an unknown kind
};

// Local headers and data go straight into zip while the central directory grows beside it. The
// directory is appended after the last member, because it needs each member's offset, and the end
// record closes the archive.
std::string stored_zip(const std::vector<RawMember>& members) {
    // CRC-32 computed bit by bit. 0u - (crc & 1u) is all ones when the low bit is set and zero
    // otherwise, so the polynomial is applied only for a set bit.
    const auto crc32 = [](const std::string& data) {
        std::uint32_t crc = 0xFFFFFFFFu;
        for (const char c : data) {
            crc ^= static_cast<unsigned char>(c);
            for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
        }
        return ~crc;
    };
    // Appends the lowest bytes of value, low byte first: 0x800 in two bytes becomes 00 08. Higher
    // bytes are dropped without notice, so a value must fit the width given.
    const auto le = [](std::string& out, std::uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    };
    std::string zip;
    std::string directory;
    for (const RawMember& m : members) {
        std::string extra;
        if (m.extra > 0) {
            le(extra, 0xCAFE, 2);
            // The length leaves out the four bytes of kind and length: an extra of 20,000 declares
            // 19,996 and then carries that many filler bytes.
            le(extra, static_cast<std::uint32_t>(m.extra - 4), 2);
            extra.append(m.extra - 4, 'e');
        }
        // Writes either kind of header, since they share the middle fields in the same order. The
        // central one has an additional version in front and five more fields before the name. The
        // offset is used only there.
        const auto header = [&](std::string& out, bool central, std::uint32_t offset) {
            le(out, central ? 0x02014b50u : 0x04034b50u, 4);
            if (central) le(out, 20, 2);
            le(out, 20, 2);
            // Bit 11 marks the name as UTF-8. Without it the reader takes the bytes as code page
            // 437.
            le(out, m.utf8_flag ? 0x800 : 0, 2);
            le(out, 0, 2);  // stored
            le(out, 0, 4);  // time and date
            le(out, crc32(m.data), 4);
            // Compressed and uncompressed size are the same because the data is stored.
            le(out, static_cast<std::uint32_t>(m.data.size()), 4);
            le(out, static_cast<std::uint32_t>(m.data.size()), 4);
            le(out, static_cast<std::uint32_t>(m.name.size()), 2);
            // Only the local header carries the extra field. The central directory gives no hint
            // of it, so the reader must use the local header's own length to find the data.
            le(out, static_cast<std::uint32_t>(central ? 0 : extra.size()), 2);
            if (central) {
                le(out, 0, 2);  // comment
                le(out, 0, 2);  // disk
                le(out, 0, 2);  // internal attributes
                le(out, 0, 4);  // external attributes
                le(out, offset, 4);
            }
            out += m.name;
            if (!central) out += extra;
        };
        // Taken before the local header is appended, because the directory must point at the
        // header's first byte.
        const auto offset = static_cast<std::uint32_t>(zip.size());
        header(zip, false, 0);
        zip += m.data;
        header(directory, true, offset);
    }
    const auto directory_at = static_cast<std::uint32_t>(zip.size());
    zip += directory;
    le(zip, 0x06054b50u, 4);
    // Two disk numbers of two bytes each, both zero, written as one value.
    le(zip, 0, 4);
    // The member count appears twice: entries on this disk and entries in total.
    le(zip, static_cast<std::uint32_t>(members.size()), 2);
    le(zip, static_cast<std::uint32_t>(members.size()), 2);
    le(zip, static_cast<std::uint32_t>(directory.size()), 4);
    le(zip, directory_at, 4);
    // Length of the archive comment, which is empty.
    le(zip, 0, 2);
    return zip;
}

// The zip reader recomposes names flagged UTF-8 (NFC); they are taken as stored, also behind an
// extra field longer than a first look covers. Names without the flag are still code page 437.
TEST(Bundle, FlaggedNamesAreTakenByteForByte) {
    // An e followed by a combining accent. It looks like the composed name below but has different
    // bytes, so recomposing it would make the two members collide on one file.
    const std::string decomposed = "cafe\xCC\x81.txt";
    const std::string composed = "caf\xC3\xA9.txt";
    // The literal is split because a hex escape takes every hex digit that follows, and the e of
    // "es" is one.
    const std::string far_name =
        "Donne\xCC\x81"
        "es/x.bin";
    TempDir dir;
    // The third member has 20,000 bytes of extra field between its name and its data. The last has
    // no flag, so its byte 0x82 must be listed as "é".
    const fs::path file =
        dir.write("names.zip", stored_zip({{decomposed, "decomposed\n", true},
                                           {composed, "composed\n", true},
                                           {far_name, "far\n", true, 20'000},
                                           {"caf\x82.dos", "code page\n", false}}));
    const fs::path root = dir.path() / "root";
    fs::create_directory(root);
    const Bundle bundle = Bundle::open(file);
    EXPECT_THAT(member_names(bundle), ElementsAre(decomposed, composed, far_name, "caf\u00e9.dos"));
    EXPECT_THAT(bundle.extract_to(root),
                ElementsAre(decomposed, composed, far_name, "caf\u00e9.dos"));
    // The different contents show that each name got its own data and that no member overwrote
    // another.
    EXPECT_EQ(snapshot_tree(root),
              (std::map<std::string, std::string>{{decomposed, "decomposed\n"},
                                                  {composed, "composed\n"},
                                                  {far_name, "far\n"},
                                                  {"caf\u00e9.dos", "code page\n"}}));
}

TEST(Bundle, FlaggedNameThatIsNotUtf8FailsToOpen) {
    try {
        Bundle::open(zip_fixture("bad-utf8-name.zip"));
        // Reaching this line means that no exception came, so the test fails here.
        FAIL() << "opened";
    } catch (const PatchError& e) {
        EXPECT_THAT(e.what(), HasSubstr("name"));
    }
}

TEST(Bundle, SomethingElseThanAZipFailsToOpen) {
    TempDir dir;
    // A file with other content and a path that does not exist must give the same message.
    for (const fs::path& file : {zip_fixture("not-a-zip.zip"), dir.path() / "missing.zip"}) {
        try {
            Bundle::open(file);
            FAIL() << file;
        } catch (const PatchError& e) {
            EXPECT_THAT(e.what(), HasSubstr("is not a readable zip archive")) << file;
        }
    }
    // For a file of zero bytes only the error type is checked, not its text.
    dir.write("empty.zip", "");
    EXPECT_THROW(Bundle::open(dir.path() / "empty.zip"), PatchError);
}

// Files in written_before must hold SHORT_MEMBER after the failure, so a new fixture needs that
// content in its earlier members.
struct FailureCase {
    std::string name;
    std::string fixture;
    std::string message;
    std::vector<std::string> written_before;
    std::string not_written;
};

class BundleMemberFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BundleMemberFailures, StopAtTheMemberAndKeepEarlierOnes) {
    TempDir dir;
    // Opening must succeed here: these faults are reported only when extraction reaches the
    // member.
    const Bundle bundle = Bundle::open(zip_fixture(GetParam().fixture));
    EXPECT_THAT(extraction_failure(bundle, dir.path()), HasSubstr(GetParam().message));
    for (const std::string& name : GetParam().written_before) {
        EXPECT_EQ(dir.read(name), SHORT_MEMBER) << name;
    }
    // For the encrypted and bad CRC cases this is a later member, which shows that extraction
    // stopped. For the two compression method cases it is the failing member itself.
    EXPECT_FALSE(dir.exists(GetParam().not_written));
}

INSTANTIATE_TEST_SUITE_P(
    Bundle, BundleMemberFailures,
    ::testing::Values(FailureCase{"encrypted",
                                  "encrypted.zip",
                                  "Bundle member secret.txt is encrypted",
                                  {"plain.txt"},
                                  "after.txt"},
                      FailureCase{"bad_crc",
                                  "bad-crc.zip",
                                  "Cannot extract bundle member bad.bin: ZIP bad CRC",
                                  {"good.txt"},
                                  "after.txt"},
                      FailureCase{"method_the_reader_lacks",
                                  "implode.zip",
                                  "Bundle member old.bin uses an unsupported compression method",
                                  {},
                                  "old.bin"},
                      FailureCase{"method_outside_the_four",
                                  "xz.zip",
                                  "Bundle member new.bin uses an unsupported compression method",
                                  {},
                                  "new.bin"}),
    [](const auto& info) { return info.param.name; });

TEST(Bundle, HostileNamesStayInsideTheRoot) {
    TempDir outer;
    // The root lies one level below the temporary folder, so a file that climbs out of it by one
    // step shows up in the snapshot of outer.
    const fs::path root = outer.path() / "root";
    fs::create_directory(root);

    const Bundle bundle = Bundle::open(zip_fixture("hostile.zip"));
    // The listing still shows the unsafe parts. Only extraction removes them.
    EXPECT_THAT(member_names(bundle),
                ElementsAre("../x", "/abs", "C:x", "a/../b.txt", "//host/share/y", "a/b",
                            "../../../../tmp/escape", "ok.txt"));
    // Both "../x" and "C:x" reduce to "x", so that path is returned twice. A ".." is dropped
    // without removing the folder before it, so "a/../b.txt" becomes "a/b.txt".
    EXPECT_THAT(bundle.extract_to(root),
                ElementsAre("x", "abs", "x", "a/b.txt", "y", "a/b", "tmp/escape", "ok.txt"));

    // The later member "C:x" has overwritten the first x, so seven files remain from eight
    // members. Keys start with "root/" because the snapshot is taken from outer.
    const std::map<std::string, std::string> expected{
        {"root/x", "C:x\n"},
        {"root/abs", "/abs\n"},
        {"root/a/b.txt", "a/../b.txt\n"},
        {"root/y", "//host/share/y\n"},
        {"root/a/b", "a\\b\n"},
        {"root/tmp/escape", "../../../../tmp/escape\n"},
        {"root/ok.txt", "ok.txt\n"}};
    EXPECT_EQ(snapshot_tree(outer.path()), expected);
}

TEST(Bundle, SymlinkMemberBecomesAPlainFile) {
    TempDir dir;
    EXPECT_THAT(Bundle::open(zip_fixture("symlink.zip")).extract_to(dir.path()),
                ElementsAre("link", "after.txt"));
    // is_regular_file follows links, so it alone would accept a link to a file. This check rules
    // that out.
    EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "link"));
    // The link's target is the member's data and ends up as ordinary file content.
    EXPECT_EQ(dir.read("link"), "../../outside");
}

TEST(Bundle, FolderEntriesCreateFoldersAndAreNotWrittenFiles) {
    TempDir dir;
    const Bundle bundle = Bundle::open(zip_fixture("folder.zip"));
    EXPECT_THAT(member_names(bundle), ElementsAre("Data/", "Data/a.bin", "Empty/"));
    EXPECT_TRUE(bundle.members()[0].is_directory);
    EXPECT_FALSE(bundle.members()[1].is_directory);
    // Only files are returned, so the two folder entries are missing from the result.
    EXPECT_THAT(bundle.extract_to(dir.path()), ElementsAre("Data/a.bin"));
    // No file lies below Empty, so only its own entry can have created it.
    EXPECT_TRUE(fs::is_directory(dir.path() / "Empty"));
    EXPECT_EQ(dir.read("Data/a.bin"), pattern_member());
}

TEST(Bundle, DuplicateNamesAreWrittenInOrderAndTheLastWins) {
    TempDir dir;
    // A path is returned once for each write, so a repeated name appears again and is not merged.
    EXPECT_THAT(Bundle::open(zip_fixture("duplicate.zip")).extract_to(dir.path()),
                ElementsAre("same.txt", "other.txt", "same.txt"));
    EXPECT_EQ(dir.read("same.txt"), "second\n");
}

TEST(Bundle, FileMemberOntoAFolderFails) {
    TempDir dir;
    // Puts a folder with a file in it where the archive's second member has to go.
    dir.write("Data/b.bin/keep", "mine");
    EXPECT_THAT(
        extraction_failure(Bundle::open(zip_fixture("store.zip")), dir.path()),
        HasSubstr("Cannot write bundle member Data/b.bin to " +
                  platform::utf8_of(local_path_of(dir.path(), "Data/b.bin")) + ": Is a directory"));
    // The member before the failing one was written and stays, while the folder in the way keeps
    // its content.
    EXPECT_EQ(dir.read("a.txt"), SHORT_MEMBER);
    EXPECT_EQ(dir.read("Data/b.bin/keep"), "mine");
}

TEST(Bundle, FolderEntryOntoAFileFails) {
    TempDir dir;
    // The archive's first entry is the folder "Data/", whose name is already taken by a file.
    dir.write("Data", "a file");
    EXPECT_THAT(extraction_failure(Bundle::open(zip_fixture("folder.zip")), dir.path()),
                HasSubstr("Cannot create folder " + (dir.path() / "Data").string() +
                          " for bundle member Data/"));
    // The file in the way must not be removed or replaced to make room for the folder.
    EXPECT_EQ(dir.read("Data"), "a file");
}

TEST(Bundle, MemberBelowAFileFails) {
    TempDir dir;
    // Here no folder entry is involved: the member Data/b.bin itself needs Data as its parent
    // folder.
    dir.write("Data", "a file");
    EXPECT_THAT(extraction_failure(Bundle::open(zip_fixture("store.zip")), dir.path()),
                HasSubstr("for bundle member Data/b.bin"));
    EXPECT_EQ(dir.read("Data"), "a file");
}

// The parts are the expected path components in order. An empty list means that nothing usable is
// left of the name.
struct SafeNameCase {
    std::string name;
    std::string member;
    std::vector<std::string> parts;
};

class SafeMemberComponents : public ::testing::TestWithParam<SafeNameCase> {};

TEST_P(SafeMemberComponents, DropsEverythingThatCouldLeaveTheRoot) {
    // The skip goes by the case's name, so renaming that entry in the table means changing it here
    // as well.
    if (platform::names_follow_windows_rules() &&
        GetParam().name == std::string("forbidden_characters_kept_here")) {
        GTEST_SKIP() << "Windows replaces them; engine_windows_test has that table";
    }
    EXPECT_EQ(detail::safe_member_components(GetParam().member), GetParam().parts);
}

// Host and share go only as a pair: "//host/share/y" leaves "y", but "//host" keeps "host" as a
// plain component. A drive is cut only at the start, so "C:x" gives "x" while "a:b" further in
// stays whole. Empty parts, "." and ".." vanish, which leaves nothing of "../..//./".
INSTANTIATE_TEST_SUITE_P(
    Bundle, SafeMemberComponents,
    ::testing::Values(SafeNameCase{"parent", "../x", {"x"}},
                      SafeNameCase{"absolute", "/abs", {"abs"}},
                      SafeNameCase{"drive_relative", "C:x", {"x"}},
                      SafeNameCase{"drive_absolute", "C:\\x\\.\\y", {"x", "y"}},
                      SafeNameCase{"dotdot_dropped_not_resolved", "a/../b.txt", {"a", "b.txt"}},
                      SafeNameCase{"share", "//host/share/y", {"y"}},
                      SafeNameCase{"share_backslashes", "\\\\host\\share\\y\\z", {"y", "z"}},
                      SafeNameCase{"host_without_share", "//host", {"host"}},
                      SafeNameCase{"backslash", "a\\b", {"a", "b"}},
                      SafeNameCase{"folder_entry", "Data/Sub/", {"Data", "Sub"}},
                      SafeNameCase{"nothing_left", "../..//./", {}}, SafeNameCase{"empty", "", {}},
                      SafeNameCase{
                          "forbidden_characters_kept_here", "x/a:b/c?*.", {"x", "a:b", "c?*."}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
