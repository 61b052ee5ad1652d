// The command line driving real runs against the fake patch server: output streams, exit
// statuses, the two failure prefixes and how options reach the requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "patcher_client/app/deployment.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

using patcher::test::FakePatchServer;
using patcher::test::ProcessResult;
using patcher::test::run_process;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;

// Starts the client as a separate process in a temporary folder, against a FakePatchServer filled
// by the test, and judges the run from outside: exit status, both output streams, the files left
// behind and the requests the server recorded. The folder given to run_client becomes the working
// directory, and so the root when --root is absent. Replies are replaced before the client starts,
// and the token test clears the recorded requests between runs so that earlier ones cannot satisfy
// a later check.
const std::string CLIENT = std::string(PATCHER_BIN_DIR) + "/" + PATCHER_CLIENT_NAME;
#ifdef _WIN32
// The ending is needed where the program is handled as a file: copying it takes the full file
// name, which PATCHER_CLIENT_NAME does not include.
constexpr const char* CLIENT_SUFFIX = ".exe";
#else
constexpr const char* CLIENT_SUFFIX = "";
#endif

ProcessResult run_client(const std::vector<std::string>& args, const TempDir& cwd) {
    return run_process(CLIENT, args, cwd.path());
}

TEST(CliRun, HybridRunPrintsOnlyTheRunLinesAndExitsZero) {
    FakePatchServer server({{"a.txt", "alpha"}, {"Data/b.bin", std::string(3000, 'b')}});
    TempDir root;
    const ProcessResult r = run_client({"--server", server.url()}, root);  // --root defaults to "."
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The completion line's rate depends on the machine; everything else is exact.
    // std::regex: gtest's own regex on Windows has no brackets.
    // The bundle is extracted while it arrives: its transfer ends after the extraction began.
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("2 files need update; requesting bundle\\.\\.\\.\n"
                          "Extracting updated files from bundle\\.\\.\\.\n"
                          "Downloading bundle: 100\\.0% at [0-9]+\\.[0-9]{2} MB/s\n"
                          "Patch complete \\(hybrid mode\\)\\.\n")))
        << r.out;
    EXPECT_EQ(root.read("a.txt"), "alpha");
    EXPECT_EQ(root.read("Data/b.bin"), std::string(3000, 'b'));

    // The second run uses the root the first one filled, so it must find nothing to fetch. It also
    // names the root explicitly, which has to mean the same as the default.
    const ProcessResult again = run_client({"--server", server.url(), "--root", "."}, root);
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, "Local files are already up to date; nothing to download.\n");
}

// --limit-rate caps the run (its prefix works like every option's): 1.5 MiB at 512 KiB/s takes
// about three seconds where loopback needs a few milliseconds; "0" is no cap.
TEST(CliRun, LimitRateCapsTheRun) {
    // 3 << 19 is 1,572,864 bytes, and at 524,288 bytes a second that takes 3 seconds.
    const std::string big = patcher::test::random_bytes(3 << 19, 4);
    FakePatchServer server({{"Data/big.bin", big}});
    TempDir root;
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult capped = run_client({"--server", server.url(), "--limit=512K"}, root);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(capped.exit_code, 0) << capped.err;
    // Compared inside EXPECT_TRUE so that a mismatch does not print 1.5 MiB of random bytes.
    EXPECT_TRUE(root.read("Data/big.bin") == big);
    // Half a second below the calculated time, which leaves room for a burst at the start or a
    // coarse limiter.
    EXPECT_GE(took, 2.5);

    // A fresh root makes the uncapped run fetch the file again; in the first one it would be up to
    // date and the timing would prove nothing.
    TempDir other;
    const auto again = std::chrono::steady_clock::now();
    const ProcessResult free = run_client({"--server", server.url(), "--limit-rate", "0"}, other);
    ASSERT_EQ(free.exit_code, 0) << free.err;
    // Measured against the capped run rather than a fixed time, so a slow machine shifts both
    // sides. With took at 3 seconds the limit is 1.5.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - again).count(),
              took / 2);
}

TEST(CliRun, EmptyRootValuePatchesTheWorkingDirectory) {
    FakePatchServer server({{"a.txt", "alpha"}});
    for (const std::vector<std::string>& root :
         {std::vector<std::string>{"--root="}, std::vector<std::string>{"--root", ""}}) {
        // A new folder for each spelling, so that a.txt can only come from the run under test.
        TempDir cwd;
        std::vector<std::string> args = {"--server", server.url(), "--mode", "manifest"};
        args.insert(args.end(), root.begin(), root.end());
        const ProcessResult r = run_client(args, cwd);
        EXPECT_EQ(r.exit_code, 0) << root[0] << ": " << r.err;
        EXPECT_EQ(cwd.read("a.txt"), "alpha") << root[0];
    }
}

TEST(CliRun, DefaultTokenIsSentUnlessAnEmptyTokenIsGiven) {
    FakePatchServer server({{"a.txt", "alpha"}});
    TempDir root;
    const std::string token{patcher::app::DEFAULT_AUTH_TOKEN};

    ASSERT_EQ(run_client({"--server", server.url(), "--mode", "manifest"}, root).exit_code, 0);
    const auto first = server.requests_to("/manifest");
    // Stops the test here if the count is wrong, since the next check indexes the first request.
    ASSERT_EQ(first.size(), 1u);
    // Compared without printing: the token must never appear in test output.
    EXPECT_TRUE(first[0].header("X-Patcher-Token") == token);

    server.clear_requests();
    // An empty value differs from a missing option: it switches the header off instead of bringing
    // back the default token.
    ASSERT_EQ(run_client({"--server", server.url(), "--token="}, root).exit_code, 0);
    for (const auto& request : server.requests()) {
        // Counting the header also catches one that is sent with an empty value.
        EXPECT_EQ(request.header_count("X-Patcher-Token"), 0u) << request.target;
    }

    server.clear_requests();
    ASSERT_EQ(run_client({"--server", server.url(), "--token", "s3cret"}, root).exit_code, 0);
    EXPECT_EQ(server.requests_to("/manifest").at(0).header("X-Patcher-Token"), "s3cret");
}

TEST(CliRun, TrailingSlashesOfTheServerUrlAreDropped) {
    FakePatchServer server({{"My File.txt", "x"}});
    TempDir root;
    const ProcessResult r =
        run_client({"--server", server.url("/patch//"), "--mode", "manifest"}, root);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Two slashes end the given URL, yet the request must arrive under /patch/file with a single
    // one. The target below also shows the space in the name sent as a plus sign.
    ASSERT_EQ(server.requests_to("/patch/file").size(), 1u);
    EXPECT_EQ(server.requests_to("/patch/file")[0].target, "/patch/file?path=My+File.txt");
}

TEST(CliRun, DeleteExtraSweepsOnlyWhenAsked) {
    FakePatchServer server({{"a.txt", "alpha"}});
    TempDir root;
    // Already the server's content, so neither run downloads anything and the summary can be
    // compared exactly, with 0 files updated.
    root.write("a.txt", "alpha");
    root.write("old.dat", "stale");
    root.write("Logs/client.log", "mine");

    ProcessResult r = run_client({"--server", server.url(), "--mode", "manifest"}, root);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(root.exists("old.dat"));

    // --del is accepted as a unique prefix of --delete-extra.
    r = run_client({"--server", server.url(), "--del", "--mode", "manifest"}, root);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out,
              "Deleting local file not on server: old.dat\n"
              "Patch complete.\n"
              "Updated or created files: 0\n"
              "Deleted extra local files: 1\n");
    EXPECT_FALSE(root.exists("old.dat"));
    // The server does not list this file either, but the sweep spares it, which is why the summary
    // counts 1 deleted file and not 2.
    EXPECT_TRUE(root.exists("Logs/client.log"));
}

// The program copied into the game folder beside the list of its own files, as the Windows
// package installs it: whatever the server lists or bundles, no mode changes or deletes them.
TEST(CliRun, ProgramInstalledInTheRootLeavesTheFilesItsListNamesInEveryMode) {
    const std::string program = std::string(PATCHER_CLIENT_NAME) + CLIENT_SUFFIX;
    const std::string list =
        program + "\nqt.conf\nplatforms/qwindows.dll\nPatcherClient-files.txt\n";
    // The server offers qt.conf and the plugin with other bytes than the local ones, so an
    // unprotected run would overwrite them. The program and its list are not on the server, so an
    // unprotected sweep would delete those.
    FakePatchServer server(
        {{"a.txt", "alpha"}, {"qt.conf", "the game's"}, {"platforms/qwindows.dll", "x"}});
    for (const std::string mode : {"hybrid", "manifest", "fullbundle"}) {
        // Each mode starts from a fresh root, so it has to fetch a.txt and sweep stale.dat itself.
        // These two prove that the run did its work and did not spare the protected files by doing
        // nothing.
        TempDir root;
        std::filesystem::copy_file(CLIENT + CLIENT_SUFFIX, root.path() / program);
        root.write("PatcherClient-files.txt", list);
        root.write("qt.conf", "[Paths]\n");
        root.write("platforms/qwindows.dll", "plugin");
        root.write("stale.dat", "not on the server");
        // Runs the copy inside the root, not CLIENT, because the case is a program patching the
        // folder it is installed in.
        const ProcessResult r =
            run_process(root.path() / program,
                        {"--server", server.url(), "--mode", mode, "--delete-extra"}, root.path());
        ASSERT_EQ(r.exit_code, 0) << mode << ": " << r.err;
        EXPECT_EQ(root.read("a.txt"), "alpha") << mode;
        EXPECT_FALSE(root.exists("stale.dat")) << mode;
        EXPECT_EQ(root.read("qt.conf"), "[Paths]\n") << mode;
        EXPECT_EQ(root.read("platforms/qwindows.dll"), "plugin") << mode;
        EXPECT_EQ(root.read("PatcherClient-files.txt"), list) << mode;
        EXPECT_TRUE(root.exists(program)) << mode;
    }
}

// Starts from an ok reply to get the body in place, then overwrites status and reason. This gives
// answers such as 201 with a body, which status_only has no argument for.
ScriptedReply reply_with_body(int status, std::string reason, std::string body) {
    ScriptedReply reply = ScriptedReply::ok(std::move(body));
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

struct FailureCase {
    std::string name;
    std::string mode;
    std::string path;  // endpoint whose answer is replaced
    ScriptedReply reply;
    std::string expected_err;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FailureCase. Failures then show the case name instead of a dump of the object.
void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.name;
}

class CliRunFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(CliRunFailures, OneLineOnStderrAndExitOne) {
    const FailureCase& c = GetParam();
    FakePatchServer server({{"a.txt", "alpha"}});
    // Replaces one endpoint and leaves the others working, so the file_203 case still gets a valid
    // manifest and fails at the download itself.
    server.override_reply(c.path, c.reply);
    TempDir root;
    const ProcessResult r = run_client({"--server", server.url(), "--mode", c.mode}, root);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.expected_err);
    // Looks just for the completion line, because a run that fails late may already have printed
    // progress to stdout.
    EXPECT_EQ(r.out.find("Patch complete"), std::string::npos) << r.out;
}

// The cases pin down which prefix applies: 403, 404 and 500 count as failing to contact the
// server, while an unexpected success status such as 201 or 203 is a patching failure. The last
// argument turns the name into part of the test name, so names must stay unique and keep to
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cli, CliRunFailures,
    ::testing::Values(FailureCase{"manifest_403", "hybrid", "/manifest",
                                  ScriptedReply::status_only(403, "Go Away"),
                                  "Failed to contact server: HTTP Error 403: Go Away\n"},
                      FailureCase{"manifest_404", "manifest", "/manifest",
                                  ScriptedReply::status_only(404, "Not Here"),
                                  "Failed to contact server: HTTP Error 404: Not Here\n"},
                      FailureCase{"manifest_201", "manifest", "/manifest",
                                  reply_with_body(201, "Created", "{}"),
                                  "Patching failed: Request failed with status 201\n"},
                      FailureCase{"file_203", "manifest", "/file",
                                  reply_with_body(203, "Non-Authoritative", "alpha"),
                                  "Patching failed: File download failed with status 203\n"},
                      FailureCase{"bundle_500", "fullbundle", "/bundle",
                                  ScriptedReply::status_only(500, "Broken"),
                                  "Failed to contact server: HTTP Error 500: Broken\n"}),
    [](const auto& info) { return info.param.name; });

TEST(CliRun, FullBundleModeFallsBackToManifestModeOn404) {
    FakePatchServer server({{"a.txt", "alpha"}});
    server.override_reply("/bundle", ScriptedReply::status_only(404, "Not Found"));
    TempDir root;
    const ProcessResult r = run_client({"--server", server.url(), "--mode", "fullbundle"}, root);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 can match only at the start, so a result of 0 means that the output
    // begins with this text. The lines after it include a transfer rate and cannot be compared
    // exactly.
    EXPECT_EQ(r.out.rfind("Downloading bundle from " + server.url("/bundle") +
                              "...\n"
                              "Server does not support /bundle; falling back to manifest mode.\n"
                              "Downloading a.txt...\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Patch complete.\nUpdated or created files: 1\n"), std::string::npos);
    EXPECT_EQ(root.read("a.txt"), "alpha");
}

// Another process holds the root (a run of the window, say): each mode refuses in one line
// before it sends anything.
TEST(CliRun, ARunOnARootAnotherRunHoldsFailsAtOnce) {
    FakePatchServer server({{"a.txt", "alpha"}});
    TempDir root;
    // The test process itself holds the lock until the end of the test, so it covers all three
    // runs. Letting go of it earlier would allow a run to succeed.
    const patcher::engine::RootLock held(root.path());
    for (const std::string mode : {"hybrid", "manifest", "fullbundle"}) {
        const ProcessResult r = run_client({"--server", server.url(), "--mode", mode}, root);
        EXPECT_EQ(r.exit_code, 1) << mode;
        EXPECT_EQ(r.err, "Patching failed: Another patch is running in " +
                             patcher::engine::platform::utf8_of(root.path()) + "\n")
            << mode;
        EXPECT_EQ(r.out, "") << mode;
    }
    // Checked once after the loop: the server's record was not cleared, so zero covers the three
    // modes together.
    EXPECT_EQ(server.requests().size(), 0u);
    EXPECT_FALSE(root.exists("a.txt"));
}

}  // namespace
