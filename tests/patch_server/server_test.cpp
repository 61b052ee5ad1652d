// The server over loopback: what a client sees on the wire, and the access log beside it.
#include "patch_server/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <latch>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "patcher_client/format/sha256.hpp"
#include "patcher_version.h"
#include "tests/patch_server/redis_server.hpp"
#include "tests/patch_server/zip_check.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

using patcher::test::random_bytes;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The access log test searches for the first six characters of this value, which also begin the
// wrong tokens it sends. A new value has to keep that start, or the search there has to change
// with it.
constexpr const char* TOKEN = "s3cret-token-0123456789abcdef";

// A PatchServer on an ephemeral loopback port, with a hand-moved clock (or the real one) and a
// captured log.
class Harness {
  public:
    // Host, port, log and warnings are set here whatever the test put in them; the other settings
    // stay as given. Port 0 lets the kernel choose a free port, so harnesses do not collide. The
    // callbacks capture this, which is why the server must be gone before the members they use.
    explicit Harness(ServerConfig config, bool real_clock = false) {
        config.host = "127.0.0.1";
        config.port = 0;
        // Called by the server as it answers, while the test thread may be reading lines_ in
        // log(): hence the lock, and the notification that wakes a waiting log().
        config.access_log = [this](const std::string& line) {
            std::lock_guard lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
        config.warnings = [](const std::string&) {};
        if (!real_clock) {
            config.clock = [this] {
                // This clock stands still unless a test calls advance(), so a 30 s timeout can be
                // tested at once and a slow machine cannot make one expire. It starts 1000 h after
                // the epoch. The offset is atomic because the test changes it while the server
                // runs.
                return GateClock::time_point{} + 1000h + std::chrono::milliseconds(now_ms_.load());
            };
        }
        server_ = std::make_unique<PatchServer>(std::move(config));
        // bind() comes before the thread starts, so the chosen port is known by the time the
        // constructor returns and a test can connect straight away.
        port_ = server_->bind();
        thread_ = std::thread([this] { server_->serve(); });
    }
    // The order matters. stop() makes serve() return, join() waits for that, and then the server
    // is destroyed by hand. Left to the member order it would go last, as server_ is declared
    // first and members are destroyed in reverse, and its log callback would then use a mutex and
    // a vector already gone.
    ~Harness() {
        server_->stop();
        thread_.join();
        // Its last lines (transfers it abandons) reach the log, which goes after it.
        server_.reset();
    }

    // Without keep-alive each request opens a connection of its own, so one client object can be
    // used for a whole test without holding a connection between requests.
    httplib::Client client() const {
        httplib::Client c("127.0.0.1", port_);
        c.set_keep_alive(false);
        c.set_url_encode(false);  // targets are written already encoded, as the client sends them
        return c;
    }
    int port() const { return port_; }
    int metrics_port() const { return server_->metrics_port(); }
    void advance(std::chrono::milliseconds by) { now_ms_ += by.count(); }
    GateCounts gate_counts() { return server_->gate_counts(); }

    // The access log once it holds at least n lines (lines are written after each answer).
    std::vector<std::string> log(std::size_t n) {
        // Waits at most 5 s and then returns whatever has arrived, so a caller that needs an exact
        // number of lines checks the size itself. The result is a copy made under the lock and may
        // hold more than n lines.
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return lines_.size() >= n; });
        return lines_;
    }

  private:
    std::unique_ptr<PatchServer> server_;
    int port_ = 0;
    std::thread thread_;
    std::atomic<std::int64_t> now_ms_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// A raw loopback connection, for what a well-behaved client library would never send.
class RawConnection {
  public:
    // A failure to connect is only recorded, for connected() to tell; the constructor does not
    // throw.
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval tv{10, 0};  // no test waits longer than this for an answer
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    // The object owns its descriptor and closes it in the destructor, so a copy would close it
    // twice.
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;
    ~RawConnection() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // False once the server has closed (or reset) the connection.
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return; without it SIGPIPE would end the
            // whole test program.
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    // Everything until the server closes the connection (or 10 s pass).
    std::string read_all() {
        std::string out;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            // An orderly close, a reset and the receive timeout all end the loop, so the result
            // may be a partial answer and callers check its content.
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }
    // Whether the server closed the connection within the receive timeout, reading nothing.
    bool closed_by_server() {
        char c;
        // Only an orderly close returns 0. A byte of an answer gives 1, and a reset or the timeout
        // gives -1, so the server has to close without sending anything for this to be true.
        return ::recv(fd_, &c, 1, 0) == 0;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

// With no line end in the answer, find() gives npos and the whole answer is returned, which then
// shows up in the failed comparison.
std::string status_line(const std::string& answer) {
    return answer.substr(0, answer.find("\r\n"));
}

// Chunk sizes are written in hexadecimal, as HTTP/1.1 asks. A 45-byte body in pieces of 7 becomes
// six chunks marked 7 and one marked 3, then the zero chunk that ends the body. An empty body
// gives the zero chunk alone.
std::string chunked(const std::string& body, std::size_t piece) {
    std::string out;
    char size[32];
    for (std::size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// The map is both what gets written to disk and what the tests expect back. Its keys sort by byte
// value, which is the order the manifest and the whole bundle are expected in, so a file added
// here changes the expected lists and counts too.
class ServerTest : public testing::Test {
  protected:
    ServerTest() {
        files_ = {
            {"Config/TesselPref.cfg", "volume=3\n"},    {"Data/My File.txt", "hello world"},
            {"Data/big.bin", random_bytes(600'000, 3)}, {"Data/empty", ""},
            {"Vornik.exe", random_bytes(40'000, 4)},
        };
        for (const auto& [path, content] : files_) dir_.write("client/" + path, content);
        dir_.write("secret.txt", "outside the folder");
        // Both links lead out of the published folder. The second points at the folder that
        // contains the published one, so a scan that followed it would find secret.txt and then
        // come round to the link again. Neither may show up in a manifest or be served.
        fs::create_symlink(dir_.path() / "secret.txt", root() / "Data/link-out");
        fs::create_directory_symlink(dir_.path(), root() / "up");
    }

    fs::path root() const { return dir_.path() / "client"; }

    // Everything but the folder keeps its default, so each test shows the settings it depends on.
    ServerConfig config() const {
        ServerConfig c;
        c.root = root();
        return c;
    }

    // Keeps the order of the names given, because the order of the members in a bundle is part of
    // what is compared. A name that is not in the map throws instead of giving an empty member.
    std::vector<test::ZipMember> members_of(const std::vector<std::string>& paths) const {
        std::vector<test::ZipMember> members;
        for (const auto& p : paths) members.push_back({p, files_.at(p)});
        return members;
    }

    test::TempDir dir_;
    std::map<std::string, std::string> files_;
};

TEST_F(ServerTest, ManifestListsEveryFileAndFollowsChanges) {
    Harness server(config());
    auto client = server.client();
    auto res = client.Get("/manifest");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(res->get_header_value("X-Patcher-Session").size(), 32u);

    nlohmann::json expected_files = nlohmann::json::array();
    for (const auto& [path, content] : files_) {
        expected_files.push_back(
            {{"path", path}, {"sha256", format::sha256_hex(content)}, {"size", content.size()}});
    }
    // The whole document is compared, not just the fields of interest. With default settings an
    // entry therefore has these three fields and no others, the entries come in path order, and
    // the two links are absent.
    EXPECT_EQ(nlohmann::json::parse(res->body), (nlohmann::json{{"files", expected_files}}));

    test::write_file(root() / "Data/My File.txt", "changed content");
    test::write_file(root() / "Data/added.txt", "added");
    res = client.Get("/manifest");
    ASSERT_TRUE(res);
    const auto manifest = nlohmann::json::parse(res->body);
    // The second request sees both the changed and the added file with no restart and no call in
    // between, so the folder is looked at again for a manifest request.
    ASSERT_EQ(manifest["files"].size(), files_.size() + 1);
    EXPECT_EQ(manifest["files"][0]["path"], "Config/TesselPref.cfg");
    // "Data/My File.txt" comes before "Data/added.txt" because paths are ordered by byte value,
    // where capital letters sort before small ones.
    EXPECT_EQ(manifest["files"][1]["path"], "Data/My File.txt");
    EXPECT_EQ(manifest["files"][1]["sha256"], format::sha256_hex("changed content"));
    EXPECT_EQ(manifest["files"][2]["path"], "Data/added.txt");
}

TEST_F(ServerTest, FileAnswersWholeRangedUnsatisfiableAndRefusedPaths) {
    struct Case {
        const char* name;
        const char* target;
        const char* range;  // nullptr: no Range header
        int status;
        std::string body;
        const char* content_range;  // nullptr: header absent
    };
    const std::string& big = files_.at("Data/big.bin");
    // The text file has 11 bytes, so "bytes=6-" means bytes 6 to 10, five in all, and offset 11 is
    // the first one past the end: 416, with the real size in Content-Range. Every refused path
    // gets the same status and text as an unknown one, so the answer does not tell whether
    // something exists outside the folder.
    const Case cases[] = {
        {"whole", "/file?path=Data%2FMy+File.txt", nullptr, 200, "hello world", nullptr},
        {"from_offset", "/file?path=Data%2FMy+File.txt", "bytes=6-", 206, "world", "bytes 6-10/11"},
        {"closed_range", "/file?path=Data%2Fbig.bin", "bytes=1000-1999", 206,
         big.substr(1000, 1000), "bytes 1000-1999/600000"},
        {"large_tail", "/file?path=Data%2Fbig.bin", "bytes=10-", 206, big.substr(10),
         "bytes 10-599999/600000"},
        {"past_end", "/file?path=Data%2FMy+File.txt", "bytes=11-", 416, "", "bytes */11"},
        {"empty_file", "/file?path=Data%2Fempty", nullptr, 200, "", nullptr},
        {"unknown", "/file?path=Data%2Fnone", nullptr, 404, "No such file\n", nullptr},
        {"no_path", "/file", nullptr, 404, "No such file\n", nullptr},
        {"parent_escape", "/file?path=..%2Fsecret.txt", nullptr, 404, "No such file\n", nullptr},
        {"inner_escape", "/file?path=Data%2F..%2F..%2Fsecret.txt", nullptr, 404, "No such file\n",
         nullptr},
        {"absolute", "/file?path=%2Fetc%2Fpasswd", nullptr, 404, "No such file\n", nullptr},
        {"symlink_out", "/file?path=Data%2Flink-out", nullptr, 404, "No such file\n", nullptr},
        {"through_linked_folder", "/file?path=up%2Fsecret.txt", nullptr, 404, "No such file\n",
         nullptr},
        {"folder", "/file?path=Data", nullptr, 404, "No such file\n", nullptr},
        {"backslash", "/file?path=Data%5CMy+File.txt", nullptr, 404, "No such file\n", nullptr},
    };
    Harness server(config());
    auto client = server.client();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        httplib::Headers headers;
        if (c.range) headers.emplace("Range", c.range);
        const auto res = client.Get(c.target, headers);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, c.status);
        EXPECT_EQ(res->body, c.body);
        EXPECT_EQ(res->has_header("Content-Range"), c.content_range != nullptr);
        if (c.content_range) {
            EXPECT_EQ(res->get_header_value("Content-Range"), c.content_range);
        }
        // The length is that of the part sent and not of the file: 1000 for bytes 1000-1999, and 0
        // for the empty file and for the 416.
        EXPECT_EQ(res->get_header_value("Content-Length"), std::to_string(c.body.size()));
    }
}

// What a cache in front may do with each answer: objects and chunk indexes are kept for good
// under their digest, the manifest revalidated, and whatever belongs to one client (a session, a
// place in the queue) or is an error kept by no one. Without --objects every answer that hands
// out a session is private, as is everything that carries one.
TEST_F(ServerTest, AnswersSayWhetherACacheMayKeepThem) {
    const std::string big = files_.at("Data/big.bin");
    const std::string object = "/objects/" + format::sha256_hex(big);
    // Has the form of an object's name but belongs to no file here, unlike the later case whose
    // name is not a digest at all. Both end in a 404 that may not be stored.
    const std::string none = "/objects/" + std::string(64, '0');
    // The age is one year in seconds, 365 times 86400. That suits content named by its own digest,
    // because other content would have another name.
    constexpr const char* IMMUTABLE = "public, max-age=31536000, immutable";
    constexpr const char* PRIVATE = "private, no-store";
    struct Case {
        const char* name;
        // Says which of the two servers in the loop below the row is meant for; the other one
        // skips it.
        bool objects;
        std::string target;
        const char* range;
        int status;
        const char* cache_control;  // "" when absent
        std::string etag;           // "" when absent; "manifest": the digest of the body
        bool session;
    };
    // The rows come in pairs of rules. With objects on, the manifest and objects carry no session
    // and may be stored, while /file and /bundle still hand one out and stay private. With objects
    // off, the same manifest and object answers hand out a session and so become private, though
    // their tags stay. Errors are private even on an object's address: a range starting at 600000
    // of a 600,000-byte object is a 416 with no tag.
    const Case cases[] = {
        {"manifest", true, "/manifest", nullptr, 200, "no-cache", "manifest", false},
        {"object", true, object, nullptr, 200, IMMUTABLE, format::sha256_hex(big), false},
        {"object range", true, object, "bytes=10-19", 206, IMMUTABLE, format::sha256_hex(big),
         false},
        {"object ranges", true, object, "bytes=10-19,30-39", 206, IMMUTABLE,
         format::sha256_hex(big), false},
        {"object past its end", true, object, "bytes=600000-", 416, PRIVATE, "", false},
        {"unknown object", true, none, nullptr, 404, PRIVATE, "", false},
        {"object name not a digest", true, "/objects/Data%2Fbig.bin", nullptr, 404, PRIVATE, "",
         false},
        {"file", true, "/file?path=Vornik.exe", nullptr, 200, PRIVATE, "", true},
        {"bundle", true, "/bundle", nullptr, 200, PRIVATE, "", true},
        {"unknown path", true, "/nowhere", nullptr, 404, PRIVATE, "", false},
        {"manifest, sessions handed out", false, "/manifest", nullptr, 200, PRIVATE, "manifest",
         true},
        {"object, sessions handed out", false, object, nullptr, 200, PRIVATE,
         format::sha256_hex(big), true},
    };
    for (const bool objects : {true, false}) {
        ServerConfig c = config();
        c.objects = objects;
        // Low enough for big.bin, with its 600,000 bytes, to get a chunk index. With the default
        // setting the manifest test above sees none for it.
        c.chunk_index_min_size = 100'000;
        Harness server(c);
        auto client = server.client();
        // The chunk index is named by the manifest.
        const auto manifest = nlohmann::json::parse(client.Get("/manifest")->body);
        std::string index;
        for (const auto& entry : manifest["files"]) {
            if (entry["path"] == "Data/big.bin") index = entry["chunk_index"];
            EXPECT_EQ(entry.contains("object"), objects);
            if (objects) {
                EXPECT_EQ(entry["object"], "objects/" + std::string(entry["sha256"]));
            }
        }
        // The index is fetched by the name found in the manifest, and that name is also its tag.
        // Like an object, it may be kept for good only where no session comes with it.
        const auto indexed = client.Get(("/chunk-index/" + index).c_str());
        ASSERT_TRUE(indexed);
        EXPECT_EQ(indexed->get_header_value("Cache-Control"), objects ? IMMUTABLE : PRIVATE);
        EXPECT_EQ(indexed->get_header_value("ETag"), "\"" + index + "\"");
        EXPECT_EQ(indexed->has_header("X-Patcher-Session"), !objects);
        for (const Case& k : cases) {
            if (k.objects != objects) continue;
            SCOPED_TRACE(k.name);
            httplib::Headers headers;
            if (k.range) headers.emplace("Range", k.range);
            const auto res = client.Get(k.target.c_str(), headers);
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, k.status);
            EXPECT_EQ(res->get_header_value("Cache-Control"), k.cache_control);
            // The manifest's tag cannot be written into the table, since it depends on the body;
            // it is worked out from the answer received. The tags of objects are known beforehand.
            const std::string etag = k.etag == "manifest" ? format::sha256_hex(res->body) : k.etag;
            EXPECT_EQ(res->get_header_value("ETag"), etag.empty() ? "" : "\"" + etag + "\"");
            EXPECT_EQ(res->has_header("X-Patcher-Session"), k.session);
            // Compared inside EXPECT_TRUE so that a mismatch does not print 600,000 random bytes.
            // Range answers are left out, as they hold only a part.
            if (k.status == 200 && k.target == object) {
                EXPECT_TRUE(res->body == big);
            }
        }
    }
    // The queue's answers and refusals of the token are kept by no one either.
    ServerConfig c = config();
    c.objects = true;
    c.max_sessions = 1;
    c.token = TOKEN;
    Harness server(c);
    auto client = server.client();
    const httplib::Headers token{{"X-Patcher-Token", TOKEN}};
    httplib::Headers keep = token;
    keep.emplace("X-Patcher-Keep-Session", "1");
    // The kept session stays in the only slot after its answer has ended, so the requests below
    // find the server full.
    ASSERT_EQ(client.Get("/file?path=Vornik.exe", keep)->status, 200);
    for (const char* target : {"/manifest", object.c_str()}) {
        // Even with objects on, the manifest and the objects wait for a slot like anything else.
        // Asked without the token, the same targets give 401 and not 503, so the token is looked
        // at before the queue.
        const auto busy = client.Get(target, token);
        ASSERT_EQ(busy->status, 503) << target;
        EXPECT_EQ(busy->get_header_value("Cache-Control"), PRIVATE) << target;
        const auto refused = client.Get(target);
        ASSERT_EQ(refused->status, 401) << target;
        EXPECT_EQ(refused->get_header_value("Cache-Control"), PRIVATE) << target;
    }
}

TEST_F(ServerTest, TheManifestAndObjectsAnswerIfNoneMatchWith304) {
    ServerConfig c = config();
    c.objects = true;
    Harness server(c);
    auto client = server.client();
    const auto first = client.Get("/manifest");
    const std::string tag = first->get_header_value("ETag");
    ASSERT_EQ(tag, "\"" + format::sha256_hex(first->body) + "\"");
    const std::string object = "/objects/" + format::sha256_hex(files_.at("Vornik.exe"));
    const std::string object_tag = "\"" + format::sha256_hex(files_.at("Vornik.exe")) + "\"";
    struct Case {
        const char* name;
        std::string target;
        std::string if_none_match;
        int status;
    };
    // If-None-Match compares weakly, so a W/ prefix makes no difference; one match in a list is
    // enough, and "*" matches whatever is there. The bare digest without quotes is not a valid tag
    // and gets the full answer. The last row shows that a tag counts only for the resource it
    // belongs to.
    const Case cases[] = {
        {"same tag", "/manifest", tag, 304},
        {"weak form", "/manifest", "W/" + tag, 304},
        {"in a list", "/manifest", "\"other\", " + tag, 304},
        {"any", "/manifest", "*", 304},
        {"another tag", "/manifest", "\"other\"", 200},
        {"unquoted", "/manifest", format::sha256_hex(first->body), 200},
        {"object", object, object_tag, 304},
        {"object, the manifest's tag", object, tag, 200},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto res =
            client.Get(k.target.c_str(), httplib::Headers{{"If-None-Match", k.if_none_match}});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        if (k.status != 304) continue;
        EXPECT_TRUE(res->body.empty());
        EXPECT_EQ(res->get_header_value("ETag"), k.target == object ? object_tag : tag);
        // A 304 has no body but keeps the tag and type of what it stands for. It gives no length
        // at all, not a length of 0.
        EXPECT_FALSE(res->has_header("Content-Length"));
        EXPECT_EQ(res->get_header_value("Content-Type"),
                  k.target == object ? "application/octet-stream" : "application/json");
    }
    // A changed folder is a new manifest, whatever tag the client holds.
    test::write_file(root() / "Data/added.txt", "added");
    // The folder is looked at again before the tags are compared. Done the other way round, a
    // client holding the old tag would be told that nothing had changed.
    const auto changed = client.Get("/manifest", httplib::Headers{{"If-None-Match", tag}});
    EXPECT_EQ(changed->status, 200);
    EXPECT_NE(changed->get_header_value("ETag"), tag);
}

// A client that accepts gzip gets the manifest's gzip form, with a tag of its own; a tag of
// either form is current, and an If-None-Match holding it gets a 304 whichever form is asked for.
TEST_F(ServerTest, TheManifestComesInGzipWhenAcceptedWithATagOfItsOwn) {
    Harness server(config());
    auto client = server.client();
    const auto plain = client.Get("/manifest", httplib::Headers{{"Accept-Encoding", "identity"}});
    ASSERT_EQ(plain->status, 200);
    EXPECT_FALSE(plain->has_header("Content-Encoding"));
    // Sent with the plain form too. A cache that stored a plain answer without Vary could hand it
    // to clients asking for gzip, and the other way round.
    EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
    const std::string tag = "\"" + format::sha256_hex(plain->body) + "\"";
    // Made from the digest of the plain body with a suffix, not from the compressed bytes. A
    // client can thus work out either tag from the manifest it has unpacked.
    const std::string gzip_tag = "\"" + format::sha256_hex(plain->body) + "-gzip\"";
    EXPECT_EQ(plain->get_header_value("ETag"), tag);

    struct Case {
        const char* name;
        const char* accept;
        bool gzip;
    };
    // A quality of 0 means refused, however many decimals it is written with, while any higher
    // value accepts. "*" covers gzip unless gzip is also listed by itself: in "*, gzip;q=0" the
    // specific entry wins and the plain form is sent.
    const Case cases[] = {
        {"gzip", "gzip", true},
        {"the old name", "x-gzip", true},
        {"among others", "br, gzip;q=0.5", true},
        {"anything", "*", true},
        {"letter case", "GZip", true},
        {"refused", "gzip;q=0", false},
        {"refused with decimals", "gzip; q=0.000", false},
        {"anything but gzip", "*, gzip;q=0", false},
        {"identity", "identity", false},
        {"another coding", "br", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const auto res = client.Get("/manifest", httplib::Headers{{"Accept-Encoding", k.accept}});
        ASSERT_TRUE(res);
        ASSERT_EQ(res->status, 200);
        EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
        EXPECT_EQ(res->get_header_value("ETag"), k.gzip ? gzip_tag : tag);
        if (k.gzip) {
            EXPECT_EQ(res->get_header_value("Content-Encoding"), "gzip");
            // httplib may have decoded it already.
            EXPECT_EQ(res->body.starts_with("\x1f\x8b") ? test::gunzip(res->body) : res->body,
                      plain->body);
        } else {
            EXPECT_FALSE(res->has_header("Content-Encoding"));
            EXPECT_EQ(res->body, plain->body);
        }
    }
    // Four combinations of the tag held and the form asked for. Each is a 304, and the tag sent
    // back belongs to the form asked for, not to the one the client holds: holding the plain tag
    // and asking for gzip gives back the gzip tag.
    for (const std::string& held : {tag, gzip_tag}) {
        for (const bool gzip : {false, true}) {
            SCOPED_TRACE(held + (gzip ? " asking for gzip" : ""));
            const auto res = client.Get(
                "/manifest", httplib::Headers{{"Accept-Encoding", gzip ? "gzip" : "identity"},
                                              {"If-None-Match", held}});
            ASSERT_TRUE(res);
            EXPECT_EQ(res->status, 304);
            EXPECT_EQ(res->get_header_value("ETag"), gzip ? gzip_tag : tag);
            EXPECT_EQ(res->get_header_value("Vary"), "Accept-Encoding");
            EXPECT_FALSE(res->has_header("Content-Encoding"));
        }
    }
}

// The bytes under an object's name never change: a file that no longer holds the content is not
// served under it, another file that still holds it is; a content is served once a scan has seen
// it.
TEST_F(ServerTest, AnObjectIsServedOnlyFromAFileThatStillHoldsItsContent) {
    const std::string content = files_.at("Data/big.bin");
    test::write_file(root() / "Data/copy.bin", content);
    ServerConfig c = config();
    c.objects = true;
    Harness server(c);
    auto client = server.client();
    const std::string object = "/objects/" + format::sha256_hex(content);
    // No manifest has been asked for yet, so the content is known from a scan made before the
    // first request.
    ASSERT_EQ(client.Get(object.c_str())->status, 200);

    test::write_file(root() / "Data/big.bin", "changed");
    // The first file no longer matches its digest, so the server has to turn to the copy. Serving
    // the changed file here would put wrong bytes under a name that caches keep for good.
    const auto copy = client.Get(object.c_str());
    ASSERT_EQ(copy->status, 200);
    EXPECT_TRUE(copy->body == content);
    // The new content has the same length as the old, so a check of the size alone would not
    // notice the change. With neither file holding the content any more, the name is gone.
    test::write_file(root() / "Data/copy.bin", std::string(content.size(), 'x'));
    EXPECT_EQ(client.Get(object.c_str())->status, 404);

    // big.bin now holds "changed" and new.bin holds "changed too". The second is unknown until a
    // scan has seen it; asking for an object does not start one.
    const std::string changed = "/objects/" + format::sha256_hex("changed");
    test::write_file(root() / "Data/new.bin", "changed too");
    EXPECT_EQ(client.Get(("/objects/" + format::sha256_hex("changed too")).c_str())->status, 404)
        << "not scanned yet";
    // The manifest request is what scans the folder, and both new contents can be fetched by
    // digest from then on.
    ASSERT_EQ(client.Get("/manifest")->status, 200);
    EXPECT_EQ(client.Get(changed.c_str())->body, "changed");
    EXPECT_EQ(client.Get(("/objects/" + format::sha256_hex("changed too")).c_str())->body,
              "changed too");
}

TEST_F(ServerTest, BundlesAreDeterministicAndResumeWithARange) {
    struct Case {
        const char* name;
        bool post;
        std::string body;
        std::vector<std::string> members;
    };
    // The second row asks for seven names and gets two members. They come in the order asked for,
    // not in path order; the repeated name counts once; unknown names and those leading out of the
    // folder are skipped without an error. When nothing is left, the answer is still a 200 with a
    // readable zip that has no members.
    const Case cases[] = {
        {"whole_client",
         false,
         "",
         {"Config/TesselPref.cfg", "Data/My File.txt", "Data/big.bin", "Data/empty", "Vornik.exe"}},
        {"needed_files",
         true,
         R"({"files": ["Vornik.exe", "Data/none", "../secret.txt", "/etc/passwd", "Data/link-out", "Data/big.bin", "Vornik.exe"]})",
         {"Vornik.exe", "Data/big.bin"}},
        {"nothing_known", true, R"({"files": ["nope"]})", {}},
    };
    for (const Compression compression : {Compression::store, Compression::deflate}) {
        ServerConfig c = config();
        c.compression = compression;
        Harness server(c);
        auto client = server.client();
        for (const Case& k : cases) {
            SCOPED_TRACE(std::string(k.name) +
                         (compression == Compression::store ? " store" : " deflate"));
            // Repeats the same request with other headers, so the full answer and each tail come
            // from the same method and body.
            const auto fetch = [&](const httplib::Headers& headers) {
                return k.post ? client.Post("/bundle", headers, k.body, "application/json")
                              : client.Get("/bundle", headers);
            };
            const auto first = fetch({});
            const auto second = fetch({});
            ASSERT_TRUE(first && second);
            ASSERT_EQ(first->status, 200);
            EXPECT_EQ(first->get_header_value("Content-Type"), "application/zip");
            EXPECT_EQ(first->get_header_value("Content-Length"),
                      std::to_string(first->body.size()));
            // Resuming rests on this. The server lays out the bundle anew for each request, and a
            // tail fits the part a client already has only if every layout gives the same bytes.
            EXPECT_EQ(first->body, second->body);
            EXPECT_EQ(test::read_zip(first->body, true), members_of(k.members));

            const std::size_t total = first->body.size();
            // Cuts after the first byte, somewhere inside and just before the last byte. Wherever
            // a transfer broke off, the tail has to start at exactly that byte, even in the middle
            // of a member's header or of compressed data.
            for (const std::size_t offset : {std::size_t{1}, total / 3, total - 1}) {
                const auto tail = fetch({{"Range", "bytes=" + std::to_string(offset) + "-"}});
                ASSERT_TRUE(tail);
                EXPECT_EQ(tail->status, 206);
                EXPECT_EQ(tail->get_header_value("Content-Range"),
                          "bytes " + std::to_string(offset) + "-" + std::to_string(total - 1) +
                              "/" + std::to_string(total));
                EXPECT_TRUE(tail->body == first->body.substr(offset)) << "tail from " << offset;
            }
            // An offset equal to the size is one past the last byte, so nothing is left to send. A
            // client that already has the whole bundle learns the total from this answer.
            const auto beyond = fetch({{"Range", "bytes=" + std::to_string(total) + "-"}});
            ASSERT_TRUE(beyond);
            EXPECT_EQ(beyond->status, 416);
            EXPECT_EQ(beyond->get_header_value("Content-Range"),
                      "bytes */" + std::to_string(total));
        }
    }
}

TEST_F(ServerTest, MalformedBundleRequestsAreRefused) {
    Harness server(config());
    auto client = server.client();
    // No body, text that is not JSON, the wrong kind of document, a missing or mistyped list,
    // names that are not strings, and an object that is never closed. A well-formed list of
    // unknown names is no error, as the bundle test above shows.
    for (const char* body : {"", "not json", "[]", "{}", R"({"files": "a"})", R"({"files": [1]})",
                             R"({"files": ["a", null]})", "{\"files\": [\"a\"]"}) {
        SCOPED_TRACE(body);
        const auto res = client.Post("/bundle", body, "application/json");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 400);
    }
}

TEST_F(ServerTest, NoBundlesAnswers404ToBothBundleRequests) {
    ServerConfig c = config();
    // Switches off the one route for both methods; the manifest at the end shows that the rest of
    // the server still answers.
    c.bundles = false;
    Harness server(c);
    auto client = server.client();
    EXPECT_EQ(client.Get("/bundle")->status, 404);
    EXPECT_EQ(client.Post("/bundle", R"({"files": ["Vornik.exe"]})", "application/json")->status,
              404);
    EXPECT_EQ(client.Get("/manifest")->status, 200);
}

TEST_F(ServerTest, TokenIsRequiredOnEveryRequestAndNeverLogged) {
    ServerConfig c = config();
    c.token = TOKEN;
    Harness server(c);
    auto client = server.client();
    struct Case {
        const char* name;
        std::optional<std::string> token;
        int manifest_status;
    };
    // The wrong token differs only in its last character, and the next two only in length, so a
    // comparison that stopped early or looked at the start alone would let one of them in.
    // "missing" sends no header, whereas "empty" sends one without a value.
    const Case cases[] = {
        {"missing", std::nullopt, 401},
        {"empty", std::string(), 401},
        {"wrong", std::string("s3cret-token-0123456789abcdeX"), 401},
        {"prefix", std::string("s3cret"), 401},
        {"longer", std::string(TOKEN) + "x", 401},
        {"right", std::string(TOKEN), 200},
    };
    std::size_t requests = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        httplib::Headers headers;
        if (k.token) headers.emplace("X-Patcher-Token", *k.token);
        EXPECT_EQ(client.Get("/manifest", headers)->status, k.manifest_status);
        ++requests;
    }
    // Every endpoint, and unknown ones, ask for the token first.
    EXPECT_EQ(client.Get("/file?path=Vornik.exe")->status, 401);
    EXPECT_EQ(client.Get("/bundle")->status, 401);
    EXPECT_EQ(
        client.Post("/release", httplib::Headers{{"X-Patcher-Session", "x"}}, "", "text/plain")
            ->status,
        401);
    // An unknown path gives 401 and not 404, so without the token a client does not even learn
    // which paths exist.
    EXPECT_EQ(client.Get("/nowhere")->status, 401);
    requests += 4;
    EXPECT_EQ(
        client.Get("/file?path=Vornik.exe", httplib::Headers{{"X-Patcher-Token", TOKEN}})->status,
        200);
    ++requests;
    // Six requests from the table, four without the token and one with it make 11 lines to wait
    // for. Refused requests are logged as well, and what is searched for begins each non-empty
    // token sent, so this covers the wrong ones too.
    for (const std::string& line : server.log(requests))
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(ServerTest, BusyServerQueuesInOrderAndKeptSessionsPassUntilReleased) {
    ServerConfig c = config();
    c.max_sessions = 1;
    Harness server(c);
    auto client = server.client();

    // Asking to keep the session makes it outlive this answer. It holds the only slot until it is
    // released, so everything below without this session has to queue.
    const auto a = client.Get("/manifest", httplib::Headers{{"X-Patcher-Keep-Session", "1"}});
    ASSERT_EQ(a->status, 200);
    const std::string session = a->get_header_value("X-Patcher-Session");

    // Neither request carries a queue token, so each gets a place of its own in order of arrival,
    // whatever it asks for.
    const auto b = client.Get("/manifest");
    const auto c2 = client.Get("/file?path=Vornik.exe");
    ASSERT_EQ(b->status, 503);
    ASSERT_EQ(c2->status, 503);
    const std::string b_token = b->get_header_value("X-Patcher-Queue-Token");
    const std::string c_token = c2->get_header_value("X-Patcher-Queue-Token");
    EXPECT_EQ(b->get_header_value("X-Patcher-Queue-Position"), "1");
    EXPECT_EQ(c2->get_header_value("X-Patcher-Queue-Position"), "2");
    // About the expected wait: a place times the (initial) hold time of 2 s per slot.
    EXPECT_EQ(b->get_header_value("Retry-After"), "2");
    EXPECT_EQ(c2->get_header_value("Retry-After"), "4");
    EXPECT_FALSE(b->has_header("X-Patcher-Session"));

    // Asking again with the token keeps the place and echoes the token.
    const auto b_again =
        client.Get("/manifest", httplib::Headers{{"X-Patcher-Queue-Token", b_token}});
    // A request without the token would count as a newcomer and go to the back, so clients have to
    // send it with every attempt.
    EXPECT_EQ(b_again->status, 503);
    EXPECT_EQ(b_again->get_header_value("X-Patcher-Queue-Token"), b_token);
    EXPECT_EQ(b_again->get_header_value("X-Patcher-Queue-Position"), "1");

    // The kept session's own requests are served while others wait.
    const auto a_file = client.Get(
        "/file?path=Vornik.exe",
        httplib::Headers{{"X-Patcher-Session", session}, {"X-Patcher-Keep-Session", "1"}});
    ASSERT_EQ(a_file->status, 200);
    EXPECT_EQ(a_file->get_header_value("X-Patcher-Session"), session);

    const auto released =
        client.Post("/release", httplib::Headers{{"X-Patcher-Session", session}}, "", "text/plain");
    EXPECT_EQ(released->status, 200);
    // The first release ended the session, so the second finds none: 404. Leaving the header out
    // altogether is a bad request: 400.
    EXPECT_EQ(
        client.Post("/release", httplib::Headers{{"X-Patcher-Session", session}}, "", "text/plain")
            ->status,
        404);
    EXPECT_EQ(client.Post("/release", "", "text/plain")->status, 400);

    // The freed slot belongs to the head of the queue.
    EXPECT_EQ(
        client.Get("/file?path=Vornik.exe", httplib::Headers{{"X-Patcher-Queue-Token", c_token}})
            ->status,
        503);
    // This session is not kept, so its slot is free again as soon as the answer has gone out. That
    // is why the next in line gets in with the very next request.
    const auto b_in = client.Get("/manifest", httplib::Headers{{"X-Patcher-Queue-Token", b_token}});
    EXPECT_EQ(b_in->status, 200);
    EXPECT_EQ(
        client.Get("/file?path=Vornik.exe", httplib::Headers{{"X-Patcher-Queue-Token", c_token}})
            ->status,
        200);

    EXPECT_EQ(server.gate_counts().sessions, 0u);

    // Lines are written as answers finish, so requests on parallel connections may swap places.
    const auto lines = server.log(11);
    ASSERT_EQ(lines.size(), 11u);
    // Two lines match: the first busy answer to b and its second attempt, both at place 1. The
    // other waiting client asks for /file, so its lines do not count. Each busy answer is logged
    // with its 12-byte body and with OK, because it went out whole.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find("\"GET /manifest HTTP/1.1\" 503 12 ") !=
                                           std::string::npos &&
                                       l.ends_with(" OK queue=1");
                            }),
              2);
}

TEST_F(ServerTest, KeptSessionEndsAfterTheIdleTimeout) {
    ServerConfig c = config();
    c.max_sessions = 1;
    c.idle_timeout = 30s;
    Harness server(c);
    auto client = server.client();
    ASSERT_EQ(client.Get("/manifest", httplib::Headers{{"X-Patcher-Keep-Session", "1"}})->status,
              200);
    // One second short of the limit the session still holds its slot. One more second makes
    // exactly 30, and that is enough: the timeout is reached at its value, not only past it. The
    // waiting client keeps its place meanwhile.
    server.advance(29s);
    const auto waiting = client.Get("/manifest");
    ASSERT_EQ(waiting->status, 503);
    server.advance(1s);
    const auto in = client.Get(
        "/manifest", httplib::Headers{{"X-Patcher-Queue-Token",
                                       waiting->get_header_value("X-Patcher-Queue-Token")}});
    EXPECT_EQ(in->status, 200);
}

TEST_F(ServerTest, SlotIsHeldUntilTheBodyHasBeenSent) {
    // Large enough that the body cannot sit whole in the loopback socket buffers.
    test::write_file(root() / "Data/huge.bin", random_bytes(24 << 20, 9));
    ServerConfig c = config();
    c.max_sessions = 1;
    Harness server(c);

    // A client that asks for the whole bundle and then reads nothing.
    const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /bundle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    ASSERT_EQ(::send(sock, request.data(), request.size(), 0),
              static_cast<ssize_t>(request.size()));
    char status[12] = {};
    // Receiving the start of the answer proves that the request has been admitted and is being
    // answered. Nothing more is read, so the rest of the 24 MiB file fills the socket buffers and
    // the server cannot finish.
    ASSERT_EQ(::recv(sock, status, sizeof status, MSG_WAITALL), 12);
    EXPECT_EQ(std::string(status, 12), "HTTP/1.1 200");

    auto client = server.client();
    const auto busy = client.Get("/manifest");
    ASSERT_TRUE(busy);
    // The headers went out long ago, yet the slot is still taken. Freeing it when the answer
    // starts would let any number of slow downloads run at once.
    EXPECT_EQ(busy->status, 503);
    const std::string token = busy->get_header_value("X-Patcher-Queue-Token");

    // The stalled client goes away: its slot comes back once the server notices.
    ::close(sock);
    int status_now = 0;
    // Up to 100 attempts, 50 ms apart, so about 5 s for the server to notice that the connection
    // is gone. Each attempt sends the token again, which keeps this client at the head of the
    // queue.
    for (int i = 0; i < 100 && status_now != 200; ++i) {
        std::this_thread::sleep_for(50ms);
        status_now =
            client.Get("/manifest", httplib::Headers{{"X-Patcher-Queue-Token", token}})->status;
    }
    EXPECT_EQ(status_now, 200);
}

// nginx's "combined" layout, then the request time and whether the answer went out whole.
TEST_F(ServerTest, AccessLogHasOneCombinedLinePerRequest) {
    Harness server(config());
    auto client = server.client();
    client.Get("/manifest",
               httplib::Headers{{"User-Agent", "probe \"1\"\\x"}, {"Referer", "http://site/"}});
    client.Get("/file?path=Data%2Fbig.bin", httplib::Headers{{"Range", "bytes=100-"}});
    client.Get("/file?path=..%2Fsecret.txt");
    auto lines = server.log(3);
    ASSERT_EQ(lines.size(), 3u);
    // The two pieces are joined into one pattern: the combined layout first, then the seconds with
    // three decimals, the outcome and, where the request had one, its range.
    const std::regex shape(
        R"(127\.0\.0\.1 - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] "GET \S+ HTTP/1\.1" \d{3} \d+ )"
        R"("[^"]*" "[^"]*" \d+\.\d{3} OK( range=\S+)?)");
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    // The lines may have been written in another order than the requests were made. Sorting from
    // the first quote on leaves out address and time and compares the requests: "..%2F" sorts
    // before "Data", and /file before /manifest.
    std::sort(lines.begin(), lines.end(), [](const std::string& a, const std::string& b) {
        return a.substr(a.find('"')) < b.substr(b.find('"'));
    });
    EXPECT_NE(
        lines[0].find(R"("GET /file?path=..%2Fsecret.txt HTTP/1.1" 404 13 "-" "cpp-httplib/)"),
        std::string::npos)
        << lines[0];
    // 600,000 bytes less the first 100 leave 599,900: the log counts the bytes of the body sent,
    // not the size of the file. In the line before, 13 is the length of "No such file" with its
    // line end.
    EXPECT_NE(lines[1].find(R"("GET /file?path=Data%2Fbig.bin HTTP/1.1" 206 599900 "-" )"),
              std::string::npos)
        << lines[1];
    EXPECT_TRUE(lines[1].ends_with(" OK range=bytes=100-")) << lines[1];
    // Quotes and backslashes in what the client sent are escaped as nginx escapes them.
    EXPECT_NE(lines[2].find(R"("GET /manifest HTTP/1.1" 200 )"), std::string::npos) << lines[2];
    EXPECT_NE(lines[2].find(R"( "http://site/" "probe \x221\x22\x5Cx" )"), std::string::npos)
        << lines[2];
}

// A client that goes away mid-answer: the line says how much went out of how much, and CUT.
TEST_F(ServerTest, AccessLogMarksACutTransfer) {
    test::write_file(root() / "Data/huge.bin", random_bytes(24 << 20, 9));
    Harness server(config());
    {
        // The block ends the connection: the destructor closes the socket after 12 bytes of the
        // answer have been read, while most of the 24 MiB is still to be sent.
        RawConnection raw(server.port());
        ASSERT_TRUE(raw.send("GET /file?path=Data%2Fhuge.bin HTTP/1.0\r\n\r\n"));
        char head[12];
        ASSERT_EQ(::recv(raw.fd(), head, sizeof head, MSG_WAITALL), 12);
    }
    const auto lines = server.log(1);
    ASSERT_EQ(lines.size(), 1u);
    const std::regex cut(
        R"(.* "GET /file\?path=Data%2Fhuge\.bin HTTP/1\.0" 200 (\d+) "-" "-" \d+\.\d{3} CUT length=(\d+))");
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[0], parts, cut)) << lines[0];
    // 24 << 20 is 25,165,824. The first number is what went out before the connection broke and
    // varies from run to run, so it is only bounded; the second is the full length and has to be
    // exact.
    EXPECT_LT(std::stoull(parts[1]), 24u << 20);
    EXPECT_EQ(parts[2], std::to_string(24 << 20));
}

TEST_F(ServerTest, RequestsAreReadWithinTheirLimits) {
    struct Case {
        const char* name;
        std::string request;
        std::string status;  // the answer's status line
    };
    const std::string bundle_body = R"({"files": ["Vornik.exe", "Data/My File.txt"]})";
    const std::string post = "POST /bundle HTTP/1.1\r\nHost: x\r\nConnection: close\r\n";
    // What matters is when the answer comes. The declared length of 65 MiB is refused although
    // only one byte of body follows, and the broken JSON is refused after a few bytes although a
    // million were announced. In both cases the client sends no more, so a server that waited for
    // the rest would not answer in this way. A GET has a lower limit for its body: 2,000,000 bytes
    // are already too many.
    const Case cases[] = {
        {"chunked_bundle_request",
         post + "Transfer-Encoding: chunked\r\n\r\n" + chunked(bundle_body, 7), "HTTP/1.1 200 OK"},
        {"expect_continue",
         post + "Expect: 100-continue\r\nContent-Length: " + std::to_string(bundle_body.size()) +
             "\r\n\r\n" + bundle_body,
         "HTTP/1.1 100 Continue"},
        {"header_too_large",
         "GET /manifest HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(20'000, 'a') + "\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"declared_body_too_large",
         post + "Content-Length: " + std::to_string(65ull << 20) + "\r\n\r\n{",
         "HTTP/1.1 413 Payload Too Large"},
        {"body_on_a_get_too_large",
         "GET /manifest HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large"},
        {"invalid_json_refused_as_it_arrives",
         post + "Content-Length: 1000000\r\n\r\n{\"files\": [1", "HTTP/1.1 400 Bad Request"},
        {"broken_chunk_size", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n{}\r\n0\r\n\r\n",
         "HTTP/1.1 400 Bad Request"},
        {"not_http", "hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
    };
    Harness server(config());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawConnection connection(server.port());
        ASSERT_TRUE(connection.connected());
        // The result is ignored on purpose: the server may answer and close before it has taken
        // everything, and the answer is what the test is about.
        connection.send(c.request);
        const std::string answer = connection.read_all();
        EXPECT_EQ(status_line(answer), c.status) << answer.substr(0, 200);
    }
    // The 100 Continue is followed by the answer itself.
    RawConnection connection(server.port());
    // Picks the row by its index, so expect_continue has to stay second in the table. The body
    // goes out together with the headers, without waiting for the interim answer.
    connection.send(cases[1].request);
    const std::string answer = connection.read_all();
    // The stream holds two status lines. The search for the blank line starts at the second one,
    // and 4 is the length of that blank line's "\r\n\r\n"; starting at the beginning would find
    // the end of the interim answer instead.
    const auto second = answer.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(second, std::string::npos);
    EXPECT_EQ(test::read_zip(answer.substr(answer.find("\r\n\r\n", second) + 4), true),
              members_of({"Vornik.exe", "Data/My File.txt"}));
}

TEST_F(ServerTest, OversizedChunkedBodyIsRefusedOnceItPassesTheLimit) {
    Harness server(config());
    RawConnection connection(server.port());
    ASSERT_TRUE(
        connection.send("POST /bundle HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "c\r\n{\"files\": [\"\r\n"));
    // Valid JSON so far, then a name that never ends: the parser holds at most a few KiB of it,
    // and the size limit ends the request.
    const std::string piece = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
    // Each piece is a chunk of 0x100000 bytes, 1 MiB, with its size written in hexadecimal. The
    // loop stops when the server closes the connection, or after 200 MiB if it never does.
    std::size_t sent = 0;
    while (sent < (200u << 20) && connection.send(piece)) sent += 0x100000;
    // The count includes bytes that were taken by the socket buffers but not read by the server,
    // so it may pass 64 MiB somewhat; 100 MiB leaves room for that.
    EXPECT_LT(sent, 100u << 20) << "the server kept reading past its 64 MiB limit";
    EXPECT_EQ(status_line(connection.read_all()), "HTTP/1.1 413 Payload Too Large");
}

TEST_F(ServerTest, StalledAndIdleConnectionsAreClosedAndHoldUpNobody) {
    ServerConfig c = config();
    // Three separate limits, one for each stage a connection can be stuck in. All are short here
    // so that the stalled connections end within the test.
    c.header_timeout = 300ms;
    c.body_timeout = 300ms;
    c.keep_alive_timeout = 300ms;
    Harness server(c);

    // Hundreds of connections that send nothing, half a header, or half a body.
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawConnection>(server.port()));
        ASSERT_TRUE(idle.back()->connected());
        // The remainder picks the kind, which makes 100 of each: 0 sends nothing, 1 stops inside
        // the headers, 2 sends complete headers and one byte of a body of 100.
        if (i % 3 == 1) idle.back()->send("GET /manifest HTTP/1.1\r\nHost:");
        if (i % 3 == 2)
            idle.back()->send("POST /bundle HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{");
    }
    // Honest clients are served meanwhile.
    auto client = server.client();
    for (int i = 0; i < 20; ++i) {
        const auto res = client.Get("/file?path=Vornik.exe");
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    // Each stage's limit ends the stalled ones; the half bodies are logged as 408.
    for (int i = 0; i < 300; i += 25) {
        // Looks at 12 of the 300. As 25 leaves a remainder of 1 when divided by 3, the steps go
        // through the three kinds in turn: 0 sent nothing, 25 half a header, 50 half a body.
        // closed_by_server() would be false if any answer had arrived, so the 408 exists only in
        // the log, with 0 bytes sent.
        SCOPED_TRACE(i);
        EXPECT_TRUE(idle[i]->closed_by_server());
    }
    // One line for each of the 20 downloads and one for each of the 100 half bodies.
    const auto lines = server.log(20 + 100);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) {
                                return l.find(" \"POST /bundle HTTP/1.1\" 408 0 ") !=
                                       std::string::npos;
                            }),
              100);
}

TEST_F(ServerTest, KeptAliveConnectionsServeRequestsInTurn) {
    Harness server(config());
    RawConnection connection(server.port());
    // Two requests sent at once, then a third that closes.
    connection.send(
        "GET /file?path=Data%2FMy+File.txt HTTP/1.1\r\nHost: x\r\n\r\n"
        "GET /file?path=Data%2FMy+File.txt HTTP/1.1\r\nHost: x\r\nRange: bytes=6-\r\n\r\n");
    // Only this request asks for the connection to be closed. Without that, read_all() would go on
    // until the server's idle limit or its own 10 s timeout.
    connection.send("GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string answer = connection.read_all();
    const std::regex status(R"(HTTP/1\.1 (\d{3}) )");
    std::vector<std::string> statuses;
    for (auto it = std::sregex_iterator(answer.begin(), answer.end(), status);
         it != std::sregex_iterator(); ++it)
        statuses.push_back((*it)[1]);
    // The statuses are collected in the order they appear on the wire. A client matches answers to
    // requests by order alone, so requests sent together must not be answered out of turn.
    EXPECT_EQ(statuses, (std::vector<std::string>{"200", "206", "404"}));
    EXPECT_NE(answer.find("\r\n\r\nhello world"), std::string::npos);
    EXPECT_NE(answer.find("\r\n\r\nworld"), std::string::npos);
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreClosedOnArrival) {
    ServerConfig c = config();
    c.max_connections = 40;
    Harness server(c);
    std::vector<std::unique_ptr<RawConnection>> held;
    // These send nothing and are still counted: the limit is on open connections, not on requests
    // being served.
    for (int i = 0; i < 40; ++i) held.push_back(std::make_unique<RawConnection>(server.port()));
    // One more: accepted by the kernel, closed by the server without a word.
    RawConnection extra(server.port());
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.closed_by_server());
    // Room again once some go away.
    held.resize(30);
    // Shrinking the vector destroys ten connections, and their destructors close the sockets. The
    // pause gives the server time to notice before the next client arrives.
    std::this_thread::sleep_for(200ms);
    const auto res = server.client().Get("/manifest");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
}

// Health and metrics ----------------------------------------------------------------------------

// A scrape in Prometheus' text format, checked line by line: every sample of a metric that was
// declared with # TYPE, as "name{labels} value". Samples by their full name with labels.
std::map<std::string, double> read_metrics(const std::string& text) {
    std::map<std::string, double> samples;
    std::set<std::string> declared;
    const std::regex type(R"(# TYPE ([a-z_]+) (counter|gauge|histogram))");
    const std::regex help(R"(# HELP [a-z_]+ .+)");
    // Labels are optional, and a label value may hold neither a quote nor a backslash. The groups
    // used later are the name, the labels with their braces, and the value.
    const std::regex sample(
        R"(([a-z_]+)(\{[a-z_]+="[^"\\]*"(,[a-z_]+="[^"\\]*")*\})? (-?[0-9.e+]+))");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, type)) {
            declared.insert(m[1]);
        } else if (std::regex_match(line, m, sample)) {
            std::string base = m[1];
            for (const char* suffix : {"_bucket", "_sum", "_count"}) {
                // A histogram is declared once under its plain name but sampled under three longer
                // ones. patch_server_queue_wait_seconds_bucket is not declared, so its suffix is
                // dropped and the declared name remains. A metric that is declared with such an
                // ending keeps it.
                if (!declared.contains(base) && base.ends_with(suffix))
                    base.resize(base.size() - std::strlen(suffix));
            }
            EXPECT_TRUE(declared.contains(base)) << "no # TYPE before " << line;
            // The key is the name directly followed by the labels as written, so a lookup has to
            // give them in the same order. Without labels the second group is empty and the key is
            // just the name.
            samples[m[1].str() + m[2].str()] = std::stod(m[4]);
        } else {
            // Whatever is neither a declaration nor a sample must be a help line; an empty line
            // fails as well.
            EXPECT_TRUE(std::regex_match(line, help)) << "not in the text format: " << line;
        }
    }
    return samples;
}

// Probes never take a slot, wait in the queue, need the token or get a session.
TEST_F(ServerTest, HealthzAnswersOutsideTheTokenTheQueueAndTheSessions) {
    ServerConfig c = config();
    c.token = TOKEN;
    c.max_sessions = 1;
    Harness server(c);
    auto client = server.client();
    const httplib::Headers token{{"X-Patcher-Token", TOKEN}};
    httplib::Headers kept = token;
    kept.emplace("X-Patcher-Keep-Session", "1");
    ASSERT_EQ(client.Get("/manifest", kept)->status, 200);  // holds the only slot
    // Puts one client in the queue, so the probe below would have to wait behind it if it were
    // treated like other requests. The request without the token is turned away before the queue
    // and leaves no place behind.
    ASSERT_EQ(client.Get("/manifest", token)->status, 503);
    EXPECT_EQ(client.Get("/manifest")->status, 401);

    const auto health = client.Get("/healthz");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(health->body),
              (nlohmann::json{{"status", "ok"}, {"files", files_.size()}}));
    EXPECT_FALSE(health->has_header("X-Patcher-Session"));
    EXPECT_FALSE(health->has_header("X-Patcher-Queue-Token"));
    // One session and one waiting client, the same as before the probe: it neither took a slot nor
    // joined the queue.
    EXPECT_EQ(server.gate_counts().sessions, 1u);
    EXPECT_EQ(server.gate_counts().queued, 1u);

    // A folder that is gone can be served no more.
    fs::remove_all(root());
    // The folder is checked at the time of the probe, so a server that started well still reports
    // the loss.
    const auto gone = client.Get("/healthz");
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->status, 503);
    EXPECT_EQ(nlohmann::json::parse(gone->body)["reason"], "the published folder is gone");
}

TEST(ServerHealth, FollowsRedisAwayAndBack) {
    test::TempDir dir;
    dir.write("client/a.txt", "a");
    test::RedisServer redis(dir.path() / "redis");
    if (!redis.started()) GTEST_SKIP() << redis.why();
    ::signal(SIGPIPE,
             SIG_IGN);  // as patch-server does: a Redis gone away is an error, not a signal
    ServerConfig c;
    c.root = dir.path() / "client";
    c.redis = parse_redis_url(redis.url());
    c.metrics_listen = ListenAddress{"127.0.0.1", 0};
    Harness server(c, true);
    // Probes and scrapes use the metrics port, while the manifest request further down goes to the
    // main one.
    httplib::Client probe("127.0.0.1", server.metrics_port());
    // No answer at all becomes status 0 with an empty document, so the comparison fails with a
    // readable message and a missing result is not dereferenced.
    const auto health = [&] {
        const auto res = probe.Get("/healthz");
        return res ? std::pair{res->status, nlohmann::json::parse(res->body)}
                   : std::pair{0, nlohmann::json()};
    };
    EXPECT_EQ(health(),
              std::pair(200, nlohmann::json{{"status", "ok"}, {"files", 1}, {"redis", "up"}}));

    redis.stop();
    // The number of files is still reported because it does not come from Redis. Only the state of
    // Redis, the overall status and the reason change.
    EXPECT_EQ(health(), std::pair(503, nlohmann::json{{"status", "unavailable"},
                                                      {"files", 1},
                                                      {"redis", "down"},
                                                      {"reason", "Redis unavailable"}}));
    EXPECT_EQ(server.client().Get("/manifest")->status, 503);  // clients wait meanwhile
    const auto scrape = read_metrics(probe.Get("/metrics")->body);
    EXPECT_EQ(scrape.at("patch_server_redis_up"), 0);
    EXPECT_GE(scrape.at("patch_server_redis_errors_total"), 2);
    EXPECT_FALSE(scrape.contains("patch_server_sessions"));  // not guessed while Redis is away

    redis.start();
    ASSERT_TRUE(redis.started()) << redis.why();
    bool back = false;
    // The server returns to Redis by itself, but not necessarily on the first attempt, so the
    // probe is repeated for about 5 s before the test gives up.
    for (int i = 0; i < 100 && !back; ++i) {
        std::this_thread::sleep_for(50ms);
        back = health().first == 200;
    }
    EXPECT_TRUE(back);
    EXPECT_EQ(read_metrics(probe.Get("/metrics")->body).at("patch_server_redis_up"), 1);
}

// Counters are for the operator: never open to anyone by default.
TEST_F(ServerTest, MetricsNeedTheTokenOrTheirOwnListener) {
    {
        // With neither a token nor a listener, the path answers like an unknown one, and a metrics
        // port of 0 means there is no such listener.
        Harness open_server(config());
        EXPECT_EQ(open_server.client().Get("/metrics")->status, 404);
        EXPECT_EQ(open_server.metrics_port(), 0);
    }
    {
        ServerConfig c = config();
        c.token = TOKEN;
        Harness server(c);
        auto client = server.client();
        EXPECT_EQ(client.Get("/metrics")->status, 401);
        const auto scrape = client.Get("/metrics", httplib::Headers{{"X-Patcher-Token", TOKEN}});
        ASSERT_TRUE(scrape);
        EXPECT_EQ(scrape->status, 200);
        EXPECT_EQ(scrape->get_header_value("Content-Type"),
                  "text/plain; version=0.0.4; charset=utf-8");
        EXPECT_EQ(read_metrics(scrape->body).at("patch_server_catalog_files"), files_.size());
    }
    ServerConfig c = config();
    c.token = TOKEN;
    c.metrics_listen = ListenAddress{"127.0.0.1", 0};
    Harness server(c);
    // A token is set, yet the scrape sends none: on its own listener, the address it listens on
    // decides who can reach the metrics.
    httplib::Client scraper("127.0.0.1", server.metrics_port());
    const auto scrape = scraper.Get("/metrics");
    ASSERT_TRUE(scrape);
    EXPECT_EQ(scrape->status, 200);
    EXPECT_EQ(scraper.Get("/manifest")->status, 404);  // that port serves nothing else
}

// Probes and scrapes describe one moment of one process: no cache in front may keep or share
// them, on either listener, nor the metrics listener's refusals.
TEST_F(ServerTest, HealthAndMetricsAreKeptByNoCache) {
    ServerConfig c = config();
    c.token = TOKEN;
    c.metrics_listen = ListenAddress{"127.0.0.1", 0};
    Harness server(c);
    const httplib::Headers token{{"X-Patcher-Token", TOKEN}};
    struct Case {
        const char* name;
        bool metrics_port;
        const char* target;
        bool with_token;
        int status;
    };
    const Case cases[] = {
        {"healthz", false, "/healthz", false, 200},
        {"metrics behind the token", false, "/metrics", true, 200},
        {"metrics without the token", false, "/metrics", false, 401},
        {"healthz on the metrics port", true, "/healthz", false, 200},
        {"metrics on the metrics port", true, "/metrics", false, 200},
        {"anything else on the metrics port", true, "/manifest", false, 404},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        httplib::Client client("127.0.0.1", k.metrics_port ? server.metrics_port() : server.port());
        const auto res = client.Get(k.target, k.with_token ? token : httplib::Headers{});
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, k.status);
        // Exactly one header: a general rule and a route that both added one would send two, and
        // the value read below would not show it.
        EXPECT_EQ(res->get_header_value_count("Cache-Control"), 1u);
        EXPECT_EQ(res->get_header_value("Cache-Control"), "private, no-store");
    }
}

// 200 clients download through 4 slots, polling their place; scrapes on the metrics port are
// answered all the while, never queued, and show the counts moving to their final values.
TEST_F(ServerTest, MetricsMoveAs200ClientsDownloadAndScrapesAreNeverQueued) {
    ServerConfig c = config();
    c.max_sessions = 4;
    c.metrics_listen = ListenAddress{"127.0.0.1", 0};
    // Runs on the real clock because waiting times are measured here. On the hand-moved one no
    // time would pass, and the sum of the waits checked at the end would stay at 0.
    Harness server(c, true);
    constexpr int CLIENTS = 200;
    const std::uint64_t size = files_.at("Data/big.bin").size();

    std::atomic<int> done{0};
    std::atomic<int> failures{0};
    // The threads are created one by one but wait here, so the 200 requests meet at the 4 slots
    // and a queue is sure to form.
    std::latch go(1);  // they all arrive at once
    std::vector<std::thread> clients;
    for (int i = 0; i < CLIENTS; ++i) {
        clients.emplace_back([&] {
            auto client = server.client();
            go.wait();
            httplib::Headers headers;
            // With a pause of 10 ms after each busy answer, this allows at least 30 s of polling
            // before a client counts as failed.
            for (int attempt = 0; attempt < 3000; ++attempt) {
                const auto res = client.Get("/file?path=Data%2Fbig.bin", headers);
                if (res && res->status == 200 && res->body.size() == size) {
                    ++done;
                    return;
                }
                // Anything but a full download or a busy answer is a failure and ends this client
                // at once. Each thread raises exactly one of the two counters, done or failures,
                // which is what lets the scraping loop end.
                if (!res || res->status != 503) break;
                // Replaces the headers each time, so that just the latest token is sent; without
                // it every attempt would start again at the back.
                headers = {
                    {"X-Patcher-Queue-Token", res->get_header_value("X-Patcher-Queue-Token")}};
                std::this_thread::sleep_for(10ms);
            }
            ++failures;
        });
    }
    httplib::Client scraper("127.0.0.1", server.metrics_port());
    const std::string file_200 =
        R"(patch_server_requests_total{method="GET",route="/file",status="200"})";
    std::vector<double> completed;
    double most_queued = 0;
    int scrapes_refused = 0;
    go.count_down();
    while (done + failures < CLIENTS) {
        const auto res = scraper.Get("/metrics");
        if (!res || res->status != 200 || res->has_header("X-Patcher-Queue-Position")) {
            ++scrapes_refused;
        } else {
            const auto values = read_metrics(res->body);
            // The series for finished downloads may not be there yet in an early scrape, and that
            // counts as 0.
            completed.push_back(values.contains(file_200) ? values.at(file_200) : 0);
            most_queued = std::max(most_queued, values.at("patch_server_queue_length"));
            EXPECT_LE(values.at("patch_server_sessions"), 4);
        }
        std::this_thread::sleep_for(5ms);
    }
    for (std::thread& t : clients) t.join();
    ASSERT_EQ(done, CLIENTS);
    EXPECT_EQ(scrapes_refused, 0);
    // A counter may only grow, so the values have to be in order as they were scraped. At least
    // one of them must lie strictly between 0 and 200; otherwise no scrape caught the downloads
    // while they were running.
    EXPECT_TRUE(std::is_sorted(completed.begin(), completed.end()));
    EXPECT_TRUE(std::any_of(completed.begin(), completed.end(), [](double v) {
        return v > 0 && v < CLIENTS;
    })) << "no scrape saw the downloads under way";
    EXPECT_GT(most_queued, 0);

    const auto last = read_metrics(scraper.Get("/metrics")->body);
    EXPECT_EQ(last.at(file_200), CLIENTS);
    // A lower bound of 200 times 600,000 bytes, so 120,000,000. The bodies of the busy answers on
    // the same route may add to it.
    EXPECT_GE(last.at(R"(patch_server_sent_bytes_total{method="GET",route="/file"})"),
              double(CLIENTS * size));
    // No client sends a session or asks to keep one, so each admission opens a new session: 200 in
    // all.
    EXPECT_EQ(last.at(R"(patch_server_admissions_total{session="new"})"), CLIENTS);
    EXPECT_GT(last.at("patch_server_busy_answers_total"), 0);
    // The two counters can be compared because only /file was asked for on the main port; a busy
    // answer on another route would be in the second and not in the first.
    EXPECT_EQ(last.at(R"(patch_server_requests_total{method="GET",route="/file",status="503"})"),
              last.at("patch_server_busy_answers_total"));
    // Every client that waited shows in the histogram; the quick ones came in at once.
    EXPECT_GT(last.at("patch_server_queue_wait_seconds_count"), 0);
    EXPECT_LE(last.at("patch_server_queue_wait_seconds_count"), CLIENTS);
    // Histogram buckets are cumulative, so the last one, without an upper limit, holds every wait
    // that was counted.
    EXPECT_EQ(last.at(R"(patch_server_queue_wait_seconds_bucket{le="+Inf"})"),
              last.at("patch_server_queue_wait_seconds_count"));
    EXPECT_GT(last.at("patch_server_queue_wait_seconds_sum"), 0);
    EXPECT_EQ(last.at("patch_server_queue_length"), 0);
    EXPECT_EQ(last.at("patch_server_sessions"), 0);
}

// A bundle counts as built when laid out, and as sent, whole or cut, when its answer ends.
TEST_F(ServerTest, MetricsCountBundlesAndTheirDuration) {
    ServerConfig c = config();
    c.metrics_listen = ListenAddress{"127.0.0.1", 0};
    Harness server(c);
    auto client = server.client();
    ASSERT_EQ(
        client
            .Post("/bundle", R"({"files": ["Vornik.exe", "Data/My File.txt"]})", "application/json")
            ->status,
        200);
    ASSERT_EQ(client.Get("/bundle")->status, 200);
    // Sent bundles are counted when the answer ends, which may be after the client has read the
    // last byte. Waiting for both log lines keeps the scrape from coming too early.
    server.log(2);
    const auto values =
        read_metrics(httplib::Client("127.0.0.1", server.metrics_port()).Get("/metrics")->body);
    EXPECT_EQ(values.at("patch_server_bundles_built_total"), 2);
    // Two files in the first bundle and the whole folder of five in the second: 7.
    EXPECT_EQ(values.at("patch_server_bundle_files_total"), 2 + files_.size());
    EXPECT_EQ(values.at(R"(patch_server_bundles_sent_total{outcome="whole"})"), 2);
    EXPECT_EQ(values.at(R"(patch_server_bundles_sent_total{outcome="cut"})"), 0);
    EXPECT_EQ(values.at("patch_server_bundle_seconds_count"), 2);
    EXPECT_EQ(
        values.at(R"(patch_server_requests_total{method="POST",route="/bundle",status="200"})"), 1);
    // The compiler joins the two raw strings and the version macro between them into one key, so
    // the label has to match the version this test was built with.
    EXPECT_EQ(values.at(R"(patch_server_build_info{version=")" PATCHER_VERSION R"("})"), 1);
}

}  // namespace
}  // namespace patcher::server
