#include "patcher_client/engine/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// Read block size handed to libarchive; written pieces are at most this big.
constexpr std::size_t READ_BLOCK_SIZE = 1'048'576;

struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The zip reader's message, without the line break some of them end with.
std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    std::string_view message = text ? text : "unknown zip reader error";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
        message.remove_suffix(1);
    }
    return std::string(message);
}

// Opens the bundle with the zip reader only. The seekable reader works from the central
// directory, so sizes, ZIP64 records and the member list come from there.
ArchivePtr open_archive(const fs::path& bundle_file) {
    ArchivePtr a(archive_read_new());
    if (!a) throw PatchError("Cannot read bundle: out of memory");
    archive_read_support_format_zip_seekable(a.get());
    // Names without the UTF-8 flag (bit 11) are code page 437; flagged names stay UTF-8.
    if (archive_read_set_options(a.get(), "zip:hdrcharset=CP437") != ARCHIVE_OK) {
        throw PatchError("Cannot read bundle: " + archive_message(a.get()));
    }
    if (platform::open_zip_file(a.get(), bundle_file, READ_BLOCK_SIZE) != ARCHIVE_OK) {
        throw PatchError("Bundle " + platform::utf8_of(bundle_file.filename()) +
                         " is not a readable zip archive: " + archive_message(a.get()));
    }
    return a;
}

// What liblzma reserves for an LZMA member is the dictionary size the member declares, and
// libarchive gives liblzma no memory limit: one member declaring 4 GiB would have 4 GiB
// reserved, and filled as it decodes. Members that declare more than the largest standard
// presets use (64 MiB) are refused before anything is extracted.
constexpr std::uint32_t MAX_LZMA_DICTIONARY = 64u << 20;
constexpr unsigned char LZMA_METHOD = 14;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// Looks at every local member header in the file, wherever it stands, rather than at the ones
// a directory lists: the zip reader finds its headers through the central directory with
// corrections of its own, and decodes with the method of the header it finds (the low byte).
// Whatever it may decode as LZMA starts with such a header. Run only for bundles that hold LZMA
// members, so the cost of one more read of the file falls on those alone.
void check_lzma_dictionaries(const fs::path& bundle_file) {
    std::error_code ec;
    const platform::File file = platform::File::open(bundle_file, platform::OpenMode::read, ec);
    if (!file) throw PatchError("Cannot read bundle: " + ec.message());
    // Reads up to size bytes at offset; fewer only where the file ends.
    const auto read_at = [&file](std::uint64_t offset, void* buffer, std::size_t size) {
        auto* bytes = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            std::error_code error;
            const std::size_t got = file.read_at(bytes + done, size - done, offset + done, error);
            if (error) throw PatchError("Cannot read bundle: " + error.message());
            if (got == 0) break;
            done += got;
        }
        return done;
    };
    const auto check_header_at = [&](std::uint64_t at) {
        unsigned char header[30];
        if (read_at(at, header, sizeof header) < sizeof header || header[8] != LZMA_METHOD) {
            return;
        }
        // The member's data: a version, the size of the properties (5), one byte of literal and
        // position bits, then the dictionary size.
        const std::uint16_t name_length = le16(header + 26);
        unsigned char properties[9];
        if (read_at(at + 30 + name_length + le16(header + 28), properties, sizeof properties) <
                sizeof properties ||
            le16(properties + 2) != 5) {
            return;
        }
        const std::uint32_t dictionary = le32(properties + 5);
        if (dictionary <= MAX_LZMA_DICTIONARY) return;
        std::string name(name_length, '\0');
        name.resize(read_at(at + 30, name.data(), name.size()));
        for (char& c : name) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
        }
        throw PatchError("Bundle member " + name + " declares an LZMA dictionary of " +
                         std::to_string(dictionary) + " bytes; at most " +
                         std::to_string(MAX_LZMA_DICTIONARY) + " are accepted");
    };

    constexpr std::string_view SIGNATURE("PK\3\4", 4);
    std::string window(READ_BLOCK_SIZE + SIGNATURE.size() - 1, '\0');
    std::size_t kept = 0;  // the last bytes of the previous block, which may start a signature
    for (std::uint64_t offset = 0;;) {
        const std::size_t got = read_at(offset, window.data() + kept, READ_BLOCK_SIZE);
        if (got == 0) return;
        const std::string_view text(window.data(), kept + got);
        const std::uint64_t text_start = offset - kept;
        for (std::size_t at = text.find(SIGNATURE); at != std::string_view::npos;
             at = text.find(SIGNATURE, at + 1)) {
            check_header_at(text_start + at);
        }
        offset += got;
        kept = std::min(text.size(), SIGNATURE.size() - 1);
        std::memmove(window.data(), text.data() + text.size() - kept, kept);
    }
}

// A zip archive of no members is its end record alone (22 bytes and a comment of at most
// 65,535), which the zip reader does not recognise as an archive.
bool is_empty_zip(const fs::path& bundle_file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(bundle_file, ec);
    if (ec || size < 22 || size > 22 + 65535) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const platform::File file = platform::File::open(bundle_file, platform::OpenMode::read, ec);
    if (!file) return false;
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t more = file.read_at(bytes.data() + got, bytes.size() - got, got, ec);
        if (ec || more == 0) break;
        got += more;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return got == bytes.size() && bytes.starts_with(std::string_view("PK\5\6", 4)) &&
           le16(p + 8) == 0 && le16(p + 10) == 0 && le32(p + 12) == 0 &&
           le16(p + 20) == size - 22;
}

// Next member header, or nullptr at the end. Members come in local-header order, which for
// archives written normally is the central directory's order.
archive_entry* next_member(archive* a) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    if (status < ARCHIVE_WARN) throw PatchError("Cannot read bundle: " + archive_message(a));
    return entry;
}

std::string member_name(archive* a, archive_entry* entry) {
    std::optional<std::string> name = platform::zip_member_name(entry);
    if (!name) {
        throw PatchError("Cannot read bundle: a member name cannot be decoded" +
                         (archive_error_string(a) ? ": " + archive_message(a) : std::string()));
    }
    return std::move(*name);
}

bool is_directory_entry(archive_entry* entry, const std::string& name) {
    return archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
}

// The four methods a bundle may use. libarchive names the current member's method in its
// format name, e.g. "ZIP 2.0 (deflation)".
void require_supported_method(archive* a, const std::string& name) {
    const char* format = archive_format_name(a);
    const std::string_view text = format ? format : "";
    for (std::string_view method : {"(uncompressed)", "(deflation)", "(bzip)", "(lzma)"}) {
        if (text.ends_with(method)) return;
    }
    throw PatchError("Bundle member " + name + " uses an unsupported compression method (" +
                     std::string(text) + ")");
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '/';
        text += part;
    }
    return text;
}

// A member's new file, written beside its target and moved over it once complete, so the
// target holds its old bytes or the new ones, and a link at the target is replaced, not
// written through. On any failure the partial file is removed.
class MemberFile {
public:
    MemberFile(const fs::path& target, const fs::path& temporary, const std::string& name)
        : target_(target), name_(name) {
        // A read-only file is the player's: it is not replaced behind their back.
        std::error_code ec;
        if (const std::optional<platform::FileInfo> info = platform::link_status(target, ec)) {
            if (info->directory) fail(std::make_error_code(std::errc::is_a_directory));
            if (info->regular && !platform::is_writable(target, ec)) fail(ec);
        }
        try {
            file_.emplace(target, temporary, false);
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    ~MemberFile() {
        if (file_) file_->discard();
    }

    void write(const void* data, std::size_t size) {
        try {
            file_->write(data, size);
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
    }

    void commit() {
        try {
            file_->commit();
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
        file_.reset();
    }

private:
    [[noreturn]] void fail(std::error_code error) const {
        throw PatchError("Cannot write bundle member " + name_ + " to " + platform::utf8_of(target_) +
                         ": " + error.message());
    }

    fs::path target_;
    std::string name_;
    std::optional<detail::ReplacementFile> file_;
};

void make_folders(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports success for an existing folder only; a file in the way fails.
    if (ec || !fs::is_directory(folder)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        throw PatchError("Cannot create folder " + platform::utf8_of(folder) + " for bundle member " + name +
                         ": " + ec.message());
    }
}

void copy_member_data(archive* a, MemberFile& out, const std::string& name) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        // A bad CRC-32 comes back as ARCHIVE_WARN ("ZIP bad CRC"): a failure like any other.
        if (status != ARCHIVE_OK) {
            throw PatchError("Cannot extract bundle member " + name + ": " + archive_message(a));
        }
        out.write(block, size);
    }
}

}  // namespace

struct Bundle::Impl {
    fs::path file;
    std::vector<BundleMember> members;
    bool empty = false;  // a zip archive of no members
};

Bundle::Bundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

Bundle Bundle::open(const fs::path& bundle_file) {
    auto impl = std::make_unique<Impl>();
    impl->file = bundle_file;
    if (is_empty_zip(bundle_file)) {
        impl->empty = true;
        return Bundle(std::move(impl));
    }
    const platform::ZipNameScope names;
    ArchivePtr a = open_archive(bundle_file);
    bool has_lzma_members = false;
    while (archive_entry* entry = next_member(a.get())) {
        std::string name = member_name(a.get(), entry);
        const bool directory = is_directory_entry(entry, name);
        const char* format = archive_format_name(a.get());
        has_lzma_members |= format != nullptr && std::string_view(format).ends_with("(lzma)");
        impl->members.push_back({std::move(name), directory});
    }
    if (has_lzma_members) check_lzma_dictionaries(bundle_file);
    return Bundle(std::move(impl));
}

const std::vector<BundleMember>& Bundle::members() const { return impl_->members; }

std::vector<std::string> Bundle::extract_to(
    const fs::path& local_root, const std::function<void(const std::string&)>& on_file_written,
    const std::function<bool(const std::string&)>& name_taken,
    const std::function<bool(const std::string&)>& skip) const {
    std::vector<std::string> written;
    if (impl_->empty) return written;
    const platform::ZipNameScope names;
    ArchivePtr a = open_archive(impl_->file);
    while (archive_entry* entry = next_member(a.get())) {
        const std::string name = member_name(a.get(), entry);
        const std::vector<std::string> parts = detail::safe_member_components(name);
        fs::path target = local_root;
        for (const std::string& part : parts) target /= platform::path_from_utf8(part);

        if (is_directory_entry(entry, name)) {
            make_folders(target, name);
            continue;
        }
        std::string safe_name = join(parts);
        // Its data is passed over by the next header read.
        if (skip && skip(safe_name)) continue;
        if (archive_entry_is_encrypted(entry)) {
            throw PatchError("Bundle member " + name + " is encrypted");
        }
        const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
        if (!is_link) require_supported_method(a.get(), name);
        make_folders(target.parent_path(), name);

        MemberFile out(target,
                       local_root / platform::path_from_utf8(detail::temporary_name_for(safe_name, name_taken)),
                       name);
        if (is_link) {
            // Never create a link from a bundle: its target text becomes the file's content.
            const char* link = archive_entry_symlink_utf8(entry);
            if (!link) link = archive_entry_symlink(entry);
            if (link) out.write(link, std::strlen(link));
        } else if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) != 0) {
            // An empty member has no data to read; its (LZMA) decoder may not even start.
            copy_member_data(a.get(), out, name);
        }
        out.commit();
        written.push_back(std::move(safe_name));
        if (on_file_written) on_file_written(written.back());
    }
    return written;
}

namespace detail {

std::vector<std::string> safe_member_components(std::string_view member_name) {
    std::string name(member_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string_view rest = name;
    if (rest.size() >= 2 && rest[1] == ':') {
        rest.remove_prefix(2);
    } else if (rest.size() > 2 && rest.starts_with("//") && rest[2] != '/') {
        const std::size_t host_end = rest.find('/', 2);
        if (host_end != std::string_view::npos && host_end + 1 < rest.size() &&
            rest[host_end + 1] != '/') {
            rest.remove_prefix(std::min(rest.find('/', host_end + 1), rest.size()));
        }
    }

    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        std::string part(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (platform::names_follow_windows_rules()) part = windows_name_component(part);
        if (part.empty() || part == "." || part == "..") continue;
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace detail
}  // namespace patcher::engine
