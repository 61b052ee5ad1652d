#include "patcher_client/engine/delta.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "patcher_client/engine/chunk_index.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/sha256.hpp"
#include "patcher_client/engine/transfer_detail.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

// Longest multipart part header (or line) read before the answer counts as wrong.
constexpr std::size_t MAX_PART_HEADER_BYTES = 16 << 10;
constexpr std::size_t RECEIVE_PIECE = 256 << 10;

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

void capture_ticket(QueueRetryContext& context, const HttpResponse& response) {
    if (auto ticket = response.header("X-Patcher-Session"); ticket && !ticket->empty()) {
        context.session_ticket = std::move(*ticket);
    }
}

struct ByteRange {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
};

// "bytes <first>-<last>/<total>" (total may be "*").
std::optional<ByteRange> parse_content_range(std::string_view value, std::uint64_t file_size) {
    const auto space = value.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    std::string unit(value.substr(0, space));
    std::transform(unit.begin(), unit.end(), unit.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (unit != "bytes") return std::nullopt;
    value.remove_prefix(space + 1);
    ByteRange range;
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

[[noreturn]] void wrong_answer(const std::string& rel, const std::string& why) {
    throw PatchError("Range answer for " + rel + " is wrong: " + why);
}

// The bytes of a list of ranges of one file, in order, over as few requests as the server
// allows: up to MAX_RANGES_PER_REQUEST ranges per request (a multipart answer), one range per
// request once the server has answered several with the whole file. Parts that cover more than
// was asked (a server may merge ranges) are accepted; their extra bytes are skipped.
class RangeStream {
  public:
    RangeStream(const DeltaTarget& target, std::vector<ByteRange> ranges, std::uint64_t file_size,
                QueueRetryContext& context, const LogSink& log)
        : target_(target), ranges_(std::move(ranges)), file_size_(file_size), context_(context), log_(log) {}

    // Sends the first request now, so that its answer travels while local chunks are copied.
    void start() {
        if (!ranges_.empty()) open_batch();
    }

    // The next size bytes of the ranges.
    void read(std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            if (next_ >= ranges_.size()) wrong_answer(target_.relative_path, "more bytes asked than planned");
            const ByteRange& range = ranges_[next_];
            const std::uint64_t at = range.first + done_in_range_;
            position_at(at);
            const std::uint64_t available = std::min(range.last, part_.last) - at + 1;
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, available));
            read_body(out, take);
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

    // Body bytes received, multipart headers included.
    std::uint64_t received() const { return received_; }

  private:
    // Makes the current part hold offset at as its next byte.
    void position_at(std::uint64_t at) {
        for (;;) {
            if (!open_) open_batch();
            if (!open_) continue;  // the server ignored several ranges; asked again one by one
            if (have_part_ && part_position_ <= at && at <= part_.last) {
                skip(at - part_position_);
                part_position_ = at;
                return;
            }
            if (have_part_ && part_position_ > at) wrong_answer(target_.relative_path, "a part starts past the bytes asked for");
            if (have_part_) {
                skip(part_.last - part_position_ + 1);
                have_part_ = false;
            }
            if (multipart_ && next_part()) continue;
            response_.close();
            open_ = false;
            if (served_ == served_at_open_) wrong_answer(target_.relative_path, "it holds none of the bytes asked for");
        }
    }

    void open_batch() {
        const std::size_t limit = one_at_a_time_ ? 1 : MAX_RANGES_PER_REQUEST;
        std::string header = "bytes=";
        std::size_t count = 0;
        for (std::size_t i = next_; i < ranges_.size() && count < limit; ++i, ++count) {
            const std::uint64_t first = ranges_[i].first + (i == next_ ? done_in_range_ : 0);
            if (count > 0) header += ',';
            header += std::to_string(first) + "-" + std::to_string(ranges_[i].last);
        }
        PreparedRequest request = target_.file;
        set_header(request.headers, "Range", header);
        response_ = detail::open_with_queue(request, context_, log_);
        capture_ticket(context_, response_);
        open_ = true;
        served_at_open_ = served_;
        buffer_.clear();
        buffer_at_ = 0;
        multipart_ = false;
        have_part_ = false;
        if (response_.status() == 200) {
            if (count > 1) {  // several ranges not understood: ask for them one at a time
                response_.close();
                open_ = false;
                one_at_a_time_ = true;
                return;
            }
            part_ = {0, file_size_ == 0 ? 0 : file_size_ - 1};
            part_position_ = 0;
            have_part_ = file_size_ > 0;
            return;
        }
        if (response_.status() != 206) {
            throw PatchError("File download failed with status " + std::to_string(response_.status()));
        }
        const std::string type = response_.header("Content-Type").value_or("");
        std::string lower = type;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower.rfind("multipart/byteranges", 0) == 0) {
            const auto at = lower.find("boundary=");
            if (at == std::string::npos) wrong_answer(target_.relative_path, "multipart answer without a boundary");
            boundary_ = type.substr(at + 9);
            if (const auto semicolon = boundary_.find(';'); semicolon != std::string::npos) boundary_.resize(semicolon);
            if (boundary_.size() >= 2 && boundary_.front() == '"' && boundary_.back() == '"') {
                boundary_ = boundary_.substr(1, boundary_.size() - 2);
            }
            if (boundary_.empty()) wrong_answer(target_.relative_path, "multipart answer without a boundary");
            multipart_ = true;
            if (!next_part()) wrong_answer(target_.relative_path, "multipart answer without parts");
            return;
        }
        const auto range = parse_content_range(response_.header("Content-Range").value_or(""), file_size_);
        if (!range) wrong_answer(target_.relative_path, "missing or unusable Content-Range");
        part_ = *range;
        part_position_ = range->first;
        have_part_ = true;
    }

    // Reads the next part's headers; false at the closing boundary or the end of the body.
    bool next_part() {
        std::string line;
        std::size_t read = 0;
        const std::string delimiter = "--" + boundary_;
        for (;;) {
            if (!read_line(line, read)) return false;
            if (line.empty()) continue;
            if (line == delimiter + "--") return false;
            if (line == delimiter) break;
            wrong_answer(target_.relative_path, "unexpected text between parts");
        }
        std::optional<ByteRange> range;
        for (;;) {
            if (!read_line(line, read)) wrong_answer(target_.relative_path, "part cut short");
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
        if (!range) wrong_answer(target_.relative_path, "part without a usable Content-Range");
        part_ = *range;
        part_position_ = range->first;
        have_part_ = true;
        return true;
    }

    bool fill() {
        if (buffer_at_ < buffer_.size()) return true;
        buffer_.resize(RECEIVE_PIECE);
        const std::size_t got = response_.read(buffer_.data(), buffer_.size());
        buffer_.resize(got);
        buffer_at_ = 0;
        received_ += got;
        return got > 0;
    }

    bool read_line(std::string& line, std::size_t& budget) {
        line.clear();
        for (;;) {
            if (!fill()) return false;
            const char c = buffer_[buffer_at_++];
            if (++budget > MAX_PART_HEADER_BYTES) wrong_answer(target_.relative_path, "part header too long");
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                return true;
            }
            line.push_back(c);
        }
    }

    void read_body(std::uint8_t* out, std::size_t size) {
        while (size > 0) {
            if (!fill()) wrong_answer(target_.relative_path, "body ended early");
            const std::size_t take = std::min(size, buffer_.size() - buffer_at_);
            std::memcpy(out, buffer_.data() + buffer_at_, take);
            buffer_at_ += take;
            out += take;
            size -= take;
        }
    }

    void skip(std::uint64_t size) {
        while (size > 0) {
            if (!fill()) wrong_answer(target_.relative_path, "body ended early");
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(size, buffer_.size() - buffer_at_));
            buffer_at_ += take;
            size -= take;
        }
    }

    const DeltaTarget& target_;
    std::vector<ByteRange> ranges_;
    std::uint64_t file_size_;
    QueueRetryContext& context_;
    const LogSink& log_;

    std::size_t next_ = 0;              // range whose bytes come next
    std::uint64_t done_in_range_ = 0;   // of it, bytes already read
    bool one_at_a_time_ = false;
    HttpResponse response_;
    bool open_ = false;
    bool multipart_ = false;
    std::string boundary_;
    bool have_part_ = false;
    ByteRange part_;
    std::uint64_t part_position_ = 0;  // file offset of the part's next body byte
    std::vector<char> buffer_;
    std::size_t buffer_at_ = 0;
    std::uint64_t received_ = 0;
    std::uint64_t served_ = 0;
    std::uint64_t served_at_open_ = 0;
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

std::string fetch_index(const DeltaTarget& target, QueueRetryContext& context, const LogSink& log) {
    PreparedRequest request{target.index_url, "GET", target.file.headers, std::nullopt};
    remove_header(request.headers, "Range");
    HttpResponse response = detail::open_with_queue(request, context, log);
    capture_ticket(context, response);
    if (response.status() != 200) {
        throw PatchError("Request failed with status " + std::to_string(response.status()));
    }
    return response.read_all(MAX_CHUNK_INDEX_BYTES);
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

DeltaTarget make_delta_target(const std::string& server_url, const std::string& relative_path,
                              std::string file_sha256, std::string index_sha256, const HttpHeaders& headers,
                              fs::path destination) {
    DeltaTarget target;
    target.relative_path = relative_path;
    target.file = PreparedRequest{server_url + "/file?path=" + form_encode(relative_path), "GET", headers, std::nullopt};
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
        const std::string index_bytes = fetch_index(target, context, log);
        if (Sha256::of(index_bytes) != target.index_sha256) {
            throw PatchError("Chunk index of " + target.relative_path + " does not match its digest");
        }
        const ChunkIndex index = read_chunk_index(index_bytes);
        if (to_hex(index.file_sha256) != target.file_sha256) {
            throw PatchError("Chunk index of " + target.relative_path + " describes another file");
        }

        // Chunks of the old copy, found by digest wherever they now stand.
        platform::File old = open_regular(target.destination);
        std::unordered_map<Sha256Digest, std::uint64_t, DigestHash> local;
        if (old) {
            for (const ChunkRecord& chunk : index_file(old, index.params, false).chunks) {
                local.emplace(chunk.sha256, chunk.offset);
            }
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
        std::vector<ByteRange> ranges;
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

        RangeStream stream(target, std::move(ranges), index.file_size, context, log);
        stream.start();
        detail::TransferMeter meter;
        meter.log = &log;
        meter.label = "Downloading " + target.relative_path;
        meter.total = planned;
        meter.begin(detail::now_seconds(), 0);
        std::vector<std::uint8_t> buffer(index.params.max_size);
        std::uint64_t fetched_payload = 0;
        for (std::size_t i = first; i < index.chunks.size(); ++i) {
            const ChunkRecord& chunk = index.chunks[i];
            const auto found = local.find(chunk.sha256);
            if (found != local.end()) {
                // Checked with the whole file below; the old copy was read moments ago.
                read_at(old, buffer.data(), chunk.length, found->second, target.destination);
            } else {
                stream.read(buffer.data(), chunk.length);
                if (digest_of(buffer.data(), chunk.length) != chunk.sha256) {
                    throw PatchError("Range answer for " + target.relative_path +
                                     " does not match its chunk index at offset " + std::to_string(chunk.offset));
                }
                fetched_payload += chunk.length;
                meter.piece(fetched_payload, detail::now_seconds());
            }
            out.write(buffer.data(), chunk.length);
            whole.add(buffer.data(), chunk.length);
        }
        if (whole.finish() != target.file_sha256) {
            throw PatchError("Content of " + target.relative_path + " does not match the manifest's digest");
        }
        // Closed first: Windows refuses to replace a file this process still has open.
        (void)old.close();
        out.commit();
        meter.finish(fetched_payload, detail::now_seconds());
        result.fetched = stream.received();
        return result;
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

bool try_delta_download(const std::string& server_url, const HttpHeaders& headers, const fs::path& local_root,
                        const std::string& relative_path, const fs::path& temporary, std::string_view file_sha256,
                        std::string_view index_sha256, QueueRetryContext& context, const LogSink& log,
                        DeltaTotals& totals) {
    if (!is_chunk_index_digest(index_sha256)) return false;
    const fs::path local = local_path_of(local_root, relative_path);
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(local, ec);
    if (ec || !fs::is_regular_file(status) || fs::file_size(local, ec) == 0 || ec) return false;
    try {
        DeltaTarget target =
            make_delta_target(server_url, relative_path, std::string(file_sha256), std::string(index_sha256), headers, local);
        target.temporary = temporary;
        const DeltaResult result = delta_download(target, context, log);
        ++totals.files;
        totals.size += result.size;
        totals.fetched += result.fetched;
        return true;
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
