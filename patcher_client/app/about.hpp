// The About box: the program's name and version, and the licence texts of Qt and of every
// library the program is built from, as its package installs them beside the program.
#pragma once

#include <QString>

#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

class QComboBox;
class QDialog;
class QPlainTextEdit;
class QWidget;

namespace patcher::app {

// Folder of the licence texts, beside the program.
inline constexpr std::string_view LICENCES_FOLDER_NAME = "licences";

// <the program's folder>/licences
std::filesystem::path licences_folder_beside_program();

struct LicenceFile {
    QString name;  // below the folder, "/" between components: "curl/COPYING"
    std::filesystem::path path;
};

// Every regular file below folder: its "README.txt" (the index) first, then by name. Empty
// when there is no such folder.
std::vector<LicenceFile> licence_files(const std::filesystem::path& folder);

struct AboutDialog {
    std::unique_ptr<QDialog> dialog;
    QComboBox* choice = nullptr;     // one entry for each licence file
    QPlainTextEdit* text = nullptr;  // the chosen file's text
};

// Builds the dialog, not yet shown, with the first licence file's text on display.
AboutDialog make_about_dialog(QWidget* parent, const QString& version,
                              const std::filesystem::path& licences_folder);

}  // namespace patcher::app
