// TLS for tests: a certificate authority made for one test with a server certificate it signed,
// and an https server on a loopback port that presents it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace patcher::test {

// PEM files in a folder: an authority's certificate, and a certificate for 127.0.0.1 and
// "localhost" that it signed, with the certificate's private key.
struct TestCertificates {
    std::filesystem::path authority;
    std::filesystem::path certificate;
    std::filesystem::path key;
};

// A new authority (EC P-256 keys, valid from an hour ago for a day) and its server certificate.
TestCertificates make_test_certificates(const std::filesystem::path& folder);

struct TlsReply {
    int status = 200;
    std::string body;
    std::string location;  // sent as Location when not empty
};

// An https server on 127.0.0.1, port chosen by the system, that answers every GET and POST
// through the handler (given the request's path) and counts the requests it answered.
class TlsServer {
  public:
    using Handler = std::function<TlsReply(const std::string& path)>;
    TlsServer(const TestCertificates& certificates, Handler handler);
    ~TlsServer();
    TlsServer(const TlsServer&) = delete;
    TlsServer& operator=(const TlsServer&) = delete;

    // "https://127.0.0.1:<port>" followed by path.
    std::string url(const std::string& path = "") const;
    int requests() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace patcher::test
