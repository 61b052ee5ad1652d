/*
 * Turns bytes in memory or a whole file into a SHA-256 digest in hex, using OpenSSL's EVP context.
 * A Sha256 object is started by its constructor, takes its input through add calls and is closed
 * by one finish. hash_file runs that sequence over a file piece by piece and returns the digest
 * with the file's metadata; both compute_sha256 forms go through it and keep only the digest.
 */
#include "patcher_client/engine/sha256.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"

namespace patcher::engine {

void Sha256::CtxDeleter::operator()(void* ctx) const noexcept {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

// If the digest cannot be started, the throw still frees the context: ctx_ is already built by
// then, though ~Sha256 never runs.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("SHA-256 is not available");
    }
}

Sha256::~Sha256() = default;

void Sha256::add(const void* data, std::size_t size) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), data, size);
}

std::string Sha256::finish() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), digest.data(), &length);
    static constexpr char HEX[] = "0123456789abcdef";
    std::string text;
    text.reserve(length * 2);
    // Each byte gives two characters, high half first: 0xa7 becomes 'a', then '7'.
    for (unsigned int i = 0; i < length; ++i) {
        text.push_back(HEX[digest[i] >> 4]);
        text.push_back(HEX[digest[i] & 0x0f]);
    }
    return text;
}

std::string Sha256::of(std::string_view data) {
    Sha256 sha;
    sha.add(data);
    return sha.finish();
}

std::string compute_sha256(const std::filesystem::path& file) {
    return detail::compute_sha256(file, nullptr);
}

std::string detail::compute_sha256(const std::filesystem::path& file, const Cancellation* cancel) {
    return hash_file(file, cancel).sha256;
}

detail::HashedFile detail::hash_file(const std::filesystem::path& file,
                                     const Cancellation* cancel) {
    // Plain reads: no stream buffering between the page cache and the hash.
    std::error_code ec;
    platform::File in = platform::File::open(file, platform::OpenMode::read, ec);
    if (!in) throw std::filesystem::filesystem_error("cannot open file", file, ec);
    // Taken from the open handle, so it describes the file being hashed even if the path comes to
    // name another.
    std::optional<platform::FileInfo> info = in.info(ec);
    if (!info) throw std::filesystem::filesystem_error("cannot read file", file, ec);
    in.advise_sequential();

    Sha256 sha;
    // Left uninitialised: clearing a megabyte for every small file costs more than hashing it.
    const auto buffer = std::make_unique_for_overwrite<char[]>(SHA256_READ_SIZE);
    for (;;) {
        const std::size_t got = in.read(buffer.get(), SHA256_READ_SIZE, ec);
        // Checked before the zero test, so that a failed read is not mistaken for the end of the
        // file and a partial digest returned.
        if (ec) throw std::filesystem::filesystem_error("cannot read file", file, ec);
        if (got == 0) break;
        sha.add(buffer.get(), got);
        throw_if_cancelled(cancel);
    }
    return {sha.finish(), *info};
}

}  // namespace patcher::engine
