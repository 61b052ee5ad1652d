// The static layout as a host serves it: objects named in the manifest on request, and a
// manifest whose modification time (half of a static host's ETag) changes exactly when its text
// does, however quickly releases follow each other.
#include "patch_server/static_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "patcher_client/format/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

namespace fs = std::filesystem;

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

class StaticExport : public testing::Test {
  protected:
    StaticExport() {
        dir_.write("client/Data/a.bin", "alpha");
        dir_.write("client/b.txt", "bravo");
    }
    fs::path root() const { return dir_.path() / "client"; }
    fs::path out() const { return dir_.path() / "layout"; }

    void export_now(bool objects) {
        FolderCatalog folder(root(), Compression::store, {});
        export_static_layout(folder, *folder.rescan(), root(), out(), objects, {"127.0.0.1", 8080});
    }

    test::TempDir dir_;
};

TEST_F(StaticExport, TheManifestNamesEachObjectOnlyWhenAsked) {
    for (const bool objects : {false, true}) {
        SCOPED_TRACE(objects);
        export_now(objects);
        const auto manifest = nlohmann::json::parse(test::read_file(out() / "manifest.json"));
        ASSERT_EQ(manifest["files"].size(), 2u);
        for (const auto& entry : manifest["files"]) {
            EXPECT_EQ(entry.contains("object"), objects) << entry.dump();
            if (!objects) continue;
            const std::string object = entry["object"];
            EXPECT_EQ(object, "objects/" + std::string(entry["sha256"]));
            EXPECT_EQ(format::sha256_hex(test::read_file(out() / object)), entry["sha256"]);
        }
    }
}

// Both forms of the manifest: the text and its gzip form, which nginx serves to clients that
// accept it (gzip_static). Each keeps its file while the text stays, and gets a later time when
// it changes.
TEST_F(StaticExport, TheManifestsTimeMovesOnExactlyWhenItsTextChanges) {
    for (const char* name : {"manifest.json", "manifest.json.gz"}) {
        SCOPED_TRACE(name);
        export_now(true);
        const struct stat first = stat_of(out() / name);
        export_now(true);
        const struct stat same = stat_of(out() / name);
        EXPECT_EQ(same.st_ino, first.st_ino) << "an unchanged manifest is left as it is";
        EXPECT_EQ(same.st_mtim.tv_sec, first.st_mtim.tv_sec);
        EXPECT_EQ(same.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

        // Same length, other digest: a static host's tag would not change with the size alone.
        dir_.write("client/b.txt", "BRAVO");
        export_now(true);
        const struct stat changed = stat_of(out() / name);
        if (std::string_view(name) == "manifest.json") {
            EXPECT_EQ(changed.st_size, first.st_size);
        }
        EXPECT_GT(changed.st_mtim.tv_sec, first.st_mtim.tv_sec);
        dir_.write("client/b.txt", "bravo");
        export_now(true);
        EXPECT_GT(stat_of(out() / name).st_mtim.tv_sec, changed.st_mtim.tv_sec);
        EXPECT_EQ(test::gunzip(test::read_file(out() / "manifest.json.gz")),
                  test::read_file(out() / "manifest.json"));
    }
}

// The manifest is written as text straight from the catalog: the bytes are those a JSON writer
// gives for the same list, whatever the names hold.
TEST(ManifestText, IsWhatAJsonWriterWritesForTheSameList) {
    Catalog catalog;
    const std::vector<std::string> names{"plain.bin",
                                         "with space/a b.txt",
                                         "quote\"and\\back",
                                         "ctrl\x01\x1f\t\n.txt",
                                         "\xc3\xa9t\xc3\xa9/\xe2\x82\xac",
                                         "\x7f"};
    for (std::size_t i = 0; i < names.size(); ++i) {
        CatalogEntry entry;
        entry.path = names[i];
        entry.identity.size = i * 1000;
        entry.identity.executable = i % 3 == 0;
        entry.sha256 = format::sha256_hex(names[i]);
        if (i % 2 == 1) {
            entry.chunk_index = std::make_shared<const std::string>("index");
            entry.chunk_index_sha256 = format::sha256_hex("index" + names[i]);
        }
        catalog.entries.push_back(std::move(entry));
    }
    for (const bool objects : {false, true}) {
        nlohmann::json files = nlohmann::json::array();
        for (const CatalogEntry& e : catalog.entries) {
            nlohmann::json entry{{"path", e.path}, {"sha256", e.sha256}, {"size", e.identity.size}};
            if (e.chunk_index) entry["chunk_index"] = e.chunk_index_sha256;
            if (objects) entry["object"] = "objects/" + e.sha256;
            if (e.identity.executable) entry["executable"] = true;
            files.push_back(std::move(entry));
        }
        const std::string written = nlohmann::json{{"files", files}}.dump();
        EXPECT_EQ(catalog_manifest_json(catalog, objects), written);
    }
    EXPECT_EQ(catalog_manifest_json(Catalog{}), R"({"files":[]})");
}

}  // namespace
}  // namespace patcher::server
