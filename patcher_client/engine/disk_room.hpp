// Room on disk for a patch, known before anything is downloaded when the manifest gives every
// needed file's "size": what the run will download, the most extra disk it will take at any
// moment, and the check of that against the free space of the root's file system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "patcher_client/engine/errors.hpp"

namespace patcher::engine::detail {

// One file a run is about to fetch.
struct NeededFile {
    std::uint64_t size = 0;     // the manifest's
    std::uint64_t old = 0;      // of the local file it replaces; 0 when there is none
    std::uint64_t partial = 0;  // bytes of a partial file of it that the download continues
    // Patched from its old copy (a delta download): it takes its whole size on disk, but what
    // is downloaded is not known before its index is (at most its size).
    bool patched = false;
};

// How the run writes its files: each group's files are written one after another, at most
// `at_once` of them on their way into place at a time, the groups themselves at the same time.
struct WriteGroup {
    std::vector<NeededFile> files;
    std::size_t at_once = 1;
    // Bytes that may lie on disk at any moment besides (members written, not yet in place); never
    // more than the group's files bring.
    std::uint64_t in_flight = 0;
};

struct DiskNeed {
    // Bytes still to come: sizes less what partial files hold.
    std::uint64_t download = 0;
    bool patches = false;  // some files are patched from their old copies: download is at most
    std::size_t files = 0;
    std::uint64_t peak = 0;  // the most extra disk at any moment
};

// Every file grows the root by size - partial - old once it is in place; while it is being
// written it takes size - partial besides its old copy. The peak counts every growth, plus, for
// each group, the largest old copies its files on their way may stand beside.
DiskNeed disk_need(const std::vector<WriteGroup>& groups);

// "512 bytes", "1.5 KiB", "5.2 GiB": one decimal, in powers of 1024.
std::string format_size(std::uint64_t bytes);

// Fails with PatchError "Not enough free space in <root>: the patch needs 5.2 GiB, 3.1 GiB are
// free." when need.peak is more than the free space of the root's file system; a file system
// that does not say passes.
void require_room(const std::filesystem::path& local_root, const DiskNeed& need);

}  // namespace patcher::engine::detail
