// Keys, signatures and the signed documents' forms: what verifies, and every way a document or
// a text form can be wrong.
#include "patcher_client/engine/signed_document.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/release_trust.hpp"

namespace patcher::engine {
namespace {

using nlohmann::json;

std::string error_of(const std::function<void()>& action) {
    try {
        action();
    } catch (const PatchError& e) {
        return e.what();
    }
    return "(no error)";
}

TEST(Base64, OnlyTheCanonicalFormDecodes) {
    for (const std::string bytes :
         {"", "f", "fo", "foo", "foob", "fooba", "foobar", "\x00\xff\x80"}) {
        const std::string text = base64_encode(bytes);
        EXPECT_EQ(base64_decode(text), bytes) << text;
    }
    EXPECT_EQ(base64_encode("foob"), "Zm9vYg==");
    struct Case {
        const char* name;
        const char* text;
    };
    const Case refused[] = {
        {"length_not_a_multiple_of_4", "Zm9vY"},
        {"white_space", "Zm9v Yg=="},
        {"line_break", "Zm9v\nYg=="},
        {"url_alphabet", "-_8A"},
        {"padding_inside", "Zm=vYg=="},
        {"three_padding", "Z==="},
        {"stray_bits_before_two_pads", "Zm9vYh=="},
        {"stray_bits_before_one_pad", "Zm9vYmF="},
    };
    for (const Case& c : refused) EXPECT_FALSE(base64_decode(c.text)) << c.name;
}

TEST(PublicKeys, TextFormRoundTripsAndOddFormsAreRefused) {
    const PublicKey key = PrivateKey::generate().public_key();
    EXPECT_EQ(parse_public_key(key.text()), key);
    std::string upper = key.text();
    for (std::size_t i = PUBLIC_KEY_PREFIX.size(); i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
    EXPECT_EQ(parse_public_key(upper), key);
    const std::string hex = key.text().substr(PUBLIC_KEY_PREFIX.size());
    for (const std::string& bad :
         {hex, "ED25519:" + hex, "ed25519:" + hex.substr(2), "ed25519:" + hex + "00",
          "ed25519:" + hex.substr(1) + "g", " ed25519:" + hex}) {
        EXPECT_FALSE(parse_public_key(bad)) << bad;
    }
    EXPECT_EQ(key.id().size(), 64u);
    EXPECT_NE(key.id(), PrivateKey::generate().public_key().id());
}

TEST(PublicKeys, AListTakesBlanksAndRefusesRepeatsAndJunk) {
    const PublicKey a = PrivateKey::generate().public_key();
    const PublicKey b = PrivateKey::generate().public_key();
    EXPECT_TRUE(parse_public_keys("").empty());
    EXPECT_TRUE(parse_public_keys("  ").empty());
    EXPECT_EQ(parse_public_keys(" " + a.text() + " ,\t" + b.text()), (std::vector{a, b}));
    EXPECT_NE(error_of([&] { parse_public_keys(a.text() + "," + a.text()); }).find("twice"),
              std::string::npos);
    EXPECT_NE(error_of([&] { parse_public_keys(a.text() + ","); }).find("Not a public key"),
              std::string::npos);
    EXPECT_NE(error_of([&] { trusted_keys_from_text(a.text(), 2); }).find("threshold"),
              std::string::npos);
}

TEST(PrivateKeys, PemRoundTripsAndOtherKeysAreRefused) {
    const PrivateKey key = PrivateKey::generate();
    const std::string pem = key.to_pem();
    EXPECT_EQ(pem.rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(PrivateKey::from_pem(pem).public_key(), key.public_key());
    // An RSA key and a key under a passphrase (openssl genpkey), which must never prompt.
    const std::string rsa =
        "-----BEGIN PRIVATE KEY-----\n"
        "MIIBVgIBADANBgkqhkiG9w0BAQEFAASCAUAwggE8AgEAAkEA4JljVWtuVf2dw7Xx\n"
        "5kaKqIFCMCLm1BsQFk820p/SIxlkmc5mWdkkzC6Bim0HVnDFrD5zXhXEathoB7cg\n"
        "7pdYJwIDAQABAkEAwmA9dZmqPcVmGhCGr3HxYm+rZpluB7b8LzKTEam7ZR9fDD5g\n"
        "YiiRY3+4eKIR3UylToWQRK4fd8C43gC0TWa0gQIhAP5MVkhZHnuDbvM1O1tqDW7A\n"
        "SeK+ZYShW/YGaLnzzzShAiEA4horsyfNoRilk3oFsHCWflQtsal0PHmDl438nX5w\n"
        "D8cCIQDdmXwe87pCe9h1i8+764DlIB/CvZQNredLT253jOTlwQIgGhpHXUGFHcoI\n"
        "o4P80CfPV/pD5DTZ9Hla1c5QkaYdLdUCIQDqP4MsJEvrh3yQMZwf446WZPEmDpfa\n"
        "hM8UQwNic8J0Uw==\n"
        "-----END PRIVATE KEY-----\n";
    const std::string encrypted =
        "-----BEGIN ENCRYPTED PRIVATE KEY-----\n"
        "MIGbMFcGCSqGSIb3DQEFDTBKMCkGCSqGSIb3DQEFDDAcBAinrpqKdO1a6gICCAAw\n"
        "DAYIKoZIhvcNAgkFADAdBglghkgBZQMEAQIEEFiW+KjHJnDdEUzQ//rsROwEQA0L\n"
        "/qPaK0ZMcEoc+FlITQIxGJqf1WJghBHigFcQU03LSWMldOFE8iCzgP4j+UkNSn0Y\n"
        "mJl0cHVQXxeJRJ9MBM8=\n"
        "-----END ENCRYPTED PRIVATE KEY-----\n";
    EXPECT_EQ(error_of([&] { PrivateKey::from_pem(encrypted); }),
              "Not an unencrypted private key in PEM form");
    EXPECT_EQ(error_of([&] { PrivateKey::from_pem(rsa); }), "Not an Ed25519 private key");
    EXPECT_EQ(error_of([&] { PrivateKey::from_pem("not a key"); }),
              "Not an unencrypted private key in PEM form");
}

class SignedDocuments : public testing::Test {
  protected:
    PrivateKey first = PrivateKey::generate();
    PrivateKey second = PrivateKey::generate();
    PrivateKey outsider = PrivateKey::generate();
    std::vector<PublicKey> trusted{first.public_key(), second.public_key()};
};

TEST_F(SignedDocuments, SignersAreTheTrustedKeysWhoseSignaturesVerify) {
    const std::string payload = R"({"type":"release"})";
    const std::string both =
        sign_document(DocumentKind::release, payload, {&first, &outsider, &second, &first});
    const SignedDocument document = read_signed_document(both, "The document");
    EXPECT_EQ(document.payload, payload);
    // The outsider's valid signature does not count, and the first key's second one counts once.
    EXPECT_EQ(signers_among(document, DocumentKind::release, trusted), trusted);
    // A signature is bound to its kind: a key list's cannot pass for a release's.
    EXPECT_TRUE(signers_among(document, DocumentKind::keys, trusted).empty());

    // One payload byte changed under the signatures.
    json changed = json::parse(both);
    changed["signed"] = base64_encode(R"({"type":"releasf"})");
    EXPECT_TRUE(
        signers_among(read_signed_document(changed.dump(), "x"), DocumentKind::release, trusted)
            .empty());
    // A signature moved under another key's id.
    json moved = json::parse(sign_document(DocumentKind::release, payload, {&outsider}));
    moved["signatures"][0]["keyid"] = first.public_key().id();
    EXPECT_TRUE(
        signers_among(read_signed_document(moved.dump(), "x"), DocumentKind::release, trusted)
            .empty());
}

TEST_F(SignedDocuments, MalformedEnvelopesAreRefusedWithOneLine) {
    const json good = json::parse(sign_document(DocumentKind::release, "{}", {&first}));
    const auto with = [&](const char* member, json value) {
        json document = good;
        if (value.is_null()) {
            document.erase(member);
        } else {
            document[member] = std::move(value);
        }
        return document.dump();
    };
    json short_signature = good["signatures"];
    short_signature[0]["sig"] = base64_encode(std::string(63, 'x'));
    json bad_id = good["signatures"];
    bad_id[0]["keyid"] = "ABC";
    json many = json::array();
    for (int i = 0; i <= static_cast<int>(MAX_SIGNATURES); ++i)
        many.push_back(good["signatures"][0]);
    struct Case {
        const char* name;
        std::string text;
        const char* why;
    };
    const Case cases[] = {
        {"too_large", std::string(MAX_SIGNED_DOCUMENT_BYTES + 1, ' '), "larger than 65536 bytes"},
        {"not_json", "{", "not a JSON object"},
        {"an_array", "[]", "not a JSON object"},
        {"byte_order_mark", "\xEF\xBB\xBF" + good.dump(), "not a JSON object"},
        {"no_payload", with("signed", nullptr), "no base64 \"signed\" member"},
        {"payload_not_base64", with("signed", "e30"), "no base64 \"signed\" member"},
        {"no_signatures", with("signatures", nullptr), "no \"signatures\" array"},
        {"empty_signatures", with("signatures", json::array()), "no \"signatures\" array"},
        {"short_signature", with("signatures", short_signature), "a signature's \"sig\""},
        {"bad_keyid", with("signatures", bad_id), "a signature's \"keyid\""},
        {"too_many", with("signatures", many), "more than 64 signatures"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of([&] { read_signed_document(c.text, "The release document"); }),
                  std::string("The release document is malformed: ") + c.why)
            << c.name;
    }
}

TEST(ReleasePayloads, RoundTripAndRefuseWhatIsNotARelease) {
    ReleaseRecord release;
    release.version = 1799002541;
    release.expires = 1801594541;
    release.manifest_sha256 = std::string(64, 'a');
    release.manifest_size = 113;
    const std::string payload = release_payload(release);
    EXPECT_EQ(payload, R"({"expires":"2027-02-02T18:55:41Z","manifest":{"sha256":")" +
                           std::string(64, 'a') +
                           R"(","size":113},"type":"release","version":1799002541})");
    const ReleaseRecord back = read_release_payload(payload);
    EXPECT_EQ(back.version, release.version);
    EXPECT_EQ(back.expires, release.expires);
    EXPECT_EQ(back.manifest_sha256, release.manifest_sha256);
    EXPECT_EQ(back.manifest_size, release.manifest_size);

    const auto changed = [&](const char* pointer, json value) {
        json object = json::parse(payload);
        object[json::json_pointer(pointer)] = std::move(value);
        return object.dump();
    };
    for (const std::string& bad :
         {std::string("{"), changed("/type", "keys"), changed("/version", 0),
          changed("/version", -3), changed("/version", "7"),
          changed("/expires", "2027-02-30T00:00:00Z"), changed("/expires", 1801594541),
          changed("/manifest/sha256", std::string(64, 'A')), changed("/manifest/size", 1.5),
          changed("/manifest", "x")}) {
        EXPECT_NE(
            error_of([&] { read_release_payload(bad); }).find("The release document is malformed"),
            std::string::npos)
            << bad;
    }
}

TEST(KeyListPayloads, RoundTripAndRefuseBadLists) {
    const PublicKey a = PrivateKey::generate().public_key();
    const PublicKey b = PrivateKey::generate().public_key();
    KeyList list;
    list.version = 3;
    list.keys = {a, b};
    list.threshold = 2;
    const KeyList back = read_key_list_payload(key_list_payload(list), 3);
    EXPECT_EQ(back.keys, list.keys);
    EXPECT_EQ(back.threshold, 2u);

    const auto changed = [&](const char* member, json value) {
        json object = json::parse(key_list_payload(list));
        object[member] = std::move(value);
        return object.dump();
    };
    struct Case {
        const char* name;
        std::string payload;
        std::uint64_t expected_version;
    };
    const Case cases[] = {
        {"another_version", key_list_payload(list), 4},
        {"a_release", changed("type", "release"), 3},
        {"no_keys", changed("keys", json::array()), 3},
        {"key_twice", changed("keys", {a.text(), a.text()}), 3},
        {"not_a_key", changed("keys", {a.text(), "ed25519:00"}), 3},
        {"threshold_zero", changed("threshold", 0), 3},
        {"threshold_above_keys", changed("threshold", 3), 3},
    };
    for (const Case& c : cases) {
        EXPECT_NE(error_of([&] {
                      read_key_list_payload(c.payload, c.expected_version);
                  }).find("is malformed"),
                  std::string::npos)
            << c.name;
    }
}

TEST(UtcTimes, RoundTripAndRefuseOtherForms) {
    for (const std::int64_t seconds : {0LL, 951782400LL, 1801594541LL, 4102444799LL}) {
        EXPECT_EQ(parse_iso_utc(iso_utc(seconds)), seconds) << iso_utc(seconds);
    }
    EXPECT_EQ(iso_utc(951782400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(readable_utc(1801594541), "2027-02-02 18:55:41 UTC");
    for (const char* bad :
         {"2027-02-02T18:55:41", "2027-02-02 18:55:41Z", "2027-2-02T18:55:41Z",
          "2027-02-29T00:00:00Z", "2027-13-01T00:00:00Z", "2027-02-02T24:00:00Z",
          "2027-02-02T18:55:60Z", "2027-02-02T18:55:41+00:00", "+027-02-02T18:55:41Z"}) {
        EXPECT_FALSE(parse_iso_utc(bad)) << bad;
    }
}

}  // namespace
}  // namespace patcher::engine
