// The run-wide bandwidth cap: curl's rate form, the token bucket behind it, and a run that keeps
// to it.
#include "patcher_client/engine/rate_limit.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "patcher_client/engine/runs.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::engine {
namespace {

using test::FakePatchServer;
using test::random_bytes;
using test::TempDir;
using testing::FakeTime;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;

struct RateCase {
    const char* text;
    std::optional<std::uint64_t> rate;
};

TEST(ByteRate, ReadsCurlsForm) {
    const RateCase cases[] = {
        {"0", 0},
        {"500", 500},
        {"500K", 500 * KiB},
        {"500k", 500 * KiB},
        {"2M", 2 * MiB},
        {"1.5M", 3 * MiB / 2},
        {"1G", 1024 * MiB},
        {"100B", 100},
        {".5K", 512},
        {"5.", 5},
        {"0.0", 0},
        {"", std::nullopt},
        {"K", std::nullopt},
        {".", std::nullopt},
        {"-1", std::nullopt},
        {"+1", std::nullopt},
        {" 1M", std::nullopt},  // the window trims its field; the command line takes it as given
        {"1M ", std::nullopt},
        {"2MB", std::nullopt},
        {"2T", std::nullopt},
        {"1,5M", std::nullopt},
        {"0.5", std::nullopt},  // not none, and not a whole byte a second
        {"99999999999999999999G", std::nullopt},
    };
    for (const RateCase& c : cases) {
        EXPECT_EQ(parse_byte_rate(c.text), c.rate) << '"' << c.text << '"';
    }
}

// A taker that always wants more gets the rate, and never more than the rate plus what one
// piece may overshoot, over any stretch of time.
TEST(RateLimit, HoldsItsRateOverThirtySeconds) {
    FakeTime time;
    RateLimit limit(2 * MiB, time.clock());
    const double start = time.now;
    std::uint64_t taken = 0;
    // Bounded, so that a limit that never waits fails rather than loops.
    for (int i = 0; i < 100'000 && time.now - start < 30; ++i) {
        limit.wait_for_turn();
        limit.take(limit.piece_size());
        taken += limit.piece_size();
        ASSERT_LE(static_cast<double>(taken),
                  2.0 * MiB * (time.now - start) + 2.0 * limit.piece_size());
    }
    EXPECT_NEAR(static_cast<double>(taken) / (time.now - start), 2.0 * MiB, 0.01 * 2 * MiB);
}

// Several transfers drawing on one budget share it: together they get the rate, not each.
TEST(RateLimit, TransfersThatShareItShareTheRate) {
    FakeTime time;
    RateLimit limit(500 * KiB, time.clock());
    const double start = time.now;
    std::vector<std::uint64_t> taken(3, 0);
    const std::size_t pieces[] = {16 * KiB, 64 * KiB, 4 * KiB};  // unequal appetites
    for (int round = 0; round < 100'000 && time.now - start < 30; ++round) {
        for (std::size_t i = 0; i < taken.size(); ++i) {
            limit.wait_for_turn();
            limit.take(pieces[i]);
            taken[i] += pieces[i];
        }
    }
    const double total = static_cast<double>(taken[0] + taken[1] + taken[2]);
    EXPECT_NEAR(total / (time.now - start), 500.0 * KiB, 0.02 * 500 * KiB);
}

// Time without takers does not pile up: after a pause only a small reserve is there at once.
TEST(RateLimit, APauseLeavesOnlyASmallReserve) {
    FakeTime time;
    RateLimit limit(1 * MiB, time.clock());
    limit.wait_for_turn();
    limit.take(1);
    time.now += 60;
    std::uint64_t without_waiting = 0;
    const std::size_t sleeps = time.sleeps.size();
    for (int i = 0; i < 100'000 && time.sleeps.size() == sleeps; ++i) {
        limit.wait_for_turn();
        if (time.sleeps.size() != sleeps) break;
        limit.take(4 * KiB);
        without_waiting += 4 * KiB;
    }
    EXPECT_LE(without_waiting, limit.piece_size() + 4 * KiB);
    EXPECT_EQ(limit.piece_size(), 128 * KiB);  // an eighth of a second at 1 MiB/s
}

TEST(RateLimit, AStopEndsTheWait) {
    RateLimit limit(1024);
    limit.wait_for_turn();
    limit.take(100 * MiB);  // a day's worth of debt
    Cancellation stop;
    stop.request();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(limit.wait_for_turn(&stop), Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

// A real hybrid run over loopback, capped: the bundle arrives at the cap's rate, not at the
// network's. (bench/rate-limit measures the cap over 30 s.)
TEST(RateLimitedRun, TheBundleArrivesAtTheCap) {
    const std::string big = random_bytes(3 * MiB / 2, 3);
    FakePatchServer server({{"Data/big.bin", big}, {"a.txt", "a"}});
    TempDir dir;
    RunOptions options;
    options.max_bytes_per_second = 512 * KiB;
    std::optional<TransferStatus> finished;
    options.transfers = [&](const TransferStatus& status) {
        if (status.finished) finished = status;
    };
    const auto start = std::chrono::steady_clock::now();
    patch_from_hybrid(server.url(), dir.path(), false, {}, {}, {}, options);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    EXPECT_TRUE(dir.read("Data/big.bin") == big);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->label, "Downloading bundle");
    // Three seconds of transfer: the average is the cap's, give or take the piece that one
    // read may take beyond it and the machine's load.
    EXPECT_LE(finished->bytes_per_second, 1.08 * 512 * KiB);
    EXPECT_GE(finished->bytes_per_second, 0.7 * 512 * KiB);
    EXPECT_GE(took, 2.8);
}

}  // namespace
}  // namespace patcher::engine
