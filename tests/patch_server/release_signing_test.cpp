// The signing side: key files, release versions that only grow, and the key lists --rotate-keys
// writes.
#include "patch_server/release_signing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "patcher_client/format/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace patcher::server {
namespace {

namespace fs = std::filesystem;
using engine::PrivateKey;

// Turns what an action does into a string that a single EXPECT can check: the text of the
// exception when it throws, or exactly "(no error)" when it returns. Since that fixed text holds
// none of the phrases searched for, an action that wrongly succeeds fails a phrase search too.
std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

// The mask drops the file type bits from st_mode, so a regular file stored as 0100600 compares
// equal to 0600. stat follows links, so a link would report the mode of its target.
unsigned mode_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st.st_mode & 07777;
}

TEST(KeyFiles, AGeneratedKeyIsPrivateToItsOwnerAndNeverReplaced) {
    test::TempDir dir;
    const fs::path file = dir.path() / "release.pem";
    // With the umask cleared, the mode seen below is the one the code under test asks for; a
    // strict umask such as 077 would make even a 0666 file look private. The umask belongs to the
    // whole process, so it is put back straight after the call.
    const mode_t umask_before = ::umask(0);
    const std::string public_key = generate_key_file(file);
    ::umask(umask_before);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(load_signing_key(file).public_key().text(), public_key);
    ASSERT_TRUE(engine::parse_public_key(public_key));

    const std::string before = test::read_file(file);
    EXPECT_NE(error_of([&] { generate_key_file(file); }).find("never replaced"), std::string::npos);
    EXPECT_EQ(test::read_file(file), before);
    // Nor through a link to a file elsewhere.
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "link.pem");
    // The link dangles: a check that follows links finds nothing there, and a plain create would
    // then make the file at the far end. So the test wants an error and also that the target was
    // not created.
    EXPECT_NE(error_of([&] { generate_key_file(dir.path() / "link.pem"); }), "(no error)");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

TEST(KeyFiles, AKeyOthersMayReadIsRefusedAndNoKeyTextIsEverRepeated) {
    test::TempDir dir;
    const fs::path file = dir.path() / "release.pem";
    generate_key_file(file);
    const std::string pem = test::read_file(file);
    // Group read, read by others, and group read with write: one extra bit for group or others is
    // enough for a refusal.
    for (const fs::perms mode : {fs::perms(0640), fs::perms(0604), fs::perms(0660)}) {
        fs::permissions(file, mode);
        const std::string error = error_of([&] { load_signing_key(file); });
        EXPECT_NE(error.find("may be read by others"), std::string::npos) << error;
    }
    // Stricter than 0600 is accepted, so the check is about what others may do and not about one
    // exact mode.
    fs::permissions(file, fs::perms(0400));
    EXPECT_EQ(error_of([&] { load_signing_key(file); }), "(no error)");
    // A file that is not a key names the file only.
    dir.write("not-a-key.pem", pem.substr(0, pem.size() / 2));
    // Set to a private mode so that the refusal comes from the content and not from the permission
    // check tested above.
    fs::permissions(dir.path() / "not-a-key.pem", fs::perms(0600));
    const std::string error = error_of([&] { load_signing_key(dir.path() / "not-a-key.pem"); });
    EXPECT_NE(error.find("not-a-key.pem"), std::string::npos);
    EXPECT_EQ(error.find(pem.substr(28, 20)), std::string::npos) << error;
}

// One key and one folder per test. Signers made here share state only through the file in that
// folder, so two of them stand for a restart or a second process.
class Releases : public testing::Test {
  protected:
    ReleaseSigner signer(const std::string& state = "release.state") {
        return ReleaseSigner(PrivateKey::from_pem(key.to_pem()), dir.path() / state,
                             std::chrono::seconds(3600));
    }
    // Takes the document apart as a reader of it would: one valid signature by the fixture's key,
    // then the payload that signature covers.
    engine::ReleaseRecord verified(const ReleaseSigner::Signed& release) {
        const engine::SignedDocument document =
            engine::read_signed_document(release.document, "document");
        EXPECT_EQ(engine::signers_among(document, engine::DocumentKind::release, {key.public_key()})
                      .size(),
                  1u);
        return engine::read_release_payload(document.payload);
    }

    PrivateKey key = PrivateKey::generate();
    test::TempDir dir;
};

TEST_F(Releases, TheSameManifestKeepsItsVersionAndAnotherGetsAHigherOne) {
    constexpr std::int64_t T = 1801594541;
    ReleaseSigner first = signer();
    const auto one = first.sign("manifest one", T);
    const engine::ReleaseRecord release = verified(one);
    EXPECT_EQ(release.version, static_cast<std::uint64_t>(T));  // the time, for a first release
    EXPECT_EQ(release.expires, T + 3600);
    EXPECT_EQ(release.manifest_sha256, format::sha256_hex("manifest one"));
    EXPECT_EQ(release.manifest_size, 12u);
    // Signed again later (a restart, an export, a second process): same version, new expiry.
    ReleaseSigner second = signer();
    const auto again = second.sign("manifest one", T + 100);
    EXPECT_EQ(again.release.version, release.version);
    EXPECT_EQ(again.release.expires, T + 3700);
    // Another manifest within the same second, and one with the clock set back: still higher.
    EXPECT_EQ(second.sign("manifest two", T).release.version, release.version + 1);
    // This signer last gave out T and the second one has since given out T + 1. Getting T + 2
    // shows that the state file is read again at each signing, and that a clock a day behind does
    // not lower the version.
    EXPECT_EQ(first.sign("manifest three", T - 86400).release.version, release.version + 2);
    // The state lost (or a new key's state begun): the time keeps the versions growing.
    ReleaseSigner fresh = signer("other.state");
    EXPECT_EQ(fresh.sign("manifest four", T + 5).release.version,
              static_cast<std::uint64_t>(T + 5));

    dir.write("release.state", "{\"version\": ");
    EXPECT_NE(error_of([&] { first.sign("manifest five", T); }).find("is damaged"),
              std::string::npos);
}

class KeyLists : public testing::Test {
  protected:
    // A name stands for one key throughout a test: the file is made on first use and reused
    // afterwards, as generate_key_file refuses to replace it.
    fs::path key_file(const std::string& name) {
        const fs::path file = dir.path() / name;
        if (!fs::exists(file)) generate_key_file(file);
        return file;
    }
    engine::PublicKey public_of(const std::string& name) {
        return load_signing_key(key_file(name)).public_key();
    }
    KeyRotation rotation(std::vector<engine::PublicKey> keys, std::uint32_t threshold,
                         std::vector<fs::path> signers) {
        KeyRotation r;
        r.dir = dir.path() / "lists";
        r.new_keys = std::move(keys);
        r.new_threshold = threshold;
        r.signing_keys = std::move(signers);
        r.build_keys = engine::TrustedKeys{{public_of("build.pem")}, 1};
        return r;
    }
    test::TempDir dir;
};

TEST_F(KeyLists, RotationWritesTheNextListSignedByEnoughKeysOfTheNewest) {
    KeyRotation first =
        rotation({public_of("a.pem"), public_of("b.pem")}, 2, {key_file("build.pem")});
    // The first list written is number 2, and its signatures are checked against the build's keys;
    // without them there is nothing to check against.
    first.build_keys.reset();
    EXPECT_NE(error_of([&] { rotate_keys(first); }).find("give the build's keys"),
              std::string::npos);
    first.build_keys = engine::TrustedKeys{{public_of("build.pem")}, 1};
    EXPECT_EQ(rotate_keys(first), 2u);

    // List 2 asks for two of its keys.
    EXPECT_EQ(
        error_of([&] { rotate_keys(rotation({public_of("c.pem")}, 1, {key_file("a.pem")})); }),
        "Key list 3 is signed by 1 of the keys of key list 2, which asks for 2");
    // The build key signed list 2 but is not named in it, so it has no say over list 3.
    EXPECT_EQ(
        error_of([&] { rotate_keys(rotation({public_of("c.pem")}, 1, {key_file("build.pem")})); }),
        "the key " + key_file("build.pem").string() + " is not in key list 2");
    EXPECT_FALSE(fs::exists(dir.path() / "lists/3.json"));
    // Two signers are needed although the new list sets a threshold of 1, because the threshold of
    // the list being replaced decides.
    EXPECT_EQ(
        rotate_keys(rotation({public_of("c.pem")}, 1, {key_file("a.pem"), key_file("b.pem")})), 3u);

    const KeyChain chain = load_key_chain(dir.path() / "lists");
    ASSERT_TRUE(chain.newest);
    EXPECT_EQ(chain.newest->version, 3u);
    EXPECT_EQ(chain.newest->keys, std::vector{public_of("c.pem")});
    EXPECT_EQ(chain.documents.size(), 2u);
    EXPECT_EQ(*chain.document(3), test::read_file(dir.path() / "lists/3.json"));
    EXPECT_EQ(chain.document(4), nullptr);

    // A list changed by hand no longer loads, and the server names it.
    std::string text = test::read_file(dir.path() / "lists/3.json");
    nlohmann::json document = nlohmann::json::parse(text);
    // Leaves one of the two signatures. The payload and the remaining signature are untouched, so
    // only the count falls short of what list 2 asks for.
    document["signatures"].erase(1);
    test::write_file(dir.path() / "lists/3.json", document.dump());
    EXPECT_NE(error_of([&] {
                  load_key_chain(dir.path() / "lists");
              }).find("lists/3.json: Key list 3 is signed by 1"),
              std::string::npos);
}

}  // namespace
}  // namespace patcher::server
