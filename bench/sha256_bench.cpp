// compute_sha256 against the tools a user would otherwise reach for (`openssl dgst -sha256`,
// `sha256sum`), on the same file in one run, reported as throughput and as ratios.
//
//   build/bench/sha256_bench [--benchmark_...]
//   PATCHER_BENCH_SHA256_FILE=/path/to/file   hash that file instead of a generated 1 GiB one
//   PATCHER_BENCH_SHA256_BYTES=268435456       size of the generated file
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "patcher_client/engine/local_tree.hpp"

// Passed on to the spawned tools as their environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The one file that all contenders hash; main sets it and g_size before any benchmark runs.
fs::path g_file;
std::uint64_t g_size = 0;

// Writes a file of exactly size bytes to the temporary directory, named after the process id, and
// returns its path. The caller has to delete it.
fs::path make_input(std::uint64_t size) {
    const fs::path file =
        fs::temp_directory_path() / ("sha256-bench-" + std::to_string(::getpid()));
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    // A nonzero start value is required, because xorshift would otherwise yield only zeros.
    std::uint64_t state = 0x9e3779b97f4a7c15ull;
    // The noise is made once and the block reused, so making a large file costs little more than
    // writing it.
    for (char& c : block) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        c = static_cast<char>(state);
    }
    for (std::uint64_t written = 0; written < size; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);  // no two blocks alike
        // Cuts the final write to the remainder: for 1.5 MiB the second write is 512 KiB.
        out.write(block.data(), static_cast<std::streamsize>(
                                    std::min<std::uint64_t>(block.size(), size - written)));
    }
    if (!out) throw std::runtime_error("cannot write " + file.string());
    return file;
}

// Runs the tool with its output thrown away and waits for it.
void run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    // The spawned program finds the end of its arguments by this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Only standard output is redirected, so the tool's error messages still reach the terminal.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // The error comes back as the return value, not in errno, so it can be checked after the file
    // actions are destroyed; they are released on success and failure alike.
    const int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

// Hashes within this process, so unlike the two tools it has no process start in its time.
void BM_compute_sha256(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(patcher::engine::compute_sha256(g_file));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

void BM_openssl_dgst(benchmark::State& state) {
    for (auto _ : state) run_tool({"openssl", "dgst", "-sha256", g_file.string()});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

void BM_sha256sum(benchmark::State& state) {
    for (auto _ : state) run_tool({"sha256sum", g_file.string()});
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_size));
}

}  // namespace

// Real time is used since the tools spend their CPU time in child processes. All contenders get
// the same three iterations.
BENCHMARK(BM_compute_sha256)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_openssl_dgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Remembers whether the input is this program's own, so that a file named by the user is never
    // deleted at the end.
    bool generated = false;
    if (const char* given = std::getenv("PATCHER_BENCH_SHA256_FILE")) {
        g_file = given;
    } else {
        const char* bytes = std::getenv("PATCHER_BENCH_SHA256_BYTES");
        g_file = make_input(bytes ? std::stoull(bytes) : (std::uint64_t{1} << 30));
        generated = true;
    }
    // Taken from the file itself, which serves a given file and a generated one alike.
    g_size = fs::file_size(g_file);
    // Read once so every contender starts from the page cache.
    patcher::engine::compute_sha256(g_file);
    std::printf("input: %s, %llu bytes\n", g_file.c_str(), static_cast<unsigned long long>(g_size));

    patcher::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.seconds;
    // Prints how many times faster compute_sha256 was: 4 s for the tool against 2 s gives 2.00x. A
    // contender that was filtered out prints nothing.
    auto ratio = [&](const char* other) {
        if (s.count("BM_compute_sha256") && s.count(other)) {
            // Adding 3 skips the "BM_" prefix, so "BM_sha256sum" appears as "sha256sum".
            std::printf("compute_sha256 speed vs %-16s %.2fx\n", other + 3,
                        s[other] / s["BM_compute_sha256"]);
        }
    };
    ratio("BM_openssl_dgst");
    ratio("BM_sha256sum");
    if (generated) fs::remove(g_file);
    return 0;
}
