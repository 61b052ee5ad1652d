// patch-server: publishes one client folder to patcher clients. Access log on standard output;
// the first line names the address it listens on.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string_view>
#include <thread>

#include "patch_server/server.hpp"
#include "patch_server/static_export.hpp"

namespace {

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
            if (at != std::string_view::npos && at > start) std::memset(argv[i] + start, 'x', at - start);
        }
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace patcher::server;
    const ParsedCommandLine parsed = parse_command_line(argc, argv);
    hide_redis_credentials(argc, argv);
    if (!parsed.config) {
        (parsed.exit_status == 0 ? std::cout : std::cerr) << parsed.message << std::endl;
        return parsed.exit_status;
    }
    const ServerConfig& config = *parsed.config;

    // glibc would give each socket and worker thread a heap arena of its own that keeps what it
    // once held (measured with a thread per connection: 32 MiB against 18.5 MiB after a long
    // session). The threads mostly wait on sockets and disks, so two arenas see little contention.
    mallopt(M_ARENA_MAX, 2);

    // Signals are taken by one thread with sigwait, so stopping never runs inside a handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    if (config.export_dir) {
        try {
            FolderCatalog folder(config.root, Compression::store,
                                 [](const std::string& line) { std::cerr << line << std::endl; },
                                 config.chunk_index_min_size);
            const auto catalog = folder.rescan();
            const ExportSummary done = export_static_layout(folder, *catalog, config.root,
                                                            *config.export_dir, config.objects);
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

    try {
        std::cerr << "Scanning " << config.root.string() << "..." << std::endl;
        PatchServer server(config);
        const int port = server.bind();
        const auto catalog = server.catalog();
        std::printf("Listening on http://%s:%d\n", config.host.c_str(), port);
        std::printf(
            "Serving %zu files (%.1f MiB) from %s; bundles: %s; sessions: %s%s; token: %s\n",
            catalog->entries.size(), static_cast<double>(catalog->total_bytes) / 1048576.0,
            config.root.c_str(),
            !config.bundles                              ? "off"
            : config.compression == Compression::deflate ? "deflate"
                                                         : "store",
            config.max_sessions == 0 ? "no limit" : std::to_string(config.max_sessions).c_str(),
            config.redis ? (", kept in " + config.redis->describe()).c_str() : "",
            config.token ? "required" : "none");
        std::fflush(stdout);

        std::thread stopper([&server, stop_signals] {
            int signal_number = 0;
            sigwait(&stop_signals, &signal_number);
            server.stop();
        });
        server.serve();
        // serve() also returns when listening fails; wake the stopper so it can be joined.
        ::kill(::getpid(), SIGTERM);
        stopper.join();
        std::printf("Stopped\n");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "patch-server: " << error.what() << std::endl;
        return 1;
    }
}
