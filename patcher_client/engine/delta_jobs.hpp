// The delta files of a hybrid run, assembled on threads of their own (MAX_DELTA_JOBS at once,
// which bounds the memory their indexes and chunk tables take) while the run goes on. Each job
// works with a copy of the run's request context; the tickets the jobs received join it when
// they are done.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "patcher_client/engine/delta.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/transfer.hpp"

namespace patcher::engine {

class DeltaJobs {
  public:
    static constexpr std::size_t MAX_DELTA_JOBS = 2;

    // Told of each file a job assembled: its place in the run's list, the file and its digest.
    using OnAssembled = std::function<void(std::size_t position, const std::filesystem::path& file,
                                           std::string_view digest)>;

    DeltaJobs(const std::string& server_url, const HttpHeaders& headers,
              const std::filesystem::path& local_root, QueueRetryContext& context,
              const LogSink& log)
        : server_url_(server_url),
          headers_(headers),
          local_root_(local_root),
          context_(context),
          log_(log) {}
    DeltaJobs(const DeltaJobs&) = delete;
    DeltaJobs& operator=(const DeltaJobs&) = delete;
    ~DeltaJobs() { join(); }

    // A file for a job: its path, the partial file it is assembled in, the manifest's digest of
    // it, of its chunk index and its object, and its place in the run's list.
    void add(std::string rel, std::filesystem::path partial, std::string_view digest,
             std::string_view index, std::string_view object, std::size_t position);
    // Starts the threads; without them finish() does the work itself.
    void start();
    // Waits for every job; the paths whose delta download failed, in the order they were added.
    std::vector<std::string_view> finish(const OnAssembled& assembled);

    const DeltaTotals& totals() const { return totals_; }
    std::vector<std::string> paths() const;

  private:
    struct Job {
        std::string rel;
        std::filesystem::path partial;
        std::string_view digest;
        std::string_view index;
        std::string_view object;
        std::size_t position;
        QueueRetryContext context;
        DeltaTotals totals;
        bool ok;
    };

    void work();
    void join();

    const std::string& server_url_;
    const HttpHeaders& headers_;
    const std::filesystem::path& local_root_;
    QueueRetryContext& context_;
    const LogSink& log_;
    std::vector<Job> jobs_;
    std::atomic<std::size_t> next_ = 0;
    std::vector<std::thread> threads_;
    DeltaTotals totals_;
};

}  // namespace patcher::engine
