#include "patcher_client/engine/runs.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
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
#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/file_write.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/local_tree.hpp"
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

void write(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

// The manifest's text exactly as the server published it, at most limit bytes (ReplyTooLarge).
std::string fetch_manifest_text(const std::string& url, const HttpHeaders& headers,
                                QueueRetryContext& context, const LogSink& log, std::size_t limit) {
    return detail::fetch_reply_body(url, headers, context, log, limit);
}

// The manifest, fetched and read in one streaming pass; its text is dropped before the run
// goes on. The patcher's own files leave it as excluded paths do. With a signed release, no
// more than the signed size is read, and the text is read only once its size and SHA-256 are
// the signed ones; the excluded entries are then kept apart, for bundle members.
FilteredManifest fetch_manifest(const std::string& server_url, const HttpHeaders& headers,
                                QueueRetryContext& context, const LogSink& log,
                                const OwnFiles& own_files,
                                const detail::SignedRelease* release = nullptr) {
    const std::string url = resolve_reference(server_url, "/manifest");
    std::string text;
    if (release == nullptr) {
        text = fetch_manifest_text(url, headers, context, log, MAX_JSON_REPLY_BYTES);
    } else {
        const std::uint64_t signed_size = release->release().manifest_size;
        if (signed_size > MAX_JSON_REPLY_BYTES) {
            throw PatchError("The signed manifest is larger than the " +
                             std::to_string(MAX_JSON_REPLY_BYTES) + " bytes a run reads");
        }
        try {
            text = fetch_manifest_text(url, headers, context, log,
                                       static_cast<std::size_t>(signed_size));
        } catch (const ReplyTooLarge&) {
            throw PatchError("The manifest is larger than its signed size of " +
                             std::to_string(signed_size) + " bytes");
        }
        release->check_manifest(text);
    }
    FilteredManifest manifest = detail::read_manifest(text, url, release != nullptr);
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
        return fetch_manifest(server_url, headers, context, log, options.own_files);
    const detail::SignedRelease release = detail::SignedRelease::fetch(
        server_url, headers, local_root, options.trusted_keys, context, log);
    FilteredManifest manifest =
        fetch_manifest(server_url, headers, context, log, options.own_files, &release);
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

// Missing, not a regular file, unreadable or different: all mean "fetch it". A file whose
// size differs from the one a delta-capable manifest gives is different without reading it.
bool is_up_to_date(const fs::path& local_root, std::string_view rel, std::string_view digest,
                   std::optional<std::uint64_t> size, const Cancellation* cancel) {
    throw_if_cancelled(cancel);
    const fs::path file = local_path_of(local_root, rel);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    if (size) {
        const std::uintmax_t local_size = fs::file_size(file, ec);
        if (!ec && local_size != *size) return false;
    }
    try {
        return detail::compute_sha256(file, cancel) == digest;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

// The up-to-date tests of the kept entries, run ahead on other cores in manifest order. Only
// a window of them is queued at a time, so that memory does not grow with the manifest.
class UpToDateTests {
  public:
    UpToDateTests(const fs::path& local_root, const FilteredManifest& manifest,
                  const Cancellation* cancel)
        : local_root_(local_root), manifest_(manifest), cancel_(cancel) {}

    bool take(std::size_t index) {
        constexpr std::size_t AHEAD = 4096;
        while (added_ < manifest_.kept.size() && added_ < index + AHEAD) {
            const KeptEntry& kept = manifest_.kept[added_++];
            queue_.add([this, &kept] {
                return is_up_to_date(local_root_, manifest_.path(kept),
                                     manifest_.expected_digest(kept), manifest_.size(kept),
                                     cancel_);
            });
        }
        return queue_.take(index);
    }

  private:
    const fs::path& local_root_;
    const FilteredManifest& manifest_;
    const Cancellation* cancel_;
    std::size_t added_ = 0;
    detail::WorkQueue<bool> queue_;  // last: its workers stop before the rest goes away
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

// earlier: files deleted before the sweep because they stood where a folder had to go.
void write_deleted_count(const LogSink& log, std::optional<std::size_t> deleted,
                         std::size_t earlier) {
    if (deleted) write(log, "Deleted extra local files: " + std::to_string(*deleted + earlier));
}

// The delta files of a hybrid run, assembled on threads of their own (MAX_DELTA_JOBS at once,
// which bounds the memory their indexes and chunk tables take) while the run goes on. Each job
// works with a copy of the run's request context; the tickets the jobs received join it when
// they are done.
class DeltaJobs {
  public:
    static constexpr std::size_t MAX_DELTA_JOBS = 2;

    DeltaJobs(const std::string& server_url, const HttpHeaders& headers, const fs::path& local_root,
              QueueRetryContext& context, const LogSink& log)
        : server_url_(server_url), headers_(headers), local_root_(local_root), context_(context), log_(log) {}
    DeltaJobs(const DeltaJobs&) = delete;
    DeltaJobs& operator=(const DeltaJobs&) = delete;
    ~DeltaJobs() { join(); }

    void add(std::string rel, fs::path partial, std::string_view digest, std::string_view index,
             std::string_view object) {
        jobs_.push_back(
            {std::move(rel), std::move(partial), digest, index, object, context_, {}, false});
    }

    void start() {
        const std::size_t count = std::min(jobs_.size(), MAX_DELTA_JOBS);
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                break;  // finish() does the work itself
            }
        }
    }

    // Waits for every job; the paths whose delta download failed, in the order they were added.
    std::vector<std::string_view> finish() {
        work();
        join();
        std::vector<std::string_view> failed;
        for (Job& job : jobs_) {
            if (job.context.queue_token) context_.queue_token = job.context.queue_token;
            if (job.context.session_ticket) context_.session_ticket = job.context.session_ticket;
            if (job.ok) {
                totals_.files += job.totals.files;
                totals_.size += job.totals.size;
                totals_.fetched += job.totals.fetched;
            } else {
                failed.push_back(job.rel);
            }
        }
        return failed;
    }

    const DeltaTotals& totals() const { return totals_; }

  private:
    struct Job {
        std::string rel;
        fs::path partial;
        std::string_view digest;
        std::string_view index;
        std::string_view object;
        QueueRetryContext context;
        DeltaTotals totals;
        bool ok;
    };

    void work() {
        for (std::size_t i; (i = next_.fetch_add(1)) < jobs_.size();) {
            Job& job = jobs_[i];
            try {
                job.ok = try_delta_download(server_url_, headers_, local_root_, job.rel,
                                            job.partial, job.digest, job.index, job.object,
                                            job.context, log_, job.totals);
            } catch (...) {
                job.ok = false;  // the whole-file path will say what is wrong
            }
        }
    }

    void join() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) thread.join();
        }
    }

    const std::string& server_url_;
    const HttpHeaders& headers_;
    const fs::path& local_root_;
    QueueRetryContext& context_;
    const LogSink& log_;
    std::vector<Job> jobs_;
    std::atomic<std::size_t> next_ = 0;
    std::vector<std::thread> threads_;
    DeltaTotals totals_;
};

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

void manifest_run(const std::string& server_url, const fs::path& local_root, bool delete_extraneous,
                  const std::string& token, const LogSink& log, const RunOptions& options,
                  QueueRetryContext& context) {
    const OwnFiles& own_files = options.own_files;
    const HttpHeaders headers = token_headers(token);
    const FilteredManifest manifest =
        fetch_run_manifest(server_url, headers, local_root, context, log, options);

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
    UpToDateTests tests(local_root, manifest, context.cancel);
    FoldersInTheWay folders(
        local_root, delete_extraneous,
        [&listed](const std::string& name) { return listed.contains(name); }, NOT_ON_SERVER_NOTICE,
        log);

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
        const bool up_to_date =
            stale ? is_up_to_date(local_root, rel, digest, manifest.size(kept), context.cancel)
                  : tests.take(i);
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

// The needed entries that take the delta path go to jobs; the paths of the others, in manifest
// order, come in the bundle. Two jobs never share a file: an entry whose file, or the partial
// file beside it, is one another job already takes (listed twice, another spelling, a folder
// link on the way) comes in the bundle, extracted after the jobs.
std::vector<std::string_view> plan_delta_jobs(const FilteredManifest& manifest,
                                              const std::vector<const KeptEntry*>& needed,
                                              const fs::path& local_root,
                                              detail::KeptFiles& kept_files, DeltaJobs& jobs) {
    std::vector<std::string_view> whole;
    std::set<FileIdentity> delta_files;
    for (const KeptEntry* kept : needed) {
        const std::string rel(manifest.path(*kept));
        if (takes_delta_path(local_root, rel, manifest.chunk_index(*kept))) {
            const fs::path partial =
                local_path_of(local_root, kept_files.temporary_name_for(local_form_of(rel)));
            const std::optional<FileIdentity> identity =
                identity_of(local_path_of(local_root, rel));
            const std::optional<FileIdentity> partial_identity = identity_of(partial);
            if (identity && !delta_files.contains(*identity) &&
                !(partial_identity && delta_files.contains(*partial_identity))) {
                delta_files.insert(*identity);
                if (partial_identity) delta_files.insert(*partial_identity);
                jobs.add(rel, partial, manifest.expected_digest(*kept), manifest.chunk_index(*kept),
                         manifest.object(*kept));
                continue;
            }
        }
        whole.push_back(manifest.path(*kept));
    }
    return whole;
}

// The bundles of a hybrid run: downloaded into the bundle file, then extracted with every
// member the manifest lists checked before it replaces a file. A bundle that continued a
// partial one of an earlier run (which may have asked for other files, or come from another
// release) is fetched once more from the start when its bytes fail their checks.
struct HybridBundles {
    const std::string& server_url;
    const HttpHeaders& headers;
    const fs::path& local_root;
    const std::unordered_map<std::string, std::string_view>& digests;
    detail::KeptFiles& kept_files;
    QueueRetryContext& context;
    const LogSink& log;
    const ProgressSink& progress;
    const OwnFiles& own_files;
    // With a signed release: the excluded entries' digests. Every member is then one the
    // signed manifest lists, checked before it is installed.
    const DigestsByName* signed_excluded;

    // Whether the download continued a partial bundle; nullopt when the server offers no
    // bundles (its line is written then).
    std::optional<bool> fetch(const std::vector<std::string_view>& paths) {
        const fs::path partial =
            local_path_of(local_root, kept_files.temporary_name_for(BUNDLE_FILE_NAME));
        const bool continued = detail::usable_partial_size(partial) > 0;
        write(log, std::to_string(paths.size()) + " files need update; requesting bundle...");
        const TransferProgress on_transfer = [this](std::uint64_t done, std::uint64_t total) {
            if (progress && total > 0) {
                progress(0.1 + 0.7 * static_cast<double>(done) / static_cast<double>(total));
            }
        };
        try {
            detail::download_file_through(bundle_request(server_url, headers, paths),
                                          local_path_of(local_root, BUNDLE_FILE_NAME), partial,
                                          on_transfer, &context, log, std::string(BUNDLE_LABEL));
        } catch (const NetworkError& e) {
            if (!offers_no_bundles(e)) throw;
            write(log, "The server offers no bundles; downloading files one by one.");
            return std::nullopt;
        }
        return continued;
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
            const detail::ExpectedContent expected{rel, digests.at(normalised)};
            detail::download_file_through(
                request, local_path_of(local_root, rel),
                local_path_of(local_root, kept_files.temporary_name_for(normalised)), {}, &context,
                log, transfer_label(rel), &expected);
            if (progress)
                progress(0.1 + 0.7 * static_cast<double>(i + 1) / static_cast<double>(paths.size()));
        }
    }

    void extract(const std::vector<std::string_view>& paths, bool continued) {
        try {
            extract_once(paths);
        } catch (const ContentError& error) {
            if (!continued) throw;
            write(log, std::string("Bundle failed its checks (") + error.what() +
                           "); downloading it again from the start.");
            if (!fetch(paths)) throw;
            extract_once(paths);
        }
    }

  private:
    void extract_once(const std::vector<std::string_view>& paths) {
        ExtractOptions options;
        options.expected_digest =
            [this](const std::string& name) -> std::optional<std::string_view> {
            if (const auto found = digests.find(name); found != digests.end()) return found->second;
            if (signed_excluded == nullptr) return std::nullopt;
            const auto found = signed_excluded->find(name);
            if (found == signed_excluded->end()) return std::nullopt;
            return found->second;
        };
        // Temporary files are never a file the manifest lists.
        options.name_taken = [this](const std::string& name) { return kept_files.takes(name); };
        options.skip = own_file_members(own_files, log);
        options.cancel = context.cancel;
        apply_bundle(
            local_path_of(local_root, BUNDLE_FILE_NAME), local_root,
            [this](const Bundle& bundle) {
                if (signed_excluded != nullptr) {
                    require_listed_members(bundle, [this](const std::string& name) {
                        return digests.contains(name) || signed_excluded->contains(name) ||
                               own_files.holds(name);
                    });
                }
                write(log, "Extracting updated files from bundle...");
            },
            options,
            [&paths](const std::vector<std::string>& written) {
                require_every_needed_file(paths, written);
            });
    }
};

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

    // Every digest is read before anything is downloaded, so a bad entry fails the run early.
    // The local files are hashed on every core. Digests are found by normalised path, the form
    // extracted members are named in.
    DigestsByName digests;
    add_digests(digests, manifest, manifest.kept);
    // With a signed release, bundle members at the player's paths are checked too.
    DigestsByName excluded_digests;
    add_digests(excluded_digests, manifest, manifest.excluded);
    const DigestsByName* const signed_excluded =
        options.trusted_keys.empty() ? nullptr : &excluded_digests;
    std::vector<const KeptEntry*> needed;
    {
        UpToDateTests tests(local_root, manifest, cancel);
        for (std::size_t i = 0; i < manifest.kept.size(); ++i) {
            if (!tests.take(i)) needed.push_back(&manifest.kept[i]);
        }
    }

    if (needed.empty() && !delete_extraneous) {
        make_listed_executables(manifest, local_root);
        write(log, "Local files are already up to date; nothing to download.");
        return;
    }
    // No partial file, the bundle's included, is a file the manifest lists.
    detail::KeptFiles kept_files(
        local_root, [&digests](const std::string& name) { return digests.contains(name); },
        [&digests](const auto& visit) {
            for (const auto& [name, digest] : digests) visit(name);
        });
    // Lines reach the sink one at a time: the delta jobs write from threads of their own.
    std::mutex log_mutex;
    const LogSink serial_log = log ? LogSink([&](const std::string& line) {
        const std::lock_guard lock(log_mutex);
        log(line);
    })
                                   : LogSink();
    FoldersInTheWay folders(
        local_root, delete_extraneous,
        [&digests](const std::string& name) { return digests.contains(name); },
        NOT_ON_SERVER_NOTICE, serial_log);
    DeltaJobs jobs(server_url, headers, local_root, context, serial_log);
    HybridBundles bundles{server_url, headers,    local_root, digests,   kept_files,
                          context,    serial_log, progress,   own_files, signed_excluded};

    if (needed.empty()) {
        write(log, "No changed or missing files to download.");
    } else {
        // Files with a chunk index and a local copy are assembled on threads of their own while
        // the bundle brings the rest; any whose delta download fails comes in a second bundle.
        // The bundle is extracted only once every delta file is done, so that no two writers
        // share a folder's temporary names. Once the server has refused a bundle, the rest
        // comes one by one.
        const std::vector<std::string_view> whole =
            plan_delta_jobs(manifest, needed, local_root, kept_files, jobs);
        for (const std::string_view rel : whole) folders.clear_for(local_form_of(rel));
        jobs.start();
        std::optional<bool> continued;
        if (!whole.empty()) continued = bundles.fetch(whole);
        const bool refused = !whole.empty() && !continued;
        const std::vector<std::string_view> failed = jobs.finish();
        std::vector<std::string_view> singles;
        if (refused) {
            singles = whole;
        } else if (!whole.empty()) {
            bundles.extract(whole, *continued);
        }
        if (!failed.empty()) {
            std::optional<bool> again;
            if (!refused) again = bundles.fetch(failed);
            if (again) {
                bundles.extract(failed, *again);
            } else {
                singles.insert(singles.end(), failed.begin(), failed.end());
            }
        }
        bundles.download_one_by_one(singles, manifest);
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
        local_root, [&member_names](const std::string& name) { return member_names.contains(name); },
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
