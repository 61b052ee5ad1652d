// Several patch-server processes sharing one Redis behind nginx with the shipped configuration:
// one queue in arrival order whichever process a client reaches, a process killed while clients
// queue and download, and nginx serving the exported layout itself while bundles go through the
// queue.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/patch_server/redis_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

// Each test gets its own directory, its own Redis and a published tree kept twice: on disk for the
// servers and in published_ for comparing what clients receive.
class SharedQueue : public testing::Test {
  protected:
    // Runs after the members are built, so dir_ already exists when root() is used. Parent
    // directories come first because Data/ is not there yet.
    SharedQueue() {
        published_ = {{"Game.exe", random_bytes(200'000, 1)},
                      {"Data/pack.bin", random_bytes(300'000, 2)},
                      {"Data/small.txt", "small\n"}};
        for (const auto& [path, content] : published_) {
            fs::create_directories((root() / path).parent_path());
            write_file(root() / path, content);
        }
    }

    void SetUp() override {
        if (!redis_.started()) GTEST_SKIP() << redis_.why();
    }

    fs::path root() const { return dir_.path() / "published"; }

    // Port 0 lets the system pick a free port, so servers can run side by side. The port is
    // appended to ports_ in start order, which makes ports_[i] belong to the i-th server started.
    // Start all servers before building NginxFront, which is handed ports_.
    std::unique_ptr<ChildProcess> start_server(const std::string& slots) {
        auto server = std::make_unique<ChildProcess>(
            SERVER,
            std::vector<std::string>{"--root", root().string(), "--port", "0", "--max-sessions",
                                     slots, "--idle-timeout", "3", "--redis", redis_.url()});
        ports_.push_back(server->listening_port());
        return server;
    }

    // Must stay ahead of redis_, whose initializer uses dir_.path(); destruction runs in reverse,
    // so the directory also outlives the Redis in it.
    TempDir dir_;
    RedisServer redis_{dir_.path() / "redis"};
    std::map<std::string, std::string> published_;
    std::vector<int> ports_;
};

// Gives an empty string both for a failed request and for an absent header, so check the result
// first where the difference matters.
std::string header(const httplib::Result& r, const char* name) {
    return r ? r->get_header_value(name) : std::string();
}

TEST_F(SharedQueue, ThreeProcessesBehindNginxKeepOneQueueInOrderAndOutliveOneOfThem) {
    std::vector<std::unique_ptr<ChildProcess>> servers;
    // Two slots in total for the three processes, not two each: the two sessions held below fill
    // them, and the next newcomer is refused at any process.
    for (int i = 0; i < 3; ++i) servers.push_back(start_server("2"));
    NginxFront nginx(dir_.path() / "nginx", ports_);
    if (!nginx.started()) GTEST_SKIP() << nginx.why();

    // Straight to the processes first: newcomers at all three line up in one queue.
    std::vector<std::unique_ptr<httplib::Client>> direct;
    for (const int port : ports_)
        direct.push_back(std::make_unique<httplib::Client>("127.0.0.1", port));
    // Without this header a session ends with its request, and both slots would be free again
    // before the line forms.
    const httplib::Headers keep{{"X-Patcher-Keep-Session", "1"}};
    const auto held_a = direct[0]->Get("/manifest", keep);
    const auto held_b = direct[1]->Get("/manifest", keep);
    ASSERT_TRUE(held_a && held_b);
    ASSERT_EQ(held_a->status, 200);
    ASSERT_EQ(held_b->status, 200);
    std::vector<std::string> tokens;
    // Requests go to processes 0, 1, 2, 0, 1, 2 and must get places 1 to 6; a queue per process
    // would answer 1, 1, 1, 2, 2, 2.
    for (std::size_t k = 0; k < 6; ++k) {
        const auto busy = direct[k % 3]->Get("/manifest");
        ASSERT_TRUE(busy);
        ASSERT_EQ(busy->status, 503);
        EXPECT_EQ(header(busy, "X-Patcher-Queue-Position"), std::to_string(k + 1));
        tokens.push_back(header(busy, "X-Patcher-Queue-Token"));
    }
    const auto release = [&](httplib::Client& via, const httplib::Result& held) {
        return via.Post("/release", {{"X-Patcher-Session", header(held, "X-Patcher-Session")}}, "",
                        "text/plain");
    };
    // held_a was granted by process 0 and is given back at process 2, so sessions too must be
    // known across processes.
    ASSERT_EQ(release(*direct[2], held_a)->status, 200);
    // The freed slot waits for the head of the line, whichever process it asks.
    const auto second = direct[1]->Get("/manifest", {{"X-Patcher-Queue-Token", tokens[1]}});
    EXPECT_EQ(second->status, 503);
    EXPECT_EQ(header(second, "X-Patcher-Queue-Position"), "2");
    // This request does not ask to keep its session, so its slot is free again once it is
    // answered.
    EXPECT_EQ(direct[2]->Get("/manifest", {{"X-Patcher-Queue-Token", tokens[0]}})->status, 200);
    ASSERT_EQ(release(*direct[0], held_b)->status, 200);
    // The rest are admitted one after another in line order, each freeing its slot on completion,
    // which leaves the queue empty for the nginx part.
    for (std::size_t k = 1; k < tokens.size(); ++k) {
        EXPECT_EQ(direct[k % 3]->Get("/manifest", {{"X-Patcher-Queue-Token", tokens[k]}})->status,
                  200)
            << k;
    }

    // Then through nginx: clients arrive one after another, queue, hold their session a while,
    // fetch a file in it and release it; one process is killed once a few are in.
    struct Seen {
        std::chrono::steady_clock::time_point in, out;
        bool served = false;
        bool file_ok = false;
    };
    constexpr int CLIENTS = 10;
    // Sized up front, and each thread writes only its own element, so no lock is needed; the main
    // thread reads it after the joins.
    std::vector<Seen> seen(CLIENTS);
    std::mutex order_mutex;
    std::vector<int> order;
    std::atomic<int> bad_gateway{0};
    // Retries transport failures and 502 answers up to 50 times, 100 ms apart, and hands back
    // anything else, including 503. Only the 502s are counted, so retrying cannot hide them from
    // the final check. When attempts run out the result is empty and tests false.
    const auto call = [&](const std::function<httplib::Result(httplib::Client&)>& request) {
        for (int attempt = 0; attempt < 50; ++attempt) {
            httplib::Client via("127.0.0.1", nginx.port());
            via.set_read_timeout(10s);
            httplib::Result r = request(via);
            if (r && r->status != 502) return r;
            if (r) ++bad_gateway;
            std::this_thread::sleep_for(100ms);
        }
        return httplib::Result(nullptr, httplib::Error::Unknown);
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&, c] {
            std::string token;
            for (int poll = 0; poll < 300; ++poll) {
                httplib::Headers headers = keep;
                if (!token.empty()) headers.emplace("X-Patcher-Queue-Token", token);
                const auto r =
                    call([&](httplib::Client& via) { return via.Get("/manifest", headers); });
                // Giving up leaves served false, which the main thread reports after the joins;
                // the same holds when the polls run out.
                if (!r) return;
                if (r->status == 503) {
                    token = header(r, "X-Patcher-Queue-Token");
                    std::this_thread::sleep_for(50ms);  // sooner than told, to keep the run short
                    continue;
                }
                if (r->status != 200) return;
                Seen& s = seen[static_cast<std::size_t>(c)];
                s.in = std::chrono::steady_clock::now();
                {
                    std::lock_guard lock(order_mutex);
                    order.push_back(c);
                }
                const std::string session = header(r, "X-Patcher-Session");
                std::this_thread::sleep_for(300ms);
                const auto file = call([&](httplib::Client& via) {
                    // Asks to keep the session again: otherwise it would end with this request,
                    // and its slot could pass on before s.out is taken.
                    return via.Get("/file?path=Data%2Fpack.bin", {{"X-Patcher-Session", session},
                                                                  {"X-Patcher-Keep-Session", "1"}});
                });
                s.file_ok =
                    file && file->status == 200 && file->body == published_.at("Data/pack.bin");
                // Taken before the release is sent; taken later, it could overlap the next
                // client's admission and show three sessions at once.
                s.out = std::chrono::steady_clock::now();
                call([&](httplib::Client& via) {
                    return via.Post("/release", {{"X-Patcher-Session", session}}, "", "text/plain");
                });
                s.served = true;
                return;
            }
        });
        // Spaces out the arrivals so that a client's index stands for its place in line, which the
        // order check below relies on.
        std::this_thread::sleep_for(30ms);
    }
    const auto admitted = [&] {
        std::lock_guard lock(order_mutex);
        return order.size();
    };
    // With two slots, a third admission means an earlier client has already left, while others are
    // still to be served. Waits about 2 s at most, then goes on regardless.
    for (int i = 0; i < 200 && admitted() < 3; ++i) std::this_thread::sleep_for(10ms);
    const std::size_t killed_had = servers[1]->out_lines().size();
    servers[1]->signal(SIGKILL);
    servers[1]->wait();
    // Counted once the killed process is gone, so any growth comes from work done without it. The
    // 0 only keeps the indices equal to those of servers.
    const std::size_t lines_at_kill[] = {servers[0]->out_lines().size(), 0,
                                         servers[2]->out_lines().size()};
    for (std::thread& t : clients) t.join();

    for (int c = 0; c < CLIENTS; ++c) {
        EXPECT_TRUE(seen[static_cast<std::size_t>(c)].served) << "client " << c;
        EXPECT_TRUE(seen[static_cast<std::size_t>(c)].file_ok) << "client " << c;
    }
    // Never more sessions at once than the slots (each interval lies inside the server's own)...
    std::vector<std::pair<std::chrono::steady_clock::time_point, int>> events;
    for (const Seen& s : seen) {
        if (!s.served) continue;
        events.emplace_back(s.in, 1);
        events.emplace_back(s.out, -1);
    }
    // At equal times -1 sorts before +1, so a session ending just as another starts is no overlap.
    // In at 0 and 30, out at 300, in at 310 gives live counts 1, 2, 1, 2 and a peak of 2.
    std::sort(events.begin(), events.end());
    int live = 0;
    int peak = 0;
    for (const auto& [when, delta] : events) peak = std::max(peak, live += delta);
    EXPECT_EQ(peak, 2);
    // ...and in arrival order: with two slots freed at once the second in line may come first.
    for (std::size_t i = 0; i < order.size(); ++i) {
        // Counts the earlier arrivals that came in after this one. Order 1, 0, 2 gives client 1 a
        // count of 1, which passes; order 2, 0, 1 gives client 2 a count of 2, which fails.
        const auto earlier_after =
            std::count_if(order.begin() + static_cast<long>(i) + 1, order.end(),
                          [&](int later) { return later < order[i]; });
        EXPECT_LE(earlier_after, 1)
            << "client " << order[i] << " came in ahead of earlier arrivals";
    }
    // The killed process had served; the other two served on after it was gone, nginx sending
    // nothing of the dead one's share back as an error.
    EXPECT_GT(killed_had, 2u);
    EXPECT_GT(servers[0]->out_lines().size(), lines_at_kill[0]);
    EXPECT_GT(servers[2]->out_lines().size(), lines_at_kill[2]);
    EXPECT_EQ(bad_gateway, 0);
}

TEST_F(SharedQueue, NginxServesTheExportItselfAndQueuesBundlesAcrossTheProcesses) {
    const fs::path layout = dir_.path() / "export";
    ChildProcess exporter(SERVER, {"--root", root().string(), "--export", layout.string()});
    // The export has to be complete before nginx is started on it.
    ASSERT_EQ(exporter.wait(), 0) << exporter.err();
    std::vector<std::unique_ptr<ChildProcess>> servers;
    for (int i = 0; i < 2; ++i) servers.push_back(start_server("1"));
    NginxFront nginx(dir_.path() / "nginx", ports_, layout);
    if (!nginx.started()) GTEST_SKIP() << nginx.why();

    // The only slot is held at one process; a client through nginx gets the manifest from the
    // export at once and waits in line for its bundle.
    httplib::Client first("127.0.0.1", ports_[0]);
    const auto held = first.Get("/manifest", {{"X-Patcher-Keep-Session", "1"}});
    ASSERT_TRUE(held);
    ASSERT_EQ(held->status, 200);
    const fs::path local = dir_.path() / "local";
    fs::create_directories(local);
    ChildProcess client(CLIENT,
                        {"--server", nginx.url(), "--root", local.string(), "--mode", "hybrid"});
    // Holds the release back until the client is really in line; released sooner, the slot might
    // be free on its first request and the 503 expected below would never be logged.
    ASSERT_TRUE(client.wait_for_line([](const std::string& l) {
        return l.rfind("Server busy (queue position 1)", 0) == 0;
    })) << client.out()
        << client.err();
    httplib::Client second("127.0.0.1", ports_[1]);
    const auto released = second.Post(
        "/release", {{"X-Patcher-Session", held->get_header_value("X-Patcher-Session")}}, "",
        "text/plain");
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 200);
    ASSERT_EQ(client.wait(), 0) << client.out() << client.err();
    // Compares paths and contents both ways, so a missing, altered or extra file fails.
    EXPECT_EQ(snapshot_tree(local), published_);

    std::vector<std::string> log;
    for (const auto& s : servers) {
        // Stop and wait before reading, so the log is complete when it is counted. Lines of both
        // processes are pooled because nginx may pass a request to either.
        s->signal(SIGTERM);
        s->wait();
        for (const std::string& line : s->out_lines()) log.push_back(line);
    }
    const auto lines_with = [&](const std::string& part) {
        return std::count_if(log.begin(), log.end(), [&](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(lines_with("GET /manifest"), 1)
        << "only the direct request; nginx answered the client's";
    // How often the client is turned away depends on timing, so only a minimum is fixed; the
    // successful answer must occur exactly once.
    EXPECT_GE(lines_with("\"POST /bundle HTTP/1.1\" 503"), 1);
    EXPECT_EQ(lines_with("\"POST /bundle HTTP/1.1\" 200"), 1);
}

}  // namespace
}  // namespace patcher::test
