// The window driving the real hybrid run against a loopback patch server.
#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "patcher_client/app/window.hpp"
#include "patcher_client/engine/release_trust.hpp"
#include "patcher_client/engine/state_folder.hpp"
#include "tests/app/window/qt_app.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using patcher::test::FakePatchServer;
using patcher::test::pump_until;
using patcher::test::ScriptedReply;
using patcher::test::TempDir;

class WindowWithEngine : public ::testing::Test {
  protected:
    void SetUp() override {
        patcher::test::qt_app();
        make_window(std::nullopt);
    }

    // The window with the real services; trusted: the keys its runs trust (the build's: none).
    void make_window(const std::optional<patcher::engine::TrustedKeys>& trusted) {
        patcher::app::WindowServices services =
            patcher::app::default_window_services(std::nullopt, trusted);
        services.fetch_notes =
            [](const std::string&) -> std::vector<patcher::notes::PatchNotesEntry> {
            throw std::runtime_error("no feed in this test");
        };
        services.dialogs.warning = services.dialogs.error =
            [d = dialogs](QWidget*, const QString& title, const QString& text) {
                d->push_back(title.toStdString() + "|" + text.toStdString());
            };
        patcher::app::WindowSettings settings;
        settings.server_url = server.url();
        settings.token = "secret-token";
        settings.initial_folder = QString::fromStdString(dir.path().string());
        w = patcher::app::create_main_window(std::move(settings), std::move(services));
    }

    void TearDown() override {
        // The worker uses the server and the folder, so it has to end before the fixture's members
        // are destroyed.
        pump_until([&] { return w->threads.alive() == 0; });
    }

    // The status is checked straight after the click, before the event loop is pumped for the
    // run's result. A failed ASSERT in here leaves just this helper, and the calling test goes on.
    void patch_and_wait() {
        QTest::mouseClick(w->patch_button, Qt::LeftButton);
        ASSERT_EQ(w->status_line->text(), u"Patching..."_s);
        ASSERT_TRUE(pump_until([&] { return w->threads.alive() == 0; }, 30000));
        // Lines can still sit in the queue once the threads have ended, so they are moved to the
        // pane by hand before a test reads it.
        patcher::app::detail::drain_log_queue(*w);
    }

    std::string log_text() const { return w->log_pane->toPlainText().toStdString(); }

    const std::map<std::string, std::string> files = {
        {"Vornik.exe", "MZ game client"},
        {"data/world.pak", patcher::test::random_bytes(2'000'000, 5)},
        {"data/readme.txt", "Welcome to Ostrel.\n"}};
    // Built from the map above, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    FakePatchServer server{files};
    TempDir dir;
    std::shared_ptr<std::vector<std::string>> dialogs =
        std::make_shared<std::vector<std::string>>();
    // Declared last and so destroyed first, while the server, the folder and the dialog list still
    // exist.
    std::unique_ptr<patcher::app::MainWindow> w;
};

TEST_F(WindowWithEngine, SuccessfulRunUpdatesTheFolderAndEnablesLaunch) {
    dir.write("data/readme.txt", "out of date");
    dir.write("player.txt", "kept: the window never sweeps");
    // Blanks and slashes around the URL must be gone before it is used: the log line below has the
    // plain server URL.
    w->server_field->setText(QString::fromStdString("  " + server.url() + "//  "));
    patch_and_wait();

    // The streamed front() is evaluated only when the check fails, and then the list is not empty.
    EXPECT_TRUE(dialogs->empty()) << dialogs->front();
    for (const auto& [path, content] : files) {
        EXPECT_EQ(dir.read(path), content) << path;
    }
    EXPECT_EQ(dir.read("player.txt"), "kept: the window never sweeps");
    const std::string log = log_text();
    // Searching backwards from position 0 can match only at the start, so a result of 0 means that
    // the log begins with this line.
    EXPECT_EQ(log.rfind("Starting patch (hybrid mode) from " + server.url() + "\n", 0), 0u) << log;
    EXPECT_NE(log.find("Patch complete (hybrid mode).\nDone.\n"), std::string::npos) << log;
    EXPECT_EQ(w->status_line->text(), u"Idle"_s);
    EXPECT_TRUE(w->launch_button->isEnabled());
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_EQ(w->last_patched_folder, QString::fromStdString(dir.path().string()));
    // The run asked for just the two files it needed, with the window's token.
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), 1u);
    EXPECT_EQ(bundles[0].method, "POST");
    // Vornik.exe and data/world.pak are missing and data/readme.txt differs, so all three are
    // named, in byte order with the capital letter first. The comparison also fixes the spacing of
    // the JSON text.
    EXPECT_EQ(bundles[0].body, R"({"files": ["Vornik.exe", "data/readme.txt", "data/world.pak"]})");
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("X-Patcher-Token"), "secret-token") << request.target;
    }
}

// Through a real download on a slow line: whenever the status text reports the bundle, the bar
// shows the same share of it, and the text gives the bytes and the time left.
TEST_F(WindowWithEngine, BarAndStatusAgreeWhileTheBundleDownloads) {
    server.pace("/bundle", 16 * 1024, std::chrono::milliseconds(20));  // about 800 KB/s
    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    const std::regex reported(
        R"(Downloading bundle: (\d+\.\d)% \(\d+\.\d\d of 1\.91 MiB\) at \d+\.\d\d MB/s, \d+ s left)");
    std::size_t seen = 0;
    std::set<std::string> texts;
    ASSERT_TRUE(pump_until(
        [&] {
            const std::string text = w->status_line->text().toStdString();
            std::smatch match;
            if (std::regex_match(text, match, reported)) {
                ++seen;
                texts.insert(text);
                const double percent = std::stod(match[1].str());
                EXPECT_EQ(w->progress_bar->maximum(), patcher::app::PROGRESS_STEPS);
                EXPECT_EQ(w->progress_bar->value(), static_cast<int>(std::lround(percent * 10)))
                    << text;
            }
            return w->threads.alive() == 0;
        },
        30000));
    patcher::app::detail::drain_log_queue(*w);
    ASSERT_TRUE(dialogs->empty()) << dialogs->front();
    EXPECT_GE(texts.size(), 1u) << "no report with a rate came during a 2.5 s download";
    EXPECT_GT(seen, 0u);
    // The log keeps the rate lines' own form.
    EXPECT_TRUE(std::regex_search(
        log_text(), std::regex(R"(\nDownloading bundle: \d+\.\d% at \d+\.\d\d MB/s\n)")))
        << log_text();
    EXPECT_TRUE(w->progress_bar->isHidden());
    EXPECT_EQ(w->status_line->text(), u"Idle"_s);
}

// Cancel in the middle of a download on a slow line: the run stops within a second, keeps what
// it has for the next run, gives back the session it holds and says so; the next run asks for
// the rest only.
TEST_F(WindowWithEngine, CancelMidDownloadKeepsThePartAndGivesTheSessionBack) {
    server.set_session_ticket("S-42");
    server.pace("/bundle", 8 * 1024, std::chrono::milliseconds(20));  // about 400 KB/s
    // With data descriptors the bundle goes to the bundle file, whose part a stopped run keeps
    // (one whose headers give sizes is extracted as it arrives instead).
    server.set_bundle_compression(patcher::test::ZipCompression::deflate);
    const fs::path partial = dir.path() / "_patch_bundle.zip.tmp";
    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] {
        std::error_code ec;
        return fs::file_size(partial, ec) > 100'000 && !ec;
    }));
    ASSERT_EQ(w->patch_button->text(), u"Cancel"_s);
    const auto asked = std::chrono::steady_clock::now();
    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    ASSERT_TRUE(pump_until([&] { return w->threads.alive() == 0; }));
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    patcher::app::detail::drain_log_queue(*w);

    EXPECT_LT(took, 1.0);
    EXPECT_TRUE(dialogs->empty()) << dialogs->front();
    EXPECT_NE(log_text().find("\nPatch cancelled.\n"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("Patch complete"), std::string::npos);
    const auto releases = server.requests_to("/release");
    ASSERT_EQ(releases.size(), 1u);
    EXPECT_EQ(releases[0].header("X-Patcher-Session"), "S-42");
    std::error_code ec;
    const std::uintmax_t kept = fs::file_size(partial, ec);
    ASSERT_FALSE(ec);
    EXPECT_GT(kept, 100'000u);
    EXPECT_FALSE(fs::exists(dir.path() / "data/world.pak"));
    EXPECT_EQ(w->status_line->text(), u"Idle"_s);
    EXPECT_EQ(w->patch_button->text(), u"Patch"_s);
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_TRUE(w->folder_field->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());

    server.pace("/bundle", 0, {});
    patch_and_wait();
    const auto bundles = server.requests_to("/bundle");
    ASSERT_EQ(bundles.size(), 2u);
    EXPECT_EQ(bundles[1].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(dir.read("data/world.pak"), files.at("data/world.pak"));
    EXPECT_TRUE(w->launch_button->isEnabled());
}

TEST_F(WindowWithEngine, ManifestAnswered404GivesTheNetworkErrorDialog) {
    // The run fails at its first request, so the folder is not recorded as patched and launching
    // stays disabled.
    server.override_reply("/manifest", ScriptedReply::status_only(404, "Not Found"));
    patch_and_wait();

    EXPECT_EQ(*dialogs, std::vector<std::string>{
                            "Network error|Failed to contact server:\nHTTP Error 404: Not Found"});
    EXPECT_EQ(log_text(), "Starting patch (hybrid mode) from " + server.url() +
                              "\nFailed to contact server: HTTP Error 404: Not Found\n");
    EXPECT_EQ(w->status_line->text(), u"Idle"_s);
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    EXPECT_TRUE(w->last_patched_folder.isEmpty());
}

// The folder is being patched already (by the command line, say): the window says so in its
// error dialog and asks the server nothing.
TEST_F(WindowWithEngine, AFolderAnotherRunHoldsGivesTheErrorDialog) {
    const patcher::engine::RootLock held(dir.path());
    patch_and_wait();

    const std::string reason = "Another patch is running in " + dir.path().string();
    EXPECT_EQ(*dialogs, std::vector<std::string>{"Error|Patching failed:\n" + reason});
    EXPECT_NE(log_text().find("Patching failed: " + reason + "\n"), std::string::npos)
        << log_text();
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
}

// A build with trusted keys: the window's run installs only a release signed by them, and a
// server that publishes none gets the error dialog with the run's one line.
TEST_F(WindowWithEngine, WithTrustedKeysOnlyASignedReleaseIsInstalled) {
    using namespace patcher::engine;
    const PrivateKey key = PrivateKey::generate();
    make_window(TrustedKeys{{key.public_key()}, 1});
    patch_and_wait();
    const std::string reason = "The server publishes no signed release (" +
                               server.url("/manifest.sig") +
                               " is missing); this patcher installs only signed releases";
    EXPECT_EQ(*dialogs, std::vector<std::string>{"Error|Patching failed:\n" + reason});
    EXPECT_NE(log_text().find("Patching failed: " + reason + "\n"), std::string::npos);
    EXPECT_FALSE(dir.exists("Vornik.exe"));
    EXPECT_FALSE(w->launch_button->isEnabled());

    dialogs->clear();
    const std::string manifest = patcher::test::make_manifest(files);
    ReleaseRecord release;
    release.version = 3;
    release.expires = std::time(nullptr) + 3600;
    release.manifest_sha256 = patcher::test::sha256_hex(manifest);
    release.manifest_size = manifest.size();
    server.override_reply(
        "/manifest.sig",
        ScriptedReply::ok(sign_document(DocumentKind::release, release_payload(release), {&key})));
    patch_and_wait();
    EXPECT_TRUE(dialogs->empty()) << dialogs->front();
    EXPECT_EQ(dir.read("Vornik.exe"), "MZ game client");
    EXPECT_TRUE(w->launch_button->isEnabled());
}

}  // namespace
