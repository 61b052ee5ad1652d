// Delta downloads end to end: a large file changed in several ways is assembled byte-exact from
// its old local copy plus ranges, against patch-server and against the exported static layout
// behind a real nginx; lying indexes and wrong range answers fail cleanly; a partial assembly
// is resumed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "patch_server/server.hpp"
#include "patch_server/static_export.hpp"
#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/local_chunks.hpp"
#include "patcher_client/engine/transfer.hpp"
#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/sha256.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::DeltaResult;
using engine::DeltaTarget;
using server::PatchServer;
using server::ServerConfig;

constexpr const char* PACK = "Data/pack.bin";
// 3 MiB, or 3,145,728 bytes. This must not fall below the default index threshold, because
// target() expects the manifest to offer an index for the pack.
constexpr std::size_t PACK_SIZE = 3 << 20;

// Runs a real PatchServer on a thread of the test process. bind() comes before the thread starts,
// so the port is known and url() works as soon as the constructor returns.
class InProcessServer {
  public:
    explicit InProcessServer(const fs::path& root) {
        ServerConfig config;
        config.root = root;
        config.port = 0;
        config.chunk_index_min_size = server::DEFAULT_CHUNK_INDEX_MIN_SIZE;
        config.access_log = [](const std::string&) {};
        config.warnings = [](const std::string&) {};
        server_ = std::make_unique<PatchServer>(std::move(config));
        port_ = server_->bind();
        thread_ = std::thread([this] { server_->serve(); });
    }
    ~InProcessServer() {
        // serve() has to return before the thread can be joined; without the stop first, join()
        // would wait forever.
        server_->stop();
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    std::unique_ptr<PatchServer> server_;
    int port_ = 0;
    std::thread thread_;
};

struct Edit {
    const char* name;
    std::function<std::string(const std::string&)> apply;
    bool mostly_reused;  // at most a quarter of the file is fetched
};

// Overwrites with.size() bytes from position at and keeps the length, as long as the new bytes
// fit. 100,000 bytes at 1,000,000 change the bytes from 1,000,000 to 1,099,999. s is taken by
// value, so the caller's string is untouched.
std::string replaced(std::string s, std::size_t at, const std::string& with) {
    return s.replace(at, with.size(), with);
}

// Other tests pick edits by position: 0 is the overwrite, 1 the insertion and 5 the mixed one. New
// edits belong at the end.
const Edit EDITS[] = {
    {"overwrite",
     [](const std::string& s) { return replaced(s, 1'000'000, random_bytes(100'000, 11)); }, true},
    {"insertion",
     [](const std::string& s) { return std::string(s).insert(500'000, random_bytes(70'000, 12)); },
     true},
    {"deletion", [](const std::string& s) { return std::string(s).erase(2'000'000, 123'457); },
     true},
    {"append", [](const std::string& s) { return s + random_bytes(200'000, 13); }, true},
    {"truncation", [](const std::string& s) { return s.substr(0, 2'500'000); }, true},
    {"mixed",
     [](const std::string& s) {
         // Positions refer to the string as already changed, so the deletion at 2,800,000 comes
         // after the shift by the insertion. The result is 3,145,728 + 10,000 - 50,000 + 1000 =
         // 3,106,728 bytes long. The changes lie far apart, which makes the client ask for several
         // ranges in one request.
         std::string t = replaced(s, 10, random_bytes(4096, 14));
         t.insert(1'500'000, random_bytes(10'000, 15));
         t.erase(2'800'000, 50'000);
         return t + random_bytes(1000, 16);
     },
     true},
    {"unrelated", [](const std::string&) { return random_bytes(PACK_SIZE, 17); }, false},
};

// Holds two folders side by side: served is what the server publishes, and local is the client's
// copy, which a delta download reads and then replaces.
class Delta : public ::testing::Test {
  protected:
    Delta() {
        fs::create_directories(served() / "Data");
        fs::create_directories(local() / "Data");
    }

    fs::path served() const { return dir_.path() / "served"; }
    fs::path local() const { return dir_.path() / "local"; }

    // The manifest's entry for PACK, read from server_url.
    DeltaTarget target(const std::string& server_url) {
        engine::QueueRetryContext context;
        const nlohmann::json manifest = engine::fetch_json(server_url + "/manifest", {}, &context);
        for (const auto& entry : manifest.at("files")) {
            if (entry.at("path") == PACK) {
                EXPECT_TRUE(entry.contains("chunk_index")) << entry.dump();
                // The digest of the index comes from the manifest as well, so the target holds
                // what the client needs to check the index before using it.
                return engine::make_delta_target(server_url, PACK, entry.at("sha256"),
                                                 entry.value("chunk_index", ""), {},
                                                 local() / PACK);
            }
        }
        // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
        // and an empty target returned.
        ADD_FAILURE() << "no manifest entry for " << PACK;
        return {};
    }

    // Errors of the download pass through to the caller as exceptions. lines may be null when the
    // log is of no interest.
    DeltaResult run(const DeltaTarget& t, std::vector<std::string>* lines = nullptr) {
        engine::QueueRetryContext context;
        const engine::LogSink log = [lines](const std::string& line) {
            if (lines) lines->push_back(line);
        };
        return engine::delta_download(t, context, log);
    }

    // Runs every edit against the server that setup() prepares for each one.
    void check_edits(const std::function<std::string(const std::string& old_pack,
                                                     const std::string& new_pack)>& setup) {
        const std::string old_pack = random_bytes(PACK_SIZE, 10);
        for (const Edit& edit : EDITS) {
            SCOPED_TRACE(edit.name);
            const std::string new_pack = edit.apply(old_pack);
            // The round before has replaced the local file with its assembled result, so the old
            // pack is written again for each edit.
            write_file(local() / PACK, old_pack);
            const std::string url = setup(old_pack, new_pack);
            std::vector<std::string> lines;
            // The target is read after setup() has published the new pack; a manifest fetched
            // earlier would still name the previous digest.
            const DeltaResult result = run(target(url), &lines);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both files, some 3 MB
            // each, on a mismatch.
            EXPECT_TRUE(read_file(local() / PACK) == new_pack) << "assembled file differs";
            EXPECT_FALSE(fs::exists(local() / (std::string(PACK) + ".tmp")));
            EXPECT_EQ(result.size, new_pack.size());
            if (edit.mostly_reused) {
                // The limits leave room for the chunks that an edit only touches, since these are
                // fetched whole. For the overwrite they allow 786,432 bytes fetched for 100,000
                // changed ones. The unrelated file has nothing to reuse and is checked for its
                // contents alone.
                EXPECT_LE(result.fetched, new_pack.size() / 4);
                EXPECT_GE(result.reused, new_pack.size() / 2);
            }
            ASSERT_FALSE(lines.empty());
            EXPECT_THAT(lines.front(), ::testing::MatchesRegex(
                                           "Downloading Data/pack.bin \\(delta\\): [0-9]+ bytes "
                                           "reused, [0-9]+ bytes to fetch\\.\\.\\."));
            EXPECT_THAT(lines.back(),
                        ::testing::StartsWith("Downloading Data/pack.bin: 100.0% at "));
        }
    }

    TempDir dir_;
};

TEST_F(Delta, AssemblesEditedFilesFromPatchServer) {
    write_file(served() / "small.txt", "not indexed");
    InProcessServer server(served());
    // One server lives through the whole set of edits. It has to notice by itself that the pack
    // was overwritten and offer the new digest and index in its manifest.
    check_edits([&](const std::string&, const std::string& new_pack) {
        write_file(served() / PACK, new_pack);
        return server.url();
    });
    // Files under the threshold are not indexed.
    engine::QueueRetryContext context;
    const auto manifest = engine::fetch_json(server.url() + "/manifest", {}, &context);
    // Compares two booleans, so it fails both when the pack has no index and when the small file
    // has one.
    for (const auto& entry : manifest.at("files"))
        EXPECT_EQ(entry.contains("chunk_index"), entry.at("path") == PACK);
}

TEST_F(Delta, AssemblesEditedFilesFromTheStaticLayoutBehindNginx) {
    const fs::path layout = dir_.path() / "layout";
    // Chosen before the first export, because the address goes into the exported configuration and
    // is used again in each round.
    const int port = NginxProcess::free_port();
    const auto publish = [&](const std::string& pack) {
        write_file(served() / PACK, pack);
        write_file(served() / "Data/My File+1.txt", "with a space");
        server::FolderCatalog folder(served(), server::Compression::store, {},
                                     server::DEFAULT_CHUNK_INDEX_MIN_SIZE);
        server::export_static_layout(folder, *folder.rescan(), served(), layout, false,
                                     {"127.0.0.1", port});
    };
    // A first export is needed before nginx can start at all, since its configuration is part of
    // the layout.
    publish(random_bytes(PACK_SIZE, 1));
    int round = 0;
    // nginx as the export configured it, with nothing edited.
    const auto start = [&] {
        // Each start gets a work folder of its own through round, while the layout and the port
        // stay the same.
        return std::make_unique<StaticHost>(dir_.path() / ("nginx" + std::to_string(round++)),
                                            layout, port);
    };
    std::unique_ptr<StaticHost> nginx = start();
    if (!nginx->started()) GTEST_SKIP() << nginx->why();

    // /file?path= as the whole-file path asks for it, name encoding included.
    engine::QueueRetryContext context;
    // The name has a space and a plus sign on purpose. In form encoding a plus stands for a space,
    // so a literal plus must be escaped or another file would be asked for.
    const auto body =
        engine::detail::open_with_queue(
            nginx->url() + "/file?path=" + engine::form_encode("Data/My File+1.txt"), context, {})
            .read_all();
    EXPECT_EQ(body, "with a space");

    check_edits([&](const std::string&, const std::string& new_pack) {
        publish(new_pack);
        // The old process must be gone before start() runs, because both use the same port.
        // Assigning the new one directly would start it while the old one still held the port.
        nginx.reset();  // a fresh nginx reads the new file map
        nginx = start();
        EXPECT_TRUE(nginx->started()) << nginx->why();
        return nginx->url();
    });
}

// A server whose index and file answers the test controls: single ranges, and several ranges as
// `several` says (the whole file when it is not set, a multipart answer when it returns nothing).
class ScriptedDeltaServer {
  public:
    ScriptedDeltaServer(std::string file, std::string index)
        : file_(std::move(file)), index_(std::move(index)) {
        // The handler keeps a pointer to this object, so the object must stay where it was built.
        server_.set_handler([this](const RecordedRequest& request) { return answer(request); });
    }
    std::string url() const { return server_.url(); }
    // Applied to single-range answers only; multipart and whole-file answers go out unchanged.
    std::function<std::string(std::string)> corrupt_range = [](std::string body) { return body; };
    std::function<std::optional<ScriptedReply>()> several;
    bool ignore_ranges = false;  // every answer the whole file
    // Each single-range answer waits this long, so that requests in flight together show.
    std::chrono::milliseconds single_delay{0};
    // The first answer to a Range request closes its connection after this many body bytes.
    std::optional<std::size_t> break_first_range_answer;
    std::vector<RecordedRequest> requests() const { return server_.requests(); }
    int most_at_once() const { return most_at_once_; }

  private:
    ScriptedReply answer(const RecordedRequest& request) {
        // The same index is returned whatever digest the path asks for. This lets a test advertise
        // one digest and serve other bytes.
        if (request.path.rfind("/chunk-index/", 0) == 0) return ScriptedReply::ok(index_);
        ScriptedReply reply = ranged(request);
        if (break_first_range_answer && request.header("Range")) {
            // The exchange clears the setting, so one answer is cut and the repeated request gets
            // its full body.
            reply.close_after = *std::exchange(break_first_range_answer, std::nullopt);
        }
        return reply;
    }

    ScriptedReply ranged(const RecordedRequest& request) {
        const std::string value = request.header("Range").value_or("");
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        // Finds each first-last pair, with both ends inclusive: "bytes=0-99,200-299" gives 0 to 99
        // and 200 to 299. A missing header or an open range such as "500-" gives no pair and is
        // answered with the whole file.
        const std::regex one("([0-9]+)-([0-9]+)");
        for (auto it = std::sregex_iterator(value.begin(), value.end(), one);
             it != std::sregex_iterator(); ++it) {
            ranges.emplace_back(std::stoul((*it)[1]), std::stoul((*it)[2]));
        }
        // Comes before the other cases, so that several ranges, one range and no range are all met
        // with a plain 200.
        if (ignore_ranges) return ScriptedReply::ok(file_);
        if (ranges.size() > 1) {
            // An unset function and one that returns nothing mean different things: the first
            // sends the whole file, the second goes on to the multipart answer below.
            if (!several) return ScriptedReply::ok(file_);
            if (std::optional<ScriptedReply> refusal = several()) return *refusal;
            std::string body;
            for (const auto& [first, last] : ranges) {
                // Builds one part per range: delimiter, Content-Range, an empty line and the
                // bytes. Since last is inclusive, the length is last - first + 1; range 0-99 of a
                // 1000-byte file is announced as "bytes 0-99/1000" and carries 100 bytes.
                body += "\r\n--b\r\nContent-Range: bytes " + std::to_string(first) + "-" +
                        std::to_string(last) + "/" + std::to_string(file_.size()) + "\r\n\r\n" +
                        file_.substr(first, last - first + 1);
            }
            return partial(body + "\r\n--b--\r\n",
                           {{"Content-Type", "multipart/byteranges; boundary=b"}});
        }
        if (ranges.empty()) return ScriptedReply::ok(file_);
        const int now = ++at_once_;
        // Raises the recorded maximum without a lock. When another thread changes it first,
        // compare_exchange_weak loads the new value into most and the test is made again: if 3 is
        // already stored, a thread that counted 2 stops without writing.
        for (int most = most_at_once_;
             now > most && !most_at_once_.compare_exchange_weak(most, now);) {
        }
        // The wait lies between counting up and counting down, so requests that are open together
        // are seen as overlapping.
        std::this_thread::sleep_for(single_delay);
        --at_once_;
        const auto [first, last] = ranges.front();
        // The header names the range that was asked for even when corrupt_range has changed the
        // bytes, so the client can notice the damage only by checking the contents.
        return partial(
            corrupt_range(file_.substr(first, last - first + 1)),
            {{"Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                   std::to_string(file_.size())}});
    }

    static ScriptedReply partial(std::string body, TestHeaders headers) {
        ScriptedReply reply = ScriptedReply::ok(std::move(body), std::move(headers));
        reply.status = 206;
        reply.reason = "Partial Content";
        return reply;
    }

    std::string file_, index_;
    std::atomic<int> at_once_{0};
    std::atomic<int> most_at_once_{0};
    // Declared last and so destroyed first: the handler is gone before the file, the index and the
    // counters it uses.
    ScriptedServer server_;
};

// Makes the index with the client engine's own index_file(), so the scripted tests need no
// patch-server. Each call overwrites the same scratch file. Callers hash the returned bytes to get
// the digest to advertise.
std::string index_bytes_of(const std::string& content, TempDir& dir) {
    const fs::path path = dir.write("indexed", content);
    std::error_code ec;
    const engine::platform::File file =
        engine::platform::File::open(path, engine::platform::OpenMode::read, ec);
    return format::write_chunk_index(engine::index_file(file, {}));
}

TEST_F(Delta, LyingIndexesAndWrongRangesFailWithoutTouchingTheFile) {
    const std::string old_pack = random_bytes(PACK_SIZE, 20);
    const std::string new_pack = EDITS[5].apply(old_pack);
    const std::string good_index = index_bytes_of(new_pack, dir_);
    const std::string other_index = index_bytes_of(old_pack, dir_);
    // The cases fail at successive checks. The first index does not have the advertised digest.
    // The next two do have it, but one describes another file and the other cannot be parsed. In
    // the last case the index is right and the fetched bytes are wrong.
    struct Case {
        const char* name;
        std::string index;       // served
        std::string advertised;  // digest in the manifest
        bool corrupt;
        const char* message;
    } cases[] = {
        {"index differs from its digest", other_index, format::sha256_hex(good_index), false,
         "does not match its digest"},
        {"index of another file", other_index, format::sha256_hex(other_index), false,
         "describes another file"},
        {"damaged index", "PTCHCDC1", format::sha256_hex("PTCHCDC1"), false, "Invalid chunk index"},
        {"wrong range bytes", good_index, format::sha256_hex(good_index), true,
         "does not match its chunk index"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(local() / PACK, old_pack);
        ScriptedDeltaServer server(new_pack, c.index);
        if (c.corrupt)
            server.corrupt_range = [](std::string body) {
                // Flips one bit of the first byte and keeps the length, so neither the size nor
                // the headers give the change away.
                return body.empty() ? body : (body[0] ^= 1, body);
            };
        const DeltaTarget t = engine::make_delta_target(
            server.url(), PACK, format::sha256_hex(new_pack), c.advertised, {}, local() / PACK);
        // Only PatchError is caught; an error of another type leaves the test body and fails the
        // test.
        try {
            run(t);
            ADD_FAILURE() << "delta download succeeded";
        } catch (const engine::PatchError& e) {
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.message));
        }
        // The local file must be as it was and the partial one gone, so that a fallback can start
        // from a clean state.
        EXPECT_TRUE(read_file(local() / PACK) == old_pack);
        EXPECT_FALSE(fs::exists(local() / (std::string(PACK) + ".tmp")));
    }
}

TEST_F(Delta, ResumesAPartialAssemblyAfterItsLastGoodChunk) {
    const std::string old_pack = random_bytes(PACK_SIZE, 30);
    std::string new_pack = old_pack + random_bytes(600'000, 31);  // appended tail fetched
    // The new pack is 3,745,728 bytes long. Bytes from 300,000 up to 3,145,728 are the same as in
    // the old copy, so new content lies at both ends.
    new_pack.replace(0, 300'000, random_bytes(300'000, 32));      // and a changed head
    write_file(local() / PACK, old_pack);
    ScriptedDeltaServer server(new_pack, index_bytes_of(new_pack, dir_));
    const DeltaTarget t = engine::make_delta_target(
        server.url(), PACK, format::sha256_hex(new_pack),
        format::sha256_hex(index_bytes_of(new_pack, dir_)), {}, local() / PACK);
    // What a killed run leaves: a correct head (past the changed part) and a torn tail.
    const std::size_t good = 2'000'000;
    // The first 2,000,000 bytes are right and the 5000 after them are wrong. The client cannot go
    // by the size of the partial file and has to check its chunks to find where the good part
    // ends.
    write_file(local() / (std::string(PACK) + ".tmp"),
               new_pack.substr(0, good) + std::string(5000, 'x'));
    const DeltaResult result = run(t);
    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    // The changed head is not asked for again; only the appended tail (and at most the chunk the
    // cut fell into, which is reused from the old copy) is fetched.
    for (const auto& request : server.requests()) {
        // Requests for the manifest or the index are passed over; the check is about ranges of the
        // file itself.
        if (request.path != "/file") continue;
        const auto range = request.header("Range").value_or("");
        EXPECT_THAT(range, ::testing::Not(::testing::StartsWith("bytes=0-"))) << range;
    }
    // Allows 862,144 bytes: the appended 600,000 plus 256 KiB for chunks that reach over an edge.
    EXPECT_LE(result.fetched, 600'000u + 262'144u);
    // At least 1,737,856 bytes. The unchanged stretch after the cut has only 1,145,728, so bytes
    // from before the cut must be counted as reused too.
    EXPECT_GE(result.reused, good - 262'144u);
}

// A range answer whose connection breaks half way is a transient failure like any other: the
// reading goes on after the usual wait with a request that starts at the byte it had reached,
// and nothing received is fetched twice.
TEST_F(Delta, ARangeAnswerThatBreaksIsAskedAgainFromTheByteItReached) {
    const std::string old_pack = random_bytes(PACK_SIZE, 60);
    // One unbroken changed stretch of 400,000 bytes, so that a single range covers it. The break
    // after 200,000 bytes then falls inside that range.
    const std::string new_pack = replaced(old_pack, 1'000'000, random_bytes(400'000, 61));
    write_file(local() / PACK, old_pack);
    const std::string index = index_bytes_of(new_pack, dir_);
    ScriptedDeltaServer server(new_pack, index);
    server.break_first_range_answer = 200'000;
    const DeltaTarget t =
        engine::make_delta_target(server.url(), PACK, format::sha256_hex(new_pack),
                                  format::sha256_hex(index), {}, local() / PACK);
    std::vector<std::string> lines;
    const DeltaResult result = run(t, &lines);

    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) {
        if (request.path == "/file") ranges.push_back(request.header("Range").value_or(""));
    }
    // One broken request and one that continues it; a third would mean that something was asked
    // for again.
    ASSERT_EQ(ranges.size(), 2u) << ::testing::PrintToString(ranges);
    const std::regex single("bytes=([0-9]+)-([0-9]+)");
    std::smatch first, again;
    ASSERT_TRUE(std::regex_match(ranges[0], first, single)) << ranges[0];
    ASSERT_TRUE(std::regex_match(ranges[1], again, single)) << ranges[1];
    // If the first request was for 990,000-1,410,000, the second must be for 1,190,000-1,410,000:
    // the start moves by the bytes received and the end stays.
    EXPECT_EQ(std::stoull(again[1].str()), std::stoull(first[1].str()) + 200'000);
    EXPECT_EQ(again[2].str(), first[2].str());
    // The length of the first range, with both ends counted. Bytes received before the break must
    // not be counted twice.
    EXPECT_LE(result.fetched, std::stoull(first[2].str()) - std::stoull(first[1].str()) + 1);
    EXPECT_THAT(lines, ::testing::Contains(::testing::AllOf(
                           ::testing::StartsWith("Transient network error (Connection to "),
                           ::testing::HasSubstr("broke while the response body was read"),
                           ::testing::EndsWith("retrying in 1s..."))));
}

// What caches answer when they serve one range at a time: the delta download asks one range per
// request from then on, several at once, and never falls back to the whole file; an answer that
// only looks like a refusal fails it, and the queue's busy answer is waited out as ever.
TEST_F(Delta, RefusalsOfSeveralRangesAreAskedAgainOneRangeAtATimeSeveralAtOnce) {
    const std::string old_pack = random_bytes(PACK_SIZE, 50);
    const std::string new_pack = EDITS[5].apply(old_pack);
    const std::string index = index_bytes_of(new_pack, dir_);
    const std::string length = std::to_string(new_pack.size());
    // Each refusal is given to requests for several ranges only; single ranges are answered
    // properly. A 416 counts as a refusal when it states the file's real length, and otherwise the
    // download fails with the given text.
    struct Case {
        const char* name;
        ScriptedReply refusal;
        bool refused;         // asked again one range at a time
        const char* failure;  // nullptr: the download succeeds
    };
    const Case cases[] = {
        {"416 giving the file's length",
         ScriptedReply::status_only(416, "Range Not Satisfiable",
                                    {{"Content-Range", "bytes */" + length}}),
         true, nullptr},
        {"416 in other letters",
         ScriptedReply::status_only(416, "Range Not Satisfiable",
                                    {{"Content-Range", "Bytes  */" + length}}),
         true, nullptr},
        {"the whole file", ScriptedReply::ok(new_pack), true, nullptr},
        {"503 from a cache",
         ScriptedReply::status_only(503, "Backend fetch failed", {{"Retry-After", "5"}}), true,
         nullptr},
        {"502", ScriptedReply::status_only(502, "Bad Gateway"), true, nullptr},
        {"416 giving another length",
         ScriptedReply::status_only(416, "Range Not Satisfiable",
                                    {{"Content-Range", "bytes */12"}}),
         false, "status 416"},
        {"416 without a length", ScriptedReply::status_only(416, "Range Not Satisfiable"), false,
         "status 416"},
        {"404", ScriptedReply::status_only(404, "Not Found"), false, "HTTP Error 404"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(local() / PACK, old_pack);
        ScriptedDeltaServer server(new_pack, index);
        server.several = [&c] { return std::optional<ScriptedReply>(c.refusal); };
        // Without a delay the answers could finish so quickly that parallel requests would not be
        // seen to overlap.
        server.single_delay = 100ms;
        const DeltaTarget t =
            engine::make_delta_target(server.url(), PACK, format::sha256_hex(new_pack),
                                      format::sha256_hex(index), {}, local() / PACK);
        std::vector<std::string> lines;
        try {
            run(t, &lines);
            // Reached when run() returns, so a case that should have failed is reported here. The
            // handler below does the opposite, and in both ways out the local file must be whole:
            // the new pack or the old one.
            EXPECT_EQ(c.failure, nullptr) << "the delta download succeeded";
            EXPECT_TRUE(read_file(local() / PACK) == new_pack);
        } catch (const std::exception& e) {
            ASSERT_NE(c.failure, nullptr) << e.what();
            EXPECT_THAT(e.what(), ::testing::HasSubstr(c.failure));
            EXPECT_TRUE(read_file(local() / PACK) == old_pack);
        }
        // The 503 case has a Retry-After header but no queue position, so the client must not take
        // it for the server's queue and wait.
        EXPECT_THAT(lines,
                    ::testing::Not(::testing::Contains(::testing::StartsWith("Server busy"))));
        std::vector<std::string> ranges;
        for (const auto& request : server.requests()) {
            if (request.path == "/file") ranges.push_back(request.header("Range").value_or("none"));
        }
        ASSERT_FALSE(ranges.empty());
        EXPECT_NE(ranges.front().find(','), std::string::npos) << "first asks for several";
        if (!c.refused) {
            // A real failure ends the download at once, with no further request for the file.
            EXPECT_EQ(ranges.size(), 1u);
            continue;
        }
        // The refused request and at least three single ranges after it, as the mixed edit brings
        // in new bytes at three separate places.
        ASSERT_GE(ranges.size(), 4u);
        for (std::size_t i = 1; i < ranges.size(); ++i)
            EXPECT_EQ(ranges[i].find(','), std::string::npos) << ranges[i];
        EXPECT_GE(server.most_at_once(), 2) << "single ranges asked one after another";
    }
}

// A server that ignores ranges altogether: the single range after the refusal gets the whole
// file, which serves every range; nothing is asked ahead of it.
TEST_F(Delta, AServerThatIgnoresRangesSendsTheWholeFileOnceMore) {
    const std::string old_pack = random_bytes(PACK_SIZE, 52);
    const std::string new_pack = EDITS[5].apply(old_pack);
    const std::string index = index_bytes_of(new_pack, dir_);
    write_file(local() / PACK, old_pack);
    ScriptedDeltaServer server(new_pack, index);
    // Both the request for several ranges and the single one after it get a 200 with the whole
    // file. The first is taken as a refusal, and the second is used.
    server.ignore_ranges = true;
    const DeltaTarget t =
        engine::make_delta_target(server.url(), PACK, format::sha256_hex(new_pack),
                                  format::sha256_hex(index), {}, local() / PACK);
    const DeltaResult result = run(t);
    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    // The file has 3,106,728 bytes and was sent twice, so this limit also shows that the refused
    // answer does not count as fetched.
    EXPECT_LE(result.fetched, new_pack.size());
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) {
        if (request.path == "/file") ranges.push_back(request.header("Range").value_or("none"));
    }
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_NE(ranges[0].find(','), std::string::npos);
    EXPECT_EQ(ranges[1].find(','), std::string::npos);
}

TEST_F(Delta, TheQueuesBusyAnswerToSeveralRangesIsWaitedOut) {
    const std::string old_pack = random_bytes(PACK_SIZE, 51);
    const std::string new_pack = EDITS[5].apply(old_pack);
    const std::string index = index_bytes_of(new_pack, dir_);
    write_file(local() / PACK, old_pack);
    ScriptedDeltaServer server(new_pack, index);
    int busy = 1;
    server.several = [&busy]() -> std::optional<ScriptedReply> {
        // The counter starts at 1, so the first call returns the busy answer and later calls
        // return nothing, which leads to the multipart reply. Retry-After 0 spares the test a real
        // wait.
        if (busy-- <= 0) return std::nullopt;
        return ScriptedReply::status_only(
            503, "Service Unavailable", {{"X-Patcher-Queue-Position", "1"}, {"Retry-After", "0"}});
    };
    const DeltaTarget t =
        engine::make_delta_target(server.url(), PACK, format::sha256_hex(new_pack),
                                  format::sha256_hex(index), {}, local() / PACK);
    std::vector<std::string> lines;
    run(t, &lines);
    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    EXPECT_THAT(lines, ::testing::Contains("Server busy (queue position 1); retrying in 0s..."));
    std::vector<std::string> ranges;
    for (const auto& request : server.requests()) {
        if (request.path == "/file") ranges.push_back(request.header("Range").value_or("none"));
    }
    ASSERT_EQ(ranges.size(), 2u) << "the same several ranges again, answered in one part each";
    // Waiting for the queue must not change how the client asks: the same list of ranges is sent
    // again and not split into single ones.
    EXPECT_EQ(ranges[0], ranges[1]);
    EXPECT_NE(ranges[0].find(','), std::string::npos);
}

// Whole runs through the command line against patch-server (and nginx): which files take the
// delta path, the lines, the fallback, and a run killed during assembly.
class DeltaRuns : public Delta {
  protected:
    const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
    const fs::path CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";

    // Port 0 lets the system choose, and url_ is set from the port the server reports, so
    // run_client() works only after this call. The threshold of 1 MiB gives an index to the pack
    // and to Data/new.bin but not to the small file.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--root", served().string(),  "--port",
                                         "0",      "--delta-min-size", "1048576"};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ChildProcess>(SERVER, args);
        url_ = "http://127.0.0.1:" + std::to_string(server->listening_port());
        return server;
    }
    std::vector<std::string> client_args(const std::string& mode,
                                         const std::string& url = {}) const {
        // An empty url stands for the server started by start_server(); tests with a fake server
        // pass their own.
        return {"--server", url.empty() ? url_ : url,
                "--root",   local().string(),
                "--mode",   mode,
                "--token",  ""};
    }
    ProcessResult run_client(const std::string& mode, const std::string& url = {}) const {
        return run_process(CLIENT, client_args(mode, url));
    }
    // Rate lines left out: their figures vary.
    static std::vector<std::string> lines_of(const std::string& out) {
        std::vector<std::string> lines;
        std::istringstream in(out);
        for (std::string line; std::getline(in, line);) {
            // Drops the two kinds of progress line, the percentage with its rate and the count of
            // megabytes, so that the remaining lines can be compared exactly.
            if (line.find("% at ") == std::string::npos &&
                line.find(" MB downloaded at ") == std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    }
    // One pack changed in the middle, one small file changed, one new large file (no local copy).
    void prepare_update() {
        // The served files add up to 3,106,728 + 9 + 1,500,000 = 4,606,737 bytes, which is the 4.4
        // MiB that one of the tests expects in the output.
        const std::string old_pack = random_bytes(PACK_SIZE, 40);
        write_file(local() / PACK, old_pack);
        write_file(local() / "small.txt", "old small");
        write_file(served() / PACK, EDITS[5].apply(old_pack));
        write_file(served() / "small.txt", "new small");
        write_file(served() / "Data/new.bin", random_bytes(1'500'000, 41));
    }
    std::string url_;
};

TEST_F(DeltaRuns, HybridAndManifestRunsTakeTheDeltaPathForIndexedFiles) {
    for (const std::string mode : {"hybrid", "manifest"}) {
        SCOPED_TRACE(mode);
        // Both folders are rebuilt for each mode, because the run before has brought the local one
        // up to date and would leave nothing to do.
        fs::remove_all(served());
        fs::remove_all(local());
        fs::create_directories(served() / "Data");
        fs::create_directories(local() / "Data");
        prepare_update();
        auto server = start_server();
        const ProcessResult result = run_client(mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_EQ(digest_tree(local()), digest_tree(served()));
        const auto lines = lines_of(result.out);
        ASSERT_GE(lines.size(), 3u) << result.out;
        EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                               "Downloading Data/pack.bin \\(delta\\): [0-9]+ bytes reused, [0-9]+ "
                               "bytes to fetch\\.\\.\\.")));
        if (mode == "hybrid") {
            // The new file has no local copy and the small one no index: both come in the bundle.
            EXPECT_THAT(lines, ::testing::Contains("2 files need update; requesting bundle..."));
            EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
        } else {
            EXPECT_THAT(lines, ::testing::Contains("Downloading Data/new.bin..."));
            EXPECT_THAT(lines, ::testing::Contains("Downloading small.txt..."));
            EXPECT_EQ(lines.back(), "Updated or created files: 3");
        }
        EXPECT_THAT(lines,
                    ::testing::Contains(::testing::MatchesRegex(
                        "Delta downloads: fetched [0-9]+ bytes for 1 files of [0-9]+ bytes\\.")));
        // Up to date now, sizes and all: nothing is fetched again.
        const ProcessResult again = run_client(mode);
        ASSERT_EQ(again.exit_code, 0) << again.out << again.err;
        EXPECT_EQ(lines_of(again.out).back(),
                  mode == "hybrid" ? "Local files are already up to date; nothing to download."
                                   : "Updated or created files: 0");
        server->signal(SIGTERM);
        server->wait();
    }
}

// patch-server offers no indexes unless asked to (the sizes it lists give the run's size line).
TEST_F(DeltaRuns, WithoutIndexesTheRunsWriteTheirUsualLines) {
    prepare_update();
    auto server = std::make_unique<ChildProcess>(
        SERVER, std::vector<std::string>{"--root", served().string(), "--port", "0"});
    url_ = "http://127.0.0.1:" + std::to_string(server->listening_port());
    const ProcessResult result = run_client("hybrid");
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(digest_tree(local()), digest_tree(served()));
    // The complete list of lines is compared, so an additional line about deltas would fail the
    // test. All three files come in the bundle.
    EXPECT_EQ(lines_of(result.out),
              (std::vector<std::string>{
                  "Download size: 4.4 MiB in 3 files", "3 files need update; requesting bundle...",
                  "Extracting updated files from bundle...", "Patch complete (hybrid mode)."}));
    server->signal(SIGTERM);
    server->wait();
    // patch-server's output includes its access log, so this shows that the client did not even
    // ask for an index.
    EXPECT_EQ(server->out().find("chunk-index"), std::string::npos);
}

TEST_F(DeltaRuns, ALyingIndexFallsBackToTheWholeFile) {
    const std::string old_pack = random_bytes(PACK_SIZE, 50);
    const std::string new_pack = EDITS[0].apply(old_pack);
    write_file(local() / PACK, old_pack);
    const std::string index = index_bytes_of(old_pack, dir_);  // describes the old file
    FakePatchServer server({{PACK, new_pack}});
    // The digest is that of the lying index itself, so the digest check passes and the lie is
    // found only when the index is compared with the file it should describe.
    const std::string advertised = format::sha256_hex(index);
    server.set_manifest_body(nlohmann::json{
        {"files",
         {{{"path", PACK}, {"sha256", format::sha256_hex(new_pack)}, {"chunk_index", advertised}}}}}
                                 .dump());
    server.override_reply("/chunk-index/" + advertised, ScriptedReply::ok(index));
    for (const std::string mode : {"hybrid", "manifest"}) {
        SCOPED_TRACE(mode);
        write_file(local() / PACK, old_pack);
        const ProcessResult result = run_client(mode, server.url());
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(read_file(local() / PACK) == new_pack);
        const auto lines = lines_of(result.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0],
                  "Delta download of Data/pack.bin failed (Chunk index of Data/pack.bin describes "
                  "another "
                  "file); fetching the whole file.");
        // No file was completed by delta, so the closing summary must be missing as well.
        EXPECT_THAT(lines,
                    ::testing::Not(::testing::Contains(::testing::StartsWith("Delta downloads:"))));
    }
}

// Two delta files assembled at once, and the bundle beside them, share one cap: what they fetch
// together arrives at the cap's rate, not at twice or three times it.
TEST_F(DeltaRuns, TheBandwidthCapHoldsForSeveralDeltaFilesAtOnce) {
    constexpr const char* OTHER = "Data/other.bin";
    const std::string old_pack = random_bytes(PACK_SIZE, 80);
    const std::string old_other = random_bytes(PACK_SIZE, 81);
    write_file(local() / PACK, old_pack);
    write_file(local() / OTHER, old_other);
    write_file(served() / PACK, old_pack + random_bytes(500'000, 82));
    // The new bytes go in front here and at the end of the other pack, so one file has all its old
    // content shifted. Each needs about 500,000 bytes fetched.
    write_file(served() / OTHER, random_bytes(500'000, 83) + old_other);
    write_file(served() / "Data/new.bin", random_bytes(300'000, 84));
    auto server = start_server();
    const std::uint64_t cap = 400 * 1024;
    std::vector<std::string> args = client_args("hybrid");
    args.insert(args.end(), {"--limit-rate", "400K"});
    // The clock covers the whole client process, including start and hashing, which makes the
    // measured rate a little lower than that of the transfer alone.
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult result = run_process(CLIENT, args);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_EQ(digest_tree(local()), digest_tree(served()));

    std::smatch fetched;
    ASSERT_TRUE(std::regex_search(
        result.out, fetched, std::regex("Delta downloads: fetched ([0-9]+) bytes for 2 files")))
        << result.out;
    // The bundle's 300 KB go on top of the ranges: all of it within the cap's share of the run.
    const double received = std::stod(fetched[1].str()) + 300'000;
    EXPECT_GE(received, 1.2e6);  // enough to take three seconds at the cap
    // Multiplied by the time, this allows 5 percent over the cap plus one burst of 128 KiB. For
    // 1,300,000 bytes the run must take at least (1,300,000 - 131,072) / 430,080 = 2.7 seconds; at
    // twice the cap it would be over in about 1.6.
    EXPECT_LE(received / took, 1.05 * cap + 128.0 * 1024 / took)
        << received << " bytes in " << took << " s";
    server->signal(SIGTERM);
    server->wait();
}

// Delta files are assembled while the bundle brings the rest; one whose index lies comes in a
// second bundle after the first, and the good one still counts as a delta download.
TEST_F(DeltaRuns, AFailedDeltaFileComesInASecondBundleBesideTheOthers) {
    constexpr const char* OTHER = "Data/other.bin";
    const std::string old_pack = random_bytes(PACK_SIZE, 70);
    const std::string old_other = random_bytes(PACK_SIZE, 71);
    const std::string new_pack = EDITS[0].apply(old_pack);
    const std::string new_other = EDITS[1].apply(old_other);
    // Built from the old pack while the manifest gives the digest of the new one, so this file's
    // delta fails. The index of the other file is right.
    const std::string lying = index_bytes_of(old_pack, dir_);
    const std::string good = index_bytes_of(new_other, dir_);
    FakePatchServer server({{PACK, new_pack}, {OTHER, new_other}, {"small.txt", "new small"}});
    server.set_manifest_body(
        nlohmann::json{{"files",
                        {{{"path", PACK},
                          {"sha256", format::sha256_hex(new_pack)},
                          {"chunk_index", format::sha256_hex(lying)}},
                         {{"path", OTHER},
                          {"sha256", format::sha256_hex(new_other)},
                          {"chunk_index", format::sha256_hex(good)}},
                         {{"path", "small.txt"}, {"sha256", format::sha256_hex("new small")}}}}}
            .dump());
    server.override_reply("/chunk-index/" + format::sha256_hex(lying), ScriptedReply::ok(lying));
    server.override_reply("/chunk-index/" + format::sha256_hex(good), ScriptedReply::ok(good));
    write_file(local() / PACK, old_pack);
    write_file(local() / OTHER, old_other);
    write_file(local() / "small.txt", "old small");

    const ProcessResult result = run_client("hybrid", server.url());
    ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    EXPECT_TRUE(read_file(local() / OTHER) == new_other);
    EXPECT_EQ(read_file(local() / "small.txt"), "new small");
    const auto lines = lines_of(result.out);
    // The line appears twice with the count 1: first for the small file, then for the pack whose
    // delta failed.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "1 files need update; requesting bundle..."),
              2)
        << result.out;
    EXPECT_THAT(lines, ::testing::Contains(
                           ::testing::StartsWith("Delta download of Data/pack.bin failed (")));
    // Counts the good file alone: its size is 3,145,728 + 70,000 = 3,215,728 bytes, and the failed
    // pack is not included.
    EXPECT_THAT(lines, ::testing::Contains(::testing::MatchesRegex(
                           "Delta downloads: fetched [0-9]+ bytes for 1 files of " +
                           std::to_string(new_other.size()) + " bytes\\.")));
    EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), 2u);
    // The first bundle leaves out both delta files, and the second asks for the failed one without
    // repeating the small file.
    EXPECT_EQ(bundles[0].body, "{\"files\": [\"small.txt\"]}");
    EXPECT_EQ(bundles[1].body, "{\"files\": [\"Data/pack.bin\"]}");
}

// Entries that share a file: one delta job writes it, the other entry comes in the bundle (two
// jobs on one file would mix their bytes). Through a folder link the player made, a second
// file that is the first one's "<name>.tmp" is no file they share: the first goes through
// another partial name, and both are assembled, one after the other or side by side.
TEST_F(DeltaRuns, EntriesThatShareAFileAreNotAssembledSideBySide) {
    const std::string old_pack = random_bytes(PACK_SIZE, 80);
    const std::string new_pack = EDITS[5].apply(old_pack);
    const std::string old_other = random_bytes(PACK_SIZE, 81);
    const std::string new_other = EDITS[1].apply(old_other);
    // The link points to the local folder itself, so link/Data/pack.bin.tmp and Data/pack.bin.tmp
    // are the same file, reached by two different paths. Comparing the path strings alone would
    // not show the clash.
    const std::string OTHER =
        "link/" + std::string(PACK) + ".tmp";  // Data/pack.bin.tmp through the link
    const std::string pack_index = index_bytes_of(new_pack, dir_);
    const std::string other_index = index_bytes_of(new_other, dir_);
    const auto entry = [](const std::string& path, const std::string& content,
                          const std::string& index) {
        return nlohmann::json{{"path", path},
                              {"sha256", format::sha256_hex(content)},
                              {"chunk_index", format::sha256_hex(index)}};
    };
    const struct {
        const char* name;
        nlohmann::json files;
        // How many files must be assembled by delta. A double entry gives 1 because the second one
        // is left to the other path; two different files give 2 in either order.
        int delta_files;
    } cases[] = {
        {"listed twice", {entry(PACK, new_pack, pack_index), entry(PACK, new_pack, pack_index)}, 1},
        {"partial file through a folder link",
         {entry(PACK, new_pack, pack_index), entry(OTHER, new_other, other_index)},
         2},
        {"the same, the other way round",
         {entry(OTHER, new_other, other_index), entry(PACK, new_pack, pack_index)},
         2},
    };
    fs::create_directory_symlink(".", local() / "link");
    for (const char* mode : {"hybrid", "manifest"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(mode) + ": " + c.name);
            FakePatchServer server({{PACK, new_pack}, {OTHER, new_other}});
            server.set_manifest_body(nlohmann::json{{"files", c.files}}.dump());
            server.override_reply("/chunk-index/" + format::sha256_hex(pack_index),
                                  ScriptedReply::ok(pack_index));
            server.override_reply("/chunk-index/" + format::sha256_hex(other_index),
                                  ScriptedReply::ok(other_index));
            write_file(local() / PACK, old_pack);
            // Written in each case, listed or not. In the first case it is then an old file under
            // the pack's usual partial name, with contents that do not belong to the pack, and it
            // must not spoil the result.
            write_file(local() / OTHER, old_other);
            const bool other_listed =
                c.files[1].at("path") == OTHER || c.files[0].at("path") == OTHER;

            const ProcessResult result = run_client(mode, server.url());
            ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
            EXPECT_TRUE(read_file(local() / PACK) == new_pack);
            if (other_listed) {
                EXPECT_TRUE(read_file(local() / OTHER) == new_other);
            }
            const auto lines = lines_of(result.out);
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [](const std::string& l) {
                                        return l.find(" (delta): ") != std::string::npos;
                                    }),
                      c.delta_files)
                << result.out;
            // No partial file is left beside the pack; the unlisted file there was a stale one.
            std::set<std::string> beside;
            for (const auto& item : fs::directory_iterator(local() / "Data")) {
                beside.insert(item.path().filename().string());
            }
            // When the other file is listed, pack.bin.tmp is a finished file and has to stay.
            // Otherwise it is a leftover and must be gone.
            EXPECT_EQ(beside, (other_listed ? std::set<std::string>{"pack.bin", "pack.bin.tmp"}
                                            : std::set<std::string>{"pack.bin"}));
            // mode is a char pointer, so it is wrapped to compare the text and not the address.
            // One bundle is expected when the second entry was left out of the delta jobs, and
            // none when both files were assembled.
            if (std::string_view(mode) == "hybrid") {
                EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                     "1 files need update; requesting bundle..."),
                          c.delta_files == 1 ? 1 : 0)
                    << result.out;
            }
        }
    }
}

TEST_F(DeltaRuns, ARunKilledDuringAssemblyResumesWithoutFetchingAgain) {
    // The changed head is fetched first; the long unchanged rest is copied from the old file.
    const std::string old_pack = random_bytes(64 << 20, 60);
    std::string new_pack = old_pack;
    new_pack.replace(0, 1 << 20, random_bytes(1 << 20, 61));
    write_file(local() / PACK, old_pack);
    write_file(served() / PACK, new_pack);
    auto server = start_server();
    const fs::path partial = local() / (std::string(PACK) + ".tmp");
    std::uintmax_t cut_at = 0;
    {
        ChildProcess client(CLIENT, client_args("manifest"));
        // Polls every 50 microseconds, at most 200,000 times, which is at least 10 seconds. The
        // short step matters because copying from the old file is fast and the kill has to land
        // before it is finished.
        for (int i = 0; i < 200000; ++i) {
            std::error_code ec;
            const auto size = fs::file_size(partial, ec);
            // Past 3 MiB the changed first MiB has been written, and the client is copying
            // unchanged data.
            if (!ec && size > (3u << 20)) break;
            std::this_thread::sleep_for(50us);
        }
        client.signal(SIGKILL);
        ASSERT_EQ(client.wait(), -SIGKILL);
        std::error_code ec;
        // An error here means that the partial file is gone, as it is after a completed assembly,
        // and there would be nothing to resume.
        cut_at = fs::file_size(partial, ec);
        ASSERT_FALSE(ec) << "the assembly finished before the client could be stopped";
    }
    // More than the changed 1 MiB must be on disk, because the resumed run is expected to fetch
    // nothing.
    ASSERT_GT(cut_at, 1u << 20);

    const ProcessResult resumed = run_client("manifest");
    ASSERT_EQ(resumed.exit_code, 0) << resumed.out << resumed.err;
    EXPECT_TRUE(read_file(local() / PACK) == new_pack);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_THAT(lines_of(resumed.out),
                ::testing::Contains(::testing::EndsWith(" bytes reused, 0 bytes to fetch...")));
    server->signal(SIGTERM);
    server->wait();
    // The head was fetched by the killed run only.
    const auto log = server->out_lines();
    // The server has exited, so its log covers both client runs. One range request in total means
    // that the resumed run took what it still needed from the partial file and the old copy.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const std::string& l) {
                                return l.find(" range=bytes=") != std::string::npos;
                            }),
              1)
        << server->out();
}

}  // namespace
}  // namespace patcher::test
