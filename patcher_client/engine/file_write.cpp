#include "patcher_client/engine/file_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace fs = std::filesystem;

namespace patcher::engine::detail {
namespace {

[[noreturn]] void throw_os_error(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// Removes whatever stands at path unless it is a folder; a missing entry is fine.
void remove_entry(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw_os_error("Cannot remove download file", path, errno);
    }
}

// The entry at path is a plain file that only this name leads to.
bool is_private_regular_file(const struct stat& status) {
    return S_ISREG(status.st_mode) && status.st_nlink == 1;
}

}  // namespace

std::string temporary_name_for(std::string_view rel,
                               const std::function<bool(const std::string&)>& taken) {
    std::string name = std::string(rel) + ".tmp";
    for (int n = 1; taken && taken(name); ++n) {
        name = std::string(rel) + "." + std::to_string(n) + ".tmp";
    }
    return name;
}

std::uint64_t usable_partial_size(const fs::path& temporary) {
    struct stat status {};
    if (::lstat(temporary.c_str(), &status) != 0) return 0;
    if (S_ISDIR(status.st_mode)) return 0;  // opening it for writing fails with a clear reason
    if (!is_private_regular_file(status)) {
        // A link, a hard-linked file or a special file: appending would write somewhere else.
        remove_entry(temporary);
        return 0;
    }
    return static_cast<std::uint64_t>(status.st_size);
}

ReplacementFile::ReplacementFile(fs::path destination, fs::path temporary, bool resume)
    : destination_(std::move(destination)), temporary_(std::move(temporary)) {
    if (resume && usable_partial_size(temporary_) > 0) {
        // O_NOFOLLOW and the checks after opening close the gap between the look and the open.
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        struct stat status {};
        if (fd_ >= 0 && ::fstat(fd_, &status) == 0 && is_private_regular_file(status)) {
            size_ = static_cast<std::uint64_t>(status.st_size);
            return;
        }
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    remove_entry(temporary_);
    // O_EXCL: a link that appeared at the name in the meantime fails the open, it is not followed.
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) fail("Cannot create download file", errno);
    // A replaced file keeps its permissions (an executable stays executable).
    struct stat old {};
    if (::lstat(destination_.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
        (void)::fchmod(fd_, old.st_mode & 07777);
    }
}

ReplacementFile::ReplacementFile(ReplacementFile&& other) noexcept
    : destination_(std::move(other.destination_)),
      temporary_(std::move(other.temporary_)),
      fd_(std::exchange(other.fd_, -1)),
      size_(other.size_) {}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
}

void ReplacementFile::fail(const char* what, int error) const {
    throw_os_error(what, temporary_, error);
}

void ReplacementFile::write(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd_, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            fail("Cannot write download file", errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
        size_ += static_cast<std::uint64_t>(written);
    }
}

void ReplacementFile::empty() {
    if (::ftruncate(fd_, 0) != 0) fail("Cannot empty download file", errno);
    size_ = 0;
}

void ReplacementFile::close() {
    const int fd = std::exchange(fd_, -1);
    // A delayed write error (a full disk on a network file system) shows up here.
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) fail("Cannot write download file", errno);
}

void ReplacementFile::commit() {
    close();
    // rename() replaces the entry at the destination, so a link there is replaced, not followed.
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0) {
        throw fs::filesystem_error("Cannot move download file into place", temporary_,
                                   destination_,
                                   std::error_code(errno, std::generic_category()));
    }
}

void ReplacementFile::discard() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    ::unlink(temporary_.c_str());
}

}  // namespace patcher::engine::detail
