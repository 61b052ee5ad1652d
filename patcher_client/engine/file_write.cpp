/*
 * Picks a name for a partial download, opens it for appending or afresh, and renames it over the
 * destination once it is complete. Name choice asks KeptFiles, which resolves folder links lazily
 * and caches every folder it has looked at, so two spellings of one file compare equal.
 * ReplacementFile then owns the open handle: the constructor decides between resuming and
 * recreating, writes advance its size, and the work ends in commit, discard or plain destruction.
 * Operating system errors surface as filesystem_error, except in discard, which drops them.
 */
#include "patcher_client/engine/file_write.hpp"

#include <system_error>
#include <utility>

#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine::detail {
namespace {

[[noreturn]] void throw_os_error(const char* what, const fs::path& path, std::error_code error) {
    throw fs::filesystem_error(what, path, error);
}

// Removes whatever stands at path unless it is a folder; a missing entry is fine.
void remove_entry(const fs::path& path) {
    if (const std::error_code ec = platform::remove_file(path);
        ec && ec != std::errc::no_such_file_or_directory) {
        throw_os_error("Cannot remove download file", path, ec);
    }
}

// The entry at path is a plain file that only this name leads to.
bool is_private_regular_file(const platform::FileInfo& info) {
    // With a second hard link, appended bytes would also show up under the other name.
    return info.regular && info.hard_links == 1;
}

}  // namespace

std::string fitted_name(std::string_view leaf, std::string_view suffix) {
    std::string name = std::string(leaf) + std::string(suffix);
    if (platform::name_fits(name)) return name;
    // Cut at a character boundary, with a digest of the whole name before the suffix: two long
    // names that begin alike get different partial files, and the next run finds the same one.
    const std::string tag = "." + format::sha256_hex(leaf).substr(0, 16);
    std::string stem(leaf);
    // Each round drops one whole UTF-8 character: first its continuation bytes (10xxxxxx), then
    // its lead byte. For a stem ending in C3 A9, A9 & 0xC0 is 0x80 and goes in the inner loop,
    // then C3 goes below it. The loop stops at an empty stem whatever name_fits says, leaving just
    // the tag and the suffix.
    do {
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80)
            stem.pop_back();
        if (!stem.empty()) stem.pop_back();
        name = stem + tag + std::string(suffix);
    } while (!stem.empty() && !platform::name_fits(name));
    return name;
}

std::string temporary_name_for(std::string_view rel,
                               const std::function<bool(const std::string&)>& taken) {
    // Only the leaf is ever shortened; the folder part keeps its trailing slash. "maps/a.bin"
    // splits into "maps/" and "a.bin" and gives "maps/a.bin.tmp", then "maps/a.bin.1.tmp" if that
    // is taken. An empty taken function accepts the first name.
    const std::size_t slash = rel.rfind('/');
    const std::string folder(slash == std::string_view::npos ? std::string_view()
                                                             : rel.substr(0, slash + 1));
    const std::string_view leaf = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    std::string name = folder + fitted_name(leaf, ".tmp");
    for (int n = 1; taken && taken(name); ++n) {
        name = folder + fitted_name(leaf, "." + std::to_string(n) + ".tmp");
    }
    return name;
}

fs::path temporary_path_for(const fs::path& destination) {
    return destination.parent_path() /
           platform::path_from_utf8(fitted_name(platform::utf8_of(destination.filename()), ".tmp"));
}

KeptFiles::KeptFiles(fs::path root, Contains contains, EachName each)
    : root_(std::move(root)), contains_(std::move(contains)), each_(std::move(each)) {}

// Resolves parents first by recursion, down to the empty name that stands for the root, and caches
// each result. The returned reference stays valid while more folders are added, because
// unordered_map never moves its elements and nothing here erases them.
const KeptFiles::Folder& KeptFiles::folder(const std::string& rel) {
    if (const auto found = folders_.find(rel); found != folders_.end()) return found->second;
    Folder result;
    if (!rel.empty()) {
        const std::size_t slash = rel.rfind('/');
        const std::string leaf = slash == std::string::npos ? rel : rel.substr(slash + 1);
        const Folder& parent =
            folder(slash == std::string::npos ? std::string() : rel.substr(0, slash));
        // A plain folder inherits from its parent, so everything below a link counts as linked
        // too. A link whose target cannot be resolved also keeps these inherited values.
        result.linked = parent.linked;
        result.key = parent.key.empty() ? leaf : parent.key + '/' + leaf;

        const fs::path path = root_ / platform::path_from_utf8(rel);
        std::error_code ec;
        const std::optional<platform::FileInfo> info = platform::link_status(path, ec);
        if (info && info->link) {
            // Links are rare: each is resolved in full, against the root resolved the same way.
            if (!resolved_root_) resolved_root_ = platform::resolved_folder(root_, ec);
            const std::optional<fs::path> target = platform::resolved_folder(path, ec);
            if (target && resolved_root_) {
                result.linked = true;
                // The relative path starts with ".." for a target outside the root and is empty
                // when none can be formed. With root /g and Data2 leading to /g/Data it is "Data",
                // so "Data2/a.bin" gets the key "Data/a.bin". The "\x01" prefix keeps outside
                // targets apart from names below the root.
                const fs::path inside = target->lexically_relative(*resolved_root_);
                const bool is_inside = !inside.empty() && *inside.begin() != "..";
                result.key = is_inside ? std::string() : std::string(1, '\x01');
                for (const fs::path& part : is_inside ? inside : *target) {
                    // A link to the root itself gives ".", which leaves the key empty, the same
                    // key the root has.
                    if (part == "." || part.empty()) continue;
                    if (!result.key.empty() && result.key != "\x01") result.key += '/';
                    result.key += platform::utf8_of(part);
                }
            }
        }
    }
    return folders_.emplace(rel, std::move(result)).first->second;
}

// Only the folders on the way are resolved; the last component is taken as spelt.
std::string KeptFiles::key_of(const std::string& name, bool& linked) {
    const std::size_t slash = name.rfind('/');
    std::string key;
    linked = false;
    if (slash == std::string::npos) {
        key = name;
    } else {
        const Folder& parent = folder(name.substr(0, slash));
        linked = parent.linked;
        key = parent.key.empty() ? name.substr(slash + 1) : parent.key + name.substr(slash);
    }
    return platform::names_ignore_case() ? platform::name_key(key) : key;
}

void KeptFiles::load() {
    if (loaded_) return;
    loaded_ = true;
    if (!each_) return;
    // Names come folder by folder (sorted) or at random; either way a folder is looked at once.
    std::string last_name;
    // Remembers the previous name's folder. The null check matters for a first name without a
    // slash, whose empty folder name already equals last_name.
    const Folder* last = nullptr;
    each_([&](const std::string& name) {
        const std::size_t slash = name.rfind('/');
        const std::string_view folder_name = slash == std::string::npos
                                                 ? std::string_view()
                                                 : std::string_view(name).substr(0, slash);
        if (!last || folder_name != last_name) {
            last_name = folder_name;
            last = &folder(last_name);
        }
        // Other kept names need no key: their spelling is their key, and takes() finds them
        // through contains_.
        if (last->linked || platform::names_ignore_case()) {
            bool linked = false;
            keys_.insert(key_of(name, linked));
        }
    });
}

// The spelling test comes first because it needs no look at the disk. If "Data2/a.bin.tmp" is kept
// and Data2 leads to Data, asking for "Data/a.bin.tmp" fails that test but matches the stored key.
bool KeptFiles::takes(const std::string& name) {
    if (contains_ && contains_(name)) return true;
    load();
    bool linked = false;
    const std::string key = key_of(name, linked);
    // A name through a link may be a kept name as spelt; any name may be where a kept name
    // through a link leads.
    if (linked && !platform::names_ignore_case() && contains_ && contains_(key)) return true;
    return !keys_.empty() && keys_.contains(key);
}

std::string KeptFiles::temporary_name_for(std::string_view rel) {
    return detail::temporary_name_for(rel, [this](const std::string& name) { return takes(name); });
}

std::uint64_t usable_partial_size(const fs::path& temporary) {
    std::error_code ec;
    const std::optional<platform::FileInfo> info = platform::link_status(temporary, ec);
    // A failed look counts as no partial file, so the download starts from zero.
    if (!info) return 0;
    if (info->directory) return 0;  // opening it for writing fails with a clear reason
    if (!is_private_regular_file(*info)) {
        // A link, a hard-linked file or a special file: appending would write somewhere else.
        remove_entry(temporary);
        return 0;
    }
    return info->size;
}

ReplacementFile::ReplacementFile(fs::path destination, fs::path temporary, bool resume)
    : destination_(std::move(destination)), temporary_(std::move(temporary)) {
    std::error_code ec;
    if (resume && usable_partial_size(temporary_) > 0) {
        // Opening without following links and the checks after opening close the gap between
        // the look and the open.
        file_ = platform::File::open(temporary_, platform::OpenMode::append_no_follow, ec);
        if (file_) {
            const std::optional<platform::FileInfo> info = file_.info(ec);
            if (info && is_private_regular_file(*info)) {
                // The size comes from the opened file, not from the earlier look, which may be out
                // of date by now.
                size_ = info->size;
                return;
            }
        }
        (void)file_.close();
    }
    remove_entry(temporary_);
    file_ = platform::File::open(temporary_, platform::OpenMode::create_exclusive, ec);
    if (!file_) fail("Cannot create download file", ec);
    // A replaced file keeps its permissions (an executable stays executable).
    if (const std::optional<platform::FileInfo> old = platform::link_status(destination_, ec);
        old && old->regular) {
        file_.copy_permissions(*old);
    }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      file_(std::move(other.file_)),
      size_(other.size_) {}

ReplacementFile::~ReplacementFile() = default;

void ReplacementFile::fail(const char* what, std::error_code error) const {
    throw_os_error(what, temporary_, error);
}

void ReplacementFile::write(const void* data, std::size_t size) {
    if (const std::error_code ec = file_.write_all(data, size)) {
        fail("Cannot write download file", ec);
    }
    // Counted only after the whole write succeeded, so a throw leaves size_ at its previous total.
    size_ += size;
}

void ReplacementFile::empty() {
    if (const std::error_code ec = file_.truncate(0)) fail("Cannot empty download file", ec);
    size_ = 0;
}

void ReplacementFile::make_executable() {
    if (const std::error_code ec = file_.add_execute_permission()) {
        fail("Cannot make download file executable", ec);
    }
}

bool make_executable(const fs::path& path) {
    std::error_code ec;
    platform::File file = platform::File::open(path, platform::OpenMode::read_no_follow, ec);
    if (!file) return false;
    // The check is made on the opened file, so the mode change applies to the very file that was
    // checked.
    const std::optional<platform::FileInfo> info = file.info(ec);
    if (!info || !info->regular) return false;
    if (const std::error_code error = file.add_execute_permission()) {
        throw fs::filesystem_error("Cannot make the file executable", path, error);
    }
    return true;
}

// Some file systems report a delayed write error only on closing, so a failure here counts as a
// failed write.
void ReplacementFile::close() {
    if (const std::error_code ec = file_.close()) fail("Cannot write download file", ec);
}

void ReplacementFile::commit() {
    // Closing comes first: if it throws, the rename is never tried and the destination keeps its
    // old bytes.
    close();
    if (const std::error_code ec = platform::rename_replacing(temporary_, destination_)) {
        throw fs::filesystem_error("Cannot move download file into place", temporary_, destination_,
                                   ec);
    }
}

// The file is closed before it is removed, since Windows normally refuses to delete an open file.
void ReplacementFile::discard() noexcept {
    (void)file_.close();
    (void)platform::remove_file(temporary_);
}

}  // namespace patcher::engine::detail
