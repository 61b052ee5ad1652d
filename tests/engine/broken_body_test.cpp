// A connection that breaks in the middle of a body (closed early, reset) or crawls below the
// low-speed limit is a transient failure in every mode: the run waits as for a failed connection
// and asks for the rest with a Range from what is on disk, within the request's attempts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "patcher_client/engine/http_detail.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::random_bytes;
using patcher::test::RunMode;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Tree = std::map<std::string, std::string>;

struct BreakCase {
    const char* name;
    RunMode mode;
    bool reset;  // a reset, as from a crashed server, rather than a close
};

class BrokenBody : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BrokenBody, AtHalfWayIsResumedWithARangeAndTheRunCompletes) {
    const BreakCase& c = GetParam();
    patcher::engine::testing::FakeTime time;
    const Tree files{{"Data/big.bin", random_bytes(400'000, 7)}, {"a.txt", "a\n"}};
    FakePatchServer server(files);
    // The big file's bytes are most of every body: a break at 200,000 bytes is about half way.
    const std::string path = c.mode == RunMode::manifest ? "/file" : "/bundle";
    server.drop_after(path, 200'000, 1, c.reset);
    TempDir dir;
    std::vector<std::string> lines;

    patcher::test::run_mode(c.mode, server.url(), dir.path(), false,
                            [&](const std::string& line) { lines.push_back(line); },
                            {.clock = time.clock()});

    EXPECT_EQ(snapshot_tree(dir.path()), files);
    std::vector<patcher::test::RecordedRequest> sent = server.requests_to(path);
    if (c.mode == RunMode::manifest) {
        std::erase_if(sent, [](const auto& r) { return r.query != "path=Data%2Fbig.bin"; });
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].header("Range"));
    // After a close every byte sent has arrived; a reset throws away what was still on its
    // way, so the rest starts wherever the partial file stopped.
    const std::string range = sent[1].header("Range").value_or("");
    if (c.reset) {
        ASSERT_TRUE(std::regex_match(range, std::regex("bytes=[1-9][0-9]*-"))) << range;
        EXPECT_LE(std::stoul(range.substr(6)), 200'000u);
    } else {
        EXPECT_EQ(range, "bytes=200000-");
    }
    EXPECT_EQ(sent[1].method, sent[0].method);
    EXPECT_EQ(sent[1].body, sent[0].body);  // a hybrid run asks for the same files
    EXPECT_EQ(time.sleeps, std::vector<double>{1});
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.starts_with("Transient network error (Connection to ") &&
                                       l.find(" broke while the response body was read: ") !=
                                           std::string::npos &&
                                       l.ends_with("); retrying in 1s...");
                            }),
              1)
        << ::testing::PrintToString(lines);
}

INSTANTIATE_TEST_SUITE_P(EveryMode, BrokenBody,
                         ::testing::Values(BreakCase{"hybrid_closed", RunMode::hybrid, false},
                                           BreakCase{"hybrid_reset", RunMode::hybrid, true},
                                           BreakCase{"manifest_closed", RunMode::manifest, false},
                                           BreakCase{"manifest_reset", RunMode::manifest, true},
                                           BreakCase{"bundle_closed", RunMode::bundle, false},
                                           BreakCase{"bundle_reset", RunMode::bundle, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A server that drips its body never goes silent: the low-speed limit ends the attempt about a
// window after the drip began, and the rest comes from a new attempt. The limits seam stands
// in for the real 60 seconds.
TEST(LowSpeed, ADripEndsAsAStallAndIsAskedAgainForTheRest) {
    const HttpLimits limits{.connect_seconds = 5,
                            .stall_seconds = 30,
                            .low_speed_bytes_per_second = 1024,
                            .low_speed_seconds = 0.5};
    patcher::engine::testing::FakeTime time;
    const Tree files{{"Data/big.bin", random_bytes(100'000, 8)}};
    FakePatchServer server(files);
    server.pace("/file", 10, std::chrono::milliseconds(50));  // 200 bytes a second
    TempDir dir;
    std::vector<std::string> lines;
    const auto start = std::chrono::steady_clock::now();
    patcher::test::run_mode(RunMode::manifest, server.url(), dir.path(), false,
                            [&](const std::string& line) {
                                lines.push_back(line);
                                if (line.starts_with("Transient")) server.pace("/file", 0, {});
                            },
                            {.clock = time.clock(), .network = {.limits = limits}});
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_EQ(snapshot_tree(dir.path()), files);
    const auto sent = server.requests_to("/file");
    ASSERT_EQ(sent.size(), 2u);
    const std::string range = sent[1].header("Range").value_or("");
    EXPECT_THAT(range, StartsWith("bytes="));
    EXPECT_NE(range, "bytes=0-");  // the dripped bytes were kept
    EXPECT_THAT(lines,
                ::testing::Contains(HasSubstr(
                    "slower than 1024 bytes per second for 0.5 seconds); retrying in 1s...")));
    EXPECT_LT(took, 5.0);
}

TEST(LowSpeed, TheRealLimitIsOneKilobyteASecondOverAMinute) {
    const HttpLimits limits;
    EXPECT_EQ(limits.low_speed_bytes_per_second, 1024);
    EXPECT_EQ(limits.low_speed_seconds, 60);
}

}  // namespace
