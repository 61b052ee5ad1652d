// SHA-256 over OpenSSL EVP (which uses the CPU's SHA extensions where present). Digests stay
// binary; text is made only where a digest meets a manifest, a URL or a log line.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace patcher::format {

using Sha256Digest = std::array<std::uint8_t, 32>;

class Sha256 {
  public:
    Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    Sha256(Sha256&&) noexcept = default;
    Sha256& operator=(Sha256&&) noexcept = default;
    ~Sha256();

    void add(const void* data, std::size_t size);
    void add(std::string_view data) { add(data.data(), data.size()); }
    // The digest; the object is spent afterwards.
    Sha256Digest finish();

    static Sha256Digest of(std::string_view data);
    static Sha256Digest of(const void* data, std::size_t size);

  private:
    struct CtxDeleter {
        void operator()(void* ctx) const noexcept;
    };
    std::unique_ptr<void, CtxDeleter> ctx_;
};

// Size of the pieces files are read in for hashing.
inline constexpr std::size_t SHA256_READ_SIZE = 1'048'576;

// Hex text (64 lowercase characters) of a digest, and back; the parser rejects anything else.
std::string to_hex(const Sha256Digest& digest);
bool parse_sha256_hex(std::string_view text, Sha256Digest& digest);
// True for text that parse_sha256_hex accepts.
bool is_sha256_hex(std::string_view text);

// to_hex(Sha256::of(data)): the digest as a manifest, a URL or a header writes it.
std::string sha256_hex(std::string_view data);

}  // namespace patcher::format
