/*
 * Turns bytes in memory or a whole file into a SHA-256 digest written as lowercase hex. One
 * hashing object takes its input in any number of pieces and gives its digest once at the end; the
 * file function feeds it block by block, so memory use does not grow with the file.
 */
#include "patcher_client/engine/sha256.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "patcher_client/engine/local_tree.hpp"

namespace patcher::engine {

// The context is stored as a void pointer, which keeps OpenSSL types out of the header; the cast
// back happens here.
void Sha256::CtxDeleter::operator()(void* ctx) const noexcept {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx));
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    // The null test comes first so that a failed allocation does not reach the init call.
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
    for (unsigned int i = 0; i < length; ++i) {
        // The high four bits go first: byte 0xA7 becomes "a7".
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
    // Plain POSIX reads: no stream buffering between the page cache and the hash.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::filesystem::filesystem_error("cannot open file", file,
                                                std::error_code(errno, std::generic_category()));
    }
    // Closes the descriptor on return and on each throw below.
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

    Sha256 sha;
    // Left uninitialised: clearing a megabyte for every small file costs more than hashing it.
    const auto buffer = std::make_unique_for_overwrite<char[]>(SHA256_READ_SIZE);
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), SHA256_READ_SIZE);
        if (got < 0) {
            // A signal arrived before any data was read, so the same read is repeated.
            if (errno == EINTR) continue;
            throw std::filesystem::filesystem_error("cannot read file", file,
                                                    std::error_code(errno, std::generic_category()));
        }
        // Zero is end of file; an empty file gets the digest of empty input.
        if (got == 0) break;
        sha.add(buffer.get(), static_cast<std::size_t>(got));
    }
    return sha.finish();
}

}  // namespace patcher::engine
