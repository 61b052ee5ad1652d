// Any bytes as a bundle file: opening and extracting it into a scratch root either fails with
// PatchError or a file-system error, or writes files; nothing ever appears beside the scratch
// root, no link is created, and every written name is made of plain components.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "patcher_client/engine/bundle.hpp"
#include "patcher_client/engine/errors.hpp"
#include "tests/fuzz/fuzz_check.hpp"

namespace fs = std::filesystem;
using namespace patcher::engine;

namespace {

fs::path make_temp_dir(const char* stem) {
    std::string pattern = (fs::temp_directory_path() / stem).string() + "-XXXXXX";
    FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    return pattern;
}

// The bundle file lives in a folder of its own, away from the scratch root's parent.
const fs::path& bundle_folder() {
    static const fs::path folder = [] {
        fs::path made = make_temp_dir("patcher-fuzz-bundle");
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(bundle_folder(), ec);
        });
        return made;
    }();
    return folder;
}

bool is_plain_component(const std::string& part) {
    return !part.empty() && part != "." && part != ".." && part.find('/') == std::string::npos &&
           part.find('\0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path bundle_file = bundle_folder() / "_patch_bundle.zip";
    {
        std::ofstream out(bundle_file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        FUZZ_CHECK(out.good(), "cannot write the bundle file");
    }
    const fs::path parent = make_temp_dir("patcher-fuzz-scratch");
    const fs::path root = parent / "root";
    fs::create_directory(root);

    std::vector<std::string> written;
    bool extracted = false;
    try {
        const Bundle bundle = Bundle::open(bundle_file);
        for (const BundleMember& member : bundle.members()) {
            for (const std::string& part : detail::safe_member_components(member.name)) {
                FUZZ_CHECK(is_plain_component(part), member.name.c_str());
            }
        }
        written = bundle.extract_to(root);
        extracted = true;
    } catch (const PatchError&) {
    } catch (const fs::filesystem_error&) {
    }

    std::size_t beside_root = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
        FUZZ_CHECK(entry.path() == root, entry.path().c_str());
        ++beside_root;
    }
    FUZZ_CHECK(beside_root == 1, "the scratch root is gone");
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const fs::file_status own = entry.symlink_status();
        FUZZ_CHECK(fs::is_regular_file(own) || fs::is_directory(own), entry.path().c_str());
    }
    if (extracted) {
        for (const std::string& name : written) {
            FUZZ_CHECK(!name.empty() && !name.starts_with('/'), name.c_str());
            FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(root / name)), name.c_str());
        }
    }
    fs::remove_all(parent);
    return 0;
}
