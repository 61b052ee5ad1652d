// Signed releases against the scripted patch server: each attack a signature must stop, in
// every mode it applies to, and the chain of key lists that rotates the trusted keys.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/release_trust.hpp"
#include "patcher_client/engine/runs.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/engine/run_modes.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace patcher::test {
namespace {

using namespace patcher::engine;
using ::testing::HasSubstr;
using Tree = std::map<std::string, std::string>;
using nlohmann::json;

std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

const Tree RELEASE_1{{"Vornik.exe", "MZ release one"},
                     {"Data/pack.bin", random_bytes(40'000, 1)},
                     {"Config/TesselPref.cfg", "defaults\n"}};
const Tree RELEASE_2{{"Vornik.exe", "MZ release two"},
                     {"Data/pack.bin", random_bytes(40'000, 2)},
                     {"Config/TesselPref.cfg", "defaults\n"}};
const Tree EVIL{{"Vornik.exe", "MZ evil"},
                {"Data/pack.bin", random_bytes(40'000, 9)},
                {"Config/TesselPref.cfg", "defaults\n"}};

std::string release_document(const std::string& manifest, std::uint64_t version,
                             const PrivateKey& by, std::int64_t expires = now() + 86400) {
    ReleaseRecord release;
    release.version = version;
    release.expires = expires;
    release.manifest_sha256 = sha256_hex(manifest);
    release.manifest_size = manifest.size();
    return sign_document(DocumentKind::release, release_payload(release), {&by});
}

std::string key_list(std::uint64_t version, const std::vector<const PrivateKey*>& keys,
                     std::uint32_t threshold, const std::vector<const PrivateKey*>& signers) {
    KeyList list;
    list.version = version;
    for (const PrivateKey* key : keys) list.keys.push_back(key->public_key());
    list.threshold = threshold;
    return sign_document(DocumentKind::keys, key_list_payload(list), signers);
}

class SignedRuns : public testing::Test {
  public:
    // Publishes files with a release document signed by `by` (the build's key by default).
    void publish(const Tree& files, std::uint64_t version, const PrivateKey* by = nullptr) {
        server.set_files(files);
        server.set_manifest_body(std::nullopt);
        sign(make_manifest(files), version, by ? *by : key);
    }
    void sign(const std::string& manifest, std::uint64_t version, const PrivateKey& by,
              std::int64_t expires = now() + 86400) {
        server.override_reply("/manifest.sig",
                              ScriptedReply::ok(release_document(manifest, version, by, expires)));
    }

    std::optional<std::string> run(RunMode mode, bool with_keys = true) {
        RunOptions options;
        if (with_keys) options.trusted_keys = trusted;
        const std::string url = server.url();
        try {
            switch (mode) {
                case RunMode::manifest:
                    patch_from_manifest(url, root(), false, {}, log, options);
                    break;
                case RunMode::hybrid:
                    patch_from_hybrid(url, root(), false, {}, log, {}, options);
                    break;
                case RunMode::bundle:
                    patch_from_bundle(url, root(), false, {}, log, options);
                    break;
            }
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::nullopt;
    }

    const std::filesystem::path& root() const { return dir.path(); }
    bool logged(const std::string& part) const {
        for (const std::string& line : lines)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    PrivateKey key = PrivateKey::generate();
    TrustedKeys trusted{{key.public_key()}, 1};
    FakePatchServer server;
    TempDir dir;
    std::vector<std::string> lines;
    LogSink log = [this](const std::string& line) { lines.push_back(line); };
};

const std::vector<RunMode> EVERY_MODE{RunMode::manifest, RunMode::hybrid, RunMode::bundle};

TEST_F(SignedRuns, EveryModeInstallsASignedReleaseAndKeepsItsVersion) {
    for (const RunMode mode : EVERY_MODE) {
        SCOPED_TRACE(mode_name(mode));
        std::filesystem::remove_all(root() / ".patcher");
        for (const auto& [path, content] : RELEASE_1) dir.write(path, "old");
        publish(RELEASE_2, 7);
        EXPECT_EQ(run(mode), std::nullopt);
        // The player's preferences stay theirs; everything else is the release.
        Tree expected = RELEASE_2;
        expected["Config/TesselPref.cfg"] = "old";
        EXPECT_EQ(snapshot_tree(root()), expected);
        EXPECT_TRUE(logged("Signed release 7 (key list 1, expires "));
        const json trust = json::parse(read_file(state_file_path(root(), TRUST_FILE_NAME)));
        EXPECT_EQ(trust["release"]["version"], 7);
    }
}

// The manifest kept from the last run and reused on a 304 is checked against the release
// document as a fetched one is; one that is not the signed manifest is asked for once more,
// whole, and refused when that is not it either.
TEST_F(SignedRuns, AKeptManifestIsCheckedLikeAFetchedOne) {
    server.set_manifest_validators(true);
    publish(RELEASE_2, 7);
    ASSERT_EQ(run(RunMode::hybrid), std::nullopt);
    server.clear_requests();
    lines.clear();
    ASSERT_EQ(run(RunMode::hybrid), std::nullopt);
    ASSERT_EQ(server.requests_to("/manifest").size(), 1u);
    EXPECT_EQ(server.requests_to("/manifest")[0].header_count("If-None-Match"), 1u);
    EXPECT_TRUE(logged("Signed release 7 (key list 1, expires "));
    EXPECT_TRUE(logged("Local files are already up to date"));

    // A document for another manifest than the one the server still answers 304 for.
    sign(make_manifest(RELEASE_1), 8, key);
    const Tree before = snapshot_tree(root());
    server.clear_requests();
    EXPECT_THAT(run(RunMode::hybrid),
                testing::Optional(testing::HasSubstr("does not match the signed release 8")));
    const auto manifests = server.requests_to("/manifest");
    ASSERT_EQ(manifests.size(), 2u);
    EXPECT_EQ(manifests[0].header_count("If-None-Match"), 1u);
    EXPECT_EQ(manifests[1].header_count("If-None-Match"), 0u);
    EXPECT_EQ(snapshot_tree(root()), before);
}

TEST_F(SignedRuns, WithoutTrustedKeysNothingBeyondThePlainProtocolIsAskedFor) {
    publish(RELEASE_2, 7);
    for (const RunMode mode : EVERY_MODE) {
        EXPECT_EQ(run(mode, false), std::nullopt) << mode_name(mode);
    }
    for (const RecordedRequest& request : server.requests()) {
        EXPECT_THAT(request.path, ::testing::AnyOf("/manifest", "/bundle", "/file", "/release"));
    }
    EXPECT_FALSE(std::filesystem::exists(state_file_path(root(), TRUST_FILE_NAME)));
}

// One row per attack; each runs in every mode it applies to, from a folder that holds release 1
// (accepted as version 5). A refused run leaves the folder as it was; where a run goes on
// (a changed file refused, a changed chunk index not used), no file holds bytes the signed
// release does not name.
struct Attack {
    const char* name;
    std::vector<RunMode> modes;
    std::function<void(SignedRuns&)> mount;
    const char* failure;  // nullptr: the run succeeds with release 2 in place
    bool folder_unchanged = true;
    const char* line = nullptr;  // a log line that shows the attack was met, when one does
};

// Where the changed chunk index row serves its bytes.
const char* const BOGUS_INDEX_PATH =
    "/chunk-index/cccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccccc";

class SignedAttacks : public SignedRuns {
  public:
    void start_from_release_1(RunMode mode) {
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(root());
        for (const char* path : {"/manifest", "/manifest.sig", BOGUS_INDEX_PATH})
            server.clear_override(path);
        server.set_bundle_body(std::nullopt);
        publish(RELEASE_1, 5);
        ASSERT_EQ(run(mode), std::nullopt);
        server.clear_override("/manifest.sig");
        lines.clear();
    }
    void check(const Attack& attack, RunMode mode) {
        SCOPED_TRACE(std::string(attack.name) + " in " + mode_name(mode) + " mode");
        start_from_release_1(mode);
        const Tree before = snapshot_tree(root());
        attack.mount(*this);
        const std::optional<std::string> failure = run(mode);
        if (attack.failure == nullptr) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            ASSERT_TRUE(failure) << "the run took it";
            EXPECT_THAT(*failure, HasSubstr(attack.failure));
        }
        if (attack.line != nullptr) {
            EXPECT_TRUE(logged(attack.line)) << attack.line;
        }
        const Tree after = snapshot_tree(root());
        if (attack.folder_unchanged) {
            EXPECT_EQ(after, before);
            return;
        }
        for (const auto& [path, content] : after) {
            const auto signed_content = RELEASE_2.find(path);
            EXPECT_TRUE(content == before.at(path) ||
                        (signed_content != RELEASE_2.end() && content == signed_content->second))
                << path << " holds bytes no signed release names";
        }
    }
    PrivateKey outsider = PrivateKey::generate();
};

// What the signed manifest names: the manifest itself, files, bundle members, chunk indexes.
TEST_F(SignedAttacks, ChangedContentIsRefusedAndNothingUnsignedIsInstalled) {
    const std::string manifest_2 = make_manifest(RELEASE_2);
    Tree with_extra;
    for (const auto& [path, content] : RELEASE_2) with_extra[path] = content;
    with_extra["Data/evil.dll"] = "MZ unlisted";
    std::vector<ZipMember> extra_members;
    for (const auto& [path, content] : with_extra) extra_members.push_back({path, content});
    // Release 2's pack.bin with a chunk index the server replaces by other bytes.
    json indexed = json::parse(manifest_2);
    const std::string bogus_index = "not the chunk index the manifest names";
    for (json& entry : indexed["files"]) {
        if (entry["path"] == "Data/pack.bin") entry["chunk_index"] = std::string(64, 'c');
    }

    const Attack attacks[] = {
        {"changed_manifest", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(RELEASE_2, 6);
             t.server.set_manifest_body(make_manifest(EVIL));
         },
         "The manifest does not match the signed release 6"},
        {"changed_files_and_members", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(RELEASE_2, 6);
             t.server.set_files(EVIL);
             t.server.set_manifest_body(manifest_2);
         },
         "does not match the manifest's digest", false},
        {"unlisted_bundle_member",
         {RunMode::hybrid, RunMode::bundle},
         [&](SignedRuns& t) {
             t.publish(RELEASE_2, 6);
             t.server.set_bundle_body(make_zip(extra_members));
         },
         "The bundle holds Data/evil.dll, which the signed manifest does not list"},
        {"changed_chunk_index",
         {RunMode::manifest, RunMode::hybrid},
         [&](SignedRuns& t) {
             t.server.set_files(RELEASE_2);
             t.server.set_manifest_body(indexed.dump());
             t.sign(indexed.dump(), 6, t.key);
             t.server.override_reply(BOGUS_INDEX_PATH, ScriptedReply::ok(bogus_index));
         },
         nullptr,
         false,
         "Delta download of Data/pack.bin failed"},
    };
    for (const Attack& attack : attacks) {
        for (const RunMode mode : attack.modes) check(attack, mode);
    }
}

// The release document: forged, missing, old, expired, of another release, endless.
TEST_F(SignedAttacks, DocumentsThatDoNotVouchForTheManifestAreRefused) {
    const std::string manifest_2 = make_manifest(RELEASE_2);
    const auto endless = [](std::size_t bytes, bool length) {
        ScriptedReply reply = ScriptedReply::ok(std::string(64 * 1024, '{'));
        reply.repeat = bytes / (64 * 1024);
        reply.content_length = length;
        return reply;
    };
    const Attack attacks[] = {
        {"changed_document", EVERY_MODE,
         [&](SignedRuns& t) {
             // Release 2's document, its version raised under the signature.
             json document = json::parse(release_document(manifest_2, 6, t.key));
             json payload = json::parse(*base64_decode(document["signed"].get<std::string>()));
             payload["version"] = 99;
             document["signed"] = base64_encode(payload.dump());
             t.server.set_files(RELEASE_2);
             t.server.override_reply("/manifest.sig", ScriptedReply::ok(document.dump()));
         },
         "The release document's signature is not valid"},
        {"unknown_key", EVERY_MODE, [&](SignedRuns& t) { t.publish(EVIL, 6, &outsider); },
         "The release document is not signed by a trusted key (key list 1)"},
        {"no_document", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(EVIL, 6);
             t.server.clear_override("/manifest.sig");
         },
         "The server publishes no signed release"},
        {"rollback", EVERY_MODE, [&](SignedRuns& t) { t.publish(EVIL, 4); },
         "The signed release 4 is older than release 5, which this folder accepted before"},
        {"same_version_other_manifest", EVERY_MODE, [&](SignedRuns& t) { t.publish(EVIL, 5); },
         "The signed release 5 names another manifest than the release 5 this folder accepted "
         "before"},
        {"indefinite_freeze", EVERY_MODE,
         [&](SignedRuns& t) {
             t.server.set_files(RELEASE_2);
             t.sign(manifest_2, 6, t.key, 1801594541 - 86400 * 365 * 3);
         },
         "The release signature expired on 2024-02-03 18:55:41 UTC"},
        {"mix_and_match", EVERY_MODE,
         [&](SignedRuns& t) {
             t.server.set_files(RELEASE_2);
             t.sign(make_manifest(RELEASE_1), 5, t.key);
         },
         "The manifest does not match the signed release 5"},
        {"endless_document", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(EVIL, 6);
             t.server.override_reply("/manifest.sig", endless(64 << 20, false));
         },
         "The release document is larger than 65536 bytes"},
        {"document_too_long", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(EVIL, 6);
             t.server.override_reply("/manifest.sig", endless(1 << 20, true));
         },
         "The release document is larger than 65536 bytes"},
        {"manifest_longer_than_signed", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(RELEASE_2, 6);
             t.server.set_manifest_body(manifest_2 + " ");
         },
         "The manifest is larger than its signed size of"},
        {"endless_manifest", EVERY_MODE,
         [&](SignedRuns& t) {
             t.publish(RELEASE_2, 6);
             t.server.override_reply("/manifest", endless(256 << 20, false));
         },
         "The manifest is larger than its signed size of"},
    };
    for (const Attack& attack : attacks) {
        for (const RunMode mode : attack.modes) check(attack, mode);
    }
}

std::vector<std::string> key_list_requests(const FakePatchServer& server) {
    std::vector<std::string> paths;
    for (const RecordedRequest& request : server.requests())
        if (request.path.starts_with("/keys/")) paths.push_back(request.path);
    return paths;
}

TEST_F(SignedRuns, TheChainIsWalkedFromTheNewestListSeenAndOnlyItsKeysAreTrusted) {
    const PrivateKey second = PrivateKey::generate();
    const PrivateKey third = PrivateKey::generate();
    publish(RELEASE_1, 5);
    ASSERT_EQ(run(RunMode::hybrid), std::nullopt);

    // Two lists published since: a client that saw only the build's keys walks both.
    server.override_reply("/keys/2.json", ScriptedReply::ok(key_list(2, {&second}, 1, {&key})));
    server.override_reply("/keys/3.json", ScriptedReply::ok(key_list(3, {&third}, 1, {&second})));
    publish(RELEASE_2, 6, &third);
    server.clear_requests();
    ASSERT_EQ(run(RunMode::hybrid), std::nullopt);
    EXPECT_TRUE(logged("Trusting key list 3 (1 keys)."));
    EXPECT_EQ(key_list_requests(server),
              (std::vector<std::string>{"/keys/2.json", "/keys/3.json", "/keys/4.json"}));
    EXPECT_EQ(read_file(root() / "Vornik.exe"), RELEASE_2.at("Vornik.exe"));

    // Keys left out of list 3 are revoked, also where the server hides the lists again: the
    // newest list seen is the folder's.
    for (const bool hidden : {false, true}) {
        if (hidden) {
            server.clear_override("/keys/2.json");
            server.clear_override("/keys/3.json");
        }
        for (const PrivateKey* revoked : {static_cast<const PrivateKey*>(&key), &second}) {
            SCOPED_TRACE(hidden ? "lists hidden" : "lists published");
            publish(EVIL, 7, revoked);
            for (const RunMode mode : EVERY_MODE) {
                EXPECT_EQ(run(mode),
                          "The release document is not signed by a trusted key (key list 3)");
            }
            EXPECT_EQ(read_file(root() / "Vornik.exe"), RELEASE_2.at("Vornik.exe"));
        }
    }
    server.clear_requests();
    publish(RELEASE_2, 6, &third);
    ASSERT_EQ(run(RunMode::manifest), std::nullopt);
    EXPECT_EQ(key_list_requests(server), std::vector<std::string>{"/keys/4.json"});
}

TEST_F(SignedRuns, KeyListsWithoutEnoughSignaturesAreRefused) {
    const PrivateKey a = PrivateKey::generate();
    const PrivateKey b = PrivateKey::generate();
    const PrivateKey second_build_key = PrivateKey::generate();
    const PrivateKey outsider = PrivateKey::generate();
    KeyList wrong_version;
    wrong_version.version = 3;
    wrong_version.keys = {a.public_key()};
    struct Case {
        const char* name;
        std::vector<std::string> lists;  // 2.json, 3.json, ...
        std::uint32_t build_threshold;
        const PrivateKey* release_signer;
        const char* failure;  // nullptr: accepted
    };
    const Case cases[] = {
        {"signed_by_an_outsider",
         {key_list(2, {&a}, 1, {&outsider})},
         1,
         &a,
         "Key list 2 is signed by 0 of the keys of key list 1, which asks for 1"},
        {"one_of_two_needed",
         {key_list(2, {&a, &b}, 2, {&key}), key_list(3, {&outsider}, 1, {&a})},
         1,
         &outsider,
         "Key list 3 is signed by 1 of the keys of key list 2, which asks for 2"},
        {"one_key_signing_twice",
         {key_list(2, {&a, &b}, 2, {&key}), key_list(3, {&outsider}, 1, {&a, &a})},
         1,
         &outsider,
         "Key list 3 is signed by 1 of the keys of key list 2, which asks for 2"},
        {"two_of_two",
         {key_list(2, {&a, &b}, 2, {&key}), key_list(3, {&outsider}, 1, {&b, &a})},
         1,
         &outsider,
         nullptr},
        {"build_threshold_not_met",
         {key_list(2, {&a}, 1, {&key})},
         2,
         &a,
         "Key list 2 is signed by 1 of the keys of key list 1, which asks for 2"},
        {"build_threshold_met", {key_list(2, {&a}, 1, {&second_build_key, &key})}, 2, &a, nullptr},
        {"names_another_version",
         {sign_document(DocumentKind::keys, key_list_payload(wrong_version), {&key})},
         1,
         &a,
         "Key list 2 is malformed: it names another version"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(root());
        std::filesystem::create_directories(root());
        trusted.keys = {key.public_key(), second_build_key.public_key()};
        trusted.threshold = c.build_threshold;
        for (std::size_t i = 0; i < 4; ++i)
            server.clear_override("/keys/" + std::to_string(i + 2) + ".json");
        for (std::size_t i = 0; i < c.lists.size(); ++i)
            server.override_reply("/keys/" + std::to_string(i + 2) + ".json",
                                  ScriptedReply::ok(c.lists[i]));
        publish(RELEASE_2, 6, c.release_signer);
        const std::optional<std::string> failure = run(RunMode::hybrid);
        if (c.failure == nullptr) {
            EXPECT_EQ(failure, std::nullopt);
        } else {
            EXPECT_EQ(failure, c.failure);
            EXPECT_TRUE(snapshot_tree(root()).empty());
        }
    }
}

TEST_F(SignedRuns, ADamagedTrustRecordIsSaidAndReplaced) {
    publish(RELEASE_2, 6);
    dir.write(".patcher/trust.json", "{\"anchor\": 12");
    ASSERT_EQ(run(RunMode::hybrid), std::nullopt);
    EXPECT_TRUE(logged("is damaged; starting again from the build's keys."));
    const json trust = json::parse(read_file(state_file_path(root(), TRUST_FILE_NAME)));
    EXPECT_EQ(trust["release"]["version"], 6);
    // A record written for other build keys is not this build's: it starts from its own list.
    trusted.keys = {PrivateKey::generate().public_key()};
    publish(RELEASE_2, 1, nullptr);
    EXPECT_EQ(run(RunMode::hybrid),
              "The release document is not signed by a trusted key (key list 1)");
}

}  // namespace
}  // namespace patcher::test
