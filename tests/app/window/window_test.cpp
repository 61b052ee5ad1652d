// The main window with its outside world replaced: layout, validation, the patch worker's
// log lines, status and dialogs, the launch button, Browse, and posts that outlive the window.
#include <gtest/gtest.h>

#include <QDir>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "patcher_client/app/window.hpp"
#include "patcher_client/engine/errors.hpp"
#include "tests/app/window/qt_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using patcher::app::MainWindow;
using patcher::app::WindowServices;
using patcher::app::WindowSettings;
using patcher::notes::PatchNotesEntry;
using patcher::test::pump_until;
using patcher::test::TempDir;

// Drives the main window through its widgets while the patch run, the notes fetch, the launcher
// and the dialogs are replaced by fakes. A test usually fills in the fake run, calls open(),
// clicks, pumps the event loop, calls settle(), and then compares widgets, log and recorded calls.
// The fake run works on the window's background thread and shares FakeRun with the test; a Gate
// can hold it halfway so that the running state can be looked at. Layout tests show the window and
// read its geometry. The tests at the end close the window in a child process or start the built
// program.
struct Dialog {
    std::string kind;  // "warning" or "error"
    std::string title;
    std::string text;
    // Lets a test compare the whole list of dialogs at once, which also proves that no further
    // dialog appeared.
    friend bool operator==(const Dialog&, const Dialog&) = default;
    // Makes googletest print a readable dialog when a comparison fails.
    friend std::ostream& operator<<(std::ostream& out, const Dialog& d) {
        return out << d.kind << " [" << d.title << "] " << d.text;
    }
};

// A gate the test opens to let a fake run go on.
struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = false;
    void release() {
        const std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return open; });
    }
    // As a run waits: a stop request ends the wait too, as it ends a real run's waits.
    void wait_or_stop(const patcher::engine::Cancellation* stop) {
        std::unique_lock lock(mutex);
        while (!changed.wait_for(lock, std::chrono::milliseconds(5), [&] { return open; })) {
            if (stop != nullptr && stop->requested()) return;
        }
    }
};

// What the fake patch run saw and how it behaves; shared with the worker thread.
struct FakeRun {
    std::mutex mutex;
    int calls = 0;
    int verify_calls = 0;  // of the run behind "Verify files" (it counts in calls too)
    std::string server_url;
    fs::path local_root;
    bool delete_extraneous = true;
    std::string token;
    std::vector<std::string> lines;        // logged before the gate
    std::vector<std::string> lines_after;  // logged after the gate
    // Reported before the gate, after the lines.
    std::vector<patcher::engine::TransferStatus> transfers;
    std::shared_ptr<Gate> gate;              // null: no waiting
    std::function<void()> fail;              // throws, after everything is logged
    std::uint64_t max_bytes_per_second = 1;  // the cap the run was given
    bool stoppable = false;                  // the run was given a stop request
};

class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { patcher::test::qt_app(); }

    void TearDown() override {
        // A held run has to be let go first, or settle() would pump until its time limit with the
        // worker still waiting.
        if (run->gate) {
            run->gate->release();
        }
        // Null when a test closed its window itself or made one outside this member.
        if (w) {
            settle();
        }
    }

    // A plain banner image of that size in the test folder, for the window to load.
    fs::path write_banner(QSize size) const {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(40, 80, 120));
        const fs::path file = dir.path() / "Banner.png";
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this
        // function has to return a path.
        EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
        return file;
    }

    WindowSettings settings() const {
        WindowSettings s;
        s.server_url = "http://127.0.0.1:56565";
        s.feed_url = "http://127.0.0.1:9/updates/feed.xml";
        s.token = "secret-token";
        // Neither image exists in the fresh folder, so a window opens without icon and banner
        // unless the test writes one and sets its path.
        s.icon_path = dir.path() / "missing.ico";
        s.banner_path = dir.path() / "missing.png";
        s.initial_folder = QString::fromStdString(dir.path().string());
        return s;
    }

    WindowServices services() {
        WindowServices s;
        s.patch = [run = run](const std::string& server, const fs::path& root, bool del,
                              const std::string& token, const patcher::engine::LogSink& log,
                              const patcher::engine::RunOptions& options) {
            {
                const std::lock_guard lock(run->mutex);
                ++run->calls;
                run->verify_calls += options.verify ? 1 : 0;
                run->server_url = server;
                run->local_root = root;
                run->delete_extraneous = del;
                run->token = token;
                run->max_bytes_per_second = options.max_bytes_per_second;
                run->stoppable = options.cancel != nullptr;
            }
            for (const std::string& line : run->lines) log(line);
            for (const auto& transfer : run->transfers) options.transfers(transfer);
            if (run->gate) run->gate->wait_or_stop(options.cancel);
            patcher::engine::throw_if_cancelled(options.cancel);
            for (const std::string& line : run->lines_after) log(line);
            if (run->fail) run->fail();
        };
        s.fetch_notes = [notes =
                             notes_message](const std::string&) -> std::vector<PatchNotesEntry> {
            throw std::runtime_error(notes);
        };
        s.launch = [launches = launches](const fs::path& program) -> std::optional<std::string> {
            launches->push_back(program);
            return std::nullopt;
        };
        s.dialogs.warning = [d = dialogs](QWidget*, const QString& title, const QString& text) {
            d->push_back({"warning", title.toStdString(), text.toStdString()});
        };
        s.dialogs.error = [d = dialogs](QWidget*, const QString& title, const QString& text) {
            d->push_back({"error", title.toStdString(), text.toStdString()});
        };
        s.dialogs.confirm = [d = dialogs, answer = confirm_answer](QWidget*, const QString& title,
                                                                   const QString& text) {
            d->push_back({"question", title.toStdString(), text.toStdString()});
            return *answer;
        };
        s.dialogs.choose_folder = [starts = chooser_starts, answer = chooser_answer](
                                      QWidget*, const QString& start) {
            starts->push_back(start);
            return *answer;
        };
        s.dialogs.about = [parents = about_parents](QWidget* parent) {
            parents->push_back(parent);
        };
        return s;
    }

    MainWindow& open(WindowSettings s) {
        w = patcher::app::create_main_window(std::move(s), services());
        return *w;
    }
    MainWindow& open() { return open(settings()); }

    // Waits for every background thread of the window and runs what they posted.
    void settle() {
        // A failed ASSERT returns from this helper alone, so the log is then not drained and the
        // test goes on.
        ASSERT_TRUE(pump_until([&] { return w->threads.alive() == 0; }));
        // The last lines may still be queued when the threads have ended; without this a test
        // could read an incomplete log.
        patcher::app::detail::drain_log_queue(*w);
    }

    // Sets both fields and then sends a real mouse click, so a disabled button ignores it just as
    // it would for the player.
    void click_patch(const QString& server, const QString& folder) {
        w->server_field->setText(server);
        w->folder_field->setText(folder);
        QTest::mouseClick(w->patch_button, Qt::LeftButton);
    }

    std::string log_text() const { return w->log_pane->toPlainText().toStdString(); }
    std::string status() const { return w->status_line->text().toStdString(); }

    TempDir dir;
    std::shared_ptr<FakeRun> run = std::make_shared<FakeRun>();
    std::shared_ptr<std::vector<Dialog>> dialogs = std::make_shared<std::vector<Dialog>>();
    std::shared_ptr<std::vector<fs::path>> launches = std::make_shared<std::vector<fs::path>>();
    std::shared_ptr<std::vector<QString>> chooser_starts = std::make_shared<std::vector<QString>>();
    std::shared_ptr<QString> chooser_answer = std::make_shared<QString>();
    std::shared_ptr<bool> confirm_answer = std::make_shared<bool>(true);
    std::shared_ptr<std::vector<QWidget*>> about_parents =
        std::make_shared<std::vector<QWidget*>>();
    std::string notes_message = "Could not load patch notes.";
    std::unique_ptr<MainWindow> w;
};

// ---- Layout -------------------------------------------------------------------------------

TEST_F(WindowTest, StartsWithTitleSizeCaptionsAndReadyState) {
    open();
    w->window->show();
    // The layouts give the widgets their final places when the window is shown, so sizes and
    // positions are read only after this.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    EXPECT_EQ(w->window->windowTitle(), u"Patcher Client"_s);
    EXPECT_EQ(w->window->size(), QSize(800, 800));
    EXPECT_EQ(w->server_field->text(), u"http://127.0.0.1:56565"_s);
    EXPECT_EQ(w->folder_field->text(), QString::fromStdString(dir.path().string()));
    EXPECT_EQ(status(), "Idle");
    EXPECT_EQ(w->browse_button->text(), u"Browse..."_s);
    EXPECT_EQ(w->patch_button->text(), u"Patch"_s);
    EXPECT_EQ(w->launch_button->text(), u"Play to Ostrel"_s);
    EXPECT_EQ(w->close_button->text(), u"Close"_s);
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    EXPECT_TRUE(w->browse_button->isEnabled());
    EXPECT_TRUE(w->notes_pane->isReadOnly());
    EXPECT_TRUE(w->log_pane->isReadOnly());
    EXPECT_TRUE(log_text().empty());
    QStringList captions;
    // The order in which findChildren() returns the labels does not matter, because the checks
    // just ask whether each caption is present.
    for (const QLabel* label : w->main_area->findChildren<QLabel*>()) captions << label->text();
    EXPECT_TRUE(captions.contains(u"Server URL:"_s));
    EXPECT_TRUE(captions.contains(u"Local folder:"_s));
    EXPECT_TRUE(captions.contains(u"Patch notes:"_s));
    // Without a banner the main area starts at the top.
    EXPECT_EQ(w->banner, nullptr);
    EXPECT_EQ(w->main_area->y(), 0);
}

TEST_F(WindowTest, GridPlacesPanesScrollbarsAndButtons) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    const auto geometry = [](const QWidget* widget) { return widget->geometry(); };
    // Main area inner margin of 10; column 3 holds only the scrollbars, so the fields and
    // the button row end where it starts.
    const int column3 = geometry(w->notes_scrollbar).left();
    EXPECT_EQ(geometry(w->server_field).right() + 1, column3);
    EXPECT_EQ(geometry(w->browse_button).right() + 1, column3);
    EXPECT_EQ(geometry(w->notes_pane).x(), 10);
    EXPECT_GT(geometry(w->notes_scrollbar).width(), 0);
    // Scrollbars sit right of their panes, as tall as them, against the right margin.
    for (const auto& [pane, bar] :
         {std::pair<QWidget*, QWidget*>{w->notes_pane, w->notes_scrollbar},
          std::pair<QWidget*, QWidget*>{w->log_pane, w->log_scrollbar}}) {
        EXPECT_EQ(geometry(bar).left(), geometry(pane).right() + 1);
        EXPECT_EQ(geometry(bar).top(), geometry(pane).top());
        EXPECT_EQ(geometry(bar).height(), geometry(pane).height());
        EXPECT_EQ(geometry(bar).right(), 800 - 10 - 1);
    }
    // Browse is right of the folder field, 5 pixels apart.
    EXPECT_EQ(geometry(w->browse_button).left(), geometry(w->folder_field).right() + 1 + 5);
    // Buttons: right-aligned, 5 pixels apart, left to right.
    EXPECT_EQ(geometry(w->launch_button).left(), geometry(w->patch_button).right() + 1 + 5);
    EXPECT_EQ(geometry(w->close_button).left(), geometry(w->launch_button).right() + 1 + 5);
    EXPECT_EQ(geometry(w->close_button).right() + 1, column3);
    EXPECT_EQ(geometry(w->close_button).bottom(), 800 - 10 - 1);
    // About... alone at the row's left end, in line with the others.
    EXPECT_EQ(geometry(w->about_button).left(), 10);
    EXPECT_EQ(geometry(w->about_button).center().y(), geometry(w->patch_button).center().y());
    EXPECT_LT(geometry(w->about_button).right(), geometry(w->patch_button).left());
    // The notes pane is above the log pane and much taller.
    EXPECT_LT(geometry(w->notes_pane).bottom(), geometry(w->log_pane).top());
    EXPECT_GT(geometry(w->notes_pane).height(), 2 * geometry(w->log_pane).height());
}

// Rows from top to bottom, with the space each keeps outside its widget: fields 2 above and
// below, the status line 5 above and 2 below, separators 5 above and below, the button row 5
// above, and nothing around the "Patch notes:" label and the panes.
TEST_F(WindowTest, RowsKeepTheirSpacingFromTopToBottom) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    std::vector<QFrame*> separators;
    // Labels and text panes are QFrames too and come back from this search, so the separators are
    // picked out by their shape.
    for (QFrame* frame : w->main_area->findChildren<QFrame*>()) {
        if (frame->frameShape() == QFrame::HLine) separators.push_back(frame);
    }
    ASSERT_EQ(separators.size(), 2u);
    // findChildren() promises no order from top to bottom, and the gaps below need the upper
    // separator first.
    std::sort(separators.begin(), separators.end(),
              [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
    QLabel* notes_label = nullptr;
    for (QLabel* label : w->main_area->findChildren<QLabel*>()) {
        if (label->text() == u"Patch notes:"_s) notes_label = label;
    }
    ASSERT_NE(notes_label, nullptr);
    // In this style each field is taller than its label and as tall as the Browse button, so
    // the fields set the height of the first two rows.
    ASSERT_GE(w->folder_field->height(), w->browse_button->height());
    // The margin of the main area plus the 2 pixels the field keeps above itself put it at 12.
    EXPECT_EQ(w->server_field->y(), 10 + 2);

    // The space below the upper widget and the space above the lower one add up, so a pair lists
    // both parts: the folder field's 2 below and the status line's 5 above make 7.
    struct Gap {
        const char* between;
        const QWidget* upper;
        const QWidget* lower;
        int pixels;
    };
    const Gap gaps[] = {
        {"server field, folder field", w->server_field, w->folder_field, 2 + 2},
        {"folder field, status line", w->folder_field, w->status_line, 2 + 5},
        {"status line, separator", w->status_line, separators[0], 2 + 5},
        {"separator, notes label", separators[0], notes_label, 5},
        {"notes label, notes pane", notes_label, w->notes_pane, 0},
        {"notes pane, separator", w->notes_pane, separators[1], 5},
        {"separator, log pane", separators[1], w->log_pane, 5},
        {"log pane, buttons", w->log_pane, w->patch_button, 5},
    };
    for (const Gap& gap : gaps) {
        // bottom() is the last row inside a widget. If the upper one ends at row 39 and the lower
        // one starts at row 44, the gap is 44 - 39 - 1 = 4 pixels.
        EXPECT_EQ(gap.lower->geometry().top() - gap.upper->geometry().bottom() - 1, gap.pixels)
            << gap.between;
    }
    // Labels and the status line stand against the left margin.
    for (const QWidget* left :
         {static_cast<const QWidget*>(notes_label), static_cast<const QWidget*>(w->status_line)}) {
        EXPECT_EQ(left->x(), 10);
    }
}

TEST_F(WindowTest, ExtraHeightGoesThreeToOneAndExtraWidthToTheFolderColumn) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    const int notes = w->notes_pane->height();
    const int log = w->log_pane->height();
    const int field = w->folder_field->width();
    const int browse = w->browse_button->width();
    // Adds 100 to the width and 200 to the height. The height is shared as 150 for the notes and
    // 50 for the log, and the width all goes to the folder field.
    w->window->resize(900, 1000);
    // Waits for the notes pane as well as the window: the window may have its new height before
    // the layout has moved the panes.
    ASSERT_TRUE(pump_until(
        [&] { return w->window->height() == 1000 && w->notes_pane->height() != notes; }));
    // A pixel either way is allowed because the shares are rounded to whole pixels.
    EXPECT_NEAR(w->notes_pane->height() - notes, 150, 1);
    EXPECT_NEAR(w->log_pane->height() - log, 50, 1);
    EXPECT_EQ(w->folder_field->width() - field, 100);
    EXPECT_EQ(w->browse_button->width(), browse);
}

// Pixels the text of n lines needs inside each pane (inner margins included): paragraph lines
// of the notes, lines of the log's own font.
int notes_text_height(const MainWindow& w, int n) {
    // The pane's inner margin of 10 counts twice, above and below the text.
    return n * patcher::app::notes_line_height(*w.notes_pane, w.notes_styles) + 2 * 10;
}
// The document margin is a fraction-capable number, so it is rounded up before it is counted for
// the top and the bottom.
int log_text_height(const MainWindow& w, int n) {
    return n * QFontMetrics(w.log_pane->font()).lineSpacing() +
           2 * static_cast<int>(std::ceil(w.log_pane->document()->documentMargin()));
}

// At any size the window can take, both panes show three lines of their text, with the rows
// in their order and the button row against the bottom margin.
void expect_panes_keep_three_lines(const MainWindow& w) {
    // The viewport is the part that shows text, so a frame around the pane is not counted as room
    // for lines.
    EXPECT_GE(w.notes_pane->viewport()->height(), notes_text_height(w, 3));
    EXPECT_GE(w.log_pane->viewport()->height(), log_text_height(w, 3));
    EXPECT_GT(w.notes_pane->geometry().top(), w.status_line->geometry().bottom());
    EXPECT_LT(w.notes_pane->geometry().bottom(), w.log_pane->geometry().top());
    EXPECT_LT(w.log_pane->geometry().bottom(), w.patch_button->geometry().top());
    EXPECT_EQ(w.close_button->geometry().bottom(), w.main_area->height() - 10 - 1);
}

struct MinimumCase {
    const char* name;
    // Size of the banner image to write, or nothing for a window without one.
    std::optional<QSize> banner;
};

// Adds the parameter to the existing fixture, so all the helpers of WindowTest can be used in a
// parameterised test.
class WindowMinimum : public WindowTest, public ::testing::WithParamInterface<MinimumCase> {};

TEST_P(WindowMinimum, HoldsEveryRowWithBothPanesAtThreeLines) {
    WindowSettings s = settings();
    if (GetParam().banner) s.banner_path = write_banner(*GetParam().banner);
    open(s);
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    const QSize minimum = w->window->minimumSize();
    ASSERT_GT(minimum.height(), 0);
    // Qt keeps a resize within the minimum size, so asking for far less gives exactly the minimum.
    w->window->resize(100, 100);  // as small as the player can drag it
    ASSERT_TRUE(pump_until([&] { return w->window->size() == minimum; }));
    SCOPED_TRACE(::testing::Message() << "minimum " << minimum.width() << "x" << minimum.height());
    const int banner = GetParam().banner ? GetParam().banner->height() : 0;
    // The banner stands above the main area: it pushes the main area down by its own height and
    // takes that height from it.
    EXPECT_EQ(w->main_area->y(), banner);
    EXPECT_EQ(w->main_area->height(), minimum.height() - banner);
    expect_panes_keep_three_lines(*w);
    // The panes are what gives way: at the minimum neither has more than three lines' room.
    EXPECT_LT(w->notes_pane->viewport()->height(), notes_text_height(*w, 4));
    EXPECT_LT(w->log_pane->viewport()->height(), log_text_height(*w, 4));
}

// The banner is already 800 wide and is not scaled, so the height of the written image is also the
// height shown.
INSTANTIATE_TEST_SUITE_P(Banners, WindowMinimum,
                         ::testing::Values(MinimumCase{"no_banner", std::nullopt},
                                           MinimumCase{"banner", QSize(800, 150)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, SmallWindowsShrinkTheNotesBeforeTheLog) {
    WindowSettings s = settings();
    s.banner_path = write_banner(QSize(800, 150));
    open(s);
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    for (const QSize size : {QSize(800, 550), QSize(500, 450)}) {
        SCOPED_TRACE(::testing::Message() << size.width() << "x" << size.height());
        w->window->resize(size);
        const QSize expected = size.expandedTo(w->window->minimumSize());
        ASSERT_TRUE(pump_until([&] { return w->window->size() == expected; }));
        expect_panes_keep_three_lines(*w);
    }
#ifdef _WIN32
    GTEST_SKIP() << "with Wine's fonts the log stands above its three lines at 550 px";
#endif
    // The log keeps its three lines; all the height given up came from the notes.
    w->window->resize(800, 550);
    ASSERT_TRUE(pump_until([&] { return w->window->height() == 550; }));
    const int notes = w->notes_pane->height();
    const int log = w->log_pane->height();
    w->window->resize(800, 530);
    ASSERT_TRUE(pump_until([&] { return w->window->height() == 530; }));
    EXPECT_EQ(w->notes_pane->height(), notes - 20);
    EXPECT_EQ(w->log_pane->height(), log);
}

TEST_F(WindowTest, NotesScrollbarWearsThePanesDarkColours) {
    // The text has to be longer than the pane to give the scrollbar a range, and it is added
    // before open() because the fake fetch copies it there.
    for (int i = 0; i < 200; ++i) notes_message += "\nline " + std::to_string(i);
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    ASSERT_TRUE(pump_until([&] { return w->notes_scrollbar->maximum() > 0; }));
    // The colour checks rely on the handle standing at the top, which holds only while the pane is
    // scrolled to its start.
    ASSERT_EQ(w->notes_scrollbar->value(), 0);
    const QImage bar = w->notes_scrollbar->grab().toImage();
    // Pixels are read from the middle column, away from the handle's side edges.
    const int x = bar.width() / 2;
    // The handle stands at the top; below it the groove shows the pane's own background.
    EXPECT_EQ(bar.pixelColor(x, bar.height() - 3), w->notes_pane->palette().color(QPalette::Base));
    // Ten pixels down lies within the handle, which has a colour of its own.
    EXPECT_EQ(bar.pixelColor(x, 10), QColor(u"#2d3b55"_s));
    // No light arrow buttons at either end.
    EXPECT_EQ(bar.pixelColor(x, bar.height() - 1), w->notes_pane->palette().color(QPalette::Base));
}

TEST_F(WindowTest, LongStatusLineDoesNotWidenTheWindow) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    // The leading word makes this a status line, so the 412 characters go to the status label as
    // well as to the log.
    patcher::app::append_log(*w, "Downloading " + std::string(400, 'x'));
    // A condition that already holds still makes pump_until() process the waiting events once,
    // enough to let a changed layout take effect.
    pump_until([] { return true; });
    EXPECT_EQ(w->window->width(), 800);
    EXPECT_LE(w->window->minimumSizeHint().width(), 800);
}

// ---- Banner and icon ------------------------------------------------------------------------

struct BannerCase {
    const char* name;
    QSize image;
    // The size the banner gets in the window, or nothing when it has to be left out.
    std::optional<QSize> shown;
};

class BannerSizes : public WindowTest, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(BannerSizes, ScaledToEightHundredWideWithTruncatedHeightOrRemoved) {
    WindowSettings s = settings();
    s.banner_path = write_banner(GetParam().image);
    open(s);
    // Checks the size calculation by itself first; the checks below show that the window uses the
    // same result.
    EXPECT_EQ(patcher::app::detail::banner_size(GetParam().image), GetParam().shown);
    if (!GetParam().shown) {
        EXPECT_EQ(w->banner, nullptr);
        return;
    }
    ASSERT_NE(w->banner, nullptr);
    EXPECT_EQ(w->banner->pixmap().size(), *GetParam().shown);
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    // An unmoved, unstretched label: it starts at the window's corner and is exactly as large as
    // the scaled image.
    EXPECT_EQ(w->banner->geometry(), QRect(QPoint(0, 0), *GetParam().shown));
    EXPECT_EQ(w->main_area->y(), GetParam().shown->height());
}

// The height is image height * 800 / image width with the fraction dropped: 199 * 800 / 600 =
// 265.3 gives 265, and 401 * 800 / 1600 = 200.5 gives 200. For 900 by 1 it is 0.9, which becomes 0
// and leaves nothing to show.
INSTANTIATE_TEST_SUITE_P(
    Sizes, BannerSizes,
    ::testing::Values(BannerCase{"exact_width_unscaled", {800, 123}, QSize(800, 123)},
                      BannerCase{"tall_exact_width_unscaled", {800, 1000}, QSize(800, 1000)},
                      BannerCase{"height_truncated", {600, 199}, QSize(800, 265)},
                      BannerCase{"scaled_up", {400, 150}, QSize(800, 300)},
                      BannerCase{"scaled_down", {1600, 401}, QSize(800, 200)},
                      BannerCase{"zero_height_removed", {900, 1}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// Both files exist but hold no image, a different path from the missing files of the default
// settings. The window must still open.
TEST_F(WindowTest, UnreadableBannerIsRemovedAndBadIconIgnored) {
    WindowSettings s = settings();
    s.banner_path = dir.write("Banner.png", "not a png at all");
    s.icon_path = dir.write("axe_checkmark.ico", "not an icon");
    open(s);
    EXPECT_EQ(w->banner, nullptr);
    EXPECT_TRUE(w->window->windowIcon().availableSizes().isEmpty());
}

TEST_F(WindowTest, IconIsTakenFromTheIconFile) {
    QImage image(32, 32, QImage::Format_ARGB32);
    image.fill(Qt::red);
    const fs::path file = dir.path() / "axe_checkmark.ico";
    // Written by Qt's own ICO image plugin, so the test needs that plugin to be present.
    ASSERT_TRUE(image.save(QString::fromStdString(file.string()), "ICO"));
    WindowSettings s = settings();
    s.icon_path = file;
    open(s);
    EXPECT_FALSE(w->window->windowIcon().availableSizes().isEmpty());
}

// ---- Validation ------------------------------------------------------------------------------

enum class Folder { Valid, Blank, File, Missing };

struct ValidationCase {
    const char* name;
    QString server;
    Folder folder;
    // White space the window has to trim before it looks at the folder. The expected dialog names
    // the folder without it.
    QString folder_padding;  // put around the folder's path
    Dialog expected;         // {{folder}} in text is replaced by the trimmed folder
};

class RunPatchValidation : public WindowTest,
                           public ::testing::WithParamInterface<ValidationCase> {};

// Each case has to be refused before a run starts: one dialog, the status unchanged, Patch still
// enabled, an empty log and no call of the fake run.
TEST_P(RunPatchValidation, RefusesWithOneDialogAndChangesNothing) {
    const ValidationCase& c = GetParam();
    open();
    QString folder;
    switch (c.folder) {
        case Folder::Valid:
            folder = QString::fromStdString(dir.path().string());
            break;
        case Folder::Blank:
            // Blank by the window's own trimming, which counts the no-break space as well as the
            // blank and the tab.
            folder = QString::fromUtf16(u" \t\u00a0");
            break;
        case Folder::File:
            folder = QString::fromStdString(dir.write("plain.txt", "x").string());
            break;
        case Folder::Missing:
            folder = QString::fromStdString((dir.path() / "nope").string());
            break;
    }
    click_patch(c.server, c.folder_padding + folder + c.folder_padding);
    Dialog expected = c.expected;
    const auto at = expected.text.find("{{folder}}");
    // 10 is the length of the placeholder with its braces. The path is filled in here because the
    // temporary folder is not known when the table is written.
    if (at != std::string::npos) expected.text.replace(at, 10, folder.toStdString());
    EXPECT_EQ(*dialogs, std::vector<Dialog>{expected});
    EXPECT_EQ(status(), "Idle");
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    // Gives a wrongly started worker the time to finish, so that the call count below would show
    // it.
    settle();
    EXPECT_EQ(run->calls, 0);
    EXPECT_TRUE(log_text().empty());
}

const Dialog NO_SERVER{"warning", "Input required", "Please enter the server URL."};
const Dialog NO_FOLDER{"warning", "Input required", "Please select a local folder."};
const Dialog BAD_FOLDER{"error", "Invalid folder",
                        "Local root does not exist or is not a directory:\n{{folder}}"};

// The server is checked before the folder, so a form with both fields blank gives just the
// server's warning. " /// " counts as no server: the blanks are trimmed and the slashes removed,
// and nothing is left.
INSTANTIATE_TEST_SUITE_P(
    Cases, RunPatchValidation,
    ::testing::Values(
        ValidationCase{"blank_server", u"   "_s, Folder::Valid, {}, NO_SERVER},
        ValidationCase{"only_slashes", u" /// "_s, Folder::Valid, {}, NO_SERVER},
        ValidationCase{"both_empty_server_first", QString(), Folder::Blank, {}, NO_SERVER},
        ValidationCase{"blank_folder", u"http://h"_s, Folder::Blank, {}, NO_FOLDER},
        ValidationCase{"folder_is_file", u"http://h"_s, Folder::File, u"  "_s, BAD_FOLDER},
        ValidationCase{"folder_missing", u"http://h"_s, Folder::Missing,
                       QString::fromUtf16(u"\u3000"), BAD_FOLDER}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Runs ------------------------------------------------------------------------------------

TEST_F(WindowTest, SuccessfulRunLogsFollowsTheStatusRuleAndEnablesLaunch) {
    run->lines = {"Fetching manifest...", "Downloading bundle: 40% (1.0 MB/s)"};
    run->lines_after = {"Extracting updated files from bundle...", "Patch complete (hybrid mode).",
                        // A last transfer line still queued when the reset comes must not stay.
                        "Downloading bundle: 100%"};
    run->gate = std::make_shared<Gate>();
    open();
    const QString folder = QString::fromStdString(dir.path().string());
    click_patch(u"  http://127.0.0.1:56565/patch//  "_s, u" "_s + folder + u"\t"_s);

    EXPECT_EQ(status(), "Patching...");
    EXPECT_EQ(w->patch_button->text(), u"Cancel"_s);  // the one button that still does something
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    // The drain moves the queued lines within about 100 ms; the transfer line becomes the status.
    ASSERT_TRUE(pump_until([&] { return status() == "Downloading bundle: 40% (1.0 MB/s)"; }));
    EXPECT_EQ(log_text(),
              "Starting patch (hybrid mode) from http://127.0.0.1:56565/patch\n"
              "Fetching manifest...\nDownloading bundle: 40% (1.0 MB/s)\n");
    // A second start while the worker is alive does nothing.
    patcher::app::run_patch(*w);
    run->gate->release();
    settle();

    EXPECT_EQ(log_text(),
              "Starting patch (hybrid mode) from http://127.0.0.1:56565/patch\n"
              "Fetching manifest...\nDownloading bundle: 40% (1.0 MB/s)\n"
              "Extracting updated files from bundle...\nPatch complete (hybrid mode).\n"
              "Downloading bundle: 100%\nDone.\n");
    EXPECT_EQ(status(), "Idle");
    EXPECT_EQ(w->patch_button->text(), u"Patch"_s);
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_TRUE(w->launch_button->isEnabled());
    EXPECT_EQ(w->last_patched_folder, folder);
    EXPECT_TRUE(dialogs->empty());
    EXPECT_EQ(run->calls, 1);
    EXPECT_EQ(run->server_url, "http://127.0.0.1:56565/patch");
    EXPECT_EQ(run->local_root, dir.path());
    EXPECT_FALSE(run->delete_extraneous);
    EXPECT_EQ(run->token, "secret-token");
    EXPECT_TRUE(run->stoppable);
    EXPECT_EQ(run->max_bytes_per_second, 0u);  // an empty speed field: no cap
}

// "Verify files": the run that reads every file, started like Patch from a link in the status
// row (as tall as the status text, between it and the bar: no row grows), and the size it is
// about to download shown as the status.
TEST_F(WindowTest, VerifyFilesRunsTheVerifyingRunWithPatchLockedLikeIt) {
    run->lines = {"Download size: 1.2 GiB in 3 files"};
    run->lines_after = {"Patch complete (hybrid mode)."};
    run->gate = std::make_shared<Gate>();
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    QLabel* const link = w->verify_link;
    EXPECT_TRUE(link->text().contains(u">Verify files</a>"_s)) << link->text().toStdString();
    EXPECT_EQ(link->geometry().top(), w->status_line->geometry().top());
    EXPECT_EQ(link->geometry().height(), w->status_line->geometry().height());
    EXPECT_GT(link->geometry().left(), w->status_line->geometry().right());
    EXPECT_LT(link->geometry().right(), w->notes_scrollbar->geometry().left());
    w->server_field->setText(u"http://h"_s);
    // A click on the link's text (the label is as wide as it).
    QTest::mouseClick(link, Qt::LeftButton, {}, QPoint(link->width() / 2, link->height() / 2));

    EXPECT_FALSE(link->isEnabled());
    EXPECT_EQ(w->patch_button->text(), u"Cancel"_s);
    ASSERT_TRUE(pump_until([&] { return status() == "Download size: 1.2 GiB in 3 files"; }));
    patcher::app::run_patch(*w);  // nothing while the worker runs
    patcher::app::verify_files(*w);
    run->gate->release();
    settle();
    EXPECT_EQ(log_text(),
              "Starting to verify every file (hybrid mode) from http://h\n"
              "Download size: 1.2 GiB in 3 files\nPatch complete (hybrid mode).\nDone.\n");
    EXPECT_EQ(run->calls, 1);
    EXPECT_EQ(run->verify_calls, 1);
    EXPECT_TRUE(link->isEnabled());
    EXPECT_EQ(w->patch_button->text(), u"Patch"_s);
    EXPECT_TRUE(w->launch_button->isEnabled());

    // Patch itself reads only what the digest cache does not vouch for.
    run->gate.reset();
    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    settle();
    EXPECT_EQ(run->calls, 2);
    EXPECT_EQ(run->verify_calls, 1);
}

// The bar sits beside the status text and shows what it shows: the download the status text
// reports, or, with nothing to measure (the start, a busy server), only that work goes on. A
// reported download's own log lines go to the log and leave the fuller status text alone.
TEST_F(WindowTest, BarAndStatusShowTheSameDownloadAndTheBarHidesWhenIdle) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    run->transfers = {{"Downloading bundle", 223'975'834, 300 * MiB, 4.0 * MiB, false}};
    run->gate = std::make_shared<Gate>();
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    EXPECT_TRUE(w->progress_bar->isHidden());
    const QRect idle_status = w->status_line->geometry();

    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    EXPECT_EQ(status(), "Patching...");
    EXPECT_FALSE(w->progress_bar->isHidden());
    EXPECT_EQ(w->progress_bar->maximum(), 0);  // busy: no amount yet
    const std::string shown = "Downloading bundle: 71.2% (213 of 300 MiB) at 4.00 MB/s, 22 s left";
    ASSERT_TRUE(pump_until([&] { return status() == shown; })) << status();
    EXPECT_EQ(w->progress_bar->maximum(), patcher::app::PROGRESS_STEPS);
    EXPECT_EQ(w->progress_bar->value(), 712);
    // Beside the status text, in its row, ending where the fields end; the text keeps its place.
    const QRect bar = w->progress_bar->geometry();
    EXPECT_EQ(w->status_line->geometry(), idle_status);
    EXPECT_EQ(bar.top(), idle_status.top());
    EXPECT_EQ(bar.height(), idle_status.height());
    EXPECT_GT(bar.left(), idle_status.right());
    EXPECT_EQ(bar.right() + 1, w->notes_scrollbar->geometry().left());

    patcher::app::append_log(*w, "Downloading bundle: 71.3% at 4.00 MB/s");
    EXPECT_EQ(status(), shown);
    EXPECT_EQ(w->progress_bar->value(), 712);
    patcher::app::append_log(*w, "Server busy; retrying in 5s...");
    EXPECT_EQ(status(), "Server busy; retrying in 5s...");
    EXPECT_EQ(w->progress_bar->maximum(), 0);
    EXPECT_NE(log_text().find("Downloading bundle: 71.3% at 4.00 MB/s\nServer busy"),
              std::string::npos);

    run->gate->release();
    settle();
    EXPECT_TRUE(w->progress_bar->isHidden());
    EXPECT_EQ(status(), "Idle");
}

// Cancel stops the run at its next safe point: one line, no dialog, and the window as after a
// failed run (Play off even after an earlier success, whose folder stays the one to start).
TEST_F(WindowTest, CancelEndsTheRunWithALineAndResetsTheWindowAsAfterAFailure) {
    open();
    const QString folder = QString::fromStdString(dir.path().string());
    click_patch(u"http://h"_s, folder);
    settle();
    ASSERT_TRUE(w->launch_button->isEnabled());

    run->gate = std::make_shared<Gate>();
    run->lines_after = {"never written: the run stopped before"};
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    click_patch(u"http://h"_s, QString::fromStdString(other.string()));
    ASSERT_EQ(w->patch_button->text(), u"Cancel"_s);
    QTest::mouseClick(w->patch_button, Qt::LeftButton);
    EXPECT_EQ(status(), "Cancelling...");
    EXPECT_FALSE(w->patch_button->isEnabled());  // asked once is enough
    settle();

    EXPECT_EQ(log_text().substr(log_text().rfind("Starting patch")),
              "Starting patch (hybrid mode) from http://h\nPatch cancelled.\n");
    EXPECT_TRUE(dialogs->empty()) << dialogs->front();
    EXPECT_EQ(status(), "Idle");
    EXPECT_EQ(w->patch_button->text(), u"Patch"_s);
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    EXPECT_EQ(w->last_patched_folder, folder);
    EXPECT_TRUE(w->server_field->isEnabled());
}

// The run owns its folder: nothing that names what it patches can change under it.
TEST_F(WindowTest, FieldsAndBrowseAreDisabledDuringARun) {
    run->gate = std::make_shared<Gate>();
    open();
    const std::vector<QWidget*> inputs{w->server_field, w->folder_field, w->browse_button,
                                       w->rate_field};
    for (QWidget* input : inputs)
        EXPECT_TRUE(input->isEnabled()) << input->objectName().toStdString();
    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    for (QWidget* input : inputs) EXPECT_FALSE(input->isEnabled());
    QTest::mouseClick(w->browse_button, Qt::LeftButton);
    EXPECT_TRUE(chooser_starts->empty());
    run->gate->release();
    settle();
    for (QWidget* input : inputs) EXPECT_TRUE(input->isEnabled());
}

struct CloseCase {
    const char* name;
    bool confirmed;
};

class CloseDuringARun : public WindowTest, public ::testing::WithParamInterface<CloseCase> {};

// Close while a run goes on asks first; a yes cancels the run as Cancel does and closes the
// window once it has ended, a no leaves both as they were.
TEST_P(CloseDuringARun, AsksAndThenCancelsBeforeClosing) {
    *confirm_answer = GetParam().confirmed;
    run->gate = std::make_shared<Gate>();
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    QTest::mouseClick(w->close_button, Qt::LeftButton);

    ASSERT_EQ(dialogs->size(), 1u);
    EXPECT_EQ(dialogs->front().kind, "question");
    EXPECT_EQ(dialogs->front().title, "Patch in progress");
    EXPECT_TRUE(w->window->isVisible());  // not before the run has ended
    if (GetParam().confirmed) {
        ASSERT_TRUE(pump_until([&] { return !w->window->isVisible(); }));
        // Closed once the run had ended: its reset put the last line in first.
        EXPECT_NE(log_text().find("\nPatch cancelled.\n"), std::string::npos) << log_text();
        EXPECT_EQ(status(), "Idle");
    } else {
        EXPECT_EQ(status(), "Patching...");
        EXPECT_EQ(w->patch_button->text(), u"Cancel"_s);
        run->gate->release();
        settle();
        EXPECT_TRUE(w->window->isVisible());
        EXPECT_EQ(log_text().find("Patch cancelled."), std::string::npos);
        // Idle, Close closes at once.
        QTest::mouseClick(w->close_button, Qt::LeftButton);
        EXPECT_FALSE(w->window->isVisible());
        EXPECT_EQ(dialogs->size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, CloseDuringARun,
                         ::testing::Values(CloseCase{"yes", true}, CloseCase{"no", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RateCase {
    const char* name;
    QString typed;
    std::optional<std::uint64_t> cap;  // nullopt: refused with a warning
};

class SpeedField : public WindowTest, public ::testing::WithParamInterface<RateCase> {};

// The speed field takes the command line's --limit-rate forms for one run; anything else is
// refused before the run starts.
TEST_P(SpeedField, GivesTheRunItsCapOrIsRefused) {
    open();
    w->rate_field->setText(GetParam().typed);
    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    settle();
    if (GetParam().cap) {
        EXPECT_TRUE(dialogs->empty()) << dialogs->front();
        EXPECT_EQ(run->calls, 1);
        EXPECT_EQ(run->max_bytes_per_second, *GetParam().cap);
    } else {
        EXPECT_EQ(run->calls, 0);
        ASSERT_EQ(dialogs->size(), 1u);
        EXPECT_EQ(dialogs->front().kind, "warning");
        EXPECT_EQ(dialogs->front().title, "Invalid speed limit");
        EXPECT_EQ(status(), "Idle");
    }
    EXPECT_EQ(w->rate_field->text(), GetParam().typed);  // kept for the next run, not stored
}

INSTANTIATE_TEST_SUITE_P(Rates, SpeedField,
                         ::testing::Values(RateCase{"empty", u""_s, 0}, RateCase{"zero", u"0"_s, 0},
                                           RateCase{"kibibytes", u"500K"_s, 512'000},
                                           RateCase{"fraction", u"1.5M"_s, 1'572'864},
                                           RateCase{"blanks_around", u" 2m "_s, 2'097'152},
                                           RateCase{"plain_bytes", u"100000"_s, 100'000},
                                           RateCase{"words", u"fast"_s, std::nullopt},
                                           RateCase{"negative", u"-1M"_s, std::nullopt},
                                           RateCase{"two_letters", u"2MB"_s, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, EnterInEitherFieldPatchesWhilePatchIsEnabled) {
    run->gate = std::make_shared<Gate>();
    open();
    w->folder_field->setText(QString::fromStdString(dir.path().string()));
    QTest::keyClick(w->server_field, Qt::Key_Return);
    EXPECT_EQ(status(), "Patching...");
    EXPECT_FALSE(w->folder_field->isEnabled());
    QTest::keyClick(w->folder_field, Qt::Key_Enter);  // the fields are disabled: nothing
    run->gate->release();
    settle();
    EXPECT_EQ(run->calls, 1);
    QTest::keyClick(w->folder_field, Qt::Key_Enter);
    EXPECT_EQ(status(), "Patching...");
    settle();
    EXPECT_EQ(run->calls, 2);
    // Enter goes through the same checks as the button.
    w->folder_field->setText(u"   "_s);
    QTest::keyClick(w->folder_field, Qt::Key_Return);
    EXPECT_EQ(
        *dialogs,
        (std::vector<Dialog>{{"warning", "Input required", "Please select a local folder."}}));
    settle();
    EXPECT_EQ(run->calls, 2);
}

struct UrlCase {
    const char* name;
    // The error quotes the field as typed, slashes included, while the log's first line has the
    // form in the next field.
    std::string typed;  // without the blanks the field adds around it
    std::string used;   // without trailing "/"
};

class UnusableServerUrl : public WindowTest, public ::testing::WithParamInterface<UrlCase> {};

TEST_P(UnusableServerUrl, FailsTheRunWithOneLineQuotingTheFieldAndSendsNothing) {
    open();
    const UrlCase& c = GetParam();
    click_patch(u" "_s + QString::fromStdString(c.typed) + u"\t"_s,
                QString::fromStdString(dir.path().string()));
    settle();
    const std::string line =
        "Server URL '" + c.typed + "' must begin with http:// or https:// followed by a host";
    EXPECT_EQ(run->calls, 0);
    EXPECT_EQ(log_text(), "Starting patch (hybrid mode) from " + c.used +
                              "\nFailed to contact server: " + line + "\n");
    EXPECT_EQ(
        *dialogs,
        (std::vector<Dialog>{{"error", "Network error", "Failed to contact server:\n" + line}}));
    EXPECT_EQ(log_text().find("secret-token"), std::string::npos);
    EXPECT_EQ(status(), "Idle");
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, UnusableServerUrl,
    ::testing::Values(UrlCase{"host_and_port", "127.0.0.1:56565", "127.0.0.1:56565"},
                      UrlCase{"host_and_path", "localhost/patch/", "localhost/patch"},
                      UrlCase{"other_scheme", "ftp://127.0.0.1", "ftp://127.0.0.1"},
                      UrlCase{"scheme_only", "http://", "http:"},
                      UrlCase{"no_host", "https:///manifest", "https:///manifest"},
                      UrlCase{"port_without_host", "http://:56565", "http://:56565"}),
    [](const auto& info) { return std::string(info.param.name); });

// The text of what() depends on the standard library, so the table takes it from this same
// function and does not spell it out.
fs::filesystem_error rename_error() {
    return fs::filesystem_error("cannot rename", fs::path("a"),
                                std::make_error_code(std::errc::permission_denied));
}

struct FailureCase {
    const char* name;
    // Called on the worker thread by the fake run; each one throws a different kind of failure for
    // the window to report.
    std::function<void()> fail;
    std::string log_line;
    Dialog dialog;
};

class RunFailures : public WindowTest, public ::testing::WithParamInterface<FailureCase> {};

// Runs once with success and once with the failure, on two folders, to see which parts of the
// first result survive.
TEST_P(RunFailures, FailureIsLoggedShownAndLeavesLaunchDisabled) {
    open();
    const QString folder = QString::fromStdString(dir.path().string());
    // A first run succeeds, so the failed one must keep its folder but disable the launch.
    click_patch(u"http://h"_s, folder);
    settle();
    ASSERT_TRUE(w->launch_button->isEnabled());
    // Writing a file creates its folder, and parent_path() then gives that folder. It has to
    // exist, or the second click would be refused before a run.
    const QString other =
        QString::fromStdString(dir.write("other/keep.txt", "").parent_path().string());
    // Set between two runs, after settle(), so no worker reads it at the same time.
    run->fail = GetParam().fail;
    click_patch(u"http://h"_s, other);
    settle();

    EXPECT_EQ(*dialogs, std::vector<Dialog>{GetParam().dialog});
    EXPECT_EQ(log_text(),
              "Starting patch (hybrid mode) from http://h\nDone.\n"
              "Starting patch (hybrid mode) from http://h\n" +
                  GetParam().log_line + "\n");
    EXPECT_EQ(status(), "Idle");
    EXPECT_TRUE(w->patch_button->isEnabled());
    EXPECT_FALSE(w->launch_button->isEnabled());
    // Still the folder of the run that succeeded, not the one the failed run worked on.
    EXPECT_EQ(w->last_patched_folder, folder);
}

// The log puts the reason after a colon on the same line, the dialog on a line of its own. Network
// errors get their own title and wording, and other failures share one. A thrown value that is no
// exception has no text, so it is reported as an unknown error.
INSTANTIATE_TEST_SUITE_P(
    Kinds, RunFailures,
    ::testing::Values(
        FailureCase{
            "http_status",
            [] { throw patcher::engine::NetworkError(404, "Not Found", {}); },
            "Failed to contact server: HTTP Error 404: Not Found",
            {"error", "Network error", "Failed to contact server:\nHTTP Error 404: Not Found"}},
        FailureCase{
            "connection_refused",
            [] { throw patcher::engine::NetworkError("Couldn't connect to server", true); },
            "Failed to contact server: Couldn't connect to server",
            {"error", "Network error", "Failed to contact server:\nCouldn't connect to server"}},
        FailureCase{
            "engine_failure",
            [] { throw patcher::engine::PatchError("File download failed with status 202"); },
            "Patching failed: File download failed with status 202",
            {"error", "Error", "Patching failed:\nFile download failed with status 202"}},
        FailureCase{"filesystem_failure",
                    [] { throw rename_error(); },
                    std::string("Patching failed: ") + rename_error().what(),
                    {"error", "Error", std::string("Patching failed:\n") + rename_error().what()}},
        FailureCase{"not_an_exception",
                    [] { throw 42; },
                    "Patching failed: unknown error",
                    {"error", "Error", "Patching failed:\nunknown error"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The run fails after the window is gone, so its dialog and its reset have no window to go to.
// Neither a crash nor a dialog may follow.
TEST_F(WindowTest, PostsArrivingAfterTheWindowIsGoneHaveNoEffect) {
    run->gate = std::make_shared<Gate>();
    run->fail = [] { throw patcher::engine::NetworkError(503, "Service Unavailable", {}); };
    open();
    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    // A copy taken before the window goes; it lets the test see the worker end when w can no
    // longer be asked.
    auto worker = w->patch_worker;
    // Makes sure that the worker really is running, or closing the window would prove nothing.
    ASSERT_TRUE(worker && worker->load());
    w.reset();  // the window closes while the run is still going
    run->gate->release();
    ASSERT_TRUE(pump_until([&] { return !worker->load(); }));
    // One more round of events, for what the worker posted just before it ended.
    pump_until([] { return true; });
    // The run's error dialog and reset were posted to a window that no longer exists.
    EXPECT_TRUE(dialogs->empty());
}

// ---- Log pane -------------------------------------------------------------------------------

struct StatusCase {
    const char* name;
    std::string line;
    bool becomes_status;
};

class StatusRule : public WindowTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusRule, OnlyTheRunsOwnPrefixesSetTheStatus) {
    open();
    patcher::app::append_log(*w, GetParam().line);
    EXPECT_EQ(status(), GetParam().becomes_status ? GetParam().line : "Idle");
    EXPECT_EQ(log_text(), GetParam().line + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, StatusRule,
    ::testing::Values(StatusCase{"downloading", "Downloading Data/a.pak: 12%", true},
                      StatusCase{"deleting", "Deleting extra.txt", true},
                      StatusCase{"server_busy", "Server busy (queue position 3), retrying in 2 s",
                                 true},
                      StatusCase{"markup_shown_as_text", "Downloading <b>bold</b>.txt", true},
                      StatusCase{"download_size", "Download size: 5.2 GiB in 30008 files", true},
                      StatusCase{"no_blank_after_downloading", "Downloading", false},
                      StatusCase{"lower_case", "downloading x", false},
                      StatusCase{"leading_blank", " Deleting x", false},
                      StatusCase{"other_line", "Extracting updated files from bundle...", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(WindowTest, EveryAppendLeavesTheLogScrolledToItsEnd) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    for (int i = 0; i < 200; ++i) {
        patcher::app::append_log(*w, "line " + std::to_string(i));
        if (i % 50 == 49) {
            pump_until([] { return true; });
            // Without a range both values in the next check would be 0 and it would pass without
            // any scrolling.
            ASSERT_GT(w->log_scrollbar->maximum(), 0);
            EXPECT_EQ(w->log_scrollbar->value(), w->log_scrollbar->maximum()) << i;
        }
    }
    // The external scrollbar drives the pane, both ways.
    w->log_scrollbar->setValue(0);
    EXPECT_EQ(w->log_pane->verticalScrollBar()->value(), 0);
    w->log_pane->verticalScrollBar()->setValue(5);
    EXPECT_EQ(w->log_scrollbar->value(), 5);
}

TEST_F(WindowTest, PlayerCannotTypeIntoEitherPane) {
    open();
    w->window->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w->window.get()));
    // The notes arrive from a background thread. Without this wait they could come in after the
    // text is remembered below and look like typed input.
    pump_until([&] { return w->threads.alive() == 0 && !w->notes_pane->toPlainText().isEmpty(); });
    patcher::app::append_log(*w, "kept");
    const QString notes = w->notes_pane->toPlainText();
    for (QWidget* pane :
         {static_cast<QWidget*>(w->notes_pane), static_cast<QWidget*>(w->log_pane)}) {
        pane->setFocus();
        QTest::keyClicks(pane, u"typed"_s);
        // Backspace and Return are sent as well, since deleting a character or breaking a line
        // would change the text just as typing does.
        QTest::keyClick(pane, Qt::Key_Backspace);
        QTest::keyClick(pane, Qt::Key_Return);
    }
    EXPECT_EQ(w->notes_pane->toPlainText(), notes);
    EXPECT_EQ(log_text(), "kept\n");
}

TEST_F(WindowTest, NotesFailureMessageFillsTheNotesPane) {
    notes_message = "Patch notes are unavailable (HTTP Error 503: Service Unavailable)";
    open();
    // The text is loaded by a background thread after the window opens, so the pane is empty at
    // first.
    ASSERT_TRUE(pump_until([&] { return !w->notes_pane->toPlainText().isEmpty(); }));
    EXPECT_EQ(w->notes_pane->toPlainText().toStdString(), notes_message);
    // No dialog and no log line for it.
    EXPECT_TRUE(dialogs->empty());
    EXPECT_TRUE(log_text().empty());
}

// ---- Launch and Browse -----------------------------------------------------------------------

TEST_F(WindowTest, LaunchBeforeAnySuccessfulRunIsNotReady) {
    open();
    // Called directly because the button is still disabled and would ignore a click; this reaches
    // the function's own check.
    patcher::app::launch_vornik(*w);
    EXPECT_EQ(
        *dialogs,
        (std::vector<Dialog>{{"warning", "Not ready",
                              "Please run patch successfully before launching Vornik.exe."}}));
    EXPECT_TRUE(launches->empty());
}

TEST_F(WindowTest, LaunchUsesThePatchedFolderNotTheEditedField) {
    open();
    const QString folder = QString::fromStdString(dir.path().string());
    // The file has to exist, because the launch looks for it in the folder before it starts
    // anything.
    dir.write("Vornik.exe", "#!/bin/sh\n");
    click_patch(u"http://h"_s, folder);
    settle();
    // Edited after the run; the launch must still use the folder that was patched, which the
    // recorded path proves.
    w->folder_field->setText(u"/somewhere/else"_s);
    QTest::mouseClick(w->launch_button, Qt::LeftButton);
    EXPECT_TRUE(dialogs->empty());
    EXPECT_EQ(*launches, std::vector<fs::path>{dir.path() / "Vornik.exe"});
}

TEST_F(WindowTest, LaunchWithoutTheGameClientInTheFolder) {
    open();
    // A folder named like the client is not the client.
    fs::create_directory(dir.path() / "Vornik.exe");
    // The slash at the end stays in last_patched_folder and so in the message: the folder is shown
    // as it was typed.
    const QString folder = QString::fromStdString(dir.path().string()) + u"/"_s;
    click_patch(u"http://h"_s, folder);
    settle();
    // A successful run is enough to enable the button. Whether the program is there is looked up
    // only at the click.
    ASSERT_TRUE(w->launch_button->isEnabled());
    QTest::mouseClick(w->launch_button, Qt::LeftButton);
    EXPECT_EQ(*dialogs,
              (std::vector<Dialog>{{"error", "Vornik.exe not found",
                                    "Could not find Vornik.exe in:\n" + folder.toStdString()}}));
    EXPECT_TRUE(launches->empty());
}

TEST_F(WindowTest, LaunchFailureShowsTheSystemsError) {
    open();
    dir.write("Vornik.exe", "");
    w->services.launch = [](const fs::path&) -> std::optional<std::string> {
        return "execv: Permission denied";
    };
    click_patch(u"http://h"_s, QString::fromStdString(dir.path().string()));
    settle();
    patcher::app::launch_vornik(*w);
    EXPECT_EQ(*dialogs,
              (std::vector<Dialog>{{"error", "Launch error",
                                    "Failed to launch Vornik.exe:\nexecv: Permission denied"}}));
}

#ifndef _WIN32  // the Windows launcher's tests are in window_windows_test.cpp
TEST(StartDetachedProcess, StartsWithoutArgumentsInTheCurrentFolderAndWithoutWaiting) {
    patcher::test::qt_app();
    TempDir dir;
    const fs::path marker = dir.path() / "started.txt";
    const fs::path program = dir.write(
        "game/Vornik.exe", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$PWD\" > '" + marker.string() +
                               ".tmp'\n"
                               "mv '" +
                               marker.string() + ".tmp' '" + marker.string() + "'\nsleep 5\n");
    fs::permissions(program, fs::perms::owner_all);
    EXPECT_EQ(patcher::app::start_detached_process(program), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return fs::exists(marker); }));
    EXPECT_EQ(patcher::test::read_file(marker), "0|" + fs::current_path().string());
}

TEST(StartDetachedProcess, ReportsTheOperatingSystemsError) {
    patcher::test::qt_app();
    TempDir dir;
    const fs::path program = dir.write("Vornik.exe", "not a program");
    fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
    const std::optional<std::string> error = patcher::app::start_detached_process(program);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("Permission denied"), std::string::npos) << *error;
}
#endif

TEST_F(WindowTest, AboutOpensTheAboutBoxOverTheWindowInAnyState) {
    open();
    run->gate = std::make_shared<Gate>();
    click_patch(u"http://127.0.0.1:1"_s, QString::fromStdString(dir.path().string()));
    ASSERT_EQ(w->patch_button->text(), u"Cancel"_s);
    // Also while a run goes on: it only shows texts.
    QTest::mouseClick(w->about_button, Qt::LeftButton);
    EXPECT_EQ(*about_parents, std::vector<QWidget*>{w->window.get()});
    EXPECT_TRUE(dialogs->empty());
}

TEST_F(WindowTest, BrowseStartsAtTheFieldOrTheWorkingDirectory) {
    open();
    *chooser_answer = u"/chosen/folder"_s;
    // The field's text goes to the chooser exactly as typed, blanks included, as the recorded
    // starting folder shows.
    w->folder_field->setText(u" untrimmed "_s);
    QTest::mouseClick(w->browse_button, Qt::LeftButton);
    EXPECT_EQ(w->folder_field->text(), u"/chosen/folder"_s);

    w->folder_field->clear();
    // A cancelled chooser gives an empty string and the field must stay as it is. With the field
    // empty as well, the chooser starts in the current directory.
    chooser_answer->clear();  // cancelled
    patcher::app::browse_folder(*w);
    EXPECT_EQ(w->folder_field->text(), QString());
    EXPECT_EQ(*chooser_starts, (std::vector<QString>{u" untrimmed "_s, QDir::currentPath()}));
}

// ---- End of the program --------------------------------------------------------------------

enum class Stuck { PatchWorker, NotesLoader };

class ClosingDuringWork : public WindowTest, public ::testing::WithParamInterface<Stuck> {};

// Run in a fresh child process: the window is closed while a background thread can never
// finish; the program must end at once with status 0 rather than hang or crash.
TEST_P(ClosingDuringWork, EndsTheProgramWithoutWaiting) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Stuck stuck = GetParam();
    EXPECT_EXIT(
        {
            auto never = std::make_shared<Gate>();
            WindowServices s = services();
            if (stuck == Stuck::PatchWorker) {
                // Deaf to Cancel as well: once Close is confirmed the window waits for it no
                // longer than CLOSE_WAIT_MS.
                s.patch = [never](const std::string&, const fs::path&, bool, const std::string&,
                                  const patcher::engine::LogSink&,
                                  const patcher::engine::RunOptions&) { never->wait(); };
            } else {
                s.fetch_notes = [never](const std::string&) -> std::vector<PatchNotesEntry> {
                    never->wait();
                    return {};
                };
            }
            auto window = patcher::app::create_main_window(settings(), s);
            MainWindow* state = window.get();
            QTimer::singleShot(50, state->window.get(), [state] {
                if (state->patch_button->isEnabled()) {
                    QTest::mouseClick(state->patch_button, Qt::LeftButton);
                }
                QTest::mouseClick(state->close_button, Qt::LeftButton);
            });
            std::exit(patcher::app::run_window(std::move(window)) == 0 ? 97 : 98);
        },
        ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Threads, ClosingDuringWork,
                         ::testing::Values(Stuck::PatchWorker, Stuck::NotesLoader),
                         [](const auto& info) {
                             // Gives the two cases readable names in place of numbers.
                             return std::string(info.param == Stuck::PatchWorker ? "patch_worker"
                                                                                 : "notes_loader");
                         });

TEST_F(WindowTest, ClosingWhenIdleReturnsFromTheEventLoop) {
    auto window = patcher::app::create_main_window(settings(), services());
    // Taken before the window is moved into run_window(), because the lambda and the wait still
    // need to reach its widgets.
    MainWindow* state = window.get();
    // Waits for the notes thread, so that closing finds no work going on. This is the case in
    // which run_window() returns normally.
    ASSERT_TRUE(pump_until([&] { return state->threads.alive() == 0; }));
    QTimer::singleShot(20, state->window.get(),
                       [state] { QTest::mouseClick(state->close_button, Qt::LeftButton); });
    EXPECT_EQ(patcher::app::run_window(std::move(window)), 0);
}

}  // namespace

namespace {

// The real program: "--gui" anywhere opens the window and no other argument is read, not even
// the toolkit's own options (an unknown platform plugin would otherwise abort at start).
TEST(WindowProgram, GuiAmongOtherArgumentsOpensTheWindowAndIgnoresThem) {
    patcher::test::qt_app();
    TempDir dir;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(QString::fromStdString(dir.path().string()));
    program.start(QString::fromUtf8(PATCHER_BIN_DIR "/" PATCHER_CLIENT_NAME),
                  {u"--bogus"_s, u"--gui"_s, u"-platform"_s, u"no-such-plugin"_s, u"--server"_s});
    ASSERT_TRUE(program.waitForStarted());
    // Still running with its window open, where a command line would have ended at once.
    EXPECT_FALSE(program.waitForFinished(1500)) << program.readAllStandardError().toStdString();
    program.kill();
    program.waitForFinished();
}

}  // namespace
