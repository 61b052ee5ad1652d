/*
 * Locates the patcher's own folder in a local root, reads files from it and takes the lock that
 * keeps runs apart. In this code only RootLock creates the folder: state_file_path just builds a
 * path, and read_state_file answers any trouble with nothing. RootLock instead throws a PatchError
 * when the folder or lock cannot be used.
 */
#include "patcher_client/engine/state_folder.hpp"

#include <optional>
#include <string>
#include <system_error>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// Folds only A to Z and compares all other bytes exactly, so the locale has no influence.
bool same_ascii_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

[[noreturn]] void fail_state_folder(const fs::path& folder, const std::string& cause) {
    throw PatchError("Cannot use the patcher's state folder " + platform::utf8_of(folder) + ": " +
                     cause);
}

// The state folder itself, never a link: a link there would put the lock, and later the
// patcher's other files, outside the root.
fs::path make_state_folder(const fs::path& local_root) {
    const fs::path folder = local_path_of(local_root, STATE_FOLDER_NAME);
    std::error_code ec;
    std::optional<platform::FileInfo> info = platform::link_status(folder, ec);
    if (!info) {
        // A directory that another run made in the meantime is no error here. The second look then
        // judges what really stands there, whoever created it.
        fs::create_directory(folder, ec);
        if (ec) fail_state_folder(folder, ec.message());
        platform::make_hidden(folder);
        info = platform::link_status(folder, ec);
        if (!info) fail_state_folder(folder, ec.message());
    }
    if (info->link) fail_state_folder(folder, "it is a link");
    if (!info->directory) fail_state_folder(folder, "a file stands in its place");
    return folder;
}

}  // namespace

fs::path state_file_path(const fs::path& local_root, std::string_view name) {
    return local_path_of(local_root, STATE_FOLDER_NAME) / platform::path_from_utf8(name);
}

std::optional<StateFileBytes> read_state_file(const std::filesystem::path& file,
                                              std::uint64_t max_bytes) {
    std::error_code ec;
    platform::File in = platform::File::open(file, platform::OpenMode::read_no_follow, ec);
    if (!in) return std::nullopt;
    const std::optional<platform::FileInfo> info = in.info(ec);
    // The size is tested before the buffer is allocated, so an oversized file costs no memory.
    if (!info || !info->regular || info->size > max_bytes) return std::nullopt;
    StateFileBytes read{std::string(static_cast<std::size_t>(info->size), '\0'), info->modified_ns};
    std::size_t done = 0;
    // One read may return less than was asked for. Reaching the end early means the file shrank
    // after its size was taken, and it counts as absent; an empty file skips the loop and returns
    // empty bytes.
    while (done < read.bytes.size()) {
        const std::size_t got = in.read(read.bytes.data() + done, read.bytes.size() - done, ec);
        if (ec || got == 0) return std::nullopt;
        done += got;
    }
    return read;
}

bool is_state_path(std::string_view relative_path) {
    const std::string local = local_form_of(relative_path);
    // Compares the whole first component: ".patcher/lock" gives ".patcher", while ".patcher2/x"
    // gives ".patcher2" and does not match. Without a slash the entire text is taken.
    const std::string_view first = std::string_view(local).substr(0, local.find('/'));
    return platform::names_ignore_case() ? same_ascii_name(first, STATE_FOLDER_NAME)
                                         : first == STATE_FOLDER_NAME;
}

RootLock::RootLock(const fs::path& local_root) {
    const fs::path lock_path =
        make_state_folder(local_root) / platform::path_from_utf8(LOCK_FILE_NAME);
    std::error_code ec;
    file_ = platform::File::open(lock_path, platform::OpenMode::lock_file, ec);
    // Only the error that reports a link goes on to the replacement below; any other failure ends
    // here with nothing removed.
    if (!file_ && ec != std::errc::too_many_symbolic_link_levels) {
        fail_state_folder(lock_path.parent_path(), ec.message());
    }
    if (!file_) {
        // A link where the lock file goes is replaced by a plain file, never followed.
        if (const std::error_code removed = platform::remove_file(lock_path)) {
            fail_state_folder(lock_path.parent_path(), removed.message());
        }
        file_ = platform::File::open(lock_path, platform::OpenMode::lock_file, ec);
        if (!file_) fail_state_folder(lock_path.parent_path(), ec.message());
    }
    if (!file_.try_lock(ec)) {
        // A refused lock without an error code means that another holder has it; with one, the
        // locking itself failed.
        if (ec) fail_state_folder(lock_path.parent_path(), ec.message());
        throw PatchError("Another patch is running in " + platform::utf8_of(local_root));
    }
}

}  // namespace patcher::engine
