/*
 * Works out which files below a local root belong to the patcher's own installation, and answers
 * lookups against them. read_installation loads the list beside the program, parse_own_files_list
 * normalises and filters its lines, and OwnFiles::inside turns them into paths relative to the
 * root. The constructor then stores each path twice, in its local form and as a comparison key.
 * holds puts its argument through the same conversions, so a change to one side must be made to
 * the other.
 */
#include "patcher_client/engine/own_files.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

#include "patcher_client/engine/platform.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// A normalised path that stays below the folder it is relative to.
bool stays_below(std::string_view norm) {
    // Apart from the search for a NUL, just the beginning is tested, so the path must be
    // normalised first: "a/../../b" would pass as it stands. The colon test refuses drive forms
    // such as "C:x".
    return norm != "." && norm != ".." && !norm.starts_with("../") && !norm.starts_with('/') &&
           !(norm.size() >= 2 && norm[1] == ':') && norm.find('\0') == std::string_view::npos;
}

std::string key_of(std::string_view local_form) {
    return platform::names_ignore_case() ? platform::name_key(local_form) : std::string(local_form);
}

// A resolved folder's components as UTF-8, as the file system spells them.
std::vector<std::string> components_of(const fs::path& folder) {
    std::vector<std::string> names;
    // Iterating "/srv/game" gives "/", "srv" and "game". A trailing slash would add an empty part,
    // which is dropped so that it cannot upset the comparison of components.
    for (const fs::path& part : folder) {
        std::string text = platform::utf8_of(part);
        if (!text.empty()) names.push_back(std::move(text));
    }
    return names;
}

}  // namespace

std::vector<std::string> parse_own_files_list(std::string_view text) {
    std::vector<std::string> files;
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        // The min keeps remove_prefix within the text when the last line has no newline: for
        // "a\nb" the first pass removes 2 characters and the second removes 1, not 2.
        text.remove_prefix(std::min(end + 1, text.size()));
        // Done before the blank test, so that an empty line ending in CR LF counts as blank.
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.empty() || line.starts_with('#')) continue;
        std::string norm = normalize_relative_path(line);
        if (stays_below(norm)) files.push_back(std::move(norm));
    }
    return files;
}

std::optional<Installation> read_installation(const fs::path& program_folder) {
    const fs::path list = program_folder / platform::path_from_utf8(OWN_FILES_LIST_NAME);
    std::error_code ec;
    if (!fs::exists(list, ec)) return std::nullopt;
    std::ifstream in(list, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    // An empty list passes: inserting an empty buffer sets the fail bit of text, not of in, and
    // the result is an installation without files.
    if (!in || in.bad()) {
        throw fs::filesystem_error("Cannot read the list of the patcher's own files", list,
                                   std::make_error_code(std::errc::io_error));
    }
    return Installation{program_folder, parse_own_files_list(text.str())};
}

OwnFiles::OwnFiles(const std::vector<std::string>& relative_paths) {
    for (const std::string& path : relative_paths) {
        std::string form = local_form_of(path);
        // Tested again here because local_form_of may have changed the spelling, and the
        // constructor also takes paths that did not come from the list.
        if (!stays_below(form)) continue;
        keys_.insert(key_of(form));
        paths_.insert(std::move(form));
    }
}

OwnFiles OwnFiles::inside(const fs::path& local_root, const Installation& installation) {
    std::error_code ec;
    const std::optional<fs::path> root = platform::resolved_folder(local_root, ec);
    const std::optional<fs::path> folder =
        root ? platform::resolved_folder(installation.folder, ec) : std::nullopt;
    if (!root || !folder) return {};
    const std::vector<std::string> root_names = components_of(*root);
    const std::vector<std::string> folder_names = components_of(*folder);

    // Each file's components from the top of the file system, compared with the root's: the
    // file is inside when the root's are where its own begin. The installation may be the
    // root, a folder below it, or a folder the root lies in.
    std::vector<std::string> inside_root;
    for (const std::string& file : installation.files) {
        std::vector<std::string> names = folder_names;
        for (std::string_view rest = file; !rest.empty();) {
            const std::size_t end = std::min(rest.find('/'), rest.size());
            names.emplace_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        // The size test must come first, since std::equal reads as many names as the root has.
        // With root "/srv/game", folder "/srv/game/tools" and file "bin/p", 6 names meet 3 and the
        // rest gives "tools/bin/p". With folder "/srv", the file "game/x" gives "x" and "other/x"
        // is skipped.
        if (names.size() <= root_names.size() ||
            !std::equal(root_names.begin(), root_names.end(), names.begin(),
                        [](const std::string& a, const std::string& b) {
                            return key_of(a) == key_of(b);
                        })) {
            continue;
        }
        std::string rel;
        for (std::size_t i = root_names.size(); i < names.size(); ++i) {
            if (!rel.empty()) rel += '/';
            rel += names[i];
        }
        inside_root.push_back(std::move(rel));
    }
    return OwnFiles(inside_root);
}

bool OwnFiles::holds(std::string_view relative_path) const {
    if (paths_.empty()) return false;
    return keys_.contains(key_of(local_form_of(relative_path)));
}

}  // namespace patcher::engine
