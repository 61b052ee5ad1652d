// The few operating-system calls the engine makes beyond std::filesystem: opening files without
// following links, positional reads, file identity, paths from UTF-8 text, zip member names,
// and renaming over a file. One side per system, chosen by the build: platform_posix.cpp and
// platform_windows.cpp. Everything else in the engine is written once against this header.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

struct archive;
struct archive_entry;

namespace patcher::engine::platform {

// Which file a name leads to: device and inode number, or volume serial and file index.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t index = 0;
    auto operator<=>(const FileIdentity&) const = default;
};

struct FileInfo {
    bool regular = false;
    bool directory = false;
    bool link = false;  // a symbolic link, junction or other reparse point itself
    std::uint64_t size = 0;
    std::uint64_t hard_links = 0;
    FileIdentity identity;
    unsigned permissions = 0;  // POSIX mode bits (07777); 0 where there are none
    // Last modification of the content and last change of the file itself (content, name,
    // links, permissions), in nanoseconds of the file system's clock. On Windows: the last
    // write and change times in 100-nanosecond units, as nanoseconds.
    std::int64_t modified_ns = 0;
    std::int64_t changed_ns = 0;
};

enum class OpenMode {
    read,              // links followed
    read_no_follow,    // a link at the name fails the open
    update_no_follow,  // read and write, no link, existing file only
    append_no_follow,  // writes go to the end, no link, existing file only
    create_exclusive,  // a new file; anything already at the name (a link too) fails
    lock_file,         // read and write, created when missing, no link
};

// An open file, closed with the object. Errors come back as error codes whose message() is the
// operating system's text.
class File {
  public:
    File() = default;
    static File open(const std::filesystem::path& path, OpenMode mode, std::error_code& ec);
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    File& operator=(File&& other) noexcept {
        if (this != &other) {
            (void)close();
            handle_ = std::exchange(other.handle_, INVALID);
        }
        return *this;
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { (void)close(); }

    explicit operator bool() const { return handle_ != INVALID; }

    // Up to size bytes from the current position; 0 at the end.
    std::size_t read(void* out, std::size_t size, std::error_code& ec);
    // Up to size bytes at offset; 0 at or past the end. Other readers of the file are unaffected.
    std::size_t read_at(void* out, std::size_t size, std::uint64_t offset,
                        std::error_code& ec) const;
    std::error_code write_all(const void* data, std::size_t size);
    std::error_code truncate(std::uint64_t size);
    std::optional<FileInfo> info(std::error_code& ec) const;
    // Gives the file the permission bits of another; nothing where files have none.
    void copy_permissions(const FileInfo& from);
    // Lets whoever may read the file run it too (an execute bit beside each read bit), as
    // "chmod +x" does; nothing where files have no such bits.
    std::error_code add_execute_permission();
    // Hint that the file is read once from start to end.
    void advise_sequential();
    // An exclusive lock on the whole file without waiting (flock; LockFileEx): false, with ec
    // clear, when another open file holds it, in this process or another. The system lets go
    // of it when the file is closed or the process ends, however it ends.
    bool try_lock(std::error_code& ec);
    // Reports a delayed write error; the file is closed either way.
    std::error_code close();

  private:
    static constexpr std::intptr_t INVALID = -1;
    explicit File(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = INVALID;  // a descriptor or a HANDLE
};

// The entry at path itself (a link is not followed); nullopt when there is none (ec set).
std::optional<FileInfo> link_status(const std::filesystem::path& path, std::error_code& ec);
// What path leads to, links followed.
std::optional<FileInfo> status(const std::filesystem::path& path, std::error_code& ec);
// The full path a folder leads to, every link and junction on the way resolved; nullopt when it
// cannot be resolved (ec set).
std::optional<std::filesystem::path> resolved_folder(const std::filesystem::path& folder,
                                                     std::error_code& ec);
// Bytes an unprivileged program may still write on the file system that holds path (statvfs;
// GetDiskFreeSpaceExW); nullopt when the system cannot say (ec set).
std::optional<std::uint64_t> free_space(const std::filesystem::path& path, std::error_code& ec);
// Removes a file or a link itself; a folder is refused.
std::error_code remove_file(const std::filesystem::path& path);
// The file may be written to by this process (not read-only for it).
bool is_writable(const std::filesystem::path& path, std::error_code& ec);

// The system's text for an error number a library reports from it (curl's CURLINFO_OS_ERRNO:
// errno, or a Winsock error on Windows).
std::string os_error_message(int code);

// What a directory listing's entry is, links to folders told apart from other links.
enum class EntryKind { file, folder, folder_link };
EntryKind entry_kind(const std::filesystem::directory_entry& entry);

// Moves from over to in one step, replacing the file there. Where another program may hold the
// destination open without sharing (Windows), sharing violations are retried for a few hundred
// milliseconds before the failure is returned.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// UTF-8 text as a path, and a path's UTF-8 text (for names from the file system and messages).
// On POSIX systems both keep the bytes as they are.
std::filesystem::path path_from_utf8(std::string_view text);
std::string utf8_of(const std::filesystem::path& path);

// The program's arguments (without its name) as UTF-8: Windows hands main() its arguments in
// the ANSI code page, so there they are read again from the wide command line.
std::vector<std::string> program_arguments(int argc, char** argv);

// Standard output and error carry the program's lines byte for byte: on Windows they are
// switched out of text mode (no "\r" added), and a console shows them as UTF-8.
void prepare_standard_streams();

// Marks a folder hidden where the system has such a mark (Windows); names beginning with "."
// are hidden elsewhere.
void make_hidden(const std::filesystem::path& folder);

// Whether one name component fits the file system's limit: 255 bytes (POSIX), 255 UTF-16 units
// (Windows).
bool name_fits(std::string_view utf8_component);

// Windows file names cannot hold ":<>|\"?*" and lose trailing dots: on such a system, members
// and manifest paths are written under names with those characters replaced (see local_tree).
bool names_follow_windows_rules();
// The file system ignores letter case in names (NTFS); name_key gives the form two names that
// lead to the same file share, for sets of names.
bool names_ignore_case();
std::string name_key(std::string_view utf8_name);

// Zip member names: how the zip reader is set up before the archive is opened, the opening of
// the file itself, and the current member's name as UTF-8 (nullopt when it cannot be decoded).
// Names without the UTF-8 flag are code page 437.
class ZipNameScope {
  public:
    ZipNameScope();
    ZipNameScope(const ZipNameScope&) = delete;
    ZipNameScope& operator=(const ZipNameScope&) = delete;
    ~ZipNameScope();

  private:
    void* own_ = nullptr;
    void* previous_ = nullptr;
};
int open_zip_file(archive* a, const std::filesystem::path& file, std::size_t block_size);
std::optional<std::string> zip_member_name(archive_entry* entry);

}  // namespace patcher::engine::platform
