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
    // order, the safe names (components joined with "/") of the file members written. CRC-32
    // is checked; an encrypted member, an unknown method or an unwritable target throws, and
    // members written before stay. on_file_written, if set, gets each of those names as soon
    // as its file is complete and closed.
    std::vector<std::string> extract_to(
        const std::filesystem::path& local_root,
        const std::function<void(const std::string&)>& on_file_written = {}) const;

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
