/*
 * Hands queued delta downloads to a few threads, and to the caller of finish(), through one shared
 * counter, next_. Every add() has to come before start(), since the threads read jobs_ without a
 * lock and a growing vector would move the jobs under them. A job writes only to its own entry,
 * and finish() merges tickets and totals after the join, so neither needs a lock.
 */
#include "patcher_client/engine/delta_jobs.hpp"

#include <algorithm>
#include <system_error>
#include <utility>

#include "patcher_client/engine/local_tree.hpp"

namespace fs = std::filesystem;

namespace patcher::engine {

void DeltaJobs::add(std::string rel, fs::path partial, std::string_view digest,
                    std::string_view index, std::string_view object, std::size_t position) {
    // digest, index and object are kept as views, so the strings behind them have to outlive the
    // jobs.
    jobs_.push_back(
        {std::move(rel), std::move(partial), digest, index, object, position, context_, {}, false});
}

void DeltaJobs::start() {
    const std::size_t count = std::min(jobs_.size(), MAX_DELTA_JOBS);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.emplace_back([this] { work(); });
        } catch (const std::system_error&) {
            break;  // finish() does the work itself
        }
    }
}

std::vector<std::string_view> DeltaJobs::finish(const OnAssembled& assembled) {
    work();
    join();
    std::vector<std::string_view> failed;
    for (Job& job : jobs_) {
        // Merged in the order of add(): when several jobs got a ticket, the last one in the list
        // wins.
        if (job.context.queue_token) context_.queue_token = job.context.queue_token;
        if (job.context.session_ticket) context_.session_ticket = job.context.session_ticket;
        if (job.ok) {
            if (assembled) assembled(job.position, local_path_of(local_root_, job.rel), job.digest);
            totals_.files += job.totals.files;
            totals_.size += job.totals.size;
            totals_.fetched += job.totals.fetched;
        } else {
            // The returned views point into jobs_ and are valid only as long as it is.
            failed.push_back(job.rel);
        }
    }
    return failed;
}

std::vector<std::string> DeltaJobs::paths() const {
    std::vector<std::string> rels;
    for (const Job& job : jobs_) rels.push_back(job.rel);
    return rels;
}

void DeltaJobs::work() {
    for (std::size_t i; (i = next_.fetch_add(1)) < jobs_.size();) {
        Job& job = jobs_[i];
        try {
            job.ok = try_delta_download(server_url_, headers_, local_root_, job.rel, job.partial,
                                        job.digest, job.index, job.object, job.context, log_,
                                        job.totals);
        } catch (...) {
            job.ok = false;  // the whole-file path will say what is wrong
        }
    }
}

void DeltaJobs::join() {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace patcher::engine
