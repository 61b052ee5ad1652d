// The three patch runs against the fake patch server: lines, requests, files and failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/runs.hpp"
#include "patcher_client/engine/transfer.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/engine/zip_fixtures.hpp"
#include "tests/support/run_lines.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::make_zip;
using patcher::test::random_bytes;
using patcher::test::read_file;
using patcher::test::RecordedRequest;
using patcher::test::ScriptedReply;
using patcher::test::sha256_hex;
using patcher::test::snapshot_tree;
using patcher::test::TempDir;
using patcher::test::zip_fixture;
using ::testing::Contains;
using ::testing::DoubleEq;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using Tree = std::map<std::string, std::string>;

// Drives the manifest, hybrid and bundle runs against a scripted server and compares what each
// leaves behind: log lines, recorded requests, the files under the root and the exception text.
// Most tests seed a stale local tree, script the server's answers, call run() on the Runs fixture
// and then read run_lines(), targets() and the folder. The parameterised suites derive from the
// same fixture and add a table of cases. Log lines and recorded requests pile up over the runs of
// one test, so a test with several runs either clears them or expects the joined list.
enum class Mode { manifest, hybrid, bundle };

// Names the mode in failure messages, where several modes run inside one test. The final return is
// reached only by a value outside the enumerators.
std::string mode_name(Mode mode) {
    switch (mode) {
        case Mode::manifest:
            return "manifest";
        case Mode::hybrid:
            return "hybrid";
        case Mode::bundle:
            return "bundle";
    }
    return "?";
}

// The server's client: two files to fetch, one up to date, and two the patcher must not touch.
const Tree SERVER_FILES{{"a.txt", "same\n"},
                        {"Data/My File.txt", "new text\n"},
                        {"Data/b.bin", std::string("\0\1\2binary", 9)},
                        {"Config/TesselPref.cfg", "server preferences\n"},
                        {"Logs/server.log", "server log\n"}};

// googletest builds a new fixture object for every test, so the folder, the server's script, the
// recorded lines and the options start afresh each time. Nothing a test scripts here carries over
// to the next one.
class Runs : public ::testing::Test {
  protected:
    TempDir dir;
    FakePatchServer server{SERVER_FILES};
    std::vector<std::string> lines;
    // The sink captures this and appends to lines of the same fixture, so every line of a run
    // lands there in the order it was logged. The fixture outlives the calls made from its test
    // body, which keeps the captured pointer valid.
    LogSink log = [this](const std::string& line) { lines.push_back(line); };
    RunOptions options;  // of every run(); a test may put its own clock in

    const fs::path& root() const { return dir.path(); }

    // Sets up one file of each kind against SERVER_FILES: a.txt is current, Data/b.bin differs,
    // Data/My File.txt is absent, and the preferences differ but belong to the player. That is
    // where the "2 files need update" of many tests comes from. Calling it again makes Data/b.bin
    // stale once more but does not remove Data/My File.txt.
    void seed_local_tree() {
        dir.write("a.txt", "same\n");
        dir.write("Data/b.bin", "old");
        dir.write("Config/TesselPref.cfg", "mine\n");
    }

    // An empty server_url stands for the fake server's root; tests pass one to give the base URL a
    // path. The hybrid call gets an empty progress callback, so tests that look at progress call
    // patch_from_hybrid themselves. Exceptions pass through to the test.
    void run(Mode mode, bool delete_extraneous = false, const std::string& token = {},
             const std::string& server_url = {}) {
        const std::string url = server_url.empty() ? server.url() : server_url;
        switch (mode) {
            case Mode::manifest:
                patch_from_manifest(url, root(), delete_extraneous, token, log, options);
                break;
            case Mode::hybrid:
                patch_from_hybrid(url, root(), delete_extraneous, token, log, {}, options);
                break;
            case Mode::bundle:
                patch_from_bundle(url, root(), delete_extraneous, token, log, options);
                break;
        }
    }

    // Runs and returns the failure's description; fails the test when the run succeeds.
    std::string failure_of(const std::function<void()>& body) {
        try {
            body();
        } catch (const std::exception& e) {
            return e.what();
        }
        // ADD_FAILURE marks the test as failed but does not leave it, so the caller goes on with
        // an empty description. That matters where the caller looks for a substring: an empty text
        // alone might not make the next check fail.
        ADD_FAILURE() << "the run succeeded";
        return {};
    }

    // Rate lines such as "Downloading bundle: 100.0% at ..." carry a measured speed, so they
    // cannot be compared word for word. Tests that list the exact lines use this filtered view;
    // tests that want a rate line search the raw lines.
    std::vector<std::string> run_lines() const { return patcher::test::without_rate_lines(lines); }
    // Gives method and target of every request recorded since the last clear_requests(), in order,
    // so one comparison proves both what was asked and that nothing else was.
    std::vector<std::string> targets() const {
        return patcher::test::request_targets(server.requests());
    }
};

// Tree is a std::map and sorts by bytes, so "Data/My File.txt" comes before "Data/b.bin" ('M' is
// 0x4D, 'b' is 0x62). Lines and requests are expected in that same order.
TEST_F(Runs, ManifestModeFetchesChangedFilesOneByOne) {
    seed_local_tree();
    run(Mode::manifest);

    EXPECT_THAT(run_lines(),
                ElementsAre("Downloading Data/My File.txt...", "Downloading Data/b.bin...",
                            "Patch complete.", "Updated or created files: 2"));
    EXPECT_THAT(lines, Contains(StartsWith("Downloading Data/My File.txt: 100.0% at ")));
    // The exact list also shows what was not asked for: a.txt, whose digest already matches, and
    // the Config and Logs files, which belong to the player. In the query a space becomes "+" and
    // a slash "%2F".
    EXPECT_THAT(targets(), ElementsAre("GET /manifest", "GET /file?path=Data%2FMy+File.txt",
                                       "GET /file?path=Data%2Fb.bin"));
    // Logs/server.log is missing here on purpose: manifest mode does not fetch an excluded file
    // even when the player has none. Full bundle mode differs in this, as its own test below
    // shows.
    const Tree expected{{"a.txt", "same\n"},
                        {"Data/My File.txt", "new text\n"},
                        {"Data/b.bin", SERVER_FILES.at("Data/b.bin")},
                        {"Config/TesselPref.cfg", "mine\n"}};
    EXPECT_EQ(snapshot_tree(root()), expected);
}

// A file's object lies at the server's root, relative to the manifest; a reference that is not a
// plain relative path is not followed anywhere: the file comes from /file as it always did.
TEST(FileUrl, ObjectsResolveAtTheRootAndAnythingElseTakesTheFilePath) {
    const std::string file = "http://h:1/patch/file?path=Data%2Fa+b";
    const struct {
        const char* object;
        std::string url;
    } rows[] = {
        {"objects/0a1b", "http://h:1/objects/0a1b"},
        {"/objects/0a1b", "http://h:1/objects/0a1b"},
        {"o-_.~/x.Y9", "http://h:1/o-_.~/x.Y9"},
        {"", file},
        {"../x", file},
        {"objects/../x", file},
        {"objects/./x", file},
        {"objects//x", file},
        {"objects/", file},
        {"/", file},
        {"//evil.example/x", file},
        {"http://evil.example/x", file},
        {"objects/x?y", file},
        {"objects/x#y", file},
        {"objects/%2e%2e", file},
        {"objects/x y", file},
        {"objects\\x", file},
    };
    // One leading slash is accepted and means the same as none. Two are refused, because a URL
    // reference that starts with "//" names another host. Empty, "." and ".." segments, a scheme,
    // a query, a fragment, a percent escape, a space and a backslash all lead to the fallback as
    // well.
    for (const auto& row : rows) {
        EXPECT_EQ(file_url("http://h:1/patch", "Data/a b", row.object), row.url) << row.object;
    }
}

// Manifest mode, and a hybrid run on a server without bundles, fetch the object a manifest entry
// names, where that is a plain path below the server's root, instead of /file?path=.
TEST_F(Runs, SingleDownloadsFetchTheObjectAManifestEntryNames) {
    const std::string b = SERVER_FILES.at("Data/b.bin");
    const std::string object = "objects/" + sha256_hex(b);
    // Three entries, three outcomes: a.txt is current, so its object is not asked for;
    // "../elsewhere" is no plain path, so that file comes from /file; Data/b.bin names an object
    // that the server really answers.
    server.set_manifest_body(
        R"({"files": [{"path": "a.txt", "sha256": ")" + sha256_hex("same\n") +
        R"(", "object": "objects/unused"}, {"path": "Data/My File.txt", "sha256": ")" +
        sha256_hex("new text\n") +
        R"(", "object": "../elsewhere"}, {"path": "Data/b.bin", "sha256": ")" + sha256_hex(b) +
        R"(", "object": ")" + object + R"("}]})");
    server.override_reply("/" + object, ScriptedReply::ok(b));
    // Pushes the hybrid run onto single downloads, the one way it gets to use objects. The
    // manifest case does not ask for /bundle, so the override leaves it alone.
    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    struct Case {
        Mode mode;
        std::vector<std::string> lines;
        std::vector<std::string> targets;
    };
    // With "/patch" in the base URL, just the /file request carries that path; the manifest,
    // bundle and object requests go to the server's root.
    const std::string file = "GET /patch/file?path=Data%2FMy+File.txt";
    const Case cases[] = {
        {Mode::manifest,
         {"Downloading Data/My File.txt...", "Downloading Data/b.bin...", "Patch complete.",
          "Updated or created files: 2"},
         {"GET /manifest", file, "GET /" + object}},
        {Mode::hybrid,
         {"2 files need update; requesting bundle...",
          "The server offers no bundles; downloading files one by one.",
          "Downloading Data/My File.txt...", "Downloading Data/b.bin...",
          "Patch complete (hybrid mode)."},
         {"GET /manifest", "POST /bundle", file, "GET /" + object}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(mode_name(c.mode));
        seed_local_tree();
        // The round before left this file in place and seed_local_tree does not touch it, so
        // without the removal the second mode would need one file, not two. In the first round it
        // does not exist, and fs::remove then merely returns false.
        fs::remove(root() / "Data/My File.txt");
        // Lines and requests add up across rounds; both are cleared so that each mode is compared
        // with its own list.
        lines.clear();
        server.clear_requests();
        run(c.mode, false, {}, server.url("/patch"));

        EXPECT_EQ(run_lines(), c.lines);
        EXPECT_EQ(targets(), c.targets);
        EXPECT_EQ(read_file(root() / "Data/b.bin"), b);
    }
}

// The bundle request is a POST whose body lists just the stale paths, so the answer can be kept to
// them. The other modes need no such list: manifest mode asks per file and bundle mode takes
// everything with a GET.
TEST_F(Runs, HybridModeAsksOneBundleForTheNeededFiles) {
    seed_local_tree();
    run(Mode::hybrid);

    EXPECT_THAT(run_lines(), ElementsAre("2 files need update; requesting bundle...",
                                         "Extracting updated files from bundle...",
                                         "Patch complete (hybrid mode)."));
    EXPECT_THAT(lines, Contains(StartsWith("Downloading bundle: 100.0% at ")));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /manifest");
    EXPECT_EQ(requests[1].method + " " + requests[1].target, "POST /bundle");
    // The body is compared byte for byte, spacing after colon and comma included. a.txt is absent
    // as current, and the Config and Logs files are absent as excluded.
    EXPECT_EQ(requests[1].body, R"({"files": ["Data/My File.txt", "Data/b.bin"]})");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(snapshot_tree(root()).at("Data/My File.txt"), "new text\n");
    EXPECT_EQ(dir.read("Data/b.bin"), SERVER_FILES.at("Data/b.bin"));
    EXPECT_EQ(dir.read("Config/TesselPref.cfg"), "mine\n");
    // Neither the finished bundle file nor its partial form may stay in the player's folder after
    // a successful run.
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
}

// Excluded members are the shipped defaults of the player's files: written where the player has
// none yet, never over the player's own.
TEST_F(Runs, FullBundleModeWritesExcludedMembersOnlyWhereThePlayerHasNoFile) {
    seed_local_tree();
    run(Mode::bundle);

    // The line says 5 although one member is not written: the count is of the file members in the
    // archive, and the player's own preferences are left alone only during extraction.
    EXPECT_THAT(run_lines(),
                ElementsAre("Downloading bundle from " + server.url("/bundle") + "...",
                            "Extracting 5 files from bundle...", "Patch complete (bundle mode)."));
    EXPECT_THAT(targets(), ElementsAre("GET /bundle"));
    // Everything the server has is expected, Logs/server.log included, since the player had no
    // such file. The preferences are the one exception, because there the player's version was
    // already in place.
    Tree expected = SERVER_FILES;
    expected["Config/TesselPref.cfg"] = "mine\n";
    EXPECT_EQ(snapshot_tree(root()), expected);
}

// The raw lines are compared, not the filtered ones, so a rate line from an unwanted download
// would fail the test too. The hybrid run ends on its one line without a summary, while manifest
// mode prints its summary with a count of 0.
TEST_F(Runs, SecondRunFindsNothingToDo) {
    seed_local_tree();
    run(Mode::hybrid);
    lines.clear();
    run(Mode::hybrid);
    EXPECT_THAT(lines, ElementsAre("Local files are already up to date; nothing to download."));
    lines.clear();
    run(Mode::manifest);
    EXPECT_THAT(lines, ElementsAre("Patch complete.", "Updated or created files: 0"));
}

TEST_F(Runs, OneNeededFileKeepsTheSameWording) {
    seed_local_tree();
    dir.write("Data/My File.txt", "new text\n");
    run(Mode::hybrid);
    EXPECT_THAT(run_lines(), ElementsAre("1 files need update; requesting bundle...",
                                         "Extracting updated files from bundle...",
                                         "Patch complete (hybrid mode)."));
    // The at(0) throws when no bundle was requested, which fails the test cleanly instead of
    // reading past the end of an empty list.
    EXPECT_EQ(server.requests_to("/bundle").at(0).body, R"({"files": ["Data/b.bin"]})");
}

// With the sweep on, a hybrid run that needs nothing may not stop early: it logs a different first
// line, deletes the stray file and then prints its summary. Compare SecondRunFindsNothingToDo,
// where the sweep is off and one line is all.
TEST_F(Runs, HybridWithNothingNeededStillSweeps) {
    seed_local_tree();
    dir.write("Data/My File.txt", "new text\n");
    dir.write("Data/b.bin", SERVER_FILES.at("Data/b.bin"));
    dir.write("stray.txt", "x");
    run(Mode::hybrid, true);
    EXPECT_THAT(lines,
                ElementsAre("No changed or missing files to download.",
                            "Deleting local file not on server: stray.txt",
                            "Patch complete (hybrid mode).", "Deleted extra local files: 1"));
    EXPECT_EQ(server.requests_to("/bundle").size(), 0u);
}

// The lines are the complete expected log, summary included, in order.
struct EmptyManifestCase {
    std::string name;
    Mode mode;
    bool sweep;
    std::vector<std::string> lines;
};

class RunsEmptyManifest : public Runs, public ::testing::WithParamInterface<EmptyManifestCase> {};

TEST_P(RunsEmptyManifest, ListsNoFiles) {
    // A manifest object without a "files" member counts as an empty list and not as an error. With
    // the sweep on, every local file that is not excluded is then extraneous.
    server.set_manifest_body(R"({"version": 3})");
    dir.write("Logs/keep.txt", "x");
    dir.write("Data/x.bin", "x");
    run(GetParam().mode, GetParam().sweep);
    EXPECT_EQ(lines, GetParam().lines);
    EXPECT_TRUE(dir.exists("Logs/keep.txt"));
    EXPECT_EQ(dir.exists("Data/x.bin"), !GetParam().sweep);
}

// The trailing lambda makes the case name part of the test name, so names have to be unique within
// the suite and may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunsEmptyManifest,
    ::testing::Values(
        EmptyManifestCase{
            "manifest", Mode::manifest, false, {"Patch complete.", "Updated or created files: 0"}},
        EmptyManifestCase{"manifest_sweep",
                          Mode::manifest,
                          true,
                          {"Deleting local file not on server: Data/x.bin", "Patch complete.",
                           "Updated or created files: 0", "Deleted extra local files: 1"}},
        EmptyManifestCase{"hybrid",
                          Mode::hybrid,
                          false,
                          {"Local files are already up to date; nothing to download."}},
        EmptyManifestCase{"hybrid_sweep",
                          Mode::hybrid,
                          true,
                          {"No changed or missing files to download.",
                           "Deleting local file not on server: Data/x.bin",
                           "Patch complete (hybrid mode).", "Deleted extra local files: 1"}}),
    [](const auto& info) { return info.param.name; });

struct SweepCase {
    std::string name;
    Mode mode;
    std::vector<std::string> lines;
};

class RunsSweep : public Runs, public ::testing::WithParamInterface<SweepCase> {};

TEST_P(RunsSweep, DeletesWhatTheServerDoesNotListAfterPatching) {
    seed_local_tree();
    // A leftover partial file gets no special treatment: no manifest entry names it, so it goes
    // like any other extra file and is counted in "Deleted extra local files: 2".
    dir.write("Data/x.bin.tmp", "leftover");
    dir.write("extra.txt", "x");
    dir.write("Logs/client.txt", "mine");
    run(GetParam().mode, true);
    // The order matters here: deletions come after the last download or extraction and before the
    // "Patch complete" line. A run that fails while patching has then deleted nothing.
    EXPECT_EQ(run_lines(), GetParam().lines);
    EXPECT_FALSE(dir.exists("extra.txt"));
    EXPECT_FALSE(dir.exists("Data/x.bin.tmp"));
    EXPECT_EQ(dir.read("Logs/client.txt"), "mine");
    EXPECT_EQ(dir.read("Data/My File.txt"), "new text\n");
}

// Both cases expect extra.txt before Data/x.bin.tmp, so a folder's own files are reported before
// those of its subfolders.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunsSweep,
    ::testing::Values(SweepCase{"manifest",
                                Mode::manifest,
                                {"Downloading Data/My File.txt...", "Downloading Data/b.bin...",
                                 "Deleting local file not on server: extra.txt",
                                 "Deleting local file not on server: Data/x.bin.tmp",
                                 "Patch complete.", "Updated or created files: 2",
                                 "Deleted extra local files: 2"}},
                      SweepCase{"hybrid",
                                Mode::hybrid,
                                {"2 files need update; requesting bundle...",
                                 "Extracting updated files from bundle...",
                                 "Deleting local file not on server: extra.txt",
                                 "Deleting local file not on server: Data/x.bin.tmp",
                                 "Patch complete (hybrid mode).", "Deleted extra local files: 2"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runs, FullBundleSweepKeepsThePathsActuallyWritten) {
    // "a/../b.txt" is written to a/b.txt; the sweep must not then delete it as extraneous.
    server.set_bundle_body(read_file(zip_fixture("hostile.zip")));
    dir.write("stray.txt", "x");
    dir.write("Logs/keep.txt", "x");
    run(Mode::bundle, true);

    // The count is of members as the archive lists them and need not equal the number of files
    // written: it says 8, and seven of the paths expected below come from the bundle. The eighth,
    // Logs/keep.txt, was there before.
    EXPECT_THAT(run_lines(),
                ElementsAre("Downloading bundle from " + server.url("/bundle") + "...",
                            "Extracting 8 files from bundle...",
                            "Deleting local file not in bundle: stray.txt",
                            "Patch complete (bundle mode).", "Deleted extra local files: 1"));
    // Keys are the places on disk, values the archive's own names. All of them lie below the root,
    // and the sweep spared them because it goes by the paths written, not by the names listed.
    const Tree expected{{"x", "C:x\n"},
                        {"abs", "/abs\n"},
                        {"a/b.txt", "a/../b.txt\n"},
                        {"y", "//host/share/y\n"},
                        {"a/b", "a\\b\n"},
                        {"tmp/escape", "../../../../tmp/escape\n"},
                        {"ok.txt", "ok.txt\n"},
                        {"Logs/keep.txt", "x"}};
    EXPECT_EQ(snapshot_tree(root()), expected);
    // snapshot_tree looks at the root alone, so files that landed beside it need these separate
    // checks.
    EXPECT_FALSE(fs::exists(root().parent_path() / "x"));
    EXPECT_FALSE(fs::exists(root().parent_path() / "abs"));
}

struct CountCase {
    std::string name;
    std::string fixture;
    std::string line;
};

class RunsBundleCount : public Runs, public ::testing::WithParamInterface<CountCase> {};

// Looks at the one counting line, whatever else the run logs. Folder entries do not count, a name
// that occurs twice counts twice, and a symbolic link counts as a file.
TEST_P(RunsBundleCount, CountsFileMembersAsListed) {
    server.set_bundle_body(read_file(zip_fixture(GetParam().fixture)));
    run(Mode::bundle);
    EXPECT_THAT(run_lines(), Contains(GetParam().line));
}

INSTANTIATE_TEST_SUITE_P(Runs, RunsBundleCount,
                         ::testing::Values(CountCase{"folder_entries_left_out", "folder.zip",
                                                     "Extracting 1 files from bundle..."},
                                           CountCase{"duplicates_count_twice", "duplicate.zip",
                                                     "Extracting 3 files from bundle..."},
                                           CountCase{"symlink_is_a_file", "symlink.zip",
                                                     "Extracting 2 files from bundle..."}),
                         [](const auto& info) { return info.param.name; });

// A 404 for the bundle is no failure in this mode: the same call goes on as a whole manifest run,
// with that run's lines and its summary. The bundle mode's own "Patch complete (bundle mode)."
// therefore does not appear.
TEST_F(Runs, FullBundleFallsBackToManifestModeOn404) {
    seed_local_tree();
    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    run(Mode::bundle);

    EXPECT_THAT(run_lines(),
                ElementsAre("Downloading bundle from " + server.url("/bundle") + "...",
                            "Server does not support /bundle; falling back to manifest mode.",
                            "Downloading Data/My File.txt...", "Downloading Data/b.bin...",
                            "Patch complete.", "Updated or created files: 2"));
    // The refused request must not leave an empty or partial bundle file behind; a later run could
    // take a partial one for the start of a download.
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    EXPECT_EQ(dir.read("Data/b.bin"), SERVER_FILES.at("Data/b.bin"));
}

TEST_F(Runs, FullBundleFailsOn500WithoutFallback) {
    server.override_reply("/bundle", ScriptedReply::status_only(500, "Internal Server Error"));
    bool network_error = false;
    // The inner handler notes the exception's type and status, then rethrows the same object with
    // a bare throw, so failure_of still gets its text. Catching it in failure_of alone would lose
    // both, since that keeps only what().
    const std::string message = failure_of([&] {
        try {
            run(Mode::bundle);
        } catch (const NetworkError& e) {
            network_error = e.status() == 500;
            throw;
        }
    });
    EXPECT_TRUE(network_error);
    EXPECT_EQ(message, "HTTP Error 500: Internal Server Error");
    // One request in all: a 500 is neither retried nor answered by the switch to manifest mode
    // that a 404 brings about.
    EXPECT_THAT(targets(), ElementsAre("GET /bundle"));
    EXPECT_THAT(lines, ElementsAre("Downloading bundle from " + server.url("/bundle") + "..."));
}

struct ManifestFailureCase {
    std::string name;
    Mode mode;
    std::string manifest;
    std::string message;
    std::vector<std::string> requests;  // every request, in order
};

class RunsManifestFailures : public Runs,
                             public ::testing::WithParamInterface<ManifestFailureCase> {};

TEST_P(RunsManifestFailures, FailAtTheRightMomentWithoutSummary) {
    // The local tree is left empty on purpose, so every entry that is valid and not excluded needs
    // a download. That makes the request list show how far the run came before it failed.
    server.set_manifest_body(GetParam().manifest);
    const std::string message = failure_of([&] { run(GetParam().mode); });
    // An empty expected message matches any text. The byte order mark case uses this: it asks that
    // the run fail, but not with which words.
    EXPECT_THAT(message, HasSubstr(GetParam().message));
    EXPECT_EQ(targets(), GetParam().requests);
    // Whatever the failure, no summary may have been logged, or the player would read a failed run
    // as a finished one.
    for (const std::string& line : lines) {
        EXPECT_THAT(line, Not(StartsWith("Patch complete")));
        EXPECT_THAT(line, Not(StartsWith("Updated or created")));
    }
}

// The digest belongs to the content SERVER_FILES has for a.txt, so this entry downloads and
// verifies. It stands first in several manifests to show whether the run does any work before it
// reaches the faulty entry behind it.
const std::string GOOD_ENTRY = R"({"path": "a.txt", "sha256": ")" + sha256_hex("same\n") + R"("})";
const std::string OTHER_ENTRY =
    R"({"path": "Data/b.bin", "sha256": ")" + sha256_hex(SERVER_FILES.at("Data/b.bin")) + R"("})";

// The cases pin down when each check happens. A missing path is found for the whole list before
// any download, in both modes. A missing digest is found in manifest mode only when that entry's
// turn comes, so a.txt has already been fetched; hybrid mode needs all digests to choose its
// files, so it fails right after the manifest.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunsManifestFailures,
    ::testing::Values(
        ManifestFailureCase{"manifest_path_missing_in_last_entry",
                            Mode::manifest,
                            R"({"files": [)" + GOOD_ENTRY + R"(, {"sha256": "00"}]})",
                            "Manifest entry files[1] lacks \"path\"",
                            {"GET /manifest"}},
        ManifestFailureCase{"hybrid_path_missing_in_last_entry",
                            Mode::hybrid,
                            R"({"files": [)" + GOOD_ENTRY + R"(, {"sha256": "00"}]})",
                            "Manifest entry files[1] lacks \"path\"",
                            {"GET /manifest"}},
        ManifestFailureCase{"manifest_sha_missing_after_a_download",
                            Mode::manifest,
                            R"({"files": [)" + GOOD_ENTRY + R"(, {"path": "Data/b.bin"}]})",
                            "Manifest entry files[1] (Data/b.bin) lacks \"sha256\"",
                            {"GET /manifest", "GET /file?path=a.txt"}},
        ManifestFailureCase{"hybrid_sha_missing_before_any_download",
                            Mode::hybrid,
                            R"({"files": [)" + GOOD_ENTRY + R"(, {"path": "Data/b.bin"}]})",
                            "Manifest entry files[1] (Data/b.bin) lacks \"sha256\"",
                            {"GET /manifest"}},
        ManifestFailureCase{"sha_not_text",
                            Mode::hybrid,
                            R"({"files": [{"path": "a.txt", "sha256": 5}]})",
                            "Manifest entry files[0] (a.txt): \"sha256\" is not text",
                            {"GET /manifest"}},
        ManifestFailureCase{"path_not_text",
                            Mode::manifest,
                            R"({"files": [{"path": ["a"], "sha256": "00"}]})",
                            "Manifest entry files[0]: \"path\" is not text",
                            {"GET /manifest"}},
        ManifestFailureCase{"entry_not_object",
                            Mode::hybrid,
                            R"({"files": [)" + GOOD_ENTRY + R"(, "b"]})",
                            "Manifest entry files[1] is not an object",
                            {"GET /manifest"}},
        ManifestFailureCase{"files_not_array",
                            Mode::manifest,
                            R"({"files": {"path": "a"}})",
                            "Manifest member \"files\" is not an array",
                            {"GET /manifest"}},
        ManifestFailureCase{"not_an_object",
                            Mode::hybrid,
                            R"([{"path": "a"}])",
                            "Manifest is not a JSON object",
                            {"GET /manifest"}},
        ManifestFailureCase{
            "byte_order_mark", Mode::hybrid, "\xEF\xBB\xBF{\"files\": []}", "", {"GET /manifest"}},
        ManifestFailureCase{"uppercase_digest_downloads_then_fails",
                            Mode::manifest,
                            R"({"files": [{"path": "Data/b.bin", "sha256": ")" +
                                [] {
                                    // Digests are compared as text, and the computed one is in
                                    // lower case. An upper-case digest therefore matches no file,
                                    // neither the one on disk nor the right content after the
                                    // download, and the run fails on correct bytes.
                                    std::string d = sha256_hex(SERVER_FILES.at("Data/b.bin"));
                                    for (char& c : d) c = static_cast<char>(std::toupper(c));
                                    return d;
                                }() +
                                R"("}]})",
                            "Content of Data/b.bin does not match the manifest's digest",
                            {"GET /manifest", "GET /file?path=Data%2Fb.bin"}},
        ManifestFailureCase{"hybrid_uppercase_digest_fails_after_bundle",
                            Mode::hybrid,
                            R"({"files": [{"path": "a.txt", "sha256": ")" +
                                [] {
                                    // The same rule in hybrid mode: a.txt is asked for in the
                                    // bundle, arrives with the right content and is still refused,
                                    // so the failure comes after the POST.
                                    std::string d = sha256_hex("same\n");
                                    for (char& c : d) c = static_cast<char>(std::toupper(c));
                                    return d;
                                }() +
                                R"("}]})",
                            "Content of a.txt does not match the manifest's digest",
                            {"GET /manifest", "POST /bundle"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runs, ExcludedOrUnsafeEntriesAreNeverFetchedAndMayLackDigest) {
    // The server really has the two files that must not be fetched, so a request for either would
    // be recorded along with an answer, and the check on the targets would see it.
    server.set_files({{"a.txt", "A"}, {"../evil", "E"}, {"Logs/x", "L"}});
    // "../evil" and "C:/evil" have no digest, and Logs/x has one that cannot match. None of this
    // fails the run, because such entries are dropped before their digest is looked at.
    server.set_manifest_body(
        R"({"files": [{"path": "../evil"}, {"path": "Logs/x", "sha256": "00"},
                      {"path": "C:/evil"}, {"path": "a.txt", "sha256": ")" +
        sha256_hex("A") + R"("}]})");
    dir.write("Logs/x", "mine");
    // The sweep is on to show that the excluded Logs/x is not deleted either, although the run
    // does not manage it.
    run(Mode::manifest, true);
    EXPECT_THAT(targets(), ElementsAre("GET /manifest", "GET /file?path=a.txt"));
    EXPECT_EQ(snapshot_tree(root()), (Tree{{"a.txt", "A"}, {"Logs/x", "mine"}}));
    EXPECT_FALSE(fs::exists(root().parent_path() / "evil"));
}

// The server answers with success and a body that is no archive, as a web page in the wrong place
// would. The error has to come from opening the archive, since nothing is wrong with the transfer
// itself.
TEST_F(Runs, BundleThatIsNotAZipLeavesNoBundleFileAndNoExtractingLine) {
    server.set_bundle_body("<html>not a zip</html>");
    for (Mode mode : {Mode::hybrid, Mode::bundle}) {
        lines.clear();
        const std::string message = failure_of([&] { run(mode); });
        EXPECT_THAT(message, HasSubstr("is not a readable zip archive")) << mode_name(mode);
        EXPECT_FALSE(dir.exists("_patch_bundle.zip")) << mode_name(mode);
        EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp")) << mode_name(mode);
        // The "Extracting" line promises a readable archive, so it may be logged only once the
        // archive has been opened.
        for (const std::string& line : lines) {
            EXPECT_THAT(line, Not(StartsWith("Extracting"))) << mode_name(mode);
        }
    }
}

TEST_F(Runs, BundleWithBadMemberIsRemovedAndFailsTheRun) {
    server.set_bundle_body(read_file(zip_fixture("bad-crc.zip")));
    // The sweep is asked for and must still not happen: with a member unreadable, the set of
    // written paths is incomplete, and a sweep by it could delete files that belong there.
    EXPECT_THAT(failure_of([&] { run(Mode::bundle, true); }), HasSubstr("ZIP bad CRC"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    // Extraction is not undone on failure: a good member that was already written stays, while the
    // bundle file itself is removed.
    EXPECT_EQ(dir.read("good.txt"), patcher::test::SHORT_MEMBER);
    EXPECT_THAT(run_lines(), ElementsAre("Downloading bundle from " + server.url("/bundle") + "...",
                                         "Extracting 3 files from bundle..."));
}

// A static host or a CDN has no bundles: the hybrid run takes the files one by one after one
// line, and checks each against the manifest as manifest mode does. Any other refusal fails it.
struct NoBundlesCase {
    const char* name;
    int status;
    const char* reason;
    bool falls_back;
};

// googletest finds this overload through the argument's namespace and prints the case name with a
// failed test. Without it the struct would be shown as raw bytes.
void PrintTo(const NoBundlesCase& c, std::ostream* os) {
    *os << c.name;
}

class RunsWithoutBundles : public Runs, public ::testing::WithParamInterface<NoBundlesCase> {};

TEST_P(RunsWithoutBundles, HybridRunDownloadsOneByOneOnlyWhenTheServerHasNoBundles) {
    seed_local_tree();
    server.override_reply("/bundle",
                          ScriptedReply::status_only(GetParam().status, GetParam().reason));
    // Calls the engine directly, because the fixture's run() passes no progress callback and the
    // steps of the fallback are to be checked below.
    std::vector<double> progress;
    const auto hybrid = [&] {
        patch_from_hybrid(server.url(), root(), false, {}, log,
                          [&](double v) { progress.push_back(v); });
    };
    // The refusals that do not fall back end here: the run fails with the server's own status and
    // reason, and no single file is requested.
    if (!GetParam().falls_back) {
        EXPECT_EQ(failure_of(hybrid),
                  "HTTP Error " + std::to_string(GetParam().status) + ": " + GetParam().reason);
        EXPECT_THAT(targets(), ElementsAre("GET /manifest", "POST /bundle"));
        return;
    }
    hybrid();
    EXPECT_THAT(run_lines(),
                ElementsAre("2 files need update; requesting bundle...",
                            "The server offers no bundles; downloading files one by one.",
                            "Downloading Data/My File.txt...", "Downloading Data/b.bin...",
                            "Patch complete (hybrid mode)."));
    EXPECT_THAT(targets(),
                ElementsAre("GET /manifest", "POST /bundle", "GET /file?path=Data%2FMy+File.txt",
                            "GET /file?path=Data%2Fb.bin"));
    // The fallback shares the span from 0.1 to 0.8 evenly among the needed files. With two files
    // that is 0.1 at the start, 0.1 + 0.7 * 1/2 = 0.45 after the first and 0.8 after the second.
    // DoubleEq allows for rounding.
    EXPECT_THAT(progress, ElementsAre(DoubleEq(0.1), DoubleEq(0.45), DoubleEq(0.8)));
    EXPECT_EQ(dir.read("Data/My File.txt"), "new text\n");
    EXPECT_EQ(dir.read("Data/b.bin"), SERVER_FILES.at("Data/b.bin"));
    EXPECT_EQ(dir.read("Config/TesselPref.cfg"), "mine\n");
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
}

// 404, 405 and 501 are read as "this server has no such service" and lead to single downloads. 403
// and 500 say that something is wrong with this request or server, so the run reports them.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunsWithoutBundles,
    ::testing::Values(NoBundlesCase{"not_found", 404, "Not Found", true},
                      NoBundlesCase{"method_not_allowed", 405, "Not Allowed", true},
                      NoBundlesCase{"not_implemented", 501, "Not Implemented", true},
                      NoBundlesCase{"forbidden_fails", 403, "Forbidden", false},
                      NoBundlesCase{"server_error_fails", 500, "Internal Server Error", false}),
    [](const auto& info) { return info.param.name; });

TEST_F(Runs, HybridRunWithoutBundlesVerifiesEachFile) {
    seed_local_tree();
    server.override_reply("/bundle", ScriptedReply::status_only(405, "Not Allowed"));
    // The digest is of other content than the server sends for Data/b.bin, so the file counts as
    // stale, is downloaded and must then be refused. It is the sole entry, which makes it the one
    // that fails.
    server.set_manifest_body(R"({"files": [{"path": "Data/b.bin", "sha256": ")" +
                             sha256_hex("something else") + R"("}]})");
    EXPECT_EQ(failure_of([&] { run(Mode::hybrid); }),
              "Content of Data/b.bin does not match the manifest's digest");
    EXPECT_THAT(run_lines(), Not(Contains("Patch complete (hybrid mode).")));
}

TEST_F(Runs, HybridFailsWhenTheBundleLacksNeededFiles) {
    seed_local_tree();
    // Of the four files a.txt is current, which leaves Data/b.bin, c.txt and d.txt as needed. The
    // bundle below brings c.txt alone, hence "lacks 2 of the 3", and the first missing one in list
    // order is Data/b.bin.
    server.set_files({{"a.txt", "same\n"}, {"Data/b.bin", "B2"}, {"c.txt", "C"}, {"d.txt", "D"}});
    server.set_bundle_body(make_zip({{"c.txt", "C"}}));
    dir.write("stray.txt", "x");
    EXPECT_EQ(failure_of([&] { run(Mode::hybrid, true); }),
              "Bundle lacks 2 of the 3 needed files (first: Data/b.bin)");
    // The member that did arrive stays in place, so the next run has one file less to ask for.
    EXPECT_EQ(dir.read("c.txt"), "C");
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
    // No sweep and no summary after the failure.
    EXPECT_TRUE(dir.exists("stray.txt"));
    EXPECT_THAT(run_lines(), ElementsAre("3 files need update; requesting bundle...",
                                         "Extracting updated files from bundle..."));
}

TEST_F(Runs, HybridVerifiesKeptFilesTheBundleWrites) {
    seed_local_tree();
    // One member is right, one has the wrong content, and one is in no manifest entry. The failure
    // must name Data/b.bin; the unlisted member has no digest to be held against and is not what
    // fails the run.
    server.set_bundle_body(make_zip({{"Data/My File.txt", "new text\n"},
                                     {"Data/b.bin", "tampered"},
                                     {"unlisted.txt", "not checked"}}));
    EXPECT_EQ(failure_of([&] { run(Mode::hybrid); }),
              "Content of Data/b.bin does not match the manifest's digest");
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
}

// The written files are hashed while later members are still being extracted; the checks must
// still see what the bundle finally left in each file and name the first bad member in
// archive order.
struct VerifyCase {
    // A case without a failure text expects the run to succeed. The members are written in the
    // order given, and the same name may occur more than once.
    const char* name;
    std::vector<patcher::test::ZipMember> members;
    std::optional<std::string> failure;
};

void PrintTo(const VerifyCase& c, std::ostream* os) {
    *os << c.name;
}

class RunsHybridVerification : public Runs, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(RunsHybridVerification, ChecksWhatTheBundleFinallyLeftInMemberOrder) {
    seed_local_tree();
    server.set_bundle_body(make_zip(GetParam().members));
    // On success the final content is read back as well, so a run that skipped its checks and left
    // the first, wrong version in place would still be caught.
    if (GetParam().failure) {
        EXPECT_EQ(failure_of([&] { run(Mode::hybrid); }), *GetParam().failure);
    } else {
        run(Mode::hybrid);
        EXPECT_EQ(dir.read("Data/b.bin"), SERVER_FILES.at("Data/b.bin"));
    }
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
}

const std::string GOOD_B = SERVER_FILES.at("Data/b.bin");
const std::string GOOD_TEXT = SERVER_FILES.at("Data/My File.txt");
// 3 << 20 is 3,145,728 bytes, against a handful in the other members. Its hash is likely to finish
// last although it comes first in the archive.
const std::string BIG_BAD(3 << 20, 'x');  // hashed long after the small members behind it

// The first two cases write Data/b.bin twice, and the last write decides: an early bad version is
// forgiven, an early good one does not help. In the third both members are bad, and the first in
// the archive has to be named even if the second one's hash is ready sooner.
INSTANTIATE_TEST_SUITE_P(
    Runs, RunsHybridVerification,
    ::testing::Values(
        VerifyCase{
            "rewritten_with_the_right_content",
            {{"Data/b.bin", "tampered"}, {"Data/My File.txt", GOOD_TEXT}, {"Data/b.bin", GOOD_B}},
            std::nullopt},
        VerifyCase{
            "rewritten_with_the_wrong_content",
            {{"Data/b.bin", GOOD_B}, {"Data/My File.txt", GOOD_TEXT}, {"Data/b.bin", "tampered"}},
            "Content of Data/b.bin does not match the manifest's digest"},
        VerifyCase{"first_bad_member_is_named",
                   {{"Data/My File.txt", BIG_BAD}, {"Data/b.bin", "tampered"}},
                   "Content of Data/My File.txt does not match the manifest's digest"},
        VerifyCase{"bad_member_after_good_ones",
                   {{"Data/b.bin", GOOD_B}, {"Data/My File.txt", "tampered"}},
                   "Content of Data/My File.txt does not match the manifest's digest"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Runs, BundleRequestBodyEscapesToAscii) {
    // Covers an accent, a tab, a quote and a backslash, a character beyond the 16-bit range,
    // control characters and a newline. The control name is built with its length, 6: four
    // letters, 0x01 and 0x7f.
    Tree files{{"caf\u00e9/\u00fc.txt", "1"},         {"tab\there", "2"},
               {"quote\"back\\slash", "3"},           {"emoji \U0001F600.bin", "4"},
               {std::string("ctrl\x01\x7f", 6), "5"}, {"slash/and\nnewline", "6"}};
    server.set_files(files);
    // A zip member name cannot hold "\" (the reader turns it into "/"); the listed path names
    // the same file once normalised, so it arrives and is verified there.
    run(Mode::hybrid);
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), 1u);
    // Everything outside printable ASCII is escaped with lower-case hex digits, 0x7f included,
    // which JSON itself would allow as it is. U+1F600 needs a surrogate pair: 0x1F600 - 0x10000 =
    // 0xF600, whose upper ten bits give d83d and lower ten bits de00. The paths stand in the byte
    // order of the map.
    EXPECT_EQ(bundles[0].body,
              R"({"files": ["caf\u00e9/\u00fc.txt", "ctrl\u0001\u007f", "emoji \ud83d\ude00.bin", )"
              R"("quote\"back\\slash", "slash/and\nnewline", "tab\there"]})");
    // Each file lies under its local form: "quote\"back\\slash" as "quote\"back/slash", and on
    // Windows with its forbidden characters replaced.
    Tree written;
    for (const auto& [path, content] : files) written.emplace(local_form_of(path), content);
    EXPECT_EQ(snapshot_tree(root()), written);
}

struct TokenCase {
    std::string name;
    Mode mode;
    std::string token;
};

class RunsToken : public Runs, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(RunsToken, SentOnEveryRequestOnlyWhenNotEmpty) {
    seed_local_tree();
    server.set_session_ticket("ticket-1");  // makes the manifest run send its release too
    if (!GetParam().token.empty()) server.set_required_token(GetParam().token);
    run(GetParam().mode, false, GetParam().token);
    const auto requests = server.requests();
    // The loop below passes trivially over an empty list, so the test first makes sure that there
    // are requests to look at.
    ASSERT_FALSE(requests.empty());
    for (const RecordedRequest& r : requests) {
        if (GetParam().token.empty()) {
            // An empty token means that the header is left out altogether, not sent with an empty
            // value.
            EXPECT_EQ(r.header_count("X-Patcher-Token"), 0u) << r.target;
        } else {
            EXPECT_EQ(r.header("X-Patcher-Token"), GetParam().token) << r.target;
        }
    }
}

// Every mode runs with and without a token. Since the loop covers all recorded requests, the
// manifest, file, bundle and release requests are checked between them.
INSTANTIATE_TEST_SUITE_P(Runs, RunsToken,
                         ::testing::Values(TokenCase{"manifest_token", Mode::manifest, "s3cret"},
                                           TokenCase{"manifest_empty", Mode::manifest, ""},
                                           TokenCase{"hybrid_token", Mode::hybrid, "s3cret"},
                                           TokenCase{"hybrid_empty", Mode::hybrid, ""},
                                           TokenCase{"bundle_token", Mode::bundle, "s3cret"},
                                           TokenCase{"bundle_empty", Mode::bundle, ""}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Runs, ServerUrlWithAPathKeepsItOnlyForSingleFiles) {
    seed_local_tree();
    server.set_session_ticket("t");
    // The three runs share one folder and one request record. The first brings the tree up to
    // date, which is why the hybrid run sends nothing beyond its manifest request and the last run
    // fetches no file.
    run(Mode::manifest, false, {}, server.url("/patch"));
    run(Mode::hybrid, false, {}, server.url("/patch"));
    // Makes the bundle run fall back to manifest mode, so its part of the list is the bundle
    // request, a manifest request and that run's release.
    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    run(Mode::bundle, false, {}, server.url("/patch"));
    // "/patch" shows up in the two /file targets and nowhere else: the manifest, bundle and
    // release requests replace the base URL's path. Four of the requests belong to the first run,
    // one to the second and three to the third.
    EXPECT_THAT(targets(), ElementsAre("GET /manifest", "GET /patch/file?path=Data%2FMy+File.txt",
                                       "GET /patch/file?path=Data%2Fb.bin", "POST /release",
                                       "GET /manifest",  // hybrid: nothing left to do
                                       "GET /bundle", "GET /manifest", "POST /release"));
}

// For keep_session, nullopt means that the header must be absent, which is not the same as present
// with an empty value.
struct FirstRequestCase {
    std::string name;
    Mode mode;
    std::optional<std::string> keep_session;
};

class RunsSessionPolicy : public Runs, public ::testing::WithParamInterface<FirstRequestCase> {};

// A manifest run sends many requests and asks the server to keep its session between them; the
// other two modes do not ask. Queue token and session ticket come from server answers, so a first
// request can have neither.
TEST_P(RunsSessionPolicy, FirstRequestCarriesOnlyKeepSessionForManifestRuns) {
    seed_local_tree();
    run(GetParam().mode);
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].header("X-Patcher-Keep-Session"), GetParam().keep_session);
    EXPECT_EQ(requests[0].header_count("X-Patcher-Queue-Token"), 0u);
    EXPECT_EQ(requests[0].header_count("X-Patcher-Session"), 0u);
    // No ticket was handed out, so nothing is released.
    EXPECT_TRUE(server.requests_to("/release").empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, RunsSessionPolicy,
                         ::testing::Values(FirstRequestCase{"manifest", Mode::manifest, "1"},
                                           FirstRequestCase{"hybrid", Mode::hybrid, std::nullopt},
                                           FirstRequestCase{"bundle", Mode::bundle, std::nullopt}),
                         [](const auto& info) { return info.param.name; });

TEST_F(Runs, ManifestRunReleasesItsSessionAfterSuccess) {
    seed_local_tree();
    server.set_session_ticket("T1");
    run(Mode::manifest, false, "tok");
    const auto requests = server.requests();
    // The manifest, two files and the release. The count is asserted first because the checks
    // below index into the list.
    ASSERT_EQ(requests.size(), 4u);
    // The ticket from the manifest answer goes out on every later request, the release included.
    EXPECT_EQ(requests[1].header("X-Patcher-Session"), "T1");
    const RecordedRequest& release = requests.back();
    EXPECT_EQ(release.method + " " + release.target, "POST /release");
    EXPECT_EQ(release.header("X-Patcher-Session"), "T1");
    EXPECT_EQ(release.header("X-Patcher-Keep-Session"), "1");
    EXPECT_EQ(release.header("X-Patcher-Token"), "tok");
    // The summary is still the last line, so the release adds nothing to the log after it.
    EXPECT_EQ(lines.back(), "Updated or created files: 2");
}

TEST_F(Runs, ManifestRunReleasesItsSessionAfterAFailedDownload) {
    seed_local_tree();
    server.set_session_ticket("T1");
    // The override goes by the path alone, so it answers /file whatever the query asks for.
    server.override_reply("/file", ScriptedReply::status_only(500, "Internal Server Error"));
    EXPECT_EQ(failure_of([&] { run(Mode::manifest); }), "HTTP Error 500: Internal Server Error");
    // The first failed file ends the downloads, so Data/b.bin is not requested, but the session is
    // still given back. The error the caller sees is the download's.
    EXPECT_THAT(targets(),
                ElementsAre("GET /manifest", "GET /file?path=Data%2FMy+File.txt", "POST /release"));
    EXPECT_EQ(server.requests().back().header("X-Patcher-Session"), "T1");
}

// The ticket from the manifest answer goes out with the bundle request, yet no release follows and
// no header asks to keep the session. The count of 2 is what proves the missing release.
TEST_F(Runs, HybridRunCarriesTicketButNeverReleases) {
    seed_local_tree();
    server.set_session_ticket("T2");
    run(Mode::hybrid);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("X-Patcher-Session"), "T2");
    EXPECT_EQ(requests[1].header_count("X-Patcher-Keep-Session"), 0u);
}

TEST_F(Runs, FallbackRunStartsWithAFreshContext) {
    seed_local_tree();
    // The values are the status, the queue token, the queue position, the seconds to wait, the
    // session ticket and the path it applies to. A wait of "0" lets the retry follow without a
    // pause.
    server.queue_busy({503, "queue-7", "3", "0", "busy-ticket", "/bundle"});
    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    run(Mode::bundle);

    const auto requests = server.requests();
    // The requests run like this: 0 is the busy bundle request, 1 its retry with the queue token,
    // which gets the 404, and 2 the first of the manifest run. That last one must not carry over
    // what the bundle run had collected.
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].target, "/bundle");
    EXPECT_EQ(requests[1].header("X-Patcher-Queue-Token"), "queue-7");
    const RecordedRequest& first_of_fallback = requests[2];
    EXPECT_EQ(first_of_fallback.target, "/manifest");
    EXPECT_EQ(first_of_fallback.header_count("X-Patcher-Queue-Token"), 0u);
    EXPECT_EQ(first_of_fallback.header_count("X-Patcher-Session"), 0u);
    EXPECT_EQ(first_of_fallback.header("X-Patcher-Keep-Session"), "1");
    EXPECT_THAT(lines, Contains("Server busy (queue position 3); retrying in 0s..."));
    // The busy answer's ticket belonged to the bundle run, which releases nothing.
    EXPECT_TRUE(server.requests_to("/release").empty());
}

// The queue token and ticket of a busy answer go out on every later request of the run: the
// retried manifest request, each download and the release.
TEST_F(Runs, BusyAnswerTokensGoOutOnEveryLaterRequestOfTheRun) {
    seed_local_tree();
    server.queue_busy({429, "queue-1", "4", "0", "busy-ticket", "/manifest"});
    run(Mode::manifest);

    EXPECT_THAT(targets(),
                ElementsAre("GET /manifest", "GET /manifest", "GET /file?path=Data%2FMy+File.txt",
                            "GET /file?path=Data%2Fb.bin", "POST /release"));
    const auto requests = server.requests();
    EXPECT_EQ(requests[0].header_count("X-Patcher-Queue-Token"), 0u);
    EXPECT_EQ(requests[0].header_count("X-Patcher-Session"), 0u);
    // Starts at 1, because the first request went out before the busy answer that brought the
    // token and the ticket. The release at the end is part of the loop.
    for (std::size_t i = 1; i < requests.size(); ++i) {
        EXPECT_EQ(requests[i].header("X-Patcher-Queue-Token"), "queue-1") << requests[i].target;
        EXPECT_EQ(requests[i].header("X-Patcher-Session"), "busy-ticket") << requests[i].target;
        EXPECT_EQ(requests[i].header("X-Patcher-Keep-Session"), "1") << requests[i].target;
    }
    EXPECT_EQ(lines.front(), "Server busy (queue position 4); retrying in 0s...");
}

// Given up in the queue: the last busy answer fails the run, and the release that follows
// carries the ticket and queue token that came with that answer.
TEST_F(Runs, ManifestRunGivenUpInTheQueueReleasesTheLastTicket) {
    // Every attempt gets its own token and ticket, so the release shows which answer it took them
    // from. Twenty busy answers are as many as the run accepts before it gives up.
    for (int i = 1; i <= 20; ++i) {
        server.queue_busy({503, "queue-" + std::to_string(i), std::nullopt, "0",
                           "ticket-" + std::to_string(i), "/manifest"});
    }
    int status = 0;
    const std::string message = failure_of([&] {
        try {
            run(Mode::manifest);
        } catch (const NetworkError& e) {
            status = e.status();
            throw;
        }
    });
    EXPECT_EQ(message, "HTTP Error 503: Service Unavailable");
    EXPECT_EQ(status, 503);
    // Each busy answer costs one manifest request, and the release follows the twentieth. No file
    // is asked for, since the manifest did not arrive.
    std::vector<std::string> expected(20, "GET /manifest");
    expected.push_back("POST /release");
    EXPECT_EQ(targets(), expected);
    const RecordedRequest release = server.requests().back();
    EXPECT_EQ(release.header("X-Patcher-Session"), "ticket-20");
    EXPECT_EQ(release.header("X-Patcher-Queue-Token"), "queue-20");
    // Nineteen lines for twenty answers: the last one is not followed by a retry and so announces
    // none. Without a queue position the line leaves out the part in brackets.
    EXPECT_EQ(lines, std::vector<std::string>(19, "Server busy; retrying in 0s..."));
}

TEST_F(Runs, HybridProgressRisesFromOneTenthToEightTenths) {
    std::string big(3 * 1'048'576, '\0');
    // The bytes are computed from the index, so the content is the same in every run of the test.
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.set_files({{"big.bin", big}, {"small.txt", "s"}});
    std::vector<double> values;
    patch_from_hybrid(server.url(), root(), false, {}, log, [&](double v) { values.push_back(v); });

    ASSERT_GE(values.size(), 2u);
    EXPECT_DOUBLE_EQ(values.front(), 0.1);
    EXPECT_DOUBLE_EQ(values.back(), 0.8);
    // After the first value the numbers must lie above 0.1 and may repeat but not fall, so a
    // progress bar fed with them does not jump back.
    for (std::size_t i = 1; i < values.size(); ++i) {
        EXPECT_GT(values[i], 0.1);
        EXPECT_GE(values[i], values[i - 1]);
    }

    // The second run finds everything current. It reports its start and ends there, without going
    // on to 0.8.
    values.clear();
    patch_from_hybrid(server.url(), root(), false, {}, log, [&](double v) { values.push_back(v); });
    EXPECT_THAT(values, ElementsAre(0.1));
}

TEST_F(Runs, HybridProgressStaysAtOneTenthWithoutABundleLength) {
    seed_local_tree();
    // The bundle runs until the connection closes: its total is unknown.
    ScriptedReply bundle =
        ScriptedReply::ok(make_zip({{"Data/My File.txt", SERVER_FILES.at("Data/My File.txt")},
                                    {"Data/b.bin", SERVER_FILES.at("Data/b.bin")}}));
    // Without a Content-Length there is no total to divide by, so no fraction can be reported
    // while the bundle arrives.
    bundle.content_length = false;
    server.override_reply("/bundle", bundle);
    std::vector<double> values;
    patch_from_hybrid(server.url(), root(), false, {}, log, [&](double v) { values.push_back(v); });

    // Progress stays at its starting value, without even a final 0.8. The rate line changes in the
    // same way and says "complete" in place of a percentage.
    EXPECT_THAT(values, ElementsAre(0.1));
    EXPECT_THAT(lines, Contains(StartsWith("Downloading bundle: complete at ")));
    EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
    EXPECT_EQ(dir.read("Data/b.bin"), SERVER_FILES.at("Data/b.bin"));
}

// A bundle whose members' local headers give their sizes is extracted as it arrives: a run whose
// every attempt at it breaks keeps the members already in place and nothing of the rest, and the
// next run asks for what is still missing.
TEST_F(Runs, InterruptedStreamedBundleKeepsTheMembersInPlace) {
    patcher::engine::testing::FakeTime time;
    const std::string big = random_bytes(2 * 1'048'576 + 5, 3);
    // a.txt comes first and takes 40,000 bytes, so the first 100,000 hold it whole along with the
    // beginning of big.bin. That gives one member in place and one cut off.
    server.set_files({{"a.txt", std::string(40'000, 'a')}, {"big.bin", big}});
    // Each attempt brings 100,000 bytes more: short of the whole bundle when they run out.
    server.drop_after("/bundle", 100'000, detail::MAX_ATTEMPTS);

    // The log already has its "Extracting" line although the run fails during the transfer,
    // because here extraction goes on while the bundle arrives.
    EXPECT_THAT(failure_of([&] { run(Mode::hybrid); }),
                HasSubstr("broke while the response body was read"));
    EXPECT_EQ(dir.read("a.txt"), std::string(40'000, 'a'));
    EXPECT_FALSE(dir.exists("big.bin"));
    EXPECT_FALSE(dir.exists("big.bin.tmp"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
    EXPECT_THAT(run_lines(), Contains("Extracting updated files from bundle..."));
    EXPECT_EQ(server.requests_to("/bundle").size(), static_cast<std::size_t>(detail::MAX_ATTEMPTS));

    lines.clear();
    run(Mode::hybrid);
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), detail::MAX_ATTEMPTS + 1u);
    // The next run does not continue the broken bundle. With a.txt in place its list is shorter,
    // so the answer is a different archive, and it is asked for from its first byte.
    EXPECT_EQ(bundles.back().header_count("Range"), 0u);
    EXPECT_EQ(bundles.back().body, R"({"files": ["big.bin"]})");
    EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
    // Compared inside EXPECT_TRUE so that a mismatch does not print two megabytes of random bytes.
    EXPECT_TRUE(dir.read("big.bin") == big);
}

// A streamed bundle whose body breaks within a run goes on from the byte it reached: the same
// extraction is fed the rest of the one answer, asked for with a range.
TEST_F(Runs, AStreamedBundleThatBreaksIsContinuedWithinTheRun) {
    const std::string big = random_bytes(2 * 1'048'576 + 5, 4);
    server.set_files({{"a.txt", std::string(40'000, 'a')}, {"big.bin", big}});
    // Two attempts break after 100,000 bytes each: the first request starts at 0, the second at
    // 100,000 and the third at 200,000, which runs to the end.
    server.drop_after("/bundle", 100'000, 2);
    run(Mode::hybrid);
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), 3u);
    EXPECT_EQ(bundles[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(bundles[2].header("Range"), "bytes=200000-");
    // The range counts bytes of one particular archive, so the request that continues it has to
    // repeat the same file list.
    EXPECT_EQ(bundles[2].body, bundles[0].body);
    EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
    EXPECT_EQ(dir.read("a.txt"), std::string(40'000, 'a'));
    EXPECT_TRUE(dir.read("big.bin") == big);
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
}

// A bundle whose headers do not give sizes (data descriptors) is written to the bundle file
// first: a run stopped while it waits to ask again for it keeps what had arrived, and the next
// run asks for the rest with the same body.
TEST_F(Runs, InterruptedBundleOnDiskResumesInTheNextRun) {
    // Random bytes hardly shrink under deflate, so the bundle stays well above the 100,000 bytes
    // at which the connection drops.
    const std::string big = random_bytes(2 * 1'048'576 + 5, 3);
    server.set_files({{"big.bin", big}, {"b.txt", "b"}});
    server.set_bundle_compression(patcher::test::ZipCompression::deflate);
    server.drop_after("/bundle", 100'000);

    Cancellation stop;
    // This local object hides the fixture's options, so the cancellation applies to this one call;
    // the later run() uses the untouched fixture options.
    RunOptions options;
    options.cancel = &stop;
    // The retry line is logged before the wait it announces. Stopping from inside the sink
    // therefore ends the run before a second request goes out.
    const LogSink stop_on_retry = [&](const std::string& line) {
        lines.push_back(line);
        if (line.starts_with("Transient network error")) stop.request();
    };
    EXPECT_THROW(patch_from_hybrid(server.url(), root(), false, {}, stop_on_retry, {}, options),
                 Cancelled);
    // Exactly what came before the break is kept, which is what the next run's range has to start
    // from.
    EXPECT_EQ(fs::file_size(root() / "_patch_bundle.zip.tmp"), 100'000u);
    EXPECT_FALSE(dir.exists("big.bin"));
    ASSERT_EQ(run_lines().size(), 2u);
    EXPECT_EQ(run_lines()[0], "2 files need update; requesting bundle...");
    EXPECT_THAT(run_lines()[1], StartsWith("Transient network error (Connection to 127.0.0.1:"));

    lines.clear();
    run(Mode::hybrid);
    const auto bundles = server.requests_to("/bundle");
    // One request from each run. Nothing was extracted in the first, so the second needs the same
    // files, sends the same body and may continue the partial file.
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[0].header_count("Range"), 0u);
    EXPECT_EQ(bundles[1].header("Range"), "bytes=100000-");
    EXPECT_EQ(bundles[1].body, bundles[0].body);
    EXPECT_EQ(lines.back(), "Patch complete (hybrid mode).");
    EXPECT_TRUE(dir.read("big.bin") == big);
    EXPECT_FALSE(dir.exists("_patch_bundle.zip.tmp"));
    EXPECT_FALSE(dir.exists("_patch_bundle.zip"));
}

// A download whose every attempt breaks fails the run once the attempts are used up; the
// destination keeps its old bytes and the partial file what came.
TEST_F(Runs, BrokenSingleFileDownloadKeepsPartAndDestination) {
    patcher::engine::testing::FakeTime time;
    // The waits between attempts go through this clock, so the test uses up all its attempts
    // without sleeping for real.
    options.clock = time.clock();
    seed_local_tree();
    server.set_files({{"Data/b.bin", std::string(50'000, 'n')}});
    // Each attempt delivers 1000 bytes and then breaks. All of them together stay below the file's
    // 50,000 bytes, or the download would complete.
    server.drop_after("/file", 1000, detail::MAX_ATTEMPTS);
    EXPECT_THAT(failure_of([&] { run(Mode::manifest); }),
                HasSubstr("broke while the response body was read"));
    EXPECT_EQ(dir.read("Data/b.bin"), "old");
    // Attempts continue where the last one ended, so the partial file grows by 1000 bytes each
    // time; starting over would leave 1000 in all. The destination still reads "old" because it is
    // replaced only by a finished download.
    EXPECT_EQ(fs::file_size(root() / "Data/b.bin.tmp"), 1000u * detail::MAX_ATTEMPTS);
    for (const std::string& line : lines) EXPECT_THAT(line, Not(StartsWith("Patch complete")));
}

}  // namespace
