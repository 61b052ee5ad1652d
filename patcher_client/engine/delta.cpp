#include "patcher_client/engine/delta.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patcher_client/engine/chunk_index.hpp"
#include "patcher_client/engine/delta_detail.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/sha256.hpp"
#include "patcher_client/engine/transfer_detail.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// The connection of a range answer broke while its body was read: the reading starts again
// from where it stood with a new request.
struct AnswerBroke {
    NetworkError error;
};

// Longest multipart part header (or line) read before the answer counts as wrong.
constexpr std::size_t MAX_PART_HEADER_BYTES = 16 << 10;
constexpr std::size_t RECEIVE_PIECE = 256 << 10;
// Fetched chunks that may wait for the writer, written bytes that may wait for the digest, and
// the size of one write.
constexpr std::size_t FETCH_AHEAD_BYTES = 4 << 20;
constexpr std::size_t HASH_AHEAD_BYTES = 2 << 20;
constexpr std::size_t WRITE_BATCH_BYTES = 1 << 20;

void read_at(const platform::File& file, std::uint8_t* out, std::size_t size, std::uint64_t offset,
             const fs::path& path) {
    while (size > 0) {
        std::error_code ec;
        const std::size_t got = file.read_at(out, size, offset, ec);
        if (ec) throw fs::filesystem_error("Cannot read", path, ec);
        if (got == 0) throw PatchError("File changed while it was read: " + platform::utf8_of(path));
        out += got;
        size -= got;
        offset += got;
    }
}

Sha256Digest digest_of(const std::uint8_t* data, std::size_t size) {
    Sha256 sha;
    sha.add(data, size);
    Sha256Digest digest{};
    parse_sha256_hex(sha.finish(), digest);
    return digest;
}

struct DigestHash {
    std::size_t operator()(const Sha256Digest& d) const noexcept {
        std::size_t value;
        std::memcpy(&value, d.data(), sizeof value);
        return value;
    }
};

// An error answer to a request for several ranges that may be a refusal of them (judged by
// detail::refuses_several_ranges): a 416, or a 5xx that is not the queue's busy answer (a cache
// that failed to fetch several ranges, not a busy server to wait for).
bool refuses_ranges(const NetworkError& error) {
    const bool queued = find_header(error.headers(), "X-Patcher-Queue-Token") ||
                        find_header(error.headers(), "X-Patcher-Queue-Position");
    return error.status() == 416 || (error.status() >= 500 && !queued);
}

void capture_ticket(QueueRetryContext& context, const HttpResponse& response) {
    if (auto ticket = response.header("X-Patcher-Session"); ticket && !ticket->empty()) {
        context.session_ticket = std::move(*ticket);
    }
}

// "bytes <first>-<last>/<total>" (total may be "*").
std::optional<detail::ByteRange> parse_content_range(std::string_view value, std::uint64_t file_size) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string unit(value.substr(0, space));
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit != "bytes") return std::nullopt;
    value.remove_prefix(space + 1);
    detail::ByteRange range;
    std::uint64_t total = 0;
    const char* p = value.data();
    const char* end = value.data() + value.size();
    auto r = std::from_chars(p, end, range.first);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '-') return std::nullopt;
    r = std::from_chars(r.ptr + 1, end, range.last);
    if (r.ec != std::errc() || r.ptr == end || *r.ptr != '/') return std::nullopt;
    const std::string_view rest(r.ptr + 1, static_cast<std::size_t>(end - r.ptr - 1));
    if (rest != "*") {
        r = std::from_chars(rest.data(), rest.data() + rest.size(), total);
        if (r.ec != std::errc() || r.ptr != rest.data() + rest.size() || total != file_size) return std::nullopt;
    }
    if (range.first > range.last || range.last >= file_size) return std::nullopt;
    return range;
}

// A bounded hand-over from one thread to another: push waits while more than `capacity` bytes
// wait; close() ends it, with an error that pop rethrows on the other side.
template <typename T>
class Pipe {
  public:
    explicit Pipe(std::size_t capacity) : capacity_(capacity) {}

    // False once the pipe is closed: the other side has given up.
    bool push(T value, std::size_t weight) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || items_.empty() || waiting_ + weight <= capacity_; });
        if (closed_) return false;
        waiting_ += weight;
        items_.emplace_back(std::move(value), weight);
        changed_.notify_all();
        return true;
    }
    // The next item; nullopt once the pipe is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return closed_ || !items_.empty(); });
        if (error_) std::rethrow_exception(error_);
        return take_front();
    }
    // An item if one waits, without blocking.
    std::optional<T> try_pop() {
        const std::lock_guard lock(mutex_);
        return take_front();
    }
    void close(std::exception_ptr error = nullptr) {
        const std::lock_guard lock(mutex_);
        closed_ = true;
        if (error && !error_) error_ = std::move(error);
        changed_.notify_all();
    }

  private:
    // Called with the mutex held.
    std::optional<T> take_front() {
        if (items_.empty()) return std::nullopt;
        auto [value, weight] = std::move(items_.front());
        items_.pop_front();
        waiting_ -= weight;
        changed_.notify_all();
        return std::move(value);
    }

    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<T, std::size_t>> items_;
    std::size_t waiting_ = 0;
    bool closed_ = false;
    std::exception_ptr error_;
};

// Joins a thread however the scope is left, after closing the pipes it works with.
class ThreadGuard {
  public:
    ThreadGuard(std::function<void()> stop, std::function<void()> body)
        : stop_(std::move(stop)), thread_(std::move(body)) {}
    ThreadGuard(const ThreadGuard&) = delete;
    ThreadGuard& operator=(const ThreadGuard&) = delete;
    ~ThreadGuard() { join(); }
    void join() {
        if (!thread_.joinable()) return;
        stop_();
        thread_.join();
    }

  private:
    std::function<void()> stop_;
    std::thread thread_;
};

// A regular file opened without following a link; an empty File for anything else.
platform::File open_regular(const fs::path& path) {
    std::error_code ec;
    platform::File file = platform::File::open(path, platform::OpenMode::read_no_follow, ec);
    if (file) {
        const std::optional<platform::FileInfo> info = file.info(ec);
        if (!info || !info->regular) return platform::File();
    }
    return file;
}

std::string fetch_index(const DeltaTarget& target, const std::shared_ptr<ConnectionPool>& connections,
                        QueueRetryContext& context, const LogSink& log) {
    PreparedRequest request{target.index_url, "GET", target.file.headers, std::nullopt};
    remove_header(request.headers, "Range");
    request.connections = connections;
    HttpResponse response = detail::open_with_queue(request, context, log);
    capture_ticket(context, response);
    if (response.status() != 200) {
        throw PatchError("Request failed with status " + std::to_string(response.status()));
    }
    return response.read_all(MAX_CHUNK_INDEX_BYTES);
}

// The run's context as the range requests of one file share it: they may run on several
// threads at once, so each works on a copy, and what it received joins the context when done.
struct SharedContext {
    QueueRetryContext& context;
    std::mutex mutex;

    QueueRetryContext copy() {
        const std::lock_guard lock(mutex);
        return context;
    }
    void join(const QueueRetryContext& own) {
        const std::lock_guard lock(mutex);
        if (own.queue_token) context.queue_token = own.queue_token;
        if (own.session_ticket) context.session_ticket = own.session_ticket;
    }
};

// GETs of the file with a Range header, over the download's connections. A refusal of several
// ranges comes back as an answer without a body for the range reader to judge.
detail::RangeOpener range_opener(const DeltaTarget& target,
                                 const std::shared_ptr<ConnectionPool>& connections,
                                 SharedContext& shared, const LogSink& log) {
    return [&target, connections, &shared, &log](const std::string& range) {
        PreparedRequest request = target.file;
        set_header(request.headers, "Range", range);
        request.connections = connections;
        QueueRetryContext own = shared.copy();
        const bool several = range.find(',') != std::string::npos;
        try {
            auto response = std::make_shared<HttpResponse>(detail::open_with_queue(
                request, own, log, nullptr, several ? refuses_ranges : nullptr));
            capture_ticket(own, *response);
            shared.join(own);
            return detail::RangeAnswer{
                response->status(), response->header("Content-Type").value_or(""),
                response->header("Content-Range").value_or(""),
                [response](char* out, std::size_t size) { return response->read(out, size); }};
        } catch (const NetworkError& error) {
            shared.join(own);
            if (!several || !refuses_ranges(error)) throw;
            return detail::RangeAnswer{error.status(),
                                       find_header(error.headers(), "Content-Type").value_or(""),
                                       find_header(error.headers(), "Content-Range").value_or(""),
                                       {}};
        }
    };
}

// Keeps the chunks at the start of an earlier partial assembly that still match the index,
// cuts the file after the last of them and feeds them to whole. Returns the bytes kept.
std::uint64_t keep_verified_prefix(const fs::path& temporary, const ChunkIndex& index, Sha256& whole) {
    const std::uint64_t size = detail::usable_partial_size(temporary);
    if (size == 0) return 0;
    std::error_code ec;
    platform::File file = platform::File::open(temporary, platform::OpenMode::update_no_follow, ec);
    if (!file) return 0;
    std::vector<std::uint8_t> buffer(index.params.max_size);
    std::uint64_t kept = 0;
    for (const ChunkRecord& chunk : index.chunks) {
        if (chunk.offset + chunk.length > size) break;
        read_at(file, buffer.data(), chunk.length, chunk.offset, temporary);
        if (digest_of(buffer.data(), chunk.length) != chunk.sha256) break;
        whole.add(buffer.data(), chunk.length);
        kept += chunk.length;
    }
    if (kept < size && file.truncate(kept)) return 0;
    return kept;
}

}  // namespace

namespace detail {

RangeReader::RangeReader(std::string relative_path, std::vector<ByteRange> ranges,
                         std::uint64_t file_size, RangeOpener open, OnBreak on_break)
    : relative_path_(std::move(relative_path)),
      ranges_(std::move(ranges)),
      file_size_(file_size),
      requests_(ranges_, file_size_, std::move(open)),
      on_break_(std::move(on_break)) {}

void RangeReader::wrong(const std::string& why) const {
    throw PatchError("Range answer for " + relative_path_ + " is wrong: " + why);
}

void RangeReader::start() {
    if (!ranges_.empty()) open_batch();
}

void RangeReader::read(std::uint8_t* out, std::size_t size) {
    while (size > 0) {
        if (next_ >= ranges_.size()) wrong("more bytes asked than planned");
        const ByteRange& range = ranges_[next_];
        const std::uint64_t at = range.first + done_in_range_;
        try {
            position_at(at);
            if (!fill()) wrong("body ended early");
        } catch (const AnswerBroke& broke) {
            drop_broken_answer(broke.error);
            continue;  // asked for again from `at`
        }
        const std::uint64_t available = std::min(range.last, part_.last) - at + 1;
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(
            std::min<std::uint64_t>(size, available), buffer_.size() - buffer_at_));
        std::memcpy(out, buffer_.data() + buffer_at_, take);
        buffer_at_ += take;
        part_position_ += take;
        served_ += take;
        out += take;
        size -= take;
        done_in_range_ += take;
        if (range.first + done_in_range_ > range.last) {
            ++next_;
            done_in_range_ = 0;
        }
    }
}

// Makes the current part hold offset at as its next byte.
void RangeReader::position_at(std::uint64_t at) {
    for (;;) {
        if (!open_now_) open_batch();
        if (have_part_ && part_position_ <= at && at <= part_.last) {
            skip(at - part_position_);
            part_position_ = at;
            return;
        }
        if (have_part_ && part_position_ > at) wrong("a part starts past the bytes asked for");
        if (have_part_) {
            skip(part_.last - part_position_ + 1);
            have_part_ = false;
        }
        if (multipart_ && next_part()) continue;
        answer_ = RangeAnswer{};
        open_now_ = false;
        if (served_ == served_at_open_) wrong("it holds none of the bytes asked for");
    }
}

void RangeReader::open_batch() {
    answer_ = RangeAnswer{};  // the last answer's connection goes before the next one opens
    answer_ = requests_.open(next_, ranges_[next_].first + done_in_range_);
    open_now_ = true;
    served_at_open_ = served_;
    buffer_.clear();
    buffer_at_ = 0;
    multipart_ = false;
    have_part_ = false;
    if (answer_.status == 200) {  // the whole file: it serves this range and the ones after
        requests_.whole_file_answered();
        part_ = {0, file_size_ == 0 ? 0 : file_size_ - 1};
        part_position_ = 0;
        have_part_ = file_size_ > 0;
        return;
    }
    if (answer_.status != 206) {
        throw PatchError("File download failed with status " + std::to_string(answer_.status));
    }
    const std::string& type = answer_.content_type;
    std::string lower = type;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.rfind("multipart/byteranges", 0) == 0) {
        const auto at = lower.find("boundary=");
        if (at == std::string::npos) wrong("multipart answer without a boundary");
        boundary_ = type.substr(at + 9);
        if (const auto semicolon = boundary_.find(';'); semicolon != std::string::npos) boundary_.resize(semicolon);
        if (boundary_.size() >= 2 && boundary_.front() == '"' && boundary_.back() == '"') {
            boundary_ = boundary_.substr(1, boundary_.size() - 2);
        }
        if (boundary_.empty()) wrong("multipart answer without a boundary");
        multipart_ = true;
        if (!next_part()) wrong("multipart answer without parts");
        return;
    }
    const auto range = parse_content_range(answer_.content_range, file_size_);
    if (!range) wrong("missing or unusable Content-Range");
    part_ = *range;
    part_position_ = range->first;
    have_part_ = true;
}

// Reads the next part's headers; false at the closing boundary or the end of the body.
bool RangeReader::next_part() {
    std::string line;
    std::size_t read = 0;
    const std::string delimiter = "--" + boundary_;
    for (;;) {
        if (!read_line(line, read)) return false;
        if (line.empty()) continue;
        if (line == delimiter + "--") return false;
        if (line == delimiter) break;
        wrong("unexpected text between parts");
    }
    std::optional<ByteRange> range;
    for (;;) {
        if (!read_line(line, read)) wrong("part cut short");
        if (line.empty()) break;
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (name != "content-range") continue;
        std::string_view value(line);
        value.remove_prefix(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        range = parse_content_range(value, file_size_);
    }
    if (!range) wrong("part without a usable Content-Range");
    part_ = *range;
    part_position_ = range->first;
    have_part_ = true;
    return true;
}

void RangeReader::drop_broken_answer(const NetworkError& error) {
    answer_ = RangeAnswer{};
    open_now_ = false;
    multipart_ = false;
    have_part_ = false;
    buffer_.clear();
    buffer_at_ = 0;
    if (!on_break_) throw error;
    on_break_(error);
}

bool RangeReader::fill() {
    if (buffer_at_ < buffer_.size()) return true;
    buffer_.resize(RECEIVE_PIECE);
    std::size_t got = 0;
    try {
        got = answer_.read ? answer_.read(buffer_.data(), buffer_.size()) : 0;
    } catch (const NetworkError& error) {
        buffer_.clear();
        buffer_at_ = 0;
        if (!error.transient()) throw;
        throw AnswerBroke{error};
    }
    buffer_.resize(got);
    buffer_at_ = 0;
    received_ += got;
    return got > 0;
}

bool RangeReader::read_line(std::string& line, std::size_t& budget) {
    line.clear();
    for (;;) {
        if (!fill()) return false;
        const char c = buffer_[buffer_at_++];
        if (++budget > MAX_PART_HEADER_BYTES) wrong("part header too long");
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line.push_back(c);
    }
}

void RangeReader::skip(std::uint64_t size) {
    while (size > 0) {
        if (!fill()) wrong("body ended early");
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size() - buffer_at_));
        buffer_at_ += take;
        size -= take;
    }
}

}  // namespace detail

std::string file_url(const std::string& server_url, std::string_view relative_path,
                     std::string_view object) {
    const auto usable = [](std::string_view reference) {
        if (reference.empty() || reference.size() > 4096 || reference.starts_with("//"))
            return false;
        if (reference.starts_with('/')) reference.remove_prefix(1);
        for (std::size_t at = 0; at <= reference.size();) {
            const std::size_t end = std::min(reference.find('/', at), reference.size());
            const std::string_view part = reference.substr(at, end - at);
            if (part.empty() || part == "." || part == "..") return false;
            for (const char c : part) {
                const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                   (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                   c == '~';
                if (!plain) return false;
            }
            at = end + 1;
        }
        return true;
    };
    if (!usable(object)) return server_url + "/file?path=" + form_encode(relative_path);
    // Relative to the manifest, which lies at the server's root.
    return resolve_reference(
        server_url, object.starts_with('/') ? std::string(object) : "/" + std::string(object));
}

DeltaTarget make_delta_target(const std::string& server_url, const std::string& relative_path,
                              std::string file_sha256, std::string index_sha256,
                              const HttpHeaders& headers, fs::path destination,
                              std::string_view object) {
    DeltaTarget target;
    target.relative_path = relative_path;
    target.file =
        PreparedRequest{file_url(server_url, relative_path, object), "GET", headers, std::nullopt};
    target.index_url = resolve_reference(server_url, "/chunk-index/" + index_sha256);
    target.index_sha256 = std::move(index_sha256);
    target.file_sha256 = std::move(file_sha256);
    target.temporary = destination;
    target.temporary += ".tmp";
    target.destination = std::move(destination);
    return target;
}

bool is_chunk_index_digest(std::string_view text) {
    Sha256Digest ignored;
    return parse_sha256_hex(text, ignored);
}

DeltaResult delta_download(const DeltaTarget& target, QueueRetryContext& context, const LogSink& log) {
    const fs::path& temporary = target.temporary;
    try {
        // Lines come from more than one thread here; they reach the sink one at a time.
        std::mutex log_mutex;
        const LogSink serial_log = log ? LogSink([&](const std::string& line) {
            const std::lock_guard lock(log_mutex);
            log(line);
        })
                                       : LogSink();
        // The index travels while the old copy is chunked with the usual parameters; an index
        // made with others has the old copy chunked again.
        // The index and then the ranges go over one connection where the server keeps it open.
        const auto connections = std::make_shared<ConnectionPool>();
        std::future<std::string> index_answer =
            std::async(std::launch::async, [&] { return fetch_index(target, connections, context, serial_log); });
        platform::File old = open_regular(target.destination);
        std::optional<ChunkIndex> old_chunks;
        try {
            if (old) old_chunks = index_file(old, ChunkParams{}, false);
        } catch (...) {
            index_answer.wait();
            throw;
        }
        const ChunkIndex index = [&] {  // the index's bytes go once it is read
            const std::string index_bytes = index_answer.get();
            if (Sha256::of(index_bytes) != target.index_sha256) {
                throw PatchError("Chunk index of " + target.relative_path + " does not match its digest");
            }
            return read_chunk_index(index_bytes);
        }();
        if (to_hex(index.file_sha256) != target.file_sha256) {
            throw PatchError("Chunk index of " + target.relative_path + " describes another file");
        }

        // Chunks of the old copy, found by digest wherever they now stand.
        std::unordered_map<Sha256Digest, std::uint64_t, DigestHash> local;
        if (old_chunks && old_chunks->params != index.params) old_chunks = index_file(old, index.params, false);
        if (old_chunks) {
            local.reserve(old_chunks->chunks.size());
            for (const ChunkRecord& chunk : old_chunks->chunks) local.emplace(chunk.sha256, chunk.offset);
            old_chunks.reset();
        }

        Sha256 whole;
        const std::uint64_t kept = keep_verified_prefix(temporary, index, whole);
        detail::ReplacementFile out(target.destination, temporary, kept > 0);
        if (out.size() != kept) throw PatchError("Partial file of " + target.relative_path + " changed while it was read");

        std::size_t first = 0;
        while (first < index.chunks.size() && index.chunks[first].offset < kept) ++first;
        DeltaResult result;
        result.size = index.file_size;
        result.reused = kept;
        std::vector<detail::ByteRange> ranges;
        for (std::size_t i = first; i < index.chunks.size(); ++i) {
            const ChunkRecord& chunk = index.chunks[i];
            if (local.count(chunk.sha256) != 0) {
                result.reused += chunk.length;
                continue;
            }
            const std::uint64_t last = chunk.offset + chunk.length - 1;
            if (!ranges.empty() && ranges.back().last + 1 == chunk.offset) {
                ranges.back().last = last;
            } else {
                ranges.push_back({chunk.offset, last});
            }
        }
        const std::uint64_t planned = index.file_size - result.reused;
        if (log) {
            log("Downloading " + target.relative_path + " (delta): " + std::to_string(result.reused) +
                " bytes reused, " + std::to_string(planned) + " bytes to fetch...");
        }

        SharedContext shared{context, {}};
        // A connection that breaks in a range answer is asked again for the rest, on the usual
        // schedule and within the usual number of attempts for the file's ranges.
        int breaks = 0;
        detail::RangeReader stream(
            target.relative_path, std::move(ranges), index.file_size,
            range_opener(target, connections, shared, serial_log),
            [&breaks, &serial_log, cancel = context.cancel](const NetworkError& error) {
                detail::wait_before_retry(error, ++breaks, serial_log, cancel);
            });
        stream.start();
        detail::TransferMeter meter;
        meter.log = &serial_log;
        meter.transfers = context.transfers;
        meter.label = "Downloading " + target.relative_path;
        meter.total = planned;
        meter.begin(detail::now_seconds(), 0);

        // Three threads share the work, so that the network, the disk and the whole-file digest
        // each run at their own pace: one reads the ranges and checks every fetched chunk, this one
        // puts the file together in order from kept and fetched chunks and writes it, and one
        // hashes what was written. The pipes between them bound the memory this takes.
        Pipe<std::vector<std::uint8_t>> fetched(FETCH_AHEAD_BYTES);
        ThreadGuard fetcher([&] { fetched.close(); }, [&] {
            try {
                for (std::size_t i = first; i < index.chunks.size(); ++i) {
                    const ChunkRecord& chunk = index.chunks[i];
                    if (local.contains(chunk.sha256)) continue;
                    std::vector<std::uint8_t> bytes(chunk.length);
                    stream.read(bytes.data(), bytes.size());
                    if (digest_of(bytes.data(), bytes.size()) != chunk.sha256) {
                        throw PatchError("Range answer for " + target.relative_path +
                                         " does not match its chunk index at offset " + std::to_string(chunk.offset));
                    }
                    if (!fetched.push(std::move(bytes), chunk.length)) return;
                }
                fetched.close();
            } catch (...) {
                fetched.close(std::current_exception());
            }
        });
        Pipe<std::vector<std::uint8_t>> written(HASH_AHEAD_BYTES);
        Pipe<std::vector<std::uint8_t>> spare(std::numeric_limits<std::size_t>::max());
        std::string digest;
        ThreadGuard hasher([&] { written.close(); }, [&] {
            try {
                while (std::optional<std::vector<std::uint8_t>> batch = written.pop()) {
                    whole.add(batch->data(), batch->size());
                    spare.push(std::move(*batch), 0);
                }
                digest = whole.finish();
            } catch (...) {
            }
        });

        const std::size_t batch_limit = WRITE_BATCH_BYTES + index.params.max_size;
        const auto next_batch = [&] {
            std::vector<std::uint8_t> batch = spare.try_pop().value_or(std::vector<std::uint8_t>{});
            batch.clear();
            batch.reserve(batch_limit);
            return batch;
        };
        std::vector<std::uint8_t> batch = next_batch();
        const auto flush = [&] {
            out.write(batch.data(), batch.size());
            const std::size_t size = batch.size();
            written.push(std::move(batch), size);
            batch = next_batch();
        };
        std::uint64_t fetched_payload = 0;
        for (std::size_t i = first; i < index.chunks.size(); ++i) {
            const ChunkRecord& chunk = index.chunks[i];
            const std::size_t at = batch.size();
            batch.resize(at + chunk.length);
            if (const auto found = local.find(chunk.sha256); found != local.end()) {
                // Checked with the whole file below; the old copy was read moments ago.
                read_at(old, batch.data() + at, chunk.length, found->second, target.destination);
            } else {
                const std::optional<std::vector<std::uint8_t>> bytes = fetched.pop();
                if (!bytes) throw PatchError("Range answer for " + target.relative_path + " ended early");
                std::memcpy(batch.data() + at, bytes->data(), chunk.length);
                fetched_payload += chunk.length;
                meter.piece(fetched_payload, detail::now_seconds());
            }
            if (batch.size() >= WRITE_BATCH_BYTES) flush();
        }
        if (!batch.empty()) flush();
        fetcher.join();
        hasher.join();
        if (digest != target.file_sha256) {
            throw PatchError("Content of " + target.relative_path + " does not match the manifest's digest");
        }
        // Closed first: Windows refuses to replace a file this process still has open.
        (void)old.close();
        out.commit();
        meter.finish(fetched_payload, detail::now_seconds());
        result.fetched = stream.received();
        return result;
    } catch (const Cancelled&) {
        throw;  // a stopped run keeps what it assembled, as a killed one does
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

bool has_delta_source(const fs::path& local_root, const std::string& relative_path) {
    const fs::path local = local_path_of(local_root, relative_path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(local, ec);
    return !ec && fs::is_regular_file(status) && fs::file_size(local, ec) != 0 && !ec;
}

bool try_delta_download(const std::string& server_url, const HttpHeaders& headers,
                        const fs::path& local_root, const std::string& relative_path,
                        const fs::path& temporary, std::string_view file_sha256,
                        std::string_view index_sha256, std::string_view object,
                        QueueRetryContext& context, const LogSink& log, DeltaTotals& totals) {
    if (!is_chunk_index_digest(index_sha256) || !has_delta_source(local_root, relative_path)) return false;
    const fs::path local = local_path_of(local_root, relative_path);
    try {
        DeltaTarget target = make_delta_target(server_url, relative_path, std::string(file_sha256),
                                               std::string(index_sha256), headers, local, object);
        target.temporary = temporary;
        const DeltaResult result = delta_download(target, context, log);
        ++totals.files;
        totals.size += result.size;
        totals.fetched += result.fetched;
        return true;
    } catch (const Cancelled&) {
        throw;
    } catch (const std::exception& error) {
        if (log) log("Delta download of " + relative_path + " failed (" + error.what() + "); fetching the whole file.");
        return false;
    }
}

void write_delta_summary(const DeltaTotals& totals, const LogSink& log) {
    if (totals.files == 0 || !log) return;
    log("Delta downloads: fetched " + std::to_string(totals.fetched) + " bytes for " + std::to_string(totals.files) +
        " files of " + std::to_string(totals.size) + " bytes.");
}

}  // namespace patcher::engine
