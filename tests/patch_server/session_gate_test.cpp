#include "patch_server/session_gate.hpp"

#include <gtest/gtest.h>

namespace patcher::server {
namespace {

using namespace std::chrono_literals;

class SessionGateTest : public testing::Test {
  protected:
    GateClock::time_point at(std::chrono::milliseconds offset) const { return start_ + offset; }

    GateClock::time_point start_ = GateClock::time_point{} + 1000h;
};

Admission newcomer(SessionGate& gate, GateClock::time_point now, bool keep = false) {
    return gate.admit(std::nullopt, std::nullopt, keep, now);
}

TEST_F(SessionGateTest, QueuesInArrivalOrderAndHandsFreedSlotsToTheHead) {
    SessionGate gate({.max_sessions = 1});
    const Admission a = newcomer(gate, at(0ms));
    ASSERT_TRUE(a.admitted);
    EXPECT_TRUE(a.new_session);
    EXPECT_EQ(a.session.size(), 32u);

    const Admission b = newcomer(gate, at(1ms));
    const Admission c = newcomer(gate, at(2ms));
    ASSERT_FALSE(b.admitted);
    ASSERT_FALSE(c.admitted);
    EXPECT_EQ(b.position, 1u);
    EXPECT_EQ(c.position, 2u);
    EXPECT_NE(b.queue_token, c.queue_token);
    EXPECT_EQ(b.retry_after, 1);
    EXPECT_EQ(c.retry_after, 2);

    // Polling keeps the place and echoes the token.
    const Admission c_again = gate.admit(std::nullopt, c.queue_token, false, at(3ms));
    EXPECT_EQ(c_again.queue_token, c.queue_token);
    EXPECT_EQ(c_again.position, 2u);

    gate.finish(a.session, true, at(4ms));
    // The slot is the head's: neither a newcomer nor the second in line may take it.
    EXPECT_FALSE(newcomer(gate, at(5ms)).admitted);
    EXPECT_FALSE(gate.admit(std::nullopt, c.queue_token, false, at(5ms)).admitted);
    const Admission b_in = gate.admit(std::nullopt, b.queue_token, false, at(6ms));
    ASSERT_TRUE(b_in.admitted);

    // c moved up to first place; the newcomer of 5ms stands behind it.
    const Admission c_next = gate.admit(std::nullopt, c.queue_token, false, at(7ms));
    EXPECT_EQ(c_next.position, 1u);
    gate.finish(b_in.session, true, at(8ms));
    EXPECT_TRUE(gate.admit(std::nullopt, c.queue_token, false, at(9ms)).admitted);
}

TEST_F(SessionGateTest, UnknownQueueTokenJoinsAtTheBackWithANewToken) {
    SessionGate gate({.max_sessions = 1});
    ASSERT_TRUE(newcomer(gate, at(0ms)).admitted);
    const Admission first = newcomer(gate, at(1ms));
    const Admission stranger = gate.admit(std::nullopt, std::string("made-up"), false, at(2ms));
    EXPECT_FALSE(stranger.admitted);
    EXPECT_NE(stranger.queue_token, "made-up");
    EXPECT_EQ(stranger.position, 2u);
    EXPECT_EQ(first.position, 1u);
}

TEST_F(SessionGateTest, SeveralSlotsAdmitAsManyFromTheHead) {
    SessionGate gate({.max_sessions = 2});
    const Admission a = newcomer(gate, at(0ms));
    const Admission b = newcomer(gate, at(0ms));
    ASSERT_TRUE(a.admitted && b.admitted);
    const Admission c = newcomer(gate, at(1ms));
    const Admission d = newcomer(gate, at(1ms));
    const Admission e = newcomer(gate, at(1ms));
    EXPECT_EQ(e.position, 3u);
    EXPECT_EQ(c.retry_after, 1);  // one round of two slots ahead at most
    EXPECT_EQ(e.retry_after, 2);
    gate.finish(a.session, true, at(2ms));
    gate.finish(b.session, true, at(2ms));
    // Two free slots: the first two in line may come in, in either order; the third may not.
    EXPECT_TRUE(gate.admit(std::nullopt, d.queue_token, false, at(3ms)).admitted);
    EXPECT_FALSE(gate.admit(std::nullopt, e.queue_token, false, at(3ms)).admitted);
    EXPECT_TRUE(gate.admit(std::nullopt, c.queue_token, false, at(3ms)).admitted);
}

TEST_F(SessionGateTest, RetryAfterIsCappedAtFiveSeconds) {
    SessionGate gate({.max_sessions = 1});
    ASSERT_TRUE(newcomer(gate, at(0ms)).admitted);
    Admission last;
    for (int i = 0; i < 12; ++i) last = newcomer(gate, at(1ms));
    EXPECT_EQ(last.position, 12u);
    EXPECT_EQ(last.retry_after, 5);
}

TEST_F(SessionGateTest, KeptSessionHoldsItsSlotUntilReleased) {
    SessionGate gate({.max_sessions = 1});
    const Admission a = newcomer(gate, at(0ms), /*keep=*/true);
    ASSERT_TRUE(a.admitted);
    gate.finish(a.session, true, at(1ms));
    EXPECT_FALSE(newcomer(gate, at(2ms)).admitted);

    // Its own later requests come straight in, without a new session.
    const Admission again = gate.admit(a.session, std::nullopt, true, at(3ms));
    ASSERT_TRUE(again.admitted);
    EXPECT_FALSE(again.new_session);
    EXPECT_EQ(again.session, a.session);
    gate.finish(a.session, true, at(4ms));

    EXPECT_TRUE(gate.release(a.session, at(5ms)));
    EXPECT_FALSE(gate.release(a.session, at(6ms)));
    EXPECT_EQ(gate.counts(at(6ms)).sessions, 0u);
}

TEST_F(SessionGateTest, KeptSessionExpiresAfterTheIdleTimeout) {
    SessionGate gate({.max_sessions = 1, .idle_timeout = 30s});
    const Admission a = newcomer(gate, at(0ms), true);
    gate.finish(a.session, true, at(1000ms));
    EXPECT_EQ(gate.counts(at(30999ms)).sessions, 1u);
    EXPECT_EQ(gate.counts(at(31000ms)).sessions, 0u);
    // The expired ticket is just a stranger now: it needs a slot of its own.
    const Admission b = gate.admit(a.session, std::nullopt, false, at(31001ms));
    ASSERT_TRUE(b.admitted);
    EXPECT_TRUE(b.new_session);
    EXPECT_NE(b.session, a.session);
}

TEST_F(SessionGateTest, SessionInUseNeverExpires) {
    SessionGate gate({.max_sessions = 1, .idle_timeout = 1s});
    const Admission a = newcomer(gate, at(0ms), true);
    EXPECT_EQ(gate.counts(at(60000ms)).sessions, 1u);  // a long download
    gate.finish(a.session, true, at(60000ms));
    EXPECT_EQ(gate.counts(at(60500ms)).sessions, 1u);
    EXPECT_EQ(gate.counts(at(61000ms)).sessions, 0u);
}

TEST_F(SessionGateTest, SessionsNotKeptEndWithTheirRequest) {
    struct Case {
        const char* name;
        bool keep;
        bool succeeded;
        std::size_t left;
    };
    for (const Case& c : {Case{"not_kept", false, true, 0}, Case{"kept", true, true, 1},
                          Case{"kept_but_answer_failed", true, false, 0}}) {
        SCOPED_TRACE(c.name);
        SessionGate gate({.max_sessions = 1});
        const Admission a = newcomer(gate, at(0ms), c.keep);
        gate.finish(a.session, c.succeeded, at(1ms));
        EXPECT_EQ(gate.counts(at(2ms)).sessions, c.left);
    }
}

TEST_F(SessionGateTest, KeptSessionEndsAfterARequestThatNoLongerAsksToKeepIt) {
    SessionGate gate({.max_sessions = 1});
    const Admission a = newcomer(gate, at(0ms), true);
    gate.finish(a.session, true, at(1ms));
    ASSERT_TRUE(gate.admit(a.session, std::nullopt, false, at(2ms)).admitted);
    gate.finish(a.session, true, at(3ms));
    EXPECT_EQ(gate.counts(at(4ms)).sessions, 0u);
}

TEST_F(SessionGateTest, ReleaseDuringARequestEndsTheSessionWithIt) {
    SessionGate gate({.max_sessions = 1});
    const Admission a = newcomer(gate, at(0ms), true);
    EXPECT_TRUE(gate.release(a.session, at(1ms)));
    EXPECT_EQ(gate.counts(at(1ms)).sessions, 1u);  // still downloading
    gate.finish(a.session, true, at(2ms));
    EXPECT_EQ(gate.counts(at(2ms)).sessions, 0u);
}

TEST_F(SessionGateTest, AbandonedPlacesAreGivenUp) {
    SessionGate gate({.max_sessions = 1, .queue_ttl = 15s});
    const Admission a = newcomer(gate, at(0ms));
    const Admission gone = newcomer(gate, at(0ms));
    const Admission waiting = newcomer(gate, at(0ms));
    EXPECT_EQ(gate.admit(std::nullopt, waiting.queue_token, false, at(10000ms)).position, 2u);
    // gone stopped asking; after the time-to-live waiting is first in line.
    EXPECT_EQ(gate.admit(std::nullopt, waiting.queue_token, false, at(15001ms)).position, 1u);
    gate.finish(a.session, true, at(15002ms));
    EXPECT_TRUE(gate.admit(std::nullopt, waiting.queue_token, false, at(15003ms)).admitted);
    EXPECT_EQ(gate.admit(std::nullopt, gone.queue_token, false, at(15004ms)).position, 1u);
}

TEST_F(SessionGateTest, NoLimitAdmitsEveryone) {
    SessionGate gate({});
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(newcomer(gate, at(0ms), true).admitted);
    EXPECT_EQ(gate.counts(at(0ms)).queued, 0u);
}

}  // namespace
}  // namespace patcher::server
