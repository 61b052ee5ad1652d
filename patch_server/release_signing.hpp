// Signing releases: key files, the release document of a manifest with a version that only
// grows, and the chain of key lists that rotates the trusted keys. The document and list formats
// are the client's (patcher_client/engine/signed_document.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/ed25519.hpp"
#include "patcher_client/engine/release_trust.hpp"
#include "patcher_client/engine/signed_document.hpp"

namespace patcher::server {

// Writes a new private key to file as PKCS #8 PEM with mode 0600; a file already there (a link
// too) is never replaced. Returns the public key's text, the form PATCHER_TRUSTED_KEYS takes.
std::string generate_key_file(const std::filesystem::path& file);

// Reads a private key file. Refused (std::runtime_error naming the file, never its content) when
// group or others may read or write it, or when it is not an unencrypted Ed25519 key in PEM form.
engine::PrivateKey load_signing_key(const std::filesystem::path& file);

// Where a key's release state is kept unless told otherwise: "release.state" in the key's
// folder, which the keys kept there share, so that a new key goes on from the old one's versions.
std::filesystem::path default_release_state(const std::filesystem::path& key_file);

inline constexpr std::chrono::seconds DEFAULT_RELEASE_LIFETIME{30 * 24 * 3600};

// Signs release documents with one key. The state file records the last release signed (its
// version and the manifest's SHA-256), under a lock beside it ("<state>.lock"), so that every
// process and export signing with the same state agrees: the same manifest keeps its version,
// another gets a higher one, at least the signing time in seconds since 1970, so that versions
// grow even when the state is lost or a new key starts a state of its own.
class ReleaseSigner {
  public:
    ReleaseSigner(engine::PrivateKey key, std::filesystem::path state_file,
                  std::chrono::seconds lifetime);

    struct Signed {
        std::string document;
        engine::ReleaseRecord release;
    };
    // The document for this manifest text, valid from now for the signer's lifetime; the state
    // file is written (through a temporary file, synced) before this returns. Throws when the
    // state cannot be read or written.
    Signed sign(std::string_view manifest_text, std::int64_t now);

    engine::PublicKey public_key() const { return public_key_; }
    std::chrono::seconds lifetime() const { return lifetime_; }

  private:
    engine::PrivateKey key_;
    engine::PublicKey public_key_;
    std::filesystem::path state_file_;
    std::chrono::seconds lifetime_;
    std::mutex mutex_;
};

// The published key lists 2, 3, ... of a folder of "<n>.json" files.
struct KeyChain {
    std::vector<std::string> documents;     // [0] is list 2
    std::optional<engine::KeyList> newest;  // nothing: no list beyond the build's

    // The document of list n as published; nullptr when there is none.
    const std::string* document(std::uint64_t n) const;
};

// Reads <dir>/2.json, 3.json, ... up to the first number missing; each list from 3 on must be
// signed by enough keys of the one before (list 2's signers belong to the build's list 1, which
// the folder does not hold). Throws naming the first list that is malformed or not signed so.
KeyChain load_key_chain(const std::filesystem::path& dir);

// Writes the next list of the chain in dir, signed by signing_keys, and returns its number.
// The signers must be at least the threshold of the newest list (the build's keys, given as
// build_keys, when dir holds none yet); the new list's file is created, never replaced.
struct KeyRotation {
    std::filesystem::path dir;
    std::vector<engine::PublicKey> new_keys;
    std::uint32_t new_threshold = 1;
    std::vector<std::filesystem::path> signing_keys;
    std::optional<engine::TrustedKeys> build_keys;
};
std::uint64_t rotate_keys(const KeyRotation& rotation);

}  // namespace patcher::server
