// The About box: the version, and the licence texts found beside the program.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QPlainTextEdit>

#include <string>
#include <vector>

#include "patcher_client/app/about.hpp"
#include "tests/app/window/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace Qt::Literals::StringLiterals;
using patcher::app::licence_files;
using patcher::app::make_about_dialog;
using patcher::test::TempDir;

// Checks the list of licence files on its own and then the dialog built from it, each time against
// a fresh temporary folder. These two helpers flatten the file list and the combo box into plain
// lists, so that one comparison covers content, order and count. The tests that build a dialog
// call qt_app() first, because widgets need a QApplication.
std::vector<std::string> names(const std::vector<patcher::app::LicenceFile>& files) {
    std::vector<std::string> result;
    for (const auto& file : files) result.push_back(file.name.toStdString());
    return result;
}

QStringList entries(const QComboBox& choice) {
    QStringList result;
    for (int i = 0; i < choice.count(); ++i) result << choice.itemText(i);
    return result;
}

TEST(About, ListsEveryTextBelowTheFolderWithTheIndexFirst) {
    TempDir dir;
    dir.write("licences/zlib/copyright", "zlib");
    dir.write("licences/Qt/LGPL-3.0-only.txt", "lgpl");
    dir.write("licences/Qt/3rdparty/harfbuzz-ng/COPYING", "hb");
    dir.write("licences/README.txt", "index");
    // A folder without files must not add an entry.
    std::filesystem::create_directories(dir.path() / "licences/empty folder");
    // After the index the order is by character value: "Qt/3" comes before "Qt/L", and "Q" before
    // "z". Names are relative to the folder and use forward slashes.
    EXPECT_EQ(names(licence_files(dir.path() / "licences")),
              (std::vector<std::string>{"README.txt", "Qt/3rdparty/harfbuzz-ng/COPYING",
                                        "Qt/LGPL-3.0-only.txt", "zlib/copyright"}));
    EXPECT_TRUE(licence_files(dir.path() / "missing").empty());
}

TEST(About, ShowsTheVersionAndEachChosenText) {
    patcher::test::qt_app();
    TempDir dir;
    dir.write("licences/README.txt", "Qt 6.4.2: LGPL-3.0\n");
    dir.write("licences/curl/COPYING", "COPYRIGHT AND PERMISSION NOTICE\n");
    const auto about = make_about_dialog(nullptr, u"1.2.3"_s, dir.path() / "licences");

    EXPECT_EQ(about.dialog->windowTitle(), u"About Patcher Client"_s);
    const auto* title = about.dialog->findChild<QLabel*>(u"about_title"_s);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->text(), u"Patcher Client 1.2.3"_s);
    EXPECT_EQ(entries(*about.choice), (QStringList{u"README.txt"_s, u"curl/COPYING"_s}));
    // Nothing has been chosen yet, so the first entry's text must be loaded when the dialog is
    // made.
    EXPECT_EQ(about.text->toPlainText(), u"Qt 6.4.2: LGPL-3.0\n"_s);
    about.choice->setCurrentIndex(1);
    // No event loop runs in between: the change of index has to update the text at once.
    EXPECT_EQ(about.text->toPlainText(), u"COPYRIGHT AND PERMISSION NOTICE\n"_s);
    EXPECT_TRUE(about.text->isReadOnly());
}

TEST(About, SaysWhereTheTextsWouldBeWhenTheyAreMissing) {
    patcher::test::qt_app();
    TempDir dir;
    const auto about = make_about_dialog(nullptr, u"1.2.3"_s, dir.path() / "licences");
    EXPECT_EQ(about.choice->count(), 0);
    bool told = false;
    for (const QLabel* label : about.dialog->findChildren<QLabel*>()) {
        // Both parts must stand in the same label; |= keeps a match found in an earlier one.
        told |= label->text().contains(u"not installed"_s) &&
                label->text().contains(QString::fromStdString((dir.path() / "licences").string()));
    }
    EXPECT_TRUE(told);
}

}  // namespace
