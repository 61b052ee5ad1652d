// The manifest's text as it arrives: asked for in gzip, kept once a run accepted it, and asked
// for again with its ETag, so that an unchanged release costs a 304. Every other request still
// asks for an unencoded body.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/manifest_fetch.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_manifest;
using patcher::test::RunMode;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::state_folder_entries;
using patcher::test::TempDir;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Tree = std::map<std::string, std::string>;
const Tree RELEASE{{"a.txt", "alpha\n"}, {"Data/b.bin", std::string(5000, 'b')}};

class ManifestTransfer : public ::testing::TestWithParam<RunMode> {
  protected:
    TempDir dir;
    FakePatchServer server{RELEASE};
    void SetUp() override { server.set_manifest_validators(true); }
    std::optional<std::string> run() {
        return patcher::test::failure_of_run(GetParam(), server.url(), dir.path(), false, {});
    }
    std::vector<patcher::test::RecordedRequest> manifests() const {
        return server.requests_to("/manifest");
    }
};

TEST_P(ManifestTransfer, TravelsInGzipAndOnlyWhenItChanged) {
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_EQ(snapshot_tree(dir.path()), RELEASE);
    ASSERT_EQ(manifests().size(), 1u);
    EXPECT_EQ(manifests()[0].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(manifests()[0].header_count("If-None-Match"), 0u);
    for (const auto& request : server.requests()) {
        if (request.path != "/manifest") {
            EXPECT_EQ(request.header("Accept-Encoding"), "identity") << request.target;
        }
    }
    const std::string etag = "\"" + sha256_hex(make_manifest(RELEASE)) + "\"";

    // Unchanged: a 304, and the kept text decides.
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    ASSERT_EQ(manifests().size(), 1u);
    EXPECT_EQ(manifests()[0].header("If-None-Match"), etag);
    EXPECT_EQ(server.requests().size(), 1u);  // nothing else: every file is up to date

    // A new release comes whole, and replaces the kept copy.
    Tree next = RELEASE;
    next["a.txt"] = "alpha, second release\n";
    server.set_files(next);
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_EQ(snapshot_tree(dir.path()), next);
    EXPECT_EQ(manifests().at(0).header("If-None-Match"), etag);
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_EQ(manifests().at(0).header("If-None-Match"),
              "\"" + sha256_hex(make_manifest(next)) + "\"");
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_P(ManifestTransfer, AKeptCopyThatWentBadIsFetchedAgainWhole) {
    ASSERT_EQ(run(), std::nullopt);
    patcher::test::write_file(state_file_path(dir.path(), KEPT_MANIFEST_NAME), R"({"files": []})");
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    ASSERT_EQ(manifests().size(), 2u);
    EXPECT_EQ(manifests()[0].header_count("If-None-Match"), 1u);
    EXPECT_EQ(manifests()[1].header_count("If-None-Match"), 0u);
    EXPECT_EQ(snapshot_tree(dir.path()), RELEASE);
}

TEST_P(ManifestTransfer, OnlyAnAcceptedManifestWithATagIsKept) {
    server.set_manifest_body(R"({"files": [{"sha256": "no path"}]})");
    EXPECT_NE(run(), std::nullopt);
    EXPECT_THAT(state_folder_entries(dir.path()), ElementsAre("lock"));

    server.set_manifest_body(std::nullopt);
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_EQ(manifests().back().header_count("If-None-Match"), 0u);
    EXPECT_THAT(state_folder_entries(dir.path()),
                ElementsAre("digests", "lock", "manifest", "manifest-tag"));

    // A server that stops sending tags leaves nothing to ask with.
    server.set_manifest_validators(false);
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_THAT(state_folder_entries(dir.path()), ElementsAre("digests", "lock"));
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    EXPECT_EQ(manifests().at(0).header_count("If-None-Match"), 0u);
}

// A tag means something only to the server that gave it: the same folder patched from another
// server asks that one without it (and keeps its answer instead).
TEST_P(ManifestTransfer, AKeptTagGoesOnlyToTheServerThatGaveIt) {
    ASSERT_EQ(run(), std::nullopt);
    FakePatchServer other{RELEASE};
    other.set_manifest_validators(true);
    ASSERT_EQ(patcher::test::failure_of_run(GetParam(), other.url(), dir.path(), false, {}),
              std::nullopt);
    ASSERT_EQ(other.requests_to("/manifest").size(), 1u);
    EXPECT_EQ(other.requests_to("/manifest")[0].header_count("If-None-Match"), 0u);

    // The kept copy is now the other server's: the first is asked without a tag too.
    server.clear_requests();
    ASSERT_EQ(run(), std::nullopt);
    ASSERT_EQ(manifests().size(), 1u);
    EXPECT_EQ(manifests()[0].header_count("If-None-Match"), 0u);
    EXPECT_EQ(snapshot_tree(dir.path()), RELEASE);
}

INSTANTIATE_TEST_SUITE_P(Runs, ManifestTransfer,
                         ::testing::Values(RunMode::manifest, RunMode::hybrid),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

// The text a run parses is the manifest's bytes as published, decoded from gzip or reused.
TEST(ManifestText, IsTheTextAsPublishedWhetherFetchedOrReused) {
    TempDir dir;
    fs::create_directories(state_file_path(dir.path(), "x").parent_path());
    FakePatchServer server(RELEASE);
    server.set_manifest_validators(true);
    const std::string published = make_manifest(RELEASE);
    QueueRetryContext context;
    const ManifestText first =
        fetch_manifest_text(server.url("/manifest"), {}, context, {}, dir.path());
    EXPECT_EQ(first.text, published);
    EXPECT_FALSE(first.reused);
    EXPECT_EQ(first.etag, "\"" + sha256_hex(published) + "\"");
    keep_manifest(dir.path(), first);
    const ManifestText again =
        fetch_manifest_text(server.url("/manifest"), {}, context, {}, dir.path());
    EXPECT_EQ(again.text, published);
    EXPECT_TRUE(again.reused);
}

}  // namespace
