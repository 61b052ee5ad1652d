// SHA-256 over OpenSSL EVP (which uses the CPU's SHA extensions where present).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace patcher::engine {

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
    // The digest as 64 lowercase hex characters; the object is spent afterwards.
    std::string finish();

    static std::string of(std::string_view data);

private:
    struct CtxDeleter {
        void operator()(void* ctx) const noexcept;
    };
    std::unique_ptr<void, CtxDeleter> ctx_;
};

// Size of the pieces files are read in for hashing.
inline constexpr std::size_t SHA256_READ_SIZE = 1'048'576;

}  // namespace patcher::engine
