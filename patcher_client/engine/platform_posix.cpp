// The POSIX side of the platform layer: descriptors opened with O_CLOEXEC, O_NOFOLLOW and
// O_NONBLOCK (a FIFO at a name never blocks the run), pread, and st_dev/st_ino.
#include "patcher_client/engine/platform.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <limits.h>
#include <locale.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "patcher_client/engine/errors.hpp"

namespace fs = std::filesystem;

namespace patcher::engine::platform {
namespace {

// Reads errno, so it must be called straight after the failed call, before anything else can
// change the number.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

// A closed File holds -1, which stays -1 here, so a system call on it fails with EBADF.
int fd_of(std::intptr_t handle) {
    return static_cast<int>(handle);
}

// Shared by the lstat, stat and fstat callers. link can be true just for a status from lstat,
// because the other two describe what the name led to.
FileInfo info_of(const struct stat& status) {
    FileInfo info;
    info.regular = S_ISREG(status.st_mode);
    info.directory = S_ISDIR(status.st_mode);
    info.link = S_ISLNK(status.st_mode);
    info.size = static_cast<std::uint64_t>(status.st_size);
    info.hard_links = static_cast<std::uint64_t>(status.st_nlink);
    info.identity = {static_cast<std::uint64_t>(status.st_dev),
                     static_cast<std::uint64_t>(status.st_ino)};
    // Keeps the set-user-ID, set-group-ID and sticky bits with the nine access bits, and drops the
    // file type.
    info.permissions = static_cast<unsigned>(status.st_mode & 07777);
    // The seconds are widened before the multiplication, so a 32-bit time_t cannot overflow. 2
    // seconds and 5 nanoseconds become 2000000005.
    info.modified_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    info.changed_ns =
        static_cast<std::int64_t>(status.st_ctim.tv_sec) * 1'000'000'000 + status.st_ctim.tv_nsec;
    return info;
}

}  // namespace

File File::open(const fs::path& path, OpenMode mode, std::error_code& ec) {
    // Close-on-exec keeps descriptors out of programs started from this one. An inherited copy of
    // a lock file's descriptor would hold its flock after this process had closed its own.
    int flags = O_CLOEXEC;
    switch (mode) {
        case OpenMode::read:
            flags |= O_RDONLY;
            break;
        case OpenMode::read_no_follow:
            // O_NOFOLLOW covers the last component of the path; links in the folders above it are
            // still followed.
            flags |= O_RDONLY | O_NOFOLLOW | O_NONBLOCK;
            break;
        case OpenMode::update_no_follow:
            // Without O_CREAT, a missing file fails the open with ENOENT.
            flags |= O_RDWR | O_NOFOLLOW | O_NONBLOCK;
            break;
        case OpenMode::append_no_follow:
            // O_APPEND moves each write to the current end of the file. With O_NONBLOCK, opening a
            // FIFO that has no reader fails instead of waiting for one.
            flags |= O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK;
            break;
        // O_EXCL: a link that appeared at the name fails the open, it is not followed.
        case OpenMode::create_exclusive:
            flags |= O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW;
            break;
        case OpenMode::lock_file:
            // O_CREAT without O_EXCL or O_TRUNC: a lock file left by an earlier run is opened as
            // it is, with its content kept.
            flags |= O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK;
            break;
    }
    // The mode matters just for a file created here, and the umask cuts it down: 0666 under umask
    // 022 gives 0644.
    const int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) {
        ec = last_error();
        return File();
    }
    ec.clear();
    return File(fd);
}

// May return fewer bytes than asked for, so a caller that needs an exact count must loop. A return
// of 0 means the end when ec is clear and a failure when it is set.
std::size_t File::read(void* out, std::size_t size, std::error_code& ec) {
    for (;;) {
        const ssize_t got = ::read(fd_of(handle_), out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ec = last_error();
            return 0;
        }
        ec.clear();
        return static_cast<std::size_t>(got);
    }
}

std::size_t File::read_at(void* out, std::size_t size, std::uint64_t offset,
                          std::error_code& ec) const {
    for (;;) {
        // pread leaves the descriptor's position alone, so this can be mixed with read() on the
        // same File.
        const ssize_t got = ::pread(fd_of(handle_), out, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            ec = last_error();
            return 0;
        }
        ec.clear();
        return static_cast<std::size_t>(got);
    }
}

std::error_code File::write_all(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        // write() may take part of the buffer: if 4096 of 10000 bytes go out, the next pass sends
        // the other 5904. After an error, some of the data may already be in the file.
        const ssize_t written = ::write(fd_of(handle_), bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return last_error();
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return {};
}

// A size beyond the current end extends the file with zero bytes. The file position does not move
// in either direction.
std::error_code File::truncate(std::uint64_t size) {
    if (::ftruncate(fd_of(handle_), static_cast<off_t>(size)) != 0) return last_error();
    return {};
}

std::optional<FileInfo> File::info(std::error_code& ec) const {
    struct stat status {};
    if (::fstat(fd_of(handle_), &status) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_of(status);
}

// fchmod sets the bits exactly, without the umask. A failure is ignored and the file keeps the
// permissions it had.
void File::copy_permissions(const FileInfo& from) {
    (void)::fchmod(fd_of(handle_), static_cast<mode_t>(from.permissions));
}

std::error_code File::add_execute_permission() {
    struct stat status {};
    if (::fstat(fd_of(handle_), &status) != 0) return {errno, std::generic_category()};
    const mode_t mode = status.st_mode & 07777;
    // Shifting the read bits right by two puts them on the execute bits of the same class: 0640
    // has read bits 0440, which give 0110, so the result is 0750. Others, who cannot read the
    // file, gain nothing.
    const mode_t wanted = mode | ((mode & 0444) >> 2);
    // Skipping the call when nothing changes lets a file that already has the bits succeed even if
    // this user may not change its mode.
    if (wanted != mode && ::fchmod(fd_of(handle_), wanted) != 0) {
        return {errno, std::generic_category()};
    }
    return {};
}

void File::advise_sequential() {
    ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
}

bool File::try_lock(std::error_code& ec) {
    // flock, not fcntl: its lock belongs to this open file, so a second open in the same
    // process is refused too, and closing another descriptor of the file does not drop it.
    for (;;) {
        if (::flock(fd_of(handle_), LOCK_EX | LOCK_NB) == 0) {
            ec.clear();
            return true;
        }
        if (errno == EINTR) continue;
        // Another holder is an ordinary answer, so ec is cleared and the caller can tell it from a
        // real failure.
        if (errno == EWOULDBLOCK) {
            ec.clear();
        } else {
            ec = last_error();
        }
        return false;
    }
}

std::error_code File::close() {
    // The handle is given up before the system call, so a later close() or the destructor does
    // nothing. Closing the same number twice could hit a descriptor opened in the meantime, which
    // is also why EINTR is not retried.
    const std::intptr_t handle = std::exchange(handle_, INVALID);
    // A delayed write error (a full disk on a network file system) shows up here.
    if (handle != INVALID && ::close(fd_of(handle)) != 0 && errno != EINTR) return last_error();
    return {};
}

namespace {

std::optional<FileInfo> info_through(int (*call)(const char*, struct stat*), const fs::path& path,
                                     std::error_code& ec) {
    struct stat status {};
    if (call(path.c_str(), &status) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return info_of(status);
}

}  // namespace

std::optional<FileInfo> link_status(const fs::path& path, std::error_code& ec) {
    return info_through(::lstat, path, ec);
}

std::optional<FileInfo> status(const fs::path& path, std::error_code& ec) {
    return info_through(::stat, path, ec);
}

std::optional<fs::path> resolved_folder(const fs::path& folder, std::error_code& ec) {
    // With a null buffer, realpath allocates the result itself, so it must be released with
    // free(). Each component has to exist, otherwise the call fails.
    char* resolved = ::realpath(folder.c_str(), nullptr);
    if (!resolved) {
        ec = last_error();
        return std::nullopt;
    }
    fs::path result(resolved);
    std::free(resolved);
    ec.clear();
    return result;
}

// f_bavail counts units of f_frsize, so 1000 blocks of 4096 bytes give 4096000. Both factors are
// widened to 64 bits before they are multiplied.
std::optional<std::uint64_t> free_space(const fs::path& path, std::error_code& ec) {
    struct statvfs status {};
    if (::statvfs(path.c_str(), &status) != 0) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    // f_bavail, not f_bfree: the blocks kept for the superuser are not the player's to fill.
    return static_cast<std::uint64_t>(status.f_bavail) *
           static_cast<std::uint64_t>(status.f_frsize);
}

std::error_code remove_file(const fs::path& path) {
    // unlink() refuses folders (EISDIR), unlike fs::remove, which would take an empty one.
    if (::unlink(path.c_str()) != 0) return last_error();
    return {};
}

bool is_writable(const fs::path& path, std::error_code& ec) {
    // access() follows links and checks against the real user ID, not the effective one. The
    // answer holds for this moment, so a later open can still fail.
    if (::access(path.c_str(), W_OK) == 0) {
        ec.clear();
        return true;
    }
    ec = last_error();
    return false;
}

std::string os_error_message(int code) {
    return std::generic_category().message(code);
}

EntryKind entry_kind(const fs::directory_entry& entry) {
    std::error_code ec;
    const fs::file_status own = entry.symlink_status(ec);
    if (fs::is_directory(own)) return EntryKind::folder;
    // The target is looked up just for links. Errors are not reported: a dangling link, or an
    // entry whose status cannot be read, comes out as a file.
    if (fs::is_symlink(own) && fs::is_directory(entry.status(ec))) return EntryKind::folder_link;
    return EntryKind::file;
}

// Both paths must be on the same file system, otherwise rename() fails with EXDEV and nothing
// moves. A program that has the replaced file open keeps reading the old content.
std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
    // rename() replaces the entry at the destination, so a link there is replaced, not followed.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    return {};
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(std::string(text));
}

std::string utf8_of(const fs::path& path) {
    return path.string();
}

std::vector<std::string> program_arguments(int argc, char** argv) {
    // With argc 0 both ends are argv and the result is empty; with argc 3 it holds the two strings
    // after the name.
    return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void prepare_standard_streams() {}

void make_hidden(const fs::path&) {}

bool name_fits(std::string_view utf8_component) {
    // The limit counts bytes, not letters: 128 two-byte letters take 256 bytes and do not fit in
    // 255.
    return utf8_component.size() <= NAME_MAX;
}

bool names_follow_windows_rules() {
    return false;
}

bool names_ignore_case() {
    return false;
}

std::string name_key(std::string_view utf8_name) {
    return std::string(utf8_name);
}

// libarchive converts code page 437 names through the current locale and gives no UTF-8 name
// under "C", and a name flagged UTF-8 cannot be had as bytes at all: this thread (only) reads
// bundles under C.UTF-8, whatever the process's locale.
ZipNameScope::ZipNameScope() {
    locale_t own = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    // Nothing has been installed yet at this point, so the throw leaves the thread's locale as it
    // was. The destructor does not run for a constructor that throws.
    if (!own) throw PatchError("Cannot read bundle: the C.UTF-8 locale is not available");
    own_ = own;
    previous_ = uselocale(own);
}

ZipNameScope::~ZipNameScope() {
    // The thread must leave the locale before it is freed. uselocale acts on the calling thread,
    // so the scope has to end on the thread that began it.
    uselocale(static_cast<locale_t>(previous_));
    freelocale(static_cast<locale_t>(own_));
}

int open_zip_file(archive* a, const fs::path& file, std::size_t block_size) {
    return archive_read_open_filename(a, file.c_str(), block_size);
}

std::optional<std::string> zip_member_name(archive_entry* entry) {
    // Relies on a ZipNameScope being alive on this thread for the conversion. The returned pointer
    // belongs to the entry, so the name is copied before the entry is reused.
    const char* name = archive_entry_pathname_utf8(entry);
    if (!name) return std::nullopt;
    return std::string(name);
}

}  // namespace patcher::engine::platform
