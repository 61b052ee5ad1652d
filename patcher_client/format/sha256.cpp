/*
 * Computes SHA-256 through an OpenSSL digest context and converts digests to and from hex text. A
 * hash object starts its context when built, takes the message in pieces through add and gives the
 * digest once through finish; the static helpers do all of this for one buffer. The context is
 * held as a void pointer, which keeps OpenSSL's types out of the header.
 */
#include "patcher_client/format/sha256.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace patcher::format {

void Sha256::CtxDeleter::operator()(void* ctx) const noexcept {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // ctx_ is already built here, so a throw still frees the context although the destructor does
    // not run.
    if (!ctx_ ||
        EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, size);
}

Sha256Digest Sha256::finish() {
    Sha256Digest digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), &length);
    return digest;
}

Sha256Digest Sha256::of(std::string_view data) {
    return of(data.data(), data.size());
}

Sha256Digest Sha256::of(const void* data, std::size_t size) {
    Sha256 sha;
    sha.add(data, size);
    return sha.finish();
}

std::string to_hex(const Sha256Digest& digest) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * digest.size());
    for (const std::uint8_t byte : digest) {
        // High half first: 0xAF gives "af".
        text.push_back(HEX[byte >> 4]);
        text.push_back(HEX[byte & 0xF]);
    }
    return text;
}

// The bytes are stored as they are parsed, so after a bad character digest may hold a partial
// value; use it only when the result is true.
bool parse_sha256_hex(std::string_view text, Sha256Digest& digest) {
    if (text.size() != 2 * digest.size()) return false;
    const auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        // Upper case is refused, so each digest has exactly one accepted text.
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < digest.size(); ++i) {
        const int high = nibble(text[2 * i]);
        const int low = nibble(text[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return true;
}

bool is_sha256_hex(std::string_view text) {
    Sha256Digest ignored;
    return parse_sha256_hex(text, ignored);
}

std::string sha256_hex(std::string_view data) {
    return to_hex(Sha256::of(data));
}

}  // namespace patcher::format
