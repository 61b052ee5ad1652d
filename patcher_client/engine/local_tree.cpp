#include "patcher_client/engine/local_tree.hpp"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

std::vector<std::string_view> split_components(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), text.end() - suffix.size(), [](char a, char b) {
        auto lower = [](char c) {
            return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
        };
        return lower(a) == lower(b);
    });
}

bool is_unsafe(std::string_view norm) {
    return norm.starts_with('/') || (norm.size() >= 2 && norm[1] == ':') || norm == ".." ||
           norm.starts_with("../");
}

}  // namespace

std::string normalize_relative_path(std::string_view path) {
    std::string text(path);
    std::replace(text.begin(), text.end(), '\\', '/');
    std::string_view rest = text;

    std::string_view prefix;  // a drive or share prefix, in text
    if (rest.size() >= 2 && rest[1] == ':') {
        prefix = rest.substr(0, 2);
        rest.remove_prefix(2);
    } else if (rest.size() > 2 && rest.starts_with("//") && rest[2] != '/') {
        // "//host/share" is a network-share prefix only when both names are present.
        const std::size_t host_end = rest.find('/', 2);
        if (host_end != std::string_view::npos && host_end + 1 < rest.size() &&
            rest[host_end + 1] != '/') {
            const std::size_t share_end = std::min(rest.find('/', host_end + 1), rest.size());
            prefix = rest.substr(0, share_end);
            rest.remove_prefix(share_end);
        }
    }
    const bool rooted = rest.starts_with('/');

    std::vector<std::string_view> kept;
    for (std::string_view part : split_components(rest)) {
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!kept.empty() && kept.back() != "..") {
                kept.pop_back();
                continue;
            }
            if (rooted) continue;  // nothing above a root
        }
        kept.push_back(part);
    }

    std::string result(prefix);
    if (rooted) result.append("/");
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result.append("/");
        result.append(kept[i]);
    }
    return result.empty() ? std::string(".") : result;
}

bool is_excluded_relative_path(std::string_view relative_path) {
    // No file name holds a NUL: the system would read "Config/TesselPref.cfg\0x" or "..\0" as
    // the text before it, past every rule below.
    if (relative_path.find('\0') != std::string_view::npos) return true;
    const std::string norm = normalize_relative_path(relative_path);
    if (is_unsafe(norm)) return true;
    // The patcher's own files: never downloaded by name, never swept.
    if (is_state_path(norm)) return true;
    if (std::find(EXCLUDED_RELATIVE_PATHS.begin(), EXCLUDED_RELATIVE_PATHS.end(), norm) !=
        EXCLUDED_RELATIVE_PATHS.end()) {
        return true;
    }
    const std::vector<std::string_view> parts = split_components(norm);
    for (std::string_view part : parts) {
        if (part == "Logs" || part == "ScreenShots") return true;
    }
    if (parts.size() >= 2) {
        const std::string_view folder = parts[parts.size() - 2];
        const std::string_view name = parts.back();
        if (folder == "Config" && name.starts_with("SCREEN_GAME_") &&
            ends_with_ignoring_case(name, ".cfg")) {
            return true;
        }
    }
    return false;
}

std::string detail::windows_name_component(std::string_view component) {
    std::string part(component);
    for (char& c : part) {
        const bool control = static_cast<unsigned char>(c) < 0x20;
        if (control || std::string_view(":<>|\"?*").find(c) != std::string_view::npos) c = '_';
    }
    while (!part.empty() && part.back() == '.') part.pop_back();
    // "CON", "nul.txt", "COM1.log": Windows opens a device for these in any folder, so a file
    // of that name would be written outside the root. The name gets a "_" after its stem.
    std::size_t stem = std::min(part.find('.'), part.size());
    while (stem > 0 && part[stem - 1] == ' ') --stem;
    char upper[5] = {};
    if (stem == 3 || stem == 4) {
        for (std::size_t i = 0; i < stem; ++i) {
            const char c = part[i];
            upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        }
    }
    const std::string_view name(upper);
    const bool numbered = name.size() == 4 &&
                          (name.starts_with("COM") || name.starts_with("LPT")) && name[3] >= '1' &&
                          name[3] <= '9';
    if (!numbered && name != "CON" && name != "PRN" && name != "AUX" && name != "NUL") return part;
    std::string renamed;
    renamed.reserve(part.size() + 1);
    renamed.append(part, 0, stem);
    renamed.push_back('_');
    renamed.append(part, stem, std::string::npos);
    return renamed;
}

std::string local_form_of(std::string_view relative_path) {
    std::string norm = normalize_relative_path(relative_path);
    if (!platform::names_follow_windows_rules()) return norm;
    std::string result;
    for (std::string_view part : split_components(norm)) {
        const std::string name = detail::windows_name_component(part);
        if (name.empty()) continue;
        if (!result.empty()) result += '/';
        result += name;
    }
    return result.empty() ? std::string(".") : result;
}

fs::path local_path_of(const fs::path& local_root, std::string_view relative_path) {
    // Plain text joining: operator/ would let an absolute relative path replace the root.
    fs::path::string_type text = local_root.native();
    const auto separator = fs::path::preferred_separator;
    if (text.empty() || text.back() != separator) text += separator;
    // From the normalised form: a ".." handed to the file system would climb out of the folder
    // a link leads to ("Data/../x" with Data a link elsewhere), not back to the root.
    fs::path::string_type tail = platform::path_from_utf8(local_form_of(relative_path)).native();
    std::replace(tail.begin(), tail.end(), static_cast<fs::path::value_type>('/'), separator);
    return fs::path(text + tail);
}

std::string relative_path_of(const fs::path& local_root, const fs::path& file) {
    std::string rel;
    for (const fs::path& part : file.lexically_relative(local_root)) {
        if (!rel.empty()) rel += '/';
        rel += platform::utf8_of(part);
    }
    return rel;
}

std::size_t sweep_extraneous_files(const fs::path& local_root, const KeptSet& kept,
                                   std::string_view notice, const LogSink& log) {
    auto write = [&](const std::string& line) {
        if (log) log(line);
    };
    std::size_t deleted = 0;
    // Where the file system ignores letter case, "data/file.txt" on disk is the very file a
    // kept "Data/File.txt" names.
    KeptSet kept_keys;
    if (platform::names_ignore_case()) {
        for (const std::string& rel : kept) kept_keys.insert(platform::name_key(rel));
    }

    struct Folder {
        fs::path path;
        std::string rel;  // "" for the root
    };
    // Explicit stack, subfolders pushed in reverse: the same top-down order as recursion
    // (a folder's own files, then each subfolder in full), without its depth limit.
    std::vector<Folder> pending{{local_root, {}}};
    while (!pending.empty()) {
        Folder folder = std::move(pending.back());
        pending.pop_back();

        struct Entry {
            std::string name;  // UTF-8
            fs::path file_name;
            bool is_folder = false;  // a folder to enter
            bool operator<(const Entry& other) const { return name < other.name; }
        };
        std::vector<Entry> entries;
        std::error_code ec;
        fs::directory_iterator it(folder.path, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // A link to a folder is neither entered nor deleted; any other link is a file.
            const platform::EntryKind kind = platform::entry_kind(*it);
            if (kind == platform::EntryKind::folder_link) continue;
            fs::path file_name = it->path().filename();
            entries.push_back({platform::utf8_of(file_name), std::move(file_name),
                               kind == platform::EntryKind::folder});
        }
        if (ec) continue;  // a folder that cannot be listed is passed over silently

        std::sort(entries.begin(), entries.end());
        std::vector<Folder> subfolders;
        for (const Entry& entry : entries) {
            std::string rel = folder.rel.empty() ? entry.name : folder.rel + '/' + entry.name;
            fs::path path = folder.path / entry.file_name;
            if (entry.is_folder) {
                subfolders.push_back({std::move(path), std::move(rel)});
                continue;
            }
            if (is_excluded_relative_path(rel) || kept.contains(rel) ||
                (!kept_keys.empty() && kept_keys.contains(platform::name_key(rel)))) {
                continue;
            }
            write(std::string(notice) + rel);
            if (const std::error_code error = platform::remove_file(path)) {
                write("Failed to delete " + rel + ": " + error.message());
            } else {
                ++deleted;
            }
        }
        std::move(subfolders.rbegin(), subfolders.rend(), std::back_inserter(pending));
    }
    return deleted;
}

std::string compute_sha256(const std::filesystem::path& file) {
    return detail::compute_sha256(file, nullptr);
}

std::string detail::compute_sha256(const std::filesystem::path& file, const Cancellation* cancel) {
    return hash_file(file, cancel).sha256;
}

detail::HashedFile detail::hash_file(const std::filesystem::path& file,
                                     const Cancellation* cancel) {
    // Plain reads: no stream buffering between the page cache and the hash.
    std::error_code ec;
    platform::File in = platform::File::open(file, platform::OpenMode::read, ec);
    if (!in) throw std::filesystem::filesystem_error("cannot open file", file, ec);
    std::optional<platform::FileInfo> info = in.info(ec);
    if (!info) throw std::filesystem::filesystem_error("cannot read file", file, ec);
    in.advise_sequential();

    format::Sha256 sha;
    // Left uninitialised: clearing a megabyte for every small file costs more than hashing it.
    const auto buffer = std::make_unique_for_overwrite<char[]>(format::SHA256_READ_SIZE);
    for (;;) {
        const std::size_t got = in.read(buffer.get(), format::SHA256_READ_SIZE, ec);
        if (ec) throw std::filesystem::filesystem_error("cannot read file", file, ec);
        if (got == 0) break;
        sha.add(buffer.get(), got);
        throw_if_cancelled(cancel);
    }
    return {format::to_hex(sha.finish()), *info};
}

}  // namespace patcher::engine
