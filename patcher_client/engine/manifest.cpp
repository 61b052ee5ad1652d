// The manifest read in one streaming pass: only the kept entries' paths and digests are kept,
// so a manifest of millions of entries costs little more than its own text.
#include "patcher_client/engine/manifest.hpp"

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"

namespace patcher::engine::detail {
namespace {

using json = nlohmann::json;

std::string entry_name(std::size_t position) {
    // The position counts from zero over the whole "files" array, so the first element is
    // files[0].
    return "Manifest entry files[" + std::to_string(position) + "]";
}

// Receives the JSON reader's events (nlohmann's SAX interface). Structural failures are held
// until the whole text has parsed, so that a syntax error anywhere is reported first, as a
// reader of the whole document would; a later "files" member replaces an earlier one.
class ManifestReader {
  public:
    FilteredManifest manifest;
    bool keep_excluded = false;

    // Call it after the parse has succeeded. Until then a failure in the structure is only stored,
    // and the manifest may be partial.
    void finish() const {
        if (!root_is_object_) throw PatchError("Manifest is not a JSON object");
        if (files_error_) throw PatchError(*files_error_);
    }

    bool null() { return scalar(false, nullptr); }
    bool boolean(bool value) {
        if (depth_ == 3 && in_entry_ && field_ == Field::executable) executable_ = value;
        return scalar(false, nullptr);
    }
    bool number_integer(json::number_integer_t) { return scalar(false, nullptr); }
    bool number_unsigned(json::number_unsigned_t value) {
        number_ = value;
        return scalar(false, nullptr);
    }
    bool number_float(json::number_float_t, const json::string_t&) {
        return scalar(false, nullptr);
    }
    bool string(json::string_t& text) { return scalar(true, &text); }
    bool binary(json::binary_t&) { return scalar(false, nullptr); }

    bool start_object(std::size_t) {
        begin_value(Kind::object, nullptr);
        ++depth_;
        return true;
    }
    bool end_object() {
        --depth_;
        if (depth_ == 2 && in_entry_) finish_entry();
        return true;
    }
    bool start_array(std::size_t) {
        begin_value(Kind::array, nullptr);
        ++depth_;
        return true;
    }
    bool end_array() {
        --depth_;
        if (depth_ == 1) in_files_ = false;
        return true;
    }
    bool key(json::string_t& name) {
        if (depth_ == 1) {
            files_key_ = name == "files";
        } else if (depth_ == 3 && in_entry_) {
            field_ = name == "path"          ? Field::path
                     : name == "sha256"      ? Field::digest
                     : name == "chunk_index" ? Field::chunk_index
                     : name == "size"        ? Field::size
                     : name == "object"      ? Field::object
                     : name == "executable"  ? Field::executable
                                             : Field::none;
        }
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& error) {
        throw error;
    }

  private:
    enum class Kind { scalar, text, object, array };
    enum class Field { none, path, digest, chunk_index, size, object, executable };

    bool scalar(bool is_text, json::string_t* text) {
        begin_value(is_text ? Kind::text : Kind::scalar, text);
        return true;
    }

    // The first failure wins; later ones in the same "files" value are dropped.
    void fail_files(std::string message) {
        if (!files_error_) files_error_ = std::move(message);
    }

    // Called before a value is read, with depth_ the number of containers around it.
    void begin_value(Kind kind, json::string_t* text) {
        const std::optional<std::uint64_t> number = std::exchange(number_, std::nullopt);
        if (depth_ == 0) {
            root_is_object_ = kind == Kind::object;
        } else if (depth_ == 1 && files_key_) {
            files_key_ = false;
            manifest = FilteredManifest{};  // the last "files" member counts
            files_error_.reset();
            position_ = 0;
            in_files_ = kind == Kind::array;
            if (!in_files_) fail_files("Manifest member \"files\" is not an array");
        } else if (depth_ == 2 && in_files_) {
            if (kind == Kind::object) {
                in_entry_ = true;
                path_ = digest_ = chunk_index_ = object_ = Value{};
                size_.reset();
                executable_ = false;
                field_ = Field::none;
            } else {
                fail_files(entry_name(position_++) + " is not an object");
            }
        } else if (depth_ == 3 && in_entry_ && field_ == Field::size) {
            size_ = number;
            field_ = Field::none;
        } else if (depth_ == 3 && in_entry_ && field_ == Field::executable) {
            field_ = Field::none;  // boolean() has taken a true or false; anything else is none
        } else if (depth_ == 3 && in_entry_ && field_ != Field::none) {
            Value& value = field_ == Field::path          ? path_
                           : field_ == Field::digest      ? digest_
                           : field_ == Field::chunk_index ? chunk_index_
                                                          : object_;
            value.state = kind == Kind::text ? DigestState::text : DigestState::not_text;
            if (kind == Kind::text) value.text = std::move(*text);
            field_ = Field::none;
        }
    }

    void finish_entry() {
        in_entry_ = false;
        const std::size_t position = position_++;
        if (files_error_) return;  // the run fails anyway: nothing more is kept
        if (path_.state == DigestState::missing) {
            return fail_files(entry_name(position) + " lacks \"path\"");
        }
        if (path_.state == DigestState::not_text) {
            return fail_files(entry_name(position) + ": \"path\" is not text");
        }
        const bool excluded = is_excluded_relative_path(path_.text);
        if (excluded && !keep_excluded) return;
        manifest.add(path_.text, digest_.state, digest_.text, position,
                     chunk_index_.state == DigestState::text ? std::string_view(chunk_index_.text)
                                                             : std::string_view(),
                     size_,
                     object_.state == DigestState::text ? std::string_view(object_.text)
                                                        : std::string_view(),
                     executable_, excluded);
    }

    struct Value {
        DigestState state = DigestState::missing;
        std::string text;
    };

    int depth_ = 0;
    bool root_is_object_ = false;
    bool files_key_ = false;  // the last top-level key read was "files"
    bool in_files_ = false;
    bool in_entry_ = false;
    Field field_ = Field::none;
    std::size_t position_ = 0;
    Value path_;
    Value digest_;
    Value chunk_index_;  // optional: names the entry's chunk index (delta downloads)
    Value object_;       // optional: where the entry's content lives (immutable object URLs)
    std::optional<std::uint64_t> size_;    // optional: the file's size
    bool executable_ = false;              // optional: "executable": true
    std::optional<std::uint64_t> number_;  // the non-negative integer being read, if it is one
    std::optional<std::string> files_error_;
};

}  // namespace

void FilteredManifest::add(std::string_view path, DigestState digest_state, std::string_view digest,
                           std::size_t position, std::string_view chunk_index,
                           std::optional<std::uint64_t> size, std::string_view object,
                           bool executable, bool excluded) {
    if (digest_state != DigestState::text) digest = {};
    if (text_.size() + path.size() + digest.size() + chunk_index.size() + sizeof(std::uint64_t) +
                object.size() >
            UINT32_MAX ||
        position > UINT32_MAX) {
        throw PatchError("Manifest is too large");
    }
    KeptEntry entry;
    entry.path_at = static_cast<std::uint32_t>(text_.size());
    entry.path_size = static_cast<std::uint32_t>(path.size());
    text_ += path;
    entry.digest_at = static_cast<std::uint32_t>(text_.size());
    entry.digest_size = static_cast<std::uint32_t>(digest.size());
    text_ += digest;
    entry.chunk_index_at = static_cast<std::uint32_t>(text_.size());
    entry.chunk_index_size = static_cast<std::uint32_t>(chunk_index.size());
    text_ += chunk_index;
    if (size) {
        // Kept in the text store so that entries without one cost nothing more.
        char bytes[sizeof(std::uint64_t)];
        std::memcpy(bytes, &*size, sizeof bytes);
        text_.append(bytes, sizeof bytes);
        entry.has_size = true;
    }
    entry.object_at = static_cast<std::uint32_t>(text_.size());
    entry.object_size = static_cast<std::uint32_t>(object.size());
    text_ += object;
    entry.position = static_cast<std::uint32_t>(position);
    entry.digest_state = digest_state;
    entry.executable = executable;
    (excluded ? this->excluded : kept).push_back(entry);
}

// The view points into text_, so it must not outlive this manifest or be used after another add,
// which may reallocate the text. Entries hold offsets, which stay valid through both growth and a
// move.
std::string_view FilteredManifest::path(const KeptEntry& entry) const {
    return std::string_view(text_).substr(entry.path_at, entry.path_size);
}

std::string_view FilteredManifest::chunk_index(const KeptEntry& entry) const {
    return std::string_view(text_).substr(entry.chunk_index_at, entry.chunk_index_size);
}

std::string_view FilteredManifest::object(const KeptEntry& entry) const {
    return std::string_view(text_).substr(entry.object_at, entry.object_size);
}

std::optional<std::uint64_t> FilteredManifest::size(const KeptEntry& entry) const {
    if (!entry.has_size) return std::nullopt;
    std::uint64_t value;
    std::memcpy(&value, text_.data() + entry.chunk_index_at + entry.chunk_index_size, sizeof value);
    return value;
}

std::string_view FilteredManifest::expected_digest(const KeptEntry& entry) const {
    switch (entry.digest_state) {
        case DigestState::text:
            return std::string_view(text_).substr(entry.digest_at, entry.digest_size);
        case DigestState::missing:
            throw PatchError(entry_name(entry.position) + " (" + std::string(path(entry)) +
                             ") lacks \"sha256\"");
        case DigestState::not_text:
            break;
    }
    throw PatchError(entry_name(entry.position) + " (" + std::string(path(entry)) +
                     "): \"sha256\" is not text");
}

KeptSet FilteredManifest::kept_set() const {
    KeptSet set;
    for (const KeptEntry& entry : kept) set.insert(local_form_of(path(entry)));
    return set;
}

FilteredManifest read_manifest(std::string_view body, const std::string& url, bool keep_excluded) {
    // The JSON reader would skip a byte-order mark silently; a UTF-8 JSON text has none.
    if (body.starts_with("\xEF\xBB\xBF")) {
        throw PatchError("JSON reply from " + url + " begins with a UTF-8 byte-order mark");
    }
    ManifestReader reader;
    reader.keep_excluded = keep_excluded;
    json::sax_parse(body.begin(), body.end(), &reader);  // invalid UTF-8 fails here
    reader.finish();
    return std::move(reader.manifest);
}

}  // namespace patcher::engine::detail
