// The command line's option handling, exit statuses and messages, run as the real program.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patcher_client/app/deployment.hpp"
#include "patcher_version.h"
#include "tests/support/temp_dir.hpp"

namespace {

using patcher::test::ProcessResult;
using patcher::test::run_process;
using patcher::test::TempDir;

const std::string CLIENT = std::string(PATCHER_BIN_DIR) + "/" + PATCHER_CLIENT_NAME;

ProcessResult run_client(const std::vector<std::string>& args, const std::string& cwd = {}) {
    return run_process(CLIENT, args, cwd);
}

struct UsageCase {
    std::string name;
    std::vector<std::string> args;
    std::string error_fragment;
};

void PrintTo(const UsageCase& c, std::ostream* os) {
    *os << c.name;
}

class CliUsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(CliUsageErrors, ExitTwoWithUsageAndOneErrorLineOnStderr) {
    TempDir dir;
    std::vector<std::string> args = GetParam().args;
    const ProcessResult r = run_client(args, dir.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("Usage: patcher-client"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(GetParam().error_fragment), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cli, CliUsageErrors,
    ::testing::Values(
        UsageCase{"only_root", {"--root", "."}, "--server"},
        UsageCase{"bad_mode", {"--server", "http://127.0.0.1:9", "--mode", "turbo"}, "turbo"},
        UsageCase{"bad_mode_given_again_correctly",
                  {"--server", "http://127.0.0.1:9", "--mode", "turbo", "--mode", "manifest"},
                  "turbo"},
        UsageCase{"unknown_option", {"--server", "http://127.0.0.1:9", "--fast"}, "fast"},
        UsageCase{"missing_value", {"--server"}, "server"},
        UsageCase{"stray_argument", {"--server", "http://127.0.0.1:9", "extra"}, "extra"},
        UsageCase{
            "switch_with_value", {"--server", "http://x", "--delete-extra=yes"}, "delete-extra"},
        UsageCase{"verify_with_value", {"--server", "http://x", "--verify=yes"}, "verify"},
        // The cap takes curl's form only; a typo is refused rather than read as no cap.
        UsageCase{"rate_in_words",
                  {"--server", "http://x", "--limit-rate", "fast"},
                  "argument --limit-rate: invalid rate: 'fast'"},
        UsageCase{"rate_with_two_letters",
                  {"--server", "http://x", "--limit-rate=2MB"},
                  "invalid rate: '2MB'"},
        UsageCase{"negative_rate", {"--server", "http://x", "--limit-rate", "-1"}, "--limit-rate"},
        UsageCase{"rate_below_a_byte",
                  {"--server", "http://x", "--limit-rate", "0.5"},
                  "invalid rate: '0.5'"},
        UsageCase{"empty_rate", {"--server", "http://x", "--limit-rate="}, "invalid rate: ''"},
        UsageCase{"rate_without_value", {"--server", "http://x", "--limit-rate"}, "limit-rate"}),
    [](const auto& info) { return info.param.name; });

// A server URL the engine cannot use is a failed run: status 1 and one line that quotes the
// value as given, never the token; nothing is sent (no server listens on these anyway).
TEST(Cli, UnusableServerUrlFailsWithOneLineQuotingIt) {
    TempDir dir;
    for (const std::string url : {"127.0.0.1:56565", "localhost/patch//", "ftp://127.0.0.1:9",
                                  "http://", "http:///manifest", "https://:56565"}) {
        const ProcessResult r =
            run_client({"--server", url, "--token", "secret-in-the-token"}, dir.path().string());
        EXPECT_EQ(r.exit_code, 1) << url;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Failed to contact server: Server URL '" + url +
                             "' must begin with http:// or https:// followed by a host\n");
    }
    // The default token stays out of it too, and control characters are shown as escapes.
    const ProcessResult r = run_client({"--server", "x\ny"}, dir.path().string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err,
              "Failed to contact server: Server URL 'x\\ny' must begin with http:// or "
              "https:// followed by a host\n");
    EXPECT_EQ(r.err.find(std::string(patcher::app::DEFAULT_AUTH_TOKEN)), std::string::npos);
    // A wrong root is reported first, as before any run.
    const ProcessResult root =
        run_client({"--server", "localhost", "--root", "missing"}, dir.path().string());
    EXPECT_EQ(root.err, "Local root does not exist or is not a directory: " +
                            (dir.path() / "missing").string() + "\n");
}

TEST(Cli, HelpListsEveryOptionAndNeverTheToken) {
    const ProcessResult r = run_client({"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    // Help wraps long texts; compare with white space folded.
    std::string folded;
    for (const char ch : r.out) {
        const bool blank = ch == ' ' || ch == '\n';
        if (!blank || (!folded.empty() && folded.back() != ' ')) folded.push_back(blank ? ' ' : ch);
    }
    for (const char* text :
         {"Patcher client", "--server", "--root", "--delete-extra", "--token", "--mode",
          "Base URL of the file server, e.g. http://",
          "Shared secret token to send in the X-Patcher-Token header. Must match "
          "the server's configured token if authentication is enabled.",
          "Local root directory to patch (default: current directory)",
          "Delete local files that are not present on the server",
          "Patch mode: 'hybrid' downloads changed/missing files via a zip "
          "bundle, 'manifest' downloads individual changed/missing files, "
          "'fullbundle' downloads a zip of all server files (default: hybrid).",
          "--server URL", "--root DIR", "--token TOKEN", "--mode MODE", "--limit-rate RATE",
          "--verify", "Read and check every local file, even those unchanged since the last run"}) {
        EXPECT_NE(folded.find(text), std::string::npos) << text;
    }
    const std::string token{patcher::app::DEFAULT_AUTH_TOKEN};
    ASSERT_FALSE(token.empty()) << "the test build sets a dummy default token";
    EXPECT_EQ(r.out.find(token), std::string::npos);
    EXPECT_EQ(run_client({"-h"}).exit_code, 0);
}

// The version of the build, also without --server and before any other check; a unique prefix
// works as for every option.
TEST(Cli, VersionPrintsTheProjectVersionAndExits) {
    TempDir dir;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--version"}, {"--vers"}, {"--root", "missing", "--version"}}) {
        const ProcessResult r = run_client(args, dir.path().string());
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out, std::string("patcher-client ") + PATCHER_VERSION + "\n");
        EXPECT_EQ(r.err, "");
    }
}

TEST(Cli, RootThatIsNotADirectoryFailsBeforeAnyRequest) {
    TempDir dir;
    dir.write("file.txt", "x");
    // Port 9 on loopback: nothing listens, so a request would show up as a network failure.
    for (const std::string root : {"file.txt", "missing", "./missing/../file.txt"}) {
        const ProcessResult r =
            run_client({"--server", "http://127.0.0.1:9", "--root", root}, dir.path().string());
        EXPECT_EQ(r.exit_code, 1) << root;
        EXPECT_EQ(r.out, "");
        const std::string expected_path =
            (dir.path() / std::filesystem::path(root)).lexically_normal().string();
        EXPECT_EQ(r.err, "Local root does not exist or is not a directory: " + expected_path + "\n")
            << root;
    }
}

// A relative root cannot be made absolute once the working directory is gone: the root check
// fails with the root as given, and nothing is sent.
TEST(Cli, RelativeRootInARemovedWorkingDirectoryFailsTheRootCheck) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows cannot remove a process's working directory";
#endif
    TempDir dir;
    const std::string script = "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"";
    for (const std::string root : {".", "sub", ""}) {
        const ProcessResult r = run_process(
            "/bin/sh", {"-c", script, CLIENT, "--server", "http://127.0.0.1:9", "--root", root},
            dir.path());
        EXPECT_EQ(r.exit_code, 1) << root;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "Local root does not exist or is not a directory: " + root + "\n");
    }
}

TEST(Cli, UniquePrefixesAndEqualsValuesAreAccepted) {
    TempDir dir;
    // --ro= is the unique prefix of --root; the check of the root proves the value arrived.
    const ProcessResult r =
        run_client({"--serv=http://127.0.0.1:9", "--ro=missing", "--del", "--mo", "manifest"},
                   dir.path().string());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "Local root does not exist or is not a directory: " +
                         (dir.path() / "missing").string() + "\n");
}

TEST(Cli, LastOccurrenceOfAnOptionWins) {
    TempDir dir;
    const ProcessResult r = run_client({"--server", "http://x", "--root", ".", "--root", "second",
                                        "--mode", "fullbundle", "--mode", "manifest"},
                                       dir.path().string());
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Local root does not exist or is not a directory: " +
                         (dir.path() / "second").string() + "\n");
}

}  // namespace
