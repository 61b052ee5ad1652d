// The session gate kept in Redis, against a real redis-server: several gates (as several
// processes would hold them) share one set of slots and one queue; timeouts, leases of killed
// processes, a Redis that goes away, credentials.
#include "patch_server/redis_gate.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/patch_server/redis_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::TempDir;

const GateClock::time_point ANY_TIME{};  // the Redis gate keeps Redis's time

class RedisGateTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!redis_.started()) GTEST_SKIP() << redis_.why();
        ::signal(SIGPIPE,
                 SIG_IGN);  // as patch-server does: a Redis gone away is an error, not a signal
    }

    std::unique_ptr<RedisSessionGate> gate(GateSettings settings,
                                           std::chrono::milliseconds lease = 4000ms) {
        RedisGateSettings r;
        r.target = parse_redis_url(redis_.url());
        r.active_lease = lease;
        r.retry_interval = 50ms;
        return std::make_unique<RedisSessionGate>(settings, r, [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            warnings_.push_back(line);
        });
    }

    std::vector<std::string> warnings() {
        std::lock_guard lock(mutex_);
        return warnings_;
    }

    TempDir dir_;
    RedisServer redis_{dir_.path() / "redis"};
    std::mutex mutex_;
    std::vector<std::string> warnings_;
};

Admission newcomer(AdmissionGate& gate, bool keep = false) {
    return gate.admit(std::nullopt, std::nullopt, keep, ANY_TIME);
}

Admission poll(AdmissionGate& gate, const Admission& place) {
    return gate.admit(std::nullopt, place.queue_token, false, ANY_TIME);
}

TEST_F(RedisGateTest, GatesOfSeveralProcessesFormOneQueueInArrivalOrder) {
    auto a = gate({.max_sessions = 1});
    auto b = gate({.max_sessions = 1});
    auto c = gate({.max_sessions = 1});

    const Admission held = newcomer(*a, true);
    ASSERT_TRUE(held.admitted);
    EXPECT_TRUE(held.new_session);
    EXPECT_EQ(held.session.size(), 32u);

    // Arrivals at three processes line up in one queue; the wait told grows with the place.
    const Admission first = newcomer(*b);
    const Admission second = newcomer(*c);
    const Admission third = newcomer(*a);
    ASSERT_FALSE(first.admitted);
    EXPECT_EQ(first.position, 1u);
    EXPECT_EQ(second.position, 2u);
    EXPECT_EQ(third.position, 3u);
    EXPECT_EQ(first.retry_after, 2);
    EXPECT_EQ(second.retry_after, 4);
    EXPECT_EQ(third.retry_after, 6);
    EXPECT_EQ(poll(*b, third).position, 3u);
    EXPECT_EQ(poll(*b, third).queue_token, third.queue_token);

    // The kept session's ticket works at another process; its end there frees the slot.
    const Admission again = b->admit(held.session, std::nullopt, false, ANY_TIME);
    ASSERT_TRUE(again.admitted);
    EXPECT_FALSE(again.new_session);
    EXPECT_EQ(again.session, held.session);
    a->finish(held.session, true, ANY_TIME);
    EXPECT_EQ(c->counts(ANY_TIME).sessions, 1u);  // the request at b still runs
    b->finish(held.session, true, ANY_TIME);

    // The freed slot is the head's, whichever process it asks.
    EXPECT_FALSE(newcomer(*a).admitted);
    EXPECT_FALSE(poll(*a, second).admitted);
    std::this_thread::sleep_for(60ms);
    const Admission first_in = poll(*c, first);
    ASSERT_TRUE(first_in.admitted);
    EXPECT_TRUE(first_in.new_session);
    // It waited since its first busy answer, measured on Redis's clock; a newcomer let in at
    // once waited for nothing.
    ASSERT_TRUE(first_in.queue_wait);
    EXPECT_GE(*first_in.queue_wait, 60ms);
    EXPECT_LT(*first_in.queue_wait, 10s);
    EXPECT_FALSE(held.queue_wait);
    EXPECT_EQ(poll(*a, second).position, 1u);

    const GateCounts counts = b->counts(ANY_TIME);
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_EQ(counts.queued, 3u);  // second, third and the newcomer
}

TEST_F(RedisGateTest, SessionsEndAsTheirRequestsReleasesAndIdleTimeoutsSay) {
    auto g = gate({.max_sessions = 4, .idle_timeout = 1s});

    // Not kept, or kept but its answer failed (the client never learnt the ticket): ends at once.
    const Admission plain = newcomer(*g);
    g->finish(plain.session, true, ANY_TIME);
    const Admission failed = newcomer(*g, true);
    g->finish(failed.session, false, ANY_TIME);
    EXPECT_EQ(g->counts(ANY_TIME).sessions, 0u);

    // Released while a request runs: ends with that request.
    const Admission busy = newcomer(*g, true);
    EXPECT_TRUE(g->release(busy.session, ANY_TIME));
    EXPECT_EQ(g->counts(ANY_TIME).sessions, 1u);
    g->finish(busy.session, true, ANY_TIME);
    EXPECT_EQ(g->counts(ANY_TIME).sessions, 0u);
    EXPECT_FALSE(g->release(busy.session, ANY_TIME));

    // Kept and idle: held until the idle timeout, then gone (and its ticket no longer admits
    // into it).
    const Admission kept = newcomer(*g, true);
    g->finish(kept.session, true, ANY_TIME);
    const Admission idle = newcomer(*g, true);
    g->finish(idle.session, true, ANY_TIME);
    EXPECT_TRUE(g->release(kept.session, ANY_TIME));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(g->counts(ANY_TIME).sessions, 1u);
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(g->counts(ANY_TIME).sessions, 0u);
    const Admission late = g->admit(idle.session, std::nullopt, false, ANY_TIME);
    ASSERT_TRUE(late.admitted);
    EXPECT_TRUE(late.new_session);
    EXPECT_NE(late.session, idle.session);
}

TEST_F(RedisGateTest, AKilledProcessesRunningRequestsHoldTheirSlotsOnlyUntilTheLeaseRunsOut) {
    auto living = gate({.max_sessions = 2}, 1000ms);
    auto killed = gate({.max_sessions = 2}, 1000ms);
    const Admission downloading = newcomer(*living);
    const Admission orphan = newcomer(*killed, true);
    killed->stop_renewing();
    const Admission waiting = newcomer(*living);
    ASSERT_FALSE(waiting.admitted);

    // Several leases later the living process's long request still holds its slot.
    std::this_thread::sleep_for(2200ms);
    const GateCounts counts = living->counts(ANY_TIME);
    EXPECT_EQ(counts.sessions, 1u);
    EXPECT_TRUE(poll(*living, waiting).admitted);
    living->finish(downloading.session, true, ANY_TIME);
    EXPECT_FALSE(living->release(orphan.session, ANY_TIME));
}

TEST_F(RedisGateTest, APlaceNotAskedAboutForTwoRetryPeriodsIsGivenUp) {
    auto g = gate({.max_sessions = 1, .min_retry_after = 1, .max_retry_after = 1});
    const Admission held = newcomer(*g, true);
    const Admission gone = newcomer(*g);
    const Admission staying = newcomer(*g);
    EXPECT_EQ(staying.position, 2u);
    EXPECT_EQ(staying.retry_after, 1);
    for (int i = 0; i < 5; ++i) {
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(poll(*g, staying).admitted);
    }
    EXPECT_EQ(poll(*g, staying).position, 1u);
    EXPECT_EQ(g->counts(ANY_TIME).queued, 1u);
    // A token no longer in line joins at the back with a new one.
    const Admission back = poll(*g, gone);
    EXPECT_EQ(back.position, 2u);
    EXPECT_NE(back.queue_token, gone.queue_token);
    g->finish(held.session, false, ANY_TIME);
}

TEST_F(RedisGateTest, ConcurrentClientsAtThreeGatesNeverHoldMoreThanTheSlots) {
    constexpr std::size_t SLOTS = 3;
    std::vector<std::unique_ptr<RedisSessionGate>> gates;
    for (int i = 0; i < 3; ++i) gates.push_back(gate({.max_sessions = SLOTS}));
    std::atomic<int> holding{0};
    std::atomic<int> peak{0};
    std::atomic<int> served{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 24; ++c) {
        clients.emplace_back([&, c] {
            std::optional<std::string> token;
            for (int attempt = 0; attempt < 2000; ++attempt) {
                AdmissionGate& g = *gates[static_cast<std::size_t>(c + attempt) % gates.size()];
                const Admission a = g.admit(std::nullopt, token, false, ANY_TIME);
                if (!a.admitted) {
                    token = a.queue_token;
                    std::this_thread::sleep_for(2ms);
                    continue;
                }
                // Counted inside the gate's own interval, so any excess is real.
                const int now = ++holding;
                for (int p = peak; now > p && !peak.compare_exchange_weak(p, now);) {
                }
                std::this_thread::sleep_for(3ms);
                --holding;
                g.finish(a.session, true, ANY_TIME);
                ++served;
                return;
            }
        });
    }
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(served, 24);
    EXPECT_LE(peak, static_cast<int>(SLOTS));
    EXPECT_GE(peak, 2);  // they did overlap
    EXPECT_EQ(gates[0]->counts(ANY_TIME).sessions, 0u);
    EXPECT_EQ(gates[0]->counts(ANY_TIME).queued, 0u);
}

TEST_F(RedisGateTest, ARedisThatGoesAwayFailsCallsAtOnceAndComesBackWithoutARestart) {
    auto g = gate({.max_sessions = 2});
    const Admission before = newcomer(*g, true);
    ASSERT_TRUE(before.admitted);

    redis_.stop();
    for (int i = 0; i < 5; ++i) {
        EXPECT_THROW(newcomer(*g), GateUnavailable);
        EXPECT_THROW(g->release(before.session, ANY_TIME), GateUnavailable);
    }
    EXPECT_NO_THROW(g->finish(before.session, true, ANY_TIME));
    // One line for the whole outage, without credentials.
    ASSERT_EQ(warnings().size(), 1u);
    EXPECT_NE(warnings()[0].find("unavailable"), std::string::npos) << warnings()[0];

    // A fresh Redis (nothing kept, the script unknown to it) is used again by the same gate.
    redis_.start();
    ASSERT_TRUE(redis_.started()) << redis_.why();
    std::this_thread::sleep_for(100ms);  // past the retry interval
    const Admission after = newcomer(*g);
    EXPECT_TRUE(after.admitted);
    ASSERT_EQ(warnings().size(), 2u);
    EXPECT_NE(warnings()[1].find("reachable again"), std::string::npos) << warnings()[1];

    // A gate cannot be set up without its Redis.
    redis_.stop();
    EXPECT_THROW(gate({.max_sessions = 2}), GateUnavailable);
}

TEST(RedisGateCredentials, APasswordIsUsedForAuthAndNeverShown) {
    TempDir dir;
    const std::string secret = "s3cr3t-pa55";
    RedisServer redis(dir.path() / "redis", secret);
    if (!redis.started()) GTEST_SKIP() << redis.why();
    ::signal(SIGPIPE, SIG_IGN);

    RedisGateSettings wrong;
    wrong.target = parse_redis_url("unix://:not-it@" + redis.socket_path());
    std::vector<std::string> lines;
    try {
        RedisSessionGate g({.max_sessions = 1}, wrong,
                           [&](const std::string& l) { lines.push_back(l); });
        ADD_FAILURE() << "a wrong password was accepted";
    } catch (const GateUnavailable& error) {
        EXPECT_EQ(std::string(error.what()).find("not-it"), std::string::npos) << error.what();
        EXPECT_NE(std::string(error.what()).find("AUTH"), std::string::npos) << error.what();
    }

    RedisGateSettings right;
    right.target = parse_redis_url(redis.url());
    EXPECT_EQ(right.target.password, secret);
    RedisSessionGate g({.max_sessions = 1}, right,
                       [&](const std::string& l) { lines.push_back(l); });
    EXPECT_TRUE(newcomer(g).admitted);
    redis.stop();
    EXPECT_THROW(newcomer(g), GateUnavailable);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(secret), std::string::npos) << lines[0];
}

TEST(RedisUrl, ReadsEveryPartAndRefusesWithoutRepeatingTheUrl) {
    struct Case {
        const char* url;
        const char* host;
        int port;
        const char* socket;
        const char* user;
        const char* password;
        int db;
        const char* shown;
    };
    const Case cases[] = {
        {"redis://cache.local", "cache.local", 6379, "", "", "", 0, "redis://cache.local:6379"},
        {"redis://127.0.0.1:7000/3", "127.0.0.1", 7000, "", "", "", 3, "redis://127.0.0.1:7000/3"},
        {"redis://:p%40ss@10.0.0.5:6380", "10.0.0.5", 6380, "", "", "p@ss", 0,
         "redis://10.0.0.5:6380"},
        {"redis://patcher:pw@[::1]:6390/1", "::1", 6390, "", "patcher", "pw", 1,
         "redis://[::1]:6390/1"},
        {"redis://pw-alone@host/", "host", 6379, "", "", "pw-alone", 0, "redis://host:6379"},
        {"unix:///run/redis/redis.sock", "", 6379, "/run/redis/redis.sock", "", "", 0,
         "unix:///run/redis/redis.sock"},
        {"unix://:pw@/run/r.sock?db=2", "", 6379, "/run/r.sock", "", "pw", 2,
         "unix:///run/r.sock?db=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        const RedisTarget t = parse_redis_url(c.url);
        EXPECT_EQ(t.host, c.host);
        EXPECT_EQ(t.port, c.port);
        EXPECT_EQ(t.socket_path, c.socket);
        EXPECT_EQ(t.user, c.user);
        EXPECT_EQ(t.password, c.password);
        EXPECT_EQ(t.db, c.db);
        EXPECT_EQ(t.describe(), c.shown);
    }
    for (const char* bad :
         {"http://:hunter2@host", "redis://:hunter2@", "redis://:hunter2@host:99999",
          "redis://:hunter2@host:0", "redis://:hunter2@host/x", "redis://:hunter2@[::1",
          "redis://:hunter2%zz@host", "unix://:hunter2@relative.sock",
          "unix://:hunter2@/r.sock?database=1", "redis://:hunter2@host?db=1"}) {
        SCOPED_TRACE(bad);
        try {
            parse_redis_url(bad);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(std::string(error.what()).find("hunter2"), std::string::npos) << error.what();
        }
    }
}

}  // namespace
}  // namespace patcher::server
