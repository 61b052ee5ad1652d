// The command line under pressure: a manifest of millions of entries, memory that runs out,
// and a token that cannot be sent. Each ends in one line, and memory stays proportionate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

using patcher::test::FakePatchServer;
using patcher::test::ProcessResult;
using patcher::test::run_process;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string CLIENT = std::string(PATCHER_BIN_DIR) + "/" + PATCHER_CLIENT_NAME;

// About size bytes of manifest whose entries are as small as entries get.
std::string manifest_of_tiny_entries(std::size_t size) {
    const std::string entry = R"({"path": "a", "sha256": ""})";
    std::string body = R"({"files": [)";
    body.reserve(size + 64);
    while (body.size() < size) {
        if (body.size() > 11) body += ", ";
        body += entry;
    }
    body += "]}";
    return body;
}

class CliLimits : public ::testing::Test {
  protected:
    TempDir root;
    FakePatchServer server;

    void SetUp() override {
        server.override_reply("/file", ScriptedReply::status_only(404, "Not Found"));
    }

    ProcessResult run(std::uint64_t address_space = 0) {
        return run_process(
            CLIENT,
            {"--server", server.url(), "--root", root.path().string(), "--mode", "manifest"}, {},
            address_space);
    }
};

TEST_F(CliLimits, ManifestMemoryStaysWithinFourTimesItsSize) {
    server.set_manifest_body(manifest_of_tiny_entries(1000));
    const ProcessResult small = run();
    ASSERT_EQ(small.err, "Failed to contact server: HTTP Error 404: Not Found\n");

    const std::string body = manifest_of_tiny_entries(std::size_t{64} << 20);
    server.set_manifest_body(body);
    const ProcessResult large = run();
    EXPECT_EQ(large.err, "Failed to contact server: HTTP Error 404: Not Found\n");
    const long grown_kib = large.max_rss_kib - small.max_rss_kib;
    EXPECT_LE(grown_kib, static_cast<long>(4 * body.size() / 1024))
        << "peak " << large.max_rss_kib << " KiB against " << small.max_rss_kib << " KiB";
}

TEST_F(CliLimits, RunningOutOfMemoryEndsInOneLine) {
#ifdef _WIN32
    GTEST_SKIP()
        << "no address-space limit on Windows (and Wine does not enforce a job's memory limit)";
#endif
    server.set_manifest_body(manifest_of_tiny_entries(std::size_t{64} << 20));
    // Enough to start (the libraries' mappings and a few threads), too little for the manifest.
    const ProcessResult result = run(std::uint64_t{260} << 20);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.err, "Patching failed: Out of memory\n");
}

TEST_F(CliLimits, TokenThatCannotBeSentIsNeverPrinted) {
    server.set_manifest_body(R"({"files": []})");
    for (const std::string token : {"secret-token-1\n", "secret\rtoken-2"}) {
        const ProcessResult result = run_process(
            CLIENT, {"--server", server.url(), "--root", root.path().string(), "--token", token});
        EXPECT_EQ(result.exit_code, 1);
        EXPECT_THAT(result.err, HasSubstr("X-Patcher-Token"));
        EXPECT_THAT(result.err + result.out, Not(HasSubstr("secret")));
    }
}

}  // namespace
