// A run stopped between the last byte of a download and its rename leaves a partial file that
// already holds the whole length; it may also be an older version of the same length. Its
// ranged request gets 416, and the next run fetches the file whole instead of trusting bytes
// that nothing has checked (a bundle has no digest to check them against).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "patcher_client/engine/runs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_zip;
using patcher::test::TempDir;

std::string pattern(std::size_t size, char seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i * 31);
    return text;
}

enum class Mode { manifest, hybrid, bundle };

void run(Mode mode, const FakePatchServer& server, const fs::path& root) {
    switch (mode) {
        case Mode::manifest:
            return patch_from_manifest(server.url(), root, false, {}, {});
        case Mode::hybrid:
            return patch_from_hybrid(server.url(), root, false, {}, {});
        case Mode::bundle:
            return patch_from_bundle(server.url(), root, false, {}, {});
    }
}

TEST(CrashWindow, FullLengthPartialIsFetchedAgainWhole) {
    const std::string current = pattern(3000, 1);
    const std::string older = pattern(3000, 2);  // same length, other bytes
    // What a bundle of that one file looks like on the wire, for the bundle's partial file.
    const auto bundle_of = [](const std::string& data) {
        return make_zip({{"Data/big.bin", data}});
    };
    struct Row {
        const char* name;
        Mode mode;
        std::string partial_name;
        std::string partial;
        std::string request_path;
    };
    const Row rows[] = {
        {"manifest_current", Mode::manifest, "Data/big.bin.tmp", current, "/file"},
        {"manifest_older", Mode::manifest, "Data/big.bin.tmp", older, "/file"},
        {"hybrid_older_bundle", Mode::hybrid, "_patch_bundle.zip.tmp", bundle_of(older), "/bundle"},
        {"full_bundle_older_bundle", Mode::bundle, "_patch_bundle.zip.tmp", bundle_of(older),
         "/bundle"},
    };
    for (const Row& row : rows) {
        FakePatchServer server({{"Data/big.bin", current}});
        TempDir root;
        root.write("Data/big.bin", "old");
        root.write(row.partial_name, row.partial);

        run(row.mode, server, root.path());

        EXPECT_EQ(root.read("Data/big.bin"), current) << row.name;
        EXPECT_FALSE(root.exists(row.partial_name)) << row.name;
        const auto requests = server.requests_to(row.request_path);
        ASSERT_EQ(requests.size(), 2u) << row.name;
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(row.partial.size()) + "-")
            << row.name;
        EXPECT_FALSE(requests[1].header("Range")) << row.name;
    }
}

}  // namespace
