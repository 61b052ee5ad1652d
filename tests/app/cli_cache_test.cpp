// The command line and the digest cache: --verify reads every file whatever the cache says, and
// the cache takes no time from the program's clock, so a run whose clock was set back or forward
// (libfaketime) finds every change, and the run after it nothing more.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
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
using patcher::test::FakePatchServer;
using patcher::test::ProcessResult;
using patcher::test::random_bytes;
using patcher::test::run_process;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::write_file;
using ::testing::HasSubstr;

const std::string CLIENT = std::string(PATCHER_BIN_DIR) + "/" + PATCHER_CLIENT_NAME;
const fs::path FAKETIME = "/usr/bin/faketime";
using Tree = std::map<std::string, std::string>;
const Tree RELEASE{{"a.bin", random_bytes(40000, 1)}, {"b.bin", random_bytes(40000, 2)}};

platform::FileInfo status_of(const fs::path& file) {
    std::error_code ec;
    return *platform::status(file, ec);
}

// New bytes of the same length, written in place, with the file's times put back.
void change_unseen_by_its_times(const fs::path& file, std::uint64_t seed) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string bytes = random_bytes(static_cast<std::size_t>(st.st_size), seed);
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

class CliCache : public ::testing::Test {
  protected:
    FakePatchServer server{RELEASE};
    TempDir root;

    void SetUp() override {
        for (const auto& [rel, content] : RELEASE) root.write(rel, content);
        // The files' last change well behind the file system's clock: nothing racy.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::vector<std::string> args(std::vector<std::string> extra = {}) const {
        std::vector<std::string> all{"--server",           server.url(), "--root",
                                     root.path().string(), "--token",    ""};
        all.insert(all.end(), extra.begin(), extra.end());
        return all;
    }
    ProcessResult run(std::vector<std::string> extra = {}) const {
        return run_process(CLIENT, args(std::move(extra)));
    }
};

TEST_F(CliCache, VerifyFetchesWhatTheCacheWronglyHoldsForUpToDate) {
    ASSERT_EQ(run().exit_code, 0);
    // Bytes that changed behind the file system's back (a failing disk), and a cache that holds
    // the old digest for what the file is now.
    change_unseen_by_its_times(root.path() / "a.bin", 9);
    std::vector<detail::CacheEntry> entries;
    for (const auto& [rel, content] : RELEASE) {
        const platform::FileInfo info = status_of(root.path() / rel);
        entries.push_back({detail::name_hash(rel), detail::stamp_of(info), info.changed_ns + 1,
                           *detail::digest_from_hex(sha256_hex(content))});
    }
    write_file(state_file_path(root.path(), DIGEST_CACHE_NAME),
               detail::encode_cache_entries(entries));

    const ProcessResult trusted = run();
    EXPECT_EQ(trusted.out, "Local files are already up to date; nothing to download.\n");
    const ProcessResult verified = run({"--verify"});
    EXPECT_EQ(verified.exit_code, 0) << verified.err;
    EXPECT_THAT(verified.out, HasSubstr("1 files need update; requesting bundle..."));
    EXPECT_EQ(snapshot_tree(root.path()), RELEASE);
    EXPECT_EQ(server.requests_to("/bundle").back().body, R"({"files": ["a.bin"]})");
}

TEST_F(CliCache, AClockSetBackOrForwardChangesNothingItFinds) {
    if (!fs::exists(FAKETIME)) GTEST_SKIP() << "faketime (libfaketime) is not installed";
    ASSERT_EQ(run().exit_code, 0);
    for (const std::string shift : {"-400d", "+400d"}) {
        SCOPED_TRACE(shift);
        change_unseen_by_its_times(root.path() / "a.bin", shift == "-400d" ? 11 : 12);
        // libfaketime comes before the address sanitizer's runtime in a sanitized build: the
        // sanitizer is told to accept that.
        const char* asan = std::getenv("ASAN_OPTIONS");
        std::vector<std::string> shifted{"ASAN_OPTIONS=" + std::string(asan ? asan : "") +
                                             (asan ? ":" : "") + "verify_asan_link_order=0",
                                         FAKETIME.string(), "-f", shift, CLIENT};
        for (const std::string& arg : args()) shifted.push_back(arg);
        const ProcessResult faked = run_process("/usr/bin/env", shifted);
        EXPECT_EQ(faked.exit_code, 0) << faked.err;
        EXPECT_THAT(faked.out, HasSubstr("1 files need update; requesting bundle..."));
        EXPECT_EQ(server.requests_to("/bundle").back().body, R"({"files": ["a.bin"]})");
        EXPECT_EQ(snapshot_tree(root.path()), RELEASE);

        // What the run under the other clock wrote leads the next one neither way.
        change_unseen_by_its_times(root.path() / "b.bin", shift == "-400d" ? 13 : 14);
        const ProcessResult after = run();
        EXPECT_EQ(after.exit_code, 0) << after.err;
        EXPECT_EQ(server.requests_to("/bundle").back().body, R"({"files": ["b.bin"]})");
        EXPECT_EQ(snapshot_tree(root.path()), RELEASE);
        EXPECT_EQ(run().out, "Local files are already up to date; nothing to download.\n");
    }
}

}  // namespace
