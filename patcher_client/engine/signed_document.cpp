/*
 * Writes and reads signed JSON envelopes, the release and key list payloads inside them, and the
 * UTC times they use. Signing and verifying both build their bytes with signing_message, so the
 * two sides agree. Reading goes in stages: read_signed_document checks only the form,
 * signers_among tells which of the caller's keys really signed, and the payload readers then parse
 * the decoded bytes. Whether those signers are enough, and whether a release has expired, is left
 * to the caller.
 */
#include "patcher_client/engine/signed_document.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::engine {
namespace {

using nlohmann::json;

constexpr std::string_view MESSAGE_PREFIX = "patcher signed document v1\n";

// Anything but release is named "keys", so a new DocumentKind needs a branch of its own here, or
// its signatures would pass for those of key lists.
std::string_view kind_name(DocumentKind kind) {
    return kind == DocumentKind::release ? "release" : "keys";
}

// Parses a JSON text whose top level must be an object; nothing otherwise.
std::optional<json> parse_object(std::string_view text) {
    // The reader would skip a byte-order mark; signed texts have none.
    if (text.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The last argument turns exceptions off: a syntax error comes back as a discarded value,
    // which the next line turns into nothing.
    json value = json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

// The pointer leads into the object itself, so it is good only while that object lives unchanged.
const json* member(const json& object, const char* name) {
    const auto found = object.find(name);
    return found == object.end() ? nullptr : &*found;
}

// The parser keeps the number's kind: 5 is accepted, while -1, 5.0 and "5" are not. An integer too
// large for 64 bits is parsed as floating point and so is refused rather than cut short.
std::optional<std::uint64_t> unsigned_member(const json& object, const char* name) {
    const json* value = member(object, name);
    if (value == nullptr || !value->is_number_unsigned()) return std::nullopt;
    return value->get<std::uint64_t>();
}

std::optional<std::string> text_member(const json& object, const char* name) {
    const json* value = member(object, name);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

// Checks the form only. A well-formed keyid that belongs to no known key passes here and is
// skipped later in signers_among, but one malformed entry makes the whole document fail.
DocumentSignature read_signature(const json& item, const std::string& problem) {
    if (!item.is_object()) throw PatchError(problem + "a signature is not an object");
    const std::optional<std::string> keyid = text_member(item, "keyid");
    const std::optional<std::string> sig = text_member(item, "sig");
    if (!keyid || !format::is_sha256_hex(*keyid))
        throw PatchError(problem + "a signature's \"keyid\"");
    std::optional<std::string> bytes = sig ? base64_decode(*sig) : std::nullopt;
    if (!bytes || bytes->size() != SIGNATURE_SIZE)
        throw PatchError(problem + "a signature's \"sig\"");
    return {*keyid, std::move(*bytes)};
}

}  // namespace

// Neither the prefix nor a kind name holds a further newline, so the payload's start is
// unambiguous whatever bytes it contains. Changing any byte of this layout invalidates every
// signature made before.
std::string signing_message(DocumentKind kind, std::string_view payload) {
    std::string message(MESSAGE_PREFIX);
    message += kind_name(kind);
    message += '\n';
    message += payload;
    return message;
}

std::string sign_document(DocumentKind kind, std::string_view payload,
                          const std::vector<const PrivateKey*>& signers) {
    if (signers.empty()) throw PatchError("A signed document needs at least one key");
    const std::string message = signing_message(kind, payload);
    json signatures = json::array();
    for (const PrivateKey* key : signers) {
        signatures.push_back(
            {{"keyid", key->public_key().id()}, {"sig", base64_encode(key->sign(message))}});
    }
    // Base64 carries the payload through JSON unchanged, so the reader gets back the very bytes
    // that were signed.
    return json{{"signatures", std::move(signatures)}, {"signed", base64_encode(payload)}}.dump();
}

SignedDocument read_signed_document(std::string_view text, std::string_view name) {
    const std::string problem = std::string(name) + " is malformed: ";
    // Tested before parsing, so the JSON parser never works on more than the limit; a text of
    // exactly 65536 bytes still passes.
    if (text.size() > MAX_SIGNED_DOCUMENT_BYTES) {
        throw PatchError(problem + "larger than " + std::to_string(MAX_SIGNED_DOCUMENT_BYTES) +
                         " bytes");
    }
    const std::optional<json> document = parse_object(text);
    if (!document) throw PatchError(problem + "not a JSON object");
    const std::optional<std::string> payload_text = text_member(*document, "signed");
    std::optional<std::string> payload = payload_text ? base64_decode(*payload_text) : std::nullopt;
    if (!payload) throw PatchError(problem + "no base64 \"signed\" member");
    const json* signatures = member(*document, "signatures");
    if (signatures == nullptr || !signatures->is_array() || signatures->empty())
        throw PatchError(problem + "no \"signatures\" array");
    // Bounds the decoding below and the verifying that signers_among does later.
    if (signatures->size() > MAX_SIGNATURES)
        throw PatchError(problem + "more than " + std::to_string(MAX_SIGNATURES) + " signatures");
    SignedDocument out;
    out.payload = std::move(*payload);
    for (const json& item : *signatures) out.signatures.push_back(read_signature(item, problem));
    return out;
}

// The outer loop runs over the keys, so the result keeps their order and a key with several valid
// signatures is added once. The keyid only selects which signatures to try; the verification
// decides. With keys A and B and signatures A (bad), A (good) and C, the result is A alone.
std::vector<PublicKey> signers_among(const SignedDocument& document, DocumentKind kind,
                                     const std::vector<PublicKey>& keys) {
    const std::string message = signing_message(kind, document.payload);
    std::vector<PublicKey> signers;
    for (const PublicKey& key : keys) {
        const std::string id = key.id();
        for (const DocumentSignature& signature : document.signatures) {
            if (signature.keyid != id) continue;
            if (verify_signature(key, message, signature.signature)) {
                signers.push_back(key);
                break;
            }
        }
    }
    return signers;
}

std::string release_payload(const ReleaseRecord& release) {
    return json{
        {"type", "release"},
        {"version", release.version},
        {"expires", iso_utc(release.expires)},
        {"manifest", {{"sha256", release.manifest_sha256}, {"size", release.manifest_size}}}}
        .dump();
}

// Members it does not know are ignored; a required one that is missing or of the wrong type
// throws. The expiry is only converted to seconds here, not compared with the clock.
ReleaseRecord read_release_payload(std::string_view payload) {
    const std::string problem = "The release document is malformed: ";
    const std::optional<json> object = parse_object(payload);
    // A missing "type" is an empty optional, which is unequal to any text, so it is refused as
    // well.
    if (!object || text_member(*object, "type") != "release")
        throw PatchError(problem + "not a release");
    ReleaseRecord release;
    const std::optional<std::uint64_t> version = unsigned_member(*object, "version");
    if (!version || *version == 0) throw PatchError(problem + "no \"version\"");
    release.version = *version;
    const std::optional<std::string> expires = text_member(*object, "expires");
    const std::optional<std::int64_t> when = expires ? parse_iso_utc(*expires) : std::nullopt;
    if (!when) throw PatchError(problem + "no \"expires\" time");
    release.expires = *when;
    const json* manifest = member(*object, "manifest");
    if (manifest == nullptr || !manifest->is_object())
        throw PatchError(problem + "no \"manifest\" object");
    const std::optional<std::string> sha256 = text_member(*manifest, "sha256");
    const std::optional<std::uint64_t> size = unsigned_member(*manifest, "size");
    if (!sha256 || !format::is_sha256_hex(*sha256) || !size)
        throw PatchError(problem + "no manifest \"sha256\" and \"size\"");
    release.manifest_sha256 = *sha256;
    release.manifest_size = *size;
    return release;
}

std::string key_list_payload(const KeyList& list) {
    json keys = json::array();
    for (const PublicKey& key : list.keys) keys.push_back(key.text());
    return json{{"type", "keys"},
                {"version", list.version},
                {"keys", std::move(keys)},
                {"threshold", list.threshold}}
        .dump();
}

KeyList read_key_list_payload(std::string_view payload, std::uint64_t expected_version) {
    const std::string problem = "Key list " + std::to_string(expected_version) + " is malformed: ";
    const std::optional<json> object = parse_object(payload);
    if (!object || text_member(*object, "type") != "keys")
        throw PatchError(problem + "not a key list");
    KeyList list;
    const std::optional<std::uint64_t> version = unsigned_member(*object, "version");
    // An empty optional differs from every number, so a missing version also ends here and the
    // dereference below always has a value.
    if (version != expected_version) throw PatchError(problem + "it names another version");
    list.version = *version;
    const json* keys = member(*object, "keys");
    if (keys == nullptr || !keys->is_array() || keys->empty() || keys->size() > MAX_LISTED_KEYS)
        throw PatchError(problem + "\"keys\" is not an array of 1 to " +
                         std::to_string(MAX_LISTED_KEYS) + " keys");
    for (const json& item : *keys) {
        const std::optional<PublicKey> key =
            item.is_string() ? parse_public_key(item.get<std::string>()) : std::nullopt;
        if (!key) throw PatchError(problem + "an item of \"keys\" is not a public key");
        // The threshold is checked against the length of this list, so a repeated key would make
        // room for a threshold that the distinct keys cannot reach.
        if (std::find(list.keys.begin(), list.keys.end(), *key) != list.keys.end())
            throw PatchError(problem + "a key is listed twice");
        list.keys.push_back(*key);
    }
    const std::optional<std::uint64_t> threshold = unsigned_member(*object, "threshold");
    // With three keys, 1 to 3 pass while 0 and 4 are refused. The list holds at most
    // MAX_LISTED_KEYS keys, so the narrowing cast below loses nothing.
    if (!threshold || *threshold == 0 || *threshold > list.keys.size())
        throw PatchError(problem + "\"threshold\" is not 1 to the number of keys");
    list.threshold = static_cast<std::uint32_t>(*threshold);
    return list;
}

std::string iso_utc(std::int64_t seconds) {
    using namespace std::chrono;
    const sys_seconds when{std::chrono::seconds(seconds)};
    // floor rounds towards the past, which keeps the time of day positive before 1970: -1 falls on
    // day -1 with 86399 seconds left, giving 1969-12-31T23:59:59Z.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    const hh_mm_ss time{when - day};
    char text[40];
    // Years 0 to 9999 give exactly the twenty characters that parse_iso_utc accepts; a wider year
    // would not read back.
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                  static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

std::optional<std::int64_t> parse_iso_utc(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, every digit where it belongs.
    constexpr std::string_view SHAPE = "dddd-dd-ddTdd:dd:ddZ";
    if (text.size() != SHAPE.size()) return std::nullopt;
    for (std::size_t i = 0; i < SHAPE.size(); ++i) {
        const bool digit = text[i] >= '0' && text[i] <= '9';
        // Where the shape has a 'd' any digit will do; everywhere else the character must match
        // exactly, so a lowercase 't' or an offset in place of 'Z' is refused.
        if (SHAPE[i] == 'd' ? !digit : text[i] != SHAPE[i]) return std::nullopt;
    }
    // Relies on the loop above having proved these places to be digits. For
    // "2027-02-03T10:00:00Z", number(5, 2) reads "02" and gives 2.
    const auto number = [&](std::size_t at, std::size_t length) {
        int value = 0;
        for (std::size_t i = at; i < at + length; ++i) value = value * 10 + (text[i] - '0');
        return value;
    };
    using namespace std::chrono;
    const year_month_day date{year(number(0, 4)), month(static_cast<unsigned>(number(5, 2))),
                              day(static_cast<unsigned>(number(8, 2)))};
    const int hour = number(11, 2);
    const int minute = number(14, 2);
    const int second = number(17, 2);
    // date.ok() knows the length of months and leap years: 2028-02-29 passes, 2027-02-29 does not.
    // A leap second written as 60 is refused.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    const sys_seconds when =
        sys_days(date) + hours(hour) + minutes(minute) + std::chrono::seconds(second);
    return when.time_since_epoch().count();
}

// Overwrites the 'T' at index 10 and the final 'Z' with spaces; the fixed index counts on a
// four-digit year.
std::string readable_utc(std::int64_t seconds) {
    std::string text = iso_utc(seconds);
    text[10] = ' ';
    text.back() = ' ';
    return text + "UTC";
}

}  // namespace patcher::engine
