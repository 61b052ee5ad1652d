#include "patcher_client/app/cli.hpp"

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <new>
#include <optional>
#include <string_view>

#include <boost/program_options.hpp>

#include "patcher_client/app/deployment.hpp"
#include "patcher_client/app/installation.hpp"
#include "patcher_client/app/run_failure.hpp"
#include "patcher_client/app/server_url.hpp"
#include "patcher_client/app/trusted_keys.hpp"
#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/platform.hpp"
#include "patcher_client/engine/rate_limit.hpp"
#include "patcher_client/engine/runs.hpp"
#include "patcher_version.h"

namespace po = boost::program_options;
namespace fs = std::filesystem;

namespace patcher::app {
namespace {

constexpr std::string_view USAGE =
    "Usage: patcher-client --server URL [--root DIR] [--delete-extra] [--token TOKEN]\n"
    "                      [--mode hybrid|manifest|fullbundle] [--limit-rate RATE] [--verify]\n";

constexpr std::string_view MODES[] = {"hybrid", "manifest", "fullbundle"};

struct CliOptions {
    std::string server;
    std::string root = ".";
    bool delete_extra = false;
    std::string token{DEFAULT_AUTH_TOKEN};
    std::string mode = "hybrid";
    bool verify = false;
    std::uint64_t limit_rate = 0;  // bytes per second for the whole run; 0: none
    bool show_version = false;
};

po::options_description make_description() {
    po::options_description description("Patcher client");
    const std::string server_help =
        "Base URL of the file server, e.g. " + std::string(DEFAULT_SERVER_URL);
    // No default_value() anywhere: help must never print the token, and the walk below
    // applies last-occurrence-wins itself.
    description.add_options()("help,h", "Show this help and exit")(
        "version", "Show the program's version and exit")(
        "server", po::value<std::string>()->value_name("URL"), server_help.c_str())(
        "root", po::value<std::string>()->value_name("DIR"),
        "Local root directory to patch (default: current directory)")(
        "delete-extra", "Delete local files that are not present on the server")(
        "token", po::value<std::string>()->value_name("TOKEN"),
        "Shared secret token to send in the X-Patcher-Token header. Must match the server's "
        "configured token if authentication is enabled.")(
        "mode", po::value<std::string>()->value_name("MODE"),
        "Patch mode: 'hybrid' downloads changed/missing files via a zip bundle, 'manifest' "
        "downloads individual changed/missing files, 'fullbundle' downloads a zip of all "
        "server files (default: hybrid).")(
        "limit-rate", po::value<std::string>()->value_name("RATE"),
        "Cap the whole run's download speed at RATE bytes per second, all transfers together; "
        "K, M and G after the number mean 1024, 1024^2 and 1024^3 (e.g. 500K, 2M, 1.5M). 0 "
        "means no cap (the default).")(
        "verify",
        "Read and check every local file, even those unchanged since the last run, and fetch "
        "any that differ from the server's (hybrid and manifest modes).");
    return description;
}

struct UsageError {
    std::string message;
};

// Returns nullopt when help was asked for.
// Boost refuses "--opt=" with nothing after the "="; an empty value is legitimate for --token
// (it turns the token header off), so hand such an argument over as "--opt" "".
std::vector<std::string> split_empty_adjacent_values(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    out.reserve(args.size() + 1);
    for (const std::string& arg : args) {
        if (arg.size() > 3 && arg.starts_with("--") && arg.back() == '=' &&
            arg.find('=') == arg.size() - 1) {
            out.push_back(arg.substr(0, arg.size() - 1));
            out.emplace_back();
        } else {
            out.push_back(arg);
        }
    }
    return out;
}

std::optional<CliOptions> parse(const std::vector<std::string>& args,
                                const po::options_description& description) {
    po::parsed_options parsed = po::command_line_parser(split_empty_adjacent_values(args))
                                    .options(description)
                                    .style(po::command_line_style::default_style)
                                    .run();
    CliOptions options;
    bool have_server = false;
    for (const po::option& option : parsed.options) {
        if (option.position_key != -1 || option.unregistered) {
            const std::string word =
                option.original_tokens.empty() ? option.string_key : option.original_tokens[0];
            throw UsageError{"unrecognized argument: " + word};
        }
        const std::string& key = option.string_key;
        const std::string value = option.value.empty() ? std::string() : option.value.back();
        if (key == "help") return std::nullopt;
        if (key == "version") {
            options.show_version = true;
            return options;
        }
        if (key == "server") {
            options.server = value;
            have_server = true;
        } else if (key == "root") {
            options.root = value;
        } else if (key == "delete-extra") {
            options.delete_extra = true;
        } else if (key == "verify") {
            options.verify = true;
        } else if (key == "token") {
            options.token = value;
        } else if (key == "mode") {
            // Each word is checked where it stands: a later --mode does not excuse a wrong one.
            if (std::find(std::begin(MODES), std::end(MODES), value) == std::end(MODES)) {
                throw UsageError{"argument --mode: invalid choice: '" + value +
                                 "' (choose from 'hybrid', 'manifest', 'fullbundle')"};
            }
            options.mode = value;
        } else if (key == "limit-rate") {
            const std::optional<std::uint64_t> rate = engine::parse_byte_rate(value);
            if (!rate) {
                throw UsageError{"argument --limit-rate: invalid rate: '" + value +
                                 "' (bytes per second, e.g. 500K, 2M or 1.5M; 0 for none)"};
            }
            options.limit_rate = *rate;
        }
    }
    if (!have_server) throw UsageError{"the option '--server' is required but missing"};
    return options;
}

std::string strip_trailing_slashes(std::string url) {
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
}

// Absolute, with ".", ".." and repeated separators resolved lexically and no trailing "/"; an
// empty root is the working directory. Nothing when a relative root cannot be made absolute
// because the working directory is gone.
std::optional<fs::path> absolute_local_root(const std::string& root) {
    std::error_code ec;
    const fs::path path =
        fs::absolute(root.empty() ? fs::path(".") : engine::platform::path_from_utf8(root), ec);
    if (ec) return std::nullopt;
    const fs::path normal = path.lexically_normal();
    fs::path::string_type text = normal.native();
    // The root itself ("/", "C:") keeps its separator.
    const std::size_t keep = std::max<std::size_t>(1, normal.root_path().native().size());
    while (text.size() > keep &&
           (text.back() == '/' || text.back() == fs::path::preferred_separator)) {
        text.pop_back();
    }
    return fs::path(text);
}

// Paths and reason phrases come from the server and reach the terminal in these lines: control
// characters (C0 but tab, DEL, and C1 as UTF-8) are shown as escapes, so that every line stays
// one line and none can drive the terminal.
std::string printable(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 15];
        } else if (c == 0xC2 && i + 1 < text.size() &&
                   static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += HEX[code >> 4];
            out += HEX[code & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// SIGINT and SIGTERM (and Ctrl-Break on Windows) while a run is on: the run is asked to stop and
// ends at its next safe point. A signal handler can reach nothing but what lives at namespace
// scope, so the stop request and the signal's number are kept here, for the run's duration only.
engine::Cancellation* g_stop = nullptr;
volatile std::sig_atomic_t g_stop_signal = 0;

extern "C" void on_stop_signal(int signal) {
    if (g_stop_signal != 0) {
        // A second one: the player insists, the program ends now (partial files stay either way).
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    g_stop_signal = signal;
    if (g_stop != nullptr) g_stop->request();  // an atomic store: safe in a handler
}

class StopSignals {
  public:
    explicit StopSignals(engine::Cancellation& stop) {
        g_stop_signal = 0;
        g_stop = &stop;
        for (const int signal : SIGNALS) previous_.push_back(std::signal(signal, on_stop_signal));
    }
    ~StopSignals() {
        for (std::size_t i = 0; i < std::size(SIGNALS); ++i) std::signal(SIGNALS[i], previous_[i]);
        g_stop = nullptr;
    }
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The shell's status for a program ended by the signal: 128 + its number.
    static int exit_status() { return 128 + (g_stop_signal != 0 ? g_stop_signal : SIGINT); }

  private:
#ifdef SIGBREAK
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM, SIGBREAK};
#else
    static constexpr int SIGNALS[] = {SIGINT, SIGTERM};
#endif
    std::vector<void (*)(int)> previous_;
};

}  // namespace

bool wants_window(const std::vector<std::string>& args) {
    return args.empty() || std::find(args.begin(), args.end(), "--gui") != args.end();
}

int main_cli(const std::vector<std::string>& args,
             const std::optional<engine::Installation>& installation) {
    const po::options_description description = make_description();
    std::optional<CliOptions> options;
    try {
        options = parse(args, description);
    } catch (const UsageError& e) {
        std::cerr << USAGE << "patcher-client: error: " << e.message << '\n';
        return EXIT_USAGE;
    } catch (const po::error& e) {
        std::cerr << USAGE << "patcher-client: error: " << e.what() << '\n';
        return EXIT_USAGE;
    }
    if (!options) {
        std::cout << USAGE << '\n' << description << std::flush;
        return EXIT_OK;
    }
    if (options->show_version) {
        std::cout << "patcher-client " PATCHER_VERSION "\n" << std::flush;
        return EXIT_OK;
    }

    const std::string server_url = strip_trailing_slashes(options->server);
    const std::optional<fs::path> absolute_root = absolute_local_root(options->root);
    std::error_code ec;
    if (!absolute_root || !fs::is_directory(*absolute_root, ec)) {
        std::cerr << "Local root does not exist or is not a directory: "
                  << (absolute_root ? engine::platform::utf8_of(*absolute_root) : options->root)
                  << '\n';
        return EXIT_RUN_FAILED;
    }
    const fs::path& local_root = *absolute_root;
    // A URL the engine cannot use at all fails like a server that cannot be reached (status 1,
    // one line, as every run failure), but names the URL as typed rather than "/manifest".
    // Only the URL is quoted: the token never appears in a message.
    if (const std::optional<std::string> problem =
            server_url_problem(options->server, server_url)) {
        std::cerr << "Failed to contact server: " << printable(*problem) << '\n';
        return EXIT_RUN_FAILED;
    }

    engine::Cancellation stop;
    const StopSignals signals(stop);
    try {
        const engine::LogSink log = [](const std::string& line) {
            engine::print_log_line(printable(line));
        };
        engine::RunOptions run;
        run.cancel = &stop;
        run.own_files = own_files_inside(local_root, installation);
        run.verify = options->verify;
        run.trusted_keys = build_trusted_keys();
        run.max_bytes_per_second = options->limit_rate;
        if (options->mode == "manifest") {
            engine::patch_from_manifest(server_url, local_root, options->delete_extra,
                                        options->token, log, run);
        } else if (options->mode == "fullbundle") {
            engine::patch_from_bundle(server_url, local_root, options->delete_extra, options->token,
                                      log, run);
        } else {
            engine::patch_from_hybrid(server_url, local_root, options->delete_extra, options->token,
                                      log, {}, run);
        }
    } catch (...) {
        const RunFailure failure = current_run_failure();
        std::cout.flush();
        if (failure.kind == RunFailure::Kind::cancelled) {
            std::cerr << failure.description << ".\n";
            return StopSignals::exit_status();
        }
        std::cerr << failure.prefix << ": " << printable(failure.description) << '\n';
        return EXIT_RUN_FAILED;
    }
    return EXIT_OK;
}

}  // namespace patcher::app
