// Bundle::extract_to against `bsdtar -xf` on the same zip in one run, as a ratio, with the peak
// memory of this process afterwards (extraction streams, so it must not grow with the bundle).
//
//   build/bench/bundle_bench
//   PATCHER_BENCH_BUNDLE_BYTES=268435456   total size of the members (default 1 GiB)
//   PATCHER_BENCH_BUNDLE_METHOD=store      "deflate" (default) or "store"
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include "bench/ratio_reporter.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/local_tree.hpp"

// Handed to posix_spawnp so that the tool inherits this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Per-process scratch directory that holds the sources, the zip and the extraction target; main
// removes it at the end.
fs::path g_work;
fs::path g_zip;
// Uncompressed size of the members added up, used for the throughput figures. It can be a little
// below the requested total, because make_bundle rounds down.
std::uint64_t g_bytes = 0;
std::map<std::string, std::string> g_digests;  // member name -> SHA-256, as a manifest gives them

// Looks the tool up on PATH, waits for it, and throws unless it exits with 0, so a failed run is
// not timed as a fast one. The argv pointers borrow the strings in args, which must stay unchanged
// until the spawn returns.
void run_tool(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        throw std::runtime_error("cannot start " + args[0]);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status means something only after a normal exit, so that is tested first; death by
    // a signal counts as failure too.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error(args[0] + " failed");
}

// 64 members of equal size: half noise, half repeated text, so deflate has real work to do.
void make_bundle(std::uint64_t total, const std::string& method) {
    const fs::path source = g_work / "source";
    fs::create_directories(source / "Data");
    // Integer division drops the remainder: a total of 1000 gives members of 15 bytes and g_bytes
    // of 960. The default 1 GiB gives 16 MiB each.
    const std::uint64_t each = total / 64;
    std::vector<char> block(1 << 20);
    // A fixed seed makes the same noise in every run. It must not be zero, since xorshift never
    // leaves zero, and it carries on across blocks and members so their noise differs.
    std::uint64_t state = 0x2545f4914f6cdd1dull;
    for (int i = 0; i < 64; ++i) {
        std::ofstream out(source / "Data" / ("file" + std::to_string(i) + ".bin"),
                          std::ios::binary);
        for (std::uint64_t written = 0; written < each; written += block.size()) {
            for (std::size_t j = 0; j < block.size(); ++j) {
                if (j < block.size() / 2) {
                    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
                    block[j] = static_cast<char>(state);
                } else {
                    // The text is 23 characters long, so the index never reaches the terminating
                    // null.
                    block[j] = "patch data, patch data\n"[j % 23];
                }
            }
            // The last block is cut to what is left: a member of 1.5 MiB is written as 1 MiB and
            // then 512 KiB.
            out.write(block.data(), static_cast<std::streamsize>(
                                        std::min<std::uint64_t>(block.size(), each - written)));
        }
        g_bytes += each;
        const std::string name = "Data/file" + std::to_string(i) + ".bin";
        // Closing flushes the stream's buffer; without it the digest could be taken over an
        // incomplete file.
        out.close();
        g_digests[name] = patcher::engine::compute_sha256(source / name);
    }
    g_zip = g_work / "bundle.zip";
    // With -C the archive is made from inside source, so member names start with "Data/" and match
    // the keys of g_digests.
    run_tool({"bsdtar", "--format", "zip", "--options", "zip:compression=" + method, "-cf",
              g_zip.string(), "-C", source.string(), "Data"});
    fs::remove_all(source);
}

// Empties the target so that no iteration meets files from the one before. Callers pause the clock
// around it, which keeps the deletion out of the result.
fs::path fresh_target() {
    const fs::path target = g_work / "out";
    fs::remove_all(target);
    fs::create_directories(target);
    return target;
}

void BM_extract_to(benchmark::State& state) {
    // Opened once, outside the loop, so the measured time covers extraction only.
    const patcher::engine::Bundle bundle = patcher::engine::Bundle::open(g_zip);
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = fresh_target();
        state.ResumeTiming();
        benchmark::DoNotOptimize(bundle.extract_to(target));
    }
    // Counts uncompressed member bytes, not the size of the zip, so deflate and store runs can be
    // compared.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

// As a hybrid run extracts: every member checked against its digest before it is moved into
// place (hashed on another thread while the next members are read).
void BM_extract_to_verified(benchmark::State& state) {
    const patcher::engine::Bundle bundle = patcher::engine::Bundle::open(g_zip);
    patcher::engine::ExtractOptions options;
    // The returned view points into g_digests, which is filled before the benchmarks start and not
    // changed afterwards, so it stays valid during extraction and lookups need no lock.
    options.expected_digest = [](const std::string& name) -> std::optional<std::string_view> {
        const auto found = g_digests.find(name);
        if (found == g_digests.end()) return std::nullopt;
        return found->second;
    };
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = fresh_target();
        state.ResumeTiming();
        benchmark::DoNotOptimize(bundle.extract_to(target, options));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

// The time includes starting the bsdtar process and waiting for it to end.
void BM_bsdtar_xf(benchmark::State& state) {
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path target = fresh_target();
        state.ResumeTiming();
        run_tool({"bsdtar", "-xf", g_zip.string(), "-C", target.string()});
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g_bytes));
}

}  // namespace

// Wall-clock time is needed for a fair ratio: bsdtar works in a child process, whose CPU time
// would not show in this one's.
BENCHMARK(BM_extract_to)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_extract_to_verified)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_bsdtar_xf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const char* bytes = std::getenv("PATCHER_BENCH_BUNDLE_BYTES");
    const char* method = std::getenv("PATCHER_BENCH_BUNDLE_METHOD");
    // The process id keeps simultaneous runs out of each other's directory.
    g_work = fs::temp_directory_path() / ("bundle-bench-" + std::to_string(::getpid()));
    make_bundle(bytes ? std::stoull(bytes) : (std::uint64_t{1} << 30), method ? method : "deflate");
    std::printf("bundle: %llu bytes in 64 members, %llu bytes as zip (%s)\n",
                static_cast<unsigned long long>(g_bytes),
                static_cast<unsigned long long>(fs::file_size(g_zip)), method ? method : "deflate");

    patcher::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto& s = reporter.seconds;
    // A --benchmark_filter may leave a contender out. Testing with count first avoids operator[]
    // inserting a zero and the ratio being built from it.
    if (s.count("BM_extract_to") && s.count("BM_bsdtar_xf")) {
        // Time of bsdtar over time of extract_to, so above 1 means extract_to is faster: 3.0 s
        // against 1.5 s prints 2.00x.
        std::printf("extract_to speed vs bsdtar -xf: %.2fx\n",
                    s["BM_bsdtar_xf"] / s["BM_extract_to"]);
    }
    if (s.count("BM_extract_to_verified") && s.count("BM_bsdtar_xf")) {
        std::printf("extract_to with digests speed vs bsdtar -xf: %.2fx\n",
                    s["BM_bsdtar_xf"] / s["BM_extract_to_verified"]);
    }
    // RUSAGE_SELF leaves out the bsdtar children. Linux gives ru_maxrss in KiB, so 204800 prints
    // as 200.0 MiB; the peak covers the whole life of the process, make_bundle included.
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("peak resident memory of this process: %.1f MiB\n", usage.ru_maxrss / 1024.0);
    fs::remove_all(g_work);
    return 0;
}
