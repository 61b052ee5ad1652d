// Signed documents: the release document a signing server publishes at /manifest.sig, and the
// numbered key lists at /keys/<n>.json. Written by patch-server, read by the client.
//
// A document is one JSON object:
//
//   {"signatures":[{"keyid":"<64 hex>","sig":"<base64>"},...],"signed":"<base64>"}
//
// "signed" carries the payload, a JSON text, as base64; its decoded bytes are what is signed,
// byte for byte, so nothing is serialised again to be checked. Each signature is Ed25519 over
//
//   "patcher signed document v1\n" <kind> "\n" <payload bytes>
//
// where <kind> is "release" or "keys", so that no signature of one kind can pass for the other.
// "keyid" is the signing key's PublicKey::id(). The payload is read only once a signature by a
// trusted key has verified. patch-server writes payloads with nlohmann::json::dump() (members
// sorted, no white space):
//
//   release: {"expires":"2027-02-03T10:00:00Z","manifest":{"sha256":"<64 hex>","size":<bytes>},
//             "type":"release","version":<n>}
//   keys:    {"keys":["ed25519:<64 hex>",...],"threshold":<n>,"type":"keys","version":<n>}
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/ed25519.hpp"

namespace patcher::engine {

enum class DocumentKind { release, keys };

// Larger documents are refused before they are read whole.
inline constexpr std::size_t MAX_SIGNED_DOCUMENT_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_SIGNATURES = 64;
inline constexpr std::size_t MAX_LISTED_KEYS = 64;

struct DocumentSignature {
    std::string keyid;
    std::string signature;  // 64 bytes
};

struct SignedDocument {
    std::string payload;
    std::vector<DocumentSignature> signatures;
};

// The bytes a signature of this kind covers.
std::string signing_message(DocumentKind kind, std::string_view payload);

// The document text, signed by every key given (at least one).
std::string sign_document(DocumentKind kind, std::string_view payload,
                          const std::vector<const PrivateKey*>& signers);

// The envelope of a document, unverified. PatchError "<name> is malformed: <why>" for anything
// but the form above (longer than MAX_SIGNED_DOCUMENT_BYTES, not JSON, a member missing or of
// the wrong type, base64 that is not canonical, more than MAX_SIGNATURES signatures).
SignedDocument read_signed_document(std::string_view text, std::string_view name);

// The keys among `keys` that signed the document with a valid signature, each once.
std::vector<PublicKey> signers_among(const SignedDocument& document, DocumentKind kind,
                                     const std::vector<PublicKey>& keys);

// What a release document says.
struct ReleaseRecord {
    std::uint64_t version = 0;
    std::int64_t expires = 0;  // seconds since 1970-01-01 UTC
    std::string manifest_sha256;
    std::uint64_t manifest_size = 0;
};

std::string release_payload(const ReleaseRecord& release);
// PatchError "The release document is malformed: <why>" when it is not the form above.
ReleaseRecord read_release_payload(std::string_view payload);

// One key list of the chain; the build's trusted keys are list 1.
struct KeyList {
    std::uint64_t version = 1;
    std::vector<PublicKey> keys;
    std::uint32_t threshold = 1;  // signatures by distinct keys of this list the next one needs
};

std::string key_list_payload(const KeyList& list);
// PatchError "Key list <n> is malformed: <why>": wrong form, no keys, more than
// MAX_LISTED_KEYS, a key twice, a threshold of 0 or above the number of keys.
KeyList read_key_list_payload(std::string_view payload, std::uint64_t expected_version);

// "2027-02-03T10:00:00Z" and back; nothing for any other text or an impossible date.
std::string iso_utc(std::int64_t seconds);
std::optional<std::int64_t> parse_iso_utc(std::string_view text);
// "2027-02-03 10:00:00 UTC", for messages.
std::string readable_utc(std::int64_t seconds);

}  // namespace patcher::engine
