#include "tests/support/test_tls.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace patcher::test {
namespace {

struct KeyDeleter {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct CertificateDeleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CertificatePtr = std::unique_ptr<X509, CertificateDeleter>;

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificates: ") + what);
}

KeyPtr new_key() {
    KeyPtr key(EVP_EC_gen("P-256"));
    require(key != nullptr, "key generation");
    return key;
}

void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    require(extension != nullptr, "extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// Signed by issuer (issuer_key), or by itself when issuer is null.
CertificatePtr new_certificate(EVP_PKEY* key, const char* common_name, X509* issuer,
                               EVP_PKEY* issuer_key, long serial) {
    CertificatePtr certificate(X509_new());
    require(certificate != nullptr, "certificate");
    X509* x = certificate.get();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : x;
    add_extension(x, signer, NID_subject_key_identifier, "hash");
    add_extension(x, signer, NID_authority_key_identifier, "keyid:always");
    if (issuer == nullptr) {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(x, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(x, signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(x, signer, NID_key_usage, "critical,digitalSignature");
        add_extension(x, signer, NID_ext_key_usage, "serverAuth");
        add_extension(x, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    }
    require(X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signature");
    return certificate;
}

std::unique_ptr<std::FILE, FileCloser> open_for_writing(const fs::path& file) {
    std::unique_ptr<std::FILE, FileCloser> out(std::fopen(file.string().c_str(), "wb"));
    require(out != nullptr, "cannot write a PEM file");
    return out;
}

}  // namespace

TestCertificates make_test_certificates(const fs::path& folder) {
    const KeyPtr authority_key = new_key();
    const CertificatePtr authority =
        new_certificate(authority_key.get(), "Patcher Test Authority", nullptr, nullptr, 1);
    const KeyPtr server_key = new_key();
    const CertificatePtr server =
        new_certificate(server_key.get(), "127.0.0.1", authority.get(), authority_key.get(), 2);
    TestCertificates files{folder / "authority.pem", folder / "server.pem", folder / "server.key"};
    require(PEM_write_X509(open_for_writing(files.authority).get(), authority.get()) == 1, "PEM");
    require(PEM_write_X509(open_for_writing(files.certificate).get(), server.get()) == 1, "PEM");
    require(PEM_write_PrivateKey(open_for_writing(files.key).get(), server_key.get(), nullptr,
                                 nullptr, 0, nullptr, nullptr) == 1,
            "PEM");
    return files;
}

struct TlsServer::Impl {
    httplib::SSLServer server;
    int port = 0;
    std::atomic<int> requests = 0;
    std::thread thread;

    Impl(const TestCertificates& files, Handler handler)
        : server(files.certificate.string().c_str(), files.key.string().c_str()) {
        require(server.is_valid(), "the https server cannot use the certificate");
        const auto answer = [this, handler](const httplib::Request& request,
                                            httplib::Response& response) {
            ++requests;
            const TlsReply reply = handler(request.path);
            response.status = reply.status;
            if (!reply.location.empty()) response.set_header("Location", reply.location);
            response.set_content(reply.body, "application/octet-stream");
        };
        server.Get(".*", answer);
        server.Post(".*", answer);
        port = server.bind_to_any_port("127.0.0.1");
        require(port > 0, "bind");
        thread = std::thread([this] { server.listen_after_bind(); });
    }

    ~Impl() {
        server.stop();
        thread.join();
    }
};

TlsServer::TlsServer(const TestCertificates& certificates, Handler handler)
    : impl_(std::make_unique<Impl>(certificates, std::move(handler))) {}

TlsServer::~TlsServer() = default;

std::string TlsServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(impl_->port) + path;
}

int TlsServer::requests() const {
    return impl_->requests;
}

}  // namespace patcher::test
