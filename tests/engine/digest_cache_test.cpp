// The digest cache on its own: when an entry still tells what a file holds, and what becomes of
// a cache file that is damaged or written by another format version.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/engine/digest_cache.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using namespace patcher::engine::detail;
using patcher::test::read_file;
using patcher::test::sha256_hex;
using patcher::test::TempDir;
using patcher::test::write_file;

constexpr std::int64_t SECOND = 1'000'000'000;

CacheEntry entry_checked_at(std::int64_t checked_ns) {
    CacheEntry entry;
    entry.name_hash = name_hash("Data/a.bin");
    entry.stamp = {4096,
                   1'700'000'000 * SECOND + 123'456'789,
                   1'700'000'000 * SECOND + 223'456'789,
                   {2049, 131'073}};
    entry.checked_ns = checked_ns;
    entry.digest = *digest_from_hex(sha256_hex("a"));
    return entry;
}

// Every field of the file's status takes part, and a file whose times do not lie before the
// moment it was checked may have changed again in that same tick of the clock.
TEST(DigestCacheEntries, HoldOnlyForTheSameFileCheckedAfterItsLastChange) {
    const CacheEntry base = entry_checked_at(1'700'000'001 * SECOND);
    struct Row {
        const char* name;
        void (*change)(FileStamp&, std::int64_t& checked);
        bool same_file;  // the entry recorded this very status (only its check time differs)
        bool holds;
    };
    const Row rows[] = {
        {"unchanged", [](FileStamp&, std::int64_t&) {}, true, true},
        {"another size", [](FileStamp& s, std::int64_t&) { s.size += 1; }, false, false},
        {"modified a nanosecond later", [](FileStamp& s, std::int64_t&) { s.modified_ns += 1; },
         false, false},
        {"modified earlier (clock set back)",
         [](FileStamp& s, std::int64_t&) { s.modified_ns -= SECOND; }, false, false},
        {"changed (touched back, renamed, chmod)",
         [](FileStamp& s, std::int64_t&) { s.changed_ns += 1; }, false, false},
        {"another inode", [](FileStamp& s, std::int64_t&) { s.identity.index += 1; }, false, false},
        {"another device", [](FileStamp& s, std::int64_t&) { s.identity.device += 1; }, false,
         false},
        {"modified in the tick it was checked",
         [](FileStamp& s, std::int64_t& checked) { checked = s.modified_ns; }, true, false},
        {"changed in the tick it was checked",
         [](FileStamp& s, std::int64_t& checked) { checked = s.changed_ns; }, true, false},
        {"checked before its last change",
         [](FileStamp& s, std::int64_t& checked) { checked = s.changed_ns - 1; }, true, false},
        {"checked one tick after its change",
         [](FileStamp& s, std::int64_t& checked) { checked = s.changed_ns + 1; }, true, true},
        {"whole seconds, checked a second later",
         [](FileStamp& s, std::int64_t& checked) {
             s.modified_ns = s.changed_ns = 1'700'000'000 * SECOND;
             checked = s.changed_ns + SECOND;
         },
         true, false},
        {"whole seconds, checked three seconds later",
         [](FileStamp& s, std::int64_t& checked) {
             s.modified_ns = s.changed_ns = 1'700'000'000 * SECOND;
             checked = s.changed_ns + 3 * SECOND;
         },
         true, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        CacheEntry entry = base;
        FileStamp now = entry.stamp;
        row.change(now, entry.checked_ns);
        if (row.same_file) entry.stamp = now;
        EXPECT_EQ(entry_holds(entry, now), row.holds);
    }
}

TEST(DigestCacheFile, ReadsBackWhatWasWrittenAndRefusesAnythingElse) {
    std::vector<CacheEntry> entries{entry_checked_at(1'700'000'005 * SECOND),
                                    entry_checked_at(WRITTEN_BY_THIS_RUN)};
    entries[1].name_hash = name_hash("b");
    const std::string bytes = encode_cache_entries(entries);

    const std::int64_t file_time = 1'700'000'009 * SECOND;
    const std::optional<std::vector<CacheEntry>> read = decode_cache_file(bytes, file_time);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[0], entries[0]);
    // A file the run installed was checked when the cache itself was written.
    EXPECT_EQ((*read)[1].checked_ns, file_time);
    EXPECT_EQ(decode_cache_file(encode_cache_entries({}), file_time)->size(), 0u);

    struct Row {
        const char* name;
        std::string bytes;
    };
    std::string flipped = bytes;
    flipped[40] = static_cast<char>(flipped[40] ^ 1);
    std::string other_version = bytes;
    other_version[16] = 2;
    std::string more_entries = bytes;
    more_entries[24] = 3;
    const Row rows[] = {
        {"empty", ""},
        {"not a cache", "{\"files\": []}\n"},
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"cut in the header", bytes.substr(0, 20)},
        {"a byte changed", flipped},
        {"another format version", other_version},
        {"a count that does not fit", more_entries},
        {"bytes after the end", bytes + "x"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(decode_cache_file(row.bytes, file_time), std::nullopt);
    }
}

// A cache written by one run answers the next for the files whose status it recorded, by
// position or, when the list moved, by name; it is not written again when nothing changed.
class DigestCacheFolder : public ::testing::Test {
  protected:
    TempDir dir;
    void SetUp() override {
        fs::create_directories(state_file_path(dir.path(), "x").parent_path());
    }

    platform::FileInfo status(const std::string& rel) const {
        std::error_code ec;
        return *platform::status(dir.path() / rel, ec);
    }
    // Gives the file a modification time well before now, and waits until the file system's
    // clock has passed its change time, so that an entry made from now on is not racy.
    void age(const std::string& rel) const {
        const fs::path file = dir.path() / rel;
        fs::last_write_time(file, fs::last_write_time(file) - std::chrono::hours(1));
        const fs::path probe = dir.path() / "clock-probe";
        for (int i = 0; i < 1000; ++i) {
            write_file(probe, "");
            if (status("clock-probe").modified_ns > status(rel).changed_ns) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        fs::remove(probe);
    }
};

TEST_F(DigestCacheFolder, AnswersTheNextRunAndStaysUntouchedWhenNothingChanged) {
    dir.write("a.txt", "alpha");
    dir.write("b.txt", "beta");
    age("a.txt");
    age("b.txt");
    const std::vector<std::string> names{"a.txt", "b.txt"};
    const auto name_of = [&](std::size_t i) { return names[i]; };
    {
        DigestCache cache(dir.path(), false);
        cache.hashed(0, "a.txt", status("a.txt"), sha256_hex("alpha"));
        cache.hashed(1, "b.txt", status("b.txt"), sha256_hex("beta"));
        cache.save(2, name_of);
    }
    const fs::path file = state_file_path(dir.path(), DIGEST_CACHE_NAME);
    ASSERT_TRUE(fs::exists(file));
    const auto written = fs::last_write_time(file);
    {
        DigestCache cache(dir.path(), false);
        EXPECT_EQ(cache.matches(0, "a.txt", status("a.txt"), sha256_hex("alpha")), true);
        EXPECT_EQ(cache.matches(0, "a.txt", status("a.txt"), sha256_hex("other")), false);
        // The list moved: b.txt is found by its name at another position.
        EXPECT_EQ(cache.matches(5, "b.txt", status("b.txt"), sha256_hex("beta")), true);
        EXPECT_EQ(cache.matches(0, "c.txt", status("a.txt"), sha256_hex("alpha")), std::nullopt);
        // With verify, nothing is known.
        DigestCache verify(dir.path(), true);
        EXPECT_EQ(verify.matches(0, "a.txt", status("a.txt"), sha256_hex("alpha")), std::nullopt);
        cache.save(2, name_of);
    }
    EXPECT_EQ(fs::last_write_time(file), written);
    EXPECT_EQ(patcher::test::state_folder_entries(dir.path()), std::vector<std::string>{"digests"})
        << "the temporary was left behind";

    // A changed file is not known, and once it is hashed again the cache is rewritten.
    dir.write("a.txt", "ALPHA");
    age("a.txt");
    {
        DigestCache cache(dir.path(), false);
        EXPECT_EQ(cache.matches(0, "a.txt", status("a.txt"), sha256_hex("alpha")), std::nullopt);
        cache.hashed(0, "a.txt", status("a.txt"), sha256_hex("ALPHA"));
        cache.save(2, name_of);
    }
    DigestCache cache(dir.path(), false);
    EXPECT_EQ(cache.matches(0, "a.txt", status("a.txt"), sha256_hex("ALPHA")), true);
    EXPECT_EQ(cache.matches(1, "b.txt", status("b.txt"), sha256_hex("beta")), true);
}

TEST_F(DigestCacheFolder, ADamagedOrForeignFileIsIgnoredAndWrittenAnew) {
    dir.write("a.txt", "alpha");
    age("a.txt");
    const fs::path file = state_file_path(dir.path(), DIGEST_CACHE_NAME);
    const auto name_of = [](std::size_t) { return std::string("a.txt"); };
    {
        DigestCache cache(dir.path(), false);
        cache.hashed(0, "a.txt", status("a.txt"), sha256_hex("alpha"));
        cache.save(1, name_of);
    }
    const std::string good = read_file(file);
    std::string foreign = good;
    foreign[16] = 9;
    for (const std::string& bad : {good.substr(0, good.size() / 2), foreign, std::string("junk")}) {
        write_file(file, bad);
        {
            DigestCache cache(dir.path(), false);
            EXPECT_EQ(cache.matches(0, "a.txt", status("a.txt"), sha256_hex("alpha")),
                      std::nullopt);
            cache.hashed(0, "a.txt", status("a.txt"), sha256_hex("alpha"));
            cache.save(1, name_of);
        }
        EXPECT_NE(read_file(file), bad);
        DigestCache rebuilt(dir.path(), false);
        EXPECT_EQ(rebuilt.matches(0, "a.txt", status("a.txt"), sha256_hex("alpha")), true);
    }
}

}  // namespace
