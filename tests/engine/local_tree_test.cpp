// Exclusion rules, path mapping and the sweep of files the server does not list.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/format/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::StartsWith;

// One row of the normalisation table. The input is raw text and the expected value is compared as
// a plain string, so separators and letter case count.
struct NormalizeCase {
    // Becomes the last part of the generated test name, so it must be unique within the table and
    // hold only letters, digits and underscores.
    std::string name;
    std::string input;
    std::string expected;
};

// Empty on purpose: it gives the suite its name and its parameter type, and the rows come from the
// instantiation below.
class NormalizeRelativePath : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizeRelativePath, GivesLexicalForm) {
    EXPECT_EQ(normalize_relative_path(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    LocalTree, NormalizeRelativePath,
    ::testing::Values(
        NormalizeCase{"dotdot_beyond_start_stays", "a/../../b", "../b"},
        NormalizeCase{"leading_dotdots_stay", "../../x", "../../x"},
        NormalizeCase{"rooted", "/a", "/a"}, NormalizeCase{"rooted_backslash", "\\a", "/a"},
        NormalizeCase{"double_slash_without_share_is_root", "//a", "/a"},
        NormalizeCase{"triple_slash_is_root", "///a/b", "/a/b"},
        NormalizeCase{"dotdot_at_root_dropped", "/../a", "/a"},
        NormalizeCase{"leading_dot", "./a", "a"}, NormalizeCase{"empty_component", "a//b", "a/b"},
        NormalizeCase{"backslash_separator", "a\\b", "a/b"},
        NormalizeCase{"trailing_slash", "a/", "a"}, NormalizeCase{"collapses_to_dot", "a/..", "."},
        NormalizeCase{"empty_text", "", "."}, NormalizeCase{"drive_with_root", "C:/x", "C:/x"},
        NormalizeCase{"drive_relative", "C:x", "C:x"},
        NormalizeCase{"drive_root_dotdot_dropped", "C:\\..\\x", "C:/x"},
        NormalizeCase{"drive_relative_dotdot_stays", "C:../x", "C:../x"},
        NormalizeCase{"drive_alone", "C:", "C:"},
        NormalizeCase{"share_prefix_kept", "//host/share/y", "//host/share/y"},
        NormalizeCase{"share_prefix_backslashes", "\\\\host\\share\\..\\y", "//host/share/y"},
        NormalizeCase{"share_alone", "//host/share", "//host/share"},
        NormalizeCase{"inner_dotdot", "Data/../Config/TesselPref.cfg", "Config/TesselPref.cfg"},
        NormalizeCase{"dotdot_after_dotdot_stays", "a/../../b/../..", "../.."}),
    [](const auto& info) { return info.param.name; });

struct ExclusionCase {
    std::string name;
    // Written as a caller might pass it, not yet normalised, so the table also covers backslashes
    // and dot components.
    std::string path;
    bool excluded;
};

class ExcludedRelativePath : public ::testing::TestWithParam<ExclusionCase> {};

// The path is streamed into the message because the compared values are two bools, which would not
// show which path failed.
TEST_P(ExcludedRelativePath, MatchesRules) {
    EXPECT_EQ(is_excluded_relative_path(GetParam().path), GetParam().excluded) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    LocalTree, ExcludedRelativePath,
    ::testing::Values(
        ExclusionCase{"pref_top", "Config/TesselPref.cfg", true},
        ExclusionCase{"pref_client_files", "Client Files/Config/TesselPref.cfg", true},
        ExclusionCase{"own_executable", "PatcherClient.exe", true},
        ExclusionCase{"pref_lowercase_folder", "config/TesselPref.cfg", false},
        ExclusionCase{"pref_lowercase_name", "Config/tesselpref.cfg", false},
        ExclusionCase{"pref_other_parent", "Other/Config/TesselPref.cfg", false},
        ExclusionCase{"executable_in_folder", "bin/PatcherClient.exe", false},
        ExclusionCase{"pref_backslashes", "Client Files\\Config\\TesselPref.cfg", true},
        ExclusionCase{"pref_dot_component", "Config/./TesselPref.cfg", true},
        ExclusionCase{"pref_via_dotdot", "Data/../Config/TesselPref.cfg", true},
        ExclusionCase{"logs_top", "Logs/client.txt", true},
        ExclusionCase{"logs_deep", "Client Files/Logs/old/a.txt", true},
        ExclusionCase{"file_named_logs", "Logs", true},
        ExclusionCase{"file_named_logs_deep", "Data/Logs", true},
        ExclusionCase{"screenshots", "ScreenShots/a.png", true},
        ExclusionCase{"logs_lowercase", "logs/client.txt", false},
        ExclusionCase{"logs_prefix_only", "LogsOld/a.txt", false},
        ExclusionCase{"screenshots_other_case", "Screenshots/a.png", false},
        ExclusionCase{"screen_settings", "Config/SCREEN_GAME_1.cfg", true},
        ExclusionCase{"screen_settings_upper_ext", "Client Files/Config/SCREEN_GAME_main.CFG",
                      true},
        ExclusionCase{"screen_settings_mixed_ext", "Config/SCREEN_GAME_.CfG", true},
        ExclusionCase{"screen_settings_lower_prefix", "Config/screen_game_1.cfg", false},
        ExclusionCase{"screen_settings_bak", "Config/SCREEN_GAME_1.cfg.bak", false},
        ExclusionCase{"screen_settings_lower_folder", "config/SCREEN_GAME_1.cfg", false},
        ExclusionCase{"screen_settings_top", "SCREEN_GAME_1.cfg", false},
        ExclusionCase{"screen_settings_deeper", "Config/x/SCREEN_GAME_1.cfg", false},
        ExclusionCase{"logs_undone_by_dotdot", "Logs/../readme.txt", false},
        ExclusionCase{"unsafe_rooted", "/a", true},
        ExclusionCase{"unsafe_rooted_backslash", "\\a", true},
        ExclusionCase{"unsafe_drive_root", "C:/a", true},
        ExclusionCase{"unsafe_drive_relative", "C:a", true},
        ExclusionCase{"unsafe_dotdot", "..", true},
        ExclusionCase{"unsafe_dotdot_child", "../a", true},
        ExclusionCase{"unsafe_escapes_after_normalising", "a/../../b", true},
        ExclusionCase{"unsafe_share", "//host/share/a", true},
        ExclusionCase{"safe_after_normalising", "a/../b", false},
        ExclusionCase{"dotdot_named_file_is_fine", "a/..b", false},
        ExclusionCase{"state_folder", ".patcher", true},
        ExclusionCase{"state_folder_file", ".patcher/lock", true},
        ExclusionCase{"state_folder_spelt_otherwise", "Data/../.patcher/x", true},
        ExclusionCase{"state_folder_name_deeper", "Data/.patcher/x", false},
        ExclusionCase{"state_folder_prefix_only", ".patcherx/a", false},
        ExclusionCase{"state_folder_other_case", ".Patcher/x", platform::names_ignore_case()},
        ExclusionCase{"plain", "Data/a.bin", false}, ExclusionCase{"empty", "", false}),
    [](const auto& info) { return info.param.name; });

TEST(LocalPathOf, JoinsTheNormalisedPathToTheRoot) {
    if (platform::names_follow_windows_rules()) GTEST_SKIP() << "POSIX forms; engine_windows_test";
    EXPECT_EQ(local_path_of("/r", "a/b.txt"), fs::path("/r/a/b.txt"));
    EXPECT_EQ(local_path_of("/r/", "a/b.txt"), fs::path("/r/a/b.txt"));
    // An absolute relative path must not replace the root.
    EXPECT_EQ(local_path_of("/r", "/abs").string(), "/r//abs");
    // ".", "" and ".." components never reach the file system, which would resolve ".." in the
    // folder a link leads to.
    EXPECT_EQ(local_path_of("/r", "a/../b").string(), "/r/b");
    EXPECT_EQ(local_path_of("/r", "Data/./x.bin").string(), "/r/Data/x.bin");
    EXPECT_EQ(local_path_of("/r", "Data//x.bin").string(), "/r/Data/x.bin");
    EXPECT_EQ(local_path_of("game", "x").string(), "game/x");
}

// The reverse of local_path_of: the root is stripped without leaving a leading slash, whether or
// not the root itself ends in one. The result uses the form that kept sets and log lines use.
TEST(RelativePathOf, JoinsComponentsBelowRoot) {
    EXPECT_EQ(relative_path_of("/r", "/r/a/b c.txt"), "a/b c.txt");
    EXPECT_EQ(relative_path_of("/r/", "/r/top"), "top");
    EXPECT_EQ(relative_path_of("rel/root", "rel/root/x/y"), "x/y");
}

class Sweep : public ::testing::Test {
  protected:
    std::vector<std::string> lines;
    // Captures the fixture by pointer and appends to its lines, so tests can check both the
    // wording and the order of messages.
    LogSink log = [this](const std::string& line) { lines.push_back(line); };
    TempDir dir;
    const fs::path& root() const { return dir.path(); }
};

TEST_F(Sweep, DeletesOnlyFilesNeitherKeptNorExcludedTopDown) {
    // "data/x.bin.tmp" in the kept set keeps "Data/x.bin.tmp" where letter case is ignored.
    if (platform::names_ignore_case()) GTEST_SKIP() << "letter case ignored; engine_windows_test";
    for (const char* rel :
         {"keep.txt", "z_extra.txt", "a_extra.txt", "Data/a.bin", "Data/x.bin.tmp",
          "Data/Deep/old.dat", "Logs/client.txt", "Client Files/Logs/old/a.txt",
          "ScreenShots/s.png", "Config/TesselPref.cfg", "Config/SCREEN_GAME_1.CFG", "logs/a.txt",
          "_patch_bundle.zip"}) {
        dir.write(rel, "x");
    }
    fs::create_directories(root() / "Empty");
    const KeptSet kept{"keep.txt", "Data/a.bin", "data/x.bin.tmp"};

    const std::size_t count = sweep_extraneous_files(root(), kept, NOT_ON_SERVER_NOTICE, log);

    // A folder's own files come before any of its subfolders.
    EXPECT_THAT(lines, ElementsAre("Deleting local file not on server: _patch_bundle.zip",
                                   "Deleting local file not on server: a_extra.txt",
                                   "Deleting local file not on server: z_extra.txt",
                                   "Deleting local file not on server: Data/x.bin.tmp",
                                   "Deleting local file not on server: Data/Deep/old.dat",
                                   "Deleting local file not on server: logs/a.txt"));
    EXPECT_EQ(count, 6u);
    std::vector<std::string> left;
    for (const auto& [rel, content] : snapshot_tree(root())) left.push_back(rel);
    EXPECT_THAT(left, ElementsAre("Client Files/Logs/old/a.txt", "Config/SCREEN_GAME_1.CFG",
                                  "Config/TesselPref.cfg", "Data/a.bin", "Logs/client.txt",
                                  "ScreenShots/s.png", "keep.txt"));
    // Folders stay, even those the sweep emptied.
    for (const char* folder : {"Empty", "Data/Deep", "logs"}) {
        EXPECT_TRUE(fs::is_directory(root() / folder)) << folder;
    }
}

// The notice is the text put before each path. The empty run comes first, so the later check sees
// exactly one line.
TEST_F(Sweep, UsesTheGivenNoticeAndCountsNothingOnEmptyTree) {
    EXPECT_EQ(sweep_extraneous_files(root(), {}, NOT_IN_BUNDLE_NOTICE, log), 0u);
    EXPECT_TRUE(lines.empty());
    dir.write("x", "1");
    EXPECT_EQ(sweep_extraneous_files(root(), {}, NOT_IN_BUNDLE_NOTICE, log), 1u);
    EXPECT_THAT(lines, ElementsAre("Deleting local file not in bundle: x"));
}

TEST_F(Sweep, LinksToFoldersAreLeftAloneAndFileLinksRemovedAsLinks) {
    if (!patcher::test::links_supported()) GTEST_SKIP() << "no symbolic links on this system";
    TempDir outside;
    outside.write("inner/victim.txt", "keep me");
    outside.write("target.txt", "keep me too");
    fs::create_directory_symlink(outside.path() / "inner", root() / "dirlink");
    fs::create_symlink(outside.path() / "target.txt", root() / "filelink");
    fs::create_symlink(root() / "nowhere", root() / "dangling");

    const std::size_t count = sweep_extraneous_files(root(), {}, NOT_ON_SERVER_NOTICE, log);

    EXPECT_THAT(lines, ElementsAre("Deleting local file not on server: dangling",
                                   "Deleting local file not on server: filelink"));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(fs::is_symlink(root() / "dirlink"));
    EXPECT_EQ(outside.read("inner/victim.txt"), "keep me");
    EXPECT_EQ(outside.read("target.txt"), "keep me too");
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "filelink")));
}

TEST_F(Sweep, FailedDeletionIsReportedAndNotCounted) {
    dir.write("a.txt", "1");
    dir.write("b.txt", "2");
    dir.write("c.txt", "3");
    // Between the notice and the deletion, b.txt turns into a folder: unlink() must fail.
    LogSink sabotage = [&](const std::string& line) {
        lines.push_back(line);
        if (line.ends_with(": b.txt")) {
            fs::remove(root() / "b.txt");
            dir.write("b.txt/inside", "x");
        }
    };
    const std::size_t count = sweep_extraneous_files(root(), {}, NOT_ON_SERVER_NOTICE, sabotage);

    EXPECT_THAT(lines, ElementsAre("Deleting local file not on server: a.txt",
                                   "Deleting local file not on server: b.txt",
#ifdef _WIN32
                                   StartsWith("Failed to delete b.txt: "),
#else
                                   "Failed to delete b.txt: Is a directory",
#endif
                                   "Deleting local file not on server: c.txt"));
    EXPECT_EQ(count, 2u);
    EXPECT_TRUE(dir.exists("b.txt/inside"));
}

// The root's own files are handled before its subfolders, so the notice for a.txt arrives when
// "gone" is already known but not yet opened. The sweep must then go on to "later" without logging
// an error.
TEST_F(Sweep, FolderThatCannotBeListedIsSkippedSilently) {
    dir.write("a.txt", "1");
    dir.write("gone/x.txt", "2");
    dir.write("later/y.txt", "3");
    // "gone" disappears after the root was listed, so listing it fails.
    LogSink sabotage = [&](const std::string& line) {
        lines.push_back(line);
        if (line.ends_with(": a.txt")) fs::remove_all(root() / "gone");
    };
    EXPECT_EQ(sweep_extraneous_files(root(), {}, NOT_ON_SERVER_NOTICE, sabotage), 2u);
    EXPECT_THAT(lines, ElementsAre("Deleting local file not on server: a.txt",
                                   "Deleting local file not on server: later/y.txt"));
}

// A missing root gives a count of zero, not an exception.
TEST_F(Sweep, RootThatCannotBeListedDeletesNothing) {
    EXPECT_EQ(sweep_extraneous_files(root() / "missing", {}, NOT_ON_SERVER_NOTICE, log), 0u);
    EXPECT_TRUE(lines.empty());
}

TEST_F(Sweep, KeptSetIsCaseSensitive) {
    if (platform::names_ignore_case()) GTEST_SKIP() << "letter case ignored; engine_windows_test";
    dir.write("Data/A.txt", "1");
    dir.write("Data/b.txt", "2");
    EXPECT_EQ(
        sweep_extraneous_files(root(), {"Data/a.txt", "Data/b.txt"}, NOT_ON_SERVER_NOTICE, log),
        1u);
    EXPECT_THAT(lines, ElementsAreArray({"Deleting local file not on server: Data/A.txt"}));
}

TEST(ComputeSha256, EmptyAndMultiMegabyteFiles) {
    TempDir dir;
    dir.write("empty", "");
    EXPECT_EQ(compute_sha256(dir.path() / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    std::string big(3 * 1'048'576 + 17, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 % 251);
    dir.write("big", big);
    EXPECT_EQ(compute_sha256(dir.path() / "big"), patcher::format::sha256_hex(big));
    EXPECT_THROW(compute_sha256(dir.path() / "missing"), fs::filesystem_error);
}

}  // namespace
