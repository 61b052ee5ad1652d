// The Windows side of the platform layer: wide paths throughout, CreateFileW with
// FILE_FLAG_OPEN_REPARSE_POINT for opens that must not follow a link, positional ReadFile,
// volume serial and file index as identity, and MoveFileExW retried on sharing violations.
#include "patcher_client/engine/platform.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

namespace fs = std::filesystem;

namespace patcher::engine::platform {
namespace {

#ifndef ERROR_STOPPED_ON_SYMLINK
// Not in every SDK's headers.
constexpr DWORD ERROR_STOPPED_ON_SYMLINK = 681;
#endif

std::string narrow(std::wstring_view wide) {
    if (wide.empty()) return {};
    const int size = ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                           nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) {
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(),
                              size, nullptr, nullptr);
    }
    return text;
}

std::wstring widen(std::string_view text) {
    if (text.empty()) return {};
    const int size =
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size > 0 ? size : 0), L'\0');
    if (size > 0) {
        ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                              size);
    }
    return wide;
}

// Windows error codes with the system's own wording, and the portable conditions the engine
// compares against (a missing file, a refused access).
class WindowsCategory final : public std::error_category {
  public:
    const char* name() const noexcept override { return "windows"; }

    std::string message(int code) const override {
        // What the player can act on, in the same words on every Windows version.
        if (code == ERROR_SHARING_VIOLATION) return "The file is in use by another program";
        wchar_t* buffer = nullptr;
        const DWORD length = ::FormatMessageW(
            FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                FORMAT_MESSAGE_IGNORE_INSERTS,
            nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
        std::string text;
        if (length > 0 && buffer) text = narrow(std::wstring_view(buffer, length));
        if (buffer) ::LocalFree(buffer);
        while (!text.empty() &&
               (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
            text.pop_back();
        }
        if (text.empty()) text = "Windows error " + std::to_string(code);
        return text;
    }

    std::error_condition default_error_condition(int code) const noexcept override {
        switch (code) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
                return std::errc::no_such_file_or_directory;
            case ERROR_ACCESS_DENIED:
                return std::errc::permission_denied;
            case ERROR_FILE_EXISTS:
            case ERROR_ALREADY_EXISTS:
                return std::errc::file_exists;
            case ERROR_SHARING_VIOLATION:
            case ERROR_LOCK_VIOLATION:
                return std::errc::device_or_resource_busy;
            case ERROR_DIRECTORY:
                return std::errc::not_a_directory;
            case ERROR_DISK_FULL:
            case ERROR_HANDLE_DISK_FULL:
                return std::errc::no_space_on_device;
            case ERROR_STOPPED_ON_SYMLINK:
            case ERROR_CANT_RESOLVE_FILENAME:
                return std::errc::too_many_symbolic_link_levels;
            case ERROR_NOT_SAME_DEVICE:
                return std::errc::cross_device_link;
            default:
                return {code, *this};
        }
    }
};

const std::error_category& windows_category() {
    static const WindowsCategory category;
    return category;
}

std::error_code error_of(DWORD code) {
    return {static_cast<int>(code), windows_category()};
}
std::error_code last_error() {
    return error_of(::GetLastError());
}

HANDLE handle_of(std::intptr_t handle) {
    return reinterpret_cast<HANDLE>(handle);
}

bool is_name_surrogate(HANDLE handle, DWORD attributes) {
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag))
        return true;
    // Links and junctions lead elsewhere; other reparse points (deduplicated or cloud files)
    // are the file itself.
    return IsReparseTagNameSurrogate(tag.ReparseTag);
}

std::optional<FileInfo> info_of(HANDLE handle, std::error_code& ec) {
    BY_HANDLE_FILE_INFORMATION data{};
    if (!::GetFileInformationByHandle(handle, &data)) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    FileInfo info;
    info.link = is_name_surrogate(handle, data.dwFileAttributes);
    info.directory = !info.link && (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    info.regular = !info.link && !info.directory && ::GetFileType(handle) == FILE_TYPE_DISK;
    info.size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    info.hard_links = data.nNumberOfLinks;
    info.identity = {data.dwVolumeSerialNumber,
                     (static_cast<std::uint64_t>(data.nFileIndexHigh) << 32) | data.nFileIndexLow};
    // The change time is only in the basic information; both times count 100 ns from 1601.
    FILE_BASIC_INFO basic{};
    if (::GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic)) {
        info.modified_ns = basic.LastWriteTime.QuadPart * 100;
        info.changed_ns = basic.ChangeTime.QuadPart * 100;
    } else {
        const auto ticks = [](FILETIME time) {
            return static_cast<std::int64_t>(
                (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
        };
        info.modified_ns = ticks(data.ftLastWriteTime) * 100;
        info.changed_ns = info.modified_ns;
    }
    return info;
}

// Opens path; without follow, a link or junction at the name fails the open
// (ERROR_STOPPED_ON_SYMLINK) instead of being followed.
HANDLE open_handle(const fs::path& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                   bool follow, std::error_code& ec) {
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = ::CreateFileW(path.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr,
                                  disposition, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return handle;
    }
    if (!follow) {
        BY_HANDLE_FILE_INFORMATION data{};
        if (!::GetFileInformationByHandle(handle, &data)) {
            ec = last_error();
            ::CloseHandle(handle);
            return INVALID_HANDLE_VALUE;
        }
        if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            const bool link = is_name_surrogate(handle, data.dwFileAttributes);
            ::CloseHandle(handle);
            if (link) {
                ec = error_of(ERROR_STOPPED_ON_SYMLINK);
                return INVALID_HANDLE_VALUE;
            }
            // The reparse point is the file itself: open what it stands for.
            return open_handle(path, access, share, disposition,
                               flags & ~FILE_FLAG_OPEN_REPARSE_POINT, true, ec);
        }
    }
    ec.clear();
    return handle;
}

constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Files we write: others may read them and move them, not write into them.
constexpr DWORD SHARE_WRITING = FILE_SHARE_READ | FILE_SHARE_DELETE;

std::optional<FileInfo> info_at(const fs::path& path, bool follow, std::error_code& ec) {
    // Attributes only: no sharing conflict with any other opener. Folders need backup semantics.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!follow) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return std::nullopt;
    }
    std::optional<FileInfo> info = info_of(handle, ec);
    ::CloseHandle(handle);
    return info;
}

}  // namespace

File File::open(const fs::path& path, OpenMode mode, std::error_code& ec) {
    HANDLE handle = INVALID_HANDLE_VALUE;
    switch (mode) {
        case OpenMode::read:
            handle = open_handle(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, true, ec);
            break;
        case OpenMode::read_no_follow:
            handle = open_handle(path, GENERIC_READ, SHARE_ALL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, false, ec);
            break;
        case OpenMode::update_no_follow:
            handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, SHARE_WRITING, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, false, ec);
            break;
        case OpenMode::append_no_follow:
            handle = open_handle(path, GENERIC_WRITE, SHARE_WRITING, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, false, ec);
            if (handle != INVALID_HANDLE_VALUE) {
                LARGE_INTEGER zero{};
                ::SetFilePointerEx(handle, zero, nullptr, FILE_END);
            }
            break;
        case OpenMode::create_exclusive:
            // CREATE_NEW fails for anything at the name, a dangling link included.
            handle = open_handle(path, GENERIC_WRITE, SHARE_WRITING, CREATE_NEW,
                                 FILE_ATTRIBUTE_NORMAL, false, ec);
            break;
        case OpenMode::lock_file:
            // Shared with every other opener: they must get as far as asking for the lock.
            handle = open_handle(path, GENERIC_READ | GENERIC_WRITE, SHARE_ALL, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, false, ec);
            break;
    }
    if (handle == INVALID_HANDLE_VALUE) return File();
    return File(reinterpret_cast<std::intptr_t>(handle));
}

std::size_t File::read(void* out, std::size_t size, std::error_code& ec) {
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle_of(handle_), out, ask, &got, nullptr)) {
        ec = last_error();
        return 0;
    }
    ec.clear();
    return got;
}

std::size_t File::read_at(void* out, std::size_t size, std::uint64_t offset,
                          std::error_code& ec) const {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
    if (!::ReadFile(handle_of(handle_), out, ask, &got, &at)) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_HANDLE_EOF) {
            ec.clear();
            return 0;
        }
        ec = error_of(error);
        return 0;
    }
    ec.clear();
    return got;
}

std::error_code File::write_all(const void* data, std::size_t size) {
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        DWORD written = 0;
        const DWORD ask = static_cast<DWORD>(std::min<std::size_t>(size, 1u << 30));
        if (!::WriteFile(handle_of(handle_), bytes, ask, &written, nullptr)) return last_error();
        bytes += written;
        size -= written;
    }
    return {};
}

std::error_code File::truncate(std::uint64_t size) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!::SetFileInformationByHandle(handle_of(handle_), FileEndOfFileInfo, &end, sizeof end)) {
        return last_error();
    }
    // Writes go on from the new end, as they would with O_APPEND.
    LARGE_INTEGER position{};
    LARGE_INTEGER zero{};
    if (::SetFilePointerEx(handle_of(handle_), zero, &position, FILE_CURRENT) &&
        static_cast<std::uint64_t>(position.QuadPart) > size) {
        ::SetFilePointerEx(handle_of(handle_), end.EndOfFile, nullptr, FILE_BEGIN);
    }
    return {};
}

std::optional<FileInfo> File::info(std::error_code& ec) const {
    return info_of(handle_of(handle_), ec);
}

void File::copy_permissions(const FileInfo&) {}

std::error_code File::add_execute_permission() {
    return {};
}

void File::advise_sequential() {}

bool File::try_lock(std::error_code& ec) {
    // The whole possible range: a lock on bytes past the end is allowed and blocks nobody's
    // reads of the (empty) file. Locks belong to the handle, so a second handle in this
    // process is refused too.
    OVERLAPPED at{};
    if (::LockFileEx(handle_of(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                     MAXDWORD, MAXDWORD, &at)) {
        ec.clear();
        return true;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
        ec.clear();
    } else {
        ec = error_of(error);
    }
    return false;
}

std::error_code File::close() {
    const std::intptr_t handle = std::exchange(handle_, INVALID);
    if (handle != INVALID && !::CloseHandle(handle_of(handle))) return last_error();
    return {};
}

std::optional<FileInfo> link_status(const fs::path& path, std::error_code& ec) {
    return info_at(path, false, ec);
}

std::optional<std::uint64_t> free_space(const fs::path& path, std::error_code& ec) {
    // The caller's share: quotas count, as they limit what this program may write.
    ULARGE_INTEGER available{};
    if (!::GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
        ec = last_error();
        return std::nullopt;
    }
    ec.clear();
    return available.QuadPart;
}

std::optional<FileInfo> status(const fs::path& path, std::error_code& ec) {
    return info_at(path, true, ec);
}

std::optional<fs::path> resolved_folder(const fs::path& folder, std::error_code& ec) {
    HANDLE handle = ::CreateFileW(folder.c_str(), FILE_READ_ATTRIBUTES, SHARE_ALL, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        ec = last_error();
        return std::nullopt;
    }
    std::wstring name(MAX_PATH, L'\0');
    DWORD length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                               FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length >= name.size()) {
        name.resize(length);
        length = ::GetFinalPathNameByHandleW(handle, name.data(), static_cast<DWORD>(name.size()),
                                             FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (length == 0 || length >= name.size()) {
        ec = length == 0 ? last_error() : error_of(ERROR_INSUFFICIENT_BUFFER);
        ::CloseHandle(handle);
        return std::nullopt;
    }
    ::CloseHandle(handle);
    name.resize(length);
    // "\\?\C:\x" and "\\?\UNC\host\share\x" in the forms the rest of the program uses.
    if (name.starts_with(L"\\\\?\\UNC\\")) {
        name = L"\\\\" + name.substr(8);
    } else if (name.starts_with(L"\\\\?\\")) {
        name = name.substr(4);
    }
    ec.clear();
    return fs::path(name);
}

std::error_code remove_file(const fs::path& path) {
    if (!::DeleteFileW(path.c_str())) return last_error();
    return {};
}

bool is_writable(const fs::path& path, std::error_code& ec) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        ec = last_error();
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        ec = error_of(ERROR_ACCESS_DENIED);
        return false;
    }
    ec.clear();
    return true;
}

std::string os_error_message(int code) {
    return windows_category().message(code);
}

EntryKind entry_kind(const fs::directory_entry& entry) {
    // The entry's own type: std::filesystem follows links and junctions here.
    std::error_code ec;
    const std::optional<FileInfo> own = link_status(entry.path(), ec);
    if (own && own->directory) return EntryKind::folder;
    if (own && own->link) {
        const std::optional<FileInfo> target = platform::status(entry.path(), ec);
        if (target && target->directory) return EntryKind::folder_link;
        // A junction whose target is gone still is a folder link, never a file to delete.
        const DWORD attributes = ::GetFileAttributesW(entry.path().c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            return EntryKind::folder_link;
        }
    }
    return EntryKind::file;
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
    // A virus scanner, an indexer or the running game may hold the destination open for a
    // moment without sharing it for deletion: retry for about half a second in all.
    constexpr int WAITS_MS[] = {10, 20, 40, 80, 100, 120, 130};
    for (std::size_t attempt = 0;; ++attempt) {
        if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
        const DWORD error = ::GetLastError();
        const bool busy = error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION ||
                          error == ERROR_ACCESS_DENIED;
        if (!busy) return error_of(error);
        // A folder or a read-only file at the destination refuses access for good.
        const DWORD attributes = ::GetFileAttributesW(to.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
            return error_of(error);
        }
        // Refused all along although nothing else forbids it: another program has it open.
        if (attempt == std::size(WAITS_MS)) return error_of(ERROR_SHARING_VIOLATION);
        std::this_thread::sleep_for(std::chrono::milliseconds(WAITS_MS[attempt]));
    }
}

fs::path path_from_utf8(std::string_view text) {
    return fs::path(widen(text));
}

std::string utf8_of(const fs::path& path) {
    return narrow(path.native());
}

std::vector<std::string> program_arguments(int, char**) {
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> args;
    for (int i = 1; wide && i < count; ++i) args.push_back(narrow(wide[i]));
    if (wide) ::LocalFree(wide);
    return args;
}

void prepare_standard_streams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The console's code page is the console's, shared with the shell: put it back at exit.
    static UINT previous = ::GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8)) {
        std::atexit([] { ::SetConsoleOutputCP(previous); });
    }
}

void make_hidden(const fs::path& folder) {
    const DWORD attributes = ::GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN) == 0) {
        ::SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_HIDDEN);
    }
}

bool name_fits(std::string_view utf8_component) {
    return widen(utf8_component).size() <= 255;
}

bool names_follow_windows_rules() {
    return true;
}

bool names_ignore_case() {
    return true;
}

std::string name_key(std::string_view utf8_name) {
    std::wstring wide = widen(utf8_name);
    if (wide.empty()) return {};
    // Upper case without a language's rules, as NTFS compares names.
    const int size =
        ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                        static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr, 0);
    if (size <= 0) return narrow(wide);
    std::wstring upper(static_cast<std::size_t>(size), L'\0');
    ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide.data(),
                    static_cast<int>(wide.size()), upper.data(), size, nullptr, nullptr, 0);
    return narrow(upper);
}

// libarchive decodes names to wide text itself on Windows (code page 437 through the system's
// code page tables, flagged names as UTF-8), whatever the process's code pages.
ZipNameScope::ZipNameScope() {}
ZipNameScope::~ZipNameScope() {}

int open_zip_file(archive* a, const fs::path& file, std::size_t block_size) {
    return archive_read_open_filename_w(a, file.c_str(), block_size);
}

std::optional<std::string> zip_member_name(archive_entry* entry) {
    const wchar_t* name = archive_entry_pathname_w(entry);
    if (!name) return std::nullopt;
    return narrow(name);
}

}  // namespace patcher::engine::platform
