// Signed releases, the client's side. A build that holds trusted keys installs only what a
// signing server published: before a run reads the manifest it walks the chain of key lists
// (/keys/2.json, /keys/3.json, ... each signed by enough keys of the list before), fetches the
// release document (/manifest.sig, see signed_document.hpp), checks its signature against the
// newest list's keys, its expiry against the system clock and its version against the release
// this folder accepted before, and then takes only a manifest of exactly the size and SHA-256
// the document names. What it accepted is kept in the state folder, in TRUST_FILE_NAME.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/ed25519.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/signed_document.hpp"

namespace patcher::engine {

struct QueueRetryContext;

// The root of trust: key list 1. Empty: releases are not checked, and a run asks for nothing
// beyond the plain protocol.
struct TrustedKeys {
    std::vector<PublicKey> keys;
    std::uint32_t threshold = 1;  // signatures by distinct keys of these that key list 2 needs

    bool empty() const { return keys.empty(); }
};

// The build setting's form: comma-separated public keys, and the threshold. PatchError when a
// key is malformed or the threshold is not 1 to the number of keys (0 keys: any threshold).
TrustedKeys trusted_keys_from_text(std::string_view keys, std::uint32_t threshold);

inline constexpr std::string_view TRUST_FILE_NAME = "trust.json";
// A run walks at most this many new key lists; a chain that goes on is refused.
inline constexpr std::uint64_t MAX_NEW_KEY_LISTS = 1000;

namespace detail {

// What the trust file holds for one folder.
struct TrustState {
    KeyList keys;                       // the newest key list accepted
    std::uint64_t release_version = 0;  // 0: none accepted yet
    std::string release_manifest_sha256;
};

// The folder's trust state for these build keys: list 1 and no release when the file is
// missing, or was written for other build keys. A damaged file is replaced on the next
// acceptance, after a line that says so.
TrustState load_trust_state(const std::filesystem::path& local_root, const TrustedKeys& trusted,
                            const LogSink& log);
void save_trust_state(const std::filesystem::path& local_root, const TrustedKeys& trusted,
                      const TrustState& state);

// A release document that verified, and the manifest it names.
class SignedRelease {
  public:
    // Walks the key chain from the newest list the folder has seen, fetches the release
    // document through the opener and checks it. Every failure is a PatchError of one line
    // (NetworkError for statuses other than 404); nothing is written.
    static SignedRelease fetch(const std::string& server_url, const HttpHeaders& headers,
                               const std::filesystem::path& local_root, const TrustedKeys& trusted,
                               QueueRetryContext& context, const LogSink& log);

    const ReleaseRecord& release() const { return release_; }
    // The manifest's text as fetched: PatchError unless its size and SHA-256 are the signed ones.
    void check_manifest(std::string_view text) const;
    // Whether the text's size and SHA-256 are the signed ones.
    bool matches_manifest(std::string_view text) const;
    // Records the release, and the key list it was checked against, as this folder's newest.
    void accept(const std::filesystem::path& local_root, const TrustedKeys& trusted) const;

  private:
    ReleaseRecord release_;
    TrustState before_;
    TrustState after_;
};

// The document's checks against a state, for tests: signed by a key of state.keys, not expired
// at now, not older than the release accepted before (nor the same version with another
// manifest). Returns the release it names.
ReleaseRecord check_release_document(std::string_view text, const TrustState& state,
                                     std::int64_t now);
// The next key list of the chain checked against the current one.
KeyList check_next_key_list(std::string_view text, const KeyList& current);

}  // namespace detail
}  // namespace patcher::engine
