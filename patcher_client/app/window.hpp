// The main window: server and folder fields, the patch worker with its log pane and status
// line, the patch-notes pane and the button that starts the game client.
#pragma once

#include <QPixmap>
#include <QSize>
#include <QString>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "patcher_client/app/background.hpp"
#include "patcher_client/app/log_queue.hpp"
#include "patcher_client/app/notes_pane.hpp"
#include "patcher_client/engine/cancellation.hpp"
#include "patcher_client/engine/errors.hpp"
#include "patcher_client/engine/own_files.hpp"
#include "patcher_client/engine/release_trust.hpp"
#include "patcher_client/engine/runs.hpp"

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QScrollBar;
class QTextEdit;
class QWidget;

namespace patcher::app {

// Opens the window and runs its event loop; returns the exit status once it is closed. A patch
// worker or notes loader still running then is abandoned: the process ends without it. The
// installation's files inside a patched folder are left alone (see engine/own_files.hpp).
int run_gui(int argc, char** argv,
            const std::optional<engine::Installation>& installation = std::nullopt);

inline constexpr std::string_view APP_ICON_NAME = "axe_checkmark.ico";
inline constexpr std::string_view APP_HEADER_IMAGE_NAME = "Banner.png";
inline constexpr std::string_view GAME_CLIENT_NAME = "Vornik.exe";
// Width the banner is shown at.
inline constexpr int BANNER_WIDTH = 800;

// Resources beside the program (<executable's folder>/resources/<name>), computed once.
const std::filesystem::path& app_icon_path();
const std::filesystem::path& app_header_image_path();

// Modal dialogs and the folder chooser, replaceable so tests can read them without blocking.
struct Dialogs {
    std::function<void(QWidget* parent, const QString& title, const QString& text)> warning;
    std::function<void(QWidget* parent, const QString& title, const QString& text)> error;
    // The chosen folder, or an empty text when the player cancels.
    std::function<QString(QWidget* parent, const QString& start_folder)> choose_folder;
    // A question with Yes and No; true for Yes.
    std::function<bool(QWidget* parent, const QString& title, const QString& text)> confirm;
    // The program's version and the licence texts of what it is built from.
    std::function<void(QWidget* parent)> about;
};

// One patch run; the window always passes delete_extraneous false and the default token. The
// options carry the run's stop request (Cancel), its bandwidth cap from the speed field, the
// sink its downloads report to, on the run's threads, and verify for "Verify files" (every file
// read, whatever the digest cache holds).
using PatchRun = std::function<void(
    const std::string& server_url, const std::filesystem::path& local_root, bool delete_extraneous,
    const std::string& token, const engine::LogSink& log, const engine::RunOptions& options)>;
// Starts program as an independent process without arguments in the current working directory
// and does not wait for it; the operating system's error text when it cannot be started.
using ProcessLauncher =
    std::function<std::optional<std::string>(const std::filesystem::path& program)>;

// Everything the window calls outside itself.
struct WindowServices {
    PatchRun patch;
    NotesFetch fetch_notes;
    ProcessLauncher launch;
    Dialogs dialogs;
};

struct WindowSettings {
    std::string server_url;
    std::string feed_url;
    std::string token;  // a secret: never shown or logged
    std::filesystem::path icon_path;
    std::filesystem::path banner_path;
    QString initial_folder;
};

// The hybrid run (leaving the installation's files alone, and installing only releases signed
// by trusted_keys: the build's when absent), the feed reader, QProcess, message boxes and the
// platform's folder chooser.
WindowServices default_window_services(
    const std::optional<engine::Installation>& installation = std::nullopt,
    const std::optional<engine::TrustedKeys>& trusted_keys = std::nullopt);
// The build's deployment settings, the resources beside the program and the working directory.
WindowSettings default_window_settings();

// The window's state. Lives on the window thread; background threads reach it only through
// the log queue and through tasks posted with a guard (see detail::window_poster).
struct MainWindow {
    WindowSettings settings;
    WindowServices services;
    std::shared_ptr<LogQueue> log_queue = std::make_shared<LogQueue>();
    BackgroundThreads threads;
    // The current or most recent patch worker: true while it runs.
    std::shared_ptr<const std::atomic<bool>> patch_worker;
    // The stop request of the run under way, from its start to its reset_ui; null between runs.
    std::shared_ptr<engine::Cancellation> run_stop;
    // Close was confirmed during a run: the window closes once the run has ended.
    bool close_after_run = false;
    // The labels of the last downloads the current run has reported (a few: that many run at
    // once at most): their log lines leave the status text, which shows the fuller report, alone.
    std::deque<std::string> reported_transfers;
    QString last_patched_folder;
    NotesStyles notes_styles;

    // Widgets, owned by window. Declared last so the window goes first on destruction.
    QLabel* banner = nullptr;  // null when the banner cannot be shown
    QWidget* main_area = nullptr;
    QLineEdit* server_field = nullptr;
    QLineEdit* folder_field = nullptr;
    QPushButton* browse_button = nullptr;
    QLabel* status_line = nullptr;
    QLabel* verify_link = nullptr;         // "Verify files", between the status text and the bar
    QProgressBar* progress_bar = nullptr;  // beside the status line; hidden when idle
    QTextEdit* notes_pane = nullptr;
    QScrollBar* notes_scrollbar = nullptr;
    QPlainTextEdit* log_pane = nullptr;
    QScrollBar* log_scrollbar = nullptr;
    QLineEdit* rate_field = nullptr;      // the run's speed limit, beside Patch
    QPushButton* patch_button = nullptr;  // "Cancel" during a run
    QPushButton* launch_button = nullptr;
    QPushButton* close_button = nullptr;
    QPushButton* about_button = nullptr;  // at the left end of the button row
    std::unique_ptr<QWidget> window;

    MainWindow() = default;
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;
    ~MainWindow();
};

// Builds the window (not yet shown), starts the log drain and the notes loader.
std::unique_ptr<MainWindow> create_main_window(WindowSettings settings, WindowServices services);

// Shows the window and runs the event loop of the existing QApplication until the window is
// closed. If a background thread of the window is still running then, the process ends at
// once with the loop's status (standard streams flushed); otherwise the status is returned.
int run_window(std::unique_ptr<MainWindow> w);

// The launcher run_gui uses: QProcess::startDetached, no arguments; the working directory is
// inherited, except on Windows, where the game starts in its own folder.
std::optional<std::string> start_detached_process(const std::filesystem::path& program);

// Handlers and tasks, all on the window thread.
void browse_folder(MainWindow& w);
void run_patch(MainWindow& w);
void verify_files(MainWindow& w);
// run_patch and verify_files: starts the worker with the fields' server and folder.
void start_run(MainWindow& w, bool verify);
void launch_vornik(MainWindow& w);
void show_about(MainWindow& w);
void process_log_queue(MainWindow& w);
void append_log(MainWindow& w, const std::string& line);
void reset_ui(MainWindow& w, const QString& folder, bool success);
// The Cancel click: asks the run under way to stop; it ends at its next safe point.
void cancel_patch(MainWindow& w);
// A download's report: the status text shows it (transfer_text.hpp) and the bar the same
// fraction of it.
void show_transfer(MainWindow& w, const engine::TransferStatus& status);
// Sets the status text; the bar beside it shows fraction (of PROGRESS_STEPS), or that work goes
// on without a known amount when there is none.
void set_status(MainWindow& w, const QString& text, std::optional<double> fraction = std::nullopt);

// The progress bar's resolution.
inline constexpr int PROGRESS_STEPS = 1000;
// How long a confirmed Close waits for the run to stop (and give its session back) before the
// window closes anyway.
inline constexpr int CLOSE_WAIT_MS = 5000;

namespace detail {

std::filesystem::path resource_path(std::string_view name);

// Size the banner is shown at: unscaled when BANNER_WIDTH wide, else BANNER_WIDTH by
// trunc(h * (BANNER_WIDTH / w)); nothing when that is empty or too large to allocate.
std::optional<QSize> banner_size(QSize image);
// The banner ready to show, or a null pixmap when it cannot be shown.
QPixmap load_banner(const std::filesystem::path& file);

// Posts task to the window thread; it runs there only if the window still exists by then.
// Callable from any thread.
std::function<void(std::function<void(MainWindow&)>)> window_poster(MainWindow& w);

// Moves every queued line into the log pane (no rescheduling).
void drain_log_queue(MainWindow& w);

}  // namespace detail
}  // namespace patcher::app
