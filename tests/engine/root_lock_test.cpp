// One run per local root: the lock in the state folder ".patcher", the folder itself, and its
// paths, which no manifest entry, bundle member or sweep ever reaches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::failure_of_run;
using patcher::test::FakePatchServer;
using patcher::test::make_manifest;
using patcher::test::make_zip;
using patcher::test::random_bytes;
using patcher::test::RunMode;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::state_folder_entries;
using patcher::test::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using Tree = std::map<std::string, std::string>;

const Tree FILES{{"a.txt", "a\n"}, {"Data/b.bin", random_bytes(300'000, 9)}};

class RootLocks : public ::testing::Test {
  protected:
    TempDir dir;
    FakePatchServer server{FILES};
    const LogSink quiet = [](const std::string&) {};

    const fs::path& root() const { return dir.path(); }
    std::optional<std::string> run(RunMode mode, bool delete_extraneous = false) {
        return failure_of_run(mode, server.url(), root(), delete_extraneous, quiet);
    }
};

class RootLockModes : public RootLocks, public ::testing::WithParamInterface<RunMode> {};

// A player who starts the patcher twice, or the window beside a script: the second run refuses
// before it sends anything, and the first one's files are its own.
TEST_P(RootLockModes, ASecondRunRefusesAtOnceAndTheFirstFinishes) {
    // The first run waits two seconds in the queue, holding the lock.
    server.queue_busy({503, std::nullopt, std::nullopt, "2", std::nullopt, ""});
    std::optional<std::string> first_failure = "not run";
    std::thread first([&] { first_failure = run(GetParam()); });
    for (int i = 0; i < 1000 && server.requests().empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::size_t sent = server.requests().size();
    ASSERT_EQ(sent, 1u);

    EXPECT_EQ(run(GetParam()), "Another patch is running in " + platform::utf8_of(root()));
    EXPECT_EQ(server.requests().size(), sent);  // the second run sent nothing
    first.join();
    EXPECT_EQ(first_failure, std::nullopt);
    EXPECT_EQ(snapshot_tree(root()), FILES);
    // Of the run's own, the lock and the digests it learnt stay; the lock went with the run:
    // the next one may go.
    if (GetParam() == RunMode::bundle) {
        EXPECT_THAT(state_folder_entries(root()), ElementsAre("lock"));
    } else {
        EXPECT_THAT(state_folder_entries(root()), ElementsAre("digests", "lock"));
    }
    EXPECT_EQ(run(GetParam()), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(RootLocks, RootLockModes,
                         ::testing::Values(RunMode::manifest, RunMode::hybrid, RunMode::bundle),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

// The state folder is the run's own: a manifest that lists paths in it gets them neither asked
// for nor swept, and a bundle that holds some gets them not written.
class StateFolderPaths : public RootLocks, public ::testing::WithParamInterface<RunMode> {};

TEST_P(StateFolderPaths, AreNeitherFetchedNorWrittenNorSwept) {
    dir.write(".patcher/cache", "the run's own\n");
    const std::string theirs = sha256_hex("from the server\n");
    server.set_manifest_body(R"({"files": [{"path": "a.txt", "sha256": ")" + sha256_hex("a\n") +
                             R"("},
                      {"path": ".patcher/cache", "sha256": ")" +
                             theirs + R"("},
                      {"path": "./.patcher/lock", "sha256": ")" +
                             theirs + R"("},
                      {"path": ".patcher", "sha256": ")" +
                             theirs + R"("}]})");
    server.set_bundle_body(make_zip({{"a.txt", "a\n"},
                                     {".patcher/", ""},
                                     {".patcher/cache", "from the server\n"},
                                     {".patcher/lock", "from the server\n"},
                                     {"./.patcher/more", "from the server\n"}}));
    EXPECT_EQ(run(GetParam(), true), std::nullopt);

    for (const auto& request : server.requests()) {
        EXPECT_THAT(request.target + " " + request.body, Not(HasSubstr("patcher")))
            << request.target;
    }
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"a.txt", "a\n"}}));
    if (GetParam() == RunMode::bundle) {
        EXPECT_THAT(state_folder_entries(root()), ElementsAre("cache", "lock"));
    } else {
        EXPECT_THAT(state_folder_entries(root()), ElementsAre("cache", "digests", "lock"));
    }
    EXPECT_EQ(dir.read(".patcher/cache"), "the run's own\n");
    EXPECT_EQ(dir.read(".patcher/lock"), "");
}

INSTANTIATE_TEST_SUITE_P(RootLocks, StateFolderPaths,
                         ::testing::Values(RunMode::manifest, RunMode::hybrid, RunMode::bundle),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

TEST_F(RootLocks, AStateFolderThatIsAFileOrALinkFailsTheRunBeforeItsFirstRequest) {
    const std::string prefix =
        "Cannot use the patcher's state folder " + platform::utf8_of(root() / ".patcher") + ": ";
    dir.write(".patcher", "a file of the player's\n");
    EXPECT_EQ(run(RunMode::hybrid), prefix + "a file stands in its place");
    EXPECT_EQ(dir.read(".patcher"), "a file of the player's\n");

    if (patcher::test::links_supported()) {
        // A link would put the lock, and the run's later files, outside the root.
        TempDir outside;
        fs::remove(root() / ".patcher");
        fs::create_directory_symlink(outside.path(), root() / ".patcher");
        EXPECT_EQ(run(RunMode::manifest), prefix + "it is a link");
        EXPECT_THAT(snapshot_tree(outside.path()), IsEmpty());
    }
    EXPECT_THAT(server.requests(), IsEmpty());
}

TEST_F(RootLocks, ALinkWhereTheLockFileGoesIsReplacedNotFollowed) {
    if (!patcher::test::links_supported()) GTEST_SKIP() << "this system cannot make links";
    TempDir outside;
    outside.write("target", "not the patcher's\n");
    fs::create_directory(root() / ".patcher");
    fs::create_symlink(outside.path() / "target", root() / ".patcher" / "lock");
    EXPECT_EQ(run(RunMode::hybrid), std::nullopt);
    EXPECT_EQ(outside.read("target"), "not the patcher's\n");
    EXPECT_FALSE(fs::is_symlink(root() / ".patcher" / "lock"));
}

}  // namespace
