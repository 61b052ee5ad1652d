// The launcher on Windows: the game starts detached, without arguments, in its own folder.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "patcher_client/app/window.hpp"
#include "tests/app/window/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using patcher::test::pump_until;
using patcher::test::TempDir;

// Starts a small helper program under a game's name and checks the launch from outside, through
// what the helper leaves on disk. The helper is found beside the running test executable and
// copied into a fresh folder, so its working folder can be told apart from the test's own. A
// second test checks that a failed start comes back as text.
fs::path fake_game() {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    return fs::path(self).parent_path() / L"fake_game.exe";
}

TEST(StartDetachedProcessOnWindows, StartsWithoutArgumentsInTheGamesFolderAndWithoutWaiting) {
    patcher::test::qt_app();
    TempDir dir;
    fs::create_directories(dir.path() / "game");
    const fs::path program = dir.path() / "game" / "Vornik.exe";
    fs::copy_file(fake_game(), program);
    const fs::path marker = dir.path() / "game" / "started.txt";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(patcher::app::start_detached_process(program), std::nullopt);
    // The launcher does not wait for the game, which stays two seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    // The child runs on its own, so the marker is waited for. Without it there is nothing to read
    // below.
    ASSERT_TRUE(pump_until([&] { return fs::exists(marker); }));
    const std::string bytes = patcher::test::read_file(marker);
    const std::wstring text(reinterpret_cast<const wchar_t*>(bytes.data()),
                            bytes.size() / sizeof(wchar_t));
    // The marker holds wide characters: "0|" and then a folder. Stopping here on a mismatch also
    // keeps substr(2) from throwing on a shorter text.
    ASSERT_EQ(text.substr(0, 2), L"0|");
    // equivalent compares the folders themselves, so two spellings of one path still match.
    EXPECT_TRUE(fs::equivalent(fs::path(text.substr(2)), dir.path() / "game"))
        << fs::path(text).string();
}

TEST(StartDetachedProcessOnWindows, ReportsTheOperatingSystemsError) {
    patcher::test::qt_app();
    TempDir dir;
    // The file exists, so the failure comes from its content and not from a missing path.
    const fs::path program = dir.write("Vornik.exe", "not a program");
    const std::optional<std::string> error = patcher::app::start_detached_process(program);
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(error->empty());
}

}  // namespace
