// What checking a signed release adds to a run with nothing to do: the same hybrid no-op run on
// an up-to-date folder, against the same in-process patch-server signing its releases, with and
// without trusted keys (the key chain's 404, the release document, its signature and the trust
// record). Both runs are timed in one program, one after the other, and the difference printed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "bench/ratio_reporter.hpp"
#include "patch_server/release_signing.hpp"
#include "patch_server/server.hpp"
#include "patcher_client/engine/runs.hpp"

namespace {

namespace fs = std::filesystem;
using namespace patcher;

// A client of FILES files of 16 KiB, published and already in place locally.
constexpr int FILES = 200;

struct Fixture {
    fs::path dir;
    fs::path published;
    fs::path local;
    engine::TrustedKeys keys;
    std::unique_ptr<server::PatchServer> server;
    std::thread serving;
    std::string url;

    Fixture() {
        char pattern[] = "/tmp/signed-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        published = dir / "published";
        local = dir / "local";
        for (const fs::path& root : {published, local}) {
            for (int i = 0; i < FILES; ++i) {
                const fs::path file = root / ("Data/part" + std::to_string(i % 10)) /
                                      ("file" + std::to_string(i) + ".bin");
                fs::create_directories(file.parent_path());
                std::ofstream(file, std::ios::binary)
                    << std::string(16 * 1024, static_cast<char>('a' + i % 26));
            }
        }
        const std::string public_key = server::generate_key_file(dir / "release.pem");
        keys = engine::trusted_keys_from_text(public_key, 1);
        server::ServerConfig config;
        config.root = published;
        config.port = 0;
        config.signing_key = dir / "release.pem";
        config.access_log = [](const std::string&) {};
        config.warnings = [](const std::string&) {};
        server = std::make_unique<server::PatchServer>(config);
        url = "http://127.0.0.1:" + std::to_string(server->bind());
        serving = std::thread([this] { server->serve(); });
    }
    ~Fixture() {
        server->stop();
        serving.join();
        server.reset();
        fs::remove_all(dir);
    }

    void run(bool with_keys) const {
        engine::RunOptions options;
        if (with_keys) options.trusted_keys = keys;
        engine::patch_from_hybrid(url, local, false, {}, {}, {}, options);
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_NoOpRunPlain(benchmark::State& state) {
    for (auto _ : state) fixture().run(false);
}

void BM_NoOpRunSigned(benchmark::State& state) {
    for (auto _ : state) fixture().run(true);
}

BENCHMARK(BM_NoOpRunPlain)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoOpRunSigned)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_NoOpRunPlain)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0)
    ->Name("BM_NoOpRunPlainAgain");

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    patcher::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& s = reporter.seconds;
    if (s.count("BM_NoOpRunPlain") && s.count("BM_NoOpRunSigned")) {
        const double plain = s.at("BM_NoOpRunPlain");
        std::printf("no-op hybrid run, %d files: plain %.2f ms, signed %.2f ms, added %.2f ms\n",
                    FILES, plain * 1e3, s.at("BM_NoOpRunSigned") * 1e3,
                    (s.at("BM_NoOpRunSigned") - plain) * 1e3);
    }
    benchmark::Shutdown();
    return 0;
}
