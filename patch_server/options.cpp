// The patch server's command line.
#include <boost/program_options.hpp>
#include <fstream>
#include <sstream>

#include "patch_server/server.hpp"

namespace patcher::server {

namespace po = boost::program_options;

ParsedCommandLine parse_command_line(int argc, const char* const argv[]) {
    po::options_description options(
        "patch-server: publishes one client folder to patcher clients.\nOptions");
    std::string root;
    std::string host;
    int port = DEFAULT_PORT;
    std::string token;
    std::string token_file;
    long long max_sessions = 0;
    long long idle_timeout = 30;
    std::string compression;
    long long delta_min_size = 0;
    std::string export_dir;
    std::string redis;
    // clang-format off
    options.add_options()
        ("root", po::value(&root)->value_name("DIR"), "Folder to publish (required)")
        ("host", po::value(&host)->value_name("HOST")->default_value("127.0.0.1"),
         "Address to listen on; 0.0.0.0 for every interface")
        ("port", po::value(&port)->value_name("PORT")->default_value(DEFAULT_PORT),
         "Port to listen on; 0 picks a free one (printed on the first output line)")
        ("token", po::value(&token)->value_name("TOKEN"),
         "Require this shared token in X-Patcher-Token on every request")
        ("token-file", po::value(&token_file)->value_name("FILE"),
         "Read the token from the first line of FILE (keeps it out of the process list)")
        ("max-sessions", po::value(&max_sessions)->value_name("N")->default_value(0),
         "Session slots; further clients wait in the queue (0: no limit)")
        ("idle-timeout", po::value(&idle_timeout)->value_name("SECONDS")->default_value(30),
         "End a kept session after this long without requests")
        ("redis", po::value(&redis)->value_name("URL"),
         "Keep sessions and the queue in Redis (redis://[:PASSWORD@]HOST[:PORT][/DB] or "
         "unix:///PATH[?db=N]), shared by every patch-server given the same URL")
        ("no-bundles", "Answer 404 to /bundle (clients then fetch single files)")
        ("compression", po::value(&compression)->value_name("store|deflate")->default_value("store"),
         "How bundle members are written")
        ("delta-min-size", po::value(&delta_min_size)->value_name("BYTES")
             ->default_value(delta_min_size),
         "Files from this size up get a chunk index for delta downloads (0: none; with --export the default is 1048576)")
        ("objects", "Name each file's immutable object URL in the manifest (\"object\": "
         "\"objects/<sha256>\"), and answer the manifest, objects and chunk indexes without a "
         "session, so that caches and CDNs may keep them")
        ("export", po::value(&export_dir)->value_name("DIR"),
         "Write the static layout (manifest, files, chunk indexes, nginx map) into DIR and exit")
        ("help,h", "Show this help");
    // clang-format on

    ParsedCommandLine result;
    std::ostringstream usage;
    usage << options;
    po::variables_map vm;
    try {
        po::store(po::command_line_parser(argc, argv)
                      .options(options)
                      .style(po::command_line_style::default_style &
                             ~po::command_line_style::allow_guessing)
                      .positional({})
                      .run(),
                  vm);
        po::notify(vm);
    } catch (const po::error& error) {
        result.exit_status = 2;
        result.message = usage.str() + "\nError: " + error.what();
        return result;
    }
    if (vm.count("help")) {
        result.message = usage.str();
        return result;
    }
    const auto fail = [&](const std::string& why) {
        result.exit_status = 2;
        result.message = usage.str() + "\nError: " + why;
        return result;
    };
    if (root.empty()) return fail("--root is required");
    if (port < 0 || port > 65535) return fail("--port must be 0 to 65535");
    if (max_sessions < 0) return fail("--max-sessions must not be negative");
    if (delta_min_size < 0) return fail("--delta-min-size must not be negative");
    if (idle_timeout < 1) return fail("--idle-timeout must be at least 1 second");
    if (compression != "store" && compression != "deflate")
        return fail("--compression must be store or deflate");
    if (vm.count("token") && vm.count("token-file"))
        return fail("give --token or --token-file, not both");

    ServerConfig config;
    config.root = root;
    config.host = host;
    config.port = port;
    if (vm.count("token")) config.token = token;
    if (vm.count("token-file")) {
        std::ifstream in(token_file);
        std::string line;
        if (!in || !std::getline(in, line)) return fail("cannot read the token from " + token_file);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        config.token = line;
    }
    if (config.token && config.token->empty()) return fail("the token must not be empty");
    config.max_sessions = static_cast<std::size_t>(max_sessions);
    config.idle_timeout = std::chrono::seconds(idle_timeout);
    config.bundles = vm.count("no-bundles") == 0;
    config.objects = vm.count("objects") != 0;
    config.compression = compression == "deflate" ? Compression::deflate : Compression::store;
    config.chunk_index_min_size = static_cast<std::uint64_t>(delta_min_size);
    if (!export_dir.empty()) {
        config.export_dir = export_dir;
        // A static layout is published for delta downloads unless told otherwise.
        if (vm["delta-min-size"].defaulted()) config.chunk_index_min_size = DEFAULT_CHUNK_INDEX_MIN_SIZE;
    }
    if (vm.count("redis")) {
        try {
            config.redis = parse_redis_url(redis);
        } catch (const std::invalid_argument& error) {
            return fail(std::string("--redis: ") + error.what());
        }
    }
    result.config = std::move(config);
    return result;
}

}  // namespace patcher::server
