// Reading a patch bundle (a zip archive) and extracting it safely into the local root.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/cancellation.hpp"

namespace patcher::engine {

struct BundleMember {
    std::string name;  // as stored: UTF-8 byte for byte (bit 11), or decoded from code page 437
    bool is_directory = false;
};

struct ExtractOptions {
    // The manifest's SHA-256 of a member, by its safe name (components joined with "/"), or
    // nullopt for a member the manifest does not list. Set, every file member is moved into
    // place in member order, one with a digest only once the bytes written match it.
    std::function<std::optional<std::string_view>(const std::string& name)> expected_digest;
    // Relative paths that must not serve as temporary files (files the run keeps):
    // "<name>.<n>.tmp" is used instead.
    std::function<bool(const std::string&)> name_taken;
    // Asked once for each file member's safe name; a member it answers true for is not
    // written, and its target stays as it was.
    std::function<bool(const std::string&)> skip;
    // Checked between members and between pieces of one (Cancelled).
    const Cancellation* cancel = nullptr;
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

    // Writes the members below local_root under their safe member names and returns, in member
    // order, the safe names (components joined with "/") of the file members written. Each
    // file is written beside its target ("<name>.tmp") and moved over it once complete, so a
    // target holds its old content or the new one and a link there is replaced, never written
    // through. A member whose Unix mode has an execute bit gets one beside each read bit of its
    // file; any other keeps the mode of the file it replaces. A member at an excluded path
    // (is_excluded_relative_path) is written only where nothing stands yet, one in the state folder
    // never. CRC-32 is checked; a damaged archive, an encrypted member or an unknown method throws
    // ContentError, an unwritable target PatchError; members written before stay, and the failed
    // member's target is left as it was. A member whose digest differs from options.expected_digest
    // throws ContentError "Content of <name> does not match the manifest's digest", unless a later
    // member of the same name brings bytes that match.
    std::vector<std::string> extract_to(const std::filesystem::path& local_root,
                                        const ExtractOptions& options = {}) const;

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
