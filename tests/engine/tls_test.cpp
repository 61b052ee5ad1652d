// https: a run that starts there stays there, and a certificate that does not verify ends the
// run at once with libcurl's reason instead of twenty attempts. The test makes its own
// certificate authority and serves from a loopback https server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/http_detail.hpp"
#include "tests/engine/fake_time.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"
#include "tests/support/test_tls.hpp"

namespace {

using namespace patcher::engine;
using patcher::test::FakePatchServer;
using patcher::test::RunMode;
using patcher::test::TempDir;
using patcher::test::TlsReply;
using patcher::test::TlsServer;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class Tls : public ::testing::Test {
  protected:
    TempDir certificates_dir;
    const patcher::test::TestCertificates certificates =
        patcher::test::make_test_certificates(certificates_dir.path());
    TempDir dir;
    FakePatchServer plain{{{"a.txt", "a\n"}}};
    const LogSink quiet = [](const std::string&) {};
};

// Every endpoint of the run redirects to the same path on the plain http server.
TEST_F(Tls, ARunThatStartsOnHttpsRefusesARedirectToHttp) {
    const NetworkSettings trust{.ca_file = certificates.authority.string()};
    TlsServer secure(certificates, [&](const std::string& path) {
        return TlsReply{302, "", plain.url(path)};
    });
    for (const RunMode mode : {RunMode::manifest, RunMode::hybrid, RunMode::bundle}) {
        try {
            patcher::test::run_mode(mode, secure.url(), dir.path(), false, quiet,
                                    {.network = trust});
            ADD_FAILURE() << mode_name(mode) << ": the run followed the redirect";
        } catch (const NetworkError& error) {
            EXPECT_FALSE(error.transient()) << mode_name(mode);
            EXPECT_THAT(
                error.what(),
                HasSubstr("Refused to follow a redirect from https to http: " + plain.url()))
                << mode_name(mode);
        }
    }
    EXPECT_THAT(plain.requests(), IsEmpty());
    EXPECT_THAT(patcher::test::snapshot_tree(dir.path()), IsEmpty());
}

TEST_F(Tls, RedirectsThatStayOnHttpsAreFollowed) {
    std::string secure_url;
    TlsServer secure(certificates, [&](const std::string& path) {
        return path == "/first" ? TlsReply{302, "", secure_url + "/second"}
                                : TlsReply{200, "arrived", ""};
    });
    secure_url = secure.url();
    PreparedRequest request;
    request.url = secure.url("/first");
    request.network.ca_file = certificates.authority.string();
    HttpResponse response = http_open(request);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.read_all(), "arrived");
    EXPECT_EQ(secure.requests(), 2);
}

// The system does not know the test's authority: the handshake fails on every attempt alike.
TEST_F(Tls, AnUntrustedCertificateFailsTheRunAtOnceWithItsReason) {
    TlsServer secure(certificates, [](const std::string&) { return TlsReply{200, "{}", ""}; });
    patcher::engine::testing::FakeTime time;
    std::vector<std::string> lines;
    try {
        patcher::test::run_mode(RunMode::hybrid, secure.url(), dir.path(), false,
                                [&](const std::string& line) { lines.push_back(line); },
                                {.clock = time.clock()});
        FAIL() << "the run trusted a certificate of an unknown authority";
    } catch (const NetworkError& error) {
        EXPECT_FALSE(error.transient());
        EXPECT_EQ(error.status(), 0);
        EXPECT_THAT(error.what(),
                    HasSubstr("SSL certificate problem: unable to get local issuer certificate"));
    }
    EXPECT_THAT(time.sleeps, IsEmpty());
    EXPECT_THAT(lines, IsEmpty());  // no retry line
    EXPECT_EQ(secure.requests(), 0);
}

}  // namespace
