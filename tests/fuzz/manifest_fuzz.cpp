// Any manifest body goes through what a hybrid run does before its first download: the
// streaming read with its filter pass, every kept entry's digest, and the bundle request body. The
// outcome is a failure of a known kind or a list of kept paths that each name a file inside the
// local root that the patcher may touch, as the operating system will see the name.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/local_tree.hpp"
#include "patcher_client/engine/runs_detail.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fs = std::filesystem;
using namespace patcher::engine;

namespace {

const fs::path ROOT = "/scratch/root";

// True when path, taken as the operating system takes it (up to the first NUL byte), is ROOT
// or lies below it. ("", "." and "a/.." name the root itself: such an entry can only fail.)
bool os_path_is_inside_root(const fs::path& path) {
    const fs::path seen = fs::path(std::string(path.c_str())).lexically_normal();
    const fs::path rel = seen.lexically_relative(ROOT);
    return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    try {
        const detail::FilteredManifest manifest =
            detail::read_manifest(body, "http://fuzz/manifest");
        const KeptSet kept_set = manifest.kept_set();
        std::vector<std::string> needed;
        for (const detail::KeptEntry& kept : manifest.kept) {
            const std::string path(manifest.path(kept));
            FUZZ_CHECK(kept_set.contains(normalize_relative_path(path)), path.c_str());
            // The name the file system will be asked for must pass the exclusion rules too.
            const std::string os_name(path.c_str());
            FUZZ_CHECK(!is_excluded_relative_path(os_name), os_name.c_str());
            FUZZ_CHECK(os_path_is_inside_root(local_path_of(ROOT, path)), os_name.c_str());
            manifest.expected_digest(kept);
            needed.push_back(path);
        }
        FUZZ_CHECK(kept_set.size() <= manifest.kept.size(), "kept set larger than list");

        const std::string request = detail::bundle_request_body(
            std::vector<std::string_view>(needed.begin(), needed.end()));
        const nlohmann::json parsed = nlohmann::json::parse(request);
        FUZZ_CHECK(parsed.at("files").get<std::vector<std::string>>() == needed,
                   "bundle request does not list the needed paths");
    } catch (const PatchError&) {
    } catch (const nlohmann::json::exception&) {  // parse_error, or out_of_range for 1e999
    }
    return 0;
}
