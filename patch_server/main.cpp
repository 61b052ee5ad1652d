// patch-server: publishes one client folder to patcher clients. Access log on standard output
// (or --access-log); the first line names the address it listens on.
//
// Signals: SIGTERM and SIGINT stop accepting, let the transfers under way finish for up to
// --drain-seconds and then exit 0; SIGHUP rescans the folder and reopens the access log file.
// Run by systemd (Type=notify), it says READY=1 once it listens, RELOADING=1 and READY=1 around
// a SIGHUP, and STOPPING=1 when it begins to drain.
#include <malloc.h>
#include <signal.h>
#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <string_view>
#include <thread>

#include "patch_server/options.hpp"
#include "patch_server/server.hpp"
#include "patch_server/static_export.hpp"

namespace {

using namespace patcher::server;

// A Redis URL may carry a password: blank it out of the command line that ps and
// /proc/<pid>/cmdline show, once it has been read.
void hide_redis_credentials(int argc, char* argv[]) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        for (const std::string_view scheme : {"redis://", "unix://"}) {
            const std::size_t found = arg.find(scheme);
            if (found == std::string_view::npos) continue;
            const std::size_t start = found + scheme.size();
            const std::size_t at = arg.rfind('@');
            if (at != std::string_view::npos && at > start)
                std::memset(argv[i] + start, 'x', at - start);
        }
    }
}

// --generate-key prints the public key alone on standard output, for the build setting;
// --rotate-keys says which list it wrote.
int run_key_command(const KeyCommand& command) {
    try {
        if (command.generate) {
            std::printf("%s\n", generate_key_file(*command.generate).c_str());
        } else {
            const std::uint64_t written = rotate_keys(*command.rotate);
            std::printf("Wrote key list %llu to %s\n", static_cast<unsigned long long>(written),
                        (command.rotate->dir / (std::to_string(written) + ".json")).c_str());
        }
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "patch-server: " << error.what() << std::endl;
        return 1;
    }
}

// What the export writes beside the manifest when it signs, or publishes key lists.
ExportSigning export_signing(const ServerConfig& config) {
    ExportSigning signing;
    if (config.key_lists) signing.key_lists = load_key_chain(*config.key_lists).documents;
    if (config.signing_key) {
        auto signer = std::make_shared<ReleaseSigner>(
            load_signing_key(*config.signing_key),
            config.release_state ? *config.release_state
                                 : default_release_state(*config.signing_key),
            config.release_lifetime);
        if (config.key_lists) {
            const KeyChain chain = load_key_chain(*config.key_lists);
            if (chain.newest && std::find(chain.newest->keys.begin(), chain.newest->keys.end(),
                                          signer->public_key()) == chain.newest->keys.end())
                throw std::runtime_error("the signing key is not in key list " +
                                         std::to_string(chain.newest->version));
        }
        signing.sign = [signer](std::string_view manifest) {
            return signer->sign(manifest, std::time(nullptr)).document;
        };
    }
    return signing;
}

int export_layout(const ServerConfig& config) {
    try {
        const ExportSigning signing = export_signing(config);
        FolderCatalog folder(
            config.root, Compression::store,
            [](const std::string& line) { std::cerr << line << std::endl; },
            config.chunk_index_min_size);
        const auto catalog = folder.rescan();
        const ExportSummary done =
            export_static_layout(folder, *catalog, config.root, *config.export_dir, config.objects,
                                 {config.host, config.port}, signing);
        std::printf("Exported %llu files to %s: %llu new objects (%.1f MiB), %llu chunk indexes\n",
                    static_cast<unsigned long long>(done.files), config.export_dir->c_str(),
                    static_cast<unsigned long long>(done.objects_written),
                    static_cast<double>(done.bytes_written) / 1048576.0,
                    static_cast<unsigned long long>(done.chunk_indexes));
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "patch-server: export failed: " << error.what() << std::endl;
        return 1;
    }
}

std::string describe_serving(const ServerConfig& config, const Catalog& catalog) {
    char line[512];
    std::snprintf(
        line, sizeof line,
        "Serving %zu files (%.1f MiB) from %s; bundles: %s; sessions: %s%s; token: %s",
        catalog.entries.size(), static_cast<double>(catalog.total_bytes) / 1048576.0,
        config.root.c_str(),
        !config.bundles                              ? "off"
        : config.compression == Compression::deflate ? "deflate"
                                                     : "store",
        config.max_sessions == 0 ? "no limit" : std::to_string(config.max_sessions).c_str(),
        config.redis ? (", kept in " + config.redis->describe()).c_str() : "",
        config.token ? "required" : "none");
    std::string text = line;
    if (config.signing_key) text += "; releases signed";
    if (config.key_lists) text += "; key lists from " + config.key_lists->string();
    return text;
}

// Takes the signals on a thread of its own (sigwait), so nothing runs inside a handler. Returns
// when the server has drained, or when woken with SIGUSR1 after serve() returned by itself.
void handle_signals(PatchServer& server, const ServerConfig& config, const sigset_t& signals,
                    std::atomic<bool>& draining) {
    for (;;) {
        int number = 0;
        if (sigwait(&signals, &number) != 0 || number == SIGUSR1) return;
        if (number == SIGHUP) {
            sd_notify(0, "RELOADING=1");
            std::cerr << server.reload() << std::endl;
            sd_notify(0, "READY=1");
            continue;
        }
        draining = true;
        sd_notify(0, "STOPPING=1");
        std::cerr << "Stopping: no new connections; transfers under way may finish for "
                  << config.drain_time.count() << " s" << std::endl;
        const std::size_t cut = server.drain(config.drain_time);
        if (cut > 0)
            std::cerr << "Stopping: drain time over, " << cut << " requests cut" << std::endl;
        return;
    }
}

int serve(const ServerConfig& config, const sigset_t& signals) {
    try {
        std::cerr << "Scanning " << config.root.string() << "..." << std::endl;
        auto owned = std::make_unique<PatchServer>(config);
        PatchServer& server = *owned;
        const int port = server.bind();
        std::printf("Listening on http://%s:%d\n", config.host.c_str(), port);
        if (config.metrics_listen)
            std::printf("Metrics on http://%s:%d/metrics\n", config.metrics_listen->host.c_str(),
                        server.metrics_port());
        const std::string serving = describe_serving(config, *server.catalog());
        std::printf("%s\n", serving.c_str());
        std::fflush(stdout);

        std::atomic<bool> draining{false};
        std::thread signal_taker([&] { handle_signals(server, config, signals, draining); });
        sd_notifyf(0, "READY=1\nSTATUS=%s", serving.c_str());
        server.serve();
        // serve() also returns when listening fails; then wake the signal thread.
        if (!draining) ::kill(::getpid(), SIGUSR1);
        signal_taker.join();
        // Lines of transfers it had to cut come out as it goes.
        owned.reset();
        std::printf("Stopped\n");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "patch-server: " << error.what() << std::endl;
        return 1;
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    hide_redis_credentials(argc, argv);
    if (parsed.key_command) return run_key_command(*parsed.key_command);
    if (!parsed.config) {
        (parsed.exit_status == 0 ? std::cout : std::cerr) << parsed.message << std::endl;
        return parsed.exit_status;
    }
    const ServerConfig& config = *parsed.config;

    // glibc would give each socket and worker thread a heap arena of its own that keeps what it
    // once held (measured with a thread per connection: 32 MiB against 18.5 MiB after a long
    // session). The threads mostly wait on sockets and disks, so two arenas see little contention.
    mallopt(M_ARENA_MAX, 2);

    // Blocked in every thread (they inherit the mask) and taken by one with sigwait.
    sigset_t signals;
    sigemptyset(&signals);
    for (const int number : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&signals, number);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (config.export_dir) return export_layout(config);
    return serve(config, signals);
}
