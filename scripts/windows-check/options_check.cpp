// Boost.Program_options and nlohmann/json.
#include <boost/program_options.hpp>
#include <boost/version.hpp>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace po = boost::program_options;

// Parses one good command line and one with an unknown option, then a small JSON text, and returns
// 0 only if all three behave as expected. Any other exception is not caught here.
int main() {
    po::options_description options("Options");
    // "verify" takes no value, so its mere presence makes count return 1.
    options.add_options()("url", po::value<std::string>()->required(), "server")("verify",
                                                                                 "verify only");
    const char* argv[] = {"patcher-client", "--url", "http://127.0.0.1:8080/", "--verify"};
    po::variables_map vm;
    po::store(po::parse_command_line(4, argv, options), vm);
    // Required options are enforced here, not in store: without --url this call would throw.
    po::notify(vm);
    bool unknown_refused = false;
    try {
        const char* bad[] = {"patcher-client", "--nope"};
        po::variables_map other;
        po::store(po::parse_command_line(2, bad, options), other);
    } catch (const po::unknown_option&) {
        // Reached only when the parser rejects --nope.
        unknown_refused = true;
    }
    const auto json = nlohmann::json::parse(R"({"url": "x", "files": [1, 2, 3]})");
    std::printf("Boost %s, nlohmann/json %d.%d.%d: url=%s, files=%zu\n", BOOST_LIB_VERSION,
                NLOHMANN_JSON_VERSION_MAJOR, NLOHMANN_JSON_VERSION_MINOR,
                NLOHMANN_JSON_VERSION_PATCH, vm["url"].as<std::string>().c_str(),
                json["files"].size());
    return vm.count("verify") == 1 && unknown_refused && json["files"].size() == 3 ? 0 : 1;
}
