// A run stopped between the last byte of a download and its rename leaves a partial file that
// already holds the whole length. The next run finishes it without a transfer; if the server's
// file has meanwhile changed to one of the same length, the digest check fails that run and the
// one after fetches the file whole.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "patcher_client/engine/runs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::TempDir;
using ::testing::ElementsAre;
using ::testing::Optional;

std::string pattern(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 31);
    return text;
}

TEST(CrashWindow, CompletePartialFileIsFinishedWithoutATransfer) {
    const std::string content = pattern(3000, 1);
    FakePatchServer server({{"Data/big.bin", content}});
    TempDir root;
    root.write("Data/big.bin", "old");
    root.write("Data/big.bin.tmp", content);

    std::vector<std::string> lines;
    patch_from_manifest(server.url(), root.path(), false, {},
                        [&](const std::string& line) { lines.push_back(line); });

    EXPECT_EQ(root.read("Data/big.bin"), content);
    EXPECT_FALSE(root.exists("Data/big.bin.tmp"));
    const auto files = server.requests_to("/file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_THAT(files[0].header("Range"), Optional(std::string("bytes=3000-")));
    EXPECT_THAT(lines, ElementsAre("Downloading Data/big.bin...",
                                   "Downloading Data/big.bin: 100.0% at 0.00 MB/s",
                                   "Patch complete.", "Updated or created files: 1"));
}

TEST(CrashWindow, StalePartialOfTheSameLengthFailsOneRunThenHeals) {
    const std::string content = pattern(3000, 1);
    FakePatchServer server({{"Data/big.bin", content}});
    TempDir root;
    root.write("Data/big.bin.tmp", pattern(3000, 2));  // an older version of the same length

    try {
        patch_from_manifest(server.url(), root.path(), false, {}, {});
        FAIL() << "the stale partial file was accepted";
    } catch (const PatchError& e) {
        EXPECT_STREQ(e.what(), "Content of Data/big.bin does not match the manifest's digest");
    }
    server.clear_requests();
    patch_from_manifest(server.url(), root.path(), false, {}, {});
    EXPECT_EQ(root.read("Data/big.bin"), content);
    const auto files = server.requests_to("/file");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_FALSE(files[0].header("Range"));
}

}  // namespace
