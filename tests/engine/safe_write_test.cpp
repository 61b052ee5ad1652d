// What a run writes on a real disk: never through a link, never outside the root, never a
// destination holding a mix of old and new bytes, and never a file it has just written deleted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/runs.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::random_bytes;
using patcher::test::read_file;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::write_file;
using ::testing::HasSubstr;

using Tree = std::map<std::string, std::string>;

enum class Mode { manifest, hybrid, bundle };
const Mode ALL_MODES[] = {Mode::manifest, Mode::hybrid, Mode::bundle};

const char* name_of(Mode mode) {
    switch (mode) {
        case Mode::manifest:
            return "manifest";
        case Mode::hybrid:
            return "hybrid";
        case Mode::bundle:
            return "bundle";
    }
    return "?";
}

void run(Mode mode, const FakePatchServer& server, const fs::path& root,
         bool delete_extraneous = false, std::vector<std::string>* lines = nullptr) {
    const LogSink log = [lines](const std::string& line) {
        if (lines) lines->push_back(line);
    };
    switch (mode) {
        case Mode::manifest:
            return patch_from_manifest(server.url(), root, delete_extraneous, {}, log);
        case Mode::hybrid:
            return patch_from_hybrid(server.url(), root, delete_extraneous, {}, log);
        case Mode::bundle:
            return patch_from_bundle(server.url(), root, delete_extraneous, {}, log);
    }
}

// A root with a folder beside it that the run must never change.
class SafeWrite : public ::testing::Test {
  protected:
    TempDir sandbox;
    fs::path root = sandbox.path() / "root";
    fs::path outside = sandbox.path() / "outside";

    void SetUp() override {
        fs::create_directories(root);
        fs::create_directories(outside);
        write_file(outside / "precious.txt", "the player's other file\n");
    }

    // Everything outside the root, by path relative to the sandbox.
    Tree outside_root() const {
        Tree tree = snapshot_tree(sandbox.path());
        std::erase_if(tree, [](const auto& item) { return item.first.starts_with("root/"); });
        return tree;
    }
};

TEST_F(SafeWrite, LinksAtDestinationsAndPartialFilesAreReplacedNotWrittenThrough) {
    const std::string content = random_bytes(5000, 7);
    struct Row {
        const char* name;
        const char* link;  // the name in the root that leads to the outside file
        bool hard;
        bool resumed;  // the link stands where a partial file would be resumed from
    };
    const Row rows[] = {
        {"symlink_at_destination", "readme.txt", false, false},
        {"hard_link_at_destination", "readme.txt", true, false},
        {"symlink_as_partial_file", "readme.txt.tmp", false, true},
        {"hard_link_as_partial_file", "readme.txt.tmp", true, true},
        {"symlink_as_partial_bundle", "_patch_bundle.zip.tmp", false, true},
        {"hard_link_as_partial_bundle", "_patch_bundle.zip.tmp", true, true},
        {"symlink_as_extraction_file", "readme.txt.tmp", false, false},
    };
    for (const Mode mode : ALL_MODES) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(name_of(mode)) + " " + row.name);
            fs::remove_all(root);
            fs::create_directories(root);
            const Tree before = outside_root();
            if (row.hard) {
                fs::create_hard_link(outside / "precious.txt", root / row.link);
            } else {
                fs::create_symlink(outside / "precious.txt", root / row.link);
            }
            FakePatchServer server({{"readme.txt", content}});

            run(mode, server, root);

            EXPECT_EQ(outside_root(), before);
            EXPECT_EQ(read_file(root / "readme.txt"), content);
            EXPECT_FALSE(fs::is_symlink(root / "readme.txt"));
            EXPECT_EQ(fs::hard_link_count(root / "readme.txt"), 1u);
            if (row.resumed) {
                // What the link held was never taken for the start of the file.
                for (const auto& request : server.requests()) {
                    EXPECT_FALSE(request.header("Range")) << request.target;
                }
            }
        }
    }
}

TEST_F(SafeWrite, DotDotNeverClimbsOutOfAFolderLink) {
    // The player moved the data folder elsewhere and left a link to it in the root.
    fs::create_directories(outside / "Data");
    fs::create_directory_symlink(outside / "Data", root / "Data");
    write_file(outside / "Data" / "pack.bin", "old pack");
    const Tree files{{"Data/../escaped.txt", "lands in the root"}, {"Data/pack.bin", "new pack"}};
    FakePatchServer server(files);

    run(Mode::manifest, server, root);

    EXPECT_EQ(read_file(root / "escaped.txt"), "lands in the root");
    EXPECT_FALSE(fs::exists(sandbox.path() / "escaped.txt"));
    // Writing into the folder the player's link leads to is what the player asked for.
    EXPECT_EQ(read_file(outside / "Data" / "pack.bin"), "new pack");

    // A bundle member's ".." is dropped, never resolved: "Data/../escaped.txt" cannot arrive
    // under the name the manifest gives it, and the hybrid run says so.
    fs::remove(root / "escaped.txt");
    try {
        run(Mode::hybrid, server, root);
        ADD_FAILURE() << "the run succeeded";
    } catch (const PatchError& e) {
        EXPECT_STREQ(e.what(), "Bundle lacks 1 of the 1 needed files (first: Data/../escaped.txt)");
    }
    EXPECT_FALSE(fs::exists(sandbox.path() / "escaped.txt"));
}

TEST_F(SafeWrite, SweepKeepsFilesListedUnderAnotherSpelling) {
    const Tree files{{"Data/./x.bin", "x"}, {"Data//y.bin", "y"}, {"z.bin", "z"}};
    for (const Mode mode : {Mode::manifest, Mode::hybrid}) {
        SCOPED_TRACE(name_of(mode));
        fs::remove_all(root);
        fs::create_directories(root);
        write_file(root / "extra.txt", "not on the server");
        FakePatchServer server(files);
        for (int pass = 0; pass < 2; ++pass) {
            std::vector<std::string> lines;
            run(mode, server, root, true, &lines);
            EXPECT_EQ(snapshot_tree(root),
                      (Tree{{"Data/x.bin", "x"}, {"Data/y.bin", "y"}, {"z.bin", "z"}}))
                << "pass " << pass;
            EXPECT_EQ(lines.back(),
                      pass == 0 ? "Deleted extra local files: 1" : "Deleted extra local files: 0");
        }
    }
}

TEST_F(SafeWrite, FileNamedLikeAnotherFilesPartialFileSurvives) {
    // "a.bin.tmp" is listed in its own right, and is also the name a download of "a.bin" goes
    // through: the run must end with both in place.
    const Tree files{{"a.bin", random_bytes(3000, 1)}, {"a.bin.tmp", random_bytes(2000, 2)}};
    for (const Mode mode : ALL_MODES) {
        SCOPED_TRACE(name_of(mode));
        fs::remove_all(root);
        fs::create_directories(root);
        write_file(root / "a.bin", "old");
        write_file(root / "a.bin.tmp", files.at("a.bin.tmp"));  // up to date before the run
        FakePatchServer server(files);

        run(mode, server, root);

        EXPECT_EQ(snapshot_tree(root), files);
    }
}

std::vector<std::string> names_of(const Tree& tree) {
    std::vector<std::string> names;
    for (const auto& [name, content] : tree)
        names.push_back(name + " (" + std::to_string(content.size()) + " bytes)");
    return names;
}

TEST_F(SafeWrite, AFileThatIsAnotherFilesPartialFileThroughAFolderLinkKeepsItsContent) {
    // The player gave a folder a second name with a link. Through it, one listed file is the
    // very file another's "<name>.tmp" would be: the download must go through another name.
    struct Row {
        const char* name;
        const char* link;  // a folder link in the root, to "Data" there or to outside/Data
        bool leads_outside;
        const char* file;   // downloaded...
        const char* other;  // ...while this listed file is, on disk, Data/a.bin.tmp
    };
    const Row rows[] = {
        {"other_after", "Data2", false, "Data/a.bin", "Data2/a.bin.tmp"},
        {"other_first", "Cache", false, "Data/a.bin", "Cache/a.bin.tmp"},
        {"file_through_link_other_first", "Data2", false, "Data2/a.bin", "Data/a.bin.tmp"},
        {"file_through_link_other_after", "Cache", false, "Cache/a.bin", "Data/a.bin.tmp"},
        {"both_through_links_outside", "Data2", true, "Data/a.bin", "Data2/a.bin.tmp"},
    };
    enum class Other { up_to_date, out_of_date, missing };
    const std::string content = random_bytes(40000, 3);
    const std::string other_content = random_bytes(30000, 4);
    for (const Mode mode : ALL_MODES) {
        for (const Row& row : rows) {
            for (const Other other : {Other::up_to_date, Other::out_of_date, Other::missing}) {
                SCOPED_TRACE(std::string(name_of(mode)) + " " + row.name + " other " +
                             std::to_string(static_cast<int>(other)));
                fs::remove_all(root);
                fs::remove_all(outside / "Data");
                fs::create_directories(root);
                fs::path data = root / "Data";
                if (row.leads_outside) {
                    data = outside / "Data";
                    fs::create_directories(data);
                    fs::create_directory_symlink(data, root / "Data");
                    fs::create_directory_symlink(data, root / row.link);
                } else {
                    fs::create_directories(data);
                    fs::create_directory_symlink("Data", root / row.link);
                }
                write_file(data / "a.bin", "old content");
                if (other == Other::up_to_date) write_file(data / "a.bin.tmp", other_content);
                if (other == Other::out_of_date) write_file(data / "a.bin.tmp", "old other");
                const Tree before = outside_root();
                FakePatchServer server({{row.file, content}, {row.other, other_content}});

                try {
                    run(mode, server, root);
                } catch (const std::exception& e) {
                    ADD_FAILURE() << e.what();
                }

                // Both files hold the server's bytes, nothing else is left in the folder, and
                // nothing else changed.
                EXPECT_TRUE(snapshot_tree(data) ==
                            (Tree{{"a.bin", content}, {"a.bin.tmp", other_content}}))
                    << "in the folder: " << ::testing::PrintToString(names_of(snapshot_tree(data)));
                Tree after = outside_root();
                if (row.leads_outside) {
                    const auto in_data = [](const auto& item) {
                        return item.first.starts_with("outside/Data/");
                    };
                    std::erase_if(after, in_data);
                    Tree expected = before;
                    std::erase_if(expected, in_data);
                    EXPECT_EQ(after, expected);
                } else {
                    EXPECT_EQ(after, before);
                }
                EXPECT_EQ(snapshot_tree(root).size(), row.leads_outside ? 0u : 2u);
            }
        }
    }
}

TEST_F(SafeWrite, AListedFileThatIsThePartialBundleThroughAFolderLinkKeepsItsContent) {
    // "link" leads to the root itself: the listed file is where the bundle would be downloaded
    // to. (A full bundle run learns the names only from the bundle itself.)
    const Tree files{{"link/_patch_bundle.zip.tmp", random_bytes(300000, 5)},
                     {"readme.txt", "new text"}};
    for (const Mode mode : {Mode::manifest, Mode::hybrid}) {
        SCOPED_TRACE(name_of(mode));
        fs::remove_all(root);
        fs::create_directories(root);
        fs::create_directory_symlink(".", root / "link");
        write_file(root / "_patch_bundle.zip.tmp",
                   files.at("link/_patch_bundle.zip.tmp"));  // up to date
        write_file(root / "readme.txt", "old text");
        FakePatchServer server(files);

        try {
            run(mode, server, root);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }

        EXPECT_TRUE(snapshot_tree(root) ==
                    (Tree{{"_patch_bundle.zip.tmp", files.at("link/_patch_bundle.zip.tmp")},
                          {"readme.txt", "new text"}}))
            << ::testing::PrintToString(names_of(snapshot_tree(root)));
    }
}

TEST_F(SafeWrite, TransferLabelLeavesOutTrailingDots) {
    FakePatchServer server({{"readme.", "text"}, {"Data/notes..", "more"}});
    std::vector<std::string> lines;
    run(Mode::manifest, server, root, false, &lines);
    EXPECT_THAT(lines, ::testing::Contains("Downloading readme...."));
    EXPECT_THAT(lines,
                ::testing::Contains(::testing::StartsWith("Downloading readme: 100.0% at ")));
    EXPECT_THAT(lines,
                ::testing::Contains(::testing::StartsWith("Downloading Data/notes: 100.0% at ")));
}

// A small file system that fills up while a member is extracted: the old file must stay whole,
// and no partial file may stay behind to hold the space.
TEST_F(SafeWrite, FullDiskDuringExtractionKeepsTheOldFile) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path disk = sandbox.path() / "disk";
    fs::create_directories(disk);
    if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=4m") != 0) {
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    }
    struct Unmount {
        fs::path path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};

    const std::string old_pack = random_bytes(1 << 20, 3);
    // 6 MiB that the bundle carries in a few KiB (deflate): the download fits on the disk, the
    // extracted member does not.
    const std::string new_pack(6 << 20, 'r');
    for (const Mode mode : {Mode::hybrid, Mode::bundle}) {
        SCOPED_TRACE(name_of(mode));
        const fs::path game = disk / "game";
        fs::remove_all(game);
        fs::create_directories(game);
        write_file(game / "pack.bin", old_pack);
        FakePatchServer server({{"pack.bin", new_pack}});
        server.set_bundle_compression(patcher::test::ZipCompression::deflate);

        try {
            run(mode, server, game);
            ADD_FAILURE() << "the run succeeded on a full disk";
        } catch (const std::exception& e) {
            EXPECT_THAT(e.what(), HasSubstr("No space left on device"));
        }
        EXPECT_EQ(read_file(game / "pack.bin"), old_pack);
        EXPECT_EQ(snapshot_tree(game).size(), 1u) << "a partial file stayed behind";
    }
}

}  // namespace
