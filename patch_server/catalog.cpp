#include "patch_server/catalog.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>

#include "patch_server/deflater.hpp"
#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/sha256.hpp"

namespace patcher::server {

namespace {

constexpr std::size_t READ_SIZE = 1 << 20;
// A file that keeps changing while it is read is left out of this scan after so many tries.
constexpr int SUM_ATTEMPTS = 3;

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
        if (i + extra >= text.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr char32_t MIN_FOR_LENGTH[] = {0, 0x80, 0x800, 0x10000};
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

// Lists regular files below dir_fd (symbolic links are neither followed nor listed).
void walk(int dir_fd, const std::string& prefix, std::vector<Walked>& out,
          const WarningSink& warn) {
    const int list_fd = ::dup(dir_fd);
    if (list_fd < 0) return;
    DIR* dir = ::fdopendir(list_fd);
    if (dir == nullptr) {
        ::close(list_fd);
        return;
    }
    struct DirCloser {
        void operator()(DIR* d) const noexcept { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> closer(dir);
    ::rewinddir(dir);
    std::vector<std::string> subdirs;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        const std::string path =
            prefix.empty() ? std::string(name) : prefix + "/" + std::string(name);
        struct stat st {};
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(st.st_mode)) {
            subdirs.emplace_back(name);
        } else if (S_ISREG(st.st_mode)) {
            if (!is_servable_relative_path(path)) {
                if (warn) warn("Not listed (name the client cannot use): " + path);
                continue;
            }
            out.push_back(Walked{path, identity_from(st)});
        }
    }
    for (const auto& name : subdirs) {
        const int sub_fd =
            ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub_fd < 0) continue;
        FileHandle sub(sub_fd);
        walk(sub.get(), prefix.empty() ? name : prefix + "/" + name, out, warn);
    }
}

}  // namespace

const CatalogEntry* Catalog::find(std::string_view path) const {
    const auto it =
        std::lower_bound(entries.begin(), entries.end(), path,
                         [](const CatalogEntry& e, std::string_view p) { return e.path < p; });
    return it != entries.end() && it->path == path ? &*it : nullptr;
}

const CatalogEntry* Catalog::find_chunk_index(std::string_view sha256) const {
    if (sha256.empty()) return nullptr;
    for (const CatalogEntry& e : entries) {
        if (e.chunk_index_sha256 == sha256) return &e;
    }
    return nullptr;
}

const CatalogEntry* Catalog::find_content(std::string_view sha256) const {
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

void Catalog::index_contents() {
    by_content.resize(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) by_content[i] = i;
    std::sort(by_content.begin(), by_content.end(), [this](std::size_t a, std::size_t b) {
        return entries[a].sha256 < entries[b].sha256;
    });
}

bool is_servable_relative_path(std::string_view path) {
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
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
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
            if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
            return file;
        }
        FileHandle next(
            ::openat(at, component.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return {};
        dir = std::move(next);
        at = dir.get();
        start = slash + 1;
    }
}

FileSums sum_file(int fd, Compression compression, const std::optional<format::ChunkParams>& chunking) {
    format::Sha256 sha;
    // Chunked in the same pass as the other sums, so an indexed file is still read once.
    std::optional<format::Chunker> chunker;
    format::ChunkIndex index;
    if (chunking) {
        chunker.emplace(*chunking);
        index.params = *chunking;
    }
    const auto on_chunk = [&index](std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
        index.chunks.push_back(
            {offset, static_cast<std::uint32_t>(size), format::Sha256::of(data, size)});
    };
    uLong crc = crc32_z(0, nullptr, 0);
    std::optional<RawDeflater> deflater;
    if (compression == Compression::deflate) deflater.emplace();
    std::vector<unsigned char> buffer(READ_SIZE);
    std::vector<unsigned char> sink(compression == Compression::deflate ? READ_SIZE : 0);
    std::uint64_t deflated = 0;
    std::uint64_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "read");
        }
        const auto size = static_cast<std::size_t>(got);
        sha.add(buffer.data(), size);
        crc = crc32_z(crc, buffer.data(), size);
        if (chunker) chunker->feed(buffer.data(), size, on_chunk);
        offset += size;
        if (deflater) {
            const bool finish = size == 0;
            std::size_t taken = 0;
            do {
                deflated += deflater->pump(buffer.data() + taken, size - taken, finish, sink.data(),
                                           sink.size());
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
        chunker->finish(on_chunk);
        index.file_size = offset;
        index.file_sha256 = digest;
        sums.chunk_index = std::make_shared<const std::string>(format::write_chunk_index(index));
    }
    return sums;
}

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

std::shared_ptr<const Catalog> FolderCatalog::current() const {
    std::lock_guard lock(publish_mutex_);
    return current_;
}

std::uint64_t FolderCatalog::rehashed() const {
    std::lock_guard lock(publish_mutex_);
    return rehashed_;
}

std::shared_ptr<const Catalog> FolderCatalog::rescan() {
    std::lock_guard scan_lock(scan_mutex_);
    const std::shared_ptr<const Catalog> previous = current();

    // Each odd or unreadable file is reported once, not at every rescan.
    const WarningSink warn_once = [this](const std::string& line) {
        if (warn_ && warned_.insert(line).second) warn_(line);
    };
    std::vector<Walked> walked;
    walk(root_.get(), "", walked, warn_once);
    std::sort(walked.begin(), walked.end(),
              [](const Walked& a, const Walked& b) { return a.path < b.path; });

    auto next = std::make_shared<Catalog>();
    next->entries.reserve(walked.size());
    std::uint64_t rehashed = 0;
    for (const Walked& file : walked) {
        const CatalogEntry* known = previous->find(file.path);
        if (known != nullptr && known->identity == file.identity) {
            next->entries.push_back(*known);
            next->total_bytes += known->identity.size;
            continue;
        }
        // Read it from a descriptor opened without following links, and keep the sums only
        // when the file did not change while it was read.
        FileHandle handle = open_below(root_.get(), file.path);
        if (!handle) continue;
        std::optional<CatalogEntry> entry;
        for (int attempt = 0; attempt < SUM_ATTEMPTS && !entry; ++attempt) {
            try {
                const FileIdentity before = identity_of(handle.get());
                std::optional<format::ChunkParams> chunking;
                if (chunk_index_min_size_ > 0 && before.size >= chunk_index_min_size_) {
                    chunking = format::ChunkParams{};
                }
                FileSums sums = sum_file(handle.get(), compression_, chunking);
                const FileIdentity after = identity_of(handle.get());
                if (before == after && sums.bytes_read == after.size) {
                    entry = CatalogEntry{file.path, after, std::move(sums.sha256), sums.crc32,
                                         sums.deflated_size, sums.chunk_index, {}};
                    if (entry->chunk_index) entry->chunk_index_sha256 = format::sha256_hex(*entry->chunk_index);
                }
            } catch (const std::exception& error) {
                warn_once("Not listed (" + std::string(error.what()) + "): " + file.path);
                break;
            }
        }
        ++rehashed;
        if (!entry) {
            warn_once("Not listed (changing while read): " + file.path);
            continue;
        }
        next->total_bytes += entry->identity.size;
        next->entries.push_back(std::move(*entry));
    }

    const bool changed =
        !std::equal(next->entries.begin(), next->entries.end(), previous->entries.begin(),
                    previous->entries.end(), [](const CatalogEntry& a, const CatalogEntry& b) {
                        return a.path == b.path && a.identity == b.identity;
                    });
    if (changed) next->index_contents();
    std::lock_guard lock(publish_mutex_);
    rehashed_ += rehashed;
    // An unchanged folder keeps its catalog object, so whatever was derived from it stays valid.
    if (changed) current_ = std::move(next);
    return current_;
}

}  // namespace patcher::server
