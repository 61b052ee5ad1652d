// Runs and the disk: a patch that cannot fit ends before anything is downloaded, and a hybrid
// run never holds its bundle beside the files it brings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/runs.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::random_bytes;
using patcher::test::read_file;
using patcher::test::RunMode;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::write_file;
using ::testing::IsEmpty;

using Tree = std::map<std::string, std::string>;

// The manifest patch-server writes: every entry with its size.
std::string manifest_with_sizes(const Tree& files) {
    std::string body = R"({"files": [)";
    for (const auto& [path, content] : files) {
        if (body.back() != '[') body += ", ";
        body += R"({"path": ")" + path + R"(", "sha256": ")" + sha256_hex(content) +
                R"(", "size": )" + std::to_string(content.size()) + "}";
    }
    return body + "]}";
}

class SmallDisk : public ::testing::TestWithParam<RunMode> {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
        fs::create_directories(disk());
        if (::mount("tmpfs", disk().c_str(), "tmpfs", 0, "size=6m") != 0) {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_) ::umount2(disk().c_str(), MNT_DETACH);
    }
    fs::path disk() const { return sandbox_.path() / "disk"; }

    TempDir sandbox_;
    bool mounted_ = false;
};

TEST_P(SmallDisk, APatchThatCannotFitEndsBeforeAnyDownload) {
    const fs::path game = disk() / "game";
    fs::create_directories(game);
    const std::string old_pack = random_bytes(1 << 20, 3);
    write_file(game / "pack.bin", old_pack);
    const Tree release{{"pack.bin", random_bytes(1 << 20, 4)},
                       {"new.bin", random_bytes(9 << 20, 5)}};
    FakePatchServer server(release);
    server.set_manifest_body(manifest_with_sizes(release));

    std::vector<std::string> lines;
    const std::optional<std::string> failure =
        patcher::test::failure_of_run(GetParam(), server.url(), game, false,
                                      [&](const std::string& line) { lines.push_back(line); });
    ASSERT_TRUE(failure);
    EXPECT_TRUE(std::regex_match(*failure, std::regex("Not enough free space in " + game.string() +
                                                      ": the patch needs 1[01]\\.0 MiB, "
                                                      "[0-9]\\.[0-9] MiB are free\\.")))
        << *failure;
    EXPECT_THAT(lines, ::testing::ElementsAre("Download size: 10.0 MiB in 2 files"));
    EXPECT_THAT(server.requests_to("/bundle"), IsEmpty());
    EXPECT_THAT(server.requests_to("/file"), IsEmpty());
    EXPECT_EQ(snapshot_tree(game), (Tree{{"pack.bin", old_pack}}));
}

INSTANTIATE_TEST_SUITE_P(Runs, SmallDisk, ::testing::Values(RunMode::manifest, RunMode::hybrid),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

// Bytes of every file below root but the state folder, partial files included.
std::uintmax_t bytes_below(const fs::path& root) {
    std::uintmax_t total = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename() == ".patcher") {
            it.disable_recursion_pending();
            continue;
        }
        std::error_code size_error;
        const std::uintmax_t size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
        if (!size_error) total += size;
    }
    return total;
}

// Every file of an installed client replaced by a new release: at no moment does the folder hold
// more than the old files and the members on their way into place (a bundle beside the files
// would double it).
TEST(HybridDisk, TheBundleNeverLiesBesideItsFiles) {
    TempDir dir;
    Tree release;
    fs::create_directories(dir.path() / "Data");
    for (int i = 0; i < 24; ++i) {
        const std::string rel = "Data/pack" + std::to_string(i) + ".bin";
        write_file(dir.path() / rel, random_bytes(1 << 20, 1000 + i));
        release[rel] = random_bytes(1 << 20, 2000 + i);
    }
    FakePatchServer server(release);
    server.set_manifest_body(manifest_with_sizes(release));
    const std::uintmax_t before = bytes_below(dir.path());

    std::atomic<bool> done = false;
    std::uintmax_t peak = before;
    std::thread watcher([&] {
        while (!done) peak = std::max(peak, bytes_below(dir.path()));
    });
    patcher::test::run_mode(RunMode::hybrid, server.url(), dir.path(), false, {});
    done = true;
    watcher.join();

    EXPECT_EQ(snapshot_tree(dir.path()), release);
    const std::uintmax_t extra = peak - before;
    // The members written but not yet in place (a few MiB), and the one being written.
    EXPECT_LE(extra, std::uintmax_t{9} << 20);
    EXPECT_LT(extra, (std::uintmax_t{24} << 20) / 2);
}

}  // namespace
