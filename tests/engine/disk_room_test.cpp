// The room a patch needs, worked out from the manifest's sizes before anything is downloaded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "patcher_client/engine/disk_room.hpp"

namespace {

using namespace patcher::engine::detail;

constexpr std::uint64_t MiB = 1 << 20;

// Builds one file of a group: old is the size of the copy already in place, 0 for a new file, and
// partial the bytes a previous attempt left behind.
NeededFile file(std::uint64_t size, std::uint64_t old, std::uint64_t partial,
                bool patched = false) {
    NeededFile f;
    f.size = size;
    f.old = old;
    f.partial = partial;
    f.patched = patched;
    return f;
}

// The expected peaks add each file's growth to the old copies that stand beside new ones. With two
// at a time, replacements of 4, 1 and 2 MiB grow by nothing and need the two largest old copies, 4
// + 2 = 6 MiB.
TEST(DiskNeed, CountsEveryGrowthAndTheOldCopiesBesideTheFilesOnTheirWay) {
    struct Row {
        const char* name;
        std::vector<WriteGroup> groups;
        std::uint64_t download;
        std::uint64_t peak;
    };
    // Each group lists its files, then how many are written at once, then the bytes of members
    // that may be on their way. Groups add up: 2 over 2 MiB needs 2, 3 over 1 MiB needs 2 + 1,
    // together 5.
    const std::vector<Row> rows = {
        {"nothing", {}, 0, 0},
        {"new files: their sizes",
         {{{file(3 * MiB, 0, 0), file(2 * MiB, 0, 0)}, 1, 0}},
         5 * MiB,
         5 * MiB},
        // A file replaced by one as large stands beside its old copy until it is in place.
        {"replaced, one at a time: the largest old copy",
         {{{file(4 * MiB, 4 * MiB, 0), file(MiB, MiB, 0)}, 1, 0}},
         5 * MiB,
         4 * MiB},
        {"replaced, two at a time: the two largest",
         {{{file(4 * MiB, 4 * MiB, 0), file(MiB, MiB, 0), file(2 * MiB, 2 * MiB, 0)}, 2, 0}},
         7 * MiB,
         6 * MiB},
        {"grown: the growth, and the old part beside",
         {{{file(5 * MiB, 2 * MiB, 0)}, 1, 0}},
         5 * MiB,
         5 * MiB},
        {"shrunk: the new size while it is written", {{{file(MiB, 6 * MiB, 0)}, 1, 0}}, MiB, MiB},
        {"a partial file already holds part of it",
         {{{file(8 * MiB, 0, 3 * MiB)}, 1, 0}},
         5 * MiB,
         5 * MiB},
        {"members on their way, no more than the group brings",
         {{{file(MiB, 0, 0)}, 1, 8 * MiB}},
         MiB,
         2 * MiB},
        {"groups at the same time",
         {{{file(2 * MiB, 2 * MiB, 0)}, 1, 0}, {{file(3 * MiB, MiB, 0)}, 1, 0}},
         5 * MiB,
         5 * MiB},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const DiskNeed need = disk_need(row.groups);
        EXPECT_EQ(need.download, row.download);
        EXPECT_EQ(need.peak, row.peak);
        EXPECT_FALSE(need.patches);
    }
    // Files patched from their old copy take their whole size on disk; what they download is at
    // most that.
    const DiskNeed patched =
        disk_need({{{file(4 * MiB, 4 * MiB, 0, true), file(MiB, 0, 0)}, 2, 0}});
    EXPECT_EQ(patched.download, 5 * MiB);
    // The new file grows the folder by 1 MiB and the patched one keeps its 4 MiB old copy beside
    // it, so 1 + 4 = 5.
    EXPECT_EQ(patched.peak, 5 * MiB);
    EXPECT_TRUE(patched.patches);
    EXPECT_EQ(patched.files, 2u);
}

TEST(DiskNeed, SizesReadInPowersOf1024WithOneDecimal) {
    // The unit is chosen after rounding: one byte less than 1 MiB would round to 1024.0 KiB, so it
    // moves up to 1.0 MiB. Below 1024 the count is printed whole, without a decimal.
    const std::pair<std::uint64_t, const char*> rows[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {MiB - 1, "1.0 MiB"},
        {MiB * 5 / 2, "2.5 MiB"},
        {static_cast<std::uint64_t>(5.2 * 1024 * MiB), "5.2 GiB"},
        {std::uint64_t{3} << 40, "3.0 TiB"},
    };
    for (const auto& [bytes, text] : rows) EXPECT_EQ(format_size(bytes), text) << bytes;
}

}  // namespace
