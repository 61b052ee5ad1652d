/*
 * Creates and loads private key files, signs a release document for a manifest, and reads and
 * extends a folder of numbered key lists. A signer turns manifest text into a digest, picks its
 * version from the state file under a lock, records a new version there, and only then signs.
 * Rotation loads the existing chain, takes its newest list as the authority, checks the signing
 * keys against it and writes the following number. State files and key lists go through one
 * temporary-file writer, which replaces the former and refuses to replace the latter. Failures
 * surface as exceptions that mostly name the file concerned.
 */
#include "patch_server/release_signing.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "patch_server/catalog.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace patcher::server {
namespace {

// Reads errno itself, so call it directly after the system call that failed.
[[noreturn]] void fail_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// write(2) may take only part of the data: if 60 of 100 bytes go out, the prefix is dropped and
// the loop offers the other 40. An interrupted call is simply repeated.
void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t put = ::write(fd, data.data(), data.size());
        if (put < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot write " + path.string());
        }
        data.remove_prefix(static_cast<std::size_t>(put));
    }
}

// The whole file, at most limit bytes (more throws).
std::string read_small_file(int fd, const fs::path& path, std::size_t limit) {
    std::string text;
    char buffer[16384];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail_errno("cannot read " + path.string());
        }
        if (got == 0) return text;
        // Tested before appending, so text never outgrows the limit. A file of exactly limit bytes
        // passes; the read that brings one more throws.
        if (text.size() + static_cast<std::size_t>(got) > limit)
            throw std::runtime_error(path.string() + " is larger than " + std::to_string(limit) +
                                     " bytes");
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

// A file of content at path, in one step; synced. With exclusive, a file already there fails
// the write (link(2) never replaces); otherwise it is replaced (rename(2)).
void write_file(const fs::path& path, std::string_view content, bool exclusive) {
    // Beside the target, because rename and link work only within one filesystem. O_TRUNC below
    // reuses a leftover from an interrupted run.
    const fs::path temporary = path.string() + ".part";
    FileHandle fd(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) fail_errno("cannot create " + temporary.string());
    try {
        write_all(fd.get(), content, temporary);
        // Flushed before the final name exists, so a crash cannot leave that name on content that
        // never reached the disk.
        if (::fsync(fd.get()) != 0) fail_errno("cannot flush " + temporary.string());
        fd = FileHandle();
        if (exclusive ? ::link(temporary.c_str(), path.c_str()) != 0
                      : ::rename(temporary.c_str(), path.c_str()) != 0)
            fail_errno("cannot write " + path.string());
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // link leaves the content under both names, while rename has already used up the temporary
    // one.
    if (exclusive) ::unlink(temporary.c_str());
}

struct ReleaseState {
    std::uint64_t version = 0;
    std::string manifest_sha256;
};

// The last release signed, from the state file; nothing when there is none yet.
std::optional<ReleaseState> read_release_state(const fs::path& file) {
    FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        // Only a missing file counts as a first run. Any other error throws, so an unreadable
        // state is not mistaken for an empty one.
        if (errno == ENOENT) return std::nullopt;
        fail_errno("cannot read the release state " + file.string());
    }
    try {
        const json state = json::parse(read_small_file(fd.get(), file, 1 << 16));
        return ReleaseState{state.at("version").get<std::uint64_t>(),
                            state.at("manifest_sha256").get<std::string>()};
    } catch (const json::exception&) {
        // Covers text that is not JSON as well as absent or wrongly typed fields.
        throw std::runtime_error("the release state " + file.string() +
                                 " is damaged; move it away to start again (versions then go "
                                 "on from the current time)");
    }
}

}  // namespace

std::string generate_key_file(const fs::path& file) {
    FileHandle fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) {
        if (errno == EEXIST)
            throw std::runtime_error(file.string() + " exists; a key file is never replaced");
        fail_errno("cannot create " + file.string());
    }
    // From here on the file is this call's own, so a failure removes it; a partial key left behind
    // would make the next attempt stop at EEXIST.
    try {
        // 0600 whatever the umask let through.
        if (::fchmod(fd.get(), 0600) != 0) fail_errno("cannot set the mode of " + file.string());
        const engine::PrivateKey key = engine::PrivateKey::generate();
        std::string pem = key.to_pem();
        write_all(fd.get(), pem, file);
        engine::wipe(pem);
        if (::fsync(fd.get()) != 0) fail_errno("cannot flush " + file.string());
        return key.public_key().text();
    } catch (...) {
        ::unlink(file.c_str());
        throw;
    }
}

engine::PrivateKey load_signing_key(const fs::path& file) {
    FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) fail_errno("cannot open the signing key " + file.string());
    struct stat st {};
    // Asks the open descriptor, not the path, so the checks apply to the very file that is read
    // below.
    if (::fstat(fd.get(), &st) != 0) fail_errno("cannot read the signing key " + file.string());
    // Opening a directory read-only succeeds, so the type needs its own check.
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("the signing key " + file.string() + " is not a file");
    // Any permission bit for group or others refuses the key: 0640 leaves 040 and fails, 0600 and
    // 0400 leave 0 and pass.
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        throw std::runtime_error("the signing key " + file.string() +
                                 " may be read by others (mode " + mode + "); chmod 600 it");
    }
    std::string pem = read_small_file(fd.get(), file, 1 << 16);
    try {
        engine::PrivateKey key = engine::PrivateKey::from_pem(pem);
        engine::wipe(pem);
        return key;
    } catch (const std::exception& error) {
        engine::wipe(pem);
        throw std::runtime_error("the signing key " + file.string() + ": " + error.what());
    }
}

// "/srv/keys/a.pem" gives "/srv/keys/release.state"; a bare "a.pem" has an empty parent and gives
// "release.state" in the working directory.
fs::path default_release_state(const fs::path& key_file) {
    return key_file.parent_path() / "release.state";
}

ReleaseSigner::ReleaseSigner(engine::PrivateKey key, fs::path state_file,
                             std::chrono::seconds lifetime)
    : key_(std::move(key)),
      public_key_(key_.public_key()),
      state_file_(std::move(state_file)),
      lifetime_(lifetime) {}

ReleaseSigner::Signed ReleaseSigner::sign(std::string_view manifest_text, std::int64_t now) {
    const std::lock_guard guard(mutex_);
    // Processes and exports sharing the state take turns.
    const fs::path lock_path = state_file_.string() + ".lock";
    // The lock is a file of its own because write_file renames a new file over the state, and a
    // lock on the old one would no longer keep others out. It is held from reading the state until
    // the document is signed.
    FileHandle lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock) fail_errno("cannot open " + lock_path.string());
    while (::flock(lock.get(), LOCK_EX) != 0) {
        if (errno != EINTR) fail_errno("cannot lock " + lock_path.string());
    }
    const std::optional<ReleaseState> last = read_release_state(state_file_);
    engine::ReleaseRecord release;
    release.manifest_sha256 = format::sha256_hex(manifest_text);
    release.manifest_size = manifest_text.size();
    // An unchanged manifest leaves the state file alone; only the expiry moves on.
    if (last && last->manifest_sha256 == release.manifest_sha256) {
        release.version = last->version;
    } else {
        // With last version 1700000000, a clock at 1600000000 gives 1700000001 and one at
        // 1800000000 gives 1800000000. Raising now to at least 1 keeps a negative time from
        // becoming a huge unsigned version.
        release.version =
            std::max<std::uint64_t>(last ? last->version + 1 : 1,
                                    static_cast<std::uint64_t>(std::max<std::int64_t>(now, 1)));
        const json state{{"version", release.version},
                         {"manifest_sha256", release.manifest_sha256}};
        // Recorded before signing: if signing then fails, the next call with this manifest finds
        // its digest and reuses the version.
        write_file(state_file_, state.dump() + "\n", false);
    }
    release.expires = now + lifetime_.count();
    return {engine::sign_document(engine::DocumentKind::release, engine::release_payload(release),
                                  {&key_}),
            release};
}

// With three documents, 2 to 4 are found and 5 gives nullptr. The pointer leads into documents, so
// the chain must outlive it.
const std::string* KeyChain::document(std::uint64_t n) const {
    if (n < 2 || n - 2 >= documents.size()) return nullptr;
    return &documents[n - 2];
}

KeyChain load_key_chain(const fs::path& dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec))
        throw std::runtime_error("no folder of key lists " + dir.string());
    KeyChain chain;
    for (std::uint64_t n = 2;; ++n) {
        const fs::path file = dir / (std::to_string(n) + ".json");
        FileHandle fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd) {
            // A gap ends the chain: with 2, 3 and 5 present, 5 is never opened.
            if (errno == ENOENT) break;
            fail_errno("cannot read " + file.string());
        }
        std::string text = read_small_file(fd.get(), file, engine::MAX_SIGNED_DOCUMENT_BYTES);
        try {
            // List 2 has no predecessor in the folder, so it is only read as number 2. Each later
            // list is checked against newest, which therefore has to advance on every turn.
            chain.newest = chain.newest
                               ? engine::detail::check_next_key_list(text, *chain.newest)
                               : engine::read_key_list_payload(
                                     engine::read_signed_document(text, "Key list 2").payload, 2);
        } catch (const engine::PatchError& error) {
            throw std::runtime_error(file.string() + ": " + error.what());
        }
        chain.documents.push_back(std::move(text));
    }
    return chain;
}

std::uint64_t rotate_keys(const KeyRotation& rotation) {
    // load_key_chain throws when the folder is missing, so the first rotation needs it created
    // beforehand.
    fs::create_directories(rotation.dir);
    const KeyChain chain = load_key_chain(rotation.dir);
    engine::KeyList current;
    if (chain.newest) {
        current = *chain.newest;
    } else if (rotation.build_keys && !rotation.build_keys->empty()) {
        // version keeps KeyList's default here, and the new list is numbered one above it.
        current.keys = rotation.build_keys->keys;
        current.threshold = rotation.build_keys->threshold;
    } else {
        throw std::runtime_error("no key list in " + rotation.dir.string() +
                                 " yet: give the build's keys (--trusted-keys) for list 2");
    }
    std::vector<engine::PrivateKey> keys;
    for (const fs::path& file : rotation.signing_keys) {
        engine::PrivateKey key = load_signing_key(file);
        const engine::PublicKey public_key = key.public_key();
        // Catches a foreign key while its file name is still known, which the check of the
        // finished document could not report.
        if (std::find(current.keys.begin(), current.keys.end(), public_key) == current.keys.end())
            throw std::runtime_error("the key " + file.string() + " is not in key list " +
                                     std::to_string(current.version));
        keys.push_back(std::move(key));
    }
    engine::KeyList next;
    next.version = current.version + 1;
    next.keys = rotation.new_keys;
    next.threshold = rotation.new_threshold;
    const std::string payload = engine::key_list_payload(next);
    // The result is dropped; reading the payload back is done for the exceptions it throws, before
    // anything is signed.
    engine::read_key_list_payload(payload, next.version);  // the list's own rules
    std::vector<const engine::PrivateKey*> signers;
    // Pointers are taken only once keys is complete, since a later push_back could move its
    // elements.
    for (const engine::PrivateKey& key : keys) signers.push_back(&key);
    const std::string document =
        signers.empty() ? std::string()
                        : engine::sign_document(engine::DocumentKind::keys, payload, signers);
    // What a client will check: enough distinct keys of the current list.
    engine::detail::check_next_key_list(document, current);
    // Reached only after the checks above have passed. A file that took this number since the
    // chain was read makes the write fail.
    write_file(rotation.dir / (std::to_string(next.version) + ".json"), document, true);
    return next.version;
}

}  // namespace patcher::server
