/*
 * Drives the HTTP client over real loopback sockets and checks both what a server receives and
 * what the caller gets back. Most tests queue replies on a ScriptedServer, open a request against
 * its URL, read the body and then compare the recorded requests or the error thrown. Failures
 * before a response is returned come out of http_open(), later ones out of read() or read_all(),
 * and the tests keep the two apart. Tables cover what loopback cannot easily produce, calling the
 * classifiers, the speed window and the URL helpers directly. KeepAliveServer stands in where the
 * number of connections matters, since it keeps them open between requests.
 */
#include "patcher_client/engine/http.hpp"

#include "tests/support/sockets.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "patcher_client/engine/http_detail.hpp"
#include "patcher_client/engine/platform.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::engine {
namespace {

using patcher::test::random_bytes;

using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;

// An absent body and an empty one are different requests, so the body is optional: nullopt means
// none was given, "" means a body of zero bytes.
PreparedRequest request_for(std::string url, std::string method = "GET", HttpHeaders headers = {},
                            std::optional<std::string> body = std::nullopt) {
    PreparedRequest request;
    request.url = std::move(url);
    request.method = std::move(method);
    request.headers = std::move(headers);
    request.body = std::move(body);
    return request;
}

// The request with the given time limits in place of the real ones.
PreparedRequest limited(PreparedRequest request, const HttpLimits& limits) {
    // Only the limits are replaced, and the request is taken by value, so the caller's own copy
    // keeps its settings.
    request.network.limits = limits;
    return request;
}

// ---------------------------------------------------------------------------------------------
// What goes out on the wire

struct WireCase {
    std::string name;
    std::string method;
    HttpHeaders headers;
    std::optional<std::string> body;
    std::optional<std::string> content_length;  // expected; nullopt: no such header
};

class RequestWire : public ::testing::TestWithParam<WireCase> {};

// Each row sends one request and compares it with what the server recorded. Headers the client
// fixes itself are checked by value and by count, since a caller's "gzip" sent beside "identity"
// would satisfy a check that looked at one of them only.
TEST_P(RequestWire, SendsFixedHeadersAndExactBody) {
    const WireCase& c = GetParam();
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok("fine"));
    HttpResponse response =
        http_open(request_for(server.url("/x?y=1"), c.method, c.headers, c.body));
    EXPECT_EQ(response.read_all(), "fine");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& sent = requests[0];
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, "/x?y=1");
    EXPECT_EQ(sent.version, "HTTP/1.1");
    EXPECT_EQ(sent.header("Accept-Encoding"), "identity");
    EXPECT_EQ(sent.header_count("Accept-Encoding"), 1u);
    EXPECT_EQ(sent.header("Connection"), "close");
    EXPECT_EQ(sent.header_count("Connection"), 1u);
    // Compares two optionals: a row with nullopt passes only when no Content-Length was sent at
    // all, which is what a GET without a body must do.
    EXPECT_EQ(sent.header("Content-Length"), c.content_length);
    // Checked on every row, but the one at stake is large_post, whose 2 MB body must go out at
    // once.
    EXPECT_FALSE(sent.header("Expect"));
    EXPECT_TRUE(sent.header("User-Agent").value_or("").starts_with("PatcherClient/"));
    EXPECT_EQ(sent.body, c.body.value_or(""));
    for (const auto& header : c.headers) {
        // These two are skipped because the client's values win over the caller's: the
        // fixed_headers_win row passes "gzip" and "keep-alive", which must not arrive.
        if (header.name == "Accept-Encoding" || header.name == "Connection") continue;
        EXPECT_EQ(sent.header(header.name), header.value) << header.name;
    }
}

// 2097169 bytes, an odd length, so the body never divides evenly into buffers of an even size and
// its last piece is a short one.
const std::string big_body = random_bytes(2 * 1024 * 1024 + 17);

// In post_json the expected "22" is the byte length of {"files": ["a b.txt"]}. A POST announces a
// length even with nothing to send, so both the empty and the absent body expect "0", while a GET
// without a body expects no header.
INSTANTIATE_TEST_SUITE_P(
    Http, RequestWire,
    ::testing::Values(
        WireCase{"plain_get", "GET", {}, std::nullopt, std::nullopt},
        WireCase{"get_with_protocol_headers",
                 "GET",
                 {{"X-Patcher-Token", "secret"}, {"Range", "bytes=5-"}},
                 std::nullopt,
                 std::nullopt},
        // The caller cannot switch off the unencoded body or keep-alive.
        WireCase{"fixed_headers_win",
                 "GET",
                 {{"Accept-Encoding", "gzip"}, {"Connection", "keep-alive"}},
                 std::nullopt,
                 std::nullopt},
        WireCase{"post_json",
                 "POST",
                 {{"Content-Type", "application/json"}},
                 R"({"files": ["a b.txt"]})",
                 "22"},
        WireCase{"empty_post_body", "POST", {{"X-Patcher-Session", "t"}}, "", "0"},
        WireCase{"post_without_body_sends_zero_length", "POST", {}, std::nullopt, "0"},
        // Large bodies must not wait for a "100 Continue" first.
        WireCase{"large_post", "POST", {}, big_body, std::to_string(big_body.size())}),
    [](const auto& info) { return info.param.name; });

TEST(Http, EmptyHeaderValueIsSentEmpty) {
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok(""));
    http_open(request_for(server.url("/"), "GET", {{"X-Empty", ""}})).read_all();
    // Equality with "" also proves presence: a header that was dropped would give nullopt, which
    // does not equal an empty string.
    EXPECT_EQ(server.requests().at(0).header("X-Empty"), "");
}

TEST(Http, HeaderWithLineBreakIsRefusedBeforeSending) {
    ScriptedServer server;
    // Sent as it stands, the value would end its own header line and start a second header,
    // X-Evil. The refusal has to come before anything is sent, which the request count of 0
    // confirms.
    EXPECT_THROW(
        http_open(request_for(server.url("/"), "GET", {{"X-Patcher-Session", "a\r\nX-Evil: 1"}})),
        PatchError);
    EXPECT_EQ(server.request_count(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Status lines, reason phrases, headers

struct StatusCase {
    std::string name;
    int status;
    std::string reason;
    // Doubles as the switch between the two halves of the test: "" takes the path that expects a
    // response, anything else the path that expects a NetworkError with this exact text.
    std::string expected_error;  // "" for a success
};

class StatusLine : public ::testing::TestWithParam<StatusCase> {};

// The same two headers go out with every status, so the test shows that they can be read from a
// response and from an error alike. Lookup ignores letter case, and the blanks around " 7 " are
// stripped.
TEST_P(StatusLine, ReasonPhraseIsReported) {
    const StatusCase& c = GetParam();
    ScriptedServer server;
    server.enqueue(ScriptedReply::status_only(
        c.status, c.reason, {{"X-Patcher-Queue-Position", "4"}, {"Retry-After", " 7 "}}));
    if (c.expected_error.empty()) {
        HttpResponse response = http_open(request_for(server.url("/")));
        EXPECT_EQ(response.status(), c.status);
        EXPECT_EQ(response.reason(), c.reason);
        EXPECT_EQ(response.header("retry-after"), "7");
        return;
    }
    try {
        http_open(request_for(server.url("/")));
        FAIL() << "no error for " << c.status;
    } catch (const NetworkError& error) {
        EXPECT_STREQ(error.what(), c.expected_error.c_str());
        EXPECT_EQ(error.status(), c.status);
        EXPECT_EQ(error.reason(), c.reason);
        // An error that carries an HTTP status is not transient, not even the 503 row. Code that
        // wants to try again after a busy answer has to look at the status and headers, not at
        // this flag.
        EXPECT_FALSE(error.transient());
        EXPECT_EQ(find_header(error.headers(), "x-patcher-queue-position"), "4");
        EXPECT_EQ(find_header(error.headers(), "Retry-After"), "7");
    }
}

// With an empty reason the message keeps its colon and trailing blank, "HTTP Error 418: ". A 302
// without a Location has nowhere to go, so it is reported as an error instead of being followed.
INSTANTIATE_TEST_SUITE_P(
    Http, StatusLine,
    ::testing::Values(
        StatusCase{"ok", 200, "OK", ""},
        StatusCase{"custom_success_reason", 203, "Fine Enough", ""},
        StatusCase{"partial", 206, "Partial Content", ""},
        StatusCase{"not_found", 404, "Not Found", "HTTP Error 404: Not Found"},
        StatusCase{"custom_reason", 500, "Disk On Fire", "HTTP Error 500: Disk On Fire"},
        StatusCase{"empty_reason", 418, "", "HTTP Error 418: "},
        StatusCase{"busy", 503, "Service Unavailable", "HTTP Error 503: Service Unavailable"},
        StatusCase{"redirect_without_location", 302, "Found", "HTTP Error 302: Found"}),
    [](const auto& info) { return info.param.name; });

TEST(Http, InterimResponseIsSkippedAndHeadersComeFromTheFinalOne) {
    ScriptedServer server;
    ScriptedReply reply;
    // Two responses are written back to back. Status, reason and headers must all come from the
    // second, so X-Early has to be gone. X-Folded continues on an indented line, and the line
    // break with its indentation collapses to one blank: "a b".
    reply.raw =
        "HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
        "HTTP/1.1 200 Quite Fine\r\nX-Late: 2\r\nX-Folded: a\r\n  b\r\nContent-Length: "
        "3\r\n\r\nabc";
    server.enqueue(reply);
    HttpResponse response = http_open(request_for(server.url("/")));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.reason(), "Quite Fine");
    EXPECT_FALSE(response.header("X-Early"));
    EXPECT_EQ(response.header("X-Late"), "2");
    EXPECT_EQ(response.header("X-Folded"), "a b");
    EXPECT_EQ(response.read_all(), "abc");
}

// ---------------------------------------------------------------------------------------------
// How failures are reported

enum class Expect {
    // http_open() throws a NetworkError whose transient() is true: the same request may succeed
    // later.
    transient_network,
    // http_open() throws a NetworkError whose transient() is false: another attempt would end the
    // same way.
    permanent_network,
    // http_open() throws a PatchError that is not a NetworkError, so it carries no transient flag
    // to consult. The cases here are servers that accepted the connection and then gave no usable
    // response head.
    patch_error_on_open,
    transient_on_read,  // the body breaks: worth an attempt that asks for the rest
};

struct FailureCase {
    std::string name;
    // Gets the server so that a case can queue its reply or borrow the port. Cases about malformed
    // or unsupported URLs ignore it and return a literal.
    std::function<std::string(ScriptedServer&)> setup;  // returns the URL to open
    Expect expect;
};

class Failures : public ::testing::TestWithParam<FailureCase> {};

// The place where the error surfaces is part of what is tested. Opening sits in the outer try and
// reading in the inner one, so a broken body cannot pass for a failed open or the other way round.
TEST_P(Failures, AreClassified) {
    const FailureCase& c = GetParam();
    ScriptedServer server;
    const std::string url = c.setup(server);
    try {
        HttpResponse response = http_open(request_for(url));
        // Reached only when http_open() returned. For a case that should have failed there, the
        // assertion ends the test before any body is read.
        ASSERT_EQ(c.expect, Expect::transient_on_read) << "opened " << url;
        try {
            response.read_all();
            FAIL() << "body read without error";
        } catch (const NetworkError& error) {
            EXPECT_TRUE(error.transient()) << error.what();
            // The status is 0 although a 200 line had already arrived: the error describes the
            // connection, not the server's answer.
            EXPECT_EQ(error.status(), 0);
            EXPECT_NE(std::string(error.what()).find("broke while the response body was read"),
                      std::string::npos)
                << error.what();
        }
    } catch (const NetworkError& error) {
        // This handler stands before the one for PatchError, so a NetworkError ends up here
        // whatever its base class. A case that expects patch_error_on_open therefore fails if the
        // client throws the more specific type.
        ASSERT_TRUE(c.expect == Expect::transient_network || c.expect == Expect::permanent_network)
            << error.what();
        EXPECT_EQ(error.status(), 0);
        EXPECT_EQ(error.transient(), c.expect == Expect::transient_network) << error.what();
        // Messages must stay on one line, whatever went wrong below.
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    } catch (const PatchError& error) {
        EXPECT_EQ(c.expect, Expect::patch_error_on_open) << error.what();
        EXPECT_EQ(std::string(error.what()).find('\n'), std::string::npos);
    }
}

// The reply promises 100000 bytes and the connection ends after 1000, so the client has received a
// good status line and part of the body when it breaks.
ScriptedReply cut_body() {
    ScriptedReply reply = ScriptedReply::ok(random_bytes(100000));
    reply.close_after = 1000;
    return reply;
}

INSTANTIATE_TEST_SUITE_P(
    Http, Failures,
    ::testing::Values(
        FailureCase{"refused_port",
                    [](ScriptedServer&) {
                        return "http://127.0.0.1:" + std::to_string(test::refused_port()) + "/x";
                    },
                    Expect::transient_network},
        // A handshake that fails fails the same way on every attempt: not worth retrying.
        FailureCase{"tls_handshake_fails",
                    [](ScriptedServer& s) {
                        // The port is that of a server speaking plain HTTP, so the connection
                        // succeeds and the TLS handshake on it fails.
                        return "https://127.0.0.1:" + std::to_string(s.port()) + "/x";
                    },
                    Expect::permanent_network},
        FailureCase{"no_scheme", [](ScriptedServer&) { return std::string("127.0.0.1/x"); },
                    Expect::permanent_network},
        FailureCase{"no_host", [](ScriptedServer&) { return std::string("http:///manifest"); },
                    Expect::permanent_network},
        FailureCase{"no_authority", [](ScriptedServer&) { return std::string("http:manifest"); },
                    Expect::permanent_network},
        FailureCase{"only_a_port", [](ScriptedServer&) { return std::string("http://:80/x"); },
                    Expect::permanent_network},
        FailureCase{"relative_reference", [](ScriptedServer&) { return std::string("/manifest"); },
                    Expect::permanent_network},
        FailureCase{"unsupported_scheme",
                    [](ScriptedServer&) { return std::string("ftp://127.0.0.1/x"); },
                    Expect::permanent_network},
        FailureCase{"file_scheme",
                    [](ScriptedServer&) { return std::string("file:///etc/passwd"); },
                    Expect::permanent_network},
        FailureCase{"closed_before_status_line",
                    [](ScriptedServer& s) {
                        ScriptedReply reply;
                        reply.close_before_status = true;
                        s.enqueue(reply);
                        return s.url("/x");
                    },
                    Expect::patch_error_on_open},
        FailureCase{"closed_inside_headers",
                    [](ScriptedServer& s) {
                        ScriptedReply reply;
                        // Stops in the middle of a header name. The status line is complete, but
                        // the blank line that ends the headers never comes, so there is no
                        // response to return.
                        reply.raw = "HTTP/1.1 200 OK\r\nContent-Le";
                        s.enqueue(reply);
                        return s.url("/x");
                    },
                    Expect::patch_error_on_open},
        FailureCase{"not_http",
                    [](ScriptedServer& s) {
                        ScriptedReply reply;
                        // The bytes do end in a blank line, so what makes them unusable is the
                        // missing HTTP status line, not a lack of data.
                        reply.raw = "SSH-2.0-OpenSSH\r\n\r\n";
                        s.enqueue(reply);
                        return s.url("/x");
                    },
                    Expect::patch_error_on_open},
        FailureCase{"closed_mid_body",
                    [](ScriptedServer& s) {
                        s.enqueue(cut_body());
                        return s.url("/x");
                    },
                    Expect::transient_on_read},
        FailureCase{
            "body_shorter_than_content_length",
            [](ScriptedServer& s) {
                // The given length of 11 is one more than the ten bytes sent. The close that
                // follows is orderly, so only the comparison with the promised length shows that
                // something is missing.
                ScriptedReply reply = ScriptedReply::ok("0123456789", {{"Content-Length", "11"}});
                s.enqueue(reply);
                return s.url("/x");
            },
            Expect::transient_on_read},
        FailureCase{
            "chunked_body_cut",
            [](ScriptedServer& s) {
                ScriptedReply reply;
                // The first chunk is whole. The second announces 9 bytes and delivers 3, and the
                // closing zero-length chunk never arrives, so the end of the connection cannot be
                // taken for the end of the body.
                reply.raw =
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n9\r\nwor";
                s.enqueue(reply);
                return s.url("/x");
            },
            Expect::transient_on_read},
        FailureCase{"reset_mid_body",
                    [](ScriptedServer& s) {
                        ScriptedReply reply = cut_body();
                        // Ends the same cut reply with a connection reset instead of an orderly
                        // close; both must be reported alike.
                        reply.reset = true;
                        s.enqueue(reply);
                        return s.url("/x");
                    },
                    Expect::transient_on_read}),
    [](const auto& info) { return info.param.name; });

TEST(Http, RefusedConnectionNamesTheOsReason) {
    try {
        http_open(request_for("http://127.0.0.1:" + std::to_string(test::refused_port()) + "/"));
        FAIL() << "connected to a closed port";
    } catch (const NetworkError& error) {
#ifdef _WIN32
        // Windows words this message itself, so the expected text is fetched from the system by
        // its error number instead of being written out here.
        const std::string reason = platform::os_error_message(WSAECONNREFUSED);
#else
        const std::string reason = "Connection refused";
#endif
        EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
    }
}

TEST(Http, FailureKindTable) {
    using detail::FailureKind;
    struct Row {
        const char* name;
        int code;
        // Whether the request had already gone out. It can change the verdict on the same code: 28
        // and 56 are transient while false and broken once true. It does not always do so, as 55
        // is transient even after sending.
        bool sent;
        FailureKind kind;
    };
    // Codes the loopback tests cannot produce: name resolution, timeouts, certificates.
    const Row rows[] = {
        {"resolve", 6, false, FailureKind::transient},
        {"proxy_resolve", 5, false, FailureKind::transient},
        {"connect_timeout", 28, false, FailureKind::transient},
        {"timeout_after_send", 28, true, FailureKind::broken},
        {"send_error_after_headers", 55, true, FailureKind::transient},
        {"certificate", 60, false, FailureKind::permanent},
        {"tls_handshake", 35, false, FailureKind::permanent},
        {"reset_while_connecting", 56, false, FailureKind::transient},
        {"reset_after_send", 56, true, FailureKind::broken},
        {"empty_reply", 52, true, FailureKind::broken},
        {"too_many_redirects", 47, false, FailureKind::permanent},
        {"bad_url", 3, false, FailureKind::permanent},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(detail::classify_failure(row.code, row.sent), row.kind) << row.name;
    }
}

// A body that ends part-way is the connection breaking, worth asking for the rest, unless the
// failure would come back the same on every attempt.
TEST(Http, BodyBreakTable) {
    struct Row {
        const char* name;
        int code;
        bool transient;
    };
    // Differs on purpose from the verdicts before a response exists: 56 after sending counts as
    // broken there, but here, with part of the body received, it is worth asking for the rest.
    // Code 60 is hopeless in both tables.
    const Row rows[] = {
        {"closed_before_the_length", 18, true},
        {"reset_or_tls_record_cut", 56, true},
        {"send_error", 55, true},
        {"timeout", 28, true},
        {"write_refused_by_us", 23, false},
        {"bad_content_encoding", 61, false},
        {"certificate", 60, false},
        {"out_of_memory", 27, false},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(detail::body_break_is_transient(row.code), row.transient) << row.name;
    }
}

TEST(Http, SilentServerIsAbandonedAfterTheStallLimit) {
    // The stall limit is far below the connect limit, so a quick failure can only come from the
    // stall rule.
    const HttpLimits limits{.connect_seconds = 5, .stall_seconds = 0.3};
    ScriptedServer server;
    ScriptedReply before_status = ScriptedReply::ok("late");
    // Ten seconds of silence against a limit of 0.3, so the test cannot pass by simply waiting for
    // the answer.
    before_status.delay = std::chrono::milliseconds(10000);
    server.enqueue(before_status);
    ScriptedReply mid_body = ScriptedReply::ok(random_bytes(50000));
    // Sends 100 bytes of the body and then nothing more while the connection stays open, so no
    // close tells the client that the transfer is over.
    mid_body.hang_after = 100;
    server.enqueue(mid_body);

    // A stall is a transient network failure, before the answer and in its body alike: worth
    // another attempt.
    try {
        http_open(limited(request_for(server.url("/a")), limits));
        FAIL() << "a silent server was waited for";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.transient());
        EXPECT_EQ(error.status(), 0);
        // The message names the host and goes on with its port, which differs from run to run, so
        // the match stops at the colon.
        EXPECT_NE(std::string(error.what()).find("No data from 127.0.0.1:"), std::string::npos)
            << error.what();
    }

    HttpResponse response = http_open(limited(request_for(server.url("/b")), limits));
    char buffer[4096];
    std::size_t total = 0;
    try {
        while (const std::size_t got = response.read(buffer, sizeof buffer)) total += got;
        FAIL() << "a silent body was waited for";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.transient());
    }
    // Bytes that came before the silence are handed over first and the error follows on a later
    // read(), so a caller can keep them and ask only for the rest.
    EXPECT_EQ(total, 100u);
}

// A server that drips a byte now and then is never silent, yet the download would take days:
// below the low-speed limit for a whole window of waiting, it is a stall like silence.
TEST(Http, DripBelowTheLowSpeedLimitIsAStall) {
    // The stall limit is ten times the low-speed window, and a byte comes about every 20 ms, so
    // silence can never be the reason for the failure; only the average rate can.
    const HttpLimits limits{.connect_seconds = 5,
                            .stall_seconds = 5,
                            .low_speed_bytes_per_second = 1024,
                            .low_speed_seconds = 0.5};
    ScriptedServer server;
    ScriptedReply drip = ScriptedReply::ok(random_bytes(10000));
    // One byte every 20 ms is about 50 bytes per second against a limit of 1024. The whole body
    // would take some 200 seconds.
    drip.pace_bytes = 1;
    drip.pace_interval = std::chrono::milliseconds(20);
    server.enqueue(drip);

    HttpResponse response = http_open(limited(request_for(server.url("/x")), limits));
    const auto start = std::chrono::steady_clock::now();
    char buffer[4096];
    std::size_t total = 0;
    try {
        while (const std::size_t got = response.read(buffer, sizeof buffer)) total += got;
        FAIL() << "a drip was waited out";
    } catch (const NetworkError& error) {
        EXPECT_TRUE(error.transient());
        EXPECT_EQ(error.status(), 0);
        EXPECT_NE(
            std::string(error.what()).find("slower than 1024 bytes per second for 0.5 seconds"),
            std::string::npos)
            << error.what();
    }
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Nothing may be judged before a full window of waiting has passed, and the clock was started
    // after the response was opened, so an earlier failure would mean the rule fired too soon.
    EXPECT_GE(took, 0.5);
    EXPECT_LT(took, 3.0);  // a window and a little more, not the drip's whole length
    EXPECT_GT(total, 0u);
    EXPECT_LT(total, 10000u);
}

// The limit counts only the time read() waits for the network: a reader that takes its time
// with each piece (writing it, hashing it, keeping to a bandwidth cap) is not a slow server.
TEST(Http, TimeTheReaderSpendsElsewhereIsNotCountedAgainstTheLowSpeedLimit) {
    // The limit is high and the window short, so that time spent in the loop below would trip it
    // if it were counted. Forty pauses of 25 ms make about a second, more than three windows.
    const HttpLimits limits{.connect_seconds = 5,
                            .stall_seconds = 5,
                            .low_speed_bytes_per_second = 1e6,
                            .low_speed_seconds = 0.3};
    ScriptedServer server;
    const std::string body = random_bytes(160'000);
    server.enqueue(ScriptedReply::ok(body));

    HttpResponse response = http_open(limited(request_for(server.url("/x")), limits));
    std::string got;
    char buffer[4096];
    // 40 pieces, 25 ms apart: about 160 KB/s as the reader sees it, far below 1 MB/s.
    while (const std::size_t n = response.read(buffer, sizeof buffer)) {
        got.append(buffer, n);
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Compared inside EXPECT_TRUE so that a mismatch does not print 160000 random bytes.
    EXPECT_TRUE(got == body);
}

// Feeds the window made-up times, so the arithmetic is tested without waiting. The constructor
// takes the limit in bytes per second and the window in seconds; too_slow() takes the seconds
// waited so far and the total bytes so far, both running totals that only grow.
TEST(SpeedWindow, LooksBackOneWindowOfWaiting) {
    detail::SpeedWindow window(1000, 10);
    // Nothing is slow before a whole window has been waited, however few the bytes.
    EXPECT_FALSE(window.too_slow(0, 0));
    EXPECT_FALSE(window.too_slow(9.9, 0));
    EXPECT_TRUE(window.too_slow(10, 0));

    // Five fast seconds (10 KB/s), then a drip: slow once the window's bytes average below the
    // limit, when less than its last fast second is left in it (at 14 s, give or take a sample).
    detail::SpeedWindow later(1000, 10);
    // Shared by both loops: the second goes on from 5.25 s, where the first stopped, since the
    // window must see time move forward.
    double t = 0;
    for (; t <= 5; t += 0.25)
        EXPECT_FALSE(later.too_slow(t, static_cast<std::uint64_t>(t * 10000)));
    double slow_at = 0;
    for (; t < 30 && slow_at == 0; t += 0.25) {
        // The total now grows by about one byte per second. At 14 s the window reaches back to 4
        // s, when 40000 bytes had arrived, leaving 10014 in ten seconds, just above the limit. At
        // 14.25 s it reaches back to 42500, leaving 7514, which is slow.
        if (later.too_slow(t, 50000 + static_cast<std::uint64_t>(t))) slow_at = t;
    }
    EXPECT_GT(slow_at, 14.0);
    // Two allowances are added to the 14 s: a sixteenth of the window, 0.625 s, for the spacing of
    // the samples, and 0.25 s for the step of this loop.
    EXPECT_LE(slow_at, 14.0 + 10.0 / 16 + 0.25);

    // A transfer at the limit's rate is not slow.
    detail::SpeedWindow steady(1000, 10);
    for (double s = 0; s < 60; s += 0.5) {
        // 1100 bytes per second makes 11000 in a window where 10000 are needed. The margin keeps a
        // window edge that falls slightly off from tipping the result.
        EXPECT_FALSE(steady.too_slow(s, static_cast<std::uint64_t>(s * 1100))) << s;
    }
}

TEST(Http, SlowAnswerWaitsLongerForTheStatusLineOnly) {
    // The 800 ms delay below lies between the two limits: too long for stall_seconds, well within
    // slow_answer_seconds. The first request can thus succeed only if the longer limit is the one
    // applied.
    const HttpLimits limits{.connect_seconds = 5, .stall_seconds = 0.3, .slow_answer_seconds = 5};
    ScriptedServer server;
    ScriptedReply late = ScriptedReply::ok("built");
    late.delay = std::chrono::milliseconds(800);
    server.enqueue(late);
    ScriptedReply mid_body = ScriptedReply::ok(random_bytes(50000));
    mid_body.hang_after = 100;
    server.enqueue(mid_body);

    PreparedRequest slow = request_for(server.url("/bundle"));
    slow.slow_answer = true;
    slow.network.limits = limits;
    EXPECT_EQ(http_open(slow).read_all(), "built");
    // Once the answer is there, silence in its body is a stall as for any request.
    HttpResponse response = http_open(slow);
    // Opening succeeded, so the longer wait was available up to the status line; the hang after
    // 100 bytes then falls under the ordinary 0.3 s limit again.
    EXPECT_THROW(response.read_all(), NetworkError);
}

// ---------------------------------------------------------------------------------------------
// Reading bodies

class BodyPieces : public ::testing::TestWithParam<std::size_t> {};

// The length of 3145733 divides by none of the buffer sizes: 7 leaves 3, and 65536 and 1 MiB leave
// 5. Every run thus ends in a partly filled buffer, where lost or repeated bytes would show.
TEST_P(BodyPieces, EveryByteArrivesInOrderWhateverTheReadSize) {
    const std::string body = random_bytes(3 * 1024 * 1024 + 5);
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok(body));
    HttpResponse response = http_open(request_for(server.url("/")));
    std::vector<char> buffer(GetParam());
    std::string got;
    // A return of 0 means the end of the body and nothing else, which is why it can end the loop;
    // a broken connection throws instead.
    while (const std::size_t n = response.read(buffer.data(), buffer.size())) {
        ASSERT_LE(n, buffer.size());
        got.append(buffer.data(), n);
    }
    EXPECT_EQ(got.size(), body.size());
    EXPECT_TRUE(got == body);
    EXPECT_EQ(response.read(buffer.data(), buffer.size()), 0u);  // stays at the end
}

INSTANTIATE_TEST_SUITE_P(Http, BodyPieces, ::testing::Values(7, 65536, 1024 * 1024),
                         [](const auto& info) { return "buffer_" + std::to_string(info.param); });

TEST(Http, BodiesWithoutLengthOrEmpty) {
    ScriptedServer server;
    ScriptedReply until_close = ScriptedReply::ok("runs until the connection closes");
    // With neither a length nor chunks, the close of the connection is the regular end of the
    // body, so here it must not be reported as a break.
    until_close.content_length = false;
    server.enqueue(until_close);
    server.enqueue(ScriptedReply::status_only(204, "No Content"));

    EXPECT_EQ(http_open(request_for(server.url("/a"))).read_all(),
              "runs until the connection closes");
    HttpResponse empty = http_open(request_for(server.url("/b")));
    EXPECT_EQ(empty.status(), 204);
    EXPECT_EQ(empty.read_all(), "");
    ScriptedReply chunked;
    // One chunk of five bytes and the zero-length chunk that ends the body. The sizes and line
    // breaks are framing and must not show up in the result.
    chunked.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
    ScriptedServer second;
    second.enqueue(chunked);
    EXPECT_EQ(http_open(request_for(second.url("/c"))).read_all(), "hello");
}

// A reply held whole in memory stops at its limit, with or without a length, and a body
// exactly as long as the limit still arrives.
TEST(Http, ReadAllStopsAtItsLimit) {
    const std::string body = random_bytes(100000);
    for (const bool with_length : {true, false}) {
        SCOPED_TRACE(with_length ? "Content-Length" : "until close");
        ScriptedServer server;
        ScriptedReply reply = ScriptedReply::ok(body);
        reply.content_length = with_length;
        server.enqueue(reply);
        // Queued twice because the test makes two requests, one a byte over its limit and one
        // exactly at it.
        server.enqueue(reply);
        try {
            http_open(request_for(server.url("/over"))).read_all(99999);
            // Unlike FAIL(), this does not leave the function, so the exact-limit check and the
            // second round of the loop still run.
            ADD_FAILURE() << "a body over the limit was read whole";
        } catch (const PatchError& e) {
            EXPECT_STREQ(e.what(), "Reply body is larger than 99999 bytes");
        }
        EXPECT_EQ(http_open(request_for(server.url("/exact"))).read_all(100000), body);
    }
}

TEST(Http, ClosingEarlyAbandonsTheTransfer) {
    ScriptedServer server;
    ScriptedReply big = ScriptedReply::ok(random_bytes(1 << 20));
    // Makes the reply 64 MiB, far more than the 100 bytes read, so the transfer is still under way
    // when it is closed.
    big.repeat = 64;
    server.enqueue(big);
    HttpResponse response = http_open(request_for(server.url("/")));
    char buffer[100];
    EXPECT_GT(response.read(buffer, sizeof buffer), 0u);
    response.close();
    // Reading after close() is a mistake in the calling code, so it is a std::logic_error and not
    // a network failure that a retry loop might swallow.
    EXPECT_THROW(response.read(buffer, sizeof buffer), std::logic_error);
}

// ---------------------------------------------------------------------------------------------
// Redirects

// A loopback server that keeps connections open and answers every request on them with a
// body of `body_size` bytes; it counts the connections it accepted and the requests that asked
// to close theirs.
class KeepAliveServer {
  public:
    // The address is left with port 0, so the system picks a free port and getsockname() reads it
    // back. The accepting thread is started last, when the listener and port it depends on are
    // set.
    explicit KeepAliveServer(std::size_t body_size) : body_(random_bytes(body_size, 5)) {
        start_sockets();
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int fd = ::accept(listener_, nullptr, nullptr);
                // accept() fails once the destructor stops the listener; this is how the thread
                // ends.
                if (fd < 0) return;
                ++accepted_;
                const std::lock_guard lock(mutex_);
                // One thread per connection, because serve() stays with its connection until that
                // closes. The lock guards the vector, which the destructor also walks.
                connections_.emplace_back([this, fd] { serve(fd); });
            }
        });
    }
    // The order matters: stopping the listener ends accept(), the join then makes sure no thread
    // still uses the descriptor, and only after that is it released. With the acceptor gone no
    // connection can be added, so the joins below miss none. They wait for each serve() to finish,
    // which on a kept connection requires the client to have closed its end, so clients must be
    // gone before the server.
    ~KeepAliveServer() {
        stop_listening(listener_);
        acceptor_.join();
        release_listener(listener_);
        const std::lock_guard lock(mutex_);
        for (std::thread& t : connections_) t.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/f"; }
    int accepted() const { return accepted_; }
    int asked_to_close() const { return asked_to_close_; }
    const std::string& body() const { return body_; }

  private:
    // Answers requests one after another on a single connection. Input collects in a buffer until
    // a blank line completes a request head; the loop ends when the client closes, a send fails or
    // the client asked to close.
    void serve(int fd) {
        std::string in;
        char buffer[4096];
        for (;;) {
            const auto end = in.find("\r\n\r\n");
            if (end == std::string::npos) {
                const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
                // 0 means the client closed its end, a negative value an error; either way no
                // further request can come.
                if (got <= 0) break;
                in.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            const std::string head = in.substr(0, end);
            // Removes the head and the four bytes of the blank line. What follows stays for the
            // next round as the start of another request, so this server suits only requests
            // without a body.
            in.erase(0, end + 4);
            // The leading line break ties the match to the start of a header line. Letter case
            // must agree exactly with what the client sends.
            const bool close = head.find("\r\nConnection: close") != std::string::npos;
            if (close) ++asked_to_close_;
            // The length is essential on a connection that stays open: without it the client could
            // not tell where this reply ends.
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_.size()) +
                (close ? "\r\nConnection: close" : "") + "\r\n\r\n" + body_;
            // A client may leave in the middle of a reply, as the pool test does. MSG_NOSIGNAL
            // turns that into a failed send instead of a signal that would end the test program,
            // and the short count ends the loop.
            if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
                    static_cast<ssize_t>(reply.size()) ||
                close)
                break;
        }
        close_socket(fd);
    }

    std::string body_;
    int listener_ = -1;
    int port_ = 0;
    // Atomic because the accepting thread and the connection threads write the counters while the
    // test reads them.
    std::atomic<int> accepted_ = 0;
    std::atomic<int> asked_to_close_ = 0;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
    std::thread acceptor_;
};

// Requests that share a pool go over one connection and do not ask to close it; requests
// without one ask to close theirs and each opens its own, as before. A reply left before its
// end takes its connection with it, and the next request opens another.
TEST(Http, RequestsOfOnePoolShareAConnection) {
    {
        // Declared before the request that holds the pool, so it is destroyed after it. The
        // server's destructor waits for its connections to end, and an idle one in a living pool
        // would keep it waiting.
        KeepAliveServer server(100'000);
        PreparedRequest request = request_for(server.url());
        request.connections = std::make_shared<ConnectionPool>();
        // Each body is read to its end; only then is the connection free for the next request.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(http_open(request).read_all(), server.body());
        EXPECT_EQ(server.accepted(), 1);
        EXPECT_EQ(server.asked_to_close(), 0);

        HttpResponse left = http_open(request);
        char piece[10];
        // Ten of 100000 bytes are read, so the rest of the reply still stands between this
        // connection and any further answer.
        EXPECT_GT(left.read(piece, sizeof piece), 0u);
        left.close();
        EXPECT_EQ(http_open(request).read_all(), server.body());
        // The first connection carried the three full replies and the abandoned one, and the
        // second carried the last request.
        EXPECT_EQ(server.accepted(), 2);
    }
    {
        KeepAliveServer server(10);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(http_open(request_for(server.url())).read_all(), server.body());
        EXPECT_EQ(server.accepted(), 3);
        EXPECT_EQ(server.asked_to_close(), 3);
    }
}

TEST(Http, RedirectOnTheSameOriginKeepsProtocolHeaders) {
    ScriptedServer server;
    // The Location is only a path, so it is resolved against the server that sent it, and the
    // origin stays the same.
    server.enqueue(ScriptedReply::status_only(302, "Found", {{"Location", "/elsewhere?x=1"}}));
    server.enqueue(ScriptedReply::ok("moved"));
    HttpResponse response = http_open(request_for(
        server.url("/start"), "GET", {{"X-Patcher-Token", "tok"}, {"Range", "bytes=3-"}}));
    EXPECT_EQ(response.read_all(), "moved");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].target, "/elsewhere?x=1");
    EXPECT_EQ(requests[1].header("X-Patcher-Token"), "tok");
    EXPECT_EQ(requests[1].header("Range"), "bytes=3-");
}

// The chain runs from origin to other and back. Both are on the same host, so a different port
// alone has to count as another origin. One header is written in lower case to show that the
// X-Patcher- names are matched whatever their case.
TEST(Http, RedirectToAnotherPortDropsEveryProtocolHeader) {
    ScriptedServer origin;
    ScriptedServer other;
    origin.enqueue(
        ScriptedReply::status_only(307, "Temporary Redirect", {{"Location", other.url("/there")}}));
    other.enqueue(ScriptedReply::status_only(302, "Found", {{"Location", origin.url("/back")}}));
    origin.enqueue(ScriptedReply::ok("home"));
    HttpResponse response = http_open(request_for(origin.url("/start"), "POST",
                                                  {{"X-Patcher-Token", "secret"},
                                                   {"x-patcher-session", "ticket"},
                                                   {"X-Other", "kept"},
                                                   {"Content-Type", "application/json"}},
                                                  "{}"));
    EXPECT_EQ(response.read_all(), "home");

    const RecordedRequest at_other = other.requests().at(0);
    EXPECT_EQ(at_other.method, "POST");  // 307 repeats the request
    EXPECT_EQ(at_other.body, "{}");
    EXPECT_FALSE(at_other.header("X-Patcher-Token"));
    EXPECT_FALSE(at_other.header("X-Patcher-Session"));
    EXPECT_EQ(at_other.header("X-Other"), "kept");
    // Once dropped, the token is not handed back to a chain that left the origin.
    const RecordedRequest back = origin.requests().at(1);
    // The 302 from the second server turned the repeated POST into a GET on the way back.
    EXPECT_EQ(back.method, "GET");
    EXPECT_FALSE(back.header("X-Patcher-Token"));
}

TEST(Http, RedirectMethodRules) {
    struct Row {
        int status;
        std::string method_after;
        std::string body_after;
    };
    // A POST becomes a GET without a body after 301, 302 and 303, and is repeated whole after 307
    // and 308.
    const Row rows[] = {{301, "GET", ""},
                        {302, "GET", ""},
                        {303, "GET", ""},
                        {307, "POST", "[1]"},
                        {308, "POST", "[1]"}};
    for (const Row& row : rows) {
        ScriptedServer server;
        server.enqueue(ScriptedReply::status_only(row.status, "Moved", {{"Location", "/next"}}));
        server.enqueue(ScriptedReply::ok("done"));
        http_open(
            request_for(server.url("/"), "POST", {{"Content-Type", "application/json"}}, "[1]"))
            .read_all();
        const RecordedRequest next = server.requests().at(1);
        EXPECT_EQ(next.method, row.method_after) << row.status;
        EXPECT_EQ(next.body, row.body_after) << row.status;
        // Content-Type describes the body, so it must go when the body goes and stay when the body
        // is sent again.
        EXPECT_EQ(next.header("Content-Type").has_value(), row.method_after == "POST")
            << row.status;
    }
}

TEST(Http, RedirectsStopAtThirty) {
    ScriptedServer server;
    // Each path is a hop number: "/12" is redirected to "/13", and so on without end, so the
    // client's own limit has to stop it.
    server.set_handler([](const RecordedRequest& request) {
        const int hop = std::stoi(request.path.substr(1));
        return ScriptedReply::status_only(302, "Found",
                                          {{"Location", "/" + std::to_string(hop + 1)}});
    });
    try {
        http_open(request_for(server.url("/0")));
        FAIL() << "endless redirects were followed";
    } catch (const NetworkError& error) {
        // Giving up is the client's decision, so the error carries no status although the last
        // answer was a 302. The chain would be as long next time, hence not transient.
        EXPECT_EQ(error.status(), 0);
        EXPECT_FALSE(error.transient());
    }
    EXPECT_EQ(server.request_count(), 31u);  // the first request and 30 redirects

    ScriptedServer thirty;
    thirty.set_handler([](const RecordedRequest& request) {
        const int hop = std::stoi(request.path.substr(1));
        // The thirtieth redirect leads here, which pins the limit from the other side: exactly
        // thirty must still be followed.
        if (hop == 30) return ScriptedReply::ok("arrived");
        return ScriptedReply::status_only(302, "Found",
                                          {{"Location", "/" + std::to_string(hop + 1)}});
    });
    EXPECT_EQ(http_open(request_for(thirty.url("/0"))).read_all(), "arrived");
}

// The scheme check has to hold for redirects as well as for the first URL; otherwise a server
// could point the client at a local file.
TEST(Http, RedirectOnlyToHttpOrHttps) {
    ScriptedServer server;
    server.enqueue(ScriptedReply::status_only(302, "Found", {{"Location", "file:///etc/passwd"}}));
    try {
        http_open(request_for(server.url("/")));
        FAIL() << "followed a redirect to a file";
    } catch (const NetworkError& error) {
        EXPECT_FALSE(error.transient());
        EXPECT_EQ(error.status(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// URL helpers

TEST(Http, ResolveReference) {
    struct Row {
        const char* name;
        const char* base;
        const char* reference;
        const char* expected;
    };
    // Every reference is an absolute path, so it replaces the base's path, query and fragment, and
    // only the scheme, user info, host and port are kept. A base without a scheme offers nothing
    // to resolve against, and the reference comes back unchanged.
    const Row rows[] = {
        {"plain", "http://patch.example.net:56565", "/manifest",
         "http://patch.example.net:56565/manifest"},
        {"path_replaced", "http://h:8080/patch", "/manifest", "http://h:8080/manifest"},
        {"deep_path_and_slash", "http://h/a/b/c/", "/bundle", "http://h/bundle"},
        {"query_and_fragment_dropped", "https://h/p?x=1#frag", "/release", "https://h/release"},
        {"userinfo_and_port_kept", "http://user:pw@h:81/p", "/manifest",
         "http://user:pw@h:81/manifest"},
        {"ipv6", "http://[::1]:9000/x", "/manifest", "http://[::1]:9000/manifest"},
        {"no_scheme_stays_relative", "patch.example.net", "/manifest", "/manifest"},
        {"empty_base", "", "/manifest", "/manifest"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(resolve_reference(row.base, row.reference), row.expected) << row.name;
    }
}

TEST(Http, FormEncode) {
    struct Row {
        const char* name;
        std::string value;
        std::string expected;
    };
    // A blank becomes "+", so a real "+" must be escaped as %2B to stay distinct. Escaping works
    // on bytes, not characters: the two bytes C3 A9 become %C3%A9. The controls row passes its
    // length, 4, because the string would otherwise end at the NUL byte.
    const Row rows[] = {
        {"path_with_space", "Data/My File.txt", "Data%2FMy+File.txt"},
        {"unreserved_stay", "AZaz09_.-~", "AZaz09_.-~"},
        {"reserved_escaped", "a&b=c+d%e?#", "a%26b%3Dc%2Bd%25e%3F%23"},
        {"utf8_bytes_uppercase_hex", "Caf\xC3\xA9/\xE6\x97\xA5.txt", "Caf%C3%A9%2F%E6%97%A5.txt"},
        {"controls", std::string("\t\n\0x", 4), "%09%0A%00x"},
        {"empty", "", ""},
    };
    for (const Row& row : rows) EXPECT_EQ(form_encode(row.value), row.expected) << row.name;
}

}  // namespace
}  // namespace patcher::engine
