// build/bin/patcher-client against build/bin/patch-server, both as processes on loopback.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cstring>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/local_tree.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::test {
namespace {

using patcher::test::random_bytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// PATCHER_BIN_DIR is a macro set by the build, so the tests run the binaries of this build and
// need both programs built first.
const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

using Tree = std::map<std::string, std::string>;

// What a client keeps to itself: its preferences, per-screen settings, logs and screenshots.
bool is_player_file(const std::string& path) {
    // rfind with position 0 can match nowhere but at the start, so this is a prefix test:
    // Logs/client.log matches, Data/Logs/x does not. Paths must be relative to the tree root and
    // use forward slashes.
    return path == "Config/TesselPref.cfg" || path.rfind("Logs/", 0) == 0 ||
           path.rfind("ScreenShots/", 0) == 0 || path.rfind("Config/SCREEN_GAME_", 0) == 0;
}

// Takes the tree by value because erase_if edits it in place; a caller can pass published_ and
// still have it whole afterwards.
Tree without_player_files(Tree tree) {
    std::erase_if(tree, [](const auto& item) { return is_player_file(item.first); });
    return tree;
}

// Counts lines, not occurrences: a line that holds the part twice adds one. The match is a plain
// substring, so callers put spaces around a path to keep it from matching inside a longer one.
std::size_t count_lines(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Holds one published folder, one local folder and the port that clients use. A test starts the
// server first, because client_args reads the port that start_server stores. Child processes are
// locals of the test body, so they are destroyed before the fixture and its temporary directory.
class EndToEnd : public testing::Test {
  protected:
    EndToEnd() {
        // Two of these nine entries are player files, which leaves the 7 that a manifest run from
        // empty reports. The names include a space and UTF-8 bytes, so path encoding is exercised,
        // and one file is empty. Adding or removing an entry changes the counts expected below.
        published_ = {
            {"Vornik.exe", random_bytes(300'000, 1)},
            {"Data/pack0.bin", random_bytes(200'000, 2)},
            {"Data/pack1.bin", random_bytes(50'000, 3)},
            {"Data/Maps/My Map.txt", "a map with a space in its name"},
            {"Data/Locale/\xc3\xa9t\xc3\xa9.txt", "summer"},
            {"Data/empty.dat", ""},
            {"Config/Keybinds.cfg", "jump=space\n"},
            {"Config/TesselPref.cfg", "volume=80\n"},  // the server's default preferences
            {"Logs/readme.txt", "logs go here\n"},
        };
        for (const auto& [path, content] : published_) write_file_at(server_root(), path, content);
        fs::create_directories(local());
    }

    // Creates missing parent folders first, since opening a file for writing does not create them.
    // For a top-level name such as Vornik.exe the parent is the root itself, and an existing
    // folder is no error.
    static void write_file_at(const fs::path& root, const std::string& rel,
                              const std::string& content) {
        fs::create_directories((root / rel).parent_path());
        write_file(root / rel, content);
    }

    fs::path server_root() const { return dir_.path() / "published"; }
    fs::path local() const { return dir_.path() / "local"; }

    // Port 0 lets the system choose a free port, so runs do not collide; listening_port then gives
    // the real one. Each call overwrites port_, so later clients talk to the server started last.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", server_root().string(), "--port", "0"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ChildProcess>(SERVER, args);
        port_ = server->listening_port();
        return server;
    }

    // The root is a parameter so that two clients can patch different folders from the same
    // server. The URL uses the current port_, which the nginx test changes to put the proxy in
    // between.
    std::vector<std::string> client_args(const std::string& mode, const fs::path& root,
                                         std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--server", "http://127.0.0.1:" + std::to_string(port_),
                                         "--root",   root.string(),
                                         "--mode",   mode,
                                         "--token",  ""};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    ProcessResult run_client(const std::string& mode, std::vector<std::string> extra = {}) const {
        return run_process(CLIENT, client_args(mode, local(), std::move(extra)));
    }

    // A local folder one run behind: two files changed, one missing, player files present.
    void make_local_partly_changed() {
        // Player files are left out here so that the local ones written below are not copies of
        // the server's. Four published files stay identical: pack0.bin, the accented name,
        // empty.dat and Keybinds.cfg.
        for (const auto& [path, content] : published_) {
            if (!is_player_file(path)) write_file_at(local(), path, content);
        }
        // The two overwritten files and the removed pack1.bin make the 3 updates that the tests
        // expect. The preferences differ from the server's volume=80, so an unwanted overwrite
        // shows.
        write_file_at(local(), "Vornik.exe", "an older build");
        write_file_at(local(), "Data/Maps/My Map.txt", "an older map");
        fs::remove(local() / "Data/pack1.bin");
        write_file_at(local(), "Config/TesselPref.cfg", "volume=20\n");
        write_file_at(local(), "Logs/client.log", "played\n");
    }

    TempDir dir_;
    Tree published_;
    // Port that client_args puts in the URL; 0 until start_server has run.
    int port_ = 0;
};

TEST_F(EndToEnd, EveryModeBringsTheFolderToTheServersContent) {
    struct Case {
        const char* name;
        const char* mode;
        bool partly_changed;
        std::vector<std::string> server_options;
        const char* summary;
        std::size_t file_requests;  // GET /file lines in the access log
        std::size_t bundle_requests;
    };
    const Case cases[] = {
        {"hybrid_from_empty", "hybrid", false, {}, "Patch complete (hybrid mode).", 0, 1},
        {"hybrid_from_partly_changed", "hybrid", true, {}, "Patch complete (hybrid mode).", 0, 1},
        {"manifest_from_empty", "manifest", false, {}, "Updated or created files: 7", 7, 0},
        {"manifest_from_partly_changed", "manifest", true, {}, "Updated or created files: 3", 3, 0},
        {"fullbundle_from_empty", "fullbundle", false, {}, "Patch complete (bundle mode).", 0, 1},
        {"fullbundle_from_partly_changed",
         "fullbundle",
         true,
         {},
         "Patch complete (bundle mode).",
         0,
         1},
        {"fullbundle_without_bundles",
         "fullbundle",
         true,
         {"--no-bundles"},
         "Updated or created files: 3",
         3,
         1},
        {"deflated_bundle",
         "hybrid",
         true,
         {"--compression", "deflate"},
         "Patch complete (hybrid mode).",
         0,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        fs::create_directories(local());
        if (c.partly_changed) make_local_partly_changed();
        const Tree before = snapshot_tree(local());
        auto server = start_server(c.server_options);

        const ProcessResult result = run_client(c.mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_NE(result.out.find(c.summary), std::string::npos) << result.out;

        const Tree after = snapshot_tree(local());
        EXPECT_EQ(without_player_files(after), without_player_files(published_));
        if (before.count("Config/TesselPref.cfg")) {
            // The player's preferences stay in every mode, a whole bundle's included.
            EXPECT_EQ(after.at("Config/TesselPref.cfg"), before.at("Config/TesselPref.cfg"));
        } else if (std::string(c.mode) == "fullbundle" && c.server_options.empty()) {
            // A fresh install from a whole bundle gets the shipped defaults.
            EXPECT_EQ(after.at("Config/TesselPref.cfg"), published_.at("Config/TesselPref.cfg"));
        } else {
            EXPECT_EQ(after.count("Config/TesselPref.cfg"), 0u);
        }
        if (c.partly_changed) {
            EXPECT_EQ(after.at("Logs/client.log"), "played\n");
        }

        server->signal(SIGTERM);
        EXPECT_EQ(server->wait(), 0);
        const auto log = server->out_lines();
        EXPECT_EQ(count_lines(log, "\"GET /file?path="), c.file_requests);
        EXPECT_EQ(count_lines(log, " /bundle HTTP/1.1\" "), c.bundle_requests);
        if (std::string(c.name) == "hybrid_from_partly_changed") {
            // Only the three changed or missing files travel.
            EXPECT_NE(result.out.find("3 files need update; requesting bundle..."),
                      std::string::npos)
                << result.out;
        }
    }
}

TEST_F(EndToEnd, DeleteExtraRemovesWhatTheServerDoesNotListButNotPlayerFiles) {
    make_local_partly_changed();
    // Neither this file nor the screenshot is published, so the two differ just in whether they
    // count as player files.
    write_file_at(local(), "Data/old-mod.bin", "stale");
    write_file_at(local(), "ScreenShots/shot.png", "pixels");
    auto server = start_server();
    const ProcessResult result = run_client("hybrid", {"--delete-extra"});
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Deleting local file not on server: Data/old-mod.bin"),
              std::string::npos)
        << result.out;
    // Logs/client.log and the screenshot are also absent from the server; a count of 1 shows that
    // they were not treated as extra.
    EXPECT_NE(result.out.find("Deleted extra local files: 1"), std::string::npos) << result.out;
    const Tree after = snapshot_tree(local());
    EXPECT_EQ(without_player_files(after), without_player_files(published_));
    EXPECT_EQ(after.at("ScreenShots/shot.png"), "pixels");
    EXPECT_EQ(after.at("Logs/client.log"), "played\n");
    EXPECT_EQ(after.at("Config/TesselPref.cfg"), "volume=20\n");
}

TEST_F(EndToEnd, TokenAcceptedAndRefused) {
    auto server = start_server({"--token", "right-token"});
    // The arguments are written out because client_args adds a --token of its own. Leaving out
    // --mode also runs the client in its default mode.
    const ProcessResult refused =
        run_process(CLIENT, {"--server", "http://127.0.0.1:" + std::to_string(port_), "--root",
                             local().string(), "--token", "wrong-token"});
    EXPECT_EQ(refused.exit_code, 1);
    // Compares the whole of standard error, so one additional line of output fails the test.
    EXPECT_EQ(refused.err, "Failed to contact server: HTTP Error 401: Unauthorized\n");
    // A refused client must not leave anything in the local folder, not even a temporary file.
    EXPECT_TRUE(snapshot_tree(local()).empty());

    const ProcessResult accepted =
        run_process(CLIENT, {"--server", "http://127.0.0.1:" + std::to_string(port_), "--root",
                             local().string(), "--token", "right-token"});
    ASSERT_EQ(accepted.exit_code, 0) << accepted.out << accepted.err;
    EXPECT_EQ(without_player_files(snapshot_tree(local())), without_player_files(published_));

    server->signal(SIGTERM);
    server->wait();
    // Both wrong-token and right-token contain "-token", so one search covers the refused and the
    // accepted value.
    for (const auto& line : server->out_lines())
        EXPECT_EQ(line.find("-token"), std::string::npos) << line;
}

TEST_F(EndToEnd, SecondClientWaitsInTheQueueThenFinishes) {
    // Enough files that the first client's output fills a pipe we do not read: it then stops
    // between two downloads, holding its kept session (manifest mode keeps its session).
    for (int i = 0; i < 1200; ++i)
        write_file_at(server_root(), "Many/f" + std::to_string(i) + ".txt", std::to_string(i));
    auto server = start_server({"--max-sessions", "1"});

    ChildProcess first(CLIENT, client_args("manifest", local()));
    first.pause_reading(true);
    ASSERT_TRUE(server->wait_for_line(
        [](const std::string& l) { return l.find("GET /file?path=Many") != std::string::npos; }));

    const fs::path second_root = dir_.path() / "second";
    fs::create_directories(second_root);
    ChildProcess second(CLIENT, client_args("hybrid", second_root));
    ASSERT_TRUE(server->wait_for_line([](const std::string& l) {
        return l.find(" 503 ") != std::string::npos;
    })) << server->out();
    // Still waiting while the first client holds the only slot.
    ASSERT_TRUE(
        second.wait_for_line([](const std::string& l) { return l.rfind("Server busy", 0) == 0; }));

    first.pause_reading(false);
    EXPECT_EQ(first.wait(), 0) << first.err();
    EXPECT_EQ(second.wait(), 0) << second.err();
    // Told to come back after about the first client's hold time, at least 2 s.
    EXPECT_TRUE(std::regex_search(
        second.out(),
        std::regex(R"(Server busy \(queue position 1\); retrying in ([2-9]|\d\d)s\.\.\.)")))
        << second.out();
    EXPECT_NE(second.out().find("Patch complete (hybrid mode)."), std::string::npos);
    const Tree expected = without_player_files(snapshot_tree(server_root()));
    EXPECT_EQ(without_player_files(snapshot_tree(local())), expected);
    EXPECT_EQ(without_player_files(snapshot_tree(second_root)), expected);

    // The first client released its session; the second came in only after that.
    server->signal(SIGTERM);
    server->wait();
    const auto log = server->out_lines();
    const auto release = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find("\"POST /release HTTP/1.1\" 200") != std::string::npos;
    });
    const auto bundle = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find("\"POST /bundle HTTP/1.1\" 200") != std::string::npos;
    });
    ASSERT_NE(release, log.end());
    ASSERT_NE(bundle, log.end());
    EXPECT_LT(release - log.begin(), bundle - log.begin());
}

// A file too large for the bundle comes on its own into a partial file: a client killed in the
// middle of it continues where it stopped.
TEST_F(EndToEnd, ClientKilledMidLargeFileResumesWithARange) {
    // Large enough that the transfer takes a while on loopback, small enough for CI.
    write_file_at(server_root(), "Data/huge.bin", random_bytes(96 << 20, 5));
    auto server = start_server();
    const fs::path partial = local() / "Data/huge.bin.tmp";

    std::uintmax_t cut_at = 0;
    {
        ChildProcess client(CLIENT, client_args("hybrid", local()));
        // Kill it once part of the file is on disk.
        for (int i = 0; i < 20000; ++i) {
            std::error_code ec;
            const auto size = fs::file_size(partial, ec);
            if (!ec && size > (4u << 20)) break;
            std::this_thread::sleep_for(100us);
        }
        client.signal(SIGKILL);
        ASSERT_EQ(client.wait(), -SIGKILL);
        std::error_code ec;
        cut_at = fs::file_size(partial, ec);
        ASSERT_FALSE(ec) << "the file finished before the client could be stopped";
    }
    ASSERT_GT(cut_at, 0u);

    const ProcessResult resumed = run_client("hybrid");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(without_player_files(digest_tree(local())),
              without_player_files(digest_tree(server_root())));
    EXPECT_FALSE(fs::exists(partial));

    server->signal(SIGTERM);
    server->wait();
    EXPECT_EQ(count_lines(server->out_lines(), "\"GET /file?path=Data%2Fhuge.bin HTTP/1.1\" 206 "),
              1u)
        << server->out();
    EXPECT_EQ(count_lines(server->out_lines(), " range=bytes=" + std::to_string(cut_at) + "-"), 1u)
        << server->out();
}

// The bundle of the smaller files is extracted as it arrives: a client killed in the middle of it
// leaves each file old or new and no bundle on disk, and the next run asks only for what is still
// missing. Peak disk: never the bundle beside its files.
TEST_F(EndToEnd, ClientKilledMidStreamedBundleKeepsWhatItInstalled) {
    Tree files;
    for (int i = 0; i < 400; ++i) {
        files["Data/Many/file" + std::to_string(i) + ".bin"] = random_bytes(200'000, 100 + i);
    }
    for (const auto& [rel, content] : files) write_file_at(server_root(), rel, content);
    auto server = start_server();
    {
        ChildProcess client(CLIENT, client_args("hybrid", local()));
        // Kill it once some of the files are in place.
        for (int i = 0; i < 20000; ++i) {
            std::error_code ec;
            if (fs::exists(local() / "Data/Many/file150.bin", ec)) break;
            std::this_thread::sleep_for(100us);
        }
        client.signal(SIGKILL);
        ASSERT_EQ(client.wait(), -SIGKILL);
    }
    Tree listed = without_player_files(published_);
    listed.insert(files.begin(), files.end());
    std::size_t installed = 0;
    for (const auto& [rel, digest] : digest_tree(local())) {
        if (rel.ends_with(".tmp")) continue;
        EXPECT_FALSE(rel.starts_with("_patch_bundle")) << rel;
        const auto published = listed.find(rel);
        if (published == listed.end()) continue;
        EXPECT_EQ(digest, sha256_hex(published->second)) << rel << " holds a mix";
        ++installed;
    }
    ASSERT_GT(installed, 0u);
    ASSERT_LT(installed, listed.size()) << "the bundle finished before the client could be stopped";

    const ProcessResult resumed = run_client("hybrid");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(without_player_files(digest_tree(local())),
              without_player_files(digest_tree(server_root())));
    server->signal(SIGTERM);
    server->wait();
    // The second bundle asked for the files that were not in place, and only those.
    const std::vector<std::string> log = server->out_lines();
    ASSERT_EQ(count_lines(log, "\"POST /bundle HTTP/1.1\" 200 "), 2u) << server->out();
    EXPECT_NE(resumed.out.find(std::to_string(listed.size() - installed) + " files need update"),
              std::string::npos)
        << resumed.out;
}

// A file the server may run comes with its execute bits in every mode (from the bundle's Unix
// modes and the manifest's "executable"), also when the local copy was up to date already. A
// file the run replaces and the server does not say may be run keeps the mode it had.
TEST_F(EndToEnd, ExecuteBitsReachTheClientInEveryMode) {
    fs::permissions(server_root() / "Vornik.exe", fs::perms(0755));
    write_file_at(server_root(), "Tools/update.sh", "#!/bin/sh\n");
    fs::permissions(server_root() / "Tools/update.sh", fs::perms(0700));
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const auto mode_of = [&](const std::string& rel) {
        return static_cast<unsigned>(fs::status(local() / rel).permissions() & fs::perms::mask);
    };
    const unsigned fresh = 0666 & ~mask;                           // what the client creates
    const unsigned fresh_program = fresh | ((fresh & 0444) >> 2);  // and then lets run
    for (const char* mode : {"hybrid", "manifest", "fullbundle"}) {
        SCOPED_TRACE(mode);
        auto server = start_server();
        // From nothing: the programs can be run, the rest cannot.
        fs::remove_all(local());
        fs::create_directories(local());
        ProcessResult result = run_client(mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(mode_of("Vornik.exe"), fresh_program);
        EXPECT_EQ(mode_of("Tools/update.sh"), fresh_program);
        EXPECT_EQ(mode_of("Data/pack0.bin"), fresh);

        // Up to date but not runnable (copied without its mode, say): it gets its bits. A file
        // the player made private keeps that when the run replaces it.
        fs::permissions(local() / "Vornik.exe", fs::perms(0644));
        write_file_at(local(), "Data/pack0.bin", "an older pack");
        fs::permissions(local() / "Data/pack0.bin", fs::perms(0600));
        fs::permissions(local() / "Data/pack1.bin", fs::perms(0700));
        write_file_at(local(), "Data/pack1.bin", "an older pack, runnable by the player's choice");
        result = run_client(mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(mode_of("Vornik.exe"), 0755u);
        EXPECT_EQ(mode_of("Data/pack0.bin"), 0600u);
        EXPECT_EQ(mode_of("Data/pack1.bin"), 0700u);
        EXPECT_EQ(without_player_files(digest_tree(local())),
                  without_player_files(digest_tree(server_root())));
        server->signal(SIGTERM);
        server->wait();
    }
}

// The server goes down in the middle of a body and comes back on its port a moment later: the
// client waits as for any failed connection and asks the new server for the rest, in every mode,
// with the bytes it had kept.
TEST_F(EndToEnd, AServerRestartedMidBodyIsRiddenOutInEveryMode) {
    // Large enough that what is left when the server goes is more than the sockets' buffers on
    // loopback hold (a few MiB each way): otherwise the client may read it all from them.
    write_file_at(server_root(), "Data/huge.bin", random_bytes(24 << 20, 6));
    struct Case {
        const char* mode;
        const char* partial;
        const char* request;  // in the access log
    } cases[] = {
        // A hybrid run takes a file this large on its own (a bundle's body is not kept on disk).
        {"hybrid", "Data/huge.bin.tmp", "\"GET /file?path=Data%2Fhuge.bin HTTP/1.1\" 206 "},
        {"manifest", "Data/huge.bin.tmp", "\"GET /file?path=Data%2Fhuge.bin HTTP/1.1\" 206 "},
        {"fullbundle", "_patch_bundle.zip.tmp", "\"GET /bundle HTTP/1.1\" 206 "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        fs::remove_all(local());
        fs::create_directories(local());
        auto server = start_server();
        const int port = port_;
        // Capped, so that the transfer lasts long enough to pull the server from under it.
        ChildProcess client(CLIENT, client_args(c.mode, local(), {"--limit-rate", "8M"}));
        const fs::path partial = local() / c.partial;
        bool cut = false;
        for (int i = 0; i < 1000 && !cut; ++i) {
            std::error_code ec;
            cut = fs::file_size(partial, ec) > (2u << 20) && !ec;
            if (!cut) std::this_thread::sleep_for(10ms);
        }
        ASSERT_TRUE(cut) << "no partial file to cut";
        server->signal(SIGKILL);
        server->wait();
        std::this_thread::sleep_for(1500ms);
        auto again = std::make_unique<ChildProcess>(
            SERVER, std::vector<std::string>{"--root", server_root().string(), "--port",
                                             std::to_string(port)});
        ASSERT_EQ(again->listening_port(), port);

        ASSERT_EQ(client.wait(), 0) << client.out() << client.err();
        EXPECT_EQ(without_player_files(digest_tree(local())),
                  without_player_files(digest_tree(server_root())));
        EXPECT_NE(
            client.out().find("Transient network error (Connection to 127.0.0.1:" +
                              std::to_string(port) + " broke while the response body was read: "),
            std::string::npos)
            << client.out();
        again->signal(SIGTERM);
        again->wait();
        const auto log = again->out_lines();
        ASSERT_EQ(count_lines(log, c.request), 1u) << again->out();
        EXPECT_EQ(count_lines(log, " range=bytes=0-"), 0u) << again->out();
    }
}

// A static host: the export behind nginx, configured by the nginx-site.conf the export wrote.
// The default client (hybrid) finds no bundles there and takes the files one by one, delta where
// a chunk index and an older copy allow it; a second run has nothing to do.
TEST_F(EndToEnd, HybridRunAgainstTheExportBehindNginx) {
    const std::string pack = random_bytes(3 << 20, 7);
    published_["Data/pack2.bin"] = pack;
    write_file_at(server_root(), "Data/pack2.bin", pack);
    make_local_partly_changed();
    std::string old_pack = pack;
    old_pack.replace(1'500'000, 4096, random_bytes(4096, 8));
    write_file_at(local(), "Data/pack2.bin", old_pack);

    const fs::path layout = dir_.path() / "export";
    const int port = NginxFront::free_port();
    ChildProcess exporter(SERVER, {"--root", server_root().string(), "--export", layout.string(),
                                   "--host", "127.0.0.1", "--port", std::to_string(port)});
    ASSERT_EQ(exporter.wait(), 0) << exporter.err();
    StaticHost nginx(dir_.path() / "nginx", layout, port);
    if (!nginx.started()) GTEST_SKIP() << nginx.why();
    port_ = port;

    const ProcessResult result = run_client("hybrid");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("3 files need update; requesting bundle...\n"
                              "The server offers no bundles; downloading files one by one.\n"),
              std::string::npos)
        << result.out;
    for (const char* line :
         {"Downloading Vornik.exe...\n", "Downloading Data/Maps/My Map.txt...\n",
          "Downloading Data/pack1.bin...\n",
          "Downloading Data/pack2.bin (delta): ", "Patch complete (hybrid mode).\n"}) {
        EXPECT_NE(result.out.find(line), std::string::npos) << line << "\n" << result.out;
    }
    EXPECT_EQ(without_player_files(snapshot_tree(local())), without_player_files(published_));
    EXPECT_EQ(snapshot_tree(local()).at("Logs/client.log"), "played\n");

    const ProcessResult again = run_client("hybrid");
    EXPECT_EQ(again.exit_code, 0) << again.err;
    EXPECT_EQ(again.out, "Local files are already up to date; nothing to download.\n");

    // nginx served the manifest's gzip form (gzip_static), whose tag the client kept and asked
    // with: an unchanged release answers 304.
    const std::string kept = read_file(local() / ".patcher/manifest-tag");
    const std::string tag = kept.substr(0, kept.find('\n'));
    httplib::Client host("127.0.0.1", port);
    host.set_decompress(false);
    const auto gzipped = host.Get("/manifest", httplib::Headers{{"Accept-Encoding", "gzip"}});
    ASSERT_TRUE(gzipped);
    EXPECT_EQ(gzipped->get_header_value("Content-Encoding"), "gzip");
    EXPECT_EQ(gzipped->get_header_value("ETag"), tag);
    EXPECT_EQ(gunzip(gzipped->body), read_file(layout / "manifest.json"));
    const auto unchanged = host.Get(
        "/manifest", httplib::Headers{{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->status, 304);
}

// A run on an unchanged release moves the manifest's tag and a 304, not the manifest.
TEST_F(EndToEnd, ASecondRunOnAnUnchangedReleaseGetsA304ForTheManifest) {
    auto server = start_server();
    for (const char* mode : {"hybrid", "manifest", "hybrid"}) {
        const ProcessResult result = run_client(mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    }
    server->signal(SIGTERM);
    server->wait();
    const std::vector<std::string> log = server->out_lines();
    EXPECT_EQ(count_lines(log, "\"GET /manifest HTTP/1.1\" 200 "), 1u) << server->out();
    EXPECT_EQ(count_lines(log, "\"GET /manifest HTTP/1.1\" 304 0 "), 2u) << server->out();
}

// What a cache in front may keep, as the nginx files say it: the export's own site, and the
// shipped front with the export's locations included, where patch-server's answers pass with
// their one header and nginx's own errors (a refused path, no process reachable) are private.
TEST_F(EndToEnd, TheNginxFilesTellCachesWhatTheyMayKeep) {
    const fs::path layout = dir_.path() / "export";
    const int static_port = NginxFront::free_port();
    ChildProcess exporter(SERVER, {"--root", server_root().string(), "--export", layout.string(),
                                   "--objects", "--delta-min-size", "100000", "--host", "127.0.0.1",
                                   "--port", std::to_string(static_port)});
    ASSERT_EQ(exporter.wait(), 0) << exporter.err();
    const std::string digest = sha256_hex(published_.at("Vornik.exe"));
    const auto manifest = nlohmann::json::parse(read_file(layout / "manifest.json"));
    std::string index;
    for (const auto& entry : manifest.at("files")) {
        if (entry.at("path") == "Vornik.exe") index = entry.at("chunk_index");
    }
    ASSERT_FALSE(index.empty());

    StaticHost site(dir_.path() / "site", layout, static_port);
    if (!site.started()) GTEST_SKIP() << site.why();
    auto server = start_server();
    NginxFront front(dir_.path() / "front", {port_}, layout);
    ASSERT_TRUE(front.started()) << front.why();
    // Nothing listens behind this one.
    NginxFront orphan(dir_.path() / "orphan", {NginxFront::free_port()});
    ASSERT_TRUE(orphan.started()) << orphan.why();

    constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";
    constexpr const char* PRIVATE = "private, no-store";
    enum Host { static_site, shipped_front, front_without_process };
    struct Case {
        const char* name;
        Host host;
        bool post;
        std::string target;
        int status;
        const char* cache_control;
        std::string etag;  // "" when not checked
    };
    const std::string object = "/objects/" + digest;
    const std::string missing = "/objects/" + std::string(64, '0');
    const Case cases[] = {
        {"manifest", static_site, false, "/manifest", 200, "no-cache", ""},
        {"object", static_site, false, object, 200, IMMUTABLE, "\"" + digest + "\""},
        {"chunk index", static_site, false, "/chunk-index/" + index, 200, IMMUTABLE,
         "\"" + index + "\""},
        {"file", static_site, false, "/file?path=Vornik.exe", 200, "no-cache", ""},
        {"missing object", static_site, false, missing, 404, PRIVATE, ""},
        {"missing file", static_site, false, "/file?path=nothing.txt", 404, PRIVATE, ""},
        {"bundle", static_site, true, "/bundle", 404, PRIVATE, ""},
        {"anything else", static_site, false, "/nowhere", 404, PRIVATE, ""},
        {"front: manifest from the export", shipped_front, false, "/manifest", 200, "no-cache", ""},
        {"front: object from the export", shipped_front, false, object, 200, IMMUTABLE,
         "\"" + digest + "\""},
        {"front: missing object", shipped_front, false, missing, 404, PRIVATE, ""},
        {"front: bundle with a session", shipped_front, true, "/bundle", 200, PRIVATE, ""},
        {"front: release refused", shipped_front, true, "/release", 400, PRIVATE, ""},
        {"front: metrics refused", shipped_front, false, "/metrics", 404, PRIVATE, ""},
        {"front: no process", front_without_process, false, "/bundle", 502, PRIVATE, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int port = k.host == static_site     ? static_port
                         : k.host == shipped_front ? front.port()
                                                   : orphan.port();
        httplib::Client client("127.0.0.1", port);
        const auto res =
            k.post ? client.Post(k.target, R"({"files":["Vornik.exe"]})", "application/json")
                   : client.Get(k.target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
        EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache_control);
        if (!k.etag.empty()) {
            EXPECT_EQ(res->get_header_value("ETag"), k.etag);
        }
        if (k.status == 200 && k.target == object) {
            EXPECT_TRUE(res->body == published_.at("Vornik.exe"));
        }
    }
    // Both revalidate the exported manifest.
    for (const int port : {static_port, front.port()}) {
        httplib::Client client("127.0.0.1", port);
        const std::string etag = client.Get("/manifest")->get_header_value("ETag");
        ASSERT_FALSE(etag.empty());
        const auto again = client.Get("/manifest", httplib::Headers{{"If-None-Match", etag}});
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 304);
    }
}

TEST_F(EndToEnd, BehindNginxWithTheShippedConfiguration) {
    auto server = start_server({"--max-sessions", "1"});
    // The shipped file, with this test's ports in place of the example ones.
    NginxFront nginx(dir_.path() / "nginx", {port_});
    if (!nginx.started()) GTEST_SKIP() << nginx.why();
    const int nginx_port = nginx.port();
    port_ = nginx_port;

    // A hybrid run from empty, then a manifest run (kept session, release) over changed files.
    ProcessResult result = run_client("hybrid");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(without_player_files(snapshot_tree(local())), without_player_files(published_));
    write_file_at(local(), "Vornik.exe", "an older build");
    fs::remove(local() / "Data/pack1.bin");
    result = run_client("manifest");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_NE(result.out.find("Updated or created files: 2"), std::string::npos) << result.out;
    EXPECT_EQ(without_player_files(snapshot_tree(local())), without_player_files(published_));

    // The queue's answers pass through: a kept session holds the only slot, a client waits.
    httplib::Client direct("127.0.0.1", nginx_port);
    const auto held = direct.Get("/manifest", httplib::Headers{{"X-Patcher-Keep-Session", "1"}});
    ASSERT_TRUE(held);
    ASSERT_EQ(held->status, 200);
    const fs::path second_root = dir_.path() / "second";
    fs::create_directories(second_root);
    ChildProcess waiting(CLIENT, client_args("hybrid", second_root));
    ASSERT_TRUE(waiting.wait_for_line([](const std::string& l) {
        return l.rfind("Server busy (queue position 1)", 0) == 0;
    })) << waiting.out();
    const auto released = direct.Post(
        "/release",
        httplib::Headers{{"X-Patcher-Session", held->get_header_value("X-Patcher-Session")}}, "",
        "text/plain");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 200);
    EXPECT_EQ(waiting.wait(), 0) << waiting.err();
    EXPECT_EQ(without_player_files(snapshot_tree(second_root)), without_player_files(published_));

    server->signal(SIGTERM);
    server->wait();
    const auto log = server->out_lines();
    EXPECT_EQ(count_lines(log, "\"POST /release HTTP/1.1\" 200"), 2u) << server->out();
    EXPECT_GE(count_lines(log, " 503 "), 1u) << server->out();
}

}  // namespace
}  // namespace patcher::test
