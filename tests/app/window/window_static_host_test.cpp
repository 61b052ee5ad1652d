// The window's run (hybrid, its only mode) against a static host: patch-server's export behind
// nginx, as the export's own nginx-site.conf serves it. Such a host offers no bundles, so the
// files come one by one.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "patcher_client/app/window.hpp"
#include "tests/app/window/qt_app.hpp"
#include "tests/patch_server/child_process.hpp"
#include "tests/patch_server/nginx_front.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using patcher::test::pump_until;
using patcher::test::TempDir;

// PATCHER_BIN_DIR comes from the build, so the path is fixed at compile time; whether the program
// is there is checked only when the test runs.
const fs::path SERVER = fs::path(PATCHER_BIN_DIR) / "patch-server";

TEST(WindowOnAStaticHost, PatchDownloadsTheFilesOneByOne) {
    if (!fs::exists(SERVER)) GTEST_SKIP() << "patch-server is not built";
    TempDir dir;
    // The local folder starts with only an outdated readme, so all three files need an update: two
    // are missing and one differs. The log check below relies on that count.
    const std::map<std::string, std::string> files = {
        {"Vornik.exe", "MZ game client"},
        {"data/world.pak", std::string(1'500'000, 'w')},
        {"data/readme.txt", "Welcome to Ostrel.\n"}};
    for (const auto& [path, content] : files) dir.write("published/" + path, content);
    dir.write("local/data/readme.txt", "out of date");
    // The port is picked before the export because the exporter is given it and nginx must then
    // serve on the same one.
    const int port = patcher::test::NginxProcess::free_port();
    patcher::test::ChildProcess exporter(
        SERVER,
        {"--root", (dir.path() / "published").string(), "--export",
         (dir.path() / "export").string(), "--host", "127.0.0.1", "--port", std::to_string(port)});
    // The export has to be complete before nginx serves its folder, so the test waits for the
    // exporter to exit.
    ASSERT_EQ(exporter.wait(), 0) << exporter.err();
    patcher::test::StaticHost nginx(dir.path() / "nginx", dir.path() / "export", port);
    if (!nginx.started()) GTEST_SKIP() << nginx.why();

    // Qt needs its application object before the first widget is created.
    patcher::test::qt_app();
    // Shared with the dialog callbacks, which hold their own pointer to the same list.
    auto dialogs = std::make_shared<std::vector<std::string>>();
    patcher::app::WindowServices services = patcher::app::default_window_services();
    services.fetch_notes = [](const std::string&) -> std::vector<patcher::notes::PatchNotesEntry> {
        throw std::runtime_error("no feed in this test");
    };
    // Both dialog kinds are recorded as "title|text" instead of opening, since a modal box would
    // wait for a click that never comes.
    services.dialogs.warning =
        services.dialogs.error = [dialogs](QWidget*, const QString& title, const QString& text) {
            dialogs->push_back(title.toStdString() + "|" + text.toStdString());
        };
    patcher::app::WindowSettings settings;
    settings.server_url = nginx.url();
    settings.initial_folder = QString::fromStdString((dir.path() / "local").string());
    const auto w = patcher::app::create_main_window(std::move(settings), std::move(services));

    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    // The run works on a background thread while this loop handles the window's events. Lines may
    // still be queued when the thread ends, so the drain must come before the log is read.
    ASSERT_TRUE(pump_until([&] { return w->threads.alive() == 0; }, 30000));
    patcher::app::detail::drain_log_queue(*w);

    // The streamed front() is evaluated only when the check fails, that is, when the list has an
    // entry.
    EXPECT_TRUE(dialogs->empty()) << dialogs->front();
    for (const auto& [path, content] : files) EXPECT_EQ(dir.read("local/" + path), content) << path;
    const std::string log = w->log_pane->toPlainText().toStdString();
    // One search string for three lines, so they must follow each other directly: the bundle
    // request, the fallback, then the first single file.
    EXPECT_NE(log.find("3 files need update; requesting bundle...\n"
                       "The server offers no bundles; downloading files one by one.\n"
                       "Downloading Vornik.exe...\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Patch complete (hybrid mode).\nDone.\n"), std::string::npos) << log;
    EXPECT_EQ(w->status_line->text(), u"Idle"_s);
    EXPECT_TRUE(w->launch_button->isEnabled());
}

}  // namespace
