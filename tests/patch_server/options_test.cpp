#include <gtest/gtest.h>

#include "patch_server/server.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

ParsedCommandLine parse(std::vector<std::string> args) {
    args.insert(args.begin(), "patch-server");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return parse_command_line(static_cast<int>(argv.size()), argv.data());
}

TEST(CommandLine, ReadsEveryOption) {
    test::TempDir dir;
    dir.write("token.txt", "from-a-file\nsecond line ignored\n");
    const auto parsed = parse({"--root", "client", "--host", "0.0.0.0", "--port=0", "--token-file",
                               (dir.path() / "token.txt").string(), "--max-sessions", "4",
                               "--idle-timeout", "9", "--no-bundles", "--compression", "deflate",
                               "--redis", "redis://:pw@10.1.2.3:6380/2"});
    ASSERT_TRUE(parsed.config) << parsed.message;
    const ServerConfig& c = *parsed.config;
    EXPECT_EQ(c.root, "client");
    EXPECT_EQ(c.host, "0.0.0.0");
    EXPECT_EQ(c.port, 0);
    EXPECT_EQ(c.token, "from-a-file");
    EXPECT_EQ(c.max_sessions, 4u);
    EXPECT_EQ(c.idle_timeout, std::chrono::seconds(9));
    EXPECT_FALSE(c.bundles);
    EXPECT_EQ(c.compression, Compression::deflate);
    ASSERT_TRUE(c.redis);
    EXPECT_EQ(c.redis->describe(), "redis://10.1.2.3:6380/2");
    EXPECT_EQ(c.redis->password, "pw");
}

TEST(CommandLine, DefaultsServeLoopbackOnTheStandardPortWithoutLimits) {
    const auto parsed = parse({"--root", "client"});
    ASSERT_TRUE(parsed.config);
    EXPECT_EQ(parsed.config->host, "127.0.0.1");
    EXPECT_EQ(parsed.config->port, 56565);
    EXPECT_FALSE(parsed.config->token);
    EXPECT_EQ(parsed.config->max_sessions, 0u);
    EXPECT_TRUE(parsed.config->bundles);
    EXPECT_EQ(parsed.config->compression, Compression::store);
    EXPECT_FALSE(parsed.config->redis);  // the queue stays in the process
}

TEST(CommandLine, WrongCommandLinesExitWithStatus2) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        const char* says;
    };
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
        {"bad_redis_url", {"--root", "r", "--redis", "redis://:hunter2@host:port"}, "--redis: the Redis URL's port"},
        {"missing_token_file",
         {"--root", "r", "--token-file", "/nonexistent/token"},
         "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse(c.args);
        EXPECT_FALSE(parsed.config);
        EXPECT_EQ(parsed.exit_status, 2);
        EXPECT_NE(parsed.message.find(c.says), std::string::npos) << parsed.message;
        EXPECT_NE(parsed.message.find("--max-sessions"), std::string::npos);  // usage comes along
        EXPECT_EQ(parsed.message.find("hunter2"), std::string::npos);  // a password is never repeated
    }
}

TEST(CommandLine, HelpExitsWithStatus0) {
    for (const char* flag : {"--help", "-h"}) {
        const auto parsed = parse({flag});
        EXPECT_FALSE(parsed.config);
        EXPECT_EQ(parsed.exit_status, 0);
        EXPECT_NE(parsed.message.find("--compression"), std::string::npos);
    }
}

}  // namespace
}  // namespace patcher::server
