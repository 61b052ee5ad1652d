/*
 * Checks how a command line becomes settings or an error, in process and without starting a
 * server. The tests build an argument list, pass it through parse() and look at which part of the
 * result is filled: config for serving, key_command for key work, or neither, in which case
 * message and exit_status carry the outcome. Files that the parser has to read are written to a
 * temporary folder first, while key and log paths are only compared as given. The table of wrong
 * command lines also fixes the shape of the error text.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "patch_server/options.hpp"
#include "patcher_version.h"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

namespace fs = std::filesystem;

// Puts the program name in front, as argv[0] would hold it, so callers list only the options. The
// list is taken by value because it is changed here and has to outlive the pointers into it.
ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "patch-server");
    // Collected only after the insert above, which may move the strings and would leave earlier
    // pointers dangling. No null pointer ends the array; the count passed along is its only bound.
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ReadsEveryOption) {
    test::TempDir dir;
    // The second line shows that the token is the first line alone, without its newline.
    dir.write("token.txt", "from-a-file\nsecond line ignored\n");
    // Mixes the two ways to give a value: "--port=0" in one argument, the others as two.
    const auto parsed = parse({"--root",
                               "client",
                               "--host",
                               "0.0.0.0",
                               "--port=0",
                               "--token-file",
                               (dir.path() / "token.txt").string(),
                               "--max-sessions",
                               "4",
                               "--idle-timeout",
                               "9",
                               "--no-bundles",
                               "--objects",
                               "--compression",
                               "deflate",
                               "--redis",
                               "redis://:pw@10.1.2.3:6380/2",
                               "--access-log",
                               "/var/log/a.log",
                               "--metrics-listen",
                               "[::1]:9100",
                               "--drain-seconds",
                               "5"});
    // Must stop the test on failure, since config is dereferenced right after; the parser's
    // message tells what it refused.
    ASSERT_TRUE(parsed.config) << parsed.message;
    const ServerConfig& c = *parsed.config;
    EXPECT_EQ(c.root, "client");
    EXPECT_EQ(c.host, "0.0.0.0");
    // Zero is a value of its own here and is not replaced by the default port, 56565.
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.token, "from-a-file");
    EXPECT_EQ(c.max_sessions, 4u);
    EXPECT_EQ(c.idle_timeout, std::chrono::seconds(9));
    EXPECT_FALSE(c.bundles);
    EXPECT_TRUE(c.objects);
    EXPECT_EQ(c.compression, Compression::deflate);
    ASSERT_TRUE(c.redis);
    // The description drops the ":pw@" part of the URL, so it can be shown without giving the
    // password away; the password itself is kept in its own field, checked next.
    EXPECT_EQ(c.redis->describe(), "redis://10.1.2.3:6380/2");
    EXPECT_EQ(c.redis->password, "pw");
    EXPECT_EQ(c.access_log_file, "/var/log/a.log");
    ASSERT_TRUE(c.metrics_listen);
    // The brackets of "[::1]:9100" only separate the address from the port and are not part of the
    // host.
    EXPECT_EQ(c.metrics_listen->host, "::1");
    EXPECT_EQ(c.metrics_listen->port, 9100);
    EXPECT_EQ(c.drain_time, std::chrono::seconds(5));
}

// systemd hands the service its credentials as files in one folder; a file left empty (as the
// package installs them) means none.
TEST(CommandLine, CredentialsFolderGivesTheTokenAndTheRedisUrl) {
    test::TempDir dir;
    // Ends in CR LF to show that both characters are stripped from the token.
    dir.write("both/token", "from-the-folder\r\n");
    dir.write("both/redis-url", "unix://:pw@/run/redis/redis.sock?db=3\n");
    dir.write("empty/token", "");
    dir.write("empty/redis-url", "");
    // An existing folder with no files in it is accepted like one with empty files. A folder that
    // does not exist is an error, which the table of wrong command lines covers.
    fs::create_directories(dir.path() / "none");
    const auto both = parse({"--root", "r", "--credentials", (dir.path() / "both").string()});
    ASSERT_TRUE(both.config) << both.message;
    EXPECT_EQ(both.config->token, "from-the-folder");
    ASSERT_TRUE(both.config->redis);
    EXPECT_EQ(both.config->redis->describe(), "unix:///run/redis/redis.sock?db=3");
    for (const char* folder : {"empty", "none"}) {
        const auto parsed = parse({"--root", "r", "--credentials", (dir.path() / folder).string()});
        ASSERT_TRUE(parsed.config) << parsed.message;
        EXPECT_FALSE(parsed.config->token) << folder;
        EXPECT_FALSE(parsed.config->redis) << folder;
    }
    // An empty credential leaves the command line's; a second source for one value is refused.
    const auto from_line =
        parse({"--root", "r", "--credentials", (dir.path() / "empty").string(), "--token", "t"});
    ASSERT_TRUE(from_line.config);
    EXPECT_EQ(from_line.config->token, "t");
    // The folder's token is not empty this time, so neither source wins over the other and the
    // whole command line is refused.
    const auto twice =
        parse({"--root", "r", "--credentials", (dir.path() / "both").string(), "--token", "t"});
    EXPECT_FALSE(twice.config);
    EXPECT_EQ(twice.message,
              "patch-server: --credentials: token is also given on the command line\n"
              "Try 'patch-server --help'.");
}

TEST(CommandLine, DefaultsServeLoopbackOnTheStandardPortWithoutLimits) {
    const auto parsed = parse({"--root", "client"});
    ASSERT_TRUE(parsed.config);
    EXPECT_EQ(parsed.config->host, "127.0.0.1");
    EXPECT_EQ(parsed.config->port, 56565);
    EXPECT_FALSE(parsed.config->token);
    EXPECT_EQ(parsed.config->max_sessions, 0u);
    EXPECT_TRUE(parsed.config->bundles);
    EXPECT_FALSE(parsed.config->objects);
    EXPECT_EQ(parsed.config->compression, Compression::store);
    EXPECT_FALSE(parsed.config->redis);  // the queue stays in the process
}

TEST(CommandLine, ReadsTheSigningOptionsAndTheKeyCommands) {
    // Fresh keys give text the parser accepts as public keys, with no fixed key in the source.
    const std::string key = engine::PrivateKey::generate().public_key().text();
    const std::string other = engine::PrivateKey::generate().public_key().text();
    const auto signing = parse({"--root", "r", "--signing-key", "k.pem", "--release-expires", "7",
                                "--release-state", "s.json", "--key-lists", "lists"});
    ASSERT_TRUE(signing.config) << signing.message;
    EXPECT_EQ(signing.config->signing_key, "k.pem");
    EXPECT_EQ(signing.config->release_state, "s.json");
    // The option counts days: 7 becomes 168 hours. Without it the lifetime is 30 days, even when
    // no signing key is given, as checked below.
    EXPECT_EQ(signing.config->release_lifetime, std::chrono::hours(7 * 24));
    EXPECT_EQ(signing.config->key_lists, "lists");
    const auto plain = parse({"--root", "r"});
    ASSERT_TRUE(plain.config);
    EXPECT_FALSE(plain.config->signing_key);
    EXPECT_EQ(plain.config->release_lifetime, std::chrono::hours(30 * 24));

    const auto generate = parse({"--generate-key", "new.pem"});
    ASSERT_TRUE(generate.key_command) << generate.message;
    // A key command needs no --root and leaves config unset, so a caller can tell the two kinds of
    // run apart.
    EXPECT_FALSE(generate.config);
    EXPECT_EQ(generate.key_command->generate, "new.pem");
    // The new keys come as one argument, split at the comma with the space after it dropped.
    // --signing-key may be repeated here, whereas serving takes just one.
    const auto rotate =
        parse({"--key-lists", "lists", "--rotate-keys", key + ", " + other, "--key-threshold", "2",
               "--signing-key", "a.pem", "--signing-key", "b.pem", "--trusted-keys", key});
    // Both levels are checked before the dereference below, because generating a key also sets
    // key_command.
    ASSERT_TRUE(rotate.key_command && rotate.key_command->rotate) << rotate.message;
    const KeyRotation& r = *rotate.key_command->rotate;
    EXPECT_EQ(r.dir, "lists");
    EXPECT_EQ(r.new_keys.size(), 2u);
    EXPECT_EQ(r.new_threshold, 2u);
    // The signing keys keep the order of the command line.
    EXPECT_EQ(r.signing_keys, (std::vector<fs::path>{"a.pem", "b.pem"}));
    ASSERT_TRUE(r.build_keys);
    EXPECT_EQ(r.build_keys->keys.front().text(), key);
}

TEST(CommandLine, WrongCommandLinesExitWithStatus2) {
    // A valid key, so that the rotation rows fail for the mistake they are named after and not for
    // the key's text.
    const std::string key = engine::PrivateKey::generate().public_key().text();
    // One row: a label for failure output, the arguments without the program name, and a fragment
    // the message must contain.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
    // Rows that need several options give the rest in acceptable form, so the expected fragment
    // points at one mistake. For example, rotate_threshold_above_keys asks for 2 signatures from a
    // list of 1 key. In both_tokens the test creates no file "f", so the conflict has to be
    // reported ahead of any failure to read it.
    const Case cases[] = {
        {"no_root", {}, "--root is required"},
        {"unknown_option", {"--root", "r", "--bogus"}, "unrecognised"},
        {"prefix_is_not_guessed", {"--root", "r", "--comp", "store"}, "unrecognised"},
        {"stray_argument", {"--root", "r", "extra"}, "positional"},
        {"bad_compression", {"--root", "r", "--compression", "zstd"}, "store or deflate"},
        {"port_out_of_range", {"--root", "r", "--port", "70000"}, "--port"},
        {"negative_sessions", {"--root", "r", "--max-sessions", "-1"}, "--max-sessions"},
        {"zero_idle_timeout", {"--root", "r", "--idle-timeout", "0"}, "--idle-timeout"},
        {"empty_token", {"--root", "r", "--token", ""}, "token must not be empty"},
        {"both_tokens", {"--root", "r", "--token", "a", "--token-file", "f"}, "not both"},
        {"bad_redis_url",
         {"--root", "r", "--redis", "redis://:hunter2@host:port"},
         "--redis: the Redis URL's port"},
        {"missing_token_file",
         {"--root", "r", "--token-file", "/nonexistent/token"},
         "cannot read"},
        {"missing_credentials",
         {"--root", "r", "--credentials", "/nonexistent"},
         "--credentials: no folder"},
        {"metrics_without_port", {"--root", "r", "--metrics-listen", "127.0.0.1"}, "ADDR:PORT"},
        {"metrics_bad_port",
         {"--root", "r", "--metrics-listen", "127.0.0.1:x9"},
         "port from 0 to 65535"},
        {"negative_drain", {"--root", "r", "--drain-seconds", "-1"}, "--drain-seconds"},
        {"not_a_number", {"--root", "r", "--port", "eighty"}, "--port"},
        {"two_signing_keys",
         {"--root", "r", "--signing-key", "a", "--signing-key", "b"},
         "give one --signing-key"},
        {"state_without_key", {"--root", "r", "--release-state", "s"}, "need --signing-key"},
        {"expiry_without_key", {"--root", "r", "--release-expires", "3"}, "need --signing-key"},
        {"expiry_zero",
         {"--root", "r", "--signing-key", "k", "--release-expires", "0"},
         "1 to 3650 days"},
        {"trusted_keys_when_serving",
         {"--root", "r", "--trusted-keys", key},
         "go with --rotate-keys"},
        {"rotate_without_lists", {"--rotate-keys", key, "--signing-key", "k"}, "needs --key-lists"},
        {"rotate_without_signer",
         {"--rotate-keys", key, "--key-lists", "d"},
         "needs --signing-key"},
        {"rotate_to_a_bad_key",
         {"--rotate-keys", "ed25519:00", "--key-lists", "d", "--signing-key", "k"},
         "Not a public key"},
        {"rotate_threshold_above_keys",
         {"--rotate-keys", key, "--key-threshold", "2", "--key-lists", "d", "--signing-key", "k"},
         "--key-threshold must be"},
        {"generate_and_rotate",
         {"--generate-key", "g", "--rotate-keys", key, "--key-lists", "d", "--signing-key", "k"},
         "not both"},
    };
    for (const Case& c : cases) {
        // Names the row in a failure; the checks below do not stop the loop, so the remaining rows
        // still run.
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.config);
        EXPECT_FALSE(parsed.key_command);
        EXPECT_EQ(parsed.exit_status, 2);
        EXPECT_NE(parsed.message.find(c.says), std::string::npos) << parsed.message;
        // One line naming the problem, then where help is; not the whole help.
        EXPECT_TRUE(parsed.message.starts_with("patch-server: ")) << parsed.message;
        EXPECT_TRUE(parsed.message.ends_with("\nTry 'patch-server --help'.")) << parsed.message;
        // The single newline is the one before the hint, so the problem itself has to fit on one
        // line and the message has no newline at its end.
        EXPECT_EQ(std::count(parsed.message.begin(), parsed.message.end(), '\n'), 1)
            << parsed.message;
        // Runs for every row, but only bad_redis_url contains this word: its port is invalid, and
        // the error must not quote the URL whole.
        EXPECT_EQ(parsed.message.find("hunter2"),
                  std::string::npos);  // a password is never repeated
    }
}

// An unset config is not an error by itself: here it comes with status 0, so the caller has to go
// by exit_status.
TEST(CommandLine, HelpAndVersionExitWithStatus0) {
    for (const char* flag : {"--help", "-h"}) {
        const auto parsed = parse({flag});
        EXPECT_FALSE(parsed.config);
        EXPECT_EQ(parsed.exit_status, 0);
        EXPECT_NE(parsed.message.find("--compression"), std::string::npos);
        EXPECT_NE(parsed.message.find("--drain-seconds"), std::string::npos);
    }
    // --version wins even beside a --root that would otherwise yield a config.
    const auto version = parse({"--version", "--root", "r"});
    EXPECT_FALSE(version.config);
    EXPECT_EQ(version.exit_status, 0);
    // The two literals are joined at compile time, so PATCHER_VERSION has to be a string literal.
    // The message carries no final newline.
    EXPECT_EQ(version.message, "patch-server " PATCHER_VERSION);
}

}  // namespace
}  // namespace patcher::server
