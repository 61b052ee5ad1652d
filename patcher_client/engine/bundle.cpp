#include "patcher_client/engine/bundle.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// Read block size handed to libarchive; written pieces are at most this big.
constexpr std::size_t READ_BLOCK_SIZE = 1'048'576;

struct ArchiveDeleter {
    void operator()(archive* a) const noexcept { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

// The zip reader's message, without the line break some of them end with.
std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    std::string_view message = text ? text : "unknown zip reader error";
    while (!message.empty() && std::isspace(static_cast<unsigned char>(message.back()))) {
        message.remove_suffix(1);
    }
    return std::string(message);
}

// Opens the bundle with the zip reader only. The seekable reader works from the central
// directory, so sizes, ZIP64 records and the member list come from there.
ArchivePtr open_archive(const fs::path& bundle_file) {
    ArchivePtr a(archive_read_new());
    if (!a) throw PatchError("Cannot read bundle: out of memory");
    archive_read_support_format_zip_seekable(a.get());
    // Names without the UTF-8 flag (bit 11) are code page 437; flagged names stay UTF-8.
    if (archive_read_set_options(a.get(), "zip:hdrcharset=CP437") != ARCHIVE_OK) {
        throw PatchError("Cannot read bundle: " + archive_message(a.get()));
    }
    if (platform::open_zip_file(a.get(), bundle_file, READ_BLOCK_SIZE) != ARCHIVE_OK) {
        throw ContentError("Bundle " + platform::utf8_of(bundle_file.filename()) +
                           " is not a readable zip archive: " + archive_message(a.get()));
    }
    return a;
}

// What liblzma reserves for an LZMA member is the dictionary size the member declares, and
// libarchive gives liblzma no memory limit: one member declaring 4 GiB would have 4 GiB
// reserved, and filled as it decodes. Members that declare more than the largest standard
// presets use (64 MiB) are refused before anything is extracted.
constexpr std::uint32_t MAX_LZMA_DICTIONARY = 64u << 20;
constexpr unsigned char LZMA_METHOD = 14;

std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(le16(p)) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}

// The start of an LZMA member's data: a version, the size of the properties (5), one byte of
// literal and position bits, then the dictionary size.
constexpr std::size_t LZMA_PROPERTIES_SIZE = 9;

void check_lzma_properties(std::string name, const unsigned char* properties) {
    if (le16(properties + 2) != 5) return;
    const std::uint32_t dictionary = le32(properties + 5);
    if (dictionary <= MAX_LZMA_DICTIONARY) return;
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    throw ContentError("Bundle member " + name + " declares an LZMA dictionary of " +
                       std::to_string(dictionary) + " bytes; at most " +
                       std::to_string(MAX_LZMA_DICTIONARY) + " are accepted");
}

// Looks at every local member header in the file, wherever it stands, rather than at the ones
// a directory lists: the zip reader finds its headers through the central directory with
// corrections of its own, and decodes with the method of the header it finds (the low byte).
// Whatever it may decode as LZMA starts with such a header. Run only for bundles that hold LZMA
// members, so the cost of one more read of the file falls on those alone.
void check_lzma_dictionaries(const fs::path& bundle_file) {
    std::error_code ec;
    const platform::File file = platform::File::open(bundle_file, platform::OpenMode::read, ec);
    if (!file) throw PatchError("Cannot read bundle: " + ec.message());
    // Reads up to size bytes at offset; fewer only where the file ends.
    const auto read_at = [&file](std::uint64_t offset, void* buffer, std::size_t size) {
        auto* bytes = static_cast<char*>(buffer);
        std::size_t done = 0;
        while (done < size) {
            std::error_code error;
            const std::size_t got = file.read_at(bytes + done, size - done, offset + done, error);
            if (error) throw PatchError("Cannot read bundle: " + error.message());
            if (got == 0) break;
            done += got;
        }
        return done;
    };
    const auto check_header_at = [&](std::uint64_t at) {
        unsigned char header[30];
        if (read_at(at, header, sizeof header) < sizeof header || header[8] != LZMA_METHOD) {
            return;
        }
        const std::uint16_t name_length = le16(header + 26);
        unsigned char properties[LZMA_PROPERTIES_SIZE];
        if (read_at(at + 30 + name_length + le16(header + 28), properties, sizeof properties) <
            sizeof properties) {
            return;
        }
        std::string name(name_length, '\0');
        name.resize(read_at(at + 30, name.data(), name.size()));
        check_lzma_properties(name, properties);
    };

    constexpr std::string_view SIGNATURE("PK\3\4", 4);
    std::string window(READ_BLOCK_SIZE + SIGNATURE.size() - 1, '\0');
    std::size_t kept = 0;  // the last bytes of the previous block, which may start a signature
    for (std::uint64_t offset = 0;;) {
        const std::size_t got = read_at(offset, window.data() + kept, READ_BLOCK_SIZE);
        if (got == 0) return;
        const std::string_view text(window.data(), kept + got);
        const std::uint64_t text_start = offset - kept;
        for (std::size_t at = text.find(SIGNATURE); at != std::string_view::npos;
             at = text.find(SIGNATURE, at + 1)) {
            check_header_at(text_start + at);
        }
        offset += got;
        kept = std::min(text.size(), SIGNATURE.size() - 1);
        std::memmove(window.data(), text.data() + text.size() - kept, kept);
    }
}

// A zip archive of no members is its end record alone (22 bytes and a comment of at most
// 65,535), which the zip reader does not recognise as an archive.
bool is_empty_zip(const fs::path& bundle_file) {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(bundle_file, ec);
    if (ec || size < 22 || size > 22 + 65535) return false;
    std::string bytes(static_cast<std::size_t>(size), '\0');
    const platform::File file = platform::File::open(bundle_file, platform::OpenMode::read, ec);
    if (!file) return false;
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t more = file.read_at(bytes.data() + got, bytes.size() - got, got, ec);
        if (ec || more == 0) break;
        got += more;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    return got == bytes.size() && bytes.starts_with(std::string_view("PK\5\6", 4)) &&
           le16(p + 8) == 0 && le16(p + 10) == 0 && le32(p + 12) == 0 && le16(p + 20) == size - 22;
}

// Next member header, or nullptr at the end. Members come in local-header order, which for
// archives written normally is the central directory's order.
archive_entry* next_member(archive* a) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(a, &entry);
    if (status == ARCHIVE_EOF) return nullptr;
    if (status < ARCHIVE_WARN) throw ContentError("Cannot read bundle: " + archive_message(a));
    return entry;
}

bool is_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const std::size_t length = lead < 0x80                   ? 1
                                   : lead >= 0xC2 && lead < 0xE0 ? 2
                                   : lead >= 0xE0 && lead < 0xF0 ? 3
                                   : lead >= 0xF0 && lead < 0xF5 ? 4
                                                                 : 0;
        if (length == 0 || i + length > text.size()) return false;
        std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

// Member names as stored. The zip reader recomposes names flagged UTF-8 (bit 11) into NFC on
// every platform, which would write a name spelt in NFD (as macOS spells them) under another
// name than the manifest's. The seekable reader has just read the member's local header, and
// it ends where the reader now stands, at the member's data: such a name is read from there.
class StoredNames {
  public:
    // Bytes of the archive at an offset (fewer, or none, where they cannot be had), and the
    // first offset that can be read.
    struct Source {
        std::function<std::size_t(std::uint64_t offset, char* out, std::size_t size)> read_at;
        std::function<std::uint64_t()> first = [] { return std::uint64_t{0}; };
    };

    explicit StoredNames(Source source) : source_(std::move(source)) {}

    static StoredNames of_file(const fs::path& bundle_file) {
        std::error_code ec;
        auto file = std::make_shared<platform::File>(
            platform::File::open(bundle_file, platform::OpenMode::read, ec));
        if (!*file) throw PatchError("Cannot read bundle: " + ec.message());
        return StoredNames({[file](std::uint64_t offset, char* out, std::size_t size) {
            std::error_code error;
            const std::size_t got = file->read_at(out, size, offset, error);
            if (error) throw PatchError("Cannot read bundle: " + error.message());
            return got;
        }});
    }

    // The UTF-8 name of the local header that ends at data_start, when that header has bit 11
    // set and its name is valid UTF-8 without NUL; nullopt otherwise (the reader's name then
    // stands: code page 437, or a link member, whose target the reader has read too).
    std::optional<std::string> utf8_name_before(std::uint64_t data_start) {
        // Most headers are short; the longest possible one is looked for only when needed.
        for (const std::uint64_t reach : {std::uint64_t{4096}, std::uint64_t{30 + 65535 + 65535}}) {
            const std::uint64_t from =
                std::max(data_start - std::min(data_start, reach), source_.first());
            if (from >= data_start) return std::nullopt;
            window_.resize(static_cast<std::size_t>(data_start - from));
            std::size_t got = 0;
            while (got < window_.size()) {
                const std::size_t more =
                    source_.read_at(from + got, window_.data() + got, window_.size() - got);
                if (more == 0) return std::nullopt;
                got += more;
            }
            if (std::optional<std::string> name = find_header(from, data_start)) return name;
            if (from == 0) return std::nullopt;
        }
        return std::nullopt;
    }

  private:
    // The nearest local header in window_ (read from `from`) whose name and extra field end
    // exactly at data_start.
    std::optional<std::string> find_header(std::uint64_t from, std::uint64_t data_start) const {
        const std::string_view window(window_.data(), window_.size());
        for (std::size_t at = window.rfind(std::string_view("PK\3\4", 4));
             at != std::string_view::npos;
             at = at == 0 ? std::string_view::npos
                          : window.rfind(std::string_view("PK\3\4", 4), at - 1)) {
            if (window.size() - at < 30) continue;
            const auto* header = reinterpret_cast<const unsigned char*>(window.data() + at);
            const std::size_t name_length = le16(header + 26);
            if (from + at + 30 + name_length + le16(header + 28) != data_start) continue;
            if ((le16(header + 6) & 0x800) == 0) return std::nullopt;
            std::string name(window.substr(at + 30, name_length));
            if (!is_utf8(name) || name.find('\0') != std::string::npos) return std::nullopt;
            return name;
        }
        return std::nullopt;
    }

    Source source_;
    std::vector<char> window_;
};

std::string member_name(archive* a, archive_entry* entry, StoredNames& stored) {
    const la_int64_t data_start = archive_filter_bytes(a, 0);
    if (data_start > 0 && archive_entry_filetype(entry) != AE_IFLNK) {
        if (std::optional<std::string> name =
                stored.utf8_name_before(static_cast<std::uint64_t>(data_start))) {
            return std::move(*name);
        }
    }
    std::optional<std::string> name = platform::zip_member_name(entry);
    if (!name) {
        throw ContentError("Cannot read bundle: a member name cannot be decoded" +
                           (archive_error_string(a) ? ": " + archive_message(a) : std::string()));
    }
    return std::move(*name);
}

bool is_directory_entry(archive_entry* entry, const std::string& name) {
    return archive_entry_filetype(entry) == AE_IFDIR || name.ends_with('/');
}

// The four methods a bundle may use. libarchive names the current member's method in its
// format name, e.g. "ZIP 2.0 (deflation)".
void require_supported_method(archive* a, const std::string& name) {
    const char* format = archive_format_name(a);
    const std::string_view text = format ? format : "";
    for (std::string_view method : {"(uncompressed)", "(deflation)", "(bzip)", "(lzma)"}) {
        if (text.ends_with(method)) return;
    }
    throw ContentError("Bundle member " + name + " uses an unsupported compression method (" +
                       std::string(text) + ")");
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += '/';
        text += part;
    }
    return text;
}

// A member's new file, written beside its target and moved over it once complete, so the
// target holds its old bytes or the new ones, and a link at the target is replaced, not
// written through. On any failure the partial file is removed.
class MemberFile {
  public:
    MemberFile(const fs::path& target, const fs::path& temporary, const std::string& name)
        : target_(target), name_(name) {
        // A read-only file is the player's: it is not replaced behind their back.
        std::error_code ec;
        if (const std::optional<platform::FileInfo> info = platform::link_status(target, ec)) {
            if (info->directory) fail(std::make_error_code(std::errc::is_a_directory));
            if (info->regular && !platform::is_writable(target, ec)) fail(ec);
        }
        try {
            file_.emplace(target, temporary, false);
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
    }
    MemberFile(const MemberFile&) = delete;
    MemberFile& operator=(const MemberFile&) = delete;
    ~MemberFile() {
        if (file_) file_->discard();
    }

    void write(const void* data, std::size_t size) {
        try {
            file_->write(data, size);
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
    }

    // The member's Unix mode lets it be run: so may the new file.
    void make_executable() { executable_ = true; }

    void commit() {
        try {
            if (executable_) file_->make_executable();
            file_->commit();
        } catch (const fs::filesystem_error& error) {
            fail(error.code());
        }
        file_.reset();
    }

    const fs::path& temporary() const { return file_->temporary(); }

  private:
    [[noreturn]] void fail(std::error_code error) const {
        throw PatchError("Cannot write bundle member " + name_ + " to " +
                         platform::utf8_of(target_) + ": " + error.message());
    }

    fs::path target_;
    std::string name_;
    std::optional<detail::ReplacementFile> file_;
    bool executable_ = false;
};

void make_folders(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports success for an existing folder only; a file in the way fails.
    if (ec || !fs::is_directory(folder)) {
        if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
        throw PatchError("Cannot create folder " + platform::utf8_of(folder) +
                         " for bundle member " + name + ": " + ec.message());
    }
}

// The members of an extraction pass through two threads of their own, so that the zip
// reader's thread only decompresses: one writes each member into its partial file, the other
// hashes the same pieces (for a member with a digest) and moves the member into place, in
// member order, once the digest matches the manifest's. Nothing is read back from the disk, and
// the reader never waits for a hash. A member whose digest differs is removed and its target
// keeps its old content; that fails the extraction, unless a later member of the same name may
// still bring the right bytes.
class MemberWrites {
  public:
    explicit MemberWrites(std::function<void(const std::string&, std::string_view)> installed = {})
        : installed_(std::move(installed)) {
        try {
            writer_ = std::thread([this] { work(write_queue_, [this](Job& job) { write(job); }); });
            hasher_ = std::thread([this] { work(hash_queue_, [this](Job& job) { hash(job); }); });
        } catch (const std::system_error&) {
            stop();  // without both threads every member is written and checked on the caller's
        }
    }
    MemberWrites(const MemberWrites&) = delete;
    MemberWrites& operator=(const MemberWrites&) = delete;
    // Members not yet in place are removed.
    ~MemberWrites() { stop(); }

    // The next member: its partial file, its name, the digest it must have (none: moved into
    // place unchecked) and whether a later member has the same name.
    void begin(std::unique_ptr<MemberFile> file, std::string name,
               std::optional<std::string> digest, bool more_copies) {
        Job job;
        {
            // Each member on its way holds its partial file open.
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return in_flight_.size() < MAX_MEMBERS || stopping_; });
            in_flight_.insert(file->temporary());
            names_in_flight_.insert(key(name));
        }
        job.file = std::move(file);
        job.name = std::move(name);
        job.digest = std::move(digest);
        job.more_copies = more_copies;
        push(write_queue_, std::move(job));
    }

    // A piece of the current member, copied, so that the reader's buffer may be reused at once.
    void add(const void* data, std::size_t size) {
        Job job;
        job.kind = Job::piece;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] {
                return stopping_ || queued_pieces_ == 0 ||
                       (queued_bytes_ + size <= MAX_QUEUED_BYTES && queued_pieces_ < MAX_PIECES);
            });
            if (!spare_.empty()) {
                job.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            ++queued_pieces_;
        }
        job.bytes.assign(static_cast<const char*>(data), static_cast<const char*>(data) + size);
        {
            // Counted by what the buffers hold, so that memory stays within the bound.
            const std::lock_guard lock(mutex_);
            queued_bytes_ += job.bytes.capacity();
        }
        push(write_queue_, std::move(job));
    }

    // The current member is complete, or (not complete) abandoned: then it is removed.
    void end(bool complete = true) {
        Job job;
        job.kind = Job::end;
        job.abandoned = !complete;
        push(write_queue_, std::move(job));
    }

    // Rethrows what failed on the threads.
    void check() {
        const std::lock_guard lock(mutex_);
        if (failure_) std::rethrow_exception(failure_);
    }

    // True while a member handed over is still written at temporary.
    bool holds(const fs::path& temporary) {
        const std::lock_guard lock(mutex_);
        return in_flight_.contains(temporary);
    }

    // True while a member handed over is on its way to where one of the folders of path goes
    // (with itself, path names a folder): it must be in place, or have failed, before the
    // folders are made, as if the members were written one after another.
    bool holds_folder_of(const std::string& path, bool itself) {
        const std::lock_guard lock(mutex_);
        if (names_in_flight_.empty()) return false;
        for (std::size_t end = path.find('/'); end != std::string::npos;
             end = path.find('/', end + 1)) {
            if (names_in_flight_.contains(key(path.substr(0, end)))) return true;
        }
        return itself && names_in_flight_.contains(key(path));
    }

    // After drain(): the first name whose last member did not match its digest (only members
    // that were told a later copy might come can be left so).
    std::optional<std::string> first_unmended() {
        const std::lock_guard lock(mutex_);
        if (bad_.empty()) return std::nullopt;
        return bad_.front();
    }

    // Waits until every member handed over is in place or has failed; the names moved into
    // place, in member order. Rethrows a failure.
    std::vector<std::string> drain() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return in_flight_.empty() || failure_; });
        if (failure_) std::rethrow_exception(failure_);
        return written_;
    }

  private:
    // What may be on its way through the threads: the reader runs at most this far ahead.
    static constexpr std::size_t MAX_QUEUED_BYTES = 4u << 20;
    static constexpr std::size_t MAX_PIECES = 64;
    static constexpr std::size_t MAX_MEMBERS = 64;
    static constexpr std::size_t MAX_SPARES = 4;  // buffers kept for reuse

    struct Job {
        enum Kind { begin, piece, end } kind = begin;
        std::vector<char> bytes;
        std::unique_ptr<MemberFile> file;  // begin: handed to the writer; end: to the hasher
        std::string name;
        std::optional<std::string> digest;
        bool more_copies = false;
        bool abandoned = false;
    };

    void push(std::deque<Job>& queue, Job job) {
        if (!threads_running_) {
            // No threads: the job goes through both steps here.
            if (&queue == &write_queue_) write(job);
            return;
        }
        {
            const std::lock_guard lock(mutex_);
            queue.push_back(std::move(job));
        }
        changed_.notify_all();
    }

    template <typename Step>
    void work(std::deque<Job>& queue, Step step) {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return stopping_ || !queue.empty(); });
            if (stopping_) return;
            Job job = std::move(queue.front());
            queue.pop_front();
            lock.unlock();
            step(job);
            lock.lock();
        }
    }

    bool failed() {
        const std::lock_guard lock(mutex_);
        return failure_ != nullptr;
    }

    void fail(std::exception_ptr error) {
        {
            const std::lock_guard lock(mutex_);
            if (!failure_) failure_ = std::move(error);
        }
        changed_.notify_all();
    }

    // The writer's step: the member's pieces into its partial file, then on to the hasher.
    void write(Job& job) {
        if (job.kind == Job::begin) {
            writing_ = std::move(job.file);
        } else if (job.kind == Job::piece && writing_ && !failed()) {
            try {
                writing_->write(job.bytes.data(), job.bytes.size());
            } catch (...) {
                fail(std::current_exception());
            }
        } else if (job.kind == Job::end) {
            job.file = std::move(writing_);
        }
        if (threads_running_) {
            push(hash_queue_, std::move(job));
        } else {
            hash(job);
        }
    }

    // The hasher's step: the digest of the member's pieces, then the member into place or away.
    void hash(Job& job) {
        if (job.kind == Job::begin) {
            hashing_ = {std::move(job.name), std::move(job.digest), job.more_copies};
            sha_ = format::Sha256();
            return;
        }
        if (job.kind == Job::piece) {
            if (hashing_.digest) sha_.add(job.bytes.data(), job.bytes.size());
            {
                const std::lock_guard lock(mutex_);
                queued_bytes_ -= job.bytes.capacity();
                --queued_pieces_;
                if (spare_.size() < MAX_SPARES) spare_.push_back(std::move(job.bytes));
            }
            changed_.notify_all();
            return;
        }
        fs::path temporary;
        if (job.file) temporary = job.file->temporary();
        const std::string name_key = key(hashing_.name);
        if (job.file && !job.abandoned && !failed()) {
            try {
                finish_member(std::move(job.file));
            } catch (...) {
                fail(std::current_exception());
            }
        }
        job.file.reset();  // a member not moved into place is removed
        {
            const std::lock_guard lock(mutex_);
            if (const auto it = in_flight_.find(temporary); it != in_flight_.end())
                in_flight_.erase(it);
            if (const auto it = names_in_flight_.find(name_key); it != names_in_flight_.end()) {
                names_in_flight_.erase(it);
            }
        }
        changed_.notify_all();
    }

    void finish_member(std::unique_ptr<MemberFile> file) {
        const std::string& name = hashing_.name;
        if (hashing_.digest && format::to_hex(sha_.finish()) != *hashing_.digest) {
            file.reset();  // removes the partial file; the target stays as it was
            if (std::find(bad_.begin(), bad_.end(), name) == bad_.end()) bad_.push_back(name);
            if (!hashing_.more_copies) {
                throw ContentError("Content of " + bad_.front() +
                                   " does not match the manifest's digest");
            }
            return;
        }
        file->commit();
        if (hashing_.digest && installed_) installed_(name, *hashing_.digest);
        std::erase(bad_, name);
        const std::lock_guard lock(mutex_);
        written_.push_back(name);
    }

    void stop() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (writer_.joinable()) writer_.join();
        if (hasher_.joinable()) hasher_.join();
        threads_running_ = false;
    }

    struct Member {
        std::string name;
        std::optional<std::string> digest;
        bool more_copies = false;
    };

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Job> write_queue_;
    std::deque<Job> hash_queue_;
    std::vector<std::vector<char>> spare_;
    std::size_t queued_bytes_ = 0;
    std::size_t queued_pieces_ = 0;
    static std::string key(const std::string& name) {
        return platform::names_ignore_case() ? platform::name_key(name) : name;
    }

    std::multiset<fs::path> in_flight_;           // partial files of the members handed over
    std::multiset<std::string> names_in_flight_;  // and their names (key form)
    bool stopping_ = false;
    std::exception_ptr failure_;
    std::vector<std::string> written_;
    std::unique_ptr<MemberFile> writing_;  // the writer's
    Member hashing_;                       // the hasher's, with these:
    format::Sha256 sha_;
    std::vector<std::string> bad_;  // names whose last copy so far did not match, in member order
    std::function<void(const std::string&, std::string_view)> installed_;
    bool threads_running_ = true;
    std::thread writer_;  // last: they start once everything above exists
    std::thread hasher_;
};

// Hands the member's decompressed bytes to writes.
void copy_member_data(archive* a, const std::string& name, MemberWrites& writes,
                      const Cancellation* cancel) {
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int status = archive_read_data_block(a, &block, &size, &offset);
        if (status == ARCHIVE_EOF) return;
        // A bad CRC-32 comes back as ARCHIVE_WARN ("ZIP bad CRC"): a failure like any other.
        if (status != ARCHIVE_OK) {
            throw ContentError("Cannot extract bundle member " + name + ": " + archive_message(a));
        }
        if (size > 0) writes.add(block, size);
        throw_if_cancelled(cancel);
    }
}

// How many file members of each name (in the form two names of one file share) are still to
// come, for the rule that a later copy of a member may mend an earlier one.
class CopiesAhead {
  public:
    void add(const std::string& name) { ++left_[key(name)]; }
    // Takes one copy of name; true when another is still to come.
    bool take_one(const std::string& name) {
        std::size_t& left = left_[key(name)];
        if (left > 0) --left;
        return left > 0;
    }

  private:
    static std::string key(const std::string& name) {
        return platform::names_ignore_case() ? platform::name_key(name) : name;
    }
    std::unordered_map<std::string, std::size_t> left_;
};

}  // namespace

// Checks a member before its data is read (its name given); throws to refuse it.
using MemberCheck = std::function<void(archive*, archive_entry*, const std::string&)>;

// Hands one file member to writes, or passes it over (its data is then skipped by the next
// header read). Returns whether a member was begun.
bool begin_file_member(archive* a, archive_entry* entry, const std::string& name,
                       const std::vector<std::string>& parts, const fs::path& local_root,
                       const ExtractOptions& options, CopiesAhead* copies, MemberWrites& writes) {
    fs::path target = local_root;
    for (const std::string& part : parts) target /= platform::path_from_utf8(part);
    std::string safe_name = join(parts);
    // Unknown copies (a bundle read as it arrives): a later member may always mend this one.
    const bool more_copies = copies == nullptr || copies->take_one(safe_name);
    if (options.skip && options.skip(safe_name)) return false;
    // The patcher's own folder is never written from a bundle, and the player's files only
    // where the player has none yet (a fresh install gets the shipped defaults).
    if (is_state_path(safe_name)) return false;
    std::error_code ec;
    const bool excluded = is_excluded_relative_path(safe_name);
    if (excluded && platform::link_status(target, ec)) return false;
    if (archive_entry_is_encrypted(entry)) {
        throw ContentError("Bundle member " + name + " is encrypted");
    }
    const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
    if (!is_link) require_supported_method(a, name);
    if (writes.holds_folder_of(safe_name, false)) writes.drain();
    try {
        make_folders(target.parent_path(), name);
    } catch (const PatchError&) {
        if (!excluded) throw;
        return false;  // a file of the player's stands where its folder would go
    }

    const fs::path temporary = local_root / platform::path_from_utf8(detail::temporary_name_for(
                                                safe_name, options.name_taken));
    // A member of the same name still on its way into place keeps its partial file.
    if (writes.holds(temporary)) writes.drain();
    auto out = std::make_unique<MemberFile>(target, temporary, name);
    // A zip made on Unix carries the file's mode (libarchive reads no execute bit from any
    // other): a member with an execute bit is a program.
    if (!is_link && (archive_entry_perm(entry) & 0111) != 0) out->make_executable();
    std::optional<std::string> digest;
    if (options.expected_digest) {
        if (const std::optional<std::string_view> expected = options.expected_digest(safe_name)) {
            digest.emplace(*expected);
        }
    }
    writes.begin(std::move(out), std::move(safe_name), std::move(digest), more_copies);
    return true;
}

// Extracts the members of an open archive in archive order, as Bundle::extract_to describes.
// copies: the members of each name still to come, or null when they are not known; then a
// member whose digest differs fails the extraction at its end, unless a later member of the
// same name brought matching bytes. check runs before each file member's data is read.
std::vector<std::string> extract_members(archive* a, StoredNames& stored,
                                         const fs::path& local_root, const ExtractOptions& options,
                                         CopiesAhead* copies, const MemberCheck& check) {
    MemberWrites writes(options.installed);
    bool member_open = false;
    try {
        while (archive_entry* entry = next_member(a)) {
            throw_if_cancelled(options.cancel);
            writes.check();
            const std::string name = member_name(a, entry, stored);
            const std::vector<std::string> parts = detail::safe_member_components(name);
            if (is_directory_entry(entry, name)) {
                if (!parts.empty() && is_state_path(parts.front())) continue;
                if (writes.holds_folder_of(join(parts), true)) writes.drain();
                fs::path folder = local_root;
                for (const std::string& part : parts) folder /= platform::path_from_utf8(part);
                make_folders(folder, name);
                continue;
            }
            if (!begin_file_member(a, entry, name, parts, local_root, options, copies, writes)) {
                continue;
            }
            member_open = true;
            if (check) check(a, entry, name);
            if (archive_entry_filetype(entry) == AE_IFLNK) {
                // Never create a link from a bundle: its target text becomes the file's content.
                const char* link = archive_entry_symlink_utf8(entry);
                if (!link) link = archive_entry_symlink(entry);
                if (link) writes.add(link, std::strlen(link));
            } else if (!archive_entry_size_is_set(entry) || archive_entry_size(entry) != 0) {
                // An empty member has no data to read; its (LZMA) decoder may not even start.
                copy_member_data(a, name, writes, options.cancel);
            }
            writes.end();
            member_open = false;
        }
    } catch (...) {
        // The members before the failure are finished and stay; the one it cut short goes.
        if (member_open) writes.end(false);
        try {
            writes.drain();
        } catch (...) {
        }
        throw;
    }
    std::vector<std::string> written = writes.drain();
    if (const std::optional<std::string> bad = writes.first_unmended()) {
        throw ContentError("Content of " + *bad + " does not match the manifest's digest");
    }
    return written;
}

struct Bundle::Impl {
    fs::path file;
    std::vector<BundleMember> members;
    bool empty = false;  // a zip archive of no members
};

Bundle::Bundle(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Bundle::Bundle(Bundle&&) noexcept = default;
Bundle& Bundle::operator=(Bundle&&) noexcept = default;
Bundle::~Bundle() = default;

Bundle Bundle::open(const fs::path& bundle_file) {
    auto impl = std::make_unique<Impl>();
    impl->file = bundle_file;
    if (is_empty_zip(bundle_file)) {
        impl->empty = true;
        return Bundle(std::move(impl));
    }
    const platform::ZipNameScope names;
    ArchivePtr a = open_archive(bundle_file);
    StoredNames stored = StoredNames::of_file(bundle_file);
    bool has_lzma_members = false;
    while (archive_entry* entry = next_member(a.get())) {
        std::string name = member_name(a.get(), entry, stored);
        const bool directory = is_directory_entry(entry, name);
        const char* format = archive_format_name(a.get());
        has_lzma_members |= format != nullptr && std::string_view(format).ends_with("(lzma)");
        impl->members.push_back({std::move(name), directory});
    }
    if (has_lzma_members) check_lzma_dictionaries(bundle_file);
    return Bundle(std::move(impl));
}

const std::vector<BundleMember>& Bundle::members() const {
    return impl_->members;
}

std::vector<std::string> Bundle::extract_to(const fs::path& local_root,
                                            const ExtractOptions& options) const {
    if (impl_->empty) return {};
    const platform::ZipNameScope names;
    ArchivePtr a = open_archive(impl_->file);
    StoredNames stored = StoredNames::of_file(impl_->file);
    CopiesAhead copies;
    for (const BundleMember& member : impl_->members) {
        if (!member.is_directory) copies.add(join(detail::safe_member_components(member.name)));
    }
    return extract_members(a.get(), stored, local_root, options, &copies, {});
}

// ---------------------------------------------------------------------------------------------

namespace {

// How far the writer may run ahead of the zip reader.
constexpr std::size_t STREAM_QUEUE_BYTES = 4u << 20;
// Bytes handed to the reader that are kept to read a local header back: the longest one.
constexpr std::uint64_t STREAM_HISTORY_BYTES = 30 + 65535 + 65535;

}  // namespace

struct BundleStream::Impl {
    fs::path root;
    ExtractOptions options;
    std::function<void()> on_open;

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::string> queue;  // written, not yet handed to the reader
    std::size_t queued = 0;
    std::uint64_t written = 0;
    bool ended = false;        // every byte has been written
    bool abandoned = false;    // the stream is given up
    bool reader_done = false;  // the reader needs no more bytes (or failed)
    std::exception_ptr failure;
    std::vector<std::string> result;

    // The reader's own: the chunks handed to it, oldest first, with their offsets.
    std::deque<std::pair<std::uint64_t, std::string>> history;
    std::uint64_t history_bytes = 0;
    std::uint64_t handed = 0;

    std::thread reader;

    // Moves the next chunk into the history; false at the end. The bytes that came before a
    // stream was abandoned are still read: the members they complete go into place.
    bool take_chunk() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return !queue.empty() || ended || abandoned; });
        if (queue.empty()) return false;
        std::string chunk = std::move(queue.front());
        queue.pop_front();
        queued -= chunk.size();
        lock.unlock();
        changed.notify_all();
        history.emplace_back(handed, std::move(chunk));
        handed += history.back().second.size();
        history_bytes += history.back().second.size();
        while (history.size() > 1 &&
               history_bytes - history.front().second.size() >= STREAM_HISTORY_BYTES) {
            history_bytes -= history.front().second.size();
            history.pop_front();
        }
        return true;
    }

    static la_ssize_t read_callback(archive* a, void* self, const void** buffer) {
        auto& s = *static_cast<Impl*>(self);
        if (!s.take_chunk()) {
            if (s.abandoned) {
                archive_set_error(a, ECANCELED, "the download was given up");
                return -1;
            }
            return 0;
        }
        *buffer = s.history.back().second.data();
        return static_cast<la_ssize_t>(s.history.back().second.size());
    }

    // Bytes at offset from what the reader was handed and, beyond it, from what is queued
    // (waiting for them when they have not come yet).
    std::size_t read_at(std::uint64_t offset, char* out, std::size_t size) {
        std::size_t done = 0;
        for (const auto& [start, chunk] : history) {
            const std::uint64_t at = offset + done;
            if (done == size || at < start) break;
            if (at >= start + chunk.size()) continue;
            const std::size_t n = static_cast<std::size_t>(
                std::min<std::uint64_t>(size - done, start + chunk.size() - at));
            std::memcpy(out + done, chunk.data() + (at - start), n);
            done += n;
        }
        if (done == size || offset + done != handed) return done;
        std::unique_lock lock(mutex);
        for (;;) {
            std::size_t got = done;
            for (const std::string& chunk : queue) {
                if (got == size) break;
                const std::size_t n = std::min(size - got, chunk.size());
                std::memcpy(out + got, chunk.data(), n);
                got += n;
            }
            if (got == size || ended || abandoned) return got;
            changed.wait(lock);
        }
    }

    // LZMA members reserve the dictionary their data declares: too large a one is refused
    // before it is decoded.
    void check_member(archive* a, archive_entry*, const std::string& name) {
        const char* format = archive_format_name(a);
        if (format == nullptr || !std::string_view(format).ends_with("(lzma)")) return;
        unsigned char properties[LZMA_PROPERTIES_SIZE];
        const la_int64_t data_start = archive_filter_bytes(a, 0);
        if (data_start < 0 ||
            read_at(static_cast<std::uint64_t>(data_start), reinterpret_cast<char*>(properties),
                    sizeof properties) < sizeof properties) {
            throw ContentError("Cannot extract bundle member " + name + ": it ends early");
        }
        check_lzma_properties(name, properties);
    }

    void read_all() {
        std::vector<std::string> names;
        std::exception_ptr error;
        try {
            const platform::ZipNameScope scope;
            ArchivePtr a(archive_read_new());
            if (!a) throw PatchError("Cannot read bundle: out of memory");
            archive_read_support_format_zip_streamable(a.get());
            if (archive_read_set_options(a.get(), "zip:hdrcharset=CP437") != ARCHIVE_OK) {
                throw PatchError("Cannot read bundle: " + archive_message(a.get()));
            }
            if (archive_read_open(a.get(), this, nullptr, &read_callback, nullptr) != ARCHIVE_OK) {
                throw ContentError("Bundle is not a readable zip archive: " +
                                   archive_message(a.get()));
            }
            if (on_open) on_open();
            StoredNames stored(
                {[this](std::uint64_t offset, char* out, std::size_t size) {
                     return read_at(offset, out, size);
                 },
                 [this] { return history.empty() ? handed : history.front().first; }});
            names = extract_members(
                a.get(), stored, root, options, nullptr,
                [this](archive* archive, archive_entry* entry, const std::string& name) {
                    check_member(archive, entry, name);
                });
        } catch (...) {
            error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex);
            result = std::move(names);
            failure = error;
            reader_done = true;
            queue.clear();
            queued = 0;
        }
        changed.notify_all();
    }
};

BundleStream::BundleStream(fs::path local_root, ExtractOptions options,
                           std::function<void()> on_open)
    : impl_(std::make_unique<Impl>()) {
    impl_->root = std::move(local_root);
    impl_->options = std::move(options);
    impl_->on_open = std::move(on_open);
    impl_->reader = std::thread([impl = impl_.get()] { impl->read_all(); });
}

BundleStream::~BundleStream() {
    if (!impl_->reader.joinable()) return;
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->abandoned = true;
    }
    impl_->changed.notify_all();
    impl_->reader.join();
}

void BundleStream::write(const char* data, std::size_t size) {
    Impl& s = *impl_;
    std::unique_lock lock(s.mutex);
    s.changed.wait(lock, [&] { return s.queued < STREAM_QUEUE_BYTES || s.reader_done; });
    if (s.failure) std::rethrow_exception(s.failure);
    s.written += size;
    if (s.reader_done) return;  // what follows the last member (the central directory)
    s.queue.emplace_back(data, size);
    s.queued += size;
    lock.unlock();
    s.changed.notify_all();
}

std::vector<std::string> BundleStream::finish() {
    {
        const std::lock_guard lock(impl_->mutex);
        impl_->ended = true;
    }
    impl_->changed.notify_all();
    impl_->reader.join();
    if (impl_->failure) std::rethrow_exception(impl_->failure);
    return std::move(impl_->result);
}

std::uint64_t BundleStream::size() const {
    const std::lock_guard lock(impl_->mutex);
    return impl_->written;
}

std::optional<bool> streamable_start(std::string_view head) {
    if (head.size() < 4) return std::nullopt;
    // The end records of an archive of no members (ZIP64's, or the plain one).
    if (head.starts_with(std::string_view("PK\5\6", 4)) ||
        head.starts_with(std::string_view("PK\6\6", 4))) {
        return true;
    }
    if (!head.starts_with(std::string_view("PK\3\4", 4))) return false;
    if (head.size() < 30) return std::nullopt;
    const auto* header = reinterpret_cast<const unsigned char*>(head.data());
    const std::uint16_t flags = le16(header + 6);
    const std::uint16_t method = le16(header + 8);
    if (method == LZMA_METHOD) return false;
    if ((flags & 0x8) == 0) return true;  // no data descriptor: the sizes are in the header
    return method == 0 && le32(header + 18) != 0;
}

namespace detail {

std::vector<std::string> safe_member_components(std::string_view member_name) {
    std::string name(member_name);
    std::replace(name.begin(), name.end(), '\\', '/');
    std::string_view rest = name;
    if (rest.size() >= 2 && rest[1] == ':') {
        rest.remove_prefix(2);
    } else if (rest.size() > 2 && rest.starts_with("//") && rest[2] != '/') {
        const std::size_t host_end = rest.find('/', 2);
        if (host_end != std::string_view::npos && host_end + 1 < rest.size() &&
            rest[host_end + 1] != '/') {
            rest.remove_prefix(std::min(rest.find('/', host_end + 1), rest.size()));
        }
    }

    std::vector<std::string> parts;
    while (!rest.empty()) {
        const std::size_t end = std::min(rest.find('/'), rest.size());
        std::string part(rest.substr(0, end));
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (platform::names_follow_windows_rules()) part = windows_name_component(part);
        if (part.empty() || part == "." || part == "..") continue;
        parts.push_back(std::move(part));
    }
    return parts;
}

}  // namespace detail
}  // namespace patcher::engine
