// SIGINT and SIGTERM during a run: the command line stops at the next safe point, keeps the
// partial download, gives the session it holds back, prints no summary and exits with the
// shell's status for the signal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "tests/patch_server/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using patcher::test::ChildProcess;
using patcher::test::FakePatchServer;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

struct SignalCase {
    const char* name;
    int signal;
    int exit_status;
};

class CliSignals : public ::testing::TestWithParam<SignalCase> {};

TEST_P(CliSignals, StopTheRunReleaseTheSessionAndExitWithTheSignalsStatus) {
    const std::string content(200'000, 'c');
    FakePatchServer server({{"big.bin", content}});
    server.set_session_ticket("T-42");
    ScriptedReply silent = ScriptedReply::ok(content);
    silent.hang_after = 1000;  // then nothing: the transfer waits on the network
    server.override_reply("/file", silent);
    TempDir root;

    ChildProcess client(CLIENT, {"--server", server.url(), "--root", root.path().string(), "--mode",
                                 "manifest", "--token", ""});
    std::error_code ec;
    for (int i = 0; i < 2000 && fs::file_size(root.path() / "big.bin.tmp", ec) != 1000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(fs::file_size(root.path() / "big.bin.tmp", ec), 1000u);

    const Clock::time_point sent = Clock::now();
    client.signal(GetParam().signal);
    EXPECT_EQ(client.wait(), GetParam().exit_status);
    // The stop and the release, bounded to a second or two, well inside this.
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - sent).count(), 5.0);

    EXPECT_EQ(client.err(), "Patch cancelled.\n");
    EXPECT_THAT(client.out(), Not(HasSubstr("Patch complete")));
    EXPECT_EQ(fs::file_size(root.path() / "big.bin.tmp"), 1000u);
    EXPECT_FALSE(fs::exists(root.path() / "big.bin"));
    const auto releases = server.requests_to("/release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].header("X-Patcher-Session"), "T-42");
}

INSTANTIATE_TEST_SUITE_P(Cli, CliSignals,
                         ::testing::Values(SignalCase{"interrupt", SIGINT, 130},
                                           SignalCase{"terminate", SIGTERM, 143}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
