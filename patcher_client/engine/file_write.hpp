// Writing files under the local root. Every file the engine creates is written beside its
// destination and moved over it in one step, so a destination holds either its old bytes or
// the new ones, never a mix, and a link found where a file goes is replaced, never written
// through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "patcher_client/engine/platform.hpp"

namespace patcher::engine::detail {

// leaf followed by suffix, or, when that would pass the file system's name limit
// (platform::name_fits), leaf cut short and followed by "." and 16 hex digits of its SHA-256
// before the suffix.
std::string fitted_name(std::string_view leaf, std::string_view suffix);

// The relative path of the temporary file a new file for rel is written to: "<rel>.tmp", or
// "<rel>.<n>.tmp" with the smallest n when taken(name) says that name belongs to a file the run
// must keep; a name too long for the file system is shortened by fitted_name.
std::string temporary_name_for(std::string_view rel,
                               const std::function<bool(const std::string&)>& taken);

// "<destination>.tmp", shortened by fitted_name where it would not fit.
std::filesystem::path temporary_path_for(const std::filesystem::path& destination);

// The files a run keeps, told apart by the file a name leads to as well as by its spelling:
// through a folder link the player made ("Data2" leading to "Data"), "Data/a.bin.tmp" is the
// very file kept as "Data2/a.bin.tmp". Names are normalised relative paths under root. Each
// folder is looked at once, the first time a partial name is wanted; where no kept folder is a
// link, names are compared by spelling alone, as before.
class KeptFiles {
  public:
    using Contains = std::function<bool(const std::string&)>;
    using EachName = std::function<void(const std::function<void(const std::string&)>&)>;
    // contains: the name is kept as spelt; each: calls its argument on every kept name.
    KeptFiles(std::filesystem::path root, Contains contains, EachName each);

    // The name is kept, or leads to the file a kept name leads to.
    bool takes(const std::string& name);
    // temporary_name_for(rel) with no name that takes() refuses.
    std::string temporary_name_for(std::string_view rel);

  private:
    struct Folder {
        std::string key;      // where it leads: its name below root, or "\x01" and a full path
        bool linked = false;  // a link on the way
    };
    const Folder& folder(const std::string& rel);
    // Where name leads, in the form keys_ holds; linked says a link is on the way.
    std::string key_of(const std::string& name, bool& linked);
    void load();

    std::filesystem::path root_;
    Contains contains_;
    EachName each_;
    bool loaded_ = false;
    std::optional<std::filesystem::path> resolved_root_;
    std::unordered_map<std::string, Folder> folders_;
    // The keys of kept names reached through a link (of every kept name where letter case is
    // ignored, in name_key form).
    std::unordered_set<std::string> keys_;
};

// Adds an execute bit beside each read bit of the regular file at path, in place; a link or
// anything else there is left alone (false). filesystem_error when the mode cannot be changed.
bool make_executable(const std::filesystem::path& path);

// Bytes of an earlier partial file that a download may append to: a regular file, not a link,
// with no other hard link. Anything else found there is removed (a link alone, never what it
// points at) and 0 is returned; so is 0 for a missing or empty file.
std::uint64_t usable_partial_size(const std::filesystem::path& temporary);

// A new file for destination, written at temporary (a sibling of it) and moved over it by
// commit(). The temporary is opened without following links: with resume, an earlier partial
// file there is appended to when usable_partial_size allows it; otherwise it is created anew.
// Failures throw std::filesystem::filesystem_error with the operating system's reason.
class ReplacementFile {
  public:
    ReplacementFile(std::filesystem::path destination, std::filesystem::path temporary,
                    bool resume);
    ReplacementFile(ReplacementFile&& other) noexcept;
    ReplacementFile& operator=(ReplacementFile&&) = delete;
    ReplacementFile(const ReplacementFile&) = delete;
    ReplacementFile& operator=(const ReplacementFile&) = delete;
    // Closes the file; the temporary stays, so that a later run can resume from it.
    ~ReplacementFile();

    // Bytes in the temporary now (what a resume started from, plus what was written).
    std::uint64_t size() const { return size_; }
    const std::filesystem::path& temporary() const { return temporary_; }
    // What the open temporary is now (its times are the file system's clock at the last write).
    std::optional<platform::FileInfo> info(std::error_code& ec) const { return file_.info(ec); }

    void write(const void* data, std::size_t size);
    void empty();
    // The new file may be run: an execute bit beside each read bit (nothing on Windows).
    void make_executable();
    // Closes the temporary and renames it over the destination. A folder at the destination,
    // or a regular file there that may not be written to, fails and leaves both in place.
    void commit();
    // Closes and removes the temporary; never fails.
    void discard() noexcept;

  private:
    [[noreturn]] void fail(const char* what, std::error_code error) const;
    void close();

    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    platform::File file_;
    std::uint64_t size_ = 0;
};

}  // namespace patcher::engine::detail
