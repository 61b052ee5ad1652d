// patcher-client through real caches in front of the origin, with the bytes counted on both
// sides of the cache: the shipped nginx caching front and Varnish configuration, and Varnish's
// default configuration, each in front of `patch-server --objects` and of nginx serving an
// export made with --objects. Skipped with the reason when nginx or varnishd cannot start.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/patch_server/cache_chain.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Tree = std::map<std::string, std::string>;

const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

constexpr const char* PACK = "Data/pack.bin";
// The pack is 24 MiB, or 25,165,824 bytes. The other files of a release come to about 300 KB, so
// the byte limits in the tests below can tell a partial download of the pack from a whole one.
constexpr std::size_t PACK_SIZE = 24 << 20;

enum class Cache { nginx_front, shipped_vcl, default_vcl };
enum class Origin { patch_server, export_layout };

struct Chain {
    const char* name;
    Cache cache;
    Origin origin;
};

// The two releases: a large file changed in three places (so that a delta update needs a few
// ranges of it), a changed executable and a few small files.
Tree release(int version) {
    // The result depends on version alone: the seeds are fixed, and the tests call release() again
    // to get the contents they expect. Both releases have the same set of paths, so writing
    // release 2 over release 1 leaves no stale file behind.
    Tree tree;
    std::string pack = random_bytes(PACK_SIZE, 1);
    if (version == 2) {
        // The replacement keeps the length, the insertion at 12 MiB shifts what follows it by
        // 600,000 bytes, and the last edit appends. Release 2 of the pack is therefore 25,165,824
        // + 1,200,000 = 26,365,824 bytes long and holds 1,800,000 new bytes.
        pack.replace(4 << 20, 600'000, random_bytes(600'000, 2));
        pack.insert(12 << 20, random_bytes(600'000, 3));
        pack += random_bytes(600'000, 4);
    }
    tree[PACK] = std::move(pack);
    // The seed is 11 for release 1 and 12 for release 2 while the length stays 300,000 bytes. In
    // the small text files one digit changes. For these files size alone cannot tell the releases
    // apart.
    tree["Vornik.exe"] = random_bytes(300'000, 10 + static_cast<std::uint64_t>(version));
    for (int i = 0; i < 4; ++i) {
        tree["Data/small" + std::to_string(i) + ".txt"] =
            "small file " + std::to_string(i) + " of release " + std::to_string(version) + "\n";
    }
    return tree;
}

// Gives the same path-to-digest form that digest_tree() is compared with, so a mismatch prints
// short digests and not megabytes of contents.
Tree digests_of(const Tree& tree) {
    Tree digests;
    for (const auto& [path, content] : tree) digests[path] = sha256_hex(content);
    return digests;
}

// Files already below root are overwritten when the tree names them and are otherwise left alone;
// nothing is deleted.
void write_tree(const fs::path& root, const Tree& tree) {
    for (const auto& [path, content] : tree) {
        fs::create_directories((root / path).parent_path());
        write_file(root / path, content);
    }
}

std::size_t count_matching(const std::vector<std::string>& lines, const std::regex& pattern) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(),
                      [&](const std::string& l) { return std::regex_search(l, pattern); }));
}

// A cache of the given kind in front of origin_port; nullptr (with why) when it cannot start.
struct StartedCache {
    std::unique_ptr<NginxProcess> nginx;
    std::unique_ptr<VarnishProcess> varnish;
    // Needs one of the two pointers to be set. start_cache() keeps this rule by returning nullopt
    // whenever why is not empty.
    int port() const { return nginx ? nginx->port() : varnish->port(); }
};

// why must be empty on entry: it is both the message and the failure flag, and a leftover text
// would make a running cache count as failed.
std::optional<StartedCache> start_cache(Cache kind, const fs::path& work, int origin_port,
                                        std::string& why) {
    StartedCache cache;
    if (kind == Cache::nginx_front) {
        cache.nginx = start_nginx_cache(work, origin_port, why);
        if (cache.nginx && !cache.nginx->started()) why = cache.nginx->why();
    } else {
        const std::string vcl = kind == Cache::shipped_vcl
                                    ? VarnishProcess::shipped_vcl(origin_port, why)
                                    : VarnishProcess::default_vcl(origin_port);
        // Varnish is started only when its configuration could be prepared, so the reason given by
        // shipped_vcl() is not replaced by a later one.
        if (why.empty()) cache.varnish = std::make_unique<VarnishProcess>(vcl);
        if (cache.varnish && !cache.varnish->started()) why = cache.varnish->why();
    }
    if (!why.empty()) return std::nullopt;
    return cache;
}

class CacheChain : public testing::TestWithParam<Chain> {
  protected:
    // Builds the chain from the origin outwards, because each link needs the port of the one
    // behind it: client, client_side_, cache, origin_side_, origin. The two counting proxies thus
    // see what the cache sends to clients and what the origin sends to the cache.
    void SetUp() override {
        write_tree(source(1), release(1));
        std::string why;
        if (GetParam().origin == Origin::patch_server) {
            server_ = std::make_unique<ChildProcess>(
                SERVER, std::vector<std::string>{"--root", source(1).string(), "--port", "0",
                                                 "--objects", "--delta-min-size", "1048576"});
            origin_port_ = server_->listening_port();
        } else {
            // nginx as the export configured it for its address, with nothing edited.
            origin_port_ = NginxProcess::free_port();
            export_release(1);
            static_host_ =
                std::make_unique<StaticHost>(dir_.path() / "static", layout(), origin_port_);
            // A skip in SetUp keeps the test body from running, so the members that are still null
            // at this point are not used.
            if (!static_host_->started()) GTEST_SKIP() << static_host_->why();
        }
        origin_side_ = std::make_unique<CountingProxy>(origin_port_);
        cache_ = start_cache(GetParam().cache, dir_.path() / "cache", origin_side_->port(), why);
        if (!cache_) GTEST_SKIP() << why;
        client_side_ = std::make_unique<CountingProxy>(cache_->port());
    }

    bool shipped() const { return GetParam().cache != Cache::default_vcl; }

    // Where release `version` is published from: patch-server's folder, or the export's source.
    fs::path source(int version) const {
        // patch-server ignores version here: both releases go into one folder, and the second
        // overwrites the first under the running server. An export reads each release from its own
        // folder, and layout() is the place that gets replaced.
        return GetParam().origin == Origin::patch_server
                   ? dir_.path() / "published"
                   : dir_.path() / ("release" + std::to_string(version));
    }
    fs::path layout() const { return dir_.path() / "layout"; }

    void export_release(int version) {
        ChildProcess exporter(
            SERVER, {"--root", source(version).string(), "--export", layout().string(), "--objects",
                     "--host", "127.0.0.1", "--port", std::to_string(origin_port_)});
        ASSERT_EQ(exporter.wait(), 0) << exporter.err();
    }

    // Release 2 replaces release 1 at the origin while the cache holds release 1.
    void publish_second_release() {
        // Neither the origin nor the cache is restarted, so the change has to be noticed while
        // both are running.
        write_tree(source(2), release(2));
        if (GetParam().origin == Origin::export_layout) export_release(2);
    }

    // A folder holding release `version` (0: empty).
    fs::path folder(const std::string& name, int version) {
        // The folder is not emptied first, so each client within a test needs a name of its own to
        // start from a known state.
        const fs::path root = dir_.path() / "clients" / name;
        fs::create_directories(root);
        if (version > 0) write_tree(root, release(version));
        return root;
    }

    ProcessResult run(const std::string& url, const std::string& mode, const fs::path& root) {
        return run_process(
            CLIENT, {"--server", url, "--root", root.string(), "--mode", mode, "--token", ""});
    }
    ProcessResult run(const std::string& mode, const fs::path& root) {
        return run(client_side_->url(), mode, root);
    }

    // The origin's access log: patch-server's lines, or the static host's.
    std::vector<std::string> origin_log() const {
        if (server_) return server_->out_lines();
        std::vector<std::string> lines;
        std::string text = read_file(dir_.path() / "static/access.log");
        // A line counts once its newline has been written; text after the last newline is dropped,
        // so a half-written entry is not matched.
        for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
            lines.push_back(text.substr(at, nl - at));
        }
        return lines;
    }

    // Members are destroyed in reverse order, so the proxies, the cache and the origin go before
    // the folder they work in. Keep dir_ first.
    TempDir dir_;
    std::unique_ptr<ChildProcess> server_;
    std::unique_ptr<StaticHost> static_host_;
    int origin_port_ = 0;
    std::unique_ptr<CountingProxy> origin_side_;
    std::optional<StartedCache> cache_;
    std::unique_ptr<CountingProxy> client_side_;
};

TEST_P(CacheChain, ADeltaUpdateCostsTheClientLittleMoreThanDirectAndAWarmCacheSparesTheOrigin) {
    publish_second_release();
    const Tree wanted = digests_of(release(2));

    // This proxy goes straight to the origin and leaves the cache untouched. It gives the cost of
    // the same update without a cache, and the first pass below still finds the cache cold.
    CountingProxy direct(origin_port_);
    const fs::path first = folder("direct", 1);
    const ProcessResult baseline = run(direct.url(), "manifest", first);
    ASSERT_EQ(baseline.exit_code, 0) << baseline.out << baseline.err;
    ASSERT_NE(baseline.out.find("Delta downloads: fetched"), std::string::npos) << baseline.out;
    const double needed = static_cast<double>(direct.downstream());

    struct Pass {
        const char* name;
        std::uint64_t client = 0;
        std::uint64_t origin = 0;
    };
    // Both passes update a fresh copy of release 1 and so ask for the same things; what differs is
    // the state of the cache.
    Pass passes[] = {{"cold"}, {"warm"}};
    for (Pass& pass : passes) {
        SCOPED_TRACE(pass.name);
        // The proxies count over their whole life, so a pass is measured as the difference between
        // two readings.
        const std::uint64_t client_before = client_side_->downstream();
        const std::uint64_t origin_before = origin_side_->downstream();
        const fs::path root = folder(pass.name, 1);
        const ProcessResult result = run("manifest", root);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(digest_tree(root), wanted);
        EXPECT_NE(result.out.find("Delta downloads: fetched"), std::string::npos) << result.out;
        EXPECT_EQ(result.out.find("fetching the whole file"), std::string::npos) << result.out;
        pass.client = client_side_->downstream() - client_before;
        std::this_thread::sleep_for(200ms);  // what the cache still fetches for the last answer
        pass.origin = origin_side_->downstream() - origin_before;
        // About 2.1 MB of content is new: 1.8 MB in the pack and 300 KB in the executable. If the
        // direct run took 2.2 MB, the limit would be 2.86 MB, far below the 26.4 MB pack, so a
        // whole-file download cannot pass.
        EXPECT_LE(static_cast<double>(pass.client), 1.3 * needed) << "direct: " << needed;
    }
    if (shipped()) {
        // A cold cache may fetch more than the client asked for, but not the whole pack: with 2.2
        // MB needed the limit is 6.6 MB. On the warm pass 5 percent, here 110 KB, is left for
        // asking the origin again.
        EXPECT_LE(static_cast<double>(passes[0].origin), 3 * needed) << "direct: " << needed;
        EXPECT_LT(static_cast<double>(passes[1].origin), 0.05 * needed) << "direct: " << needed;
    } else {
        // Varnish's default fetches the whole object once, then serves every range from it.
        EXPECT_LT(static_cast<double>(passes[1].origin), 0.05 * needed) << "direct: " << needed;
    }
}

TEST_P(CacheChain, AKilledDownloadResumesAtTheOriginsCostOfTheMissingPartAtMost) {
    // A complete run into another folder puts release 1 into the cache before the download that
    // gets killed.
    const fs::path warm = folder("warm", 0);
    const ProcessResult warming = run("manifest", warm);
    ASSERT_EQ(warming.exit_code, 0) << warming.out << warming.err;

    const fs::path root = folder("killed", 0);
    const fs::path partial = root / (std::string(PACK) + ".tmp");
    // Slows the client side down so that the kill lands while the pack is still arriving. pace(0)
    // below lifts the limit before the resumed run.
    client_side_->pace(4 << 20);
    std::uintmax_t had = 0;
    {
        ChildProcess client(CLIENT, {"--server", client_side_->url(), "--root", root.string(),
                                     "--mode", "manifest", "--token", ""});
        std::error_code ec;
        // Polls for up to 400 times 20 ms, about 8 seconds, until 4 MiB of the partial file are on
        // disk.
        for (int i = 0; i < 400 && had < (4u << 20); ++i) {
            std::this_thread::sleep_for(20ms);
            had = fs::exists(partial, ec) ? fs::file_size(partial, ec) : 0;
        }
        client.signal(SIGKILL);
        // A negative signal number shows that the client was ended by the kill and had not already
        // exited by itself.
        ASSERT_EQ(client.wait(), -SIGKILL);
    }
    client_side_->pace(0);
    std::this_thread::sleep_for(200ms);
    // Measured again, since the client went on writing between the last poll and the kill. With 5
    // MiB on disk, for example, 19,922,944 bytes are missing.
    had = fs::file_size(partial);
    ASSERT_GE(had, 4u << 20);
    ASSERT_LT(had, PACK_SIZE);
    const std::uint64_t missing = PACK_SIZE - had;

    const std::uint64_t client_before = client_side_->downstream();
    const std::uint64_t origin_before = origin_side_->downstream();
    const ProcessResult resumed = run("manifest", root);
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_EQ(digest_tree(root), digests_of(release(1)));
    std::this_thread::sleep_for(200ms);
    // The rest of the file (and the files after it in the manifest, from the cache), the manifest
    // and headers; never the file again.
    std::uint64_t after = 0;
    // Byte order puts the pack first, so the other five files all count: four texts of 26 bytes
    // and the 300,000-byte executable, 300,104 bytes together. The killed run had not reached
    // them.
    for (const auto& [path, content] : release(1)) after += path > PACK ? content.size() : 0;
    constexpr std::uint64_t SLACK = 64 << 10;
    EXPECT_LE(client_side_->downstream() - client_before, missing + after + SLACK)
        << "missing: " << missing;
    EXPECT_LE(origin_side_->downstream() - origin_before, missing + SLACK)
        << "missing: " << missing;
}

TEST_P(CacheChain, AReleasePublishedWhileTheCacheHoldsTheOldOneReachesEveryMode) {
    const ProcessResult warming = run("manifest", folder("warm", 0));
    ASSERT_EQ(warming.exit_code, 0) << warming.out << warming.err;
    publish_second_release();
    const Tree wanted = digests_of(release(2));
    // A static host has no bundles: there the full-bundle and hybrid modes fall back to single
    // files, through the cache like manifest mode.
    for (const std::string mode : {"manifest", "fullbundle", "hybrid"}) {
        SCOPED_TRACE(mode);
        const fs::path root = folder("after-" + mode, 1);
        const ProcessResult result = run(mode, root);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        // A file of release 1 handed out for release 2 would show up as a mismatch message here,
        // even if the client then recovered and the digests below were right.
        EXPECT_EQ(result.out.find("does not match"), std::string::npos) << result.out;
        EXPECT_EQ(digest_tree(root), wanted);
    }
}

TEST_P(CacheChain, TheManifestIsRevalidatedAndANewOneSeenAtOnce) {
    httplib::Client client("127.0.0.1", client_side_->port());
    const auto first = client.Get("/manifest");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200);
    const std::string etag = first->get_header_value("ETag");
    ASSERT_FALSE(etag.empty());
    std::this_thread::sleep_for(20ms);  // past the moment a cache may answer without asking
    // The old ETag makes this a conditional request, so an unchanged manifest costs a 304 without
    // a body.
    const auto again = client.Get("/manifest", {{"If-None-Match", etag}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 304);
    EXPECT_TRUE(again->body.empty());
    if (shipped()) {
        // The cache asked the origin, which answered 304: the manifest was not sent again. The
        // origin logs an answer once it has gone out.
        const std::regex revalidated("GET /manifest( HTTP/1\\.1\")? 304 ");
        // Waits up to 100 times 20 ms, about 2 seconds, for the entry. Exactly one is expected, as
        // the first request was answered with 200.
        for (int i = 0; i < 100 && count_matching(origin_log(), revalidated) == 0; ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(count_matching(origin_log(), revalidated), 1u);
    }

    publish_second_release();
    // Sends the ETag of release 1 again: a cache that answered from its stored copy would return
    // 304 or the old body.
    const auto after = client.Get("/manifest", {{"If-None-Match", etag}});
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 200);
    EXPECT_NE(after->get_header_value("ETag"), etag);
    EXPECT_NE(after->body, first->body);
}

// Three caches times two origins. The names become part of the test names, so they must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Caches, CacheChain,
    testing::Values(
        Chain{"NginxFrontBeforePatchServer", Cache::nginx_front, Origin::patch_server},
        Chain{"NginxFrontBeforeTheExport", Cache::nginx_front, Origin::export_layout},
        Chain{"ShippedVclBeforePatchServer", Cache::shipped_vcl, Origin::patch_server},
        Chain{"ShippedVclBeforeTheExport", Cache::shipped_vcl, Origin::export_layout},
        Chain{"DefaultVarnishBeforePatchServer", Cache::default_vcl, Origin::patch_server},
        Chain{"DefaultVarnishBeforeTheExport", Cache::default_vcl, Origin::export_layout}),
    [](const testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

// Sessions through a cache, with patch-server handing them out on every answer (no --objects):
// whatever a cache keeps, no client is given another's ticket.
class CacheSessions : public testing::TestWithParam<Chain> {};

TEST_P(CacheSessions, TwoClientsNeverReceiveTheSameTicket) {
    TempDir dir;
    write_tree(dir.path() / "published", release(1));
    ChildProcess server(SERVER, {"--root", (dir.path() / "published").string(), "--port", "0"});
    const int origin = server.listening_port();
    std::string why;
    const std::optional<StartedCache> cache =
        start_cache(GetParam().cache, dir.path() / "cache", origin, why);
    if (!cache) GTEST_SKIP() << why;

    httplib::Client client("127.0.0.1", cache->port());
    std::set<std::string> tickets;
    // Each target is asked for twice in a row, so a cache that stored the first answer would
    // repeat its ticket, and the insert into the set would fail.
    for (const char* target : {"/manifest", "/manifest", "/file?path=Vornik.exe",
                               "/file?path=Vornik.exe", "/bundle", "/bundle"}) {
        SCOPED_TRACE(target);
        const auto answer = client.Get(target);
        ASSERT_TRUE(answer);
        ASSERT_EQ(answer->status, 200);
        EXPECT_EQ(answer->get_header_value("Cache-Control"), "private, no-store");
        const std::string ticket = answer->get_header_value("X-Patcher-Session");
        ASSERT_FALSE(ticket.empty());
        EXPECT_TRUE(tickets.insert(ticket).second) << "ticket handed out twice: " << ticket;
    }

    // Manifest runs keep their session and give it back at the end: each gives back its own.
    for (const char* name : {"first", "second"}) {
        const fs::path root = dir.path() / name;
        fs::create_directories(root);
        const ProcessResult result =
            run_process(CLIENT, {"--server", "http://127.0.0.1:" + std::to_string(cache->port()),
                                 "--root", root.string(), "--mode", "manifest", "--token", ""});
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(digest_tree(root), digests_of(release(1)));
    }
    // Returns at the first release line; the pause after it gives the second one time to arrive
    // before the log is read once.
    ASSERT_TRUE(server.wait_for_line(
        [](const std::string& l) { return l.find("POST /release") != std::string::npos; }));
    std::this_thread::sleep_for(200ms);
    const std::vector<std::string> log = server.out_lines();
    // Two clients ran, so two sessions must be given back with success. The plain requests above
    // keep their tickets and post no release.
    EXPECT_EQ(count_matching(log, std::regex("\"POST /release HTTP/1\\.1\" 200 ")), 2u)
        << server.out();
    EXPECT_EQ(count_matching(log, std::regex("\"POST /release HTTP/1\\.1\" 404 ")), 0u)
        << server.out();
}

// The test reads only the cache from its parameter; the origin is a patch-server it starts itself.
INSTANTIATE_TEST_SUITE_P(
    Caches, CacheSessions,
    testing::Values(Chain{"NginxFront", Cache::nginx_front, Origin::patch_server},
                    Chain{"ShippedVcl", Cache::shipped_vcl, Origin::patch_server},
                    Chain{"DefaultVarnish", Cache::default_vcl, Origin::patch_server}),
    [](const testing::TestParamInfo<Chain>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace patcher::test
