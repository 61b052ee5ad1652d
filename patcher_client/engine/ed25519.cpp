/*
 * Wraps OpenSSL's EVP calls for Ed25519 and converts keys and signatures to and from text. A
 * PrivateKey comes from generate() or from_pem() and owns its OpenSSL key; sign() gives raw
 * signature bytes that verify_signature() checks against the matching PublicKey. Failures on the
 * private key side and in key lists throw PatchError, while a single key, a base64 text or a
 * signature that does not hold is reported through the return value.
 */
#include "patcher_client/engine/ed25519.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <algorithm>
#include <utility>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::engine {
namespace {

// These deleters let unique_ptr free the OpenSSL objects on every way out, including the throwing
// ones.
struct MdCtxDeleter {
    void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
struct BioDeleter {
    void operator()(BIO* bio) const noexcept { BIO_free(bio); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxDeleter>;
using Bio = std::unique_ptr<BIO, BioDeleter>;

// The header holds the key as void*, which keeps OpenSSL's types out of it; this casts it back.
EVP_PKEY* as_pkey(void* key) {
    return static_cast<EVP_PKEY*>(key);
}

// Gives -1 for a character that is no hex digit, which callers must test before combining two
// digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Returns a view into the same characters, so the result lives only as long as the text passed in.
// Line breaks are not stripped.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return text;
}

// A PEM with a passphrase would make OpenSSL ask on the terminal: refuse it instead.
int no_passphrase(char*, int, int, void*) {
    return -1;
}

constexpr std::string_view BASE64_ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string PublicKey::text() const {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out(PUBLIC_KEY_PREFIX);
    for (const unsigned char byte : bytes) {
        out += HEX[byte >> 4];
        out += HEX[byte & 15];
    }
    return out;
}

// Hashes the raw 32 bytes rather than the text form, so the case of the hex digits a key was read
// from does not change its id.
std::string PublicKey::id() const {
    return format::to_hex(format::Sha256::of(bytes.data(), bytes.size()));
}

std::optional<PublicKey> parse_public_key(std::string_view text) {
    if (!text.starts_with(PUBLIC_KEY_PREFIX)) return std::nullopt;
    text.remove_prefix(PUBLIC_KEY_PREFIX.size());
    PublicKey key;
    // The exact length is settled before the loop, which then indexes the text without further
    // checks.
    if (text.size() != key.bytes.size() * 2) return std::nullopt;
    for (std::size_t i = 0; i < key.bytes.size(); ++i) {
        const int high = hex_value(text[2 * i]);
        const int low = hex_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The digits "af" give 10 * 16 + 15 = 175.
        key.bytes[i] = static_cast<unsigned char>(high * 16 + low);
    }
    return key;
}

std::vector<PublicKey> parse_public_keys(std::string_view text) {
    std::vector<PublicKey> keys;
    // A blank text has to be caught here, since the loop refuses an empty item. For the same
    // reason a trailing comma or two commas in a row throw.
    if (trimmed(text).empty()) return keys;
    for (;;) {
        const std::size_t comma = text.find(',');
        // Without a comma, find() gives npos and substr() takes the whole rest, which makes this
        // the last item.
        const std::string_view item = trimmed(text.substr(0, comma));
        const std::optional<PublicKey> key = parse_public_key(item);
        if (!key) {
            // A full key takes 8 + 64 = 72 characters, so the cut at 80 shows it whole and still
            // bounds the message for longer input.
            throw PatchError("Not a public key (ed25519:<64 hex digits>): \"" +
                             std::string(item.substr(0, 80)) + "\"");
        }
        // Compares the parsed bytes, so the same key written in upper and lower case counts as
        // given twice.
        if (std::find(keys.begin(), keys.end(), *key) != keys.end()) {
            throw PatchError("Public key given twice: " + key->text());
        }
        keys.push_back(*key);
        if (comma == std::string_view::npos) return keys;
        text.remove_prefix(comma + 1);
    }
}

bool verify_signature(const PublicKey& key, std::string_view message, std::string_view signature) {
    if (signature.size() != SIGNATURE_SIZE) return false;
    const std::unique_ptr<void, PrivateKey::Deleter> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
    const MdCtx ctx(EVP_MD_CTX_new());
    if (!pkey || !ctx) return false;
    // Ed25519 hashes the message itself: no digest is named (one-shot calls only).
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, as_pkey(pkey.get())) != 1)
        return false;
    // Only 1 means valid: 0 is a mismatch and other values are errors, so a plain truth test would
    // accept a negative result.
    const bool valid =
        EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                         signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                         message.size()) == 1;
    // A refused signature leaves OpenSSL's error queue filled; nothing else of ours reads it.
    if (!valid) ERR_clear_error();
    return valid;
}

void PrivateKey::Deleter::operator()(void* key) const noexcept {
    EVP_PKEY_free(as_pkey(key));
}

PrivateKey::PrivateKey(void* key) : key_(key) {}
// Moving hands over the OpenSSL key and leaves the source holding null, so each key is freed once.
PrivateKey::PrivateKey(PrivateKey&&) noexcept = default;
PrivateKey& PrivateKey::operator=(PrivateKey&&) noexcept = default;
PrivateKey::~PrivateKey() = default;

PrivateKey PrivateKey::generate() {
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (key == nullptr) throw PatchError("Cannot generate an Ed25519 key");
    return PrivateKey(key);
}

PrivateKey PrivateKey::from_pem(std::string_view pem) {
    const Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) throw PatchError("Cannot read the private key");
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, no_passphrase, nullptr);
    if (key == nullptr) {
        ERR_clear_error();
        throw PatchError("Not an unencrypted private key in PEM form");
    }
    // Takes ownership before the type is checked, so that the throw for a key of another kind,
    // such as RSA, still frees it.
    PrivateKey owned(key);
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) throw PatchError("Not an Ed25519 private key");
    return owned;
}

PublicKey PrivateKey::public_key() const {
    PublicKey key;
    // Goes in as the buffer's room and comes back as the length written, which must be all 32
    // bytes.
    std::size_t size = key.bytes.size();
    if (EVP_PKEY_get_raw_public_key(as_pkey(key_.get()), key.bytes.data(), &size) != 1 ||
        size != key.bytes.size()) {
        throw PatchError("Cannot read the public half of the key");
    }
    return key;
}

std::string PrivateKey::sign(std::string_view message) const {
    const MdCtx ctx(EVP_MD_CTX_new());
    std::string signature(SIGNATURE_SIZE, '\0');
    std::size_t size = signature.size();
    // The order matters: the context must exist before it is initialised with the key, and ||
    // stops at the first failure. The size is compared last, once EVP_DigestSign has set it.
    if (!ctx ||
        EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, as_pkey(key_.get())) != 1 ||
        EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                       reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1 ||
        size != SIGNATURE_SIZE) {
        throw PatchError("Cannot sign with the key");
    }
    return signature;
}

std::string PrivateKey::to_pem() const {
    // A secure-memory BIO clears its buffer when freed, so the unencrypted PEM does not linger
    // there; the string returned is an ordinary copy.
    const Bio bio(BIO_new(BIO_s_secmem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), as_pkey(key_.get()), nullptr, nullptr, 0,
                                         nullptr, nullptr) != 1) {
        throw PatchError("Cannot write the private key");
    }
    char* data = nullptr;
    // The data pointer belongs to the BIO, so the bytes are copied out before it is freed on
    // return.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string base64_encode(std::string_view bytes) {
    // Four characters for each started group of three bytes: a 64-byte signature gives 4 * 22 =
    // 88. EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    if (text.ends_with("==")) {
        padding = 2;
    } else if (text.ends_with('=')) {
        padding = 1;
    }
    const std::string_view body = text.substr(0, text.size() - padding);
    // Runs before EVP_DecodeBlock, which would tolerate surrounding white space. It also catches
    // an "=" anywhere but in the padding: "====" leaves "==" as body and is refused.
    if (body.find_first_not_of(BASE64_ALPHABET) != std::string_view::npos) return std::nullopt;
    // The bits the padding leaves over in the last character must be zero, so that one text
    // stands for one byte string.
    if (padding > 0) {
        const std::size_t last = BASE64_ALPHABET.find(body.back());
        // With two padding characters, 12 bits carry one byte and 4 are left over; with one, 18
        // bits carry two bytes and 2 are left over. "QQ==" passes, as Q is 16 and its low 4 bits
        // are zero, but "QR==" does not, as R is 17.
        if ((last & (padding == 2 ? 0x0f : 0x03)) != 0) return std::nullopt;
    }
    std::string out(text.size() / 4 * 3, '\0');
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()),
                                        static_cast<int>(text.size()));
    if (written < 0) return std::nullopt;
    // EVP_DecodeBlock counts the padding as decoded zero bytes.
    out.resize(static_cast<std::size_t>(written) - padding);
    return out;
}

void wipe(std::string& secret) {
    // Must come before clear(), which sets the size to 0 and need not touch the bytes.
    // OPENSSL_cleanse is used because a compiler may drop a plain memset whose result is not read.
    OPENSSL_cleanse(secret.data(), secret.size());
    secret.clear();
}

}  // namespace patcher::engine
