// The window's real outside world, kept apart so tests can build the window with their own.
#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

#include "patcher_client/app/about.hpp"
#include "patcher_client/app/deployment.hpp"
#include "patcher_client/app/installation.hpp"
#include "patcher_client/app/trusted_keys.hpp"
#include "patcher_client/app/window.hpp"
#include "patcher_client/engine/runs.hpp"
#include "patcher_client/notes/feed.hpp"
#include "patcher_version.h"

namespace patcher::app {

// Wires the window to its real surroundings and starts the program. The services are plain
// callables that capture what they need, so the window code calls them without knowing about the
// network, Qt's dialogs or process creation. run_gui builds the settings and services and hands
// both to create_main_window, whose result run_window owns until the loop ends. The dialog
// callables are modal and return only once the player has answered.
WindowServices default_window_services(const std::optional<engine::Installation>& installation,
                                       const std::optional<engine::TrustedKeys>& trusted_keys) {
    WindowServices services;
    // Both captures are copies because the callable outlives the parameters, which are references
    // and may be bound to temporaries.
    services.patch = [installation, trusted = trusted_keys.value_or(build_trusted_keys())](
                         const std::string& server_url, const std::filesystem::path& local_root,
                         bool delete_extraneous, const std::string& token,
                         const engine::LogSink& log, const engine::RunOptions& options) {
        // The caller's options are const, so a copy is changed: stop request, speed cap, sink and
        // verify pass through, while own_files and trusted_keys are replaced. own_files is worked
        // out on each run because the folder may differ from the last one.
        engine::RunOptions run = options;
        run.own_files = own_files_inside(local_root, installation);
        run.trusted_keys = trusted;
        engine::patch_from_hybrid(server_url, local_root, delete_extraneous, token, log, {}, run);
    };
    services.fetch_notes = [](const std::string& feed_url) {
        return notes::fetch_patch_notes_entries(feed_url);
    };
    services.launch = start_detached_process;
    services.dialogs.warning = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::warning(parent, title, text);
    };
    services.dialogs.error = [](QWidget* parent, const QString& title, const QString& text) {
        QMessageBox::critical(parent, title, text);
    };
    services.dialogs.confirm = [](QWidget* parent, const QString& title, const QString& text) {
        // No is the default button, so a stray Enter declines; any result other than Yes counts as
        // false.
        return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No,
                                     QMessageBox::No) == QMessageBox::Yes;
    };
    services.dialogs.choose_folder = [](QWidget* parent, const QString& start_folder) {
        return QFileDialog::getExistingDirectory(parent, QString(), start_folder);
    };
    services.dialogs.about = [](QWidget* parent) {
        const AboutDialog about = make_about_dialog(parent, QString::fromUtf8(PATCHER_VERSION),
                                                    licences_folder_beside_program());
        about.dialog->exec();
    };
    return services;
}

WindowSettings default_window_settings() {
    WindowSettings settings;
    settings.server_url = std::string(DEFAULT_SERVER_URL);
    settings.feed_url = std::string(PATCH_NOTES_FEED_URL);
    settings.token = std::string(DEFAULT_AUTH_TOKEN);
    settings.icon_path = app_icon_path();
    settings.banner_path = app_header_image_path();
    // Qt reports paths with forward slashes; on Windows C:/Games becomes C:\Games for the folder
    // field.
    settings.initial_folder = QDir::toNativeSeparators(QDir::currentPath());
    return settings;
}

int run_gui(int argc, char** argv, const std::optional<engine::Installation>& installation) {
#ifdef Q_OS_WIN
    // Started from Explorer, the program got a console of its own: the window does not need it.
    DWORD processes[2];
    // A count of 1 means this process is alone on its console. Started from a shell, the shell is
    // attached too, so the count is at least 2 and the console stays; 0, a failure, also leaves
    // it.
    if (::GetConsoleProcessList(processes, 2) == 1) ::FreeConsole();
#endif
    // The window reads no argument: Qt sees only the program name, so "-style", "-reverse" and
    // the like given beside "--gui" change nothing either.
    int qt_argc = argc > 0 ? 1 : 0;
    // QApplication keeps references to qt_argc and argv, so both must outlive it, and it must
    // exist before any widget is created.
    const QApplication app(qt_argc, argv);
    return run_window(
        create_main_window(default_window_settings(), default_window_services(installation)));
}

}  // namespace patcher::app
