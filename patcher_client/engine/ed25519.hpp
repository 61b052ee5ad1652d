// Ed25519 keys and signatures over OpenSSL's EVP, and the text forms they travel in. Shared by
// the client, which verifies, and patch-server, which signs.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::engine {

// A public key's text: this prefix and its 32 bytes as 64 lowercase hex digits, the form the
// build setting PATCHER_TRUSTED_KEYS lists (comma-separated) and patch-server prints.
inline constexpr std::string_view PUBLIC_KEY_PREFIX = "ed25519:";
inline constexpr std::size_t SIGNATURE_SIZE = 64;

struct PublicKey {
    std::array<unsigned char, 32> bytes{};

    std::string text() const;
    // The key's id: the SHA-256 of its 32 bytes, 64 lowercase hex digits. Documents name the
    // key that signed them by it; it is derived, so it cannot name another key.
    std::string id() const;
    friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

// Exactly the form PublicKey::text() writes (hex digits in either case); nothing otherwise.
std::optional<PublicKey> parse_public_key(std::string_view text);

// A comma-separated list, blanks around each key allowed, an empty text giving none. PatchError
// naming the first item that is not a key, or a key given twice.
std::vector<PublicKey> parse_public_keys(std::string_view text);

// Whether signature is a valid Ed25519 signature of message by key.
bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature);

// A private key, held by OpenSSL; never copied, never shown.
class PrivateKey {
  public:
    static PrivateKey generate();
    // A PKCS #8 PEM text of an unencrypted Ed25519 key; PatchError otherwise (the text is never
    // repeated in the message).
    static PrivateKey from_pem(std::string_view pem);

    PrivateKey(PrivateKey&&) noexcept;
    PrivateKey& operator=(PrivateKey&&) noexcept;
    ~PrivateKey();

    PublicKey public_key() const;
    // The 64-byte signature of message.
    std::string sign(std::string_view message) const;
    // PKCS #8 PEM, for the key file; the caller wipes it once written.
    std::string to_pem() const;

    struct Deleter {
        void operator()(void* key) const noexcept;
    };

  private:
    explicit PrivateKey(void* key);
    std::unique_ptr<void, Deleter> key_;
};

// Standard base64 with padding.
std::string base64_encode(std::string_view bytes);
// Only the canonical form base64_encode writes (no white space, padding where due, no stray
// bits in the last character); nothing otherwise.
std::optional<std::string> base64_decode(std::string_view text);

// Overwrites the text's bytes before it goes away (OPENSSL_cleanse).
void wipe(std::string& secret);

}  // namespace patcher::engine
