// What reaches the player's disk: bytes that fail their digest never replace a file, partial
// files of an earlier release are not trusted, the player's files stay, names are kept byte for
// byte, names near the length limit still install, and a file where a folder must go is dealt
// with in one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/platform.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/run_lines.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_manifest;
using patcher::test::make_zip;
using patcher::test::random_bytes;
using patcher::test::RecordedRequest;
using patcher::test::RunMode;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::Not;
using ::testing::StartsWith;

using Tree = std::map<std::string, std::string>;

const std::string OLD_B = "release 1 of b\n";
const std::string NEW_B = random_bytes(5000, 3);

class Install : public ::testing::Test {
  protected:
    TempDir dir;
    FakePatchServer server;
    std::vector<std::string> lines;
    LogSink log = [this](const std::string& line) { lines.push_back(line); };

    const fs::path& root() const { return dir.path(); }

    std::optional<std::string> run(RunMode mode, bool delete_extraneous = false) {
        return patcher::test::failure_of_run(mode, server.url(), root(), delete_extraneous, log);
    }

    std::vector<std::string> run_lines() const { return patcher::test::without_rate_lines(lines); }
    std::vector<std::string> targets() const {
        return patcher::test::request_targets(server.requests());
    }
};

// ---------------------------------------------------------------------------------------------
// A server that lies, or a release that lands between the manifest and the download.

struct LieCase {
    const char* name;
    RunMode mode;
    bool republished;  // otherwise the server sends other bytes than its manifest names
};

class InstallLies : public Install, public ::testing::WithParamInterface<LieCase> {};

TEST_P(InstallLies, BytesThatFailTheirDigestNeverReplaceTheFile) {
    dir.write("a.txt", "a\n");
    dir.write("Data/b.bin", OLD_B);
    const Tree release{{"a.txt", "a\n"}, {"Data/b.bin", NEW_B}};
    if (GetParam().republished) {
        server.set_files(release);
        server.publish_after_next_manifest({{"a.txt", "a\n"}, {"Data/b.bin", "release 3 of b\n"}});
    } else {
        server.set_files({{"a.txt", "a\n"}, {"Data/b.bin", "tampered b\n"}});
        server.set_manifest_body(make_manifest(release));
    }

    EXPECT_EQ(run(GetParam().mode), "Content of Data/b.bin does not match the manifest's digest");
    // The good copy is there, and neither a partial file nor the bundle is left beside it.
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"a.txt", "a\n"}, {"Data/b.bin", OLD_B}}));
    EXPECT_THAT(lines, Not(Contains(StartsWith("Patch complete"))));
}

INSTANTIATE_TEST_SUITE_P(Install, InstallLies,
                         ::testing::Values(LieCase{"manifest_lying_file", RunMode::manifest, false},
                                           LieCase{"manifest_republished", RunMode::manifest, true},
                                           LieCase{"hybrid_lying_member", RunMode::hybrid, false},
                                           LieCase{"hybrid_republished", RunMode::hybrid, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A member that fails its digest is never on disk, even for a moment, when a later copy of it
// in the same bundle is the right one: what lands is always a checked file.
TEST_F(Install, ABadCopyOfAMemberIsNeverInstalledWhenALaterCopyIsRight) {
    dir.write("Data/b.bin", OLD_B);
    server.set_files({{"Data/b.bin", NEW_B}});
    server.set_bundle_body(make_zip({{"Data/b.bin", "tampered b\n"}, {"Data/b.bin", NEW_B}}));
    EXPECT_EQ(run(RunMode::hybrid), std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"Data/b.bin", NEW_B}}));
}

// ---------------------------------------------------------------------------------------------
// A partial file that an earlier run left, from another release.

struct StaleCase {
    const char* name;
    RunMode mode;
    bool server_lies;  // the whole file, fetched again, still fails its digest
};

class InstallStalePartial : public Install, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(InstallStalePartial, IsContinuedOnceThenFetchedAgainFromTheStart) {
    const RunMode mode = GetParam().mode;
    const std::string release_2 = random_bytes(5000, 2);
    dir.write("Data/b.bin", OLD_B);
    const Tree release_3{{"Data/b.bin", NEW_B}};
    if (mode == RunMode::manifest) {
        dir.write("Data/b.bin.tmp", release_2.substr(0, 1000));
    } else {
        // The first bytes of a bundle that an earlier run asked for.
        dir.write("_patch_bundle.zip.tmp", make_zip({{"Data/b.bin", release_2}}).substr(0, 200));
    }
    server.set_files(GetParam().server_lies ? Tree{{"Data/b.bin", random_bytes(5000, 4)}}
                                            : release_3);
    server.set_manifest_body(make_manifest(release_3));

    const std::optional<std::string> failure = run(mode);
    const std::string endpoint = mode == RunMode::manifest ? "/file" : "/bundle";
    const auto downloads = server.requests_to(endpoint);
    ASSERT_EQ(downloads.size(), 2u);
    EXPECT_EQ(downloads[0].header("Range"),
              mode == RunMode::manifest ? "bytes=1000-" : "bytes=200-");
    EXPECT_EQ(downloads[1].header_count("Range"), 0u);
    if (GetParam().server_lies) {
        EXPECT_EQ(failure, "Content of Data/b.bin does not match the manifest's digest");
        EXPECT_EQ(snapshot_tree(root()), (Tree{{"Data/b.bin", OLD_B}}));
    } else {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(snapshot_tree(root()), release_3);
    }
    if (mode == RunMode::hybrid) {
        EXPECT_THAT(lines, Contains(StartsWith("Bundle failed its checks (")));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Install, InstallStalePartial,
    ::testing::Values(StaleCase{"manifest", RunMode::manifest, false},
                      StaleCase{"manifest_and_a_lying_server", RunMode::manifest, true},
                      StaleCase{"hybrid_bundle", RunMode::hybrid, false},
                      StaleCase{"hybrid_bundle_and_a_lying_server", RunMode::hybrid, true}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The player's files in a bundle: the shipped defaults, written only where the player has none.

class InstallExcludedMembers : public Install, public ::testing::WithParamInterface<RunMode> {};

TEST_P(InstallExcludedMembers, AreWrittenOnlyWhereThePlayerHasNoFile) {
    dir.write("Config/TesselPref.cfg", "mine\n");
    dir.write("Logs/client.log", "played\n");
    dir.write("ScreenShots", "a file of the player's\n");  // where the bundle has a folder
    server.set_files({{"a.txt", "a\n"}});
    server.set_bundle_body(make_zip({{"a.txt", "a\n"},
                                     {"Config/TesselPref.cfg", "shipped preferences\n"},
                                     {"Config/SCREEN_GAME_1.cfg", "shipped screen\n"},
                                     {"Logs/client.log", "shipped log\n"},
                                     {"ScreenShots/default.png", "shipped picture\n"}}));
    EXPECT_EQ(run(GetParam(), true), std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"a.txt", "a\n"},
                                           {"Config/TesselPref.cfg", "mine\n"},
                                           {"Config/SCREEN_GAME_1.cfg", "shipped screen\n"},
                                           {"Logs/client.log", "played\n"},
                                           {"ScreenShots", "a file of the player's\n"}}));
}

INSTANTIATE_TEST_SUITE_P(Install, InstallExcludedMembers,
                         ::testing::Values(RunMode::hybrid, RunMode::bundle),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

// ---------------------------------------------------------------------------------------------
// Names byte for byte: "é" composed (NFC) and decomposed (NFD, as macOS writes names) are two
// names, and each file lands under the name the manifest or the member gives.

class InstallNames : public Install, public ::testing::WithParamInterface<RunMode> {};

TEST_P(InstallNames, ComposedAndDecomposedSpellingsStayTwoFiles) {
    const Tree files{{"caf\xC3\xA9.txt", "composed\n"},
                     {"cafe\xCC\x81.txt", "decomposed\n"},
                     {"Donne\xCC\x81"
                      "es/x.txt",
                      "in a decomposed folder\n"}};
    server.set_files(files);
    EXPECT_EQ(run(GetParam(), true), std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), files);

    // The next run finds every file where it belongs: nothing to fetch, nothing to delete.
    lines.clear();
    EXPECT_EQ(run(GetParam(), true), std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), files);
    EXPECT_THAT(lines, Not(Contains(StartsWith("Deleting "))));
    if (GetParam() != RunMode::bundle) {
        EXPECT_THAT(lines, Not(Contains(StartsWith("Downloading"))));
    }
}

INSTANTIATE_TEST_SUITE_P(Install, InstallNames,
                         ::testing::Values(RunMode::manifest, RunMode::hybrid, RunMode::bundle),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

// ---------------------------------------------------------------------------------------------
// A name of 253 bytes is legal (the limit is 255), but "<name>.tmp" would not be.

const std::string LONG_NAME = "Data/" + std::string(249, 'n') + ".bin";

class InstallLongNames : public Install, public ::testing::WithParamInterface<RunMode> {};

TEST_P(InstallLongNames, InstallAndLeaveNothingBehind) {
    const Tree files{{LONG_NAME, random_bytes(3000, 5)}};
    server.set_files(files);
    EXPECT_EQ(run(GetParam(), true), std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), files);
}

INSTANTIATE_TEST_SUITE_P(Install, InstallLongNames,
                         ::testing::Values(RunMode::manifest, RunMode::hybrid, RunMode::bundle),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

TEST_F(Install, ALongNamesShortenedPartialFileIsResumedByTheNextRun) {
    const std::string content = random_bytes(50'000, 6);
    server.set_files({{LONG_NAME, content}});
    server.drop_after("/file", 1000);
    // Stopped while it waits to ask for the rest: the next run finds the shortened partial name.
    Cancellation stop;
    EXPECT_THROW(patcher::test::run_mode(RunMode::manifest, server.url(), root(), false,
                                         [&](const std::string& line) {
                                             if (line.starts_with("Transient network error"))
                                                 stop.request();
                                         },
                                         {.cancel = &stop}),
                 Cancelled);
    const Tree partial = snapshot_tree(root());
    ASSERT_EQ(partial.size(), 1u);
    EXPECT_EQ(partial.begin()->second, content.substr(0, 1000));

    EXPECT_EQ(run(RunMode::manifest), std::nullopt);
    EXPECT_EQ(server.requests_to("/file").back().header("Range"), "bytes=1000-");
    EXPECT_EQ(snapshot_tree(root()), (Tree{{LONG_NAME, content}}));
}

TEST(TemporaryNames, ANameTooLongForItsSuffixIsShortenedAndStaysDistinct) {
    const std::string leaf = std::string(249, 'n') + ".bin";
    const std::string other = std::string(249, 'n') + ".dat";  // the same first 240 bytes
    const auto never = [](const std::string&) { return false; };
    const std::string name = detail::temporary_name_for("Data/" + leaf, never);
    EXPECT_TRUE(name.starts_with("Data/nnnn")) << name;
    EXPECT_TRUE(name.ends_with(".tmp")) << name;
    EXPECT_TRUE(platform::name_fits(name.substr(5))) << name.size();
    EXPECT_EQ(detail::temporary_name_for("Data/" + leaf, never), name);  // the next run finds it
    EXPECT_NE(detail::temporary_name_for("Data/" + other, never), name);
    // The numbered form, for a name taken by a listed file, fits as well.
    const std::string numbered =
        detail::temporary_name_for("Data/" + leaf, [&](const std::string& n) { return n == name; });
    EXPECT_NE(numbered, name);
    EXPECT_TRUE(platform::name_fits(numbered.substr(5))) << numbered.size();
    // A name with room for the suffix keeps the plain form, and a multi-byte character at the
    // cut is never split.
    EXPECT_EQ(detail::temporary_name_for("a.bin", never), "a.bin.tmp");
    const std::string accents = detail::temporary_name_for(
        std::string(84, 'x') +
            [] {
                std::string s;
                for (int i = 0; i < 56; ++i) s += "\xC3\xA9";
                return s;
            }() +
            std::string(56, 'y'),
        never);
    EXPECT_TRUE(platform::name_fits(accents));
    EXPECT_EQ(std::count_if(accents.begin(), accents.end(),
                            [](char c) { return static_cast<unsigned char>(c) == 0xC3; }),
              std::count_if(accents.begin(), accents.end(),
                            [](char c) { return static_cast<unsigned char>(c) == 0xA9; }));
}

// ---------------------------------------------------------------------------------------------
// An update that turns a file into a folder ("Data/sound" becomes "Data/sound/a.ogg").

struct InTheWayCase {
    const char* name;
    RunMode mode;
    bool delete_extraneous;
    std::vector<std::string> lines;  // the run's lines, or empty when it fails
    std::vector<std::string> requests;
};

class InstallFileInTheWay : public Install, public ::testing::WithParamInterface<InTheWayCase> {};

const std::string BLOCKED =
    "Cannot create the folder for Data/sound/a.ogg: the local file Data/sound is in the way";

TEST_P(InstallFileInTheWay, IsDeletedWithTheSweepOrNamedInTheFailure) {
    const InTheWayCase& c = GetParam();
    dir.write("Data/sound", "the old sound file\n");
    server.set_files({{"Data/sound/a.ogg", "ogg\n"}});
    std::vector<std::string> expected = c.lines;
    for (std::string& line : expected) {
        if (line.ends_with(" from <url>..."))
            line = "Downloading bundle from " + server.url("/bundle") + "...";
    }

    const std::optional<std::string> failure = run(c.mode, c.delete_extraneous);
    EXPECT_EQ(targets(), c.requests);
    if (c.delete_extraneous) {
        EXPECT_EQ(failure, std::nullopt);
        EXPECT_EQ(run_lines(), expected);
        EXPECT_EQ(snapshot_tree(root()), (Tree{{"Data/sound/a.ogg", "ogg\n"}}));
    } else {
        EXPECT_EQ(failure, BLOCKED);
        EXPECT_EQ(snapshot_tree(root()), (Tree{{"Data/sound", "the old sound file\n"}}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Install, InstallFileInTheWay,
    ::testing::Values(
        InTheWayCase{
            "manifest_sweep",
            RunMode::manifest,
            true,
            {"Deleting local file not on server: Data/sound", "Downloading Data/sound/a.ogg...",
             "Patch complete.", "Updated or created files: 1", "Deleted extra local files: 1"},
            {"GET /manifest", "GET /file?path=Data%2Fsound%2Fa.ogg"}},
        InTheWayCase{
            "hybrid_sweep",
            RunMode::hybrid,
            true,
            {"Deleting local file not on server: Data/sound",
             "1 files need update; requesting bundle...", "Extracting updated files from bundle...",
             "Patch complete (hybrid mode).", "Deleted extra local files: 1"},
            {"GET /manifest", "POST /bundle"}},
        InTheWayCase{"bundle_sweep",
                     RunMode::bundle,
                     true,
                     {"Downloading bundle from <url>...", "Extracting 1 files from bundle...",
                      "Deleting local file not in bundle: Data/sound",
                      "Patch complete (bundle mode).", "Deleted extra local files: 1"},
                     {"GET /bundle"}},
        // Without the sweep nothing is fetched that cannot be written.
        InTheWayCase{"manifest", RunMode::manifest, false, {}, {"GET /manifest"}},
        InTheWayCase{"hybrid", RunMode::hybrid, false, {}, {"GET /manifest"}},
        InTheWayCase{"bundle", RunMode::bundle, false, {}, {"GET /bundle"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
