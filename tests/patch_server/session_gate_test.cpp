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
    EXPECT_EQ(b.retry_after, 2);
    EXPECT_EQ(c.retry_after, 4);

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
    // From its first busy answer to its admission: what the queue-wait histogram counts.
    EXPECT_EQ(b_in.queue_wait, 5ms);
    EXPECT_FALSE(a.queue_wait);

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
    gate.finish(a.session, true, at(2ms));
    gate.finish(b.session, true, at(2ms));
    // Two free slots: the first two in line may come in, in either order; the third may not.
    EXPECT_TRUE(gate.admit(std::nullopt, d.queue_token, false, at(3ms)).admitted);
    EXPECT_FALSE(gate.admit(std::nullopt, e.queue_token, false, at(3ms)).admitted);
    EXPECT_TRUE(gate.admit(std::nullopt, c.queue_token, false, at(3ms)).admitted);
}

TEST_F(SessionGateTest, RetryAfterIsAboutTheExpectedWaitForThePlace) {
    // position x average hold / slots, rounded up, within 2 and 60 seconds.
    struct Case {
        std::size_t slots;
        int hold_ms;
        std::size_t position;
        int retry_after;
    };
    const Case cases[] = {
        {1, 2000, 1, 2},    {1, 2000, 2, 4},  {1, 2000, 12, 24}, {1, 2000, 30, 60},
        {1, 2000, 31, 60},  {8, 2000, 1, 2},  {8, 2000, 9, 3},   {8, 2000, 80, 20},
        {8, 2000, 500, 60}, {8, 100, 300, 4}, {8, 100, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.slots << " slots, " << c.hold_ms << " ms, place " << c.position);
        SessionGate gate(
            {.max_sessions = c.slots, .initial_hold = std::chrono::milliseconds(c.hold_ms)});
        for (std::size_t i = 0; i < c.slots; ++i) ASSERT_TRUE(newcomer(gate, at(0ms)).admitted);
        Admission last;
        for (std::size_t i = 0; i < c.position; ++i) last = newcomer(gate, at(1ms));
        EXPECT_EQ(last.position, c.position);
        EXPECT_EQ(last.retry_after, c.retry_after);
    }
}

TEST_F(SessionGateTest, TheAverageHoldFollowsHowLongSessionsHeldTheirSlots) {
    SessionGate gate({.max_sessions = 1, .idle_timeout = 30s, .initial_hold = 2000ms});
    // Held 10 s: the running average moves a quarter of the way, to 4 s.
    const Admission a = newcomer(gate, at(0ms));
    gate.finish(a.session, true, at(10000ms));
    EXPECT_EQ(gate.average_hold(), 4000ms);
    // A kept session that went idle held its slot until the idle timeout ended it: 2 + 30 s.
    const Admission b = newcomer(gate, at(10000ms), true);
    gate.finish(b.session, true, at(12000ms));
    EXPECT_EQ(gate.counts(at(50000ms)).sessions, 0u);
    EXPECT_EQ(gate.average_hold(), 11000ms);  // 4 + (32 - 4) / 4
    // The queue is told so: the first place waits about one hold time.
    ASSERT_TRUE(newcomer(gate, at(50000ms)).admitted);
    const Admission first = newcomer(gate, at(50001ms));
    EXPECT_EQ(first.retry_after, 11);
    // A session that has held its slot longer than that counts with its age: the line behind a
    // long download asks less often instead of running out of attempts.
    EXPECT_EQ(gate.admit(std::nullopt, first.queue_token, false, at(70000ms)).retry_after, 20);
    EXPECT_EQ(newcomer(gate, at(70000ms)).retry_after, 40);  // 2 places x 20 s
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

TEST_F(SessionGateTest, APlaceIsGivenUpAfterTwoMissedRetryPeriods) {
    SessionGate gate({.max_sessions = 1, .initial_hold = 2000ms});
    const Admission a = newcomer(gate, at(0ms));
    const Admission gone = newcomer(gate, at(0ms));     // told 2 s
    const Admission waiting = newcomer(gate, at(0ms));  // told 4 s
    ASSERT_EQ(gone.retry_after, 2);
    ASSERT_EQ(waiting.retry_after, 4);
    // Asking every period keeps a place; gone's place lasts two of its periods.
    EXPECT_EQ(gate.admit(std::nullopt, waiting.queue_token, false, at(4000ms)).position, 2u);
    EXPECT_EQ(gate.counts(at(4000ms)).queued, 2u);
    EXPECT_EQ(gate.admit(std::nullopt, waiting.queue_token, false, at(4001ms)).position, 1u);
    // waiting was told 2 s now; it comes back late but within two periods and keeps its place.
    EXPECT_EQ(gate.admit(std::nullopt, waiting.queue_token, false, at(7900ms)).position, 1u);
    gate.finish(a.session, true, at(7901ms));
    EXPECT_TRUE(gate.admit(std::nullopt, waiting.queue_token, false, at(7902ms)).admitted);
    // The place given up is gone: its token joins at the back with a new one.
    const Admission back = gate.admit(std::nullopt, gone.queue_token, false, at(7903ms));
    EXPECT_NE(back.queue_token, gone.queue_token);
}

TEST_F(SessionGateTest, NoLimitAdmitsEveryone) {
    SessionGate gate({});
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(newcomer(gate, at(0ms), true).admitted);
    EXPECT_EQ(gate.counts(at(0ms)).queued, 0u);
}

}  // namespace
}  // namespace patcher::server
