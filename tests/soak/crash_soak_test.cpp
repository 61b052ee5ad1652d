// Crash safety: patcher-client is killed with SIGKILL at random moments while it patches a
// generated client from a real patch-server (some kills land during a bundle's extraction),
// and started again after each kill. After every kill each file holds its old content or its
// new one, never a mix; every restart must carry on from the partial file it finds (a ranged
// request for exactly the bytes on disk), and the last, undisturbed run must leave the folder
// equal to the server's byte for byte, with the player's files untouched and nothing written
// outside the local root.
//
// The short form (20 kills in hybrid and in manifest mode, about 80 MB) runs with the tests.
// PATCHER_SOAK=long runs 60 kills per mode over about 400 MB; PATCHER_SOAK_SEED=<n> replays a
// given sequence of kill moments.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/format/sha256.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::test {
namespace {

using patcher::test::random_bytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

struct SoakSize {
    int kills;         // per mode
    int small_files;   // 0.5 to 32 KiB each
    int medium_files;  // 0.1 to 1 MiB
    int large_files;   // large_size each
    std::size_t large_size;
};

SoakSize soak_size() {
    const char* form = std::getenv("PATCHER_SOAK");
    if (form != nullptr && std::string(form) == "long") return {60, 900, 60, 6, 48u << 20};
    return {20, 280, 16, 4, 32u << 20};
}

unsigned soak_seed() {
    const char* seed = std::getenv("PATCHER_SOAK_SEED");
    return seed != nullptr ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 20240115u;
}

void put(const fs::path& root, const std::string& rel, const std::string& content) {
    fs::create_directories((root / rel).parent_path());
    write_file(root / rel, content);
}

// True once the child has ended; it is left for ChildProcess::wait to reap.
bool has_exited(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid != 0;
}

// The parts of an access-log line (nginx's combined layout) this test reads.
struct LoggedRequest {
    std::string request;  // "GET /file?path=..."
    std::string status;
    std::uintmax_t body_bytes = 0;
};

std::optional<LoggedRequest> logged_request(const std::string& line) {
    static const std::regex shape(
        R"(\S+ - - \[[^\]]*\] "(\S+ \S+) HTTP/1\.[01]" (\d{3}) (\d+) .*)");
    std::smatch m;
    if (!std::regex_match(line, m, shape)) return std::nullopt;
    return LoggedRequest{m[1], m[2], std::stoull(m[3])};
}

// A partial download found after a kill: the request that fetches it, and its size.
struct Partial {
    fs::path file;
    std::string request;  // "POST /bundle" or "GET /file?path=..."
    std::uintmax_t size;
};

class CrashSoak : public testing::TestWithParam<std::string> {
  protected:
    CrashSoak() : size_(soak_size()), random_(soak_seed()) {}

    void SetUp() override {
        fs::create_directories(published());
        fs::create_directories(local());
        std::uint64_t seed = 1;
        for (int i = 0; i < size_.small_files; ++i) {
            const std::size_t bytes = 512 + (seed * 7919) % (32 << 10);
            files_["Data/Small/" + std::to_string(i % 17) + "/file" + std::to_string(i) + ".dat"] =
                random_bytes(bytes, seed++);
        }
        for (int i = 0; i < size_.medium_files; ++i) {
            const std::size_t bytes = (100 << 10) + (seed * 104729) % (924 << 10);
            files_["Data/Medium/pack" + std::to_string(i) + ".bin"] = random_bytes(bytes, seed++);
        }
        for (int i = 0; i < size_.large_files; ++i) {
            files_["Data/Large/archive" + std::to_string(i) + ".big"] =
                random_bytes(size_.large_size, seed++);
        }
        files_["Vornik.exe"] = random_bytes(3 << 20, seed++);
        // The server's own copies of player files: listed, but never fetched.
        files_["Config/TesselPref.cfg"] = "volume=80\n";
        files_["Logs/server.log"] = "server side\n";
        for (const auto& [rel, content] : files_) put(published(), rel, content);

        // One run behind: a third of the files current, a third stale, a third missing.
        int n = 0;
        for (const auto& [rel, content] : files_) {
            if (rel.starts_with("Config/") || rel.starts_with("Logs/")) continue;
            if (n % 3 == 0) put(local(), rel, content);
            if (n % 3 == 1) put(local(), rel, "stale " + rel);
            ++n;
        }
        needed_files_ = 0;
        for (const auto& [rel, content] : files_) {
            if (engine::is_excluded_relative_path(rel)) continue;
            std::error_code ec;
            if (fs::file_size(local() / rel, ec) != content.size() || ec ||
                read_file(local() / rel) != content) {
                needed_bytes_ += content.size();
                ++needed_files_;
            }
        }
        for (const auto& [rel, content] : PLAYER_FILES) put(local(), rel, content);
        put(local(), "Data/Old/removed.dat", "a file the server no longer lists");

        // What each file may hold at any moment: what it held before, or the server's version.
        for (const auto& [rel, digest] : digest_tree(local())) versions_[rel].insert(digest);
        for (const auto& [rel, content] : files_) {
            if (!engine::is_excluded_relative_path(rel)) {
                versions_[rel].insert(format::sha256_hex(content));
            }
        }
    }

    // After a kill: every file the client may write holds its old content or its new one,
    // never a mix; partial files and the downloaded bundle are the only others.
    void expect_old_or_new() const {
        for (const auto& [rel, digest] : digest_tree(local())) {
            if (rel.ends_with(".tmp") || rel == "_patch_bundle.zip") continue;
            const auto allowed = versions_.find(rel);
            EXPECT_TRUE(allowed != versions_.end() && allowed->second.contains(digest))
                << rel << " holds neither its old nor its new content";
        }
    }

    fs::path published() const { return dir_.path() / "published"; }
    fs::path work() const { return dir_.path() / "work"; }  // holds the local root only
    fs::path local() const { return work() / "local"; }

    std::vector<std::string> client_args(int port) const {
        return {"--server",
                "http://127.0.0.1:" + std::to_string(port),
                "--root",
                local().string(),
                "--mode",
                GetParam(),
                "--delete-extra",
                "--token",
                ""};
    }

    std::vector<Partial> partials() const {
        std::vector<Partial> found;
        for (const auto& entry : fs::recursive_directory_iterator(local())) {
            if (!entry.is_regular_file() || entry.path().extension() != ".tmp" ||
                entry.file_size() == 0) {
                continue;
            }
            std::string rel = entry.path().lexically_relative(local()).generic_string();
            rel.resize(rel.size() - 4);
            const bool bundle = rel == "_patch_bundle.zip";
            // In hybrid mode only the bundle is downloaded; a member's partial file left by a
            // kill during extraction is written afresh by the next extraction.
            if (GetParam() == "hybrid" && !bundle) continue;
            found.push_back({entry.path(),
                             bundle ? std::string("POST /bundle")
                                    : "GET /file?path=" + engine::form_encode(rel),
                             entry.file_size()});
        }
        return found;
    }

    // Removes every file of the local root the client may touch (the player's files stay) and
    // returns their total size: all of it has to be fetched again.
    std::uintmax_t remove_fetched_files() {
        std::uintmax_t bytes = 0;
        std::vector<fs::path> doomed;
        for (const auto& entry : fs::recursive_directory_iterator(local())) {
            if (!entry.is_regular_file()) continue;
            const std::string rel = entry.path().lexically_relative(local()).generic_string();
            if (engine::is_excluded_relative_path(rel)) continue;
            bytes += entry.file_size();
            doomed.push_back(entry.path());
        }
        for (const fs::path& file : doomed) fs::remove(file);
        return bytes;
    }

    // Starts the client and kills it at a random moment: a random time after its start
    // (hashing, requests, transfer, extraction or the sweep), or once its partial files have grown
    // by a random amount or it has started a random number of single-file downloads. Either way
    // it is stopped before it has fetched much, so that every kill finds work left to do.
    // Returns false when the client finished first.
    bool run_and_kill(int port) {
        // The partial files are watched by name (the bundle's, and the one of the download the
        // client announced last): a walk of the whole tree is too slow to catch a fast transfer.
        std::map<fs::path, std::uintmax_t> seen;
        for (const Partial& p : partials()) seen[p.file] = p.size;
        std::uintmax_t grown = 0;
        const auto watch = [&](const fs::path& file) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(file, ec);
            if (ec) return;
            std::uintmax_t& last = seen[file];
            if (size > last) grown += size - last;
            last = size;
        };

        ChildProcess client(CLIENT, client_args(port));
        const auto start = Clock::now();
        std::uintmax_t growth = 2u << 20;
        const std::size_t downloads = std::uniform_int_distribution<std::size_t>(1, 8)(random_);
        auto deadline = start + 30s;
        if (std::bernoulli_distribution(0.3)(random_)) {
            deadline = start + std::chrono::milliseconds(
                                   std::uniform_int_distribution<int>(0, 300)(random_));
        } else {
            growth = std::uniform_int_distribution<std::uintmax_t>(64u << 10, 2u << 20)(random_);
        }
        // In hybrid mode some kills wait for the extraction and land somewhere inside it.
        const bool during_extraction =
            GetParam() == "hybrid" && std::bernoulli_distribution(0.3)(random_);
        const auto extraction_delay =
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 60000)(random_));
        if (during_extraction) {
            while (Clock::now() < start + 30s && !has_exited(client.pid())) {
                const auto lines = client.out_lines();
                if (std::find(lines.begin(), lines.end(), EXTRACTING) != lines.end()) break;
                std::this_thread::sleep_for(200us);
            }
            std::this_thread::sleep_for(extraction_delay);
            deadline = Clock::now();
        }
        std::size_t started = 0;
        std::string last_download;
        while (Clock::now() < deadline && grown < growth && started < downloads &&
               !has_exited(client.pid())) {
            started = 0;
            for (const std::string& line : client.out_lines()) {
                if (line.starts_with("Downloading ") && line.ends_with("...")) {
                    ++started;
                    last_download = line.substr(12, line.size() - 15);
                }
            }
            watch(local() / "_patch_bundle.zip.tmp");
            if (!last_download.empty()) watch(local() / (last_download + ".tmp"));
            std::this_thread::sleep_for(200us);
        }
        client.signal(SIGKILL);
        const int status = client.wait();
        if (status == -SIGKILL && during_extraction) {
            const auto lines = client.out_lines();
            kills_in_extraction_ +=
                std::find(lines.begin(), lines.end(), EXTRACTING) != lines.end();
        }
        if (status != -SIGKILL) {
            EXPECT_EQ(status, 0) << client.err();
            // Why no kill came in time: what the client did, and what the trigger saw.
            std::cout << "[ soak     ] the client finished after "
                      << std::chrono::duration<double>(Clock::now() - start).count()
                      << " s; partial files grew by " << grown << " bytes (trigger " << growth
                      << ")\n"
                      << client.out();
            return false;
        }
        return true;
    }

    const std::map<std::string, std::string> PLAYER_FILES{
        {"Config/TesselPref.cfg", "volume=20\n"},
        {"Config/SCREEN_GAME_1.cfg", "width=1920\n"},
        {"Logs/client.log", "played\n"},
        {"ScreenShots/shot1.png", "not really a png"}};

    static constexpr const char* EXTRACTING = "Extracting updated files from bundle...";

    TempDir dir_;
    std::map<std::string, std::set<std::string>> versions_;
    int kills_in_extraction_ = 0;
    SoakSize size_;
    std::mt19937 random_;
    std::map<std::string, std::string> files_;
    std::uintmax_t needed_bytes_ = 0;
    int needed_files_ = 0;
};

TEST_P(CrashSoak, EveryRestartResumesAndTheEndMatchesTheServer) {
    ChildProcess server(SERVER, {"--root", published().string(), "--port", "0"});
    const int port = server.listening_port();
    const auto published_before = digest_tree(published());
    std::cout << "[ soak     ] mode " << GetParam() << ", seed " << soak_seed() << ", "
              << needed_files_ << " files (" << needed_bytes_ / (1 << 20) << " MiB) to fetch\n";

    std::vector<Partial> expected_resumes;
    int kills = 0;
    int finished_early = 0;
    // A client that outruns its kill (a loaded or very fast machine) is no fault; give it work
    // again by removing the files it fetched, and go on until every kill has landed.
    std::uintmax_t refetch_bytes = 0;
    while (kills < size_.kills && finished_early < size_.kills) {
        if (run_and_kill(port)) {
            ++kills;
            expect_old_or_new();
            for (const Partial& p : partials()) expected_resumes.push_back(p);
        } else {
            ++finished_early;
            refetch_bytes += remove_fetched_files();
        }
    }

    ChildProcess last(CLIENT, client_args(port));
    ASSERT_EQ(last.wait(), 0) << last.out() << last.err();
    server.signal(SIGTERM);
    ASSERT_EQ(server.wait(), 0) << server.err();

    // The folder is the server's, the player's files are as they were, and nothing is left over.
    std::map<std::string, std::string> expected;
    for (const auto& [rel, content] : files_) {
        if (!engine::is_excluded_relative_path(rel)) expected[rel] = format::sha256_hex(content);
    }
    for (const auto& [rel, content] : PLAYER_FILES) expected[rel] = format::sha256_hex(content);
    EXPECT_EQ(digest_tree(local()), expected);
    EXPECT_EQ(digest_tree(published()), published_before);
    std::vector<std::string> beside_root;
    for (const auto& entry : fs::directory_iterator(work())) {
        if (entry.path() != local()) beside_root.push_back(entry.path().filename().string());
    }
    EXPECT_TRUE(beside_root.empty()) << testing::PrintToString(beside_root);

    // Every partial file left by a kill was continued: its next request asked for the rest and
    // got it (206), or was told that nothing was missing (416) and then fetched the file whole,
    // since a partial file of the whole length may hold an older version.
    const std::vector<std::string> log = server.out_lines();
    int resumed = 0;
    int already_whole = 0;
    std::uintmax_t refetched_whole = 0;
    for (const Partial& p : expected_resumes) {
        const std::string range = " range=bytes=" + std::to_string(p.size) + "-";
        const auto answered = [&](const std::string& line, const char* status) {
            const auto seen = logged_request(line);
            return seen && seen->request == p.request && seen->status == status;
        };
        bool found = false;
        for (auto line = log.begin(); line != log.end() && !found; ++line) {
            if (!line->ends_with(range)) continue;
            if (answered(*line, "206")) {
                found = true;
            } else if (answered(*line, "416")) {
                found = std::any_of(line + 1, log.end(), [&](const std::string& later) {
                    return answered(later, "200");
                });
                already_whole += found;
                refetched_whole += p.size;
            }
        }
        EXPECT_TRUE(found) << p.request << " was not resumed at " << p.size;
        resumed += found;
    }

    // Bytes the server sent for files and bundles, against what had to be fetched: each kill
    // may lose what was in flight (socket buffers, one read piece), never a whole transfer.
    std::uintmax_t served = 0;
    for (const std::string& line : log) {
        const auto seen = logged_request(line);
        if (seen && (seen->request.starts_with("GET /file") || seen->request == "POST /bundle")) {
            served += seen->body_bytes;
        }
    }
    std::cout << "[ soak     ] " << kills << " kills, " << finished_early << " early finish, "
              << resumed << " of " << expected_resumes.size() << " partial files resumed ("
              << already_whole << " already whole), " << kills_in_extraction_
              << " kills during extraction, " << served / (1 << 20) << " MiB served for "
              << needed_bytes_ / (1 << 20) << " MiB needed\n";
    EXPECT_EQ(kills, size_.kills) << "the client finished before every kill; make the data larger";
    // A kill during an extraction loses that bundle: the next run asks for what is still needed.
    EXPECT_LE(served, needed_bytes_ + refetch_bytes + refetched_whole +
                          static_cast<std::uintmax_t>(kills_in_extraction_) * needed_bytes_ +
                          static_cast<std::uintmax_t>(kills) * (16u << 20) + (1u << 20));
    if (GetParam() == "hybrid") {
        EXPECT_GT(kills_in_extraction_, 0) << "no kill landed during an extraction";
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashSoak, testing::Values("hybrid", "manifest"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace patcher::test
