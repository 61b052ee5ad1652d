#include "patcher_client/engine/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/bundle_download.hpp"
#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/delta_jobs.hpp"
#include "patcher_client/engine/digest_cache.hpp"
#include "patcher_client/engine/disk_room.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/manifest_fetch.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/rate_limit.hpp"
#include "patcher_client/engine/runs_detail.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "patcher_client/engine/transfer.hpp"
#include "patcher_client/engine/work_queue.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace patcher::engine {
namespace detail {

std::string bundle_request_body(const std::vector<std::string_view>& paths) {
    std::string body = "{\"files\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) body += ", ";
        body += json(std::string(paths[i])).dump(-1, ' ', true);
    }
    body += "]}";
    return body;
}

}  // namespace detail

namespace {

using detail::FilteredManifest;
using detail::KeptEntry;

constexpr std::string_view BUNDLE_FILE_NAME = "_patch_bundle.zip";
constexpr std::string_view BUNDLE_LABEL = "Downloading bundle";
// Bytes of a streamed bundle's members that may be written but not yet in place at a moment.
constexpr std::uint64_t BUNDLE_WRITES_IN_FLIGHT = 8u << 20;

void write(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

// The manifest, fetched (or reused after a 304, manifest_fetch.hpp) and read in one streaming
// pass; once it is accepted it is kept for the next run, and its text is dropped before the run
// goes on. The patcher's own files leave it as excluded paths do. With a signed release, no
// more than the signed size is read, and the text, fetched or reused, is read only once its size
// and SHA-256 are the signed ones; the excluded entries are then kept apart, for bundle members.
FilteredManifest fetch_manifest(const std::string& server_url, const HttpHeaders& headers,
                                QueueRetryContext& context, const LogSink& log,
                                const OwnFiles& own_files, const fs::path& local_root,
                                const detail::SignedRelease* release = nullptr) {
    const std::string url = resolve_reference(server_url, "/manifest");
    std::size_t limit = MAX_JSON_REPLY_BYTES;
    if (release != nullptr) {
        const std::uint64_t signed_size = release->release().manifest_size;
        if (signed_size > MAX_JSON_REPLY_BYTES) {
            throw PatchError("The signed manifest is larger than the " +
                             std::to_string(MAX_JSON_REPLY_BYTES) + " bytes a run reads");
        }
        limit = static_cast<std::size_t>(signed_size);
    }
    FilteredManifest manifest;
    {
        ManifestText text;
        try {
            text = fetch_manifest_text(url, headers, context, log, local_root, limit);
            if (release != nullptr && !release->matches_manifest(text.text)) {
                // A kept copy that is not the signed one is never used: the manifest once more.
                if (text.reused) {
                    text =
                        fetch_manifest_text(url, headers, context, log, local_root, limit, false);
                }
                release->check_manifest(text.text);
            }
        } catch (const ReplyTooLarge&) {
            if (release == nullptr) throw;
            throw PatchError("The manifest is larger than its signed size of " +
                             std::to_string(limit) + " bytes");
        }
        manifest = detail::read_manifest(text.text, url, release != nullptr);
        keep_manifest(local_root, text);
    }
    if (!own_files.empty()) {
        std::erase_if(manifest.kept, [&](const KeptEntry& entry) {
            return own_files.holds(manifest.path(entry));
        });
    }
    return manifest;
}

// The run's manifest: with trusted keys, only the one the signed release names, and that
// release is then recorded as the folder's newest.
FilteredManifest fetch_run_manifest(const std::string& server_url, const HttpHeaders& headers,
                                    const fs::path& local_root, QueueRetryContext& context,
                                    const LogSink& log, const RunOptions& options) {
    if (options.trusted_keys.empty())
        return fetch_manifest(server_url, headers, context, log, options.own_files, local_root);
    const detail::SignedRelease release = detail::SignedRelease::fetch(
        server_url, headers, local_root, options.trusted_keys, context, log);
    FilteredManifest manifest =
        fetch_manifest(server_url, headers, context, log, options.own_files, local_root, &release);
    release.accept(local_root, options.trusted_keys);
    return manifest;
}

using DigestsByName = std::unordered_map<std::string, std::string_view>;

// The digests of entries by the local form of their paths, the form extracted members are
// named in; a later entry of the same name wins.
void add_digests(DigestsByName& digests, const FilteredManifest& manifest,
                 const std::vector<KeptEntry>& entries) {
    for (const KeptEntry& entry : entries) {
        digests.insert_or_assign(local_form_of(manifest.path(entry)),
                                 manifest.expected_digest(entry));
    }
}

// With a signed release every file member of a bundle is one the signed manifest lists (or one
// of the patcher's own files, which are never written): otherwise ContentError before anything
// is written.
// The name a member is written under: its safe components joined with "/".
std::string safe_name_of(std::string_view member_name) {
    std::string name;
    for (const std::string& part : detail::safe_member_components(member_name)) {
        if (!name.empty()) name += '/';
        name += part;
    }
    return name;
}

void require_listed_members(const Bundle& bundle,
                            const std::function<bool(const std::string&)>& listed) {
    for (const BundleMember& member : bundle.members()) {
        if (member.is_directory) continue;
        const std::string name = safe_name_of(member.name);
        if (!listed(name)) {
            throw ContentError("The bundle holds " + name +
                               ", which the signed manifest does not list");
        }
    }
}

// Bundle members that name one of the patcher's own files are left unwritten, each with a line.
std::function<bool(const std::string&)> own_file_members(const OwnFiles& own_files,
                                                         const LogSink& log) {
    if (own_files.empty()) return {};
    return [&own_files, &log](const std::string& name) {
        if (!own_files.holds(name)) return false;
        write(log, "Keeping the patcher's own file " + name);
        return true;
    };
}

// The label of a file's transfer lines: its relative path without trailing dots.
std::string transfer_label(std::string_view rel) {
    while (rel.ends_with('.')) rel.remove_suffix(1);
    return "Downloading " + std::string(rel);
}

HttpHeaders token_headers(const std::string& token) {
    HttpHeaders headers;
    if (!token.empty()) headers.push_back({"X-Patcher-Token", token});
    return headers;
}

// Which file a path leads to, links followed; nullopt when there is none.
using platform::FileIdentity;
std::optional<FileIdentity> identity_of(const fs::path& file) {
    std::error_code ec;
    const std::optional<platform::FileInfo> info = platform::status(file, ec);
    if (!info) return std::nullopt;
    return info->identity;
}

// Missing, not a regular file, unreadable or different: all mean "fetch it". A file whose size
// differs from the manifest's "size" is different without reading it, and so is one whose digest
// the cache still holds (cache: the run's, with the entry's position in the kept list); every
// file read is recorded there.
bool is_up_to_date(const fs::path& local_root, std::string_view rel, std::string_view digest,
                   std::optional<std::uint64_t> size, const Cancellation* cancel,
                   detail::DigestCache* cache = nullptr, std::size_t position = 0) {
    throw_if_cancelled(cancel);
    const fs::path file = local_path_of(local_root, rel);
    std::error_code ec;
    const std::optional<platform::FileInfo> info = platform::status(file, ec);
    if (!info || !info->regular) return false;
    if (size && info->size != *size) return false;
    const std::string name = cache ? local_form_of(rel) : std::string();
    if (cache) {
        if (const std::optional<bool> known = cache->matches(position, name, *info, digest)) {
            return *known;
        }
    }
    try {
        const detail::HashedFile hashed = detail::hash_file(file, cancel);
        if (cache) cache->hashed(position, name, hashed.info, hashed.sha256);
        return hashed.sha256 == digest;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// The up-to-date tests of the kept entries, run ahead on other cores in manifest order. Only
// a window of them is queued at a time, so that memory does not grow with the manifest. Small
// files go in batches (up to 256 files or 1 MiB by their sizes; a file without one goes alone):
// a file the digest cache knows costs a status call, far less than handing it to a thread.
// take() is called with rising indexes; a stop request ends the batch it reaches.
class UpToDateTests {
  public:
    UpToDateTests(const fs::path& local_root, const FilteredManifest& manifest,
                  const Cancellation* cancel, detail::DigestCache& cache)
        : local_root_(local_root), manifest_(manifest), cancel_(cancel), cache_(cache) {}

    bool take(std::size_t index) {
        constexpr std::size_t AHEAD = 4096;
        while (added_ < manifest_.kept.size() && added_ < index + AHEAD) add_batch();
        while (index >= batch_begin_ + batch_.size()) {
            batch_begin_ = starts_.front();
            starts_.pop_front();
            batch_ = queue_.take(taken_++);
        }
        return batch_[index - batch_begin_] != 0;
    }

  private:
    static constexpr std::size_t BATCH_FILES = 256;
    static constexpr std::uint64_t BATCH_BYTES = std::uint64_t{1} << 20;

    void add_batch() {
        const std::size_t first = added_;
        std::uint64_t bytes = 0;
        do {
            const std::optional<std::uint64_t> size = manifest_.size(manifest_.kept[added_]);
            bytes += size ? *size : BATCH_BYTES;
            ++added_;
        } while (added_ < manifest_.kept.size() && added_ - first < BATCH_FILES &&
                 bytes < BATCH_BYTES);
        starts_.push_back(first);
        queue_.add([this, first, end = added_] {
            std::vector<char> up(end - first);
            for (std::size_t i = first; i < end; ++i) {
                const KeptEntry& kept = manifest_.kept[i];
                up[i - first] = is_up_to_date(local_root_, manifest_.path(kept),
                                              manifest_.expected_digest(kept), manifest_.size(kept),
                                              cancel_, &cache_, i);
            }
            return up;
        });
    }

    const fs::path& local_root_;
    const FilteredManifest& manifest_;
    const Cancellation* cancel_;
    detail::DigestCache& cache_;
    std::size_t added_ = 0;
    std::deque<std::size_t> starts_;  // first index of each batch not yet taken
    std::size_t taken_ = 0;           // batches taken
    std::size_t batch_begin_ = 0;
    std::vector<char> batch_;  // the results of the batch last taken
    detail::WorkQueue<std::vector<char>>
        queue_;  // last: its workers stop before the rest goes away
};

// The run's digest cache, written when the run ends, however it ends: what was hashed or
// verified before a failure or a stop is as true as what a whole run learns. Declared before
// anything that records into it, so that it is saved after they are done.
class RunDigests {
  public:
    RunDigests(const fs::path& local_root, const FilteredManifest& manifest, bool verify)
        : cache_(local_root, verify), manifest_(manifest) {}
    RunDigests(const RunDigests&) = delete;
    RunDigests& operator=(const RunDigests&) = delete;
    ~RunDigests() {
        cache_.save(manifest_.kept.size(), [this](std::size_t i) {
            return local_form_of(manifest_.path(manifest_.kept[i]));
        });
    }

    detail::DigestCache& cache() { return cache_; }
    // The file the run installed for the kept entry at position, checked against digest.
    void written(std::size_t position, const fs::path& file, std::string_view digest) {
        cache_.written(position, local_form_of(manifest_.path(manifest_.kept[position])), file,
                       digest);
    }

  private:
    detail::DigestCache cache_;
    const FilteredManifest& manifest_;
};

// Opens and extracts the bundle file, runs `after` on the written names, and removes the
// bundle file whatever happened (a failure to remove it is ignored).
template <typename OnOpen, typename AfterExtract>
std::vector<std::string> apply_bundle(const fs::path& bundle_file, const fs::path& local_root,
                                      OnOpen on_open, const ExtractOptions& options,
                                      AfterExtract after) {
    auto remove_bundle = [&] {
        std::error_code ignored;
        fs::remove(bundle_file, ignored);
    };
    std::vector<std::string> written;
    try {
        const Bundle bundle = Bundle::open(bundle_file);
        on_open(bundle);
        written = bundle.extract_to(local_root, options);
        after(written);
    } catch (...) {
        remove_bundle();
        throw;
    }
    remove_bundle();
    return written;
}

// The sweep keeps the patcher's own files beside the kept set.
KeptSet with_own_files(KeptSet kept, const OwnFiles& own_files) {
    kept.insert(own_files.paths().begin(), own_files.paths().end());
    return kept;
}

// Files that stand where a folder must go for a path the run writes ("Data/sound" when
// "Data/sound/a.ogg" is new). With the sweep asked for, one that the run neither lists nor
// excludes is deleted first, with the sweep's line, and counted with the sweep's deletions;
// any other fails the run with a line that names it. Each folder is looked at once.
class FoldersInTheWay {
  public:
    FoldersInTheWay(const fs::path& local_root, bool delete_extraneous,
                    std::function<bool(const std::string&)> listed, std::string_view notice,
                    const LogSink& log)
        : local_root_(local_root),
          delete_(delete_extraneous),
          listed_(std::move(listed)),
          notice_(notice),
          log_(log) {}

    // rel in its local form (local_form_of).
    void clear_for(const std::string& rel) {
        for (std::size_t slash = rel.find('/'); slash != std::string::npos;
             slash = rel.find('/', slash + 1)) {
            std::string folder = rel.substr(0, slash);
            if (folders_.contains(folder)) continue;
            const fs::path path = local_path_of(local_root_, folder);
            std::error_code ec;
            const std::optional<platform::FileInfo> own = platform::link_status(path, ec);
            if (!own) return;  // missing: this one and those below are created as needed
            const std::optional<platform::FileInfo> led =
                own->link ? platform::status(path, ec) : own;
            if (led && led->directory) {  // a folder, or a link to one the player made
                folders_.insert(std::move(folder));
                continue;
            }
            if (!delete_ || listed_(folder) || is_excluded_relative_path(folder)) {
                throw PatchError("Cannot create the folder for " + rel + ": the local file " +
                                 folder + " is in the way");
            }
            write(log_, notice_ + folder);
            if (const std::error_code error = platform::remove_file(path)) {
                throw PatchError("Cannot create the folder for " + rel + ": failed to delete " +
                                 folder + ": " + error.message());
            }
            ++deleted_;
            return;
        }
    }

    std::size_t deleted() const { return deleted_; }

  private:
    const fs::path& local_root_;
    bool delete_;
    std::function<bool(const std::string&)> listed_;
    std::string notice_;
    const LogSink& log_;
    std::unordered_set<std::string> folders_;
    std::size_t deleted_ = 0;
};

std::optional<std::size_t> sweep_if(bool delete_extraneous, const fs::path& local_root,
                                    const KeptSet& kept, std::string_view notice,
                                    const LogSink& log, const OwnFiles& own_files) {
    if (!delete_extraneous) return std::nullopt;
    return sweep_extraneous_files(local_root, with_own_files(kept, own_files), notice, log);
}

// The kept set is built only when the sweep runs.
std::optional<std::size_t> sweep_if(bool delete_extraneous, const fs::path& local_root,
                                    const FilteredManifest& manifest, std::string_view notice,
                                    const LogSink& log, const OwnFiles& own_files) {
    if (!delete_extraneous) return std::nullopt;
    return sweep_extraneous_files(local_root, with_own_files(manifest.kept_set(), own_files),
                                  notice, log);
}

// "Download size: 1.2 GiB in 345 files" ("at most" when some are patched from their old copy),
// then the free-space check.
void announce_and_check(const fs::path& local_root, const detail::DiskNeed& need,
                        const LogSink& log) {
    write(log, "Download size: " + std::string(need.patches ? "at most " : "") +
                   detail::format_size(need.download) + " in " + std::to_string(need.files) +
                   " files");
    detail::require_room(local_root, need);
}

// earlier: files deleted before the sweep because they stood where a folder had to go.
void write_deleted_count(const LogSink& log, std::optional<std::size_t> deleted,
                         std::size_t earlier) {
    if (deleted) write(log, "Deleted extra local files: " + std::to_string(*deleted + earlier));
}

// A listed file of a hybrid run, by its local name: its digest and its place in the kept list.
struct Listed {
    std::string_view digest;
    std::size_t position = 0;
};
using ListedFiles = std::unordered_map<std::string, Listed>;

// Every listed file whose entry says it may be run gets an execute bit beside each read bit:
// those the run wrote, whichever way they came, and those that were up to date already.
void make_listed_executables(const FilteredManifest& manifest, const fs::path& local_root) {
    for (const KeptEntry& kept : manifest.kept) {
        if (manifest.executable(kept)) {
            detail::make_executable(local_path_of(local_root, manifest.path(kept)));
        }
    }
}

// A bundle request answered 404, 405 or 501 comes from a server without bundles (a static host,
// a CDN): the hybrid run then downloads the files one by one, as manifest mode does.
bool offers_no_bundles(const NetworkError& e) {
    return e.status() == 404 || e.status() == 405 || e.status() == 501;
}

// The needed files as the room check sees them: their sizes, the local copies they replace and
// the partial files their downloads continue.
detail::NeededFile needed_file(const fs::path& local_root, std::string_view rel, std::uint64_t size,
                               detail::KeptFiles* kept_files) {
    detail::NeededFile file;
    file.size = size;
    std::error_code ec;
    if (const auto info = platform::status(local_path_of(local_root, rel), ec);
        info && info->regular) {
        file.old = info->size;
    }
    if (kept_files) {
        file.partial = detail::usable_partial_size(
            local_path_of(local_root, kept_files->temporary_name_for(local_form_of(rel))));
    }
    return file;
}

// With a "size" in every entry, a manifest run compares the whole list first, so that the room
// the patch needs is checked before anything is downloaded (then each entry's result, by
// position). Without sizes: nothing, and the comparison runs ahead of the downloads.
std::vector<char> compare_ahead(const FilteredManifest& manifest, UpToDateTests& tests,
                                const fs::path& local_root, detail::KeptFiles& kept_files,
                                const LogSink& log) {
    for (const KeptEntry& kept : manifest.kept) {
        if (!manifest.size(kept)) return {};
    }
    std::vector<char> known(manifest.kept.size());
    detail::WriteGroup files{{}, 1, 0};
    for (std::size_t i = 0; i < manifest.kept.size(); ++i) {
        known[i] = tests.take(i);
        if (known[i]) continue;
        const KeptEntry& kept = manifest.kept[i];
        const std::string rel(manifest.path(kept));
        files.files.push_back(needed_file(local_root, rel, *manifest.size(kept), &kept_files));
        files.files.back().patched = takes_delta_path(local_root, rel, manifest.chunk_index(kept));
    }
    if (!files.files.empty()) announce_and_check(local_root, detail::disk_need({files}), log);
    return known;
}

void manifest_run(const std::string& server_url, const fs::path& local_root, bool delete_extraneous,
                  const std::string& token, const LogSink& log, const RunOptions& options,
                  QueueRetryContext& context) {
    const OwnFiles& own_files = options.own_files;
    const HttpHeaders headers = token_headers(token);
    const FilteredManifest manifest =
        fetch_run_manifest(server_url, headers, local_root, context, log, options);
    RunDigests digests(local_root, manifest, options.verify);

    // The up-to-date tests run ahead on other cores while this thread downloads. A test of a
    // file this run may have touched since is stale and is made again: a path it downloaded
    // or used as a partial file (under any spelling), or a file it wrote reached through a link.
    std::set<FileIdentity> written;
    KeptSet touched;
    const KeptSet listed = manifest.kept_set();
    detail::KeptFiles kept_files(
        local_root, [&listed](const std::string& name) { return listed.contains(name); },
        [&listed](const auto& visit) {
            for (const std::string& name : listed) visit(name);
        });
    UpToDateTests tests(local_root, manifest, context.cancel, digests.cache());
    FoldersInTheWay folders(
        local_root, delete_extraneous,
        [&listed](const std::string& name) { return listed.contains(name); }, NOT_ON_SERVER_NOTICE,
        log);

    const std::vector<char> known = compare_ahead(manifest, tests, local_root, kept_files, log);

    std::size_t downloaded = 0;
    DeltaTotals delta;
    for (std::size_t i = 0; i < manifest.kept.size(); ++i) {
        throw_if_cancelled(context.cancel);
        const KeptEntry& kept = manifest.kept[i];
        const std::string rel(manifest.path(kept));
        const std::string_view digest = manifest.expected_digest(kept);
        const fs::path local = local_path_of(local_root, rel);
        const std::string normalised = local_form_of(rel);
        bool stale = touched.contains(normalised);
        if (!stale && !written.empty()) {
            const std::optional<FileIdentity> identity = identity_of(local);
            stale = identity && written.contains(*identity);
        }
        const bool up_to_date = stale ? is_up_to_date(local_root, rel, digest, manifest.size(kept),
                                                      context.cancel, &digests.cache(), i)
                                      : (known.empty() ? tests.take(i) : known[i] != 0);
        if (up_to_date) continue;
        folders.clear_for(normalised);
        // The partial file is "<rel>.tmp", unless that is a file the manifest lists.
        const std::string partial = kept_files.temporary_name_for(normalised);
        touched.insert(normalised);
        touched.insert(partial);
        if (try_delta_download(
                server_url, headers, local_root, rel, local_path_of(local_root, partial), digest,
                manifest.chunk_index(kept), manifest.object(kept), context, log, delta)) {
            if (const auto written_identity = identity_of(local)) written.insert(*written_identity);
            digests.written(i, local, digest);
            ++downloaded;
            continue;
        }
        const PreparedRequest request{file_url(server_url, rel, manifest.object(kept)), "GET",
                                      headers, std::nullopt};
        write(log, "Downloading " + rel + "...");
        const detail::ExpectedContent expected{rel, digest, manifest.executable(kept)};
        detail::download_file_through(request, local, local_path_of(local_root, partial), {},
                                      &context, log, transfer_label(rel), &expected);
        if (const auto written_identity = identity_of(local)) written.insert(*written_identity);
        digests.written(i, local, digest);
        ++downloaded;
    }

    throw_if_cancelled(context.cancel);
    make_listed_executables(manifest, local_root);
    const auto deleted =
        sweep_if(delete_extraneous, local_root, listed, NOT_ON_SERVER_NOTICE, log, own_files);
    write_delta_summary(delta, log);
    write(log, "Patch complete.");
    write(log, "Updated or created files: " + std::to_string(downloaded));
    write_deleted_count(log, deleted, folders.deleted());
}

// The run's bandwidth cap, shared by all its requests; none without one.
std::unique_ptr<RateLimit> run_rate_limit(const RunOptions& options) {
    if (options.max_bytes_per_second == 0) return nullptr;
    return std::make_unique<RateLimit>(options.max_bytes_per_second, options.clock);
}

// A run's fresh context, with the stop request, the cap and the transfer sink it was given.
QueueRetryContext run_context(const RunOptions& options, RateLimit* rate) {
    QueueRetryContext context;
    context.cancel = options.cancel;
    context.rate_limit = rate;
    context.transfers = &options.transfers;
    context.clock = options.clock;
    context.network = options.network;
    return context;
}

// A run that ends because it was asked to stop gives back the session it holds, so that the
// server need not wait to see the connection go (manifest runs give theirs back at every end).
class ReleaseOnStop {
  public:
    ReleaseOnStop(const std::string& server_url, const std::string& token,
                  QueueRetryContext& context, const LogSink& log)
        : server_url_(server_url), token_(token), context_(context), log_(log) {}
    ReleaseOnStop(const ReleaseOnStop&) = delete;
    ReleaseOnStop& operator=(const ReleaseOnStop&) = delete;
    // release_session never throws.
    ~ReleaseOnStop() {
        if (std::uncaught_exceptions() > exceptions_ && context_.cancel != nullptr &&
            context_.cancel->requested()) {
            release_session(server_url_, token_, context_, log_);
        }
    }

  private:
    const std::string& server_url_;
    const std::string& token_;
    QueueRetryContext& context_;
    const LogSink& log_;
    const int exceptions_ = std::uncaught_exceptions();
};

// A manifest run in its session frame: the session is kept through the run and given back at
// its end, whether it succeeded, failed or was stopped. The caller holds the root's lock.
void manifest_frame(const std::string& server_url, const fs::path& local_root,
                    bool delete_extraneous, const std::string& token, const LogSink& log,
                    const RunOptions& options, RateLimit* rate) {
    QueueRetryContext context = run_context(options, rate);
    context.keep_session = true;
    try {
        manifest_run(server_url, local_root, delete_extraneous, token, log, options, context);
    } catch (...) {
        release_session(server_url, token, context, log);
        throw;
    }
    release_session(server_url, token, context, log);
}

// The request for a hybrid run's bundle of the given paths.
PreparedRequest bundle_request(const std::string& server_url, const HttpHeaders& headers,
                               const std::vector<std::string_view>& paths) {
    HttpHeaders bundle_headers{{"Content-Type", "application/json"}};
    bundle_headers.insert(bundle_headers.end(), headers.begin(), headers.end());
    PreparedRequest request{resolve_reference(server_url, "/bundle"), "POST",
                            std::move(bundle_headers), detail::bundle_request_body(paths)};
    request.slow_answer = true;
    return request;
}

// Fails the hybrid run when the bundle left some needed files out: the root would stay behind
// the manifest, and that is not a complete run.
void require_every_needed_file(const std::vector<std::string_view>& paths,
                               const std::vector<std::string>& written) {
    const std::set<std::string, std::less<>> present(written.begin(), written.end());
    std::size_t missing = 0;
    std::string_view first_missing;
    for (const std::string_view path : paths) {
        if (present.contains(local_form_of(path))) continue;
        if (missing++ == 0) first_missing = path;
    }
    if (missing > 0) {
        throw ContentError("Bundle lacks " + std::to_string(missing) + " of the " +
                           std::to_string(paths.size()) +
                           " needed files (first: " + std::string(first_missing) + ")");
    }
}

// How a hybrid run fetches its needed files. Entries that take the delta path go to jobs (and
// their partial files' names are reserved); files of SINGLE_DOWNLOAD_MIN_SIZE bytes or more by
// their manifest "size" come one by one with resumable partial files, so that a run stopped
// in one of them loses little; the others, in manifest order, come in the bundle. Two jobs never
// share a file: an entry whose file, or the partial file beside it, is one another job already
// takes (listed twice, another spelling, a folder link on the way) comes in the bundle.
struct HybridPlan {
    std::vector<std::string_view> bundle;
    std::vector<std::string_view> singles;
    KeptSet reserved;  // partial files of the delta jobs
};

HybridPlan plan_hybrid(const FilteredManifest& manifest,
                       const std::vector<const KeptEntry*>& needed, const fs::path& local_root,
                       detail::KeptFiles& kept_files, DeltaJobs& jobs) {
    HybridPlan plan;
    std::set<FileIdentity> delta_files;
    for (const KeptEntry* kept : needed) {
        const std::string rel(manifest.path(*kept));
        if (takes_delta_path(local_root, rel, manifest.chunk_index(*kept))) {
            const std::string partial_name = kept_files.temporary_name_for(local_form_of(rel));
            const fs::path partial = local_path_of(local_root, partial_name);
            const std::optional<FileIdentity> identity =
                identity_of(local_path_of(local_root, rel));
            const std::optional<FileIdentity> partial_identity = identity_of(partial);
            if (identity && !delta_files.contains(*identity) &&
                !(partial_identity && delta_files.contains(*partial_identity))) {
                delta_files.insert(*identity);
                if (partial_identity) delta_files.insert(*partial_identity);
                plan.reserved.insert(partial_name);
                jobs.add(rel, partial, manifest.expected_digest(*kept), manifest.chunk_index(*kept),
                         manifest.object(*kept),
                         static_cast<std::size_t>(kept - manifest.kept.data()));
                continue;
            }
        }
        const std::optional<std::uint64_t> size = manifest.size(*kept);
        if (size && *size >= detail::SINGLE_DOWNLOAD_MIN_SIZE) {
            plan.singles.push_back(manifest.path(*kept));
        } else {
            plan.bundle.push_back(manifest.path(*kept));
        }
    }
    return plan;
}

// Where files of a path's folder are written, as keys: its name (as the file system compares
// names) and, when it exists, the folder it leads to.
std::vector<std::string> folder_keys(const fs::path& local_root, std::string_view rel) {
    std::string folder = local_form_of(rel);
    folder.resize(folder.rfind('/') == std::string::npos ? 0 : folder.rfind('/'));
    std::vector<std::string> keys{
        "n" + (platform::names_ignore_case() ? platform::name_key(folder) : folder)};
    if (const std::optional<FileIdentity> identity =
            identity_of(local_path_of(local_root, folder))) {
        keys.push_back("i" + std::to_string(identity->device) + ":" +
                       std::to_string(identity->index));
    }
    return keys;
}

// Whether a bundle member could be written in a folder a delta job writes in: then the bundle
// is extracted only once the jobs are done, so that no two writers share a folder's temporary
// names (or a file listed under two spellings).
bool shares_a_folder(const fs::path& local_root, const std::vector<std::string>& job_paths,
                     const std::vector<std::string_view>& bundle_paths) {
    if (job_paths.empty() || bundle_paths.empty()) return false;
    std::set<std::string> taken;
    for (const std::string& rel : job_paths) {
        for (std::string& key : folder_keys(local_root, rel)) taken.insert(std::move(key));
    }
    for (const std::string_view rel : bundle_paths) {
        for (const std::string& key : folder_keys(local_root, rel)) {
            if (taken.contains(key)) return true;
        }
    }
    return false;
}

// The bundles of a hybrid run. A bundle whose start can be streamed is extracted as it arrives
// (bundle_download.hpp); any other is written to the bundle file and extracted from there, as
// before. Either way every member the manifest lists is checked before it replaces a file. A
// bundle that continued a partial one of an earlier run (which may have asked for other files,
// or come from another release) is fetched once more from the start when its bytes fail their
// checks.
struct HybridBundles {
    const std::string& server_url;
    const HttpHeaders& headers;
    const fs::path& local_root;
    const ListedFiles& listed;
    RunDigests& run_digests;
    detail::KeptFiles& kept_files;
    const KeptSet& reserved;  // names no member's partial file may take
    QueueRetryContext& context;
    const LogSink& log;
    const ProgressSink& progress;
    const OwnFiles& own_files;
    // With a signed release: the excluded entries' digests. Every member is then one the
    // signed manifest lists, checked before it is installed.
    const DigestsByName* signed_excluded;

    // The bundle of paths, extracted already when it was streamed; nullopt when the server
    // offers no bundles (its line is written then).
    std::optional<detail::BundleDownload> download(const std::vector<std::string_view>& paths) {
        write(log, std::to_string(paths.size()) + " files need update; requesting bundle...");
        const TransferProgress on_transfer = [this](std::uint64_t done, std::uint64_t total) {
            if (progress && total > 0) {
                progress(0.1 + 0.7 * static_cast<double>(done) / static_cast<double>(total));
            }
        };
        const detail::BundleTarget target{
            local_root, local_path_of(local_root, BUNDLE_FILE_NAME),
            local_path_of(local_root, kept_files.temporary_name_for(BUNDLE_FILE_NAME)),
            extract_options(), [this] { write(log, "Extracting updated files from bundle..."); },
            // A signed release's bundle is checked whole, every member listed, before any of it
            // is installed: it is not extracted as it arrives.
            signed_excluded == nullptr};
        detail::BundleDownload got;
        try {
            got = detail::download_bundle(bundle_request(server_url, headers, paths), target,
                                          on_transfer, &context, log, std::string(BUNDLE_LABEL));
        } catch (const NetworkError& e) {
            if (!offers_no_bundles(e)) throw;
            write(log, "The server offers no bundles; downloading files one by one.");
            return std::nullopt;
        }
        if (got.streamed) require_every_needed_file(paths, got.written);
        return got;
    }

    // Extracts a bundle that was written to the bundle file (a streamed one is in place).
    void finish(const std::vector<std::string_view>& paths, const detail::BundleDownload& got) {
        if (got.streamed) return;
        try {
            extract_file(paths);
        } catch (const ContentError& error) {
            if (!got.continued) throw;
            write(log, std::string("Bundle failed its checks (") + error.what() +
                           "); downloading it again from the start.");
            const std::optional<detail::BundleDownload> again = download(paths);
            if (!again) throw;
            if (!again->streamed) extract_file(paths);
        }
    }

    // download() and finish() at once; false when the server offers no bundles.
    bool fetch(const std::vector<std::string_view>& paths) {
        const std::optional<detail::BundleDownload> got = download(paths);
        if (!got) return false;
        finish(paths, *got);
        return true;
    }

    // Each file from the object its manifest entry names, or /file, as manifest mode fetches
    // it, checked before it replaces the local copy; progress moves per file.
    void download_one_by_one(const std::vector<std::string_view>& paths,
                             const FilteredManifest& manifest) {
        if (paths.empty()) return;
        std::unordered_map<std::string_view, std::string_view> objects;
        for (const KeptEntry& kept : manifest.kept)
            objects.insert_or_assign(manifest.path(kept), manifest.object(kept));
        for (std::size_t i = 0; i < paths.size(); ++i) {
            throw_if_cancelled(context.cancel);
            const std::string rel(paths[i]);
            const std::string normalised = local_form_of(rel);
            const auto object = objects.find(paths[i]);
            const PreparedRequest request{
                file_url(server_url, rel, object == objects.end() ? "" : object->second), "GET",
                headers, std::nullopt};
            write(log, "Downloading " + rel + "...");
            const Listed& file = listed.at(normalised);
            const detail::ExpectedContent expected{rel, file.digest};
            detail::download_file_through(
                request, local_path_of(local_root, rel),
                local_path_of(local_root, kept_files.temporary_name_for(normalised)), {}, &context,
                log, transfer_label(rel), &expected);
            run_digests.written(file.position, local_path_of(local_root, rel), file.digest);
            if (progress)
                progress(0.1 +
                         0.7 * static_cast<double>(i + 1) / static_cast<double>(paths.size()));
        }
    }

  private:
    // Whether a signed release lists a member (the patcher's own files count as listed: they
    // are never written).
    bool signed_lists(const std::string& name) const {
        return listed.contains(name) || signed_excluded->contains(name) || own_files.holds(name);
    }

    ExtractOptions extract_options() {
        ExtractOptions options;
        options.expected_digest =
            [this](const std::string& name) -> std::optional<std::string_view> {
            if (const auto found = listed.find(name); found != listed.end()) {
                return found->second.digest;
            }
            if (signed_excluded == nullptr) return std::nullopt;
            const auto found = signed_excluded->find(name);
            if (found == signed_excluded->end()) return std::nullopt;
            return found->second;
        };
        options.installed = [this](const std::string& name, std::string_view digest) {
            if (const auto found = listed.find(name); found != listed.end()) {
                run_digests.written(found->second.position, local_path_of(local_root, name),
                                    digest);
            }
        };
        // Temporary files are never a file the manifest lists, nor one a delta job writes.
        options.name_taken = [this](const std::string& name) {
            return reserved.contains(name) || kept_files.takes(name);
        };
        options.skip = own_file_members(own_files, log);
        options.cancel = context.cancel;
        return options;
    }

    void extract_file(const std::vector<std::string_view>& paths) {
        apply_bundle(
            local_path_of(local_root, BUNDLE_FILE_NAME), local_root,
            [this](const Bundle& bundle) {
                if (signed_excluded != nullptr) {
                    require_listed_members(
                        bundle, [this](const std::string& name) { return signed_lists(name); });
                }
                write(log, "Extracting updated files from bundle...");
            },
            extract_options(),
            [&paths](const std::vector<std::string>& written) {
                require_every_needed_file(paths, written);
            });
    }
};

// Files with a chunk index and a local copy are assembled on threads of their own while the
// bundle brings the rest (unless they share a folder with the bundle's files: then they come
// first); any whose delta download fails comes in a second bundle. Large files come last, one by
// one. Once the server has refused a bundle, the rest comes one by one.
void fetch_needed(const HybridPlan& plan, const FilteredManifest& manifest, HybridBundles& bundles,
                  DeltaJobs& jobs, RunDigests& run_digests, const fs::path& local_root) {
    const bool jobs_first = shares_a_folder(local_root, jobs.paths(), plan.bundle);
    // The files assembled enter the digest cache.
    const DeltaJobs::OnAssembled assembled =
        [&run_digests](std::size_t position, const fs::path& file, std::string_view digest) {
            run_digests.written(position, file, digest);
        };
    jobs.start();
    std::vector<std::string_view> failed;
    if (jobs_first) failed = jobs.finish(assembled);
    std::optional<detail::BundleDownload> got;
    if (!plan.bundle.empty()) got = bundles.download(plan.bundle);
    const bool refused = !plan.bundle.empty() && !got;
    if (!jobs_first) failed = jobs.finish(assembled);
    std::vector<std::string_view> singles;
    if (refused) {
        singles = plan.bundle;
    } else if (got) {
        bundles.finish(plan.bundle, *got);
    }
    if (!failed.empty() && (refused || !bundles.fetch(failed))) {
        singles.insert(singles.end(), failed.begin(), failed.end());
    }
    singles.insert(singles.end(), plan.singles.begin(), plan.singles.end());
    bundles.download_one_by_one(singles, manifest);
}

// With a "size" for every needed file: "Download size: ..." and the free-space check, before
// anything is downloaded (PatchError when the patch cannot fit).
// whole_bundle: the bundle is written to the bundle file before it is extracted (a signed
// release's), so all of it may lie beside the files it brings.
void check_room(const FilteredManifest& manifest, const HybridPlan& plan, const DeltaJobs& jobs,
                const fs::path& local_root, detail::KeptFiles& kept_files, const LogSink& log,
                bool whole_bundle) {
    std::unordered_map<std::string_view, std::optional<std::uint64_t>> sizes;
    for (const KeptEntry& kept : manifest.kept)
        sizes.insert_or_assign(manifest.path(kept), manifest.size(kept));
    detail::WriteGroup bundle{{}, 1, BUNDLE_WRITES_IN_FLIGHT};
    detail::WriteGroup deltas{{}, DeltaJobs::MAX_DELTA_JOBS, 0};
    detail::WriteGroup singles{{}, 1, 0};
    const auto add = [&](detail::WriteGroup& group, std::string_view rel, bool resumed,
                         bool patched) {
        const std::optional<std::uint64_t> size = sizes.at(rel);
        if (!size) return false;
        group.files.push_back(needed_file(local_root, rel, *size, resumed ? &kept_files : nullptr));
        group.files.back().patched = patched;
        return true;
    };
    for (const std::string_view rel : plan.bundle) {
        if (!add(bundle, rel, false, false)) return;
        if (whole_bundle) bundle.in_flight += bundle.files.back().size;
    }
    for (const std::string_view rel : plan.singles) {
        if (!add(singles, rel, true, false)) return;
    }
    for (const std::string& rel : jobs.paths()) {
        if (!add(deltas, rel, false, true)) return;
    }
    announce_and_check(local_root, detail::disk_need({bundle, deltas, singles}), log);
}

}  // namespace

void print_log_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void patch_from_manifest(const std::string& server_url, const fs::path& local_root,
                         bool delete_extraneous, const std::string& token, const LogSink& log,
                         const RunOptions& options) {
    const RootLock lock(local_root);
    const std::unique_ptr<RateLimit> rate = run_rate_limit(options);
    manifest_frame(server_url, local_root, delete_extraneous, token, log, options, rate.get());
}

void patch_from_hybrid(const std::string& server_url, const fs::path& local_root,
                       bool delete_extraneous, const std::string& token, const LogSink& log,
                       const ProgressSink& progress, const RunOptions& options) {
    const Cancellation* const cancel = options.cancel;
    const OwnFiles& own_files = options.own_files;
    const RootLock lock(local_root);
    const std::unique_ptr<RateLimit> rate = run_rate_limit(options);
    QueueRetryContext context = run_context(options, rate.get());
    const ReleaseOnStop release(server_url, token, context, log);
    const HttpHeaders headers = token_headers(token);
    const FilteredManifest manifest =
        fetch_run_manifest(server_url, headers, local_root, context, log, options);
    if (progress) progress(0.1);

    RunDigests run_digests(local_root, manifest, options.verify);
    // Every digest is read before anything is downloaded, so a bad entry fails the run early.
    // The local files are hashed on every core, unless the digest cache knows them.
    for (const KeptEntry& kept : manifest.kept) manifest.expected_digest(kept);
    // With a signed release, bundle members at the player's paths are checked too.
    DigestsByName excluded_digests;
    add_digests(excluded_digests, manifest, manifest.excluded);
    const DigestsByName* const signed_excluded =
        options.trusted_keys.empty() ? nullptr : &excluded_digests;
    std::vector<const KeptEntry*> needed;
    {
        UpToDateTests tests(local_root, manifest, cancel, run_digests.cache());
        for (std::size_t i = 0; i < manifest.kept.size(); ++i) {
            if (!tests.take(i)) needed.push_back(&manifest.kept[i]);
        }
    }

    if (needed.empty() && !delete_extraneous) {
        make_listed_executables(manifest, local_root);
        write(log, "Local files are already up to date; nothing to download.");
        return;
    }
    // The listed files by normalised path, the form extracted members are named in.
    ListedFiles listed;
    for (std::size_t i = 0; i < manifest.kept.size(); ++i) {
        const KeptEntry& kept = manifest.kept[i];
        listed.insert_or_assign(local_form_of(manifest.path(kept)),
                                Listed{manifest.expected_digest(kept), i});
    }
    // No partial file, the bundle's included, is a file the manifest lists.
    detail::KeptFiles kept_files(
        local_root, [&listed](const std::string& name) { return listed.contains(name); },
        [&listed](const auto& visit) {
            for (const auto& [name, file] : listed) visit(name);
        });
    // Lines reach the sink one at a time: the delta jobs and the bundle's reader write from
    // threads of their own.
    std::mutex log_mutex;
    const LogSink serial_log = log ? LogSink([&](const std::string& line) {
        const std::lock_guard lock(log_mutex);
        log(line);
    })
                                   : LogSink();
    FoldersInTheWay folders(
        local_root, delete_extraneous,
        [&listed](const std::string& name) { return listed.contains(name); }, NOT_ON_SERVER_NOTICE,
        serial_log);
    DeltaJobs jobs(server_url, headers, local_root, context, serial_log);

    if (needed.empty()) {
        write(log, "No changed or missing files to download.");
    } else {
        const HybridPlan plan = plan_hybrid(manifest, needed, local_root, kept_files, jobs);
        check_room(manifest, plan, jobs, local_root, kept_files, log, signed_excluded != nullptr);
        for (const std::string_view rel : plan.bundle) folders.clear_for(local_form_of(rel));
        for (const std::string_view rel : plan.singles) folders.clear_for(local_form_of(rel));
        HybridBundles bundles{server_url,  headers,    local_root,    listed,
                              run_digests, kept_files, plan.reserved, context,
                              serial_log,  progress,   own_files,     signed_excluded};
        fetch_needed(plan, manifest, bundles, jobs, run_digests, local_root);
    }
    const DeltaTotals delta = jobs.totals();

    throw_if_cancelled(cancel);
    make_listed_executables(manifest, local_root);
    const auto deleted =
        sweep_if(delete_extraneous, local_root, manifest, NOT_ON_SERVER_NOTICE, log, own_files);
    write_delta_summary(delta, log);
    write(log, "Patch complete (hybrid mode).");
    write_deleted_count(log, deleted, folders.deleted());
}

void patch_from_bundle(const std::string& server_url, const fs::path& local_root,
                       bool delete_extraneous, const std::string& token, const LogSink& log,
                       const RunOptions& options) {
    const Cancellation* const cancel = options.cancel;
    const OwnFiles& own_files = options.own_files;
    const RootLock lock(local_root);
    const std::unique_ptr<RateLimit> rate = run_rate_limit(options);
    QueueRetryContext context = run_context(options, rate.get());
    std::optional<ReleaseOnStop> release(std::in_place, server_url, token, context, log);
    // With trusted keys the signed manifest comes first, and every member is checked against it
    // before it is installed. The digests point into the manifest, so they are taken once it
    // has its place.
    std::optional<FilteredManifest> signed_manifest;
    DigestsByName signed_digests;
    if (!options.trusted_keys.empty()) {
        signed_manifest.emplace(fetch_run_manifest(server_url, token_headers(token), local_root,
                                                   context, log, options));
        add_digests(signed_digests, *signed_manifest, signed_manifest->kept);
        add_digests(signed_digests, *signed_manifest, signed_manifest->excluded);
    }
    const std::string bundle_url = resolve_reference(server_url, "/bundle");
    const fs::path bundle_file = local_path_of(local_root, BUNDLE_FILE_NAME);
    write(log, "Downloading bundle from " + bundle_url + "...");

    bool server_has_no_bundles = false;
    try {
        PreparedRequest request{bundle_url, "GET", token_headers(token), std::nullopt};
        request.slow_answer = true;
        download_file(request, bundle_file, {}, &context, log, std::string(BUNDLE_LABEL));
    } catch (const NetworkError& e) {
        if (e.status() != 404) throw;
        server_has_no_bundles = true;
    }
    if (server_has_no_bundles) {
        write(log, "Server does not support /bundle; falling back to manifest mode.");
        // A separate run with its own context: nothing this run collected carries over. The
        // lock and the bandwidth cap stay with this run.
        release.reset();
        manifest_frame(server_url, local_root, delete_extraneous, token, log, options, rate.get());
        return;
    }

    KeptSet kept;
    KeptSet member_names;  // where the bundle's files go: no temporary file may be one
    detail::KeptFiles member_files(
        local_root,
        [&member_names](const std::string& name) { return member_names.contains(name); },
        [&member_names](const auto& visit) {
            for (const std::string& name : member_names) visit(name);
        });
    FoldersInTheWay folders(
        local_root, delete_extraneous,
        [&member_names](const std::string& name) { return member_names.contains(name); },
        NOT_IN_BUNDLE_NOTICE, log);
    ExtractOptions extract;
    extract.name_taken = [&](const std::string& name) { return member_files.takes(name); };
    extract.skip = own_file_members(own_files, log);
    extract.cancel = cancel;
    const auto signed_digest = [&](const std::string& name) -> std::optional<std::string_view> {
        const auto found = signed_digests.find(name);
        if (found == signed_digests.end()) return std::nullopt;
        return found->second;
    };
    if (signed_manifest) extract.expected_digest = signed_digest;
    apply_bundle(
        bundle_file, local_root,
        [&](const Bundle& bundle) {
            if (signed_manifest) {
                require_listed_members(bundle, [&](const std::string& name) {
                    return signed_digests.contains(name) || own_files.holds(name);
                });
            }
            std::size_t files = 0;
            for (const BundleMember& member : bundle.members()) {
                if (member.is_directory) continue;
                ++files;
                member_names.insert(safe_name_of(member.name));
            }
            write(log, "Extracting " + std::to_string(files) + " files from bundle...");
            // The player's files and the state folder are never made room for.
            for (const std::string& name : member_names) {
                if (!is_excluded_relative_path(name)) folders.clear_for(name);
            }
        },
        extract,
        // The names the files were actually written under: "a/../b.txt" went to "a/b.txt",
        // and that is the file the sweep must keep.
        [&](const std::vector<std::string>& names) { kept.insert(names.begin(), names.end()); });

    throw_if_cancelled(cancel);
    const auto deleted =
        sweep_if(delete_extraneous, local_root, kept, NOT_IN_BUNDLE_NOTICE, log, own_files);
    write(log, "Patch complete (bundle mode).");
    write_deleted_count(log, deleted, folders.deleted());
}

}  // namespace patcher::engine
