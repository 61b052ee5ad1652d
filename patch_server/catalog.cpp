/*
 * Turns a folder tree into a path-sorted list of files with their sums and keeps that list
 * current. A rescan walks the tree by stat, compares each identity with the previous catalog,
 * reads new or changed files through open_below and sum_file, and publishes the result as a shared
 * pointer to const. Walking and summing each spread over a few threads that put results in slots
 * of their own, so path order survives whichever thread finishes first. scan_mutex_ is held for a
 * whole scan, publish_mutex_ only for moments, so readers of the current catalog do not wait for a
 * scan.
 */
#include "patch_server/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <system_error>
#include <thread>

#include "patch_server/deflater.hpp"
#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::server {

namespace {

constexpr std::size_t READ_SIZE = 1 << 20;
// A file that keeps changing while it is read is left out of this scan after so many tries.
constexpr int SUM_ATTEMPTS = 3;

// Decodes each sequence from its lead byte, which gives the number of bytes that follow and the
// first bits of the code. C3 A9, for example, gives extra = 1 and code = 3, then (3 << 6) | 0x29 =
// 0xE9. Stray continuation bytes and leads from F8 up fall through to the refusal.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        char32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
            code = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
            code = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        // i + extra is the index of the sequence's last byte, so a sequence cut off by the end of
        // the text is refused before the loop reads past it.
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
        // C0 AF decodes to 0x2F, below the minimum 0x80 for two bytes, and is refused: a slash
        // cannot arrive in a longer spelling.
        if (code < MIN_FOR_LENGTH[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

std::int64_t nanoseconds(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Both the walk (fstatat) and identity_of (fstat) build identities here, so the two can be
// compared field by field. The change time catches a rewrite whose modification time was set back
// afterwards.
FileIdentity identity_from(const struct stat& st) {
    return FileIdentity{st.st_dev,
                        st.st_ino,
                        static_cast<std::uint64_t>(st.st_size),
                        nanoseconds(st.st_mtim),
                        nanoseconds(st.st_ctim),
                        (st.st_mode & 0111) != 0};
}

struct Walked {
    std::string path;
    FileIdentity identity;
};

// One entry of a folder: a file (with its identity) or a subfolder.
struct Listed {
    // A folder's name carries a trailing "/" for the sort; walk takes it off again before opening.
    // The identity of a folder stays at its defaults.
    std::string name;
    bool folder = false;
    FileIdentity identity;
};

// The folder's entries ordered so that walking them depth first gives every path in byte order:
// a folder sorts as its name followed by "/" ("a/x" comes after "a.txt" and before "a0").
std::vector<Listed> list_folder(int dir_fd, const std::string& prefix, const WarningSink& warn) {
    std::vector<Listed> listed;
    // closedir closes the descriptor it was given, so the stream gets a duplicate and dir_fd stays
    // the caller's. A duplicate shares its read position with the original, hence the rewind
    // below: without it a second scan of the long-lived root descriptor would start where the
    // first one ended and find nothing.
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return listed;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return listed;
    }
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> closer(dir);
    ::rewinddir(dir);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // With AT_SYMLINK_NOFOLLOW a link is reported as a link, so it matches neither branch
        // below and drops out. An entry deleted since readdir returned it fails here and is
        // skipped.
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            listed.push_back({std::string(name) + "/", true, {}});
        } else if (S_ISREG(st.st_mode)) {
            const std::string path =
                prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
            // The check covers the whole relative path, not just this name, so a file is also left
            // out when a folder above it has an unusable name or the path grows too long.
            if (!is_servable_relative_path(path)) {
                if (warn) warn("Not listed (name the client cannot use): " + path);
                continue;
            }
            listed.push_back({std::string(name), false, identity_from(st)});
        }
    }
    std::sort(listed.begin(), listed.end(),
              [](const Listed& a, const Listed& b) { return a.name < b.name; });
    return listed;
}

// Lists regular files below dir_fd in byte order of their paths (symbolic links are neither
// followed nor listed). Near the top the subfolders are walked on threads of their own, at most
// `threads` at a time, so that a folder of a million files is listed in a fraction of a second.
void walk(int dir_fd, const std::string& prefix, std::vector<Walked>& out, const WarningSink& warn,
          unsigned threads, int depth = 0) {
    std::vector<Listed> listed = list_folder(dir_fd, prefix, warn);
    const auto path_of = [&prefix](std::string_view name) {
        return prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
    };
    const auto walk_folder = [&](const Listed& folder, std::vector<Walked>& into, unsigned inner) {
        const std::string name = folder.name.substr(0, folder.name.size() - 1);
        const int sub_fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_fd < 0) return;
        FileHandle sub(sub_fd);
        walk(sub.get(), path_of(name), into, warn, inner, depth + 1);
    };
    std::size_t folders = 0;
    for (const Listed& item : listed) folders += item.folder;
    // The serial case. Folders handed to workers are walked with a budget of 1 and end up here, so
    // the threads do not multiply at each level.
    if (threads <= 1 || folders < 2 || depth > 2) {
        for (const Listed& item : listed) {
            if (item.folder) {
                // A lone subfolder near the top may hold many: it is walked on several threads.
                walk_folder(item, out, folders == 1 && depth <= 2 ? threads : 1);
            } else {
                out.push_back(Walked{path_of(item.name), item.identity});
            }
        }
        return;
    }
    // Each subfolder into a list of its own, in turns of `threads`, then all in order.
    std::vector<std::vector<Walked>> parts(listed.size());
    std::atomic<std::size_t> next = 0;
    const auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < listed.size();) {
            if (listed[i].folder) walk_folder(listed[i], parts[i], 1);
        }
    };
    std::vector<std::thread> workers;
    // Starts at 1 because the calling thread does a share too: 8 threads allowed and 3 folders
    // give 2 workers plus the caller. If the system refuses a thread, those already running and
    // the caller still finish all the folders.
    for (unsigned t = 1; t < threads && t < folders; ++t) {
        try {
            workers.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& worker : workers) worker.join();
    // Files and finished subfolders are joined in the order of listed, which gives the same
    // sequence as the serial case.
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (!listed[i].folder) {
            out.push_back(Walked{path_of(listed[i].name), listed[i].identity});
        } else {
            out.insert(out.end(), std::make_move_iterator(parts[i].begin()),
                       std::make_move_iterator(parts[i].end()));
        }
    }
}

unsigned scan_threads() {
    // hardware_concurrency may return 0 when the count is not known; the clamp turns that into 1.
    return std::clamp(std::thread::hardware_concurrency(), 1u, 8u);
}

}  // namespace

// The binary search relies on entries being in byte order of path. The pointer leads into entries,
// so it is good only while the caller keeps this catalog alive and unchanged.
const CatalogEntry* Catalog::find(std::string_view path) const {
    const auto it =
        std::lower_bound(entries.begin(), entries.end(), path,
                         [](const CatalogEntry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

const CatalogEntry* Catalog::find_chunk_index(std::string_view sha256) const {
    // Entries without a chunk index hold an empty digest, so an empty request would otherwise
    // match the first of them.
    if (sha256.empty()) return nullptr;
    for (const CatalogEntry& e : entries) {
        if (e.chunk_index_sha256 == sha256) return &e;
    }
    return nullptr;
}

const CatalogEntry* Catalog::find_content(std::string_view sha256) const {
    // Different sizes mean that index_contents has not run since entries were filled; the search
    // then goes through them one by one instead of trusting a stale order.
    if (by_content.size() != entries.size()) {
        for (const CatalogEntry& e : entries) {
            if (e.sha256 == sha256) return &e;
        }
        return nullptr;
    }
    const auto it = std::lower_bound(
        by_content.begin(), by_content.end(), sha256,
        [this](std::size_t i, std::string_view d) { return entries[i].sha256 < d; });
    return it != by_content.end() && entries[*it].sha256 == sha256 ? &entries[*it] : nullptr;
}

// Sorts positions rather than entries, which have to stay in path order for find. Must run again
// after entries change in any way.
void Catalog::index_contents() {
    by_content.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) by_content[i] = i;
    std::sort(by_content.begin(), by_content.end(), [this](std::size_t a, std::size_t b) {
        return entries[a].sha256 < entries[b].sha256;
    });
}

bool is_servable_relative_path(std::string_view path) {
    // The length limit is in bytes and applies to the whole path.
    if (path.empty() || path.size() > 4096) return false;
    if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) {
        return false;
    }
    if (!is_valid_utf8(path)) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view component = path.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // An empty component covers a leading, doubled or trailing slash. For "a/" the slash is at
        // 1, start becomes 2, and the rest is empty, so the path is refused.
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    // Without this test a move to itself would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileHandle::~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
}

FileIdentity identity_of(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        throw std::system_error(errno, std::generic_category(), "fstat");
    }
    return identity_from(st);
}

// Goes down one component at a time, each opened relative to the folder before it. For "a/b.txt"
// it opens "a" as a folder, then "b.txt" inside it. root_fd is only borrowed: at starts with it,
// but no handle owns it, so it stays open.
FileHandle open_below(int root_fd, std::string_view relative) {
    if (!is_servable_relative_path(relative)) return {};
    FileHandle dir;
    int at = root_fd;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = relative.find('/', start);
        const std::string component(relative.substr(
            start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) {
            // O_NONBLOCK: a FIFO planted in the folder must not hang the open.
            FileHandle file(::openat(at, component.c_str(),
                                     O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
            if (!file) return {};
            struct stat st {};
            // Checks the object that was opened, not the name, so a swap of the file after the
            // open cannot change the answer.
            if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
            return file;
        }
        FileHandle next(
            ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return {};
        // The parent may be closed by this assignment only because the child is already open.
        dir = std::move(next);
        at = dir.get();
        start = slash + 1;
    }
}

// Reads with pread from offset 0 and leaves the descriptor's own position alone, so sum_entry can
// call it again on the same handle. The read that returns 0 still goes through the loop body once,
// because that is what ends the deflate stream; even an empty file thus gets a nonzero deflated
// size.
FileSums sum_file(int fd, Compression compression,
                  const std::optional<format::ChunkParams>& chunking) {
    format::Sha256 sha;
    // Chunked in the same pass as the other sums, so an indexed file is still read once.
    std::optional<format::Chunker> chunker;
    format::ChunkIndex index;
    if (chunking) {
        chunker.emplace(*chunking);
        index.params = *chunking;
    }
    const auto on_chunk = [&index](std::uint64_t offset, const std::uint8_t* data,
                                   std::size_t size) {
        index.chunks.push_back(
            {offset, static_cast<std::uint32_t>(size), format::Sha256::of(data, size)});
    };
    uLong crc = crc32_z(0, nullptr, 0);
    std::optional<RawDeflater> deflater;
    if (compression == Compression::deflate) deflater.emplace();
    // One read buffer per thread, never cleared: clearing a megabyte for each of a million small
    // files cost more than reading them.
    thread_local const std::unique_ptr<unsigned char[]> read_buffer =
        std::make_unique_for_overwrite<unsigned char[]>(READ_SIZE);
    thread_local const std::unique_ptr<unsigned char[]> sink_buffer =
        std::make_unique_for_overwrite<unsigned char[]>(READ_SIZE);
    unsigned char* const buffer = read_buffer.get();
    unsigned char* const sink = sink_buffer.get();
    std::uint64_t deflated = 0;
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer, READ_SIZE, static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        const auto size = static_cast<std::size_t>(got);
        sha.add(buffer, size);
        crc = crc32_z(crc, buffer, size);
        if (chunker) chunker->feed(buffer, size, on_chunk);
        offset += size;
        if (deflater) {
            const bool finish = size == 0;
            std::size_t taken = 0;
            // Compressed bytes are only counted, and each call overwrites the sink. One call may
            // stop with input left when the sink is full, so the loop goes on from the unread
            // tail; at the end of the file it runs until the deflater has written its last block.
            do {
                deflated += deflater->pump(buffer + taken, size - taken, finish, sink, READ_SIZE);
                taken = size - deflater->input_left();
            } while (taken < size || (finish && !deflater->done()));
        }
        if (size == 0) break;
    }
    FileSums sums;
    const format::Sha256Digest digest = sha.finish();
    sums.sha256 = format::to_hex(digest);
    sums.crc32 = static_cast<std::uint32_t>(crc);
    if (deflater) sums.deflated_size = deflated;
    sums.bytes_read = offset;
    if (chunker) {
        // Has to come before write_chunk_index, since finish may still deliver a chunk through
        // on_chunk.
        chunker->finish(on_chunk);
        index.file_size = offset;
        index.file_sha256 = digest;
        sums.chunk_index = std::make_shared<const std::string>(format::write_chunk_index(index));
    }
    return sums;
}

// Opens the root but does not scan it. Until the first rescan, current() gives an empty catalog,
// not null.
FolderCatalog::FolderCatalog(const std::filesystem::path& root, Compression compression,
                             WarningSink warn, std::uint64_t chunk_index_min_size)
    : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      compression_(compression),
      warn_(std::move(warn)),
      chunk_index_min_size_(chunk_index_min_size),
      current_(std::make_shared<const Catalog>()) {
    if (!root_) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot open folder " + root.string());
    }
}

// The returned pointer keeps its catalog alive, so a caller can go on using it after a rescan has
// published another.
std::shared_ptr<const Catalog> FolderCatalog::current() const {
    std::lock_guard lock(publish_mutex_);
    return current_;
}

std::uint64_t FolderCatalog::rehashed() const {
    std::lock_guard lock(publish_mutex_);
    return rehashed_;
}

namespace {

// Reads a file again for its sums, from a descriptor opened without following links; nullopt
// (with a warning) when it cannot be read or changes every time it is read.
std::optional<CatalogEntry> sum_entry(int root_fd, const Walked& file, Compression compression,
                                      std::uint64_t chunk_index_min_size,
                                      std::vector<std::string>& warnings) {
    FileHandle handle = open_below(root_fd, file.path);
    if (!handle) return std::nullopt;
    for (int attempt = 0; attempt < SUM_ATTEMPTS; ++attempt) {
        try {
            // Sums count only if the identity is the same before and after the read and the byte
            // count fits. A file that grows from 100 to 150 bytes meanwhile fails the test and is
            // read again; the chunking choice is made anew, as the size may have crossed the
            // threshold.
            const FileIdentity before = identity_of(handle.get());
            std::optional<format::ChunkParams> chunking;
            if (chunk_index_min_size > 0 && before.size >= chunk_index_min_size) {
                chunking = format::ChunkParams{};
            }
            FileSums sums = sum_file(handle.get(), compression, chunking);
            const FileIdentity after = identity_of(handle.get());
            if (before == after && sums.bytes_read == after.size) {
                // Stores the identity seen by this read, not the one from the walk, so the sums
                // and the identity describe the same content.
                CatalogEntry entry{
                    file.path,        after, std::move(sums.sha256), sums.crc32, sums.deflated_size,
                    sums.chunk_index, {}};
                if (entry.chunk_index)
                    entry.chunk_index_sha256 = format::sha256_hex(*entry.chunk_index);
                return entry;
            }
        } catch (const std::exception& error) {
            warnings.push_back("Not listed (" + std::string(error.what()) + "): " + file.path);
            return std::nullopt;
        }
    }
    warnings.push_back("Not listed (changing while read): " + file.path);
    return std::nullopt;
}

bool same_files(const std::vector<Walked>& walked, const std::vector<CatalogEntry>& entries) {
    return std::equal(walked.begin(), walked.end(), entries.begin(), entries.end(),
                      [](const Walked& w, const CatalogEntry& e) {
                          return w.identity == e.identity && w.path == e.path;
                      });
}

}  // namespace

// Scans run one at a time under scan_mutex_. Where both locks are needed, publish_mutex_ is taken
// second; keep that order, or two threads could wait for each other.
std::shared_ptr<const Catalog> FolderCatalog::rescan() {
    std::uint64_t arrived;
    {
        std::lock_guard lock(publish_mutex_);
        arrived = ++scan_tickets_;
    }
    std::lock_guard scan_lock(scan_mutex_);
    {
        // Requests that come while a scan runs share the next one: a scan that began after this
        // call did has seen every change made before it.
        std::lock_guard lock(publish_mutex_);
        // Say call A takes ticket 1 and starts scan 2, and B and C arrive meanwhile with 3 and 4.
        // B finds 2 > 3 false and starts scan 5; C then finds 5 > 4 and returns B's result.
        if (fresh_since_ > arrived) return current_;
        fresh_since_ = ++scan_tickets_;
    }
    const std::shared_ptr<const Catalog> previous = current();

    // Each odd or unreadable file is reported once, not at every rescan.
    const WarningSink warn_once = [this](const std::string& line) {
        if (warn_ && warned_.insert(line).second) warn_(line);
    };
    std::vector<Walked> walked;
    walk(root_.get(), "", walked, warn_once, scan_threads());
    if (!std::is_sorted(walked.begin(), walked.end(),
                        [](const Walked& a, const Walked& b) { return a.path < b.path; })) {
        std::sort(walked.begin(), walked.end(),
                  [](const Walked& a, const Walked& b) { return a.path < b.path; });
    }
    // An unchanged folder keeps its catalog object, so whatever was derived from it stays valid.
    if (same_files(walked, previous->entries)) return previous;

    // The files whose identity changed are read again, on several threads; the others keep
    // their sums. Both lists are in path order.
    std::vector<std::optional<CatalogEntry>> entries(walked.size());
    std::vector<std::size_t> to_sum;
    // Walks the two sorted lists side by side, known only moving forward. With a, c before and a,
    // b, c now, b meets known at c and is queued, then c matches. A file left out of the previous
    // catalog has no entry there, so it is tried again.
    auto known = previous->entries.begin();
    for (std::size_t i = 0; i < walked.size(); ++i) {
        while (known != previous->entries.end() && known->path < walked[i].path) ++known;
        if (known != previous->entries.end() && known->path == walked[i].path &&
            known->identity == walked[i].identity) {
            // A copy, since other threads may still be reading the previous catalog; the chunk
            // index text itself is shared.
            entries[i] = *known;
        } else {
            to_sum.push_back(i);
        }
    }
    std::vector<std::vector<std::string>> warnings(scan_threads());
    std::atomic<std::size_t> next_sum = 0;
    const auto work = [&](std::vector<std::string>& lines) {
        for (std::size_t k; (k = next_sum.fetch_add(1)) < to_sum.size();) {
            const std::size_t i = to_sum[k];
            // Every k leads to a different i and entries is not resized here, so workers write
            // without a lock. Warnings go to a list per worker and are passed on after the join.
            entries[i] =
                sum_entry(root_.get(), walked[i], compression_, chunk_index_min_size_, lines);
        }
    };
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < warnings.size() && t < to_sum.size(); ++t) {
        try {
            workers.emplace_back(work, std::ref(warnings[t]));
        } catch (const std::system_error&) {
            break;
        }
    }
    work(warnings[0]);
    for (std::thread& worker : workers) worker.join();
    for (const auto& lines : warnings) {
        for (const std::string& line : lines) warn_once(line);
    }

    auto next = std::make_shared<Catalog>();
    next->entries.reserve(walked.size());
    for (std::optional<CatalogEntry>& entry : entries) {
        // Files without sums leave a gap that is skipped; the rest keep their path order, as find
        // needs.
        if (!entry) continue;
        next->total_bytes += entry->identity.size;
        next->entries.push_back(std::move(*entry));
    }
    // Must follow the last push_back, and comes before publishing because the catalog is const to
    // its readers.
    next->index_contents();
    std::lock_guard lock(publish_mutex_);
    rehashed_ += to_sum.size();
    current_ = std::move(next);
    return current_;
}

}  // namespace patcher::server
