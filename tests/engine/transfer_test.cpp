/*
 * Drives the client's transfer functions against loopback servers and checks both what reaches the
 * disk and what went over the wire. A download gathers its bytes in a file named after the
 * destination plus ".tmp", asks for the rest with a Range header when that file holds something,
 * and replaces the destination once the body is complete. Session tickets and queue tokens travel
 * through a QueueRetryContext, which also carries the clock and the network limits, so tests swap
 * in fake time there and read the waits back. The servers either serve a set of files as the real
 * protocol does or play back scripted replies in order. The last suites check the shared fixture
 * server itself and connections that go silent.
 */
#include "patcher_client/engine/transfer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "patcher_client/engine/http_detail.hpp"
#include "patcher_client/engine/transfer_detail.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

using patcher::test::random_bytes;

using test::FakePatchServer;
using test::RecordedRequest;
using test::ScriptedReply;
using test::ScriptedServer;
using test::TempDir;
using testing::FakeTime;

// Rates and sizes in the expected lines divide by this value although they are printed as MB: 2
// MiB in one second reads "2.00 MB/s".
constexpr std::uint64_t MiB = 1024 * 1024;

// Collects log output for comparison. The sink holds a pointer to this object, so the object has
// to stay in place and outlive the call that is given the sink.
struct Lines {
    std::vector<std::string> lines;
    LogSink sink() {
        return [this](const std::string& line) { lines.push_back(line); };
    }
};

// Records each progress report as a (done, total) pair in order of arrival, so that tests can look
// at the first and last ones. The callback is bound to this object in the same way as the sink of
// Lines.
struct Calls {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
    TransferProgress callback() {
        return [this](std::uint64_t done, std::uint64_t total) { calls.emplace_back(done, total); };
    }
};

// A clock fixed at one value for the whole call.
Clock still_clock(double at) {
    // The value is captured by copy because the parameter is gone by the time the clock is read.
    return {[at] { return at; }, {}};
}

// ---------------------------------------------------------------------------------------------
// fetch_json

TEST(FetchJson, ReturnsTheParsedObjectAndTakesTheTicket) {
    FakePatchServer server({{"a.txt", "alpha"}});
    server.set_session_ticket("ticket-9");
    // The context is an output here as well: it starts without a ticket, and the call stores the
    // one the server hands out.
    QueueRetryContext context;
    const nlohmann::json manifest =
        fetch_json(server.url("/manifest"), {{"X-Patcher-Token", "tok"}}, &context, {});
    EXPECT_EQ(manifest.at("files").at(0).at("path"), "a.txt");
    EXPECT_EQ(manifest.at("files").at(0).at("sha256"), test::sha256_hex("alpha"));
    EXPECT_EQ(context.session_ticket, "ticket-9");
    EXPECT_EQ(server.requests().at(0).header("X-Patcher-Token"), "tok");
}

// Each row is one bad answer. A status that HTTP counts as an error has to surface as
// NetworkError, while an unusable body or an unexpected success status has to surface as some
// other exception type.
TEST(FetchJson, Failures) {
    struct Row {
        std::string name;
        ScriptedReply reply;
        std::string message_part;  // "" when any message will do
        bool network_error = false;
    };
    // In the byte strings a hex escape runs on for as long as hex digits follow, so the character
    // after each one matters when a row is edited. The 201 row has a success status and still
    // fails: a JSON answer has to come with the status the client expects, not merely one from the
    // 2xx range.
    const Row rows[] = {
        {"byte_order_mark", ScriptedReply::ok("\xEF\xBB\xBF{\"files\": []}"), "byte-order mark"},
        {"invalid_utf8_in_string", ScriptedReply::ok("{\"files\": [\"\xC3\x28\"]}"), ""},
        {"invalid_utf8_outside", ScriptedReply::ok("{\"files\": []}\xFF"), ""},
        {"lone_surrogate", ScriptedReply::ok(R"({"p": "\ud800"})"), ""},
        {"not_json", ScriptedReply::ok("<html>"), ""},
        {"created_status",
         ScriptedReply::status_only(201, "Created", {{"X-Patcher-Session", "t2"}}),
         "Request failed with status 201"},
        {"not_found", ScriptedReply::status_only(404, "Not Found"), "HTTP Error 404: Not Found",
         true},
    };
    for (const Row& row : rows) {
        ScriptedServer server;
        server.enqueue(row.reply);
        // A fresh context for each row keeps a ticket or queue token from one answer out of the
        // next request.
        QueueRetryContext context;
        try {
            fetch_json(server.url("/manifest"), {}, &context, {});
            ADD_FAILURE() << row.name << ": accepted";
        } catch (const NetworkError& error) {
            // This handler has to come before the one for std::exception, which would otherwise
            // catch the network errors too and make the two kinds indistinguishable.
            EXPECT_TRUE(row.network_error) << row.name << ": " << error.what();
            // Searching for an empty string succeeds at position 0, which is how rows with an
            // empty message_part accept any message.
            EXPECT_NE(std::string(error.what()).find(row.message_part), std::string::npos)
                << row.name;
        } catch (const std::exception& error) {
            EXPECT_FALSE(row.network_error) << row.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(row.message_part), std::string::npos)
                << row.name << ": " << error.what();
        }
        if (row.name == "created_status") {
            EXPECT_EQ(context.session_ticket, "t2");  // taken before the status check
        }
    }
}

// ---------------------------------------------------------------------------------------------
// download_file: resumption

class Download : public ::testing::Test {
  protected:
    // Declared before dest and tmp because members are initialised in order of declaration and
    // both paths are built from this one.
    TempDir dir;
    // Neither folder exists in a fresh TempDir, so a successful download also shows that the
    // missing parents are created.
    fs::path dest = dir.path() / "sub" / "deeper" / "file.bin";
    fs::path tmp = dir.path() / "sub" / "deeper" / "file.bin.tmp";
    // The literal 800 in the tests below is this length; a partial file of 500 bytes therefore
    // leaves 300 to fetch.
    std::string content = random_bytes(800);

    // Plants the leftovers of an earlier run. The folders are made first, as no download has
    // created them yet.
    void put_partial(const std::string& bytes) {
        fs::create_directories(tmp.parent_path());
        test::write_file(tmp, bytes);
    }
};

// A partial file of zero bytes counts as no partial file: the request goes out without a Range
// header instead of asking for "bytes=0-".
TEST_F(Download, NoPartialOrEmptyPartialAsksForEverything) {
    for (const bool empty_partial : {false, true}) {
        FakePatchServer server({{"file.bin", content}});
        if (empty_partial) put_partial("");
        Calls progress;
        download_file(server.url("/file?path=file.bin"), dest, progress.callback());
        EXPECT_EQ(test::read_file(dest), content);
        EXPECT_FALSE(fs::exists(tmp));
        const RecordedRequest sent = server.requests().at(0);
        EXPECT_FALSE(sent.header("Range")) << empty_partial;
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{800}, std::uint64_t{800}));
        // The second round has to produce the file itself; a leftover from the first would satisfy
        // the content check.
        fs::remove(dest);
    }
}

TEST_F(Download, ResumesWithARangeAndAppends) {
    FakePatchServer server({{"file.bin", content}});
    put_partial(content.substr(0, 500));
    Calls progress;
    Lines log;
    // 300 bytes in exactly 300/MiB seconds: the average says 1.00 when it counts only them.
    double clock = 0;
    QueueRetryContext timed;
    // The first reading returns 0 and every later one 300/MiB, so the elapsed time is the same
    // however many pieces the body arrives in. Were the 500 resumed bytes counted as well, the
    // average would be 800/300, or 2.67 MB/s.
    timed.clock = Clock({[&] {
                             const double now = clock;
                             clock = 300.0 / MiB;
                             return now;
                         },
                         {}});
    download_file(server.url("/file?path=file.bin"), dest, progress.callback(), &timed, log.sink(),
                  "Downloading file.bin");
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=500-");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{800}, std::uint64_t{800}));
    // Progress counts from the start of the file, not of this request, so even the first report
    // lies above the 500 bytes already on disk.
    EXPECT_GT(progress.calls.front().first, 500u);
    // One line in total: the fake clock moves by far less than a second, too little for a rate
    // line on the way.
    EXPECT_EQ(log.lines, std::vector<std::string>{"Downloading file.bin: 100.0% at 1.00 MB/s"});
}

TEST_F(Download, WholeFileInsteadOfTheRestStartsOver) {
    FakePatchServer server({{"file.bin", content}});
    server.set_range_mode(FakePatchServer::RangeMode::ignore);
    // Filler that differs from the real content, so that keeping or appending to the old bytes
    // would show up in the comparison.
    put_partial(std::string(500, 'x'));
    Calls progress;
    Lines log;
    double clock = 0;
    QueueRetryContext timed;
    timed.clock = Clock({[&] {
                             const double now = clock;
                             // Here the whole 800 bytes have to count towards the average, giving
                             // 1.00 MB/s. If the 500 from the partial file were still subtracted,
                             // the line would say 0.38.
                             clock = 800.0 / MiB;
                             return now;
                         },
                         {}});
    download_file(server.url("/file?path=file.bin"), dest, progress.callback(), &timed, log.sink(),
                  "Downloading file.bin");
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_EQ(server.requests().at(0).header("Range"), "bytes=500-");
    EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{800}, std::uint64_t{800}));
    // A resume offset that survived the restart would push the reports up to 500 + 800 = 1300,
    // past the total.
    for (const auto& [done, total] : progress.calls) EXPECT_LE(done, 800u);
    EXPECT_EQ(log.lines, std::vector<std::string>{"Downloading file.bin: 100.0% at 1.00 MB/s"});
}

// Covers a Range request that the server turns down: the call drops the partial bytes and asks
// again without a Range, and the caller sees an ordinary success.
TEST_F(Download, RangeRefusedStartsOverInTheSameCall) {
    struct Row {
        std::string name;
        FakePatchServer::RangeMode mode;
        std::size_t partial;
    };
    // Whatever the 416 says, even that the partial file has the whole length (it may hold an
    // older version), the file is fetched whole.
    const Row rows[] = {{"partial_longer_than_file", FakePatchServer::RangeMode::honour, 900},
                        {"partial_of_the_whole_length", FakePatchServer::RangeMode::honour, 800},
                        {"server_refuses_ranges", FakePatchServer::RangeMode::refuse, 300}};
    for (const Row& row : rows) {
        FakePatchServer server({{"file.bin", content}});
        server.set_range_mode(row.mode);
        put_partial(std::string(row.partial, 'x'));
        download_file(server.url("/file?path=file.bin"), dest);
        EXPECT_EQ(test::read_file(dest), content) << row.name;
        const auto requests = server.requests();
        // Exactly two requests: the refused one and the full one. The checks below depend on this
        // count, hence ASSERT, which stops before an index could run past the end.
        ASSERT_EQ(requests.size(), 2u) << row.name;
        EXPECT_EQ(requests[0].header("Range"), "bytes=" + std::to_string(row.partial) + "-")
            << row.name;
        EXPECT_FALSE(requests[1].header("Range")) << row.name;
        fs::remove(dest);
    }
}

// Resuming a generated body works only if the server builds the same bytes again, so the request
// has to be repeated in full: method, body and headers, plus the Range.
TEST_F(Download, PreparedPostIsResumedWithTheSameBody) {
    FakePatchServer server({{"a.txt", random_bytes(3000, 1)}, {"b.txt", random_bytes(2000, 2)}});
    // The same length and seed give the same bytes as on the server, so this archive equals the
    // one the server builds for a.txt. The file b.txt is there to make an answer that ignored the
    // posted list come out different.
    const std::string whole = test::make_zip({{"a.txt", random_bytes(3000, 1)}});
    put_partial(whole.substr(0, 1234));
    PreparedRequest post;
    post.url = server.url("/bundle");
    post.method = "POST";
    post.headers = {{"Content-Type", "application/json"}, {"X-Patcher-Token", "tok"}};
    post.body = R"({"files": ["a.txt"]})";
    // A copy to compare with after the call, because the Range header has to be added to something
    // other than the caller's own object.
    const PreparedRequest original = post;
    download_file(post, dest);
    EXPECT_EQ(test::read_file(dest), whole);
    const RecordedRequest sent = server.requests().at(0);
    EXPECT_EQ(sent.method, "POST");
    EXPECT_EQ(sent.body, R"({"files": ["a.txt"]})");
    EXPECT_EQ(sent.header("Content-Type"), "application/json");
    EXPECT_EQ(sent.header("X-Patcher-Token"), "tok");
    EXPECT_EQ(sent.header("Range"), "bytes=1234-");
    EXPECT_EQ(post.headers, original.headers);  // the caller's request is left as it was
}

// A connection that breaks in the body is a transient failure: the same call waits as for any
// other and asks for the rest with a Range from what is on disk, until the file is complete.
TEST_F(Download, BrokenTransferIsResumedInTheSameCall) {
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    const std::string big = random_bytes(3 * MiB + 123);
    FakePatchServer server({{"file.bin", big}});
    // The first answer breaks after 1,000,000 bytes; the next one runs to its end, so two requests
    // are enough for the 3,145,851 bytes.
    server.drop_after("/file", 1000000);
    fs::create_directories(dest.parent_path());
    // An older file at the destination shows that a finished download replaces it.
    test::write_file(dest, "old content");
    Lines log;

    download_file(server.url("/file?path=file.bin"), dest, {}, &timed, log.sink(),
                  "Downloading file.bin");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000000-");
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of random bytes.
    EXPECT_TRUE(test::read_file(dest) == big);
    EXPECT_FALSE(fs::exists(tmp));
    EXPECT_EQ(time.sleeps, std::vector<double>{1});
    // The port differs from run to run and the text after "read:" comes from below the engine, so
    // both are matched by pattern.
    const std::regex retry(R"(Transient network error \(Connection to 127\.0\.0\.1:\d+ broke )"
                           R"(while the response body was read: .+\); retrying in 1s\.\.\.)");
    // Rate lines may appear in the log too, so the retry line is counted instead of comparing the
    // whole list.
    EXPECT_EQ(std::count_if(log.lines.begin(), log.lines.end(),
                            [&](const std::string& l) { return std::regex_match(l, retry); }),
              1)
        << ::testing::PrintToString(log.lines);
}

// Every attempt breaks: the request's limit of attempts ends it, with the bytes so far kept for
// the next run and the destination untouched.
TEST_F(Download, BreaksUseUpTheAttemptsOfTheRequestAndKeepTheBytes) {
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    const std::string big = random_bytes(100'000);
    FakePatchServer server({{"file.bin", big}});
    // Each attempt delivers 1000 new bytes before it breaks. At that pace the limit of 20 attempts
    // is reached with 20,000 of the 100,000 bytes, which shows that progress does not reset the
    // count of attempts.
    server.drop_after("/file", 1000, detail::MAX_ATTEMPTS);
    fs::create_directories(dest.parent_path());
    test::write_file(dest, "old content");

    EXPECT_THROW(download_file(server.url("/file?path=file.bin"), dest, {}, &timed), NetworkError);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(detail::MAX_ATTEMPTS));
    for (std::size_t i = 1; i < requests.size(); ++i) {
        // Request i follows i broken ones, so it starts at 1000 * i: the second asks for
        // "bytes=1000-", the last for "bytes=19000-".
        EXPECT_EQ(requests[i].header("Range"), "bytes=" + std::to_string(1000 * i) + "-") << i;
    }
    EXPECT_EQ(time.slept(), 85.0);  // 1, 2, 3, 4, then 5 seconds fifteen times
    EXPECT_EQ(test::read_file(tmp), big.substr(0, 1000 * detail::MAX_ATTEMPTS));
    EXPECT_EQ(test::read_file(dest), "old content");
}

// A body that ends cleanly before its announced length is cut short, not complete.
TEST_F(Download, BodyShorterThanAnnouncedIsAskedForAgain) {
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    ScriptedServer server;
    // Ten bytes are sent under an announced length of 20.
    server.enqueue(ScriptedReply::ok("0123456789", {{"Content-Length", "20"}}));
    ScriptedReply rest = ScriptedReply::ok("abcdefghij");
    // The 206 is what lets the client append these ten bytes; a 200 would be taken as the whole
    // file and start over, as in WholeFileInsteadOfTheRestStartsOver.
    rest.status = 206;
    rest.reason = "Partial Content";
    server.enqueue(rest);
    download_file(server.url("/f"), dest, {}, &timed);
    EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=10-");
    EXPECT_EQ(test::read_file(dest), "0123456789abcdefghij");
    EXPECT_FALSE(fs::exists(tmp));
}

// An error status is noticed before the partial file is touched: it is neither created nor
// shortened. The caller can thus run the download again later and still resume.
TEST_F(Download, OpeningFailuresLeaveThePartialFileAlone) {
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    ScriptedServer server;
    server.enqueue(ScriptedReply::status_only(500, "Internal Server Error"));
    EXPECT_THROW(download_file(server.url("/f"), dest, {}, &timed), NetworkError);
    EXPECT_FALSE(fs::exists(tmp));  // not even created

    put_partial("abc");
    server.enqueue(ScriptedReply::status_only(404, "Not Found"));
    EXPECT_THROW(download_file(server.url("/f"), dest, {}, &timed), NetworkError);
    EXPECT_EQ(test::read_file(tmp), "abc");
    // Index 1 is the request answered with 404, which also shows that the 500 before it was not
    // retried.
    EXPECT_EQ(server.requests().at(1).header("Range"), "bytes=3-");
}

// A success status that is neither the whole file nor a requested part is refused. Unlike an error
// status, it is detected after the partial file has been opened, so a fresh download leaves an
// empty one behind, while a resumed one keeps its three bytes.
TEST_F(Download, OtherSuccessStatusesFail) {
    struct Row {
        std::string name;
        std::string partial;  // "" means none
        std::string tmp_after;
    };
    const Row rows[] = {{"fresh_partial_emptied", "", ""}, {"resumed_partial_kept", "abc", "abc"}};
    for (const Row& row : rows) {
        if (!row.partial.empty()) put_partial(row.partial);
        ScriptedServer server;
        server.enqueue(ScriptedReply::status_only(203, "Non-Authoritative Information",
                                                  {{"X-Patcher-Session", "t"}}));
        QueueRetryContext context;
        try {
            download_file(server.url("/f"), dest, {}, &context);
            ADD_FAILURE() << row.name;
        } catch (const PatchError& error) {
            EXPECT_STREQ(error.what(), "File download failed with status 203") << row.name;
        }
        EXPECT_EQ(test::read_file(tmp), row.tmp_after) << row.name;
        // The ticket is taken from the answer even though the download itself fails.
        EXPECT_EQ(context.session_ticket, "t") << row.name;
        fs::remove(tmp);
    }
}

TEST_F(Download, ReplacesTheDestinationAndTakesTheTicket) {
    FakePatchServer server({{"file.bin", content}});
    server.set_session_ticket("fresh-ticket");
    fs::create_directories(dest.parent_path());
    test::write_file(dest, "older and longer than the new content ........................");
    // The values are, in order, the queue token, the session ticket and the flag for keeping the
    // session. The old ticket goes out with the request and is overwritten by the one in the
    // answer.
    QueueRetryContext context{std::nullopt, "old-ticket", false};
    download_file(server.url("/file?path=file.bin"), dest, {}, &context);
    EXPECT_EQ(test::read_file(dest), content);
    EXPECT_EQ(context.session_ticket, "fresh-ticket");
    EXPECT_EQ(server.requests().at(0).header("X-Patcher-Session"), "old-ticket");
}

// A plain file named "sub" blocks the folder that dest needs. The folders are made before the
// request is sent, so the filesystem error reaches the caller and the server sees nothing.
TEST_F(Download, FileWhereAFolderIsNeededFails) {
    test::write_file(dir.path() / "sub", "a file, not a folder");
    FakePatchServer server({{"file.bin", content}});
    EXPECT_THROW(download_file(server.url("/file?path=file.bin"), dest), fs::filesystem_error);
    EXPECT_EQ(server.requests().size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// download_file: totals, callback and lines

TEST_F(Download, UnknownTotals) {
    struct Row {
        std::string name;
        ScriptedReply reply;
        std::string body;
    };
    // Two ways to have no usable total: the header is missing, or it says 0. Both have to give a
    // completion line without a percentage, and no progress report.
    ScriptedReply absent = ScriptedReply::ok("no length given");
    absent.content_length = false;
    ScriptedReply zero = ScriptedReply::ok("");
    zero.headers = {{"Content-Length", "0"}};
    const Row rows[] = {{"absent", absent, "no length given"}, {"zero", zero, ""}};
    for (const Row& row : rows) {
        ScriptedServer server;
        server.enqueue(row.reply);
        Calls progress;
        Lines log;
        QueueRetryContext timed;
        // With a clock that stands still no rate line can fall due, so the log holds just the
        // completion line. Its rate is left out of the check.
        timed.clock = still_clock(3);
        download_file(server.url("/f"), dest, progress.callback(), &timed, log.sink(),
                      "Downloading f");
        EXPECT_EQ(test::read_file(dest), row.body) << row.name;
        EXPECT_TRUE(progress.calls.empty()) << row.name;
        ASSERT_EQ(log.lines.size(), 1u) << row.name;
        EXPECT_TRUE(log.lines[0].starts_with("Downloading f: complete at ")) << log.lines[0];
    }
}

TEST_F(Download, LengthThatIsNotANumberIsABrokenAnswer) {
    // Invalid message framing (RFC 9112 section 6.3): libcurl refuses the answer, so it never
    // reaches the total computation; the partial file is left alone.
    for (const std::string value : {"abc", "-5"}) {
        ScriptedServer server;
        ScriptedReply reply = ScriptedReply::ok("body");
        reply.headers = {{"Content-Length", value}};
        server.enqueue(reply);
        Calls progress;
        EXPECT_THROW(download_file(server.url("/f"), dest, progress.callback()), PatchError)
            << value;
        EXPECT_FALSE(fs::exists(dest)) << value;
        EXPECT_FALSE(fs::exists(tmp)) << value;
        EXPECT_TRUE(progress.calls.empty()) << value;
    }
}

TEST_F(Download, RateLinesFollowTheClock) {
    // Start at 0; every later reading says 1.0: the first piece writes a rate line, no other does,
    // and the average covers 2 MiB in one second.
    const std::string body = random_bytes(2 * MiB);
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok(body));
    Lines log;
    bool started = false;
    QueueRetryContext timed;
    timed.clock = Clock({[&] {
                             // The first reading is the start of the transfer. Since all later
                             // ones are equal, a full second has passed at the first piece and
                             // none between the pieces after it.
                             const double now = started ? 1.0 : 0.0;
                             started = true;
                             return now;
                         },
                         {}});
    download_file(server.url("/bundle"), dest, {}, &timed, log.sink(), "Downloading bundle");
    ASSERT_EQ(log.lines.size(), 2u);
    // The size of the first piece depends on how the bytes arrive, so its percentage and rate are
    // matched by pattern; the average below is exact.
    EXPECT_TRUE(std::regex_match(log.lines[0],
                                 std::regex(R"(Downloading bundle: \d+\.\d% at \d+\.\d\d MB/s)")))
        << log.lines[0];
    EXPECT_EQ(log.lines[1], "Downloading bundle: 100.0% at 2.00 MB/s");
}

TEST_F(Download, ShortTransferWritesOnlyTheCompletionLine) {
    ScriptedServer server;
    server.enqueue(ScriptedReply::ok(std::string(100, 'z')));
    Lines log;
    QueueRetryContext timed;
    // Which value the clock shows does not matter, as differences alone are used. The microsecond
    // floor avoids a division by zero: 100,000,000 bytes per second over 1,048,576 gives 95.37.
    timed.clock = still_clock(42);
    download_file(server.url("/f"), dest, {}, &timed, log.sink(), "Downloading f");
    // Zero elapsed time counts as a microsecond: 100 bytes / 1e-6 s.
    EXPECT_EQ(log.lines, std::vector<std::string>{"Downloading f: 100.0% at 95.37 MB/s"});
}

// Lines need both a label and a sink. Each round leaves out one of them, and progress reports
// arrive in both, since the callback does not depend on either.
TEST_F(Download, NoLabelOrNoSinkWritesNoLines) {
    for (const bool with_label : {false, true}) {
        ScriptedServer server;
        server.enqueue(ScriptedReply::ok(content));
        Lines log;
        Calls progress;
        if (with_label) {
            download_file(server.url("/f"), dest, progress.callback(), nullptr, {},
                          "Downloading f");
        } else {
            download_file(server.url("/f"), dest, progress.callback(), nullptr, log.sink(), "");
        }
        EXPECT_TRUE(log.lines.empty());
        ASSERT_FALSE(progress.calls.empty());
        EXPECT_EQ(progress.calls.back(), std::make_pair(std::uint64_t{800}, std::uint64_t{800}));
    }
}

// Feeds the meter by hand to pin its arithmetic. A rate line shows the speed since the previous
// line: 3 MiB in 1.25 s is 2.40, then 3 MiB between 1.25 s and 2.4 s is 2.61, then 3 MiB in 1.2 s
// is 2.50. The final line shows the average of the whole transfer, 10 MiB in 4 s.
TEST(TransferMeter, WorkedExample) {
    // Ten pieces of 1 MiB; the third arrives 1.25 s after the start, the last after 4 s.
    const double times[] = {0.4, 0.8, 1.25, 1.6, 2.0, 2.4, 2.8, 3.2, 3.6, 4.0};
    // A total of 0 stands for an unknown one: the same pieces and rates, but amounts in place of
    // percentages.
    for (const std::uint64_t total : {10 * MiB, std::uint64_t{0}}) {
        Lines log;
        // The meter keeps a pointer to the sink, so the sink is a named object that outlives it.
        const LogSink sink = log.sink();
        detail::TransferMeter meter;
        meter.log = &sink;
        meter.label = "Downloading bundle";
        meter.total = total;
        meter.begin(0.0, 0);
        // piece takes the running total, not the size of the piece. Pieces at 0.4 and 0.8 s write
        // nothing, and neither does the last one at 4.0 s, which comes 0.4 s after the line before
        // it.
        for (int i = 0; i < 10; ++i) meter.piece((i + 1) * MiB, times[i]);
        meter.finish(10 * MiB, 4.0);
        if (total > 0) {
            EXPECT_EQ(log.lines, (std::vector<std::string>{
                                     "Downloading bundle: 30.0% at 2.40 MB/s",
                                     "Downloading bundle: 60.0% at 2.61 MB/s",
                                     "Downloading bundle: 90.0% at 2.50 MB/s",
                                     "Downloading bundle: 100.0% at 2.50 MB/s",
                                 }));
        } else {
            EXPECT_EQ(log.lines, (std::vector<std::string>{
                                     "Downloading bundle: 3.0 MB downloaded at 2.40 MB/s",
                                     "Downloading bundle: 6.0 MB downloaded at 2.61 MB/s",
                                     "Downloading bundle: 9.0 MB downloaded at 2.50 MB/s",
                                     "Downloading bundle: complete at 2.50 MB/s",
                                 }));
        }
    }
}

// Percentages include the 3 MiB from an earlier run, so 3.5 of 4 MiB reads 87.5%. Rates leave them
// out: half a MiB in each second, and on average 1 MiB in 2 s, or 0.50; counting all 4 MiB would
// give 2.00. The 100% line appears twice because the last piece falls due for a rate line and
// finish then adds the completion line.
TEST(TransferMeter, ResumedBytesCountInThePercentageButNotInTheAverage) {
    Lines log;
    const LogSink sink = log.sink();
    detail::TransferMeter meter;
    meter.log = &sink;
    meter.label = "Downloading x";
    meter.total = 4 * MiB;
    meter.resume_offset = 3 * MiB;
    meter.begin(10.0, 3 * MiB);
    meter.piece(3 * MiB + MiB / 2, 11.0);
    meter.piece(4 * MiB, 12.0);
    meter.finish(4 * MiB, 12.0);
    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "Downloading x: 87.5% at 0.50 MB/s",
                             "Downloading x: 100.0% at 0.50 MB/s",
                             "Downloading x: 100.0% at 0.50 MB/s",
                         }));
}

// ---------------------------------------------------------------------------------------------
// release_session

TEST(ReleaseSession, NothingWithoutATicket) {
    FakePatchServer server;
    // A queue token and the flag for keeping the session are set, yet without a ticket there is
    // nothing to release and no request is made.
    QueueRetryContext context{"q", std::nullopt, true};
    release_session(server.url("/patch"), "tok", context, {});
    EXPECT_TRUE(server.requests().empty());
}

// The release goes to "/release" at the root of the server, whatever path and query the given
// address has. An empty token leaves its header out entirely instead of sending it empty, hence
// the nullopt in the second row.
TEST(ReleaseSession, PostsToTheRootWithTicketTokenAndContextHeaders) {
    struct Row {
        std::string name;
        std::string token;
        std::optional<std::string> expected_token;
    };
    const Row rows[] = {{"with_token", "tok", "tok"}, {"empty_token", "", std::nullopt}};
    for (const Row& row : rows) {
        FakePatchServer server;
        // The server offers a different ticket in its answer, so the last check of the loop can
        // tell whether the context was overwritten.
        server.set_session_ticket("answer-ticket");
        QueueRetryContext context{"queue-1", "ticket-1", true};
        Lines log;
        release_session(server.url("/patch?x=1"), row.token, context, log.sink());
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << row.name;
        const RecordedRequest& sent = requests[0];
        EXPECT_EQ(sent.method, "POST");
        EXPECT_EQ(sent.target, "/release");
        EXPECT_EQ(sent.body, "");
        EXPECT_EQ(sent.header("Content-Length"), "0");
        EXPECT_EQ(sent.header("X-Patcher-Session"), "ticket-1");
        // Guards against the ticket being added twice, once for the release and once with the
        // context's headers.
        EXPECT_EQ(sent.header_count("X-Patcher-Session"), 1u);
        EXPECT_EQ(sent.header("X-Patcher-Keep-Session"), "1");
        EXPECT_EQ(sent.header("X-Patcher-Queue-Token"), "queue-1");
        EXPECT_EQ(sent.header("X-Patcher-Token"), row.expected_token) << row.name;
        EXPECT_TRUE(log.lines.empty());
        EXPECT_EQ(context.session_ticket, "ticket-1");  // its answer is not examined
    }
}

// A release is a courtesy at the end of a run, so none of these failures may reach the caller: an
// error status, a connection closed without an answer, a port that refuses, and an address that
// cannot be parsed.
TEST(ReleaseSession, FailuresAreSwallowed) {
    {
        FakePatchServer server;
        server.override_reply("/release", ScriptedReply::status_only(404, "Not Found"));
        QueueRetryContext context{std::nullopt, "t", true};
        Lines log;
        EXPECT_NO_THROW(release_session(server.url(), "", context, log.sink()));
        EXPECT_TRUE(log.lines.empty());
        // A 404 is final: one request, no retry and no line in the log.
        EXPECT_EQ(server.requests_to("/release").size(), 1u);
    }
    {
        ScriptedServer server;
        ScriptedReply closed;
        closed.close_before_status = true;
        server.enqueue(closed);
        QueueRetryContext context{std::nullopt, "t", true};
        EXPECT_NO_THROW(release_session(server.url(), "", context, {}));
    }
    {
        FakeTime time;
        Lines log;
        QueueRetryContext context{std::nullopt, "t", true};
        context.clock = time.clock();
        // A refused connection counts as transient, so the full schedule of 20 attempts runs with
        // 19 waits between them. The fake clock makes those 85 seconds pass at once.
        EXPECT_NO_THROW(release_session("http://127.0.0.1:" + std::to_string(test::refused_port()),
                                        "tok", context, log.sink()));
        EXPECT_EQ(log.lines.size(), 19u);  // the opener's lines, nothing about the release
        EXPECT_EQ(time.slept(), 85);
    }
    {
        QueueRetryContext context{std::nullopt, "t", true};
        EXPECT_NO_THROW(release_session("not a url", "tok", context, {}));
    }
}

// The release waits its turn like other requests: the queue token from the busy answer is kept in
// the context and sent with the second attempt, which holds the place in the queue.
TEST(ReleaseSession, WaitsOutABusyServer) {
    FakeTime time;
    FakePatchServer server;
    server.queue_busy({.status = 429, .queue_token = "q2", .position = "3", .retry_after = "1"});
    QueueRetryContext context{std::nullopt, "t", true};
    context.clock = time.clock();
    Lines log;
    release_session(server.url(), "", context, log.sink());
    EXPECT_EQ(log.lines,
              std::vector<std::string>{"Server busy (queue position 3); retrying in 1s..."});
    const auto requests = server.requests_to("/release");
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("X-Patcher-Queue-Token"), "q2");
}

}  // namespace
}  // namespace patcher::engine

namespace patcher::engine {
namespace {

// The fixture other suites build on: its endpoints as the client sees them.
TEST(FakePatchServerFixture, ServesTheProtocolEndpoints) {
    TempDir dir;
    // The length is given explicitly because the content starts with a null byte; built from the
    // literal alone, the string would be empty.
    const std::map<std::string, std::string> files{{"Data/My File.txt", "spaced"},
                                                   {"b.bin", std::string("\0\1\2", 3)}};
    FakePatchServer server(files);
    server.set_required_token("tok");
    const HttpHeaders token{{"X-Patcher-Token", "tok"}};

    try {
        fetch_json(server.url("/manifest"));
        ADD_FAILURE() << "served without the token";
    } catch (const NetworkError& error) {
        EXPECT_STREQ(error.what(), "HTTP Error 401: Unauthorized");
    }
    // This compares text, not parsed values, so make_manifest has to produce exactly what the JSON
    // library writes when it dumps the manifest.
    EXPECT_EQ(fetch_json(server.url("/manifest"), token).dump(), test::make_manifest(files));
    server.set_manifest_body(R"({"files": [], "note": "custom"})");
    EXPECT_EQ(fetch_json(server.url("/manifest"), token).at("note"), "custom");

    PreparedRequest file;
    // The name has a space and a slash, so it must be encoded to survive in a query. The fixture
    // answers below "/patch" as well as at the root.
    file.url = server.url("/patch/file?path=" + form_encode("Data/My File.txt"));
    file.headers = token;
    download_file(file, dir.path() / "one");
    EXPECT_EQ(test::read_file(dir.path() / "one"), "spaced");

    // Without a method or body of its own, the request asks for the bundle of all files; the same
    // object is turned into a POST for a selection further down.
    PreparedRequest bundle;
    bundle.url = server.url("/bundle");
    bundle.headers = token;
    download_file(bundle, dir.path() / "all.zip");
    EXPECT_EQ(
        test::read_file(dir.path() / "all.zip"),
        test::make_zip({{"Data/My File.txt", "spaced"}, {"b.bin", std::string("\0\1\2", 3)}}));

    bundle.method = "POST";
    // A requested name the server does not have is left out of the archive instead of failing the
    // request.
    bundle.body = R"({"files": ["b.bin", "missing.txt"]})";
    download_file(bundle, dir.path() / "some.zip");
    EXPECT_EQ(test::read_file(dir.path() / "some.zip"),
              test::make_zip({{"b.bin", std::string("\0\1\2", 3)}}));

    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    try {
        download_file(bundle, dir.path() / "none.zip");
        ADD_FAILURE() << "override ignored";
    } catch (const NetworkError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    EXPECT_FALSE(fs::exists(dir.path() / "none.zip.tmp"));
    // The GET, the POST and the overridden answer: an override replaces the reply, but the request
    // is still recorded.
    EXPECT_EQ(server.requests_to("/bundle").size(), 3u);
}

// ---------------------------------------------------------------------------------------------
// Stalls: a connection that goes silent is a transient failure, retried on the usual schedule
// within the request's one limit of attempts, and a download goes on from where it stopped.

namespace stalls {

// Builds a reply that sends the first bytes of its body, as many as given in sent, and then goes
// silent with the connection left open. That differs from a break, which the client notices at
// once; silence is noticed through the stall limit. Status 206 is for continuing a partial file.
ScriptedReply silent_after(std::string body, std::size_t sent, int status = 200) {
    ScriptedReply reply = ScriptedReply::ok(std::move(body));
    reply.status = status;
    reply.reason = status == 206 ? "Partial Content" : "OK";
    reply.hang_after = sent;
    return reply;
}

TEST(Stalls, DownloadResumesAfterASilentBody) {
    // The stall limit is short because the silence passes in real time, while the waits between
    // attempts go through the fake clock.
    const HttpLimits limits{.connect_seconds = 5, .stall_seconds = 0.3};
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    timed.network.limits = limits;
    TempDir dir;
    const fs::path dest = dir.path() / "file.bin";
    const std::string content = random_bytes(3000, 5);
    ScriptedServer server;
    server.enqueue(silent_after(content, 1000));
    // The second answer continues at byte 1000 and stops after 500 more, so the third request has
    // to start at 1500: the offset follows what has been saved over all attempts.
    server.enqueue(silent_after(content.substr(1000), 500, 206));
    ScriptedReply rest = ScriptedReply::ok(content.substr(1500));
    rest.status = 206;
    rest.reason = "Partial Content";
    server.enqueue(rest);
    Lines log;

    download_file(server.url("/file"), dest, {}, &timed, log.sink(), "Downloading file.bin");

    EXPECT_EQ(test::read_file(dest), content);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[2].header("Range"), "bytes=1500-");
    // The second wait is longer than the first although 500 bytes arrived in between; new data
    // does not restart the schedule.
    EXPECT_EQ(time.sleeps, (std::vector<double>{1, 2}));
    const std::regex retry(R"(Transient network error \(No data from 127\.0\.0\.1:\d+ for 0\.3 )"
                           R"(seconds\); retrying in \ds\.\.\.)");
    // The waits move the fake clock, so rate lines fall in between.
    std::vector<std::string> retries;
    for (const std::string& line : log.lines) {
        if (!line.starts_with("Downloading file.bin: ")) retries.push_back(line);
    }
    ASSERT_EQ(retries.size(), 2u);
    EXPECT_TRUE(std::regex_match(retries[0], retry)) << retries[0];
    EXPECT_TRUE(std::regex_match(retries[1], retry)) << retries[1];
    EXPECT_TRUE(log.lines.back().starts_with("Downloading file.bin: 100.0% at "))
        << log.lines.back();
}

TEST(Stalls, CountAgainstTheAttemptsOfTheRequest) {
    const HttpLimits limits{.connect_seconds = 5, .stall_seconds = 0.05};
    FakeTime time;
    QueueRetryContext timed;
    timed.clock = time.clock();
    timed.network.limits = limits;
    TempDir dir;
    const fs::path dest = dir.path() / "file.bin";
    ScriptedServer server;
    // Busy answers and stalls share one limit of 20 attempts.
    for (int i = 0; i < 10; ++i) {
        server.enqueue(
            ScriptedReply::status_only(503, "Service Unavailable", {{"Retry-After", "1"}}));
    }
    // The handler takes over once the ten queued busy answers are used up. From then on each
    // answer has a status but not one byte of body, so the stalls account for attempts 11 to 20.
    server.set_handler([](const RecordedRequest&) { return silent_after("x", 0); });

    EXPECT_THROW(download_file(server.url("/file"), dest, {}, &timed), NetworkError);
    EXPECT_EQ(server.request_count(), static_cast<std::size_t>(detail::MAX_ATTEMPTS));
    // There is a wait between attempts but none after the last one, which gives 19.
    EXPECT_EQ(time.sleeps.size(), static_cast<std::size_t>(detail::MAX_ATTEMPTS - 1));
    EXPECT_FALSE(fs::exists(dest));
}

TEST(Stalls, ManifestIsAskedForAgainAfterASilentBody) {
    const HttpLimits limits{.connect_seconds = 5, .stall_seconds = 0.3};
    FakeTime time;
    ScriptedServer server;
    const std::string manifest = R"({"files": []})";
    // Four bytes arrive before the silence. Unlike a file download, a JSON answer is not
    // continued: the second reply carries the whole text again, and the fragment must not be put
    // in front of it.
    server.enqueue(silent_after(manifest, 4));
    server.enqueue(ScriptedReply::ok(manifest));
    QueueRetryContext context;
    context.clock = time.clock();
    context.network.limits = limits;
    // The expected text lacks the space of the served one because the manifest is parsed and
    // written out again.
    EXPECT_EQ(fetch_json(server.url("/manifest"), {}, &context, {}).dump(), R"({"files":[]})");
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(time.sleeps, std::vector<double>{1});
}

}  // namespace stalls

}  // namespace
}  // namespace patcher::engine
