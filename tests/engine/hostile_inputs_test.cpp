// Manifests and bundles from a hostile or broken server. Each ends in a run that touched only
// what it may or in a one-line failure; either way the player's files stay as they were and
// nothing appears outside the local root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/runs.hpp"
#include "tests/engine/zip_fixtures.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_manifest;
using patcher::test::read_file;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::zip_fixture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using Tree = std::map<std::string, std::string>;

enum class Mode { manifest, hybrid, bundle };

const Tree PLAYER_FILES{{"Config/TesselPref.cfg", "mine\n"},
                        {"Config/SCREEN_GAME_1.cfg", "screen\n"},
                        {"Logs/client.log", "log\n"}};

Tree with_player_files(Tree tree) {
    tree.insert(PLAYER_FILES.begin(), PLAYER_FILES.end());
    return tree;
}

class Hostile : public ::testing::Test {
  protected:
    TempDir outer;  // holds the local root and nothing else
    const fs::path root = outer.path() / "root";
    FakePatchServer server;
    std::vector<std::string> lines;
    LogSink log = [this](const std::string& line) { lines.push_back(line); };

    void SetUp() override { reset_root(); }

    void reset_root() {
        fs::remove_all(root);
        fs::create_directory(root);
        for (const auto& [rel, content] : PLAYER_FILES) {
            fs::create_directories((root / rel).parent_path());
            patcher::test::write_file(root / rel, content);
        }
        lines.clear();
        server.clear_requests();
    }

    // Runs and returns the failure's description, or nullopt when the run succeeded.
    std::optional<std::string> run(Mode mode, bool delete_extraneous = false) {
        try {
            switch (mode) {
                case Mode::manifest:
                    patch_from_manifest(server.url(), root, delete_extraneous, {}, log);
                    break;
                case Mode::hybrid:
                    patch_from_hybrid(server.url(), root, delete_extraneous, {}, log);
                    break;
                case Mode::bundle:
                    patch_from_bundle(server.url(), root, delete_extraneous, {}, log);
                    break;
            }
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    // Nothing beside the root, no link anywhere below it, the player's files as they were.
    void expect_contained() {
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(outer.path())) {
            if (entry.path() != root) beside.push_back(entry.path().filename().string());
        }
        EXPECT_THAT(beside, IsEmpty());
        for (const auto& entry : fs::recursive_directory_iterator(root)) {
            EXPECT_FALSE(entry.is_symlink()) << entry.path();
        }
        const Tree tree = snapshot_tree(root);
        for (const auto& [rel, content] : PLAYER_FILES) {
            EXPECT_EQ(tree.count(rel) ? tree.at(rel) : "<missing>", content) << rel;
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Manifests

struct PathCase {
    const char* name;
    std::string path;
};

void PrintTo(const PathCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileManifestPaths : public Hostile, public ::testing::WithParamInterface<PathCase> {};

// The server lists and serves the hostile path beside an ordinary file: only the ordinary file
// is asked for and written, in either mode that reads the manifest.
TEST_P(HostileManifestPaths, AreNeverAskedForNorWritten) {
    const std::string& hostile = GetParam().path;
    server.set_files({{"a.txt", "A"}, {hostile, "from the server\n"}});
    EXPECT_TRUE(is_excluded_relative_path(hostile));

    for (const Mode mode : {Mode::manifest, Mode::hybrid}) {
        SCOPED_TRACE(mode == Mode::manifest ? "manifest" : "hybrid");
        reset_root();
        EXPECT_EQ(run(mode, true), std::nullopt);
        std::vector<std::string> asked;
        for (const auto& request : server.requests()) {
            asked.push_back(request.method + " " + request.target + " " + request.body);
        }
        if (mode == Mode::manifest) {
            EXPECT_THAT(asked, ElementsAre("GET /manifest ", "GET /file?path=a.txt "));
        } else {
            EXPECT_THAT(asked,
                        ElementsAre("GET /manifest ", R"(POST /bundle {"files": ["a.txt"]})"));
        }
        EXPECT_EQ(snapshot_tree(root), with_player_files({{"a.txt", "A"}}));
        expect_contained();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileManifestPaths,
    ::testing::Values(
        // The file system reads a name up to its first NUL byte.
        PathCase{"nul_after_the_preference_file", std::string("Config/TesselPref.cfg\0.bak", 26)},
        PathCase{"nul_after_a_screen_file", std::string("Config/SCREEN_GAME_1.cfg\0", 25)},
        PathCase{"nul_after_parent", std::string("x/../..\0/evil", 13)},
        PathCase{"nul_inside_logs", std::string("Logs\0/client.log", 16)},
        PathCase{"absolute", "/tmp/evil"}, PathCase{"share", "//host/share/evil"},
        PathCase{"backslash_share", "\\\\host\\share\\evil"},
        PathCase{"backslash_parent", "..\\evil"}, PathCase{"drive_relative", "C:evil"},
        PathCase{"backslash_preference_file", "Config\\TesselPref.cfg"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Hostile, DuplicatePathsAreFetchedOnceOrFailOnTheirConflict) {
    const std::string digest_a = sha256_hex("A");
    const std::string same = R"({"files": [{"path": "a.txt", "sha256": ")" + digest_a +
                             R"("}, {"path": "a.txt", "sha256": ")" + digest_a + R"("}]})";
    const std::string conflicting = R"({"files": [{"path": "a.txt", "sha256": ")" + digest_a +
                                    R"("}, {"path": "a.txt", "sha256": ")" + sha256_hex("B") +
                                    R"("}]})";
    server.set_files({{"a.txt", "A"}});
    for (const Mode mode : {Mode::manifest, Mode::hybrid}) {
        SCOPED_TRACE(mode == Mode::manifest ? "manifest" : "hybrid");
        reset_root();
        server.set_manifest_body(same);
        EXPECT_EQ(run(mode), std::nullopt);
        EXPECT_EQ(snapshot_tree(root), with_player_files({{"a.txt", "A"}}));
        if (mode == Mode::manifest) {
            EXPECT_EQ(server.requests_to("/file").size(), 1u);
        }

        // The two digests cannot both hold: every run fails, and says which file.
        reset_root();
        server.set_manifest_body(conflicting);
        const auto failure = run(mode);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(*failure, "Content of a.txt does not match the manifest's digest");
        expect_contained();
    }
}

// Manifest mode tests files ahead of its downloads. When a second entry names a file the run
// has just fetched, under another spelling or through a folder link, its test is made again and
// the file is not fetched twice.
TEST_F(Hostile, OneFileUnderTwoNamesIsFetchedOnce) {
    if (!patcher::test::links_supported()) GTEST_SKIP() << "no symbolic links on this system";
    const std::string digest_a = sha256_hex("A");
    server.set_files({{"a.txt", "A"}});
    for (const std::string second : {"./a.txt", "Linked/a.txt", "Linked/./a.txt"}) {
        SCOPED_TRACE(second);
        reset_root();
        fs::create_directory_symlink(".", root / "Linked");
        server.set_manifest_body(R"({"files": [{"path": "a.txt", "sha256": ")" + digest_a +
                                 R"("}, {"path": ")" + second + R"(", "sha256": ")" + digest_a +
                                 R"("}]})");
        EXPECT_EQ(run(Mode::manifest), std::nullopt);
        EXPECT_EQ(patcher::test::read_file(root / "a.txt"), "A");
        EXPECT_EQ(server.requests_to("/file").size(), 1u);
    }
}

TEST_F(Hostile, EntryNamingTheRootItselfFailsWithoutHarm) {
    for (const std::string path : {"", ".", "a/.."}) {
        SCOPED_TRACE("path '" + path + "'");
        server.set_manifest_body(R"({"files": [{"path": ")" + path + R"(", "sha256": "00"}]})");
        reset_root();
        const auto failure = run(Mode::manifest);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->find('\n'), std::string::npos) << *failure;
        EXPECT_TRUE(fs::is_directory(root));
        expect_contained();
    }
}

// 100000 levels: the JSON reader and everything after it must not recurse once per level.
TEST_F(Hostile, DeeplyNestedManifestsNeitherCrashNorPass) {
    constexpr int DEPTH = 100'000;
    const std::string arrays = std::string(DEPTH, '[') + std::string(DEPTH, ']');
    std::string objects;
    for (int i = 0; i < DEPTH; ++i) objects += R"({"x": )";
    objects += '0';
    objects.append(DEPTH, '}');

    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> failure;  // a part of it; nullopt: the run succeeds
    };
    const Case cases[] = {
        {"nested_entry", R"({"files": [)" + arrays + "]}",
         "Manifest entry files[0] is not an object"},
        {"nested_arrays_in_an_ignored_member", R"({"files": [], "extra": )" + arrays + "}",
         std::nullopt},
        {"nested_objects_in_an_ignored_member", R"({"files": [], "extra": )" + objects + "}",
         std::nullopt},
        {"nested_manifest", arrays, "Manifest is not a JSON object"},
        {"unterminated", std::string(DEPTH, '['), "parse error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server.set_manifest_body(c.body);
        for (const Mode mode : {Mode::manifest, Mode::hybrid}) {
            reset_root();
            const auto failure = run(mode);
            if (c.failure) {
                ASSERT_TRUE(failure.has_value());
                EXPECT_THAT(*failure, HasSubstr(*c.failure));
                EXPECT_EQ(failure->find('\n'), std::string::npos);
            } else {
                EXPECT_EQ(failure, std::nullopt);
            }
            expect_contained();
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Bundles

struct BundleCase {
    const char* name;
    const char* fixture;
    std::string failure;  // the description, after the root's path; "" when the run succeeds
    Tree written;         // the files the bundle leaves below the root (the player's aside)
};

void PrintTo(const BundleCase& c, std::ostream* os) {
    *os << c.name;
}

class HostileBundles : public Hostile, public ::testing::WithParamInterface<BundleCase> {};

TEST_P(HostileBundles, StayInsideTheRootAndFailInOneLine) {
    const BundleCase& c = GetParam();
#ifdef _WIN32
    // There the three names are one file; engine_windows_test covers letter case.
    if (c.name == std::string("names_that_differ_in_letter_case"))
        GTEST_SKIP() << "one file on Windows";
#endif
    const bool tmp_escape_existed = fs::exists("/tmp/escape.txt");
    server.set_bundle_body(read_file(zip_fixture(c.fixture)));

    const auto failure = run(Mode::bundle, true);
    if (c.failure.empty()) {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(lines.back(), "Deleted extra local files: 0");
    } else {
        ASSERT_TRUE(failure.has_value());
        const std::string root_text = root.string();
        std::string described = *failure;
        for (std::size_t at; (at = described.find(root_text)) != std::string::npos;) {
            described.replace(at, root_text.size(), "<root>");
        }
        // Paths in messages use the system's separator.
        std::replace(described.begin(), described.end(), '\\', '/');
        EXPECT_EQ(described, c.failure);
    }
    EXPECT_EQ(snapshot_tree(root), with_player_files(c.written));
    EXPECT_FALSE(fs::exists(root / "_patch_bundle.zip"));
    if (!tmp_escape_existed) {
        EXPECT_FALSE(fs::exists("/tmp/escape.txt"));
    }
    expect_contained();
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileBundles,
    ::testing::Values(
        // "Data" is a link to /tmp in the archive: it becomes a file holding that text, and the
        // member meant to go through it finds a file where its folder should be.
        BundleCase{"link_then_a_member_through_it",
                   "link-through.zip",
                   "Cannot create folder <root>/Data for bundle member Data/escape.txt: Not a "
                   "directory",
                   {{"Data", "/tmp"}}},
        // Distinct files on a file system that tells letter case apart.
        BundleCase{
            "names_that_differ_in_letter_case",
            "case-names.zip",
            "",
            {{"Readme.txt", "mixed\n"}, {"README.txt", "upper\n"}, {"readme.txt", "lower\n"}}},
        BundleCase{"file_then_folder_of_the_same_name",
                   "file-then-folder.zip",
                   "Cannot create folder <root>/Data for bundle member Data/a.bin: Not a directory",
                   {{"Data", "a file\n"}}},
        BundleCase{"folder_then_file_of_the_same_name",
                   "folder-then-file.zip",
                   "Cannot write bundle member Data to <root>/Data: Is a directory",
                   {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
