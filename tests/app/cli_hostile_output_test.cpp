// Text from a hostile server (paths, reason phrases) on the command line's output: every line
// stays one line and no control character reaches the terminal as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "patcher_client/engine/local_tree.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

using patcher::test::FakePatchServer;
using patcher::test::ProcessResult;
using patcher::test::run_process;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;

// Runs the real client against a fake server whose file names, manifest or reason phrase carry
// line feeds and terminal escape sequences. The output is cut into lines by lines_of and compared
// whole, so a raw line feed shows up as an extra line and a raw escape as a mismatch. One test
// covers failures on stderr, the other the progress lines of a successful run.
const std::string CLIENT = std::string(PATCHER_BIN_DIR) + "/" + PATCHER_CLIENT_NAME;

// Splits at line feeds and marks a last line that lacks one: "a\nb" gives "a" and "b<no line
// feed>". Empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
    return lines;
}

TEST(CliHostileOutput, FailureDescriptionsStayOnOneLine) {
    struct Case {
        const char* name;
        std::optional<std::string> manifest;
        std::optional<ScriptedReply> manifest_reply;
        std::string err;
    };
    const Case cases[] = {
        {"path_in_a_failure",
         R"({"files": [{"path": "a\nPatch complete.\u001b[2J\r\u009b1m\u007f\tb"}]})", std::nullopt,
         "Patching failed: Manifest entry files[0] (a\\nPatch "
         "complete.\\x1b[2J\\r\\u009b1m\\x7f\tb) "
         "lacks \"sha256\""},
        {"reason_phrase", std::nullopt, ScriptedReply::status_only(500, "Oops\x1b]0;owned\x07"),
         "Failed to contact server: HTTP Error 500: Oops\\x1b]0;owned\\x07"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePatchServer server;
        if (c.manifest) server.set_manifest_body(*c.manifest);
        if (c.manifest_reply) server.override_reply("/manifest", *c.manifest_reply);
        TempDir root;
        const ProcessResult r =
            run_process(CLIENT, {"--server", server.url(), "--mode", "manifest"}, root.path());
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_THAT(lines_of(r.err), ElementsAre(c.err));
    }
}

TEST(CliHostileOutput, LogLinesShowControlCharactersEscaped) {
    FakePatchServer server({{"x\ny\x1b[K.txt", "X"}});
    TempDir root;
    const ProcessResult r =
        run_process(CLIENT, {"--server", server.url(), "--mode", "manifest"}, root.path());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // The rate differs from run to run, so that line is matched by pattern. The pattern doubles
    // the backslashes again because the escapes are literal text in the output.
    EXPECT_THAT(
        lines_of(r.out),
        ElementsAre("Downloading x\\ny\\x1b[K.txt...",
                    MatchesRegex("Downloading x\\\\ny\\\\x1b\\[K\\.txt: 100\\.0% at .* MB/s"),
                    "Patch complete.", "Updated or created files: 1"));
    // Where the file system forbids control characters (Windows), the file has its local form.
    EXPECT_EQ(root.read(patcher::engine::local_form_of("x\ny\x1b[K.txt")), "X");
}

}  // namespace
