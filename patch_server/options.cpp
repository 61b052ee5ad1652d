/*
 * Turns the command line into one ParsedCommandLine: a message to print, a key command, or a
 * checked ServerConfig. Boost.Program_options first fills an OptionValues; build_key_command or
 * build_config then checks those raw values and converts them. The variables_map travels along
 * because it alone tells an option that was given from one left at its default. The helpers report
 * a wrong value by throwing UsageError, which parse_command_line turns into exit status 2 and a
 * message. Nothing is printed here, but token and credential files are read during the parse.
 */
#include "patch_server/options.hpp"

#include <algorithm>
#include <boost/program_options.hpp>
#include <fstream>
#include <sstream>

#include "patcher_version.h"

namespace patcher::server {

namespace po = boost::program_options;

namespace {

// What the options are read into, before they are checked.
struct OptionValues {
    // Strings without a default stay empty when their option is absent. Where an empty value given
    // by the user must be told from none, the code asks vm.count instead.
    std::string root;
    std::string host;
    int port = DEFAULT_PORT;
    std::string token;
    std::string token_file;
    std::string credentials;
    // Numbers are read as signed, so that -1 arrives as -1 and a check can refuse it; read into an
    // unsigned type it could wrap round to a huge value.
    long long max_sessions = 0;
    long long idle_timeout = 30;
    std::string compression;
    long long delta_min_size = 0;
    std::string export_dir;
    std::string redis;
    std::string access_log;
    std::string metrics_listen;
    long long drain_seconds = 30;
    // A list because --rotate-keys may take several signing keys; read_signing accepts at most
    // one.
    std::vector<std::string> signing_keys;
    long long release_expires = 30;
    std::string release_state;
    std::string key_lists;
    std::string generate_key;
    std::string rotate_keys;
    long long key_threshold = 1;
    std::string trusted_keys;
    long long trusted_threshold = 1;
};

// A wrong command line, said in one line.
struct UsageError {
    // Without the program name or a full stop: parse_command_line adds the prefix and the hint
    // about --help.
    std::string why;
};

// The description keeps pointers to the fields of v, which po::notify later writes through, so v
// must stay in place until the parse is over. Options declared without a value, such as no-bundles
// and objects, have no field and are looked up with vm.count.
po::options_description describe_options(OptionValues& v) {
    po::options_description options(
        "patch-server: publishes one client folder to patcher clients.\nOptions");
    // clang-format off
    options.add_options()
        ("root", po::value(&v.root)->value_name("DIR"), "Folder to publish (required)")
        ("host", po::value(&v.host)->value_name("HOST")->default_value("127.0.0.1"),
         "Address to listen on; 0.0.0.0 for every interface")
        ("port", po::value(&v.port)->value_name("PORT")->default_value(DEFAULT_PORT),
         "Port to listen on; 0 picks a free one (printed on the first output line)")
        ("token", po::value(&v.token)->value_name("TOKEN"),
         "Require this shared token in X-Patcher-Token on every request")
        ("token-file", po::value(&v.token_file)->value_name("FILE"),
         "Read the token from the first line of FILE (keeps it out of the process list)")
        ("credentials", po::value(&v.credentials)->value_name("DIR"),
         "Read the token from DIR/token and the Redis URL from DIR/redis-url, each when present and "
         "not empty (for systemd's $CREDENTIALS_DIRECTORY)")
        ("max-sessions", po::value(&v.max_sessions)->value_name("N")->default_value(0),
         "Session slots; further clients wait in the queue (0: no limit)")
        ("idle-timeout", po::value(&v.idle_timeout)->value_name("SECONDS")->default_value(30),
         "End a kept session after this long without requests")
        ("redis", po::value(&v.redis)->value_name("URL"),
         "Keep sessions and the queue in Redis (redis://[:PASSWORD@]HOST[:PORT][/DB] or "
         "unix:///PATH[?db=N]), shared by every patch-server given the same URL")
        ("no-bundles", "Answer 404 to /bundle (clients then fetch single files)")
        ("compression", po::value(&v.compression)->value_name("store|deflate")->default_value("store"),
         "How bundle members are written")
        ("delta-min-size", po::value(&v.delta_min_size)->value_name("BYTES")->default_value(0),
         "Files from this size up get a chunk index for delta downloads (0: none; with --export the default is 1048576)")
        ("objects", "Name each file's immutable object URL in the manifest (\"object\": "
         "\"objects/<sha256>\"), and answer the manifest, objects and chunk indexes without a "
         "session, so that caches and CDNs may keep them")
        ("export", po::value(&v.export_dir)->value_name("DIR"),
         "Write the static layout (manifest, files, chunk indexes, nginx configuration for --host and --port) into DIR and exit")
        ("access-log", po::value(&v.access_log)->value_name("FILE"),
         "Append the access log to FILE instead of standard output (reopened on SIGHUP)")
        ("metrics-listen", po::value(&v.metrics_listen)->value_name("ADDR:PORT"),
         "Serve GET /metrics and /healthz here without the token (otherwise /metrics needs the token)")
        ("drain-seconds", po::value(&v.drain_seconds)->value_name("SECONDS")->default_value(30),
         "On SIGTERM or SIGINT, let the transfers under way finish for up to this long")
        ("signing-key", po::value(&v.signing_keys)->value_name("FILE")->composing(),
         "Sign each release (GET /manifest.sig; with --export, manifest.sig) with this private key "
         "(mode 0600); with --rotate-keys, a key of the newest list that signs the next (repeat "
         "it for more)")
        ("release-expires", po::value(&v.release_expires)->value_name("DAYS")->default_value(30),
         "Days a release document stays valid; the server signs again after half of them")
        ("release-state", po::value(&v.release_state)->value_name("FILE"),
         "Where the last release version signed is kept (default: release.state in the signing "
         "key's folder)")
        ("key-lists", po::value(&v.key_lists)->value_name("DIR"),
         "The folder of key lists 2.json, 3.json, ... served at /keys/<n>.json (with --export, "
         "copied into the layout); --rotate-keys writes the next one there")
        ("generate-key", po::value(&v.generate_key)->value_name("FILE"),
         "Write a new private key to FILE (never replacing one), print its public key and exit")
        ("rotate-keys", po::value(&v.rotate_keys)->value_name("KEYS"),
         "Write the next key list into --key-lists, holding these public keys (comma-separated), "
         "signed by --signing-key, and exit")
        ("key-threshold", po::value(&v.key_threshold)->value_name("N")->default_value(1),
         "With --rotate-keys: signatures by keys of the new list that the list after it needs")
        ("trusted-keys", po::value(&v.trusted_keys)->value_name("KEYS"),
         "With --rotate-keys, for the first list written: the build's PATCHER_TRUSTED_KEYS")
        ("trusted-threshold", po::value(&v.trusted_threshold)->value_name("N")->default_value(1),
         "With --trusted-keys: the build's PATCHER_TRUSTED_KEY_THRESHOLD")
        ("version", "Show the version and exit")
        ("help,h", "Show this help");
    // clang-format on
    return options;
}

// The first line of a file, without a carriage return at its end; nothing when it is missing.
std::optional<std::string> first_line_of(const std::string& path) {
    std::ifstream in(path);
    // Missing and empty differ for the callers: a file that cannot be opened gives nullopt, an
    // empty one gives an empty string.
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    // Only bad() means a failed read. An empty file sets the fail and end-of-file bits, and that
    // is a valid empty line here.
    if (in.bad()) return std::nullopt;
    // getline strips the line feed alone, so a file with CRLF line ends would leave the carriage
    // return in the token.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// "HOST:PORT", "[V6]:PORT".
ListenAddress parse_listen_address(const std::string& text) {
    // The last colon splits host from port, because an IPv6 address has colons of its own:
    // "[::1]:9090" gives "[::1]" and "9090".
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
        throw UsageError{"--metrics-listen must be ADDR:PORT"};
    ListenAddress address;
    address.host = text.substr(0, colon);
    // The brackets belong to the notation, not the address: "[::1]" becomes "::1". The size test
    // leaves a bare "[]" as it is.
    if (address.host.size() > 2 && address.host.front() == '[' && address.host.back() == ']')
        address.host = address.host.substr(1, address.host.size() - 2);
    // stoi stops at the first character that is not a digit, so used is compared with the length
    // of the port text: "90x" gives 90 with used 2 of 3 and is refused.
    std::size_t used = 0;
    try {
        address.port = std::stoi(text.substr(colon + 1), &used);
    } catch (const std::exception&) {
        // stoi throws for text without a number and for one too large for int. The port text has
        // at least one character here, so 0 fails the comparison below and both cases get the same
        // message.
        used = 0;
    }
    if (used != text.size() - colon - 1 || address.port < 0 || address.port > 65535)
        throw UsageError{"--metrics-listen needs a port from 0 to 65535"};
    return address;
}

// Must run before build_config converts anything: its casts to unsigned types rely on the negative
// values being refused here. Key commands do not come through here, which is why they work without
// --root.
void check_ranges(const OptionValues& v, const po::variables_map& vm) {
    if (v.root.empty()) throw UsageError{"--root is required"};
    if (v.port < 0 || v.port > 65535) throw UsageError{"--port must be 0 to 65535"};
    if (v.max_sessions < 0) throw UsageError{"--max-sessions must not be negative"};
    if (v.delta_min_size < 0) throw UsageError{"--delta-min-size must not be negative"};
    if (v.idle_timeout < 1) throw UsageError{"--idle-timeout must be at least 1 second"};
    if (v.drain_seconds < 0 || v.drain_seconds > 86400)
        throw UsageError{"--drain-seconds must be 0 to 86400"};
    // build_config maps whatever is not "deflate" to store, so a misspelt name has to be stopped
    // here.
    if (v.compression != "store" && v.compression != "deflate")
        throw UsageError{"--compression must be store or deflate"};
    if (vm.count("token") && vm.count("token-file"))
        throw UsageError{"give --token or --token-file, not both"};
}

// The token and the Redis URL: from the command line, a token file, or the credentials folder.
void read_secrets(const OptionValues& v, const po::variables_map& vm, ServerConfig& config) {
    // Stay unset until a source supplies them, which lets the credentials loop notice a second
    // source for the same secret.
    std::optional<std::string> token;
    std::optional<std::string> redis;
    if (vm.count("token")) token = v.token;
    if (vm.count("token-file")) {
        // first_line_of gives nullopt for a file it cannot read, and that ends the start: going on
        // would mean serving without the token that was asked for.
        token = first_line_of(v.token_file);
        if (!token) throw UsageError{"cannot read the token from " + v.token_file};
    }
    if (vm.count("redis")) redis = v.redis;
    if (vm.count("credentials")) {
        namespace fs = std::filesystem;
        // Takes the error of the filesystem calls, which would otherwise throw filesystem_error, a
        // type parse_command_line does not catch.
        std::error_code ec;
        if (!fs::is_directory(v.credentials, ec))
            throw UsageError{"--credentials: no folder " + v.credentials};
        // Pairs each file name with the variable it fills, so both secrets follow the same rules.
        for (const auto& [name, value] :
             {std::pair{"token", &token}, std::pair{"redis-url", &redis}}) {
            const fs::path file = fs::path(v.credentials) / name;
            // Either file may be missing: a folder with just redis-url sets the Redis URL and
            // leaves the token alone.
            if (!fs::exists(file, ec)) continue;
            const std::optional<std::string> line = first_line_of(file.string());
            if (!line) throw UsageError{"cannot read " + file.string()};
            if (line->empty()) continue;  // an empty file stands for none
            // Tests the optional behind the pointer, not the pointer. Two sources for one secret
            // are refused, so neither silently wins. An empty credentials file has been skipped by
            // now and does not clash.
            if (*value)
                throw UsageError{std::string("--credentials: ") + name +
                                 " is also given on the command line"};
            *value = *line;
        }
    }
    // Catches --token with an empty value and a token file whose first line is empty. An empty
    // credentials file does not get this far and means no token.
    if (token && token->empty()) throw UsageError{"the token must not be empty"};
    config.token = token;
    if (redis) {
        try {
            // The URL is parsed at once, so a malformed one ends as a usage error before any
            // server is built.
            config.redis = parse_redis_url(*redis);
        } catch (const std::invalid_argument& error) {
            throw UsageError{std::string("--redis: ") + error.what()};
        }
    }
}

// --generate-key and --rotate-keys, which stand alone.
KeyCommand build_key_command(const OptionValues& v, const po::variables_map& vm) {
    // Exactly one of the two members of command is set on return; run_key_command tests generate
    // and otherwise dereferences rotate.
    KeyCommand command;
    if (vm.count("generate-key")) {
        if (vm.count("rotate-keys"))
            throw UsageError{"give --generate-key or --rotate-keys, not both"};
        if (v.generate_key.empty()) throw UsageError{"--generate-key needs a file name"};
        command.generate = v.generate_key;
        return command;
    }
    // Past this point the command is --rotate-keys, since the caller comes here only when one of
    // the two options was given.
    if (v.key_lists.empty()) throw UsageError{"--rotate-keys needs --key-lists DIR"};
    if (v.signing_keys.empty())
        throw UsageError{"--rotate-keys needs --signing-key, a key of the newest list"};
    KeyRotation rotation;
    rotation.dir = v.key_lists;
    // Kept as paths; the key files are not opened during the parse.
    for (const std::string& key : v.signing_keys) rotation.signing_keys.emplace_back(key);
    try {
        rotation.new_keys = engine::parse_public_keys(v.rotate_keys);
        if (vm.count("trusted-keys")) {
            // The clamp keeps the number inside what uint32_t can hold: -1 becomes 0, where a bare
            // cast would give 4294967295.
            rotation.build_keys = engine::trusted_keys_from_text(
                v.trusted_keys,
                static_cast<std::uint32_t>(std::clamp<long long>(v.trusted_threshold, 0, 1 << 20)));
        }
    } catch (const engine::PatchError& error) {
        // Malformed key text is the user's mistake, so it is passed on as a usage error with the
        // parser's own wording.
        throw UsageError{error.what()};
    }
    if (rotation.new_keys.empty())
        throw UsageError{"--rotate-keys needs the new list's public keys"};
    // A threshold above the number of keys could not be met by the new list. The test for less
    // than 1 comes first, because the cast would turn a negative number into a huge one.
    if (v.key_threshold < 1 || static_cast<std::size_t>(v.key_threshold) > rotation.new_keys.size())
        throw UsageError{"--key-threshold must be 1 to the number of keys in --rotate-keys"};
    rotation.new_threshold = static_cast<std::uint32_t>(v.key_threshold);
    command.rotate = std::move(rotation);
    return command;
}

// The release signing of a server or an export.
void read_signing(const OptionValues& v, const po::variables_map& vm, ServerConfig& config) {
    // The option may be repeated for --rotate-keys, but a release gets one signature key.
    if (v.signing_keys.size() > 1) throw UsageError{"give one --signing-key to sign releases"};
    if (v.signing_keys.empty()) {
        // release-expires has a default, so vm.count is nonzero even when the user left it out;
        // defaulted() tells the two apart. Refusing these options without a key shows the user
        // that nothing would be signed.
        if (vm.count("release-state") || !vm["release-expires"].defaulted())
            throw UsageError{"--release-state and --release-expires need --signing-key"};
    } else {
        config.signing_key = v.signing_keys.front();
        // Left unset when not given; export_signing then derives a default path from the signing
        // key.
        if (!v.release_state.empty()) config.release_state = v.release_state;
    }
    // Checked with or without a signing key; the default of 30 passes. The limit also keeps the
    // product below small: 3650 days are 315360000 seconds.
    if (v.release_expires < 1 || v.release_expires > 3650)
        throw UsageError{"--release-expires must be 1 to 3650 days"};
    // 30 days become 2592000 seconds.
    config.release_lifetime = std::chrono::seconds(v.release_expires * 24 * 3600);
    // Independent of the signing key: a server can publish key lists without signing releases
    // itself.
    if (!v.key_lists.empty()) config.key_lists = v.key_lists;
    // These belong to --rotate-keys, which does not pass through here, so giving them to a server
    // or an export is refused rather than ignored.
    if (vm.count("trusted-keys") || !vm["key-threshold"].defaulted())
        throw UsageError{"--trusted-keys and --key-threshold go with --rotate-keys"};
}

// Order matters in two places: the range checks come before the casts, and the export default
// comes after the plain --delta-min-size value that it replaces.
ServerConfig build_config(const OptionValues& v, const po::variables_map& vm) {
    check_ranges(v, vm);
    ServerConfig config;
    config.root = v.root;
    config.host = v.host;
    config.port = v.port;
    read_secrets(v, vm, config);
    config.max_sessions = static_cast<std::size_t>(v.max_sessions);
    config.idle_timeout = std::chrono::seconds(v.idle_timeout);
    config.bundles = vm.count("no-bundles") == 0;
    config.objects = vm.count("objects") != 0;
    config.compression = v.compression == "deflate" ? Compression::deflate : Compression::store;
    config.chunk_index_min_size = static_cast<std::uint64_t>(v.delta_min_size);
    if (!v.export_dir.empty()) {
        // Setting export_dir is what makes main write the layout and exit instead of serving.
        config.export_dir = v.export_dir;
        // A static layout is published for delta downloads unless told otherwise.
        if (vm["delta-min-size"].defaulted())
            config.chunk_index_min_size = DEFAULT_CHUNK_INDEX_MIN_SIZE;
    }
    if (!v.access_log.empty()) config.access_log_file = v.access_log;
    // An empty value given for the option still reaches the parser and is refused there, instead
    // of quietly leaving the metrics listener off.
    if (vm.count("metrics-listen")) config.metrics_listen = parse_listen_address(v.metrics_listen);
    config.drain_time = std::chrono::seconds(v.drain_seconds);
    read_signing(v, vm, config);
    return config;
}

}  // namespace

// Returns with a key command, a config, or neither; with neither, main prints message and exits
// with exit_status. Boost's errors and UsageError are caught here.
ParsedCommandLine parse_command_line(int argc, const char* const argv[]) {
    // Declared before the description, which points into it, and kept alive until the result has
    // been built.
    OptionValues values;
    const po::options_description options = describe_options(values);
    ParsedCommandLine result;
    try {
        po::variables_map vm;
        // Two settings make the parse strict. Without allow_guessing, "--max" is an error and not
        // short for --max-sessions, so adding an option cannot change what an existing script
        // means. The empty positional list makes stray words an error; with no list set, Boost
        // would drop them silently.
        po::store(po::command_line_parser(argc, argv)
                      .options(options)
                      .style(po::command_line_style::default_style &
                             ~po::command_line_style::allow_guessing)
                      .positional({})
                      .run(),
                  vm);
        // store fills just the map; notify copies the values into OptionValues, so nothing may
        // read values before this.
        po::notify(vm);
        // Help and version come before the checks, so that they work without --root or next to
        // values that would be refused.
        if (vm.count("help")) {
            std::ostringstream usage;
            usage << options;
            result.message = usage.str();
            return result;
        }
        if (vm.count("version")) {
            result.message = "patch-server " PATCHER_VERSION;
            return result;
        }
        // Chosen ahead of the server configuration: a key command needs neither --root nor the
        // secrets, and none of them is read for it.
        if (vm.count("generate-key") || vm.count("rotate-keys")) {
            result.key_command = build_key_command(values, vm);
        } else {
            result.config = build_config(values, vm);
        }
    } catch (const po::error& error) {
        // A wrong command line gives 2, apart from the 1 that main.cpp returns when a command or
        // the server fails. A nonzero status also sends the message to standard error.
        result.exit_status = 2;
        result.message =
            std::string("patch-server: ") + error.what() + "\nTry 'patch-server --help'.";
    } catch (const UsageError& error) {
        result.exit_status = 2;
        result.message = "patch-server: " + error.why + "\nTry 'patch-server --help'.";
    }
    return result;
}

}  // namespace patcher::server
