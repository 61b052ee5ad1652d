// The status text of a download: the rate line's figures, the bytes done of the total and the
// time left.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "patcher_client/app/transfer_text.hpp"

namespace {

using patcher::app::transfer_fraction;
using patcher::app::transfer_status_text;
using patcher::engine::TransferStatus;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t MiB = 1024 * KiB;
constexpr std::uint64_t GiB = 1024 * MiB;

struct TextCase {
    const char* name;
    TransferStatus status;
    std::string text;
};

class TransferText : public ::testing::TestWithParam<TextCase> {};

TEST_P(TransferText, ReadsAsTheWindowShowsIt) {
    EXPECT_EQ(transfer_status_text(GetParam().status), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, TransferText,
    ::testing::Values(
        TextCase{"the_players_example",
                 {"Downloading bundle", 223'975'834, 300 * MiB, 4.0 * MiB, false},
                 "Downloading bundle: 71.2% (213 of 300 MiB) at 4.00 MB/s, 22 s left"},
        // Before the first second there is no rate, so no time either.
        TextCase{"just_started",
                 {"Downloading bundle", 0, 300 * MiB, 0, false},
                 "Downloading bundle: 0.0% (0 of 300 MiB)"},
        // Resumed: the bytes on disk count, the time left is for the rest.
        TextCase{"minutes_left",
                 {"Downloading Data/pack.bin", 1 * GiB, 4 * GiB, 10.0 * MiB, false},
                 "Downloading Data/pack.bin: 25.0% (1.00 of 4.00 GiB) at 10.00 MB/s, "
                 "5 min 08 s left"},
        TextCase{"hours_left",
                 {"Downloading bundle", 0, 20 * GiB, 1.0 * MiB, false},
                 "Downloading bundle: 0.0% (0.0 of 20.0 GiB) at 1.00 MB/s, 5 h 41 min left"},
        // Never "100%" or the whole size before the last byte.
        TextCase{"last_byte_missing",
                 {"Downloading bundle", 300 * MiB - 1, 300 * MiB, 2.0 * MiB, false},
                 "Downloading bundle: 99.9% (299 of 300 MiB) at 2.00 MB/s, 1 s left"},
        TextCase{"finished_shows_the_average",
                 {"Downloading bundle", 300 * MiB, 300 * MiB, 3.5 * MiB, true},
                 "Downloading bundle: 100.0% (300 of 300 MiB) at 3.50 MB/s"},
        TextCase{"small_file_in_kibibytes",
                 {"Downloading Config/Keybinds.cfg", 12 * KiB, 50 * KiB, 0.5 * MiB, false},
                 "Downloading Config/Keybinds.cfg: 24.0% (12.0 of 50.0 KiB) at 0.50 MB/s, 1 s "
                 "left"},
        TextCase{"tiny_file_in_bytes",
                 {"Downloading a.txt", 200, 800, 0, false},
                 "Downloading a.txt: 25.0% (200 of 800 bytes)"},
        // Without a total there is nothing to count down: the rate line's own words.
        TextCase{"unknown_total",
                 {"Downloading bundle", 3 * MiB, 0, 2.4 * MiB, false},
                 "Downloading bundle: 3.0 MB downloaded at 2.40 MB/s"},
        // A crawl would take longer than the text says anything useful about.
        TextCase{"no_time_past_99_hours",
                 {"Downloading bundle", 0, 4 * GiB, 10, false},
                 "Downloading bundle: 0.0% (0.00 of 4.00 GiB) at 0.00 MB/s"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransferText, FractionIsTheStatusTextsShare) {
    EXPECT_EQ(transfer_fraction({"x", 0, 0, 0, false}), std::nullopt);
    EXPECT_DOUBLE_EQ(*transfer_fraction({"x", 3, 4, 0, false}), 0.75);
    EXPECT_DOUBLE_EQ(*transfer_fraction({"x", 5, 4, 0, false}), 1.0);  // a server that sent more
}

}  // namespace
