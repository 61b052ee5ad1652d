// Which server URLs the front ends hand to a run, and the one line for the others.
#include "patcher_client/app/server_url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// One row of the URL table. `name` is free text that labels a failure through SCOPED_TRACE, so it
// may contain spaces.
struct UrlCase {
    const char* name;
    std::string url;
    bool usable;
};

TEST(ServerUrlProblem, AcceptsHttpAndHttpsWithAHostOnly) {
    const UrlCase cases[] = {
        {"http with port", "http://127.0.0.1:56565", true},
        {"https with path", "https://patch.example/ostrel", true},
        {"scheme in any case", "HTTP://Host", true},
        {"user information before the host", "http://player@127.0.0.1", true},
        {"IPv6 literal", "http://[::1]:56565", true},
        {"no scheme", "127.0.0.1:56565", false},
        {"host only", "localhost", false},
        {"empty", "", false},
        {"other scheme", "ftp://127.0.0.1", false},
        {"scheme that only starts like http", "httpx://h", false},
        {"scheme without slashes", "http:127.0.0.1", false},
        {"one slash", "http:/127.0.0.1", false},
        {"scheme only", "http:", false},
        {"no host before the path", "http:///manifest", false},
        {"port without host", "http://:56565", false},
        {"user information without host", "http://player@", false},
        {"scheme-relative", "//127.0.0.1:56565", false},
    };
    // A usable URL gives an empty optional, so `has_value()` has to be the opposite of `usable`.
    for (const UrlCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The first argument is only quoted in the message and the second is the one judged, so a
        // fixed "typed" works for each row.
        const auto problem = patcher::app::server_url_problem("typed", c.url);
        EXPECT_EQ(problem.has_value(), !c.usable);
    }
}

TEST(ServerUrlProblem, QuotesWhatWasTypedAndSaysHowItMustBegin) {
    // The two arguments differ on purpose: the message must show the typed text with its two
    // trailing slashes, not the shortened URL that was judged.
    EXPECT_EQ(patcher::app::server_url_problem("127.0.0.1:56565//", "127.0.0.1:56565"),
              "Server URL '127.0.0.1:56565//' must begin with http:// or https:// followed by a "
              "host");
}

}  // namespace
