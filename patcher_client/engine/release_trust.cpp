/*
 * Decides which release a folder may install and remembers the decision. SignedRelease::fetch
 * loads the folder's record, walks the key lists forward from the one recorded, and checks the
 * release document against the list it ends on. The result carries the state before and after in
 * memory; the caller compares the manifest with it, and only accept writes the new state to disk.
 * The next run starts from that record, which is what makes an older release, or another manifest
 * under the same version, fail.
 */
#include "patcher_client/engine/release_trust.hpp"

#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/engine/transfer.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace patcher::engine {
namespace {

// Far above what the file holds (a key list and two numbers).
constexpr std::size_t MAX_TRUST_FILE_BYTES = 1 << 20;

void write(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

// List 1 comes from the build and is not fetched: a folder without a record starts here, and the
// first list asked of the server is number 2.
KeyList first_key_list(const TrustedKeys& trusted) {
    KeyList list;
    list.version = 1;
    list.keys = trusted.keys;
    list.threshold = trusted.threshold;
    return list;
}

// Names the build keys a trust file was written for: a folder patched by a build with other
// keys starts again from this build's list 1.
std::string anchor_of(const TrustedKeys& trusted) {
    return format::sha256_hex(key_list_payload(first_key_list(trusted)));
}

// The file's text; nothing when there is none. Read failures other than a missing file throw.
std::optional<std::string> read_trust_file(const fs::path& path) {
    std::error_code ec;
    platform::File file = platform::File::open(path, platform::OpenMode::read_no_follow, ec);
    if (!file) {
        if (ec == std::errc::no_such_file_or_directory) return std::nullopt;
        throw fs::filesystem_error("Cannot read the signed-release record", path, ec);
    }
    std::string text;
    char buffer[16384];
    // read gives 0 both at the end of the file and on an error; the check of ec after the loop
    // tells them apart, so that half a file is not parsed as a damaged one.
    while (const std::size_t got = file.read(buffer, sizeof buffer, ec)) {
        text.append(buffer, got);
        // Checked after each buffer, so memory stays within one buffer of the limit however long
        // the file is.
        if (text.size() > MAX_TRUST_FILE_BYTES) throw PatchError("too large");
    }
    if (ec) throw fs::filesystem_error("Cannot read the signed-release record", path, ec);
    return text;
}

// The state the text records; PatchError or a JSON error when it is damaged.
std::optional<detail::TrustState> parse_trust_file(const std::string& text,
                                                   const std::string& anchor) {
    const json record = json::parse(text);
    // Compared before the other fields are read: a record written for other build keys counts as
    // absent, not as damaged, and causes no log line.
    if (record.at("anchor").get<std::string>() != anchor) return std::nullopt;
    detail::TrustState state;
    const std::string list = record.at("key_list").get<std::string>();
    // The list is stored as a string of JSON inside the record, hence the second parse. Its own
    // version is passed as the expected one, since a folder may have stopped at any list of the
    // chain.
    state.keys = read_key_list_payload(list, json::parse(list).at("version").get<std::uint64_t>());
    const json& release = record.at("release");
    state.release_version = release.at("version").get<std::uint64_t>();
    state.release_manifest_sha256 = release.at("manifest_sha256").get<std::string>();
    return state;
}

// The body of a GET through the opener, at most MAX_SIGNED_DOCUMENT_BYTES; nothing when the
// server says there is no such document (404, 410, or 403 as object stores answer for names
// they do not hold).
std::optional<std::string> fetch_document(const std::string& url, const std::string& name,
                                          const HttpHeaders& headers, QueueRetryContext& context,
                                          const LogSink& log) {
    try {
        return detail::fetch_reply_body(url, headers, context, log, MAX_SIGNED_DOCUMENT_BYTES);
    } catch (const NetworkError& e) {
        // Only these statuses mean "no such document". Others go on as errors, so a server failure
        // such as a 500 is not mistaken for the end of the key chain.
        if (e.status() == 404 || e.status() == 410 || e.status() == 403) return std::nullopt;
        throw;
    } catch (const ReplyTooLarge&) {
        throw PatchError(name + " is larger than " + std::to_string(MAX_SIGNED_DOCUMENT_BYTES) +
                         " bytes");
    }
}

// From the newest list the folder has seen to the newest the server publishes.
KeyList walk_key_chain(const std::string& server_url, KeyList keys, const HttpHeaders& headers,
                       QueueRetryContext& context, const LogSink& log) {
    // Kept for the limit and the log line below, as keys moves on with each list.
    const std::uint64_t seen = keys.version;
    for (;;) {
        const std::uint64_t next = keys.version + 1;
        const std::string name = "Key list " + std::to_string(next);
        const std::optional<std::string> text =
            fetch_document(resolve_reference(server_url, "/keys/" + std::to_string(next) + ".json"),
                           name, headers, context, log);
        // The one normal way out: the first number the server does not hold ends the chain.
        if (!text) break;
        // Checked once the next list is known to exist, so a chain of exactly MAX_NEW_KEY_LISTS
        // passes. Starting from list 1, lists 2 to 1001 are taken, and finding list 1002 throws.
        if (next - seen > MAX_NEW_KEY_LISTS) {
            throw PatchError("The chain of key lists goes on past list " +
                             std::to_string(keys.version) + "; refusing to walk further");
        }
        // Each list is checked against its direct predecessor, so none can be skipped. A list that
        // fails throws and ends the walk; the lists before it are not used on their own.
        keys = detail::check_next_key_list(*text, keys);
    }
    if (keys.version != seen) {
        write(log, "Trusting key list " + std::to_string(keys.version) + " (" +
                       std::to_string(keys.keys.size()) + " keys).");
    }
    return keys;
}

// Seconds since the Unix epoch by the system clock, the scale of a release's expires. A steady
// clock could not be compared with a date.
std::int64_t now_utc() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

TrustedKeys trusted_keys_from_text(std::string_view keys, std::uint32_t threshold) {
    TrustedKeys trusted;
    trusted.keys = parse_public_keys(keys);
    trusted.threshold = threshold;
    // With a threshold of 0, check_next_key_list would pass a list that nobody signed; with 3 for
    // two keys, no list could ever pass. Without keys the threshold has no use and is not checked.
    if (!trusted.keys.empty() && (threshold == 0 || threshold > trusted.keys.size())) {
        throw PatchError("The threshold of the trusted keys must be 1 to " +
                         std::to_string(trusted.keys.size()));
    }
    return trusted;
}

namespace detail {

// A missing record, one for other build keys and a damaged one all give list 1 with release
// version 0. The file itself is left alone here; accept replaces it later.
TrustState load_trust_state(const fs::path& local_root, const TrustedKeys& trusted,
                            const LogSink& log) {
    TrustState fresh;
    fresh.keys = first_key_list(trusted);
    const fs::path path = state_file_path(local_root, TRUST_FILE_NAME);
    try {
        const std::optional<std::string> text = read_trust_file(path);
        if (!text) return fresh;
        return parse_trust_file(*text, anchor_of(trusted)).value_or(fresh);
    } catch (const fs::filesystem_error&) {
        throw;
    } catch (const std::exception&) {
        write(log, "The signed-release record " + platform::utf8_of(path) +
                       " is damaged; starting again from the build's keys.");
        return fresh;
    }
}

// Writes what parse_trust_file reads: a field renamed here must be renamed there too, or the next
// load takes the record for damaged.
void save_trust_state(const fs::path& local_root, const TrustedKeys& trusted,
                      const TrustState& state) {
    const json record{
        {"anchor", anchor_of(trusted)},
        {"key_list", key_list_payload(state.keys)},
        {"release",
         {{"version", state.release_version}, {"manifest_sha256", state.release_manifest_sha256}}}};
    const std::string text = record.dump() + "\n";
    const fs::path path = state_file_path(local_root, TRUST_FILE_NAME);
    // The text goes to a temporary path beside the record's own path and takes its place with
    // commit().
    ReplacementFile file(path, temporary_path_for(path), false);
    file.write(text.data(), text.size());
    file.commit();
}

KeyList check_next_key_list(std::string_view text, const KeyList& current) {
    const std::uint64_t version = current.version + 1;
    const std::string name = "Key list " + std::to_string(version);
    const SignedDocument document = read_signed_document(text, name);
    // Counted among the keys of the current list, not those the new list brings, so a list cannot
    // vouch for itself.
    const std::size_t signers = signers_among(document, DocumentKind::keys, current.keys).size();
    // The threshold is the current list's as well: if list 4 asks for 2, list 5 needs two signers
    // from list 4, whatever threshold list 5 sets for those after it.
    if (signers < current.threshold) {
        throw PatchError(name + " is signed by " + std::to_string(signers) +
                         " of the keys of key list " + std::to_string(current.version) +
                         ", which asks for " + std::to_string(current.threshold));
    }
    return read_key_list_payload(document.payload, version);
}

// Goes from signature to expiry to version, and throws at the first check that fails. The state is
// only read; fetch takes over the new version and digest.
ReleaseRecord check_release_document(std::string_view text, const TrustState& state,
                                     std::int64_t now) {
    const SignedDocument document = read_signed_document(text, "The release document");
    // One signer is enough here; the threshold applies to key lists only. The payload is read
    // after this check, so no field of an unsigned document is acted on.
    if (signers_among(document, DocumentKind::release, state.keys.keys).empty()) {
        // Only picks the message: whether a signature claims a key of the list but does not
        // verify, or no signature names such a key at all.
        bool named = false;
        for (const DocumentSignature& signature : document.signatures) {
            for (const PublicKey& key : state.keys.keys)
                named = named || signature.keyid == key.id();
        }
        throw PatchError(named ? "The release document's signature is not valid"
                               : "The release document is not signed by a trusted key (key list " +
                                     std::to_string(state.keys.version) + ")");
    }
    const ReleaseRecord release = read_release_payload(document.payload);
    // The second named by expires already counts as expired.
    if (now >= release.expires) {
        throw PatchError("The release signature expired on " + readable_utc(release.expires));
    }
    const std::string version = std::to_string(release.version);
    // With release 7 on record, 6 is refused here, 8 passes, and 7 passes only with the same
    // manifest digest, by the next check. A fresh state holds 0, so no release is older than it.
    if (release.version < state.release_version) {
        throw PatchError("The signed release " + version + " is older than release " +
                         std::to_string(state.release_version) +
                         ", which this folder accepted before");
    }
    if (release.version == state.release_version &&
        release.manifest_sha256 != state.release_manifest_sha256) {
        throw PatchError("The signed release " + version +
                         " names another manifest than the release " + version +
                         " this folder accepted before");
    }
    return release;
}

SignedRelease SignedRelease::fetch(const std::string& server_url, const HttpHeaders& headers,
                                   const fs::path& local_root, const TrustedKeys& trusted,
                                   QueueRetryContext& context, const LogSink& log) {
    SignedRelease out;
    // Kept unchanged beside the new state, so that accept can tell whether there is anything to
    // write.
    out.before_ = load_trust_state(local_root, trusted, log);
    TrustState current = out.before_;
    // The walk comes before the release document is checked, so that the newest list decides who
    // may sign. The accepted release in current stays that of the record, as the version check
    // needs it.
    current.keys = walk_key_chain(server_url, current.keys, headers, context, log);
    const std::string url = resolve_reference(server_url, "/manifest.sig");
    const std::optional<std::string> text =
        fetch_document(url, "The release document", headers, context, log);
    // A missing document is an error, not a reason to go on unchecked: fetch has no result that
    // stands for "unsigned".
    if (!text) {
        throw PatchError("The server publishes no signed release (" + url +
                         " is missing); this patcher installs only signed releases");
    }
    out.release_ = check_release_document(*text, current, now_utc());
    // Takes the walked key list along, so a run that finds new lists but the same release still
    // has something to record.
    out.after_ = current;
    out.after_.release_version = out.release_.version;
    out.after_.release_manifest_sha256 = out.release_.manifest_sha256;
    write(log, "Signed release " + std::to_string(out.release_.version) + " (key list " +
                   std::to_string(current.keys.version) + ", expires " +
                   readable_utc(out.release_.expires) + ").");
    return out;
}

// The text must be the bytes as fetched; JSON parsed and written again would hash differently. The
// size is compared first, which spares the hash when it differs.
bool SignedRelease::matches_manifest(std::string_view text) const {
    return text.size() == release_.manifest_size &&
           format::sha256_hex(text) == release_.manifest_sha256;
}

void SignedRelease::check_manifest(std::string_view text) const {
    if (!matches_manifest(text)) {
        throw PatchError("The manifest does not match the signed release " +
                         std::to_string(release_.version) + ": its size or SHA-256 differs");
    }
}

// Does not look at the manifest itself, so check_manifest or matches_manifest has to come first.
// Once recorded, this release is the oldest the folder takes.
void SignedRelease::accept(const fs::path& local_root, const TrustedKeys& trusted) const {
    // Comparing the version is enough for the key list, since the walk only moves forward by
    // number. After a missing or damaged record before_ holds no release, so the first acceptance
    // differs and writes the file.
    if (after_.keys.version == before_.keys.version &&
        after_.release_version == before_.release_version &&
        after_.release_manifest_sha256 == before_.release_manifest_sha256) {
        return;  // a run on the same release writes nothing
    }
    save_trust_state(local_root, trusted, after_);
}

}  // namespace detail
}  // namespace patcher::engine
