/*
 * Creates scratch folders for tests, fills them with files, and turns whole trees into maps that a
 * test can compare. Relative names come in as UTF-8 and pass through the engine's path conversion,
 * so tests use the same spelling on both platforms. The two tree functions share one walk, which
 * decides what counts as a client file, and differ just in what they store for it. Reading and
 * writing throw on a file that cannot be opened, while cleanup swallows its errors.
 */
#include "tests/support/temp_dir.hpp"

#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;
namespace engine = patcher::engine;

namespace patcher::test {

TempDir::TempDir() : path_(make_temporary_folder()) {}

// Errors go to ec because a destructor must not throw.
TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so everything goes.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
        // The folder is opened up before the iterator steps into it. Links are left out, since the
        // change would reach their target, perhaps outside this tree.
        if (it->is_directory(ec) && !it->is_symlink(ec)) {
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
        }
    }
    fs::remove_all(path_, ec);
}

fs::path TempDir::write(const std::string& relative, const std::string& content) const {
    const fs::path file = path_ / engine::platform::path_from_utf8(relative);
    fs::create_directories(file.parent_path());
    write_file(file, content);
    return file;
}

std::string TempDir::read(const std::string& relative) const {
    return read_file(path_ / engine::platform::path_from_utf8(relative));
}

bool TempDir::exists(const std::string& relative) const {
    std::error_code ec;
    // symlink_status() looks at the link itself, so a dangling link exists too.
    return fs::exists(fs::symlink_status(path_ / engine::platform::path_from_utf8(relative), ec));
}

bool links_supported() {
    // Probed once by making a link in a throwaway folder; later calls reuse the answer.
    static const bool supported = [] {
        const TempDir dir;
        std::error_code ec;
        fs::create_directory_symlink(dir.path(), dir.path() / "link", ec);
        return !ec;
    }();
    return supported;
}

std::string read_file(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + engine::platform::utf8_of(file));
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const fs::path& file, const std::string& content) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + engine::platform::utf8_of(file));
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string random_bytes(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 gen(seed);
    std::string text(size, '\0');
    // Eight bytes per step, fewer in the last: size 10 copies 8 bytes, then 2.
    for (std::size_t i = 0; i < size; i += sizeof(std::uint64_t)) {
        const std::uint64_t word = gen();
        std::memcpy(text.data() + i, &word, std::min(sizeof word, size - i));
    }
    return text;
}

namespace {

// Calls visit(rel, path) for every regular file below root but the patcher's state folder.
template <typename Visit>
void each_client_file(const fs::path& root, Visit visit) {
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        // Just a top-level folder of that name is skipped; a deeper one counts as content.
        // Recursion must be switched off before ++it, which would descend.
        if (it.depth() == 0 &&
            it->path().filename() == engine::platform::path_from_utf8(engine::STATE_FOLDER_NAME)) {
            it.disable_recursion_pending();
            continue;
        }
        // is_regular_file() follows links, hence the second test.
        if (it->is_regular_file() && !it->is_symlink())
            visit(engine::relative_path_of(root, it->path()), it->path());
    }
}

}  // namespace

std::map<std::string, std::string> snapshot_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    each_client_file(
        root, [&](const std::string& rel, const fs::path& path) { tree[rel] = read_file(path); });
    return tree;
}

std::map<std::string, std::string> digest_tree(const fs::path& root) {
    std::map<std::string, std::string> tree;
    each_client_file(root, [&](const std::string& rel, const fs::path& path) {
        tree[rel] = engine::compute_sha256(path);
    });
    return tree;
}

std::vector<std::string> state_folder_entries(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder sets ec and yields an end iterator, so the loop does not run.
    for (const auto& entry : fs::directory_iterator(
             root / engine::platform::path_from_utf8(engine::STATE_FOLDER_NAME), ec)) {
        names.push_back(engine::platform::utf8_of(entry.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace patcher::test
