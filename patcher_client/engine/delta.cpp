#include "patcher_client/engine/delta.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "patcher_client/engine/delta_plan.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/local_chunks.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/pipe.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/range_reader.hpp"
#include "patcher_client/engine/transfer_detail.hpp"
#include "patcher_client/format/chunk_index.hpp"
#include "patcher_client/format/sha256.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {
namespace {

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
        if (got == 0)
            throw PatchError("File changed while it was read: " + platform::utf8_of(path));
        out += got;
        size -= got;
        offset += got;
    }
}

using format::ChunkIndex;
using format::ChunkRecord;
using format::Sha256;
using format::Sha256Digest;
using Bytes = std::vector<std::uint8_t>;

// An error answer to a request for several ranges that may be a refusal of them (judged by
// detail::refuses_several_ranges): a 416, or a 5xx that is not the queue's busy answer (a cache
// that failed to fetch several ranges, not a busy server to wait for).
bool refuses_ranges(const NetworkError& error) {
    const bool queued = find_header(error.headers(), "X-Patcher-Queue-Token") ||
                        find_header(error.headers(), "X-Patcher-Queue-Position");
    return error.status() == 416 || (error.status() >= 500 && !queued);
}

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

std::string fetch_index(const DeltaTarget& target,
                        const std::shared_ptr<ConnectionPool>& connections,
                        QueueRetryContext& context, const LogSink& log) {
    PreparedRequest request{target.index_url, "GET", target.file.headers, std::nullopt};
    remove_header(request.headers, "Range");
    request.connections = connections;
    HttpResponse response = detail::open_with_queue(request, context, log);
    detail::capture_ticket(context, response);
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
            detail::capture_ticket(own, *response);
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
std::uint64_t keep_verified_prefix(const fs::path& temporary, const ChunkIndex& index,
                                   Sha256& whole) {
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
        if (Sha256::of(buffer.data(), chunk.length) != chunk.sha256) break;
        whole.add(buffer.data(), chunk.length);
        kept += chunk.length;
    }
    if (kept < size && file.truncate(kept)) return 0;
    return kept;
}

// The new file's index, checked against the manifest, and what the old copy offers.
struct Sources {
    ChunkIndex index;
    platform::File old;  // open while its chunks are copied
    LocalChunks local;
};

ChunkIndex checked_index(const DeltaTarget& target, const std::string& bytes) {
    if (format::sha256_hex(bytes) != target.index_sha256) {
        throw PatchError("Chunk index of " + target.relative_path + " does not match its digest");
    }
    ChunkIndex index;
    try {
        index = format::read_chunk_index(bytes);
    } catch (const format::ChunkIndexError& error) {
        throw PatchError(error.what());  // a bad index from the server, as any bad bytes from it
    }
    if (format::to_hex(index.file_sha256) != target.file_sha256) {
        throw PatchError("Chunk index of " + target.relative_path + " describes another file");
    }
    return index;
}

Sources read_sources(const DeltaTarget& target, const std::shared_ptr<ConnectionPool>& connections,
                     QueueRetryContext& context, const LogSink& log) {
    // The index travels while the old copy is chunked with the usual parameters; an index
    // made with others has the old copy chunked again.
    std::future<std::string> index_answer = std::async(
        std::launch::async, [&] { return fetch_index(target, connections, context, log); });
    Sources sources;
    sources.old = open_regular(target.destination);
    std::optional<ChunkIndex> old_chunks;
    try {
        if (sources.old) old_chunks = index_file(sources.old, format::ChunkParams{}, false);
    } catch (...) {
        index_answer.wait();
        throw;
    }
    sources.index = checked_index(target, index_answer.get());  // its bytes go once it is read
    if (old_chunks && old_chunks->params != sources.index.params) {
        old_chunks = index_file(sources.old, sources.index.params, false);
    }
    // Chunks of the old copy, found by digest wherever they now stand.
    if (old_chunks) sources.local = local_chunks_of(*old_chunks);
    return sources;
}

// The fetcher's part: reads the ranges and checks every fetched chunk against the index.
void fetch_chunks(const DeltaTarget& target, const Sources& sources, std::size_t first_chunk,
                  detail::RangeReader& stream, detail::Pipe<Bytes>& fetched) {
    try {
        for (std::size_t i = first_chunk; i < sources.index.chunks.size(); ++i) {
            const ChunkRecord& chunk = sources.index.chunks[i];
            if (sources.local.contains(chunk.sha256)) continue;
            Bytes bytes(chunk.length);
            stream.read(bytes.data(), bytes.size());
            if (Sha256::of(bytes.data(), bytes.size()) != chunk.sha256) {
                throw PatchError("Range answer for " + target.relative_path +
                                 " does not match its chunk index at offset " +
                                 std::to_string(chunk.offset));
            }
            if (!fetched.push(std::move(bytes), chunk.length)) return;
        }
        fetched.close();
    } catch (...) {
        fetched.close(std::current_exception());
    }
}

// The hasher's part: the whole-file digest of what was written; nothing when it failed.
void hash_written(detail::Pipe<Bytes>& written, detail::Pipe<Bytes>& spare, Sha256& whole,
                  std::optional<Sha256Digest>& digest) {
    try {
        while (std::optional<Bytes> batch = written.pop()) {
            whole.add(batch->data(), batch->size());
            spare.push(std::move(*batch), 0);
        }
        digest = whole.finish();
    } catch (...) {
    }
}

// The writer's part: the file in order from old and fetched chunks, in batches of about
// WRITE_BATCH_BYTES that go on to the hasher. Returns the fetched bytes written.
std::uint64_t write_in_order(const DeltaTarget& target, const Sources& sources,
                             std::size_t first_chunk, detail::ReplacementFile& out,
                             detail::Pipe<Bytes>& fetched, detail::Pipe<Bytes>& written,
                             detail::Pipe<Bytes>& spare, detail::TransferMeter& meter,
                             const Clock& clock) {
    const std::size_t batch_limit = WRITE_BATCH_BYTES + sources.index.params.max_size;
    const auto next_batch = [&] {
        Bytes batch = spare.try_pop().value_or(Bytes{});
        batch.clear();
        batch.reserve(batch_limit);
        return batch;
    };
    Bytes batch = next_batch();
    const auto flush = [&] {
        out.write(batch.data(), batch.size());
        const std::size_t size = batch.size();
        written.push(std::move(batch), size);
        batch = next_batch();
    };
    std::uint64_t fetched_payload = 0;
    for (std::size_t i = first_chunk; i < sources.index.chunks.size(); ++i) {
        const ChunkRecord& chunk = sources.index.chunks[i];
        const std::size_t at = batch.size();
        batch.resize(at + chunk.length);
        if (const auto found = sources.local.find(chunk.sha256); found != sources.local.end()) {
            // Checked with the whole file below; the old copy was read moments ago.
            read_at(sources.old, batch.data() + at, chunk.length, found->second,
                    target.destination);
        } else {
            const std::optional<Bytes> bytes = fetched.pop();
            if (!bytes) {
                throw PatchError("Range answer for " + target.relative_path + " ended early");
            }
            std::memcpy(batch.data() + at, bytes->data(), chunk.length);
            fetched_payload += chunk.length;
            meter.piece(fetched_payload, detail::now_seconds(clock));
        }
        if (batch.size() >= WRITE_BATCH_BYTES) flush();
    }
    if (!batch.empty()) flush();
    return fetched_payload;
}

struct Assembled {
    std::optional<Sha256Digest> digest;  // of the whole file; nothing when hashing failed
    std::uint64_t fetched_payload = 0;
};

// Three threads share the work, so that the network, the disk and the whole-file digest each
// run at their own pace: one reads the ranges and checks every fetched chunk, this one puts the
// file together in order from kept and fetched chunks and writes it, and one hashes what was
// written. The pipes between them bound the memory this takes.
Assembled assemble(const DeltaTarget& target, const Sources& sources, std::size_t first_chunk,
                   detail::RangeReader& stream, detail::ReplacementFile& out, Sha256& whole,
                   detail::TransferMeter& meter, const Clock& clock) {
    detail::Pipe<Bytes> fetched(FETCH_AHEAD_BYTES);
    detail::ThreadGuard fetcher(
        [&] { fetched.close(); },
        [&] { fetch_chunks(target, sources, first_chunk, stream, fetched); });
    detail::Pipe<Bytes> written(HASH_AHEAD_BYTES);
    detail::Pipe<Bytes> spare(std::numeric_limits<std::size_t>::max());
    Assembled assembled;
    detail::ThreadGuard hasher([&] { written.close(); },
                               [&] { hash_written(written, spare, whole, assembled.digest); });
    assembled.fetched_payload =
        write_in_order(target, sources, first_chunk, out, fetched, written, spare, meter, clock);
    fetcher.join();
    hasher.join();
    return assembled;
}

}  // namespace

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

DeltaResult delta_download(const DeltaTarget& target, QueueRetryContext& context,
                           const LogSink& log) {
    const fs::path& temporary = target.temporary;
    try {
        // Lines come from more than one thread here; they reach the sink one at a time.
        std::mutex log_mutex;
        const LogSink serial_log = log ? LogSink([&](const std::string& line) {
            const std::lock_guard lock(log_mutex);
            log(line);
        })
                                       : LogSink();
        // The index and then the ranges go over one connection where the server keeps it open.
        const auto connections = std::make_shared<ConnectionPool>();
        Sources sources = read_sources(target, connections, context, serial_log);

        Sha256 whole;
        const std::uint64_t kept = keep_verified_prefix(temporary, sources.index, whole);
        detail::ReplacementFile out(target.destination, temporary, kept > 0);
        if (out.size() != kept) {
            throw PatchError("Partial file of " + target.relative_path +
                             " changed while it was read");
        }
        detail::DeltaPlan plan = detail::plan_delta(sources.index, sources.local, kept);
        if (log) {
            log("Downloading " + target.relative_path + " (delta): " + std::to_string(plan.reused) +
                " bytes reused, " + std::to_string(plan.to_fetch) + " bytes to fetch...");
        }

        SharedContext shared{context, {}};
        // A connection that breaks in a range answer is asked again for the rest, on the usual
        // schedule and within the usual number of attempts for the file's ranges.
        int breaks = 0;
        detail::RangeReader stream(
            target.relative_path, std::move(plan.ranges), sources.index.file_size,
            range_opener(target, connections, shared, serial_log),
            [&breaks, &serial_log, &context](const NetworkError& error) {
                detail::wait_before_retry(error, ++breaks, serial_log, context);
            });
        stream.start();
        detail::TransferMeter meter;
        meter.log = &serial_log;
        meter.transfers = context.transfers;
        meter.label = "Downloading " + target.relative_path;
        meter.total = plan.to_fetch;
        meter.begin(detail::now_seconds(context.clock), 0);

        const Assembled assembled =
            assemble(target, sources, plan.first_chunk, stream, out, whole, meter, context.clock);
        if (!assembled.digest || format::to_hex(*assembled.digest) != target.file_sha256) {
            throw PatchError("Content of " + target.relative_path +
                             " does not match the manifest's digest");
        }
        // Closed first: Windows refuses to replace a file this process still has open.
        (void)sources.old.close();
        out.commit();
        meter.finish(assembled.fetched_payload, detail::now_seconds(context.clock));
        return DeltaResult{sources.index.file_size, plan.reused, stream.received()};
    } catch (const Cancelled&) {
        throw;  // a stopped run keeps what it assembled, as a killed one does
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

bool takes_delta_path(const fs::path& local_root, const std::string& relative_path,
                      std::string_view index_sha256) {
    if (!format::is_sha256_hex(index_sha256)) return false;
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
    if (!takes_delta_path(local_root, relative_path, index_sha256)) return false;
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
        if (log)
            log("Delta download of " + relative_path + " failed (" + error.what() +
                "); fetching the whole file.");
        return false;
    }
}

void write_delta_summary(const DeltaTotals& totals, const LogSink& log) {
    if (totals.files == 0 || !log) return;
    log("Delta downloads: fetched " + std::to_string(totals.fetched) + " bytes for " +
        std::to_string(totals.files) + " files of " + std::to_string(totals.size) + " bytes.");
}

}  // namespace patcher::engine
