/*
 * Drives the queue-aware opener against a scripted HTTP server and checks what goes over the wire,
 * how long it waits between attempts, what it logs and when it gives up. Replies are queued before
 * the call and handed out in order, one per request. The retry context is passed by reference:
 * tokens from a busy answer are stored in it and go out with later requests, even those of a
 * separate call. Tests that expect waits of a second or more take the context's clock from
 * FakeTime and read the waits back as numbers.
 */
#include <gtest/gtest.h>

#include <memory>

#include "patcher_client/engine/transfer.hpp"
#include "patcher_client/engine/transfer_detail.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::engine {
namespace {

using detail::open_with_queue;
using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;
using test::TestHeaders;
using testing::FakeTime;

// A busy answer with a body, so a retry also has to cope with an answer whose content nobody
// wants. The reason phrase matters too: the test that gives up compares it as part of the error
// text.
ScriptedReply busy(TestHeaders headers = {}, int status = 503) {
    ScriptedReply reply = ScriptedReply::status_only(
        status, status == 429 ? "Too Many Requests" : "Service Unavailable", std::move(headers));
    reply.body = "come back later";
    return reply;
}

struct Lines {
    std::vector<std::string> lines;
    // The returned sink holds a pointer to this object, so the object must stay in place for as
    // long as the sink may be called.
    LogSink sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// ---------------------------------------------------------------------------------------------
// Context headers on each attempt

struct ContextCase {
    std::string name;
    QueueRetryContext context;
    HttpHeaders caller_headers;
    std::optional<std::string> queue_token;  // expected on the wire
    std::optional<std::string> session;
    std::optional<std::string> keep;
};

class ContextHeaders : public ::testing::TestWithParam<ContextCase> {};

TEST_P(ContextHeaders, AreSetFromTheContext) {
    const ContextCase& c = GetParam();
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok("x"));
    // The opener may write to the context, while the test parameter is const and belongs to the
    // table, so each run works on a copy.
    QueueRetryContext context = c.context;
    PreparedRequest request;
    request.url = server.url("/manifest");
    request.headers = c.caller_headers;
    open_with_queue(request, context, {}).read_all();
    // Using at() makes an empty request list throw instead of reading past its end.
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.header("X-Patcher-Queue-Token"), c.queue_token);
    EXPECT_EQ(sent.header("X-Patcher-Session"), c.session);
    EXPECT_EQ(sent.header("X-Patcher-Keep-Session"), c.keep);
    // Looking up one value would not reveal a second header of the same name. In the last row the
    // caller's lower-case "x-patcher-session: stale" has to be replaced by "fresh" whatever its
    // letter case; appending would put two on the wire.
    EXPECT_LE(sent.header_count("X-Patcher-Session"), 1u);
}

// The braces fill the context in the order queue token, session ticket, keep flag: {"q-7",
// "ticket-1", true} sends q-7, ticket-1 and "1". A false flag sends no header rather than a "0".
INSTANTIATE_TEST_SUITE_P(
    Opener, ContextHeaders,
    ::testing::Values(
        ContextCase{"fresh_context_sends_none", {}, {}, std::nullopt, std::nullopt, std::nullopt},
        ContextCase{"keep_session_only",
                    {std::nullopt, std::nullopt, true},
                    {},
                    std::nullopt,
                    std::nullopt,
                    "1"},
        ContextCase{"all_three", {"q-7", "ticket-1", true}, {}, "q-7", "ticket-1", "1"},
        ContextCase{"context_replaces_caller_value",
                    {std::nullopt, "fresh", false},
                    {{"x-patcher-session", "stale"}},
                    std::nullopt,
                    "fresh",
                    std::nullopt}),
    [](const auto& info) { return info.param.name; });

// Four requests in two calls. The first carries no tokens and is answered with q1, s1 and a wait
// of 1. The second carries both and gets a 429 with empty tokens, which leave the context as it
// was. The third succeeds. The fourth belongs to another call on the same context and still
// carries q1 and s1.
TEST(Opener, BusyAnswerTokensGoOutOnTheNextAttemptAndLaterRequests) {
    FakeTime time;
    ScriptedServer server;
    server.enqueue(
        busy({{"X-Patcher-Queue-Token", "q1"}, {"X-Patcher-Session", "s1"}, {"Retry-After", "1"}}));
    // Empty values never clear what the context holds.
    server.enqueue(busy({{"X-Patcher-Queue-Token", ""}, {"X-Patcher-Session", ""}}, 429));
    server.enqueue(ScriptedReply::ok("first"));
    server.enqueue(ScriptedReply::ok("second"));

    QueueRetryContext context;
    context.clock = time.clock();
    PreparedRequest post;
    post.url = server.url("/bundle");
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}};
    post.body = R"({"files": ["a"]})";
    EXPECT_EQ(open_with_queue(post, context, {}).read_all(), "first");
    EXPECT_EQ(context.queue_token, "q1");
    EXPECT_EQ(context.session_ticket, "s1");
    // A plain URL in place of a prepared request goes out as a GET; the POST settings of the
    // earlier call do not stick to the context.
    EXPECT_EQ(open_with_queue(server.url("/manifest"), context, {}).read_all(), "second");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_FALSE(requests[0].header("X-Patcher-Queue-Token"));
    EXPECT_FALSE(requests[0].header("X-Patcher-Session"));
    for (std::size_t i = 1; i < 4; ++i) {
        EXPECT_EQ(requests[i].header("X-Patcher-Queue-Token"), "q1") << i;
        EXPECT_EQ(requests[i].header("X-Patcher-Session"), "s1") << i;
    }
    // A prepared request is repeated as it was on every attempt.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].method, "POST");
        EXPECT_EQ(requests[i].body, R"({"files": ["a"]})");
        EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    }
    EXPECT_EQ(requests[3].method, "GET");
    // The 1 comes from Retry-After; the second busy answer had none, so the default of 2 applies.
    EXPECT_EQ(time.sleeps, (std::vector<double>{1, 2}));
}

// ---------------------------------------------------------------------------------------------
// Busy answers: lines, delays, the attempt limit

struct BusyCase {
    std::string name;
    TestHeaders headers;
    // A double because FakeTime records its sleeps as doubles; the log line shows whole seconds.
    double delay;
    std::string line;
};

class BusyLines : public ::testing::TestWithParam<BusyCase> {};

// One busy answer, then success. Comparing whole vectors also proves that there was exactly one
// wait and one line, so a split wait or an additional message would fail.
TEST_P(BusyLines, WaitAndLine) {
    const BusyCase& c = GetParam();
    FakeTime time;
    Lines log;
    ScriptedServer server;
    server.enqueue(busy(c.headers));
    server.enqueue(ScriptedReply::ok("served"));
    QueueRetryContext context;
    context.clock = time.clock();
    EXPECT_EQ(open_with_queue(server.url("/manifest"), context, log.sink()).read_all(), "served");
    EXPECT_EQ(time.sleeps, std::vector<double>{c.delay});
    EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
}

// Retry-After is read as a whole number with optional surrounding white space, one optional sign
// and leading zeros: " +5 " is 5 and "007" is 7. A fraction, a date, two signs or a negative
// number falls back to 2, while "-0" is zero and retries without delay. A value too large for a
// 64-bit integer still counts as a number, so it is capped at 3600 and does not fall back to 2.
INSTANTIATE_TEST_SUITE_P(
    Opener, BusyLines,
    ::testing::Values(
        BusyCase{"position_and_delay",
                 {{"X-Patcher-Queue-Position", "12"}, {"Retry-After", "5"}},
                 5,
                 "Server busy (queue position 12); retrying in 5s..."},
        BusyCase{"no_position", {{"Retry-After", "5"}}, 5, "Server busy; retrying in 5s..."},
        BusyCase{"empty_position",
                 {{"X-Patcher-Queue-Position", ""}, {"Retry-After", "5"}},
                 5,
                 "Server busy; retrying in 5s..."},
        BusyCase{"position_as_received",
                 {{"X-Patcher-Queue-Position", "~3 of 40"}},
                 2,
                 "Server busy (queue position ~3 of 40); retrying in 2s..."},
        BusyCase{"retry_after_absent", {}, 2, "Server busy; retrying in 2s..."},
        BusyCase{"retry_after_zero", {{"Retry-After", "0"}}, 0, "Server busy; retrying in 0s..."},
        BusyCase{"retry_after_signed_and_spaced",
                 {{"Retry-After", " +5 "}},
                 5,
                 "Server busy; retrying in 5s..."},
        BusyCase{"retry_after_leading_zeros",
                 {{"Retry-After", "007"}},
                 7,
                 "Server busy; retrying in 7s..."},
        BusyCase{
            "retry_after_negative", {{"Retry-After", "-3"}}, 2, "Server busy; retrying in 2s..."},
        BusyCase{
            "retry_after_minus_zero", {{"Retry-After", "-0"}}, 0, "Server busy; retrying in 0s..."},
        BusyCase{
            "retry_after_fraction", {{"Retry-After", "1.5"}}, 2, "Server busy; retrying in 2s..."},
        BusyCase{"retry_after_date",
                 {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                 2,
                 "Server busy; retrying in 2s..."},
        BusyCase{
            "retry_after_two_signs", {{"Retry-After", "+-4"}}, 2, "Server busy; retrying in 2s..."},
        // At most an hour per busy answer, and the line says the wait actually used.
        BusyCase{"retry_after_over_an_hour",
                 {{"Retry-After", "1000000000"}},
                 3600,
                 "Server busy; retrying in 3600s..."},
        BusyCase{"retry_after_largest_integer",
                 {{"Retry-After", "9223372036854775807"}},
                 3600,
                 "Server busy; retrying in 3600s..."},
        BusyCase{"retry_after_beyond_any_integer",
                 {{"Retry-After", "99999999999999999999"}},
                 3600,
                 "Server busy; retrying in 3600s..."},
        BusyCase{"retry_after_an_hour",
                 {{"Retry-After", "3600"}},
                 3600,
                 "Server busy; retrying in 3600s..."}),
    [](const auto& info) { return info.param.name; });

// The literal is split before the 8 because a hex escape takes every hex digit that follows; in
// one piece \x1c8 would be a single escape. White space is stripped at the ends alone, so "4 4" is
// not a number and gives the default of 2, as do an empty and an absent value.
TEST(Opener, RetryAfterOwnWhiteSpace) {
    // Tab, vertical tab, form feed, file separators, NEL and no-break space (single bytes).
    EXPECT_EQ(detail::retry_after_seconds("\t\v\f\x1c"
                                          "8\x1f\x85\xA0"),
              8);
    EXPECT_EQ(detail::retry_after_seconds(""), 2);
    EXPECT_EQ(detail::retry_after_seconds("4 4"), 2);
    EXPECT_EQ(detail::retry_after_seconds(std::nullopt), 2);
}

// The largest number of busy answers that can still end well: 19 waits and a 20th attempt that
// succeeds.
TEST(Opener, NineteenBusyAnswersThenSuccess) {
    FakeTime time;
    Lines log;
    ScriptedServer server;
    // Even turns answer 503 and odd ones 429, so both statuses have to be treated as busy and
    // counted together.
    for (int i = 0; i < 19; ++i) server.enqueue(busy({{"Retry-After", "3"}}, i % 2 ? 429 : 503));
    server.enqueue(ScriptedReply::ok("at last"));
    QueueRetryContext context;
    context.clock = time.clock();
    EXPECT_EQ(open_with_queue(server.url("/manifest"), context, log.sink()).read_all(), "at last");
    EXPECT_EQ(log.lines.size(), 19u);
    // Parentheses matter here: (19, 3) is nineteen threes, whereas braces would make a vector of
    // the two values 19 and 3.
    EXPECT_EQ(time.sleeps, std::vector<double>(19, 3));
    EXPECT_EQ(server.request_count(), 20u);
}

// One busy answer more than the test above. The 20th is not waited on or logged but becomes the
// error itself, hence 20 requests and 19 waits and lines.
TEST(Opener, TwentyBusyAnswersGiveUpWithTheLastOne) {
    FakeTime time;
    Lines log;
    ScriptedServer server;
    for (int i = 0; i < 19; ++i)
        server.enqueue(busy({{"X-Patcher-Session", std::string("s") + std::to_string(i)}}));
    // Status, session and position differ from the nineteen answers before, so the checks can tell
    // that the error describes this answer and not an earlier one.
    server.enqueue(busy({{"X-Patcher-Session", "last"}, {"X-Patcher-Queue-Position", "1"}}, 429));
    // Left in the queue on purpose: a 21st request would be served by it and show up as a success.
    server.enqueue(ScriptedReply::ok("never asked for"));
    QueueRetryContext context;
    context.clock = time.clock();
    try {
        open_with_queue(server.url("/manifest"), context, log.sink());
        FAIL() << "the opener did not give up";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.status(), 429);
        EXPECT_STREQ(error.what(), "HTTP Error 429: Too Many Requests");
        EXPECT_EQ(find_header(error.headers(), "X-Patcher-Queue-Position"), "1");
    }
    EXPECT_EQ(log.lines.size(), 19u);
    EXPECT_EQ(time.sleeps.size(), 19u);
    EXPECT_EQ(server.request_count(), 20u);
    EXPECT_EQ(context.session_ticket, "last");  // the last busy answer still updated it
}

// ---------------------------------------------------------------------------------------------
// Transient network errors

TEST(Opener, RefusedEveryTimeBacksOffThenGivesUp) {
    // No server is started here; connections go to a port that refuses them.
    FakeTime time;
    Lines log;
    QueueRetryContext context;
    context.clock = time.clock();
    const std::string url =
        "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/manifest";
    try {
        open_with_queue(url, context, log.sink());
        FAIL() << "a refused connection was reported as success";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.transient());
        // Zero stands for the lack of any HTTP answer, as the connection never came about.
        EXPECT_EQ(error.status(), 0);
    }
    // The wait grows with the attempt number and stops at 5. Nineteen waits follow the first
    // nineteen attempts: 1 + 2 + 3 + 4 = 10, then fifteen fives = 75, together 85.
    std::vector<double> expected{1, 2, 3, 4};
    expected.resize(19, 5);
    EXPECT_EQ(time.sleeps, expected);
    EXPECT_EQ(time.slept(), 85);
    // The loop uses the line number as an index into expected, so a longer log would run past its
    // end.
    ASSERT_EQ(log.lines.size(), 19u);
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        const std::string& line = log.lines[i];
        // The text between the brackets describes the network error and can differ between
        // systems, so just the two ends are compared. The cast below keeps the decimals of a
        // double out of the expected text.
        EXPECT_TRUE(line.starts_with("Transient network error (")) << line;
        EXPECT_TRUE(line.ends_with("); retrying in " +
                                   std::to_string(static_cast<int>(expected[i])) + "s..."))
            << line;
    }
}

// The back-off follows the attempt number and not the number of network errors. Three busy answers
// use up attempts 1 to 3, so the first refusal waits 4 seconds instead of 1, and the total still
// ends at 19 waits.
TEST(Opener, BusyAndTransientShareOneCounter) {
    FakeTime time;
    Lines log;
    // Held by pointer so that it can be destroyed in the middle of the call. The URL is taken
    // beforehand, as the pointer is null afterwards.
    auto server = std::make_unique<ScriptedServer>();
    const std::string url = server->url("/manifest");
    for (int i = 0; i < 3; ++i) server->enqueue(busy({{"Retry-After", "1"}}));
    // After the third wait the server is gone: attempt 4 is refused and waits 4 seconds.
    time.on_sleep = [&](std::size_t count) {
        if (count == 3) server.reset();
    };
    QueueRetryContext context;
    context.clock = time.clock();
    EXPECT_THROW(open_with_queue(url, context, log.sink()), NetworkError);
    std::vector<double> expected{1, 1, 1, 4};
    expected.resize(19, 5);
    EXPECT_EQ(time.sleeps, expected);
    EXPECT_EQ(log.lines.size(), 19u);
}

// ---------------------------------------------------------------------------------------------
// Failures that are not retried

TEST(Opener, OtherFailuresPropagateAtOnce) {
    struct Row {
        std::string name;
        ScriptedReply reply;
        bool network_error;
    };
    ScriptedReply closed;
    closed.close_before_status = true;
    const Row rows[] = {
        {"not_found", ScriptedReply::status_only(404, "Not Found"), true},
        {"unauthorized", ScriptedReply::status_only(401, "Unauthorized"), true},
        {"server_error", ScriptedReply::status_only(500, "Internal Server Error"), true},
        {"closed_before_status", closed, false},
    };
    for (const Row& row : rows) {
        FakeTime time;
        Lines log;
        ScriptedServer server;
        server.enqueue(row.reply);
        server.enqueue(ScriptedReply::ok("not reached"));
        QueueRetryContext context;
        context.clock = time.clock();
        try {
            open_with_queue(server.url("/x"), context, log.sink());
            ADD_FAILURE() << row.name << ": no failure";
        } catch (const NetworkError& error) {
            EXPECT_TRUE(row.network_error) << row.name;
            EXPECT_EQ(error.status(), row.reply.status) << row.name;
        } catch (const PatchError&) {
            EXPECT_FALSE(row.network_error) << row.name;
        }
        // A second reply is waiting in the queue, so a retry would succeed and be counted here.
        EXPECT_EQ(server.request_count(), 1u) << row.name;
        EXPECT_TRUE(log.lines.empty()) << row.name;
        EXPECT_TRUE(time.sleeps.empty()) << row.name;
    }

    // An unsupported scheme needs no server: it fails as a NetworkError too, yet without the waits
    // that a refused connection gets.
    FakeTime time;
    QueueRetryContext context;
    context.clock = time.clock();
    EXPECT_THROW(open_with_queue(std::string("ftp://127.0.0.1/manifest"), context, {}),
                 NetworkError);
    EXPECT_TRUE(time.sleeps.empty());
}

// A busy answer normally writes a line. With an empty sink the opener has to skip the line but
// still keep the wait of 4 seconds.
TEST(Opener, WaitsWithoutALogSink) {
    FakeTime time;
    ScriptedServer server;
    server.enqueue(busy({{"Retry-After", "4"}}));
    server.enqueue(ScriptedReply::ok("fine"));
    QueueRetryContext context;
    context.clock = time.clock();
    EXPECT_EQ(open_with_queue(server.url("/"), context, {}).read_all(), "fine");
    EXPECT_EQ(time.sleeps, std::vector<double>{4});
}

// The context keeps its own clock here, so the real waiting code runs; a delay of zero keeps the
// test quick.
TEST(Opener, RealWaitOfZeroSeconds) {
    Lines log;
    ScriptedServer server;
    server.enqueue(busy({{"Retry-After", "0"}, {"X-Patcher-Queue-Position", "2"}}, 429));
    server.enqueue(ScriptedReply::ok("now"));
    QueueRetryContext context;
    EXPECT_EQ(open_with_queue(server.url("/"), context, log.sink()).read_all(), "now");
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Server busy (queue position 2); retrying in 0s..."});
}

}  // namespace
}  // namespace patcher::engine
