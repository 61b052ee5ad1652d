// Signed releases end to end. patcher-client-test-keys is patcher-client as a site builds it with
// PATCHER_TRUSTED_KEYS: it trusts the key that the build generated with patch-server
// --generate-key. It runs against patch-server, against patch-server behind a man in the middle
// that changes what passes, and against a static export served by nginx from a mirror that
// changes what it serves.
#include <gtest/gtest.h>
#include <httplib.h>

#include <boost/algorithm/string/predicate.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/signed_document.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tree = std::map<std::string, std::string>;

const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";
const fs::path PLAIN_CLIENT = fs::path(PATCHER_BIN_DIR) / "patcher-client";
const fs::path SIGNED_CLIENT =
    fs::path(PATCHER_TEST_KEYS_DIR).parent_path() / "patcher-client-test-keys";
const fs::path BUILD_KEY = fs::path(PATCHER_TEST_KEYS_DIR) / "release-signing.pem";
// libfaketime moves a process's clock (the faketime package).
const fs::path FAKETIME_LIBRARY = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

// The words before a program for /usr/bin/env that start it with its clock days behind. env
// execs the program itself, so that the process a test stops is the program. Under the address
// sanitizer the preloaded library comes before its runtime, which it then has to accept.
std::vector<std::string> clock_behind(int days) {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=" + FAKETIME_LIBRARY.string(), "FAKETIME=-" + std::to_string(days) + "d",
            "FAKETIME_DONT_FAKE_MONOTONIC=1",
            "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") +
                "verify_asan_link_order=0"};
}
const std::vector<std::string> EVERY_MODE{"hybrid", "manifest", "fullbundle"};

// Release n of the client: pack.bin is large enough for a chunk index at the size the servers
// here are given.
Tree release(int n) {
    return {{"Vornik.exe", "MZ release " + std::to_string(n)},
            {"Data/pack.bin", random_bytes(300'000, static_cast<std::uint64_t>(n))},
            {"Data/notes.txt", "notes of release " + std::to_string(n) + "\n"},
            {"Config/TesselPref.cfg", "defaults\n"}};
}
const Tree EVIL{{"Vornik.exe", "MZ evil"},
                {"Data/pack.bin", random_bytes(300'000, 99)},
                {"Data/notes.txt", "evil notes\n"},
                {"Config/TesselPref.cfg", "defaults\n"}};

Tree without_player_files(Tree tree) {
    tree.erase("Config/TesselPref.cfg");
    return tree;
}

// Path to SHA-256, as digest_tree gives a folder's: short in failure messages.
Tree digests_of(const Tree& files) {
    Tree digests;
    for (const auto& [path, content] : files) digests[path] = sha256_hex(content);
    return digests;
}

std::string zip_of(const Tree& files, const Tree& extra = {}) {
    std::vector<ZipMember> members;
    for (const auto& [path, content] : files) members.push_back({path, content});
    for (const auto& [path, content] : extra) members.push_back({path, content});
    return make_zip(members);
}

// The release version a document names (unverified: what a server or export wrote).
std::uint64_t version_in(const std::string& document) {
    return engine::read_release_payload(engine::read_signed_document(document, "d").payload)
        .version;
}

// The document with its payload's version raised, its signatures kept.
std::string with_raised_version(const std::string& document) {
    json outer = json::parse(document);
    json payload = json::parse(*engine::base64_decode(outer["signed"].get<std::string>()));
    payload["version"] = payload["version"].get<std::uint64_t>() + 1;
    outer["signed"] = engine::base64_encode(payload.dump());
    return outer.dump();
}

std::string sign_release(const std::string& manifest, const engine::PrivateKey& key,
                         std::uint64_t version) {
    engine::ReleaseRecord release;
    release.version = version;
    release.expires = std::time(nullptr) + 86400;
    release.manifest_sha256 = sha256_hex(manifest);
    release.manifest_size = manifest.size();
    return engine::sign_document(engine::DocumentKind::release, engine::release_payload(release),
                                 {&key});
}

std::string get(int port, const std::string& path) {
    httplib::Client client("127.0.0.1", port);
    const httplib::Result result = client.Get(path);
    if (!result || result->status != 200) throw std::runtime_error("GET " + path + " failed");
    return result->body;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A man in the middle: every request goes on to patch-server, and the answer comes back
// changed as the test says.
class TamperingProxy {
  public:
    using Tamper = std::function<void(const RecordedRequest&, ScriptedReply&)>;

    TamperingProxy() {
        server_.set_handler([this](const RecordedRequest& request) { return forward(request); });
    }
    void aim(int upstream, Tamper tamper) {
        std::lock_guard lock(mutex_);
        upstream_ = upstream;
        tamper_ = std::move(tamper);
    }
    std::string url() const { return server_.url(); }

  private:
    ScriptedReply forward(const RecordedRequest& request) {
        int upstream = 0;
        Tamper tamper;
        {
            std::lock_guard lock(mutex_);
            upstream = upstream_;
            tamper = tamper_;
        }
        httplib::Client client("127.0.0.1", upstream);
        client.set_read_timeout(120, 0);
        httplib::Headers headers;
        // The answers are read and changed as text: the proxy asks for them unencoded.
        for (const auto& [name, value] : request.headers) {
            if (!boost::iequals(name, "Host") && !boost::iequals(name, "Content-Length") &&
                !boost::iequals(name, "Connection") && !boost::iequals(name, "Accept-Encoding"))
                headers.emplace(name, value);
        }
        const httplib::Result result =
            request.method == "POST"
                ? client.Post(request.target, headers, request.body,
                              request.header("Content-Type").value_or("application/json"))
                : client.Get(request.target, headers);
        if (!result) return ScriptedReply::status_only(502, "Bad Gateway");
        ScriptedReply reply;
        reply.status = result->status;
        reply.reason = result->reason;
        reply.body = result->body;
        for (const auto& [name, value] : result->headers) {
            if (!boost::iequals(name, "Content-Length") && !boost::iequals(name, "Connection") &&
                !boost::iequals(name, "Transfer-Encoding"))
                reply.headers.emplace_back(name, value);
        }
        if (tamper) tamper(request, reply);
        return reply;
    }

    std::mutex mutex_;
    int upstream_ = 0;
    Tamper tamper_;
    ScriptedServer server_;  // last: stops before the rest goes away
};

class SignedEndToEnd : public testing::Test {
  protected:
    SignedEndToEnd() {
        fs::create_directories(dir_.path() / "keys");
        fs::copy_file(BUILD_KEY, build_key());
        fs::permissions(build_key(), fs::perms(0600));
    }

    fs::path build_key() const { return dir_.path() / "keys/build.pem"; }
    fs::path published() const { return dir_.path() / "published"; }
    fs::path local() const { return dir_.path() / "local"; }

    // The folder keeps its identity: a running server holds it open.
    void publish(const Tree& files) const {
        fs::create_directories(published());
        for (const fs::directory_entry& entry : fs::directory_iterator(published()))
            fs::remove_all(entry.path());
        for (const auto& [path, content] : files) {
            fs::create_directories((published() / path).parent_path());
            write_file(published() / path, content);
        }
    }

    // patch-server on a free port; with back_days, its clock that many days behind.
    std::unique_ptr<ChildProcess> start_server(std::vector<std::string> extra, int back_days = 0) {
        std::vector<std::string> args = {"--root", published().string(), "--port",
                                         "0",      "--delta-min-size",   "100000"};
        args.insert(args.end(), extra.begin(), extra.end());
        if (back_days == 0) return std::make_unique<ChildProcess>(SERVER, args);
        args.insert(args.begin(), SERVER.string());
        const std::vector<std::string> behind = clock_behind(back_days);
        args.insert(args.begin(), behind.begin(), behind.end());
        return std::make_unique<ChildProcess>("/usr/bin/env", args);
    }

    ProcessResult client(const std::string& url, const std::string& mode,
                         const fs::path& program = SIGNED_CLIENT) const {
        fs::create_directories(local());
        return run_process(
            program, {"--server", url, "--root", local().string(), "--mode", mode, "--token", ""});
    }

    // A new key file, and its public key as --generate-key prints it.
    std::string new_key(const std::string& name) const {
        const ProcessResult made =
            run_process(SERVER, {"--generate-key", (dir_.path() / "keys" / name).string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        std::string text = made.out;
        while (!text.empty() && text.back() == '\n') text.pop_back();
        return text;
    }
    fs::path key_file(const std::string& name) const { return dir_.path() / "keys" / name; }

    TempDir dir_;
};

TEST_F(SignedEndToEnd, ABuildWithTrustedKeysInstallsOnlySignedReleasesInEveryMode) {
    publish(release(2));
    auto signing = start_server({"--signing-key", build_key().string()});
    const std::string signed_url = "http://127.0.0.1:" + std::to_string(signing->listening_port());
    for (const std::string& mode : EVERY_MODE) {
        SCOPED_TRACE(mode);
        fs::remove_all(local());
        const ProcessResult result = client(signed_url, mode);
        ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
        EXPECT_TRUE(contains(result.out, "Signed release ")) << result.out;
        EXPECT_EQ(without_player_files(snapshot_tree(local())), without_player_files(release(2)));
    }
    // The build's own patcher-client (no keys) patches from a signing server as it always did.
    fs::remove_all(local());
    const ProcessResult plain = client(signed_url, "hybrid", PLAIN_CLIENT);
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_FALSE(contains(plain.out, "Signed release")) << plain.out;

    auto unsigned_server = start_server({});
    const std::string unsigned_url =
        "http://127.0.0.1:" + std::to_string(unsigned_server->listening_port());
    for (const std::string& mode : EVERY_MODE) {
        fs::remove_all(local());
        const ProcessResult refused = client(unsigned_url, mode);
        EXPECT_EQ(refused.exit_code, 1) << mode;
        EXPECT_EQ(refused.err, "Patching failed: The server publishes no signed release (" +
                                   unsigned_url +
                                   "/manifest.sig is missing); this patcher installs only signed "
                                   "releases\n");
        EXPECT_TRUE(snapshot_tree(local()).empty()) << mode;
    }
    signing->signal(SIGTERM);
    EXPECT_EQ(signing->wait(), 0);
    // One release document for each run of the signing client; none for the plain one.
    const std::vector<std::string> log = signing->out_lines();
    EXPECT_EQ(
        std::count_if(log.begin(), log.end(),
                      [](const std::string& line) { return contains(line, "GET /manifest.sig "); }),
        3);
}

TEST_F(SignedEndToEnd, TheReleaseVersionOnlyGrowsAcrossRestartsReloadsAndExports) {
    publish(release(1));
    const std::vector<std::string> signing = {"--signing-key", build_key().string()};
    std::uint64_t first = 0;
    {
        auto server = start_server(signing);
        first = version_in(get(server->listening_port(), "/manifest.sig"));
    }
    auto server = start_server(signing);
    const int port = server->listening_port();
    EXPECT_EQ(version_in(get(port, "/manifest.sig")), first) << "same manifest, same version";
    write_file(published() / "Data/notes.txt", "changed\n");
    server->signal(SIGHUP);
    for (int i = 0; i < 200 && !contains(server->err(), "; signed release "); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(contains(server->err(), "; signed release ")) << server->err();
    const std::uint64_t reloaded = version_in(get(port, "/manifest.sig"));
    EXPECT_GT(reloaded, first);
    // An export with the same key and manifest agrees with the server; the next release is higher.
    std::vector<std::string> args = {"--root",           published().string(),
                                     "--export",         (dir_.path() / "layout").string(),
                                     "--delta-min-size", "100000"};
    args.insert(args.end(), signing.begin(), signing.end());
    ASSERT_EQ(run_process(SERVER, args).exit_code, 0);
    EXPECT_EQ(version_in(read_file(dir_.path() / "layout/manifest.sig")), reloaded);
    write_file(published() / "Vornik.exe", "MZ next");
    ASSERT_EQ(run_process(SERVER, args).exit_code, 0);
    EXPECT_GT(version_in(read_file(dir_.path() / "layout/manifest.sig")), reloaded);
}

// One row per attack of the kind a signature must stop. Each starts from a folder that holds
// release 1, accepted; the origin publishes release 2. A refused run leaves the folder as it
// was; where a run goes on, no file holds bytes that no signed release names.
struct Attack {
    const char* name;
    std::vector<std::string> modes;
    const char* failure;  // nullptr: the run installs release 2
    bool folder_unchanged = true;
    const char* line = nullptr;  // shows the attack was met, where the run succeeds
};

// before and after as digest_tree gives them.
void check_outcome(const Attack& attack, const ProcessResult& result, const Tree& before,
                   const Tree& after) {
    if (attack.failure == nullptr) {
        EXPECT_EQ(result.exit_code, 0) << result.err;
        EXPECT_EQ(without_player_files(after), without_player_files(digests_of(release(2))));
    } else {
        EXPECT_EQ(result.exit_code, 1) << result.out;
        EXPECT_TRUE(contains(result.err, attack.failure)) << result.err;
        EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
    }
    if (attack.line != nullptr) {
        EXPECT_TRUE(contains(result.out, attack.line)) << result.out;
    }
    if (attack.folder_unchanged) {
        EXPECT_EQ(after, before);
        return;
    }
    const Tree signed_release = digests_of(release(2));
    for (const auto& [path, content] : after) {
        const auto old = before.find(path);
        const auto new_one = signed_release.find(path);
        EXPECT_TRUE((old != before.end() && content == old->second) ||
                    (new_one != signed_release.end() && content == new_one->second))
            << path << " holds bytes no signed release names";
    }
}

// Changes the answers to requests for path (or below it, for a path ending in "/").
TamperingProxy::Tamper on(std::string path, std::function<void(ScriptedReply&)> change) {
    return [path = std::move(path), change = std::move(change)](const RecordedRequest& request,
                                                                ScriptedReply& reply) {
        if (path.ends_with('/') ? request.path.starts_with(path) : request.path == path)
            change(reply);
    };
}

void make_endless(ScriptedReply& reply) {
    reply.body = std::string(64 * 1024, '{');
    reply.repeat = 1024;
    reply.content_length = false;
}

// Key list 4, listing and signed by a key of nobody's.
std::string forged_key_list_4() {
    const engine::PrivateKey outsider = engine::PrivateKey::generate();
    engine::KeyList forged;
    forged.version = 4;
    forged.keys = {outsider.public_key()};
    return engine::sign_document(engine::DocumentKind::keys, engine::key_list_payload(forged),
                                 {&outsider});
}

// What a mirror keeps of the releases before the current one.
struct History {
    std::string document_0;
    std::string manifest_0;
    std::string document_1;
};

class SignedAttacks : public SignedEndToEnd {
  protected:
    void SetUp() override {
        if (!fs::exists(FAKETIME_LIBRARY))
            GTEST_SKIP() << "libfaketime is not installed (faketime, scripts/install-deps)";
    }

    // Runs the attack in each of its modes from the folder kept as release-1, after prepare().
    void run_attack(const Attack& attack, const std::string& url,
                    const std::function<void()>& prepare) {
        for (const std::string& mode : attack.modes) {
            SCOPED_TRACE(std::string(attack.name) + " in " + mode + " mode");
            prepare();
            fs::remove_all(local());
            fs::copy(dir_.path() / "release-1", local(), fs::copy_options::recursive);
            const Tree before = digest_tree(local());
            const ProcessResult result = client(url, mode);
            check_outcome(attack, result, before, digest_tree(local()));
        }
    }

    // Releases 0 and 1 published on the server at port as its folder changes under it, and
    // recorded; a folder installs release 1 through url and is kept as release-1. Then the
    // folder holds release 2.
    History releases_go_by(int port, const std::string& url) {
        History seen;
        publish(release(0));
        seen.document_0 = get(port, "/manifest.sig");
        seen.manifest_0 = get(port, "/manifest");
        publish(release(1));
        seen.document_1 = get(port, "/manifest.sig");
        EXPECT_EQ(client(url, "hybrid").exit_code, 0);
        fs::rename(local(), dir_.path() / "release-1");
        publish(release(2));
        return seen;
    }

    // The folder exported, signed with extra's key, for a static host on port.
    void export_layout(const fs::path& out, int port, std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "--root", published().string(), "--export",         out.string(), "--host", "127.0.0.1",
            "--port", std::to_string(port), "--delta-min-size", "100000"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ProcessResult done = run_process(SERVER, args);
        ASSERT_EQ(done.exit_code, 0) << done.err;
    }
};

TEST_F(SignedAttacks, AManInTheMiddleOfPatchServerIsRefused) {
    new_key("other.pem");
    TamperingProxy proxy;
    publish(release(0));
    auto honest = start_server({"--signing-key", build_key().string()});
    const int honest_port = honest->listening_port();
    proxy.aim(honest_port, {});
    const History seen = releases_go_by(honest_port, proxy.url());
    auto stranger = start_server({"--signing-key", key_file("other.pem").string(),
                                  "--release-state", (dir_.path() / "other.state").string()});
    auto plain = start_server({});
    auto stale = start_server({"--signing-key", build_key().string(), "--release-state",
                               (dir_.path() / "stale.state").string()},
                              40);
    const std::string manifest_2 = get(honest_port, "/manifest");

    struct Row {
        Attack attack;
        int upstream;
        TamperingProxy::Tamper tamper;
    };
    const std::vector<std::string> bundles{"hybrid", "fullbundle"};
    const Row rows[] = {
        {{"changed_manifest", EVERY_MODE, "The manifest does not match the signed release"},
         honest_port,
         on("/manifest", [](ScriptedReply& r) { r.body = make_manifest(EVIL); })},
        {{"changed_files_and_members", EVERY_MODE, "does not match the manifest's digest", false},
         honest_port,
         [](const RecordedRequest& request, ScriptedReply& reply) {
             if (request.path == "/file") reply.body = "MZ evil";
             if (request.path == "/bundle") reply.body = zip_of(EVIL);
         }},
        // Files assembled by delta beside the bundle (checked against the signed manifest)
        // may be in place before the bundle is refused.
        {{"unlisted_bundle_member", bundles,
          "The bundle holds Data/evil.dll, which the signed manifest does not list", false},
         honest_port,
         on("/bundle",
            [](ScriptedReply& r) {
                r.body = zip_of(release(2), {{"Data/evil.dll", "MZ"}});
            })},
        {{"changed_chunk_index",
          {"hybrid", "manifest"},
          nullptr,
          false,
          "Delta download of Data/pack.bin failed"},
         honest_port,
         on("/chunk-index/", [](ScriptedReply& r) { r.body = "not the index"; })},
        {{"changed_document", EVERY_MODE, "The release document's signature is not valid"},
         honest_port,
         on("/manifest.sig", [](ScriptedReply& r) { r.body = with_raised_version(r.body); })},
        {{"unknown_key", EVERY_MODE,
          "The release document is not signed by a trusted key (key list 1)"},
         stranger->listening_port(),
         {}},
        {{"no_document", EVERY_MODE, "The server publishes no signed release"},
         plain->listening_port(),
         {}},
        {{"rollback", EVERY_MODE, ", which this folder accepted before"},
         honest_port,
         [&](const RecordedRequest& request, ScriptedReply& reply) {
             if (request.path == "/manifest.sig") reply.body = seen.document_0;
             if (request.path == "/manifest") reply.body = seen.manifest_0;
         }},
        {{"indefinite_freeze", EVERY_MODE, "The release signature expired on "},
         stale->listening_port(),
         {}},
        {{"mix_and_match", EVERY_MODE, "The manifest does not match the signed release"},
         honest_port,
         on("/manifest.sig", [&](ScriptedReply& r) { r.body = seen.document_1; })},
        {{"endless_document", EVERY_MODE, "The release document is larger than 65536 bytes"},
         honest_port,
         on("/manifest.sig", make_endless)},
        {{"manifest_longer_than_signed", EVERY_MODE, "The manifest is larger than its signed size"},
         honest_port,
         on("/manifest", [&](ScriptedReply& r) { r.body = manifest_2 + "\n"; })},
        {{"endless_manifest", EVERY_MODE, "The manifest is larger than its signed size"},
         honest_port,
         on("/manifest", make_endless)},
    };
    for (const Row& row : rows) {
        run_attack(row.attack, proxy.url(), [&] { proxy.aim(row.upstream, row.tamper); });
    }
}

// The static export behind nginx, on a mirror that writes what it likes into the layout. A
// static host has no bundles, so the bundle member row does not apply: hybrid runs fetch the
// files one by one and full-bundle runs fall back to manifest mode. nginx reads the export's
// file map at start, so each release gets an nginx of its own.
TEST_F(SignedAttacks, AStaticMirrorThatChangesWhatItServesIsRefused) {
    const int port = NginxProcess::free_port();
    const fs::path layout = dir_.path() / "layout";
    const std::vector<std::string> signing = {"--signing-key", build_key().string()};
    publish(release(0));
    export_layout(layout, port, signing);
    const std::string document_0 = read_file(layout / "manifest.sig");
    const std::string manifest_0 = read_file(layout / "manifest.json");
    publish(release(1));
    export_layout(layout, port, signing);
    const std::string document_1 = read_file(layout / "manifest.sig");
    {
        StaticHost first(dir_.path() / "nginx-1", layout, port);
        if (!first.started()) GTEST_SKIP() << first.why();
        ASSERT_EQ(client(first.url(), "hybrid").exit_code, 0);
        fs::rename(local(), dir_.path() / "release-1");
    }
    publish(release(2));
    export_layout(layout, port, signing);
    // The same release exported by a signer whose clock is 40 days behind: long expired.
    std::vector<std::string> stale = clock_behind(40);
    for (const std::string& word :
         {SERVER.string(), std::string("--root"), published().string(), std::string("--export"),
          (dir_.path() / "stale").string(), std::string("--signing-key"), build_key().string(),
          std::string("--release-state"), (dir_.path() / "stale.state").string()})
        stale.push_back(word);
    ASSERT_EQ(run_process("/usr/bin/env", stale).exit_code, 0);
    const std::string manifest_2 = read_file(layout / "manifest.json");
    const std::string document_2 = read_file(layout / "manifest.sig");
    fs::copy(layout, dir_.path() / "pristine", fs::copy_options::recursive);
    StaticHost nginx(dir_.path() / "nginx-2", layout, port);
    ASSERT_TRUE(nginx.started()) << nginx.why();

    const auto put = [&](const std::string& name, const std::string& content) {
        write_file(layout / name, content);
    };
    // The manifest in both the forms nginx serves (gzip_static).
    const auto put_manifest = [&](const std::string& text) {
        put("manifest.json", text);
        put("manifest.json.gz", gzip(text));
    };
    struct Row {
        Attack attack;
        std::function<void()> change;
    };
    const Row rows[] = {
        {{"changed_manifest", EVERY_MODE, "The manifest does not match the signed release"},
         [&] { put_manifest(make_manifest(EVIL)); }},
        {{"changed_objects", EVERY_MODE, "does not match the manifest's digest", false},
         [&] {
             for (const auto& [path, content] : release(2))
                 put("objects/" + sha256_hex(content), "MZ evil " + path);
         }},
        {{"changed_chunk_index",
          {"hybrid", "manifest"},
          nullptr,
          false,
          "Delta download of Data/pack.bin failed"},
         [&] {
             for (const fs::directory_entry& entry : fs::directory_iterator(layout / "chunk-index"))
                 write_file(entry.path(), "not the index");
         }},
        {{"changed_document", EVERY_MODE, "The release document's signature is not valid"},
         [&] { put("manifest.sig", with_raised_version(document_2)); }},
        {{"unknown_key", EVERY_MODE,
          "The release document is not signed by a trusted key (key list 1)"},
         [&] {
             put("manifest.sig", sign_release(manifest_2, engine::PrivateKey::generate(),
                                              version_in(document_2) + 1));
         }},
        {{"no_document", EVERY_MODE, "The server publishes no signed release"},
         [&] { fs::remove(layout / "manifest.sig"); }},
        {{"rollback", EVERY_MODE, ", which this folder accepted before"},
         [&] {
             put_manifest(manifest_0);
             put("manifest.sig", document_0);
         }},
        {{"indefinite_freeze", EVERY_MODE, "The release signature expired on "},
         [&] { put("manifest.sig", read_file(dir_.path() / "stale/manifest.sig")); }},
        {{"mix_and_match", EVERY_MODE, "The manifest does not match the signed release"},
         [&] { put("manifest.sig", document_1); }},
        {{"endless_document", EVERY_MODE, "The release document is larger than 65536 bytes"},
         [&] { put("manifest.sig", std::string(8 << 20, '{')); }},
        {{"manifest_longer_than_signed", EVERY_MODE, "The manifest is larger than its signed size"},
         [&] { put_manifest(manifest_2 + "\n"); }},
    };
    for (const Row& row : rows) {
        run_attack(row.attack, nginx.url(), [&] {
            fs::copy(dir_.path() / "pristine", layout,
                     fs::copy_options::recursive | fs::copy_options::overwrite_existing);
            row.change();
        });
    }
}

// The build's key is list 1; list 2 holds second.pem's key, list 3 third.pem's.
class KeyRotation : public SignedEndToEnd {
  protected:
    ProcessResult rotate(const std::string& keys, const std::string& signer,
                         std::vector<std::string> extra = {}) const {
        std::vector<std::string> args = {"--key-lists",   lists().string(),
                                         "--rotate-keys", keys,
                                         "--signing-key", key_file(signer).string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_process(SERVER, args);
    }
    std::string build_public() const {
        return engine::PrivateKey::from_pem(read_file(build_key())).public_key().text();
    }
    fs::path lists() const { return dir_.path() / "lists"; }
    static std::string url_of(ChildProcess& server) {
        return "http://127.0.0.1:" + std::to_string(server.listening_port());
    }

    std::string second = new_key("second.pem");
    std::string third = new_key("third.pem");
};

TEST_F(KeyRotation, PatchServerServesTheChainAndClientsWalkItToTheNewestList) {
    const ProcessResult without_build_keys = rotate(second, "build.pem");
    EXPECT_EQ(without_build_keys.exit_code, 1);
    EXPECT_TRUE(contains(without_build_keys.err, "give the build's keys"))
        << without_build_keys.err;
    const ProcessResult to_second = rotate(second, "build.pem", {"--trusted-keys", build_public()});
    ASSERT_EQ(to_second.exit_code, 0) << to_second.err;
    EXPECT_EQ(to_second.out, "Wrote key list 2 to " + (lists() / "2.json").string() + "\n");
    // A folder patched while list 2 was the newest.
    publish(release(1));
    {
        auto server = start_server(
            {"--signing-key", key_file("second.pem").string(), "--key-lists", lists().string()});
        const ProcessResult result = client(url_of(*server), "hybrid");
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "Trusting key list 2 (1 keys).")) << result.out;
        fs::rename(local(), dir_.path() / "saw-list-2");
    }
    ASSERT_EQ(rotate(third, "second.pem").exit_code, 0);
    // patch-server will not sign with a key that the newest list left out.
    auto refused = start_server(
        {"--signing-key", key_file("second.pem").string(), "--key-lists", lists().string()});
    EXPECT_EQ(refused->wait(), 1);
    EXPECT_TRUE(contains(refused->err(), "the signing key is not in key list 3")) << refused->err();

    publish(release(2));
    auto server = start_server(
        {"--signing-key", key_file("third.pem").string(), "--key-lists", lists().string()});
    // A folder that saw only the build's keys walks lists 2 and 3; one that saw list 2 walks 3.
    for (const char* start : {"", "saw-list-2"}) {
        SCOPED_TRACE(*start ? start : "fresh");
        fs::remove_all(local());
        if (*start) fs::copy(dir_.path() / start, local(), fs::copy_options::recursive);
        const ProcessResult result = client(url_of(*server), "manifest");
        ASSERT_EQ(result.exit_code, 0) << result.err;
        EXPECT_TRUE(contains(result.out, "Trusting key list 3 (1 keys).")) << result.out;
        EXPECT_EQ(without_player_files(digest_tree(local())),
                  without_player_files(digests_of(release(2))));
    }
    // The revoked key, signing on a server that hides the chain: this folder has seen list 3.
    auto revoked = start_server({"--signing-key", key_file("second.pem").string(),
                                 "--release-state", (dir_.path() / "revoked.state").string()});
    const ProcessResult by_revoked = client(url_of(*revoked), "hybrid");
    EXPECT_EQ(by_revoked.exit_code, 1);
    EXPECT_EQ(
        by_revoked.err,
        "Patching failed: The release document is not signed by a trusted key (key list 3)\n");

    // A list 4 signed by none of list 3's keys: patch-server will not publish it, and a client
    // refuses it when a man in the middle adds it.
    const std::string forged = forged_key_list_4();
    write_file(lists() / "4.json", forged);
    auto with_forged = start_server(
        {"--signing-key", key_file("third.pem").string(), "--key-lists", lists().string()});
    EXPECT_EQ(with_forged->wait(), 1);
    EXPECT_TRUE(
        contains(with_forged->err(), "4.json: Key list 4 is signed by 0 of the keys of key list 3"))
        << with_forged->err();
    TamperingProxy proxy;
    proxy.aim(server->listening_port(),
              on("/keys/4.json", [&](ScriptedReply& reply) { reply = ScriptedReply::ok(forged); }));
    const ProcessResult forged_in_the_middle = client(proxy.url(), "fullbundle");
    EXPECT_EQ(forged_in_the_middle.exit_code, 1);
    EXPECT_EQ(forged_in_the_middle.err,
              "Patching failed: Key list 4 is signed by 0 of the keys of key list 3, which asks "
              "for 1\n");
}

TEST_F(KeyRotation, TheExportCarriesTheChainAndAMirrorCannotBendIt) {
    ASSERT_EQ(rotate(second, "build.pem", {"--trusted-keys", build_public()}).exit_code, 0);
    ASSERT_EQ(rotate(third, "second.pem").exit_code, 0);
    publish(release(2));
    const int port = NginxProcess::free_port();
    const fs::path layout = dir_.path() / "layout";
    const ProcessResult exported =
        run_process(SERVER, {"--root", published().string(), "--export", layout.string(), "--host",
                             "127.0.0.1", "--port", std::to_string(port), "--signing-key",
                             key_file("third.pem").string(), "--key-lists", lists().string()});
    ASSERT_EQ(exported.exit_code, 0) << exported.err;
    EXPECT_EQ(read_file(layout / "keys/2.json"), read_file(lists() / "2.json"));
    EXPECT_EQ(read_file(layout / "keys/3.json"), read_file(lists() / "3.json"));
    StaticHost nginx(dir_.path() / "nginx", layout, port);
    if (!nginx.started()) GTEST_SKIP() << nginx.why();
    const ProcessResult through_mirror = client(nginx.url(), "hybrid");
    ASSERT_EQ(through_mirror.exit_code, 0) << through_mirror.err;
    EXPECT_TRUE(contains(through_mirror.out, "Trusting key list 3 (1 keys)."))
        << through_mirror.out;

    // The mirror signs with the revoked key, and then adds a list of its own.
    const std::string honest_document = read_file(layout / "manifest.sig");
    write_file(layout / "manifest.sig",
               sign_release(read_file(layout / "manifest.json"),
                            engine::PrivateKey::from_pem(read_file(key_file("second.pem"))),
                            version_in(honest_document) + 1));
    const ProcessResult revoked_on_mirror = client(nginx.url(), "manifest");
    EXPECT_EQ(revoked_on_mirror.exit_code, 1);
    EXPECT_EQ(
        revoked_on_mirror.err,
        "Patching failed: The release document is not signed by a trusted key (key list 3)\n");
    write_file(layout / "manifest.sig", honest_document);
    write_file(layout / "keys/4.json", forged_key_list_4());
    const ProcessResult forged_on_mirror = client(nginx.url(), "hybrid");
    EXPECT_EQ(forged_on_mirror.exit_code, 1);
    EXPECT_EQ(forged_on_mirror.err,
              "Patching failed: Key list 4 is signed by 0 of the keys of key list 3, which asks "
              "for 1\n");
    EXPECT_EQ(without_player_files(digest_tree(local())),
              without_player_files(digests_of(release(2))));
}

}  // namespace
}  // namespace patcher::test
