#include "patcher_client/engine/runs.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/http.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/runs_detail.hpp"
#include "patcher_client/engine/transfer.hpp"
#include "patcher_client/engine/work_queue.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace patcher::engine {
namespace detail {
namespace {

std::string entry_name(std::size_t position) {
    return "Manifest entry files[" + std::to_string(position) + "]";
}

}  // namespace

FilteredManifest filter_manifest(const json& manifest) {
    if (!manifest.is_object()) throw PatchError("Manifest is not a JSON object");
    FilteredManifest result;
    const auto files = manifest.find("files");
    if (files == manifest.end()) return result;
    if (!files->is_array()) throw PatchError("Manifest member \"files\" is not an array");
    for (std::size_t i = 0; i < files->size(); ++i) {
        const json& entry = (*files)[i];
        if (!entry.is_object()) throw PatchError(entry_name(i) + " is not an object");
        const auto path = entry.find("path");
        if (path == entry.end()) throw PatchError(entry_name(i) + " lacks \"path\"");
        if (!path->is_string()) throw PatchError(entry_name(i) + ": \"path\" is not text");
        const std::string& rel = path->get_ref<const std::string&>();
        if (is_excluded_relative_path(rel)) continue;
        result.kept.push_back({rel, &entry, i});
        result.kept_set.insert(rel);
    }
    return result;
}

const std::string& expected_digest(const KeptEntry& kept) {
    const auto digest = kept.entry->find("sha256");
    if (digest == kept.entry->end()) {
        throw PatchError(entry_name(kept.position) + " (" + kept.path + ") lacks \"sha256\"");
    }
    if (!digest->is_string()) {
        throw PatchError(entry_name(kept.position) + " (" + kept.path + "): \"sha256\" is not text");
    }
    return digest->get_ref<const std::string&>();
}

std::string bundle_request_body(const std::vector<std::string>& paths) {
    std::string body = "{\"files\": [";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) body += ", ";
        body += json(paths[i]).dump(-1, ' ', true);
    }
    body += "]}";
    return body;
}

}  // namespace detail

namespace {

using detail::expected_digest;
using detail::FilteredManifest;
using detail::KeptEntry;

constexpr std::string_view BUNDLE_FILE_NAME = "_patch_bundle.zip";
constexpr std::string_view BUNDLE_LABEL = "Downloading bundle";

void write(const LogSink& log, const std::string& line) {
    if (log) log(line);
}

HttpHeaders token_headers(const std::string& token) {
    HttpHeaders headers;
    if (!token.empty()) headers.push_back({"X-Patcher-Token", token});
    return headers;
}

// Which file a path leads to, links followed; nullopt when there is none.
using FileIdentity = std::pair<dev_t, ino_t>;
std::optional<FileIdentity> identity_of(const fs::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

// Missing, not a regular file, unreadable or different: all mean "fetch it".
bool is_up_to_date(const fs::path& local_root, const std::string& rel, const std::string& digest) {
    const fs::path file = local_path_of(local_root, rel);
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return false;
    try {
        return compute_sha256(file) == digest;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

void check_digest(const std::string& rel, const std::string& actual, const std::string& expected) {
    if (actual != expected) {
        throw PatchError("Content of " + rel + " does not match the manifest's digest");
    }
}

void verify_digest(const fs::path& local_root, const std::string& rel, const std::string& digest) {
    check_digest(rel, compute_sha256(local_path_of(local_root, rel)), digest);
}

// Opens and extracts the bundle file (on_file gets each written name as soon as its file is
// complete), runs `after` on the written names, and removes the bundle file whatever happened
// (a failure to remove it is ignored).
template <typename OnOpen, typename AfterExtract>
std::vector<std::string> apply_bundle(const fs::path& bundle_file, const fs::path& local_root,
                                      OnOpen on_open,
                                      const std::function<void(const std::string&)>& on_file,
                                      AfterExtract after) {
    auto remove_bundle = [&] {
        std::error_code ignored;
        fs::remove(bundle_file, ignored);
    };
    std::vector<std::string> written;
    try {
        const Bundle bundle = Bundle::open(bundle_file);
        on_open(bundle);
        written = bundle.extract_to(local_root, on_file);
        after(written);
    } catch (...) {
        remove_bundle();
        throw;
    }
    remove_bundle();
    return written;
}

std::optional<std::size_t> sweep_if(bool delete_extraneous, const fs::path& local_root,
                                    const KeptSet& kept, std::string_view notice,
                                    const LogSink& log) {
    if (!delete_extraneous) return std::nullopt;
    return sweep_extraneous_files(local_root, kept, notice, log);
}

// The entry's "chunk_index" text (delta downloads); null when it has none.
const std::string* chunk_index_of(const KeptEntry& kept) {
    const auto index = kept.entry->find("chunk_index");
    return index != kept.entry->end() && index->is_string() ? &index->get_ref<const std::string&>() : nullptr;
}

void write_deleted_count(const LogSink& log, std::optional<std::size_t> deleted) {
    if (deleted) write(log, "Deleted extra local files: " + std::to_string(*deleted));
}

void manifest_run(const std::string& server_url, const fs::path& local_root,
                  bool delete_extraneous, const std::string& token, const LogSink& log,
                  QueueRetryContext& context) {
    const HttpHeaders headers = token_headers(token);
    const json manifest =
        fetch_json(resolve_reference(server_url, "/manifest"), headers, &context, log);
    const FilteredManifest filtered = detail::filter_manifest(manifest);

    // The up-to-date tests run ahead on other cores while this thread downloads. A test of a
    // file this run has since written (under the same path, another spelling of it, or through
    // a link) is stale and is made again.
    std::set<FileIdentity> written;
    detail::WorkQueue<bool> tests;
    for (const KeptEntry& kept : filtered.kept) {
        tests.add([&local_root, &kept] {
            return is_up_to_date(local_root, kept.path, expected_digest(kept));
        });
    }

    std::size_t downloaded = 0;
    DeltaTotals delta;
    for (std::size_t i = 0; i < filtered.kept.size(); ++i) {
        const KeptEntry& kept = filtered.kept[i];
        const std::string& digest = expected_digest(kept);
        const fs::path local = local_path_of(local_root, kept.path);
        const std::optional<FileIdentity> identity =
            written.empty() ? std::nullopt : identity_of(local);
        const bool up_to_date = identity && written.contains(*identity)
                                    ? is_up_to_date(local_root, kept.path, digest)
                                    : tests.take(i);
        if (up_to_date) continue;
        if (try_delta_download(server_url, headers, local_root, kept.path, digest, chunk_index_of(kept), context,
                               log, delta)) {
            if (const auto written_identity = identity_of(local)) written.insert(*written_identity);
            ++downloaded;
            continue;
        }
        const PreparedRequest request{server_url + "/file?path=" + form_encode(kept.path), "GET",
                                      headers, std::nullopt};
        write(log, "Downloading " + kept.path + "...");
        download_file(request, local, {}, &context, log, "Downloading " + kept.path);
        if (const auto written_identity = identity_of(local)) written.insert(*written_identity);
        verify_digest(local_root, kept.path, digest);
        ++downloaded;
    }

    const auto deleted =
        sweep_if(delete_extraneous, local_root, filtered.kept_set, NOT_ON_SERVER_NOTICE, log);
    write_delta_summary(delta, log);
    write(log, "Patch complete.");
    write(log, "Updated or created files: " + std::to_string(downloaded));
    write_deleted_count(log, deleted);
}

}  // namespace

void print_log_line(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void patch_from_manifest(const std::string& server_url, const fs::path& local_root,
                         bool delete_extraneous, const std::string& token, const LogSink& log) {
    QueueRetryContext context;
    context.keep_session = true;
    try {
        manifest_run(server_url, local_root, delete_extraneous, token, log, context);
    } catch (...) {
        release_session(server_url, token, context, log);
        throw;
    }
    release_session(server_url, token, context, log);
}

void patch_from_hybrid(const std::string& server_url, const fs::path& local_root,
                       bool delete_extraneous, const std::string& token, const LogSink& log,
                       const ProgressSink& progress) {
    QueueRetryContext context;
    const HttpHeaders headers = token_headers(token);
    const json manifest =
        fetch_json(resolve_reference(server_url, "/manifest"), headers, &context, log);
    if (progress) progress(0.1);
    const FilteredManifest filtered = detail::filter_manifest(manifest);

    // Every digest is read before anything is downloaded, so a bad entry fails the run early.
    // The local files are hashed on every core.
    std::vector<std::string> needed;
    std::unordered_map<std::string, const std::string*> digests;
    std::unordered_map<std::string, const std::string*> chunk_indexes;
    {
        detail::WorkQueue<bool> tests;
        for (const KeptEntry& kept : filtered.kept) {
            const std::string& digest = expected_digest(kept);
            digests.insert_or_assign(kept.path, &digest);
            chunk_indexes.insert_or_assign(kept.path, chunk_index_of(kept));
            tests.add([&local_root, &kept, &digest] {
                return is_up_to_date(local_root, kept.path, digest);
            });
        }
        for (std::size_t i = 0; i < filtered.kept.size(); ++i) {
            if (!tests.take(i)) needed.push_back(filtered.kept[i].path);
        }
    }

    if (needed.empty() && !delete_extraneous) {
        write(log, "Local files are already up to date; nothing to download.");
        return;
    }
    // Files with a chunk index and a local copy go the delta path first; the rest, and any
    // whose delta download failed, come in the bundle.
    const bool any_needed = !needed.empty();
    DeltaTotals delta;
    std::erase_if(needed, [&](const std::string& rel) {
        return try_delta_download(server_url, headers, local_root, rel, *digests.at(rel), chunk_indexes.at(rel),
                                  context, log, delta);
    });
    if (!any_needed) {
        write(log, "No changed or missing files to download.");
    } else if (!needed.empty()) {
        HttpHeaders bundle_headers{{"Content-Type", "application/json"}};
        bundle_headers.insert(bundle_headers.end(), headers.begin(), headers.end());
        const PreparedRequest request{resolve_reference(server_url, "/bundle"), "POST",
                                      std::move(bundle_headers),
                                      detail::bundle_request_body(needed)};
        const fs::path bundle_file = local_path_of(local_root, BUNDLE_FILE_NAME);
        write(log, std::to_string(needed.size()) + " files need update; requesting bundle...");
        const TransferProgress on_transfer = [&](std::uint64_t done, std::uint64_t total) {
            if (progress && total > 0) {
                progress(0.1 + 0.7 * static_cast<double>(done) / static_cast<double>(total));
            }
        };
        download_file(request, bundle_file, on_transfer, &context, log, std::string(BUNDLE_LABEL));

        // Each written file is hashed on another core while the next members are extracted.
        // A file written twice is hashed again at the end, so every check sees what the
        // bundle finally left there.
        detail::WorkQueue<std::string> hashes;
        std::vector<std::optional<std::size_t>> hash_of_member;
        const auto hash_when_written = [&](const std::string& name) {
            std::optional<std::size_t> task;
            if (digests.contains(name)) {
                task = hashes.add([file = local_path_of(local_root, name)] {
                    return compute_sha256(file);
                });
            }
            hash_of_member.push_back(task);
        };
        const std::vector<std::string> written = apply_bundle(
            bundle_file, local_root,
            [&](const Bundle&) { write(log, "Extracting updated files from bundle..."); },
            hash_when_written,
            [&](const std::vector<std::string>& names) {
                std::unordered_map<std::string_view, int> times_written;
                for (const std::string& name : names) ++times_written[name];
                for (std::size_t i = 0; i < names.size(); ++i) {
                    if (!hash_of_member[i]) continue;
                    const std::string& name = names[i];
                    const std::string& expected = *digests.at(name);
                    if (times_written[name] > 1) {
                        verify_digest(local_root, name, expected);
                    } else {
                        check_digest(name, hashes.take(*hash_of_member[i]), expected);
                    }
                }
            });

        // A bundle without some of the needed files leaves the root behind the manifest:
        // that is a failed run, not a complete one.
        const std::set<std::string, std::less<>> present(written.begin(), written.end());
        std::size_t missing = 0;
        const std::string* first_missing = nullptr;
        for (const std::string& path : needed) {
            if (present.contains(path)) continue;
            if (missing++ == 0) first_missing = &path;
        }
        if (missing > 0) {
            throw PatchError("Bundle lacks " + std::to_string(missing) + " of the " +
                             std::to_string(needed.size()) + " needed files (first: " +
                             *first_missing + ")");
        }
    }

    const auto deleted =
        sweep_if(delete_extraneous, local_root, filtered.kept_set, NOT_ON_SERVER_NOTICE, log);
    write_delta_summary(delta, log);
    write(log, "Patch complete (hybrid mode).");
    write_deleted_count(log, deleted);
}

void patch_from_bundle(const std::string& server_url, const fs::path& local_root,
                       bool delete_extraneous, const std::string& token, const LogSink& log) {
    QueueRetryContext context;
    const std::string bundle_url = resolve_reference(server_url, "/bundle");
    const fs::path bundle_file = local_path_of(local_root, BUNDLE_FILE_NAME);
    write(log, "Downloading bundle from " + bundle_url + "...");

    bool server_has_no_bundles = false;
    try {
        download_file(PreparedRequest{bundle_url, "GET", token_headers(token), std::nullopt},
                      bundle_file, {}, &context, log, std::string(BUNDLE_LABEL));
    } catch (const NetworkError& e) {
        if (e.status() != 404) throw;
        server_has_no_bundles = true;
    }
    if (server_has_no_bundles) {
        write(log, "Server does not support /bundle; falling back to manifest mode.");
        // A separate run with its own context: nothing this run collected carries over.
        patch_from_manifest(server_url, local_root, delete_extraneous, token, log);
        return;
    }

    KeptSet kept;
    apply_bundle(
        bundle_file, local_root,
        [&](const Bundle& bundle) {
            std::size_t files = 0;
            for (const BundleMember& member : bundle.members()) {
                if (!member.is_directory) ++files;
            }
            write(log, "Extracting " + std::to_string(files) + " files from bundle...");
        },
        {},
        // The names the files were actually written under: "a/../b.txt" went to "a/b.txt",
        // and that is the file the sweep must keep.
        [&](const std::vector<std::string>& names) { kept.insert(names.begin(), names.end()); });

    const auto deleted = sweep_if(delete_extraneous, local_root, kept, NOT_IN_BUNDLE_NOTICE, log);
    write(log, "Patch complete (bundle mode).");
    write_deleted_count(log, deleted);
}

}  // namespace patcher::engine
