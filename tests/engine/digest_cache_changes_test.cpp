// Runs that trust the digest cache still see every change a player, a program or the system can
// make to a file the cache recorded. Each change below keeps the file's size and, where it can,
// puts its modification time back; the next run must fetch the file again and leave it as the
// server has it. Then the cache's own rules: it answers for the files it recorded without reading
// them (a forged entry shows it), not for entries checked within their file's last tick, and not
// at all with verify.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/digest_cache.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/runs.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::form_decode;
using patcher::test::random_bytes;
using patcher::test::read_file;
using patcher::test::RunMode;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Tree = std::map<std::string, std::string>;

const Tree RELEASE{{"Data/a.bin", random_bytes(65536, 1)},
                   {"Data/b.bin", random_bytes(65536, 2)},
                   {"readme.txt", "read me\n"}};
const std::string OTHER_A = random_bytes(65536, 3);  // what a.bin is changed to: the same size

struct Times {
    timespec access;
    timespec modified;
};

Times times_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return {st.st_atim, st.st_mtim};
}

void set_times(const fs::path& file, const Times& times) {
    const timespec both[2] = {times.access, times.modified};
    EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), both, 0), 0);
}

// Writes content over the file's bytes in place: the same file, the same inode.
void overwrite_in_place(const fs::path& file, const std::string& content) {
    const int fd = ::open(file.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, content.data(), content.size(), 0),
              static_cast<ssize_t>(content.size()));
    ::close(fd);
}

platform::FileInfo status_of(const fs::path& file) {
    std::error_code ec;
    return *platform::status(file, ec);
}

// Waits until the file system's clock has passed every file's last change below root, so that
// what a run records from now on is not racy.
void wait_for_the_clock(const fs::path& root) {
    std::int64_t latest = 0;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) latest = std::max(latest, status_of(entry.path()).changed_ns);
    }
    const fs::path probe = root.parent_path() / (root.filename().string() + ".clock");
    for (int i = 0; i < 1000; ++i) {
        write_file(probe, "");
        if (status_of(probe).modified_ns > latest) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(probe);
}

// The paths a run fetched: the bundle's list, or the /file requests.
std::vector<std::string> fetched(const FakePatchServer& server) {
    std::vector<std::string> paths;
    for (const auto& request : server.requests_to("/bundle")) {
        const nlohmann::json body = nlohmann::json::parse(request.body);
        for (const auto& path : body.at("files")) paths.push_back(path);
    }
    for (const auto& request : server.requests_to("/file")) {
        paths.push_back(form_decode(request.query.substr(request.query.find('=') + 1)));
    }
    return paths;
}

struct Change {
    const char* name;
    void (*apply)(const fs::path& root, const fs::path& outside);
    // Before the first run: how the files stand when the cache records them.
    void (*prepare)(const fs::path& root, const fs::path& outside);
};

void nothing(const fs::path&, const fs::path&) {}

const Change CHANGES[] = {
    {"rewritten at once",
     [](const fs::path& root, const fs::path&) { write_file(root / "Data/a.bin", OTHER_A); },
     nothing},
    {"rewritten, its times put back (as a clock of whole seconds would show them)",
     [](const fs::path& root, const fs::path&) {
         const Times before = times_of(root / "Data/a.bin");
         overwrite_in_place(root / "Data/a.bin", OTHER_A);
         set_times(root / "Data/a.bin", before);
     },
     nothing},
    {"replaced by a rename, with the old times",
     [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "a.new", OTHER_A);
         set_times(outside / "a.new", times_of(root / "Data/a.bin"));
         fs::rename(outside / "a.new", root / "Data/a.bin");
     },
     nothing},
    {"changed through a hard link elsewhere, times put back",
     [](const fs::path& root, const fs::path& outside) {
         const Times before = times_of(root / "Data/a.bin");
         overwrite_in_place(outside / "linked.bin", OTHER_A);
         set_times(root / "Data/a.bin", before);
     },
     [](const fs::path& root, const fs::path& outside) {
         write_file(outside / "linked.bin", RELEASE.at("Data/a.bin"));
         fs::remove(root / "Data/a.bin");
         fs::create_hard_link(outside / "linked.bin", root / "Data/a.bin");
     }},
    {"its folder replaced by a copy that keeps every time",
     [](const fs::path& root, const fs::path& outside) {
         fs::create_directories(outside / "Data");
         for (const std::string name : {"a.bin", "b.bin"}) {
             write_file(outside / "Data" / name,
                        name == "a.bin" ? OTHER_A : RELEASE.at("Data/" + name));
             set_times(outside / "Data" / name, times_of(root / "Data" / name));
         }
         fs::rename(root / "Data", outside / "Data.old");
         fs::rename(outside / "Data", root / "Data");
     },
     nothing},
};

class CacheChanges : public ::testing::TestWithParam<std::tuple<RunMode, int>> {
  protected:
    TempDir dir;
    FakePatchServer server{RELEASE};
    fs::path root() const { return dir.path() / "root"; }
    fs::path outside() const { return dir.path() / "outside"; }
    void run() {
        patcher::test::run_mode(std::get<0>(GetParam()), server.url(), root(), false, {});
    }
};

TEST_P(CacheChanges, AreFoundAndTheFileFetchedAgain) {
    const Change& change = CHANGES[std::get<1>(GetParam())];
    fs::create_directories(outside());
    for (const auto& [rel, content] : RELEASE) {
        fs::create_directories((root() / rel).parent_path());
        write_file(root() / rel, content);
    }
    change.prepare(root(), outside());
    wait_for_the_clock(root());
    run();
    EXPECT_THAT(fetched(server), IsEmpty());
    ASSERT_TRUE(fs::exists(state_file_path(root(), DIGEST_CACHE_NAME)));

    change.apply(root(), outside());
    server.clear_requests();
    run();
    EXPECT_THAT(fetched(server), ElementsAre("Data/a.bin"));
    EXPECT_EQ(snapshot_tree(root()), RELEASE);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, CacheChanges,
    ::testing::Combine(::testing::Values(RunMode::manifest, RunMode::hybrid),
                       ::testing::Range(0, static_cast<int>(std::size(CHANGES)))),
    [](const auto& info) {
        std::string name = patcher::test::mode_name(std::get<0>(info.param)) + "_";
        for (const char c : std::string(CHANGES[std::get<1>(info.param)].name)) {
            name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

// The cache's own rules, told by forged entries: a run believes an entry that still holds for
// the file, hashes a racy one again, and with verify believes none.
class CacheRules : public ::testing::TestWithParam<RunMode> {
  protected:
    TempDir dir;
    FakePatchServer server{RELEASE};
    std::vector<std::string> names{"Data/a.bin", "Data/b.bin", "readme.txt"};

    void SetUp() override {
        for (const auto& [rel, content] : RELEASE) dir.write(rel, content);
        wait_for_the_clock(dir.path());
        run();  // the cache now records every file
        server.clear_requests();
    }
    void run(bool verify = false) {
        RunOptions options;
        options.verify = verify;
        if (GetParam() == RunMode::manifest) {
            patch_from_manifest(server.url(), dir.path(), false, {}, {}, options);
        } else {
            patch_from_hybrid(server.url(), dir.path(), false, {}, {}, {}, options);
        }
    }
    // Writes a cache whose entry for Data/a.bin claims digest, checked at checked_ns.
    void forge(const std::string& digest, std::int64_t checked_ns) {
        std::vector<detail::CacheEntry> entries;
        for (const std::string& name : names) {
            const platform::FileInfo info = status_of(dir.path() / name);
            const std::string sha = name == "Data/a.bin" ? digest : sha256_hex(RELEASE.at(name));
            entries.push_back({detail::name_hash(name), detail::stamp_of(info),
                               name == "Data/a.bin" ? checked_ns : info.changed_ns + 1,
                               *detail::digest_from_hex(sha)});
        }
        write_file(state_file_path(dir.path(), DIGEST_CACHE_NAME),
                   detail::encode_cache_entries(entries));
    }
    std::int64_t changed_ns(const std::string& rel) {
        return status_of(dir.path() / rel).changed_ns;
    }
};

TEST_P(CacheRules, AnEntryThatHoldsIsBelievedWithoutReadingTheFile) {
    forge(sha256_hex("not what the file holds"), changed_ns("Data/a.bin") + 1);
    run();
    EXPECT_THAT(fetched(server), ElementsAre("Data/a.bin"));
    EXPECT_EQ(snapshot_tree(dir.path()), RELEASE);
}

TEST_P(CacheRules, ARacyEntryIsHashedAgain) {
    forge(sha256_hex("not what the file holds"), changed_ns("Data/a.bin"));
    run();
    EXPECT_THAT(fetched(server), IsEmpty());
}

// What stat cannot see (a disk that changed the bytes, a forged cache) only verify finds: it
// hashes every file, fetches what differs and writes the cache anew.
TEST_P(CacheRules, VerifyBelievesNoEntryAndWritesTheCacheAnew) {
    overwrite_in_place(dir.path() / "Data/a.bin", OTHER_A);
    forge(sha256_hex(RELEASE.at("Data/a.bin")), changed_ns("Data/a.bin") + 1);
    run();
    EXPECT_THAT(fetched(server), IsEmpty());
    EXPECT_EQ(dir.read("Data/a.bin"), OTHER_A);

    run(true);
    EXPECT_THAT(fetched(server), ElementsAre("Data/a.bin"));
    EXPECT_EQ(snapshot_tree(dir.path()), RELEASE);
    // Every file's entry now records its status and its true digest.
    const std::optional<std::vector<detail::CacheEntry>> entries =
        detail::decode_cache_file(read_file(state_file_path(dir.path(), DIGEST_CACHE_NAME)), 0);
    ASSERT_TRUE(entries);
    ASSERT_EQ(entries->size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ((*entries)[i].name_hash, detail::name_hash(names[i]));
        EXPECT_EQ((*entries)[i].stamp, detail::stamp_of(status_of(dir.path() / names[i])))
            << names[i];
        EXPECT_EQ((*entries)[i].digest, *detail::digest_from_hex(sha256_hex(RELEASE.at(names[i]))))
            << names[i];
    }
}

TEST_P(CacheRules, ADamagedCacheFileIsIgnoredAndWrittenAnew) {
    const fs::path file = state_file_path(dir.path(), DIGEST_CACHE_NAME);
    for (const std::string& bad : {std::string("junk"), read_file(file).substr(0, 50)}) {
        write_file(file, bad);
        run();
        EXPECT_THAT(fetched(server), IsEmpty());
        EXPECT_NE(read_file(file), bad);
    }
    forge(sha256_hex("not what the file holds"), changed_ns("Data/a.bin") + 1);
    std::string foreign = read_file(file);
    foreign[16] = 2;  // another format version: its claims are not believed
    write_file(file, foreign);
    run();
    EXPECT_THAT(fetched(server), IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Runs, CacheRules, ::testing::Values(RunMode::manifest, RunMode::hybrid),
                         [](const auto& info) { return patcher::test::mode_name(info.param); });

}  // namespace
