/*
 * Checks how a published folder is turned into a catalog, and which paths may be served from it. A
 * fixture builds a folder that mixes ordinary files with links, a pipe and unusable names, and the
 * tests compare scans of it with the known contents. Rescans are checked for reading no more than
 * what changed and for leaving earlier snapshots intact. The last two tests cover the guards on a
 * requested path: the check of its text, and the open below a folder descriptor that refuses links
 * and anything but regular files.
 */
#include "patch_server/catalog.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "patcher_client/format/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

using patcher::test::random_bytes;

namespace fs = std::filesystem;
using patcher::test::TempDir;

// Computes the expected checksum with zlib directly, independent of the catalog. The start value 0
// gives 0 for empty text, which is what the file "empty" must have.
std::uint32_t crc_of(const std::string& text) {
    return static_cast<std::uint32_t>(
        crc32_z(0, reinterpret_cast<const unsigned char*>(text.data()), text.size()));
}

std::vector<std::string> paths_of(const Catalog& catalog) {
    std::vector<std::string> paths;
    for (const auto& e : catalog.entries) paths.push_back(e.path);
    return paths;
}

// A published folder with the kinds of entries that must not be listed beside ones that must.
class CatalogTest : public testing::Test {
  protected:
    CatalogTest() {
        contents_ = {
            {"a.txt", "alpha"},
            {"Data/b.bin", random_bytes(3 * 1048576 + 17, 1)},  // several read pieces
            {"Data/Sub/c.txt", std::string(5000, 'c')},
            {"Logs/x.log", "log line"},
            {"empty", ""},
            {"Zed/\xc3\xa9t\xc3\xa9.txt", "summer"},
        };
        for (const auto& [path, content] : contents_) dir_.write(path, content);
        dir_.write("outside/secret.txt", "secret");
        fs::create_directories(dir_.path() / "root");
        // The scanned folder is root; the copies outside it, like outside/secret.txt, must not
        // turn up in a catalog.
        for (const auto& [path, content] : contents_) dir_.write("root/" + path, content);
        const fs::path root = dir_.path() / "root";
        fs::create_symlink(dir_.path() / "outside/secret.txt", root / "Data/link-out");
        // Points to a file that is itself listed. The link must still be left out, so the rule is
        // about links and not about where they lead.
        fs::create_symlink("../a.txt", root / "Data/link-in");
        fs::create_directory_symlink(dir_.path() / "outside", root / "outdir");
        ::mkfifo((root / "Data/pipe").c_str(), 0644);
        // These two names, one with a backslash and one that is not valid UTF-8, account for the
        // two warnings the first test expects.
        dir_.write("root/back\\slash.txt", "odd");
        dir_.write("root/bad\xff.txt", "odd");
    }

    fs::path root() const { return dir_.path() / "root"; }

    TempDir dir_;
    std::map<std::string, std::string> contents_;
};

TEST_F(CatalogTest, ListsEveryRegularFileSortedWithItsSums) {
    std::vector<std::string> warnings;
    FolderCatalog catalog(root(), Compression::store,
                          [&](const std::string& w) { warnings.push_back(w); });
    const auto scanned = catalog.rescan();

    std::vector<std::string> expected;
    for (const auto& [path, content] : contents_) expected.push_back(path);  // std::map: byte order
    EXPECT_EQ(paths_of(*scanned), expected);

    std::uint64_t total = 0;
    for (const CatalogEntry& e : scanned->entries) {
        SCOPED_TRACE(e.path);
        const std::string& content = contents_.at(e.path);
        EXPECT_EQ(e.sha256, format::sha256_hex(content));
        EXPECT_EQ(e.crc32, crc_of(content));
        EXPECT_EQ(e.identity.size, content.size());
        // In store mode no compressed size is worked out, so the field stays unset.
        EXPECT_FALSE(e.deflated_size.has_value());
        total += content.size();
    }
    EXPECT_EQ(scanned->total_bytes, total);
    // Names the client could not use are reported, once.
    EXPECT_EQ(warnings.size(), 2u);
    catalog.rescan();
    EXPECT_EQ(warnings.size(), 2u);
}

TEST_F(CatalogTest, DeflateModeKnowsEachCompressedSize) {
    FolderCatalog catalog(root(), Compression::deflate, nullptr);
    const auto scanned = catalog.rescan();
    const CatalogEntry* text = scanned->find("Data/Sub/c.txt");
    const CatalogEntry* noise = scanned->find("Data/b.bin");
    ASSERT_TRUE(text && noise);
    ASSERT_TRUE(text->deflated_size && noise->deflated_size);
    // 5000 equal letters shrink to almost nothing, which shows that the size comes from real
    // compression and is not a copy of the file size.
    EXPECT_LT(*text->deflated_size, 100u);
    EXPECT_GT(*noise->deflated_size, noise->identity.size);  // random data does not shrink
}

TEST_F(CatalogTest, RescanReadsOnlyWhatChanged) {
    FolderCatalog catalog(root(), Compression::store, nullptr);
    const auto first = catalog.rescan();
    // rehashed() adds up over the life of the catalog: 6 after the first scan, still 6 after an
    // unchanged one, and 8 at the end for the edited and the added file. The removed file costs no
    // reading.
    EXPECT_EQ(catalog.rehashed(), contents_.size());

    // Nothing changed: the very same catalog object, nothing read.
    EXPECT_EQ(catalog.rescan(), first);
    EXPECT_EQ(catalog.rehashed(), contents_.size());

    // Same size, new content and time; one file added; one removed.
    test::write_file(root() / "a.txt", "ALPHA");
    // "ALPHA" is as long as "alpha", and two writes close together can get the same time stamp.
    // Moving the time by 5 seconds makes sure that the change can be seen.
    fs::last_write_time(root() / "a.txt",
                        fs::last_write_time(root() / "a.txt") + std::chrono::seconds(5));
    test::write_file(root() / "Data/new.txt", "new");
    fs::remove(root() / "empty");
    const auto second = catalog.rescan();
    EXPECT_EQ(catalog.rehashed(), contents_.size() + 2);
    ASSERT_NE(second->find("a.txt"), nullptr);
    EXPECT_EQ(second->find("a.txt")->sha256, format::sha256_hex("ALPHA"));
    EXPECT_NE(second->find("Data/new.txt"), nullptr);
    EXPECT_EQ(second->find("empty"), nullptr);
    EXPECT_EQ(first->find("a.txt")->sha256, format::sha256_hex("alpha"));  // old snapshot intact
}

TEST(ServablePath, AcceptsOnlyPlainRelativePaths) {
    struct Case {
        const char* name;
        // A std::string and not a char pointer, because the "nul" case holds a zero byte in the
        // middle and needs its explicit length of 3.
        std::string path;
        bool servable;
    };
    const Case cases[] = {
        {"plain", "a.txt", true},
        {"nested", "Data/Sub/c.txt", true},
        {"spaces_and_utf8", "My Data/\xc3\xa9t\xc3\xa9 \xf0\x9f\x99\x82.txt", true},
        {"dot_file", ".hidden", true},
        {"empty", "", false},
        {"absolute", "/etc/passwd", false},
        {"parent", "../a", false},
        {"parent_inside", "a/../../b", false},
        {"trailing_parent", "a/..", false},
        {"dot", "./a", false},
        {"double_slash", "a//b", false},
        {"trailing_slash", "a/", false},
        {"backslash", "a\\b", false},
        {"nul", std::string("a\0b", 3), false},
        {"invalid_utf8", "a\xff", false},
        {"overlong_slash",
         "a\xc0\xaf"
         "b",
         false},
        {"surrogate", "\xed\xa0\x80", false},
        {"truncated_sequence", "a\xc3", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_servable_relative_path(c.path), c.servable) << c.name;
    }
}

TEST_F(CatalogTest, OpenBelowNeverLeavesTheRootNorFollowsLinks) {
    // Paths are opened relative to this descriptor, so it has to stay open until the last case is
    // done.
    FileHandle root_fd(::open(root().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(root_fd);
    struct Case {
        const char* name;
        const char* path;
        bool opens;
    };
    const Case cases[] = {
        {"regular", "Data/Sub/c.txt", true},
        {"link_to_outside_file", "Data/link-out", false},
        {"link_to_inside_file", "Data/link-in", false},
        {"through_linked_folder", "outdir/secret.txt", false},
        {"parent_escape", "../outside/secret.txt", false},
        {"folder", "Data", false},
        {"fifo", "Data/pipe", false},
        {"missing", "Data/none", false},
    };
    for (const Case& c : cases) {
        // The "fifo" case also guards against hanging: a plain blocking open of a pipe for reading
        // waits until a writer appears.
        EXPECT_EQ(static_cast<bool>(open_below(root_fd.get(), c.path)), c.opens) << c.name;
    }
}

}  // namespace
}  // namespace patcher::server
