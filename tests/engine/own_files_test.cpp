// The patcher's own files in a game folder: the list the package writes, where its files lie
// relative to a root, and the three runs leaving them alone with the sweep on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patcher_client/engine/own_files.hpp"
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
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

using Tree = std::map<std::string, std::string>;

struct ListCase {
    std::string name;
    // The text of the list file as it would be read, line ends included.
    std::string text;
    std::vector<std::string> files;
};

class OwnFilesList : public ::testing::TestWithParam<ListCase> {};

// The expected paths stand in the order of the list, and a dropped line leaves no gap and raises
// no error.
TEST_P(OwnFilesList, ReadsOnePathALineAndDropsPathsOutsideTheFolder) {
    EXPECT_EQ(parse_own_files_list(GetParam().text), GetParam().files);
}

// Paths are normalised before they are judged: "x/../y" stays inside and becomes y, but
// "a/../../b" climbs out and is dropped, and "sub/.." or "." names the folder itself rather than a
// file. Drive forms such as C:/Windows/x.dll and C:x are refused on every platform, since the
// table makes no distinction. A last line without a line end still counts, as kept.txt shows.
INSTANTIATE_TEST_SUITE_P(
    OwnFiles, OwnFilesList,
    ::testing::Values(ListCase{"lf_and_crlf",
                               "PatcherClient.exe\r\nqt.conf\nplatforms/qwindows.dll",
                               {"PatcherClient.exe", "qt.conf", "platforms/qwindows.dll"}},
                      ListCase{"blank_lines_and_comments",
                               "\n# the program\nPatcherClient.exe\n\r\n\n",
                               {"PatcherClient.exe"}},
                      ListCase{"backslashes_and_redundant_parts",
                               "styles\\qwindowsvistastyle.dll\n./a//b\nx/../y",
                               {"styles/qwindowsvistastyle.dll", "a/b", "y"}},
                      ListCase{"outside_or_the_folder_itself",
                               "../Vornik.exe\n/etc/passwd\nC:/Windows/x.dll\n"
                               "C:x\na/../../b\n.\nsub/..\nkept.txt",
                               {"kept.txt"}},
                      ListCase{
                          "utf8_names", "licences/Données/é.txt\n", {"licences/Données/é.txt"}}),
    [](const auto& info) { return info.param.name; });

// Without the list there is no installation, which is a normal result and not an error. The listed
// files are not looked up: PatcherClient.exe and qt.conf are named in the result though neither
// exists in the folder.
TEST(OwnFiles, ReadInstallationFindsTheListBesideTheProgramOrNothing) {
    const TempDir dir;
    EXPECT_FALSE(read_installation(dir.path()).has_value());

    dir.write(std::string(OWN_FILES_LIST_NAME), "PatcherClient.exe\nqt.conf\n");
    const std::optional<Installation> installation = read_installation(dir.path());
    ASSERT_TRUE(installation.has_value());
    EXPECT_EQ(installation->folder, dir.path());
    EXPECT_THAT(installation->files, ElementsAre("PatcherClient.exe", "qt.conf"));
}

struct PlaceCase {
    std::string name;
    std::string installed_in;  // below the scratch folder
    std::string root;          // below the scratch folder
    // Relative to the root, and empty when none of the installation's files lies below it.
    std::vector<std::string> inside;
};

class OwnFilesPlace : public ::testing::TestWithParam<PlaceCase> {};

// Both folders are created first because a root that does not exist yields no own files. The two
// listed files themselves are not created, so the result comes from the paths alone.
TEST_P(OwnFilesPlace, NamesTheInstallationsFilesBelowTheRoot) {
    const TempDir dir;
    fs::create_directories(dir.path() / GetParam().installed_in);
    fs::create_directories(dir.path() / GetParam().root);
    const Installation installation{dir.path() / GetParam().installed_in,
                                    {"PatcherClient.exe", "platforms/qwindows.dll"}};
    const OwnFiles own = OwnFiles::inside(dir.path() / GetParam().root, installation);
    EXPECT_THAT(own.paths(), ElementsAreArray(GetParam().inside));
}

// The listed paths are re-based on the root. Installed in Game/Patcher with root Game, each gains
// the prefix Patcher/. With the root at Game/platforms, platforms/qwindows.dll shrinks to
// qwindows.dll, while PatcherClient.exe lies above the root and drops out. With the root at
// Game/Data neither file is below it, so nothing remains.
INSTANTIATE_TEST_SUITE_P(
    OwnFiles, OwnFilesPlace,
    ::testing::Values(
        PlaceCase{"installed_in_the_root",
                  "Game",
                  "Game",
                  {"PatcherClient.exe", "platforms/qwindows.dll"}},
        PlaceCase{"installed_below_the_root",
                  "Game/Patcher",
                  "Game",
                  {"Patcher/PatcherClient.exe", "Patcher/platforms/qwindows.dll"}},
        PlaceCase{"root_inside_the_installation", "Game", "Game/platforms", {"qwindows.dll"}},
        PlaceCase{"root_beside_the_installation", "Patcher", "Game", {}},
        // "Game2" begins with the text "Game" but is another folder.
        PlaceCase{"root_whose_name_begins_the_installations", "Game2", "Game", {}},
        PlaceCase{"root_below_the_installation_elsewhere", "Game", "Game/Data", {}}),
    [](const auto& info) { return info.param.name; });

TEST(OwnFiles, FoundThroughAnySpellingOfAnExistingRoot) {
    const TempDir dir;
    fs::create_directories(dir.path() / "Game");
    const Installation installation{dir.path() / "Game", {"qt.conf"}};
    // A missing root is answered with an empty set and not with an exception.
    EXPECT_TRUE(OwnFiles::inside(dir.path() / "Gone", installation).empty());
    EXPECT_THAT(OwnFiles::inside(dir.path() / "Game" / "." / ".." / "Game", installation).paths(),
                ElementsAre("qt.conf"));
    // The same folder where the file system ignores letter case, another (missing) one elsewhere.
    const OwnFiles shouted = OwnFiles::inside(dir.path() / "GAME", installation);
    // One expectation serves both kinds of file system: true where GAME and Game are the same
    // folder, false where GAME does not exist and the set is empty.
    EXPECT_EQ(shouted.holds("qt.conf"), platform::names_ignore_case());

    // The skip ends the test at this point, after the checks above have run; the part below needs
    // a symbolic link.
    if (!patcher::test::links_supported()) GTEST_SKIP() << "no symbolic links here";
    fs::create_directory_symlink(dir.path() / "Game", dir.path() / "Shortcut");
    // The root is given through a link while the installation names the real folder, so comparing
    // the two spellings as text would find nothing.
    EXPECT_THAT(OwnFiles::inside(dir.path() / "Shortcut", installation).paths(),
                ElementsAre("qt.conf"));
}

// The path asked about is normalised before it is looked up: "Data/../qt.conf" becomes qt.conf and
// matches. The whole path has to match, so Data/qt.conf does not count as qt.conf, and the folder
// "platforms" is not held just because a file in it is listed.
TEST(OwnFiles, HoldsEverySpellingOfAListedPath) {
    const OwnFiles own({"platforms/qwindows.dll", "qt.conf"});
    EXPECT_TRUE(own.holds("platforms/qwindows.dll"));
    EXPECT_TRUE(own.holds("platforms\\qwindows.dll"));
    EXPECT_TRUE(own.holds("./qt.conf"));
    EXPECT_TRUE(own.holds("Data/../qt.conf"));
    EXPECT_FALSE(own.holds("platforms"));
    EXPECT_FALSE(own.holds("Data/qt.conf"));
    // Letter case counts exactly where the file system tells names apart by it.
    EXPECT_EQ(own.holds("QT.CONF"), platform::names_ignore_case());
    // A default set holds nothing, so a run given no installation protects no file.
    EXPECT_FALSE(OwnFiles().holds("qt.conf"));
}

// The patcher installed into the game folder: its program, a Qt DLL and plugin, its settings
// file, a resource and the list, beside the game's own files.
const Tree INSTALLED{{"PatcherClient.exe", "the patcher"},
                     {"Qt6Core.dll", "the patcher's Qt"},
                     {"platforms/qwindows.dll", "the platform plugin"},
                     {"qt.conf", "[Paths]\n"},
                     {"resources/Banner.png", "the patcher's banner"},
                     {"PatcherClient-files.txt",
                      "PatcherClient.exe\nQt6Core.dll\nplatforms/qwindows.dll\nqt.conf\n"
                      "resources/Banner.png\nPatcherClient-files.txt\n"}};

// The server's client lists two names the patcher's installation also uses.
const Tree SERVER{{"Vornik.exe", "game v2"},
                  {"Data/pack.bin", "new pack"},
                  {"Qt6Core.dll", "the game's Qt"},
                  {"resources/Banner.png", "the game's banner"}};

// The three ways of patching, each of which has to leave the patcher's files alone.
enum class Mode { manifest, hybrid, bundle };

// GoogleTest builds a new fixture for each test, so every mode starts with an empty folder, a
// fresh server and no log lines.
class OwnFilesRun : public ::testing::TestWithParam<Mode> {
  protected:
    TempDir dir;
    FakePatchServer server{SERVER};
    std::vector<std::string> lines;
    // The sink captures the fixture and appends to its lines, which the tests read once the run is
    // over.
    LogSink log = [this](const std::string& line) { lines.push_back(line); };

    // Beside the patcher's files this puts one outdated game file, to be replaced, and one file
    // the server does not know, to be swept away. A run that did nothing at all would therefore
    // not pass.
    void install() {
        for (const auto& [path, content] : INSTALLED) dir.write(path, content);
        dir.write("Vornik.exe", "game v1");
        dir.write("Data/stale.bin", "not on the server");
    }

    // The mode is a parameter rather than a call to GetParam, because a test outside the parameter
    // table uses this method too.
    void run(Mode mode, const OwnFiles& own) {
        RunOptions options;
        options.own_files = own;
        // Leaving out a default case lets the compiler warn when a mode is added without a call of
        // its own. The true in each call is the sweep that removes Data/stale.bin.
        switch (mode) {
            case Mode::manifest:
                patch_from_manifest(server.url(), dir.path(), true, {}, log, options);
                break;
            case Mode::hybrid:
                patch_from_hybrid(server.url(), dir.path(), true, {}, log, {}, options);
                break;
            case Mode::bundle:
                patch_from_bundle(server.url(), dir.path(), true, {}, log, options);
                break;
        }
    }

    // Matches keep the order in which they were logged, so ElementsAre on the result checks count,
    // order and text at once.
    std::vector<std::string> lines_starting(std::string_view prefix) const {
        std::vector<std::string> found;
        for (const std::string& line : lines) {
            if (line.starts_with(prefix)) found.push_back(line);
        }
        return found;
    }
};

TEST_P(OwnFilesRun, PatchesTheGameAndSweepsAroundTheInstallation) {
    install();
    // Read after install(), which writes the list that this looks for.
    const std::optional<Installation> installation = read_installation(dir.path());
    ASSERT_TRUE(installation.has_value());
    run(GetParam(), OwnFiles::inside(dir.path(), *installation));

    // Starting from the installed files states the main rule: Qt6Core.dll and resources/Banner.png
    // keep the patcher's content although the server offers others under the same names. Six
    // installed files plus two from the game make eight, and the comparison of the whole tree also
    // fails on a leftover Data/stale.bin.
    Tree expected = INSTALLED;
    expected["Vornik.exe"] = "game v2";
    expected["Data/pack.bin"] = "new pack";
    EXPECT_EQ(snapshot_tree(dir.path()), expected);
    const std::string notice = GetParam() == Mode::bundle ? "Deleting local file not in bundle: "
                                                          : "Deleting local file not on server: ";
    // Exactly one deletion is allowed; an own file taken for an extra one would add a second line.
    // The summary below begins with "Deleted" and so is not caught by the prefix.
    EXPECT_THAT(lines_starting("Deleting "), ElementsAre(notice + "Data/stale.bin"));
    EXPECT_THAT(lines, Contains("Deleted extra local files: 1"));

    // Own files have to be left out before anything is requested, not just before it is written;
    // otherwise content would be downloaded that the run then discards.
    for (const auto& request : server.requests()) {
        EXPECT_THAT(request.target, Not(HasSubstr("Qt6Core.dll")));
        EXPECT_THAT(request.body, Not(HasSubstr("Qt6Core.dll")));
        EXPECT_THAT(request.body, Not(HasSubstr("Banner.png")));
    }
    // Only the whole client's bundle carries them, and says so.
    if (GetParam() == Mode::bundle) {
        EXPECT_THAT(lines_starting("Keeping "),
                    ElementsAre("Keeping the patcher's own file Qt6Core.dll",
                                "Keeping the patcher's own file resources/Banner.png"));
    } else {
        // In the other two modes the clashing names were not asked for, so nothing arrives that
        // would have to be held back and reported.
        EXPECT_THAT(lines_starting("Keeping "), IsEmpty());
    }
}

// The returned names become part of the test names. The three cases cover the whole enum; the
// return after the switch gives the lambda a value on every path.
INSTANTIATE_TEST_SUITE_P(OwnFiles, OwnFilesRun,
                         ::testing::Values(Mode::manifest, Mode::hybrid, Mode::bundle),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Mode::manifest:
                                     return "manifest";
                                 case Mode::hybrid:
                                     return "hybrid";
                                 case Mode::bundle:
                                     return "fullbundle";
                             }
                             return "?";
                         });

// Runs once and outside the parameter table, so GetParam is not available and the mode is named
// directly. It covers the second line of defence: an own file that was not requested but comes
// along in the bundle.
TEST_F(OwnFilesRun, HybridBundleCarryingAnOwnFileNobodyAskedForLeavesIt) {
    install();
    // The server's file list is cut to the two game files, while the bundle set next carries a
    // third member that this list does not name.
    server.set_files({{"Vornik.exe", "game v2"}, {"Data/pack.bin", "new pack"}});
    server.set_bundle_body(make_zip({{"Vornik.exe", "game v2"},
                                     {"Data/pack.bin", "new pack"},
                                     {"platforms/qwindows.dll", "from the server"}}));
    // Just the plugin is declared as an own file here, not the whole installation; the test makes
    // no statement about the other installed files.
    run(Mode::hybrid, OwnFiles({"platforms/qwindows.dll"}));

    // The old content shows that the bundle's "from the server" was not written over it, and the
    // file's presence shows that the sweep spared it too.
    EXPECT_EQ(dir.read("platforms/qwindows.dll"), "the platform plugin");
    EXPECT_EQ(dir.read("Vornik.exe"), "game v2");
    EXPECT_THAT(lines, Contains("Keeping the patcher's own file platforms/qwindows.dll"));
    // The surplus member is skipped with a notice and does not make the run fail.
    EXPECT_THAT(lines, Contains(StartsWith("Patch complete")));
}

}  // namespace
