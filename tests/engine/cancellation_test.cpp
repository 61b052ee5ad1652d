// Stop requests (the command line's signals, the window's Cancel): a run ends at its next safe
// point with Cancelled, keeps what it finished and its partial download, gives a held session
// back, and writes no summary.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/engine/cancellation.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::random_bytes;
using patcher::test::RunMode;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

const std::string BIG = random_bytes(200'000, 11);

struct StopCase {
    const char* name;
    RunMode mode;
    // Sets the server up; returns when to ask for the stop (checked every few milliseconds).
    std::function<std::function<bool()>(FakePatchServer&, const fs::path& root)> arrange;
    // What stays on disk afterwards, besides the files the run had finished.
    std::function<void(const fs::path& root)> check;
    bool holds_ticket = true;  // an answer gave the run the session ticket before the stop
};

void PrintTo(const StopCase& c, std::ostream* os) {
    *os << c.name;
}

class Stops : public ::testing::TestWithParam<StopCase> {
  protected:
    TempDir dir;
    FakePatchServer server{{{"a.txt", "a\n"}, {"Data/big.bin", BIG}}};
    Cancellation stop;
    std::vector<std::string> lines;
};

TEST_P(Stops, EndTheRunSoonAtASafePoint) {
    server.set_session_ticket("T-7");
    const std::function<bool()> ready = GetParam().arrange(server, dir.path());
    std::atomic<bool> done = false;
    Clock::time_point asked{};
    // A stop that is due at once is asked for before the run starts, so that no thread start
    // can let the run's first request slip in ahead of it.
    if (ready()) {
        asked = Clock::now();
        stop.request();
    }
    std::thread stopper([&] {
        if (stop.requested()) return;
        while (!done && !ready()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        asked = Clock::now();
        stop.request();
    });
    bool cancelled = false;
    try {
        patcher::test::run_mode(GetParam().mode, server.url(), dir.path(), false,
                                [&](const std::string& line) { lines.push_back(line); },
                                {.cancel = &stop});
    } catch (const Cancelled&) {
        cancelled = true;
    }
    const Clock::time_point ended = Clock::now();
    done = true;
    stopper.join();

    EXPECT_TRUE(cancelled);
    // Far sooner than anything the run was waiting for (a 30-second wait, a silent server).
    EXPECT_LT(std::chrono::duration<double>(ended - asked).count(), 5.0);
    EXPECT_THAT(lines, Not(Contains(StartsWith("Patch complete"))));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    GetParam().check(dir.path());
    // A run that received a ticket gives it back once, whatever its mode; one stopped before
    // any answer holds none.
    const auto releases = server.requests_to("/release");
    if (GetParam().holds_ticket) {
        ASSERT_EQ(releases.size(), 1u);
        EXPECT_EQ(releases[0].header("X-Patcher-Session"), "T-7");
    } else {
        EXPECT_THAT(releases, IsEmpty());
    }
}

std::function<bool()> after_first_request(FakePatchServer& server) {
    return [&server] { return !server.requests().empty(); };
}

// Bytes of a partial file, 0 when there is none.
std::uintmax_t partial_size(const fs::path& file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(file, ec);
    return ec ? 0 : size;
}

INSTANTIATE_TEST_SUITE_P(
    Stops, Stops,
    ::testing::Values(
        StopCase{"before_the_first_request", RunMode::hybrid,
                 [](FakePatchServer&, const fs::path&) { return [] { return true; }; },
                 [](const fs::path& root) {
                     EXPECT_THAT(patcher::test::snapshot_tree(root), IsEmpty());
                 },
                 false},
        StopCase{"waiting_for_a_busy_server", RunMode::manifest,
                 [](FakePatchServer& server, const fs::path&) {
                     server.queue_busy({503, std::nullopt, "4", "30", "T-7", "/manifest"});
                     return after_first_request(server);
                 },
                 [](const fs::path& root) {
                     EXPECT_THAT(patcher::test::snapshot_tree(root), IsEmpty());
                 }},
        StopCase{"in_a_file_transfer", RunMode::manifest,
                 [](FakePatchServer& server, const fs::path& root) {
                     ScriptedReply silent = ScriptedReply::ok(BIG);
                     silent.hang_after = 1000;
                     server.override_reply("/file", silent);
                     return [root] { return partial_size(root / "Data/big.bin.tmp") == 1000; };
                 },
                 [](const fs::path& root) {
                     EXPECT_EQ(fs::file_size(root / "Data/big.bin.tmp"), 1000u);
                 }},
        StopCase{"in_the_bundle_transfer", RunMode::hybrid,
                 [](FakePatchServer& server, const fs::path& root) {
                     ScriptedReply silent = ScriptedReply::ok(std::string(50'000, 'z'));
                     silent.hang_after = 2000;
                     server.override_reply("/bundle", silent);
                     return [root] { return partial_size(root / "_patch_bundle.zip.tmp") == 2000; };
                 },
                 [](const fs::path& root) {
                     EXPECT_EQ(fs::file_size(root / "_patch_bundle.zip.tmp"), 2000u);
                 }},
        StopCase{"in_a_whole_bundle_transfer", RunMode::bundle,
                 [](FakePatchServer& server, const fs::path& root) {
                     ScriptedReply silent = ScriptedReply::ok(std::string(50'000, 'z'));
                     silent.hang_after = 2000;
                     server.override_reply("/bundle", silent);
                     return [root] { return partial_size(root / "_patch_bundle.zip.tmp") == 2000; };
                 },
                 [](const fs::path& root) {
                     EXPECT_EQ(fs::file_size(root / "_patch_bundle.zip.tmp"), 2000u);
                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// Between bundle members: asked for as extraction starts, the run writes none of them.
TEST(StopsDuringExtraction, NoMemberIsWrittenAfterTheRequest) {
    TempDir dir;
    FakePatchServer server{{{"a.txt", "a\n"}, {"Data/big.bin", BIG}}};
    Cancellation stop;
    RunOptions options;
    options.cancel = &stop;
    bool cancelled = false;
    try {
        patch_from_hybrid(
            server.url(), dir.path(), false, {},
            [&](const std::string& line) {
                if (line == "Extracting updated files from bundle...") stop.request();
            },
            {}, options);
    } catch (const Cancelled&) {
        cancelled = true;
    }
    EXPECT_TRUE(cancelled);
    EXPECT_THAT(patcher::test::snapshot_tree(dir.path()), IsEmpty());
}

}  // namespace
