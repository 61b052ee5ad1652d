/*
 * Builds the About box and finds the licence texts it shows. The folder is walked once, when the
 * dialog is made, into a sorted list of names and paths; a file's content is read only when its
 * entry is shown, so a file that has since vanished or is unreadable gives an error line in the
 * text area. The combo box and that list share their order, and a row number is all that links
 * them.
 */
#include "patcher_client/app/about.hpp"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

#include "patcher_client/engine/platform.hpp"

namespace patcher::app {

using namespace Qt::Literals::StringLiterals;

namespace {

namespace fs = std::filesystem;
namespace platform = engine::platform;

QString from_utf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The file's text as UTF-8 (the texts are UTF-8 or ASCII); a line instead when it cannot be read.
QString read_text(const fs::path& file) {
    QFile in(from_utf8(platform::utf8_of(file)));
    if (!in.open(QIODevice::ReadOnly)) {
        return u"This text cannot be read: "_s + in.errorString();
    }
    return QString::fromUtf8(in.readAll());
}

}  // namespace

fs::path licences_folder_beside_program() {
    const QString folder = QCoreApplication::applicationDirPath();
    return platform::path_from_utf8(folder.toStdString()) / LICENCES_FOLDER_NAME;
}

std::vector<LicenceFile> licence_files(const fs::path& folder) {
    std::vector<LicenceFile> files;
    std::error_code ec;
    // A missing folder sets ec here, so the loop never runs and the list is empty. An error while
    // stepping ends the walk without throwing and keeps the files found so far.
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file(ec)) continue;
        std::string name;
        // Joined by hand so that the separator is "/" on every platform: components "curl" and
        // "COPYING" give "curl/COPYING".
        for (const fs::path& part : it->path().lexically_relative(folder)) {
            if (!name.empty()) name += '/';
            name += platform::utf8_of(part);
        }
        files.push_back({from_utf8(name), it->path()});
    }
    std::sort(files.begin(), files.end(), [](const LicenceFile& a, const LicenceFile& b) {
        // Only a README.txt directly in the folder counts as the index: "curl/README.txt" is
        // sorted by name like the rest.
        const bool a_index = a.name == u"README.txt"_s;
        const bool b_index = b.name == u"README.txt"_s;
        if (a_index != b_index) return a_index;
        return a.name < b.name;
    });
    return files;
}

AboutDialog make_about_dialog(QWidget* parent, const QString& version,
                              const fs::path& licences_folder) {
    AboutDialog about;
    // Owned by the unique_ptr although it also has a parent: the returned struct must go before
    // the parent, which would otherwise delete the dialog first.
    about.dialog = std::make_unique<QDialog>(parent);
    QDialog& dialog = *about.dialog;
    dialog.setWindowTitle(u"About Patcher Client"_s);
    dialog.resize(760, 600);  // room for the texts' 80 columns in a fixed-width font
    auto* layout = new QVBoxLayout(&dialog);

    auto* title = new QLabel(u"Patcher Client "_s + version, &dialog);
    title->setObjectName(u"about_title"_s);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);

    const std::vector<LicenceFile> files = licence_files(licences_folder);
    auto* intro = new QLabel(&dialog);
    intro->setWordWrap(true);
    // The folder's path may hold "<" or "&", which must appear as typed and not be taken for
    // markup.
    intro->setTextFormat(Qt::PlainText);
    intro->setText(files.empty() ? u"The licence texts of the libraries this program is built from "
                                   u"are not installed beside "
                                   u"this copy of it ("_s +
                                       from_utf8(platform::utf8_of(licences_folder)) + u")."_s
                                 : u"Built with Qt "_s + QString::fromLatin1(qVersion()) +
                                       u" and the libraries below, under their licences:"_s);
    layout->addWidget(intro);

    about.choice = new QComboBox(&dialog);
    about.choice->setObjectName(u"licence_choice"_s);
    about.text = new QPlainTextEdit(&dialog);
    about.text->setObjectName(u"licence_text"_s);
    about.text->setReadOnly(true);
    about.text->setLineWrapMode(QPlainTextEdit::NoWrap);
    about.text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Filled before the signal is connected: adding the first item already changes the current
    // index from -1 to 0.
    for (const LicenceFile& file : files) about.choice->addItem(file.name);
    // The lambda keeps its own copy of files, since the local list ends with this function. An
    // index of -1, no selection, clears the text.
    QObject::connect(
        about.choice, &QComboBox::currentIndexChanged, about.text,
        [text = about.text, files](int index) {
            const bool known = index >= 0 && static_cast<std::size_t>(index) < files.size();
            text->setPlainText(known ? read_text(files[static_cast<std::size_t>(index)].path)
                                     : QString());
        });
    if (!files.empty()) about.text->setPlainText(read_text(files.front().path));
    about.choice->setVisible(!files.empty());
    about.text->setVisible(!files.empty());
    layout->addWidget(about.choice);
    layout->addWidget(about.text, 1);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, &dialog);
    // Close has the reject role, so pressing it emits rejected, not accepted.
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    return about;
}

}  // namespace patcher::app
