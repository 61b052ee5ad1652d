// Reading a patch bundle (a zip archive) and extracting it safely into the local root.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace patcher::engine {

struct BundleMember {
    std::string name;  // as stored, decoded as UTF-8 (bit 11) or code page 437
    bool is_directory = false;
};

// An open bundle. Bundle::open fails with PatchError when the file is not a zip archive.
class Bundle {
public:
    static Bundle open(const std::filesystem::path& bundle_file);

    Bundle(Bundle&&) noexcept;
    Bundle& operator=(Bundle&&) noexcept;
    ~Bundle();

    // Members in archive order.
    const std::vector<BundleMember>& members() const;

    // Writes every member below local_root under its safe member name and returns, in member
    // order, the safe names (components joined with "/") of the file members written. Each
    // file is written beside its target ("<name>.tmp") and moved over it once complete, so a
    // target holds its old content or the new one and a link there is replaced, never written
    // through. CRC-32 is checked; an encrypted member, an unknown method or an unwritable target
    // throws, members written before stay, and the failed member's target is left as it was.
    // on_file_written, if set, gets each of those names as soon as its file is in place.
    // name_taken, if set, names the relative paths that must not serve as temporary files
    // (files the run keeps): "<name>.<n>.tmp" is used instead. skip, if set, is asked once
    // for each file member's safe name; a member it answers true for is not written, and its
    // target stays as it was.
    std::vector<std::string> extract_to(
        const std::filesystem::path& local_root,
        const std::function<void(const std::string&)>& on_file_written = {},
        const std::function<bool(const std::string&)>& name_taken = {},
        const std::function<bool(const std::string&)>& skip = {}) const;

    struct Impl;

private:
    explicit Bundle(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

namespace detail {

// The components a member name is written under: "\" counts as "/", a drive or share prefix
// is removed, empty, "." and ".." components are dropped. Empty when nothing remains.
std::vector<std::string> safe_member_components(std::string_view member_name);

}  // namespace detail
}  // namespace patcher::engine
