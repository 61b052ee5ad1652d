// Reading a patch bundle (a zip archive) and extracting it safely into the local root.
#pragma once

#include <cstddef>
#include <cstdint>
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
    // Told of each member with an expected digest once it is in place (its safe name and the
    // digest its bytes matched), on a thread of the extraction's own.
    std::function<void(const std::string& name, std::string_view digest)> installed;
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

// A bundle extracted while it arrives. Its bytes, in order, go to write(); the zip reader
// takes the members from their local headers (its streaming mode) on a thread of its own, and
// each goes through the checks and the write path of extract_to, so nothing but the members on
// their way into place is on disk besides the files. Differences from extract_to: names come
// from the local headers, and a member that fails its digest fails the extraction at its end
// unless a later member of the same name mends it (later members are not known in advance).
class BundleStream {
  public:
    // on_open is called on the reader's thread once the zip reader has recognised the archive.
    BundleStream(std::filesystem::path local_root, ExtractOptions options,
                 std::function<void()> on_open = {});
    BundleStream(const BundleStream&) = delete;
    BundleStream& operator=(const BundleStream&) = delete;
    // An unfinished stream is abandoned: the members not yet in place are removed.
    ~BundleStream();

    // The next bytes of the archive. Waits while the reader is more than a few MiB behind;
    // throws what failed on the reader's thread (the members written before stay).
    void write(const char* data, std::size_t size);
    // Every byte has been written: waits for the reader and returns what extract_to returns.
    std::vector<std::string> finish();
    // Bytes written so far.
    std::uint64_t size() const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// Whether an archive that begins with head can be read as it arrives: it is an empty archive,
// or its first local header gives the first member's compressed size (no data descriptor, or
// a stored member whose size is in the header anyway) and a method other than LZMA, whose
// dictionary is checked on the whole file. nullopt while head is too short to tell.
std::optional<bool> streamable_start(std::string_view head);

namespace detail {

// The components a member name is written under: "\" counts as "/", a drive or share prefix
// is removed, empty, "." and ".." components are dropped. Empty when nothing remains.
std::vector<std::string> safe_member_components(std::string_view member_name);

}  // namespace detail
}  // namespace patcher::engine
