// What only Windows does to a patch: names it cannot hold, letter case it ignores, and files
// that another program holds open while the run replaces them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/runs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_zip;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Tree = std::map<std::string, std::string>;

// One name and the two forms it takes on Windows. They are kept apart because bundle members and
// local paths treat a drive prefix and ".." differently.
struct NameCase {
    const char* name;
    const char* input;
    const char* member_form;  // safe_member_components joined with "/"
    const char* local_form;   // local_form_of
};

class WindowsNameRules : public ::testing::TestWithParam<NameCase> {};

TEST_P(WindowsNameRules, ForbiddenCharactersTrailingDotsAndEmptyComponents) {
    const NameCase& c = GetParam();
    // Joins the components with "/" between them only, so a name of which nothing is left gives an
    // empty string, while its local form is ".".
    std::string joined;
    for (const std::string& part : detail::safe_member_components(c.input)) {
        joined += (joined.empty() ? "" : "/") + part;
    }
    EXPECT_EQ(joined, c.member_form);
    EXPECT_EQ(local_form_of(c.input), c.local_form);
}

// The forms part in two rows. "C:/x:y" loses its drive as a member but becomes "C_/x_y" locally,
// and "a/../b:c" drops just the ".." as a member, giving "a/b_c", but resolves it locally to
// "b_c". A device name gets its underscore before the extension, so "nul.txt" turns into
// "nul_.txt", while COM10 stays because only one digit makes a device. The names become test
// names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, WindowsNameRules,
    ::testing::Values(
        NameCase{"plain", "Data/a.txt", "Data/a.txt", "Data/a.txt"},
        NameCase{"colon_names_no_stream", "Data/a:b.txt", "Data/a_b.txt", "Data/a_b.txt"},
        NameCase{"every_forbidden_character", "x<y>z|q\"w?e*r", "x_y_z_q_w_e_r", "x_y_z_q_w_e_r"},
        NameCase{"trailing_dots_go", "Data./file.txt..", "Data/file.txt", "Data/file.txt"},
        NameCase{"dots_only_component_is_dropped", "a/.../b", "a/b", "a/b"},
        NameCase{"leading_and_inner_dots_stay", ".hidden/a.b.c", ".hidden/a.b.c", ".hidden/a.b.c"},
        NameCase{"empty_components_dropped", "a//b/", "a/b", "a/b"},
        NameCase{"drive_prefix_removed_from_members", "C:/x:y", "x_y", "C_/x_y"},
        NameCase{"backslashes_are_separators", "Data\\Sub\\f?.txt", "Data/Sub/f_.txt",
                 "Data/Sub/f_.txt"},
        NameCase{"dotdot_dropped_or_resolved", "a/../b:c", "a/b_c", "b_c"},
        NameCase{"nothing_left", "...", "", "."},
        NameCase{"device_names_get_an_underscore", "Data/CON/nul.txt", "Data/CON_/nul_.txt",
                 "Data/CON_/nul_.txt"},
        NameCase{"numbered_devices", "com1.log/LPT9", "com1_.log/LPT9_", "com1_.log/LPT9_"},
        NameCase{"device_stem_before_spaces", "aux .txt", "aux_ .txt", "aux_ .txt"},
        NameCase{"names_that_only_start_like_devices", "CONFIG/COM10/nullable",
                 "CONFIG/COM10/nullable", "CONFIG/COM10/nullable"},
        NameCase{"non_ascii_kept",
                 "Donn\xc3\xa9"
                 "es/\xe6\x97\xa5.txt",
                 "Donn\xc3\xa9"
                 "es/\xe6\x97\xa5.txt",
                 "Donn\xc3\xa9"
                 "es/\xe6\x97\xa5.txt"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WindowsLocalPath, BackslashesAndWindowsNamesBelowTheRoot) {
    EXPECT_EQ(local_path_of(L"C:\\r", "a/b.txt").native(), L"C:\\r\\a\\b.txt");
    // A root that already ends in a backslash must not get a second one, and the final dot of the
    // name goes as well.
    EXPECT_EQ(local_path_of(L"C:\\r\\", "Data/x:y.").native(), L"C:\\r\\Data\\x_y");
    // Neither a leading separator nor a drive can take the path off the root.
    EXPECT_EQ(local_path_of(L"C:\\r", "/abs").native(), L"C:\\r\\abs");
    // The expected literal is split after \xa9 because the "e" that follows is a hex digit and
    // would be read as part of the escape.
    EXPECT_EQ(relative_path_of(L"C:\\r", L"C:\\r\\Donn\u00e9es\\b.txt"),
              "Donn\xc3\xa9"
              "es/b.txt");
}

class WindowsRuns : public ::testing::Test {
  protected:
    std::vector<std::string> lines;
    // Appends to lines in the order the run reports, so a test that checks exact output must clear
    // lines before the next run.
    LogSink log = [this](const std::string& line) { lines.push_back(line); };
    TempDir dir;
    const fs::path& root() const { return dir.path(); }
};

// The manifest and the bundle name "Data/a:b.txt": on Windows that would be a stream of a file
// "Data/a", and "Data/CON.txt" the console. Every mode writes, checks and keeps them as
// "Data/a_b.txt" and "Data/CON_.txt" instead.
TEST_F(WindowsRuns, NamesWindowsCannotHoldLandUnderTheirWindowsNames) {
    FakePatchServer server{
        {"Data/a:b.txt", "colon"}, {"Data/ok.txt", "fine"}, {"Data/CON.txt", "device"}};
    for (const char* mode : {"hybrid", "manifest", "bundle"}) {
        SCOPED_TRACE(mode);
        // Each mode starts without the files of the one before, otherwise it would find them up to
        // date and write nothing. The stale file gives the sweep exactly one file to delete.
        fs::remove_all(root() / "Data");
        dir.write("Data/stale.txt", "old");
        lines.clear();
        const std::string m = mode;
        // The third argument asks the run to delete local files that the server does not list.
        if (m == "hybrid") patch_from_hybrid(server.url(), root(), true, {}, log);
        if (m == "manifest") patch_from_manifest(server.url(), root(), true, {}, log);
        if (m == "bundle") patch_from_bundle(server.url(), root(), true, {}, log);
        EXPECT_EQ(snapshot_tree(root()), (Tree{{"Data/a_b.txt", "colon"},
                                               {"Data/ok.txt", "fine"},
                                               {"Data/CON_.txt", "device"}}));
        EXPECT_FALSE(fs::exists(root() / "Data" / "a"));
        // Exactly one deletion, the stale file: a sweep that compared the raw manifest names would
        // also take "Data/a_b.txt" and "Data/CON_.txt" for extra files.
        EXPECT_THAT(lines, Contains(HasSubstr("Deleting local file not ")).Times(1));
        EXPECT_THAT(lines, Contains("Deleted extra local files: 1"));
    }
    // Once there, the file counts as up to date.
    lines.clear();
    // The tree is the one the bundle mode left, so this also shows that one mode accepts the files
    // another has written.
    patch_from_hybrid(server.url(), root(), false, {}, log);
    EXPECT_THAT(lines, ElementsAre("Local files are already up to date; nothing to download."));
}

// NTFS ignores letter case: a local "data/FILE.txt" is the file the manifest lists as
// "Data/File.txt". It is up to date, and the sweep must not delete it as extraneous.
TEST_F(WindowsRuns, NameThatDiffersOnlyInCaseIsTheListedFile) {
    FakePatchServer server{{"Data/File.txt", "same"}};
    dir.write("data/FILE.txt", "same");
    dir.write("data/extra.txt", "x");
    patch_from_hybrid(server.url(), root(), true, {}, log);
    // The whole output in order. The deleted file is reported with its local spelling,
    // "data/extra.txt".
    EXPECT_THAT(lines,
                ElementsAre("No changed or missing files to download.",
                            "Deleting local file not on server: data/extra.txt",
                            "Patch complete (hybrid mode).", "Deleted extra local files: 1"));
    // The kept file is not renamed to the manifest's letter case.
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"data/FILE.txt", "same"}}));

    lines.clear();
    // The sweep called directly, with the kept name in yet another case: it returns the number of
    // files deleted, here 0, and logs nothing.
    EXPECT_EQ(sweep_extraneous_files(root(), {"DATA/file.TXT"}, NOT_IN_BUNDLE_NOTICE, log), 0u);
    EXPECT_TRUE(lines.empty());
}

// Starts hold_open (beside this test program), which holds file open without sharing it for
// deletion for hold_ms, and returns once it has the file open.
class HeldFile {
  public:
    // The helper creates marker once it has file open. Waiting for it keeps the test from racing
    // ahead and replacing the file before it is held.
    HeldFile(const fs::path& file, const fs::path& marker, int hold_ms) {
        wchar_t self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        // Found from the path of this executable, so the current directory does not matter.
        const fs::path helper = fs::path(self).parent_path() / L"hold_open.exe";
        // The paths are quoted because they may contain spaces. CreateProcessW may write to its
        // command line, which is why it gets the buffer of a local string and not a literal.
        std::wstring command = L"\"" + helper.native() + L"\" \"" + file.native() + L"\" \"" +
                               marker.native() + L"\" " + std::to_wstring(hold_ms);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        if (!::CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process_)) {
            throw std::runtime_error("cannot start hold_open");
        }
        // Polls for up to 500 times 10 ms, about five seconds.
        for (int i = 0; i < 500 && !fs::exists(marker); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!fs::exists(marker)) throw std::runtime_error("hold_open did not open the file");
    }
    // Waits for the helper to exit before closing the handles. A HeldFile local to a test is
    // destroyed before the fixture's TempDir, so the file has been let go when the folder is
    // removed.
    ~HeldFile() {
        ::WaitForSingleObject(process_.hProcess, 10000);
        ::CloseHandle(process_.hProcess);
        ::CloseHandle(process_.hThread);
    }

  private:
    PROCESS_INFORMATION process_{};
};

using Clock = std::chrono::steady_clock;

TEST_F(WindowsRuns, FileHeldOpenByAnotherProgramIsRetriedBrieflyThenFailsNamingIt) {
    const fs::path target = dir.write("Vornik.exe", "old");
    // The new content is written to the temporary before the target is held, so only the commit
    // meets the open file.
    detail::ReplacementFile file(target, root() / "Vornik.exe.tmp", false);
    file.write("new", 3);
    // The hold must outlast the retries of commit; otherwise the replacement would succeed and
    // message would stay empty.
    const HeldFile held(target, root() / "held-1", 1500);

    const auto start = Clock::now();
    std::string message;
    try {
        file.commit();
    } catch (const fs::filesystem_error& error) {
        message = error.what();
    }
    const auto waited = Clock::now() - start;
    // Puts the text into the test report, also when the test passes.
    RecordProperty("message", message);

    EXPECT_THAT(message, HasSubstr("Vornik.exe"));
    EXPECT_THAT(message, HasSubstr("in use by another program"));
    EXPECT_THAT(message, Not(HasSubstr("\n")));
    EXPECT_GE(waited, std::chrono::milliseconds(300));  // retried, not given up at once
    EXPECT_LT(waited, std::chrono::milliseconds(3000));
    // A commit that gives up leaves the target's old content in place.
    EXPECT_EQ(dir.read("Vornik.exe"), "old");
}

TEST_F(WindowsRuns, FileLetGoWithinTheRetriesIsReplaced) {
    const fs::path target = dir.write("Vornik.exe", "old");
    detail::ReplacementFile file(target, root() / "Vornik.exe.tmp", false);
    file.write("new", 3);
    // Held for 150 ms, less than the 300 ms that the test above requires commit to keep trying, so
    // a later attempt finds the file free.
    const HeldFile held(target, root() / "held-2", 150);
    file.commit();
    EXPECT_EQ(dir.read("Vornik.exe"), "new");
    // The temporary itself has become the target, so nothing is left under its name.
    EXPECT_FALSE(fs::exists(root() / "Vornik.exe.tmp"));
}

// At run level: the run fails with one line that names the member and its target, and the
// held file keeps its old content.
TEST_F(WindowsRuns, RunOverAHeldFileFailsWithOneLineNamingIt) {
    FakePatchServer server{{"Vornik.exe", "new game"}, {"readme.txt", "r"}};
    dir.write("Vornik.exe", "old game");
    // The marker lies in the patched folder too; the run below is started with false, so it does
    // not sweep files the server does not list.
    const HeldFile held(root() / "Vornik.exe", root() / "held-3", 1500);
    std::string message;
    try {
        // Here the failure must arrive as a PatchError, while commit on its own throws a
        // filesystem_error.
        patch_from_hybrid(server.url(), root(), false, {}, log);
    } catch (const PatchError& error) {
        message = error.what();
    }
    RecordProperty("message", message);
    EXPECT_THAT(message, HasSubstr("Vornik.exe"));
    EXPECT_THAT(message, HasSubstr("in use by another program"));
    EXPECT_THAT(message, Not(HasSubstr("\n")));
    EXPECT_EQ(dir.read("Vornik.exe"), "old game");
}

TEST(WindowsPlatform, FileIdentityTellsFilesApartAndFollowsHardLinks) {
    TempDir dir;
    const fs::path a = dir.write("a.txt", "1");
    const fs::path b = dir.write("b.txt", "2");
    fs::create_hard_link(a, dir.path() / "a-link.txt");
    std::error_code ec;
    const auto ia = platform::status(a, ec);
    const auto ib = platform::status(b, ec);
    const auto il = platform::status(dir.path() / "a-link.txt", ec);
    // Stops the test if a status is missing, since the lines below dereference all three.
    ASSERT_TRUE(ia && ib && il);
    EXPECT_NE(ia->identity, ib->identity);
    EXPECT_EQ(ia->identity, il->identity);
    // Two names lead to the same file: a.txt and its link.
    EXPECT_EQ(ia->hard_links, 2u);
    EXPECT_NE(ia->identity.index, 0u);  // the C runtime's st_ino would be 0
}

TEST(WindowsPlatform, NonAsciiNamesRoundTripThroughUtf8) {
    TempDir dir;
    // Mixes two-, three- and four-byte UTF-8 sequences. The last becomes a surrogate pair in
    // Windows' UTF-16 names, so a conversion that handles single units only would break it.
    const std::string name =
        "Donn\xc3\xa9"
        "es \xe6\x97\xa5\xf0\x9f\x8e\xae.txt";
    dir.write(name, "x");
    EXPECT_EQ(snapshot_tree(dir.path()), (Tree{{name, "x"}}));
    EXPECT_EQ(platform::utf8_of(platform::path_from_utf8(name)), name);
    // Local paths must use the same conversion as the helper that wrote the file, or the name
    // would not be found.
    EXPECT_TRUE(fs::exists(local_path_of(dir.path(), name)));
}

}  // namespace
