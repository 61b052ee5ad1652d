#include "patcher_client/app/installation.hpp"

#include <exception>
#include <functional>
#include <system_error>

#ifdef _WIN32
#include <windows.h>
#endif

#include "patcher_client/engine/platform.hpp"

namespace fs = std::filesystem;

namespace patcher::app {

std::optional<fs::path> program_folder() {
#ifdef _WIN32
    std::wstring name(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            ::GetModuleFileNameW(nullptr, name.data(), static_cast<DWORD>(name.size()));
        if (length == 0) return std::nullopt;
        if (length < name.size()) {
            name.resize(length);
            break;
        }
        name.resize(name.size() * 2);  // cut short: a longer path than the buffer
    }
    return fs::path(name).parent_path();
#else
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec || self.empty()) return std::nullopt;
    return self.parent_path();
#endif
}

std::optional<engine::Installation> own_installation(
    const std::function<void(const std::string&)>& warn) {
    const std::optional<fs::path> folder = program_folder();
    if (!folder) return std::nullopt;
    try {
        return engine::read_installation(*folder);
    } catch (const std::exception& e) {
        if (warn)
            warn(std::string("Cannot read ") + std::string(engine::OWN_FILES_LIST_NAME) + ": " +
                 e.what());
        return std::nullopt;
    }
}

engine::OwnFiles own_files_inside(const fs::path& local_root,
                                  const std::optional<engine::Installation>& installation) {
    if (!installation) return {};
    return engine::OwnFiles::inside(local_root, *installation);
}

}  // namespace patcher::app
