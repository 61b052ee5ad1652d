#include "patcher_client/app/window.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QLabel>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <utility>

#include "patcher_client/app/lanczos.hpp"
#include "patcher_client/app/run_failure.hpp"
#include "patcher_client/app/server_url.hpp"
#include "patcher_client/app/text.hpp"
#include "patcher_client/app/transfer_text.hpp"
#include "patcher_client/engine/rate_limit.hpp"

namespace patcher::app {

using namespace Qt::Literals::StringLiterals;

namespace {

// Pause between two drains of the log queue, so a line may take about this long to appear;
// reset_ui drains at once when a run ends.
constexpr int LOG_DRAIN_INTERVAL_MS = 100;
// Natural pane heights in lines of text; the spacer items in create_main_window turn them into row
// heights.
constexpr int NOTES_PANE_LINES = 12;
constexpr int LOG_PANE_LINES = 3;
// Lines of its text each pane keeps however small the window gets.
constexpr int MIN_PANE_LINES = 3;
constexpr int NOTES_PANE_INNER_MARGIN = 10;

// Grid rows. Each pane takes two rows: one that keeps the pane's natural height and one that
// receives its share of the extra height. Qt gives stretched rows space in proportion to
// their stretch, not natural height plus a share of the rest; the split row gives the latter.
constexpr int ROW_SERVER = 0;
constexpr int ROW_FOLDER = 1;
constexpr int ROW_STATUS = 2;
constexpr int ROW_SEPARATOR_1 = 3;
constexpr int ROW_NOTES_LABEL = 4;
constexpr int ROW_NOTES = 5;
constexpr int ROW_NOTES_EXTRA = 6;
constexpr int ROW_SEPARATOR_2 = 7;
constexpr int ROW_LOG = 8;
constexpr int ROW_LOG_EXTRA = 9;
constexpr int ROW_BUTTONS = 10;
// Spare height is split 3 to 1: of 80 extra pixels the notes pane gets 60 and the log pane 20.
constexpr int NOTES_STRETCH = 3;
constexpr int LOG_STRETCH = 1;
// The panes span columns 0 to 2, so their scrollbars stand in a column of their own to the right.
constexpr int COLUMN_SCROLLBARS = 3;

// Paths are wide text on Windows and bytes in the file names' encoding elsewhere.
std::filesystem::path to_path(const QString& text) {
#ifdef Q_OS_WIN
    return std::filesystem::path(text.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(text).toStdString());
#endif
}

QString from_path(const std::filesystem::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.native());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.native()));
#endif
}

// A widget with empty space around it (outside the widget), as one grid cell.
QLayout* padded(QWidget* widget, int left, int top, int right, int bottom) {
    // Made without a parent: the grid takes ownership when the box is handed to addLayout.
    auto* box = new QHBoxLayout;
    box->setContentsMargins(left, top, right, bottom);
    box->setSpacing(0);
    box->addWidget(widget);
    return box;
}

QFrame* separator_line(QWidget* parent) {
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

// Moves the pane's own (hidden) vertical scrollbar and the external one together.
void link_scrollbar(QAbstractScrollArea& pane, QScrollBar& external) {
    pane.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The hidden bar stays the authority on range and position; the external one mirrors it and
    // sends the player's movements back.
    QScrollBar* inner = pane.verticalScrollBar();
    // The range is copied before the value, because a scrollbar clamps its value to its range: 500
    // set while the maximum is still 99 would end up as 99.
    const auto copy_range = [inner, bar = &external] {
        bar->setRange(inner->minimum(), inner->maximum());
        bar->setPageStep(inner->pageStep());
        bar->setSingleStep(inner->singleStep());
        bar->setValue(inner->value());
    };
    QObject::connect(inner, &QScrollBar::rangeChanged, &external, [copy_range, bar = &external] {
        copy_range();
        // The pane sets its page step after announcing a new range.
        QTimer::singleShot(0, bar, copy_range);
    });
    // These two connections form a loop that stops by itself, since setValue emits valueChanged
    // only when the value really changes.
    QObject::connect(inner, &QScrollBar::valueChanged, &external, &QScrollBar::setValue);
    QObject::connect(&external, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
    copy_range();
}

QScrollBar* pane_scrollbar(QWidget* parent) {
    auto* bar = new QScrollBar(Qt::Vertical, parent);
    // The scrollbar takes the pane's height and never asks for more.
    bar->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Ignored);
    return bar;
}

void set_icon(QWidget& window, const std::filesystem::path& file) {
    const QIcon icon(from_path(file));
    // QIcon reports no error for a file it cannot read, but then offers no sizes; the window keeps
    // its default icon in that case.
    if (!icon.availableSizes().isEmpty()) {
        window.setWindowIcon(icon);
    }
}

struct PatchJob {
    std::string typed_server_url;  // the field as the player left it, trimmed
    std::string server_url;
    QString folder;
    std::filesystem::path local_root;
    std::string token;
    bool delete_extraneous = false;
    std::uint64_t max_bytes_per_second = 0;  // the speed field; 0: no cap
    std::shared_ptr<engine::Cancellation> stop;
    bool verify = false;  // every file read and checked, whatever the digest cache holds
};

// Body of the patch worker thread: touches no widget, reports through the log queue and
// posted tasks only.
void patch_worker(const PatchJob& job, const PatchRun& patch,
                  const std::shared_ptr<LogQueue>& queue,
                  const std::function<void(std::function<void(MainWindow&)>)>& post) {
    bool success = false;
    queue_log(*queue, (job.verify ? "Starting to verify every file (hybrid mode) from "
                                  : "Starting patch (hybrid mode) from ") +
                          job.server_url);
    const engine::LogSink sink = [queue](const std::string& line) { queue_log(*queue, line); };
    engine::RunOptions options;
    options.cancel = job.stop.get();
    options.max_bytes_per_second = job.max_bytes_per_second;
    options.verify = job.verify;
    // Reports come about once a second per download, from the run's threads.
    options.transfers = [post](const engine::TransferStatus& status) {
        post([status](MainWindow& w) { show_transfer(w, status); });
    };
    std::optional<std::pair<QString, QString>> failure;  // dialog title and text
    try {
        // A URL the engine cannot use fails as a network error would, but quotes the URL as
        // typed: the engine's message would name "/manifest".
        if (const std::optional<std::string> problem =
                server_url_problem(job.typed_server_url, job.server_url)) {
            throw engine::NetworkError(*problem, false);
        }
        patch(job.server_url, job.local_root, job.delete_extraneous, job.token, sink, options);
        success = true;
    } catch (...) {
        const RunFailure failed = current_run_failure();
        if (failed.kind == RunFailure::Kind::cancelled) {
            // The player asked for it: a line, no dialog.
            queue_log(*queue, failed.description + ".");
        } else {
            queue_log(*queue, failed.prefix + ": " + failed.description);
            failure.emplace(
                failed.kind == RunFailure::Kind::network ? u"Network error"_s : u"Error"_s,
                QString::fromStdString(failed.prefix) + u":\n"_s +
                    QString::fromStdString(failed.description));
        }
    }
    if (success) {
        queue_log(*queue, "Done.");
    }
    if (failure) {
        post([failure = *failure](MainWindow& w) {
            w.services.dialogs.error(w.window.get(), failure.first, failure.second);
        });
    }
    post([folder = job.folder, success](MainWindow& w) { reset_ui(w, folder, success); });
}

// Patch, launch and Close at the right end, 5 pixels apart; About... alone at the left end.
QLayout* build_button_row(MainWindow& w, QWidget* area) {
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 5, 0, 0);
    buttons->setSpacing(0);
    w.about_button = new QPushButton(u"About..."_s, area);
    buttons->addWidget(w.about_button);
    buttons->addStretch(1);
    // The run's bandwidth cap, typed as for the command line's --limit-rate; empty: none.
    buttons->addWidget(new QLabel(u"Speed limit:"_s, area));
    buttons->addSpacing(5);
    w.rate_field = new QLineEdit(area);
    w.rate_field->setObjectName(u"rate"_s);
    w.rate_field->setPlaceholderText(u"none"_s);
    w.rate_field->setToolTip(
        u"Bytes per second for the whole download, e.g. 500K, 2M or 1.5M (K, M, G: 1024, "
        "1024\u00b2, 1024\u00b3). Empty or 0: no limit."_s);
    w.rate_field->setFixedWidth(QFontMetrics(w.rate_field->font()).horizontalAdvance(u"000.00M"_s) +
                                20);
    buttons->addWidget(w.rate_field);
    buttons->addSpacing(10);
    w.patch_button = new QPushButton(u"Patch"_s, area);
    // Room for both its captions, so that the row keeps its place when it becomes Cancel.
    const QFontMetrics metrics(w.patch_button->font());
    w.patch_button->setMinimumWidth(w.patch_button->sizeHint().width() +
                                    std::max(0, metrics.horizontalAdvance(u"Cancel"_s) -
                                                    metrics.horizontalAdvance(u"Patch"_s)));
    w.launch_button = new QPushButton(u"Play to Ostrel"_s, area);
    w.launch_button->setEnabled(false);
    w.close_button = new QPushButton(u"Close"_s, area);
    // As tall as the buttons, so that they set the row's height in every style.
    w.rate_field->setFixedHeight(w.patch_button->sizeHint().height());
    buttons->addWidget(w.patch_button);
    buttons->addSpacing(5);
    buttons->addWidget(w.launch_button);
    buttons->addSpacing(5);
    buttons->addWidget(w.close_button);
    return buttons;
}

// Closing the window during a run asks first; once confirmed the run is cancelled and the
// window closes when it has ended (or after CLOSE_WAIT_MS, whichever comes first).
class CloseGuard : public QObject {
  public:
    CloseGuard(MainWindow& w, QObject* parent) : QObject(parent), w_(w) {}

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != w_.window.get() || event->type() != QEvent::Close || !w_.run_stop) {
            return false;
        }
        event->ignore();
        if (w_.close_after_run) return true;  // already on its way out
        if (!w_.services.dialogs.confirm ||
            !w_.services.dialogs.confirm(
                w_.window.get(), u"Patch in progress"_s,
                u"A patch is running. Cancel it and quit?\n\nWhat it has downloaded is kept for the next patch."_s)) {
            return true;
        }
        w_.close_after_run = true;
        cancel_patch(w_);
        QTimer::singleShot(CLOSE_WAIT_MS, w_.window.get(), [w = &w_] {
            w->run_stop.reset();  // the run is abandoned where it stands, as a killed one
            w->window->close();
        });
        return true;
    }

  private:
    MainWindow& w_;
};

// The one place that connects the widgets to their handlers.
void connect_handlers(MainWindow& w) {
    QWidget& window = *w.window;
    MainWindow* state = &w;
    QObject::connect(w.browse_button, &QPushButton::clicked, &window,
                     [state] { browse_folder(*state); });
    // Patch, and Cancel while a run is under way.
    QObject::connect(w.patch_button, &QPushButton::clicked, &window, [state] {
        if (state->run_stop) {
            cancel_patch(*state);
        } else {
            run_patch(*state);
        }
    });
    QObject::connect(w.verify_link, &QLabel::linkActivated, &window,
                     [state] { verify_files(*state); });
    QObject::connect(w.launch_button, &QPushButton::clicked, &window,
                     [state] { launch_vornik(*state); });
    QObject::connect(w.close_button, &QPushButton::clicked, &window, &QWidget::close);
    QObject::connect(w.about_button, &QPushButton::clicked, &window,
                     [state] { show_about(*state); });
    // Enter in a field patches, as the Patch button would if it can be pressed.
    for (QLineEdit* field : {w.server_field, w.folder_field, w.rate_field}) {
        QObject::connect(field, &QLineEdit::returnPressed, &window, [state] {
            if (state->patch_button->isEnabled() && !state->run_stop) {
                run_patch(*state);
            }
        });
    }
    window.installEventFilter(new CloseGuard(w, &window));
}

// The banner image across the top, when there is one.
void build_banner(MainWindow& w, QVBoxLayout& outer) {
    const QPixmap banner = detail::load_banner(w.settings.banner_path);
    if (!banner.isNull()) {
        w.banner = new QLabel(w.window.get());
        w.banner->setObjectName(u"banner"_s);
        w.banner->setPixmap(banner);
        w.banner->setFixedHeight(banner.height());
        w.banner->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Never forces the window wider than the player makes it.
        w.banner->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        outer.addWidget(w.banner);
    }
}

// The server URL and local folder rows.
void build_fields(MainWindow& w, QGridLayout* grid, QWidget* area) {
    grid->addWidget(new QLabel(u"Server URL:"_s, area), ROW_SERVER, 0,
                    Qt::AlignLeft | Qt::AlignVCenter);
    w.server_field = new QLineEdit(QString::fromStdString(w.settings.server_url), area);
    grid->addLayout(padded(w.server_field, 0, 2, 0, 2), ROW_SERVER, 1, 1, 2);

    grid->addWidget(new QLabel(u"Local folder:"_s, area), ROW_FOLDER, 0,
                    Qt::AlignLeft | Qt::AlignVCenter);
    w.folder_field = new QLineEdit(w.settings.initial_folder, area);
    grid->addLayout(padded(w.folder_field, 0, 2, 0, 2), ROW_FOLDER, 1);
    w.browse_button = new QPushButton(u"Browse..."_s, area);
    grid->addLayout(padded(w.browse_button, 5, 0, 0, 0), ROW_FOLDER, 2,
                    Qt::AlignRight | Qt::AlignVCenter);
}

// The status line and the progress bar beside it.
void build_status_row(MainWindow& w, QGridLayout* grid, QWidget* area) {
    w.status_line = new QLabel(u"Idle"_s, area);
    w.status_line->setObjectName(u"status"_s);
    w.status_line->setTextFormat(Qt::PlainText);  // log lines hold file names, never markup
    // A long status line is cut at the window's edge instead of widening the window.
    w.status_line->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    // The progress bar takes a third of the row, as tall as the status text so the row keeps
    // its height, and keeps its place while hidden so the text does not jump when a run starts.
    w.progress_bar = new QProgressBar(area);
    w.progress_bar->setObjectName(u"progress"_s);
    w.progress_bar->setRange(0, PROGRESS_STEPS);
    w.progress_bar->setValue(0);
    w.progress_bar->setFixedHeight(w.status_line->sizeHint().height());
    QSizePolicy bar_policy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    bar_policy.setRetainSizeWhenHidden(true);
    w.progress_bar->setSizePolicy(bar_policy);
    w.progress_bar->hide();
    auto* status_row = new QHBoxLayout;
    status_row->setContentsMargins(0, 5, 0, 2);
    status_row->setSpacing(10);
    status_row->addWidget(w.status_line, 2);
    // Verify files: the same run, reading every file whatever the digest cache says. A link as
    // tall as the status text, so that neither the row nor the button row below grows.
    w.verify_link = new QLabel(u"<a href=\"verify\">Verify files</a>"_s, area);
    w.verify_link->setTextFormat(Qt::RichText);
    w.verify_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse |
                                           Qt::LinksAccessibleByKeyboard);
    w.verify_link->setToolTip(
        u"Read and check every file in the folder, and download any that differ"_s);
    w.verify_link->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Rich text asks for a little more height than plain text in some styles.
    w.verify_link->setFixedHeight(w.status_line->sizeHint().height());
    status_row->addWidget(w.verify_link, 0);
    status_row->addWidget(w.progress_bar, 1);
    grid->addLayout(status_row, ROW_STATUS, 0, 1, 3);
}

// The patch notes pane with its label, its separator and its scroll bar.
void build_notes_pane(MainWindow& w, QGridLayout* grid, QWidget* area) {
    grid->addLayout(padded(separator_line(area), 0, 5, 0, 5), ROW_SEPARATOR_1, 0, 1, 3);
    grid->addWidget(new QLabel(u"Patch notes:"_s, area), ROW_NOTES_LABEL, 0, 1, 3,
                    Qt::AlignLeft | Qt::AlignVCenter);

    w.notes_pane = new QTextEdit(area);
    w.notes_pane->setObjectName(u"notes"_s);
    w.notes_pane->setReadOnly(true);
    w.notes_pane->setUndoRedoEnabled(false);
    w.notes_pane->setLineWrapMode(QTextEdit::WidgetWidth);
    w.notes_pane->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    w.notes_pane->setFrameShape(QFrame::NoFrame);
    w.notes_pane->setAttribute(Qt::WA_MacShowFocusRect, false);
    w.notes_pane->document()->setDocumentMargin(NOTES_PANE_INNER_MARGIN);
    w.notes_pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    grid->addWidget(w.notes_pane, ROW_NOTES, 0, 2, 3);
    w.notes_styles = configure_patch_notes_styles(*w.notes_pane);
    w.notes_scrollbar = pane_scrollbar(area);
    style_notes_scrollbar(*w.notes_scrollbar);
    grid->addWidget(w.notes_scrollbar, ROW_NOTES, COLUMN_SCROLLBARS, 2, 1);
    link_scrollbar(*w.notes_pane, *w.notes_scrollbar);
    const int notes_height = NOTES_PANE_LINES * QFontMetrics(w.notes_pane->font()).lineSpacing() +
                             2 * NOTES_PANE_INNER_MARGIN;
    const int notes_line = notes_line_height(*w.notes_pane, w.notes_styles);
    w.notes_pane->setMinimumHeight(MIN_PANE_LINES * notes_line + 2 * NOTES_PANE_INNER_MARGIN);
    grid->addItem(new QSpacerItem(0, notes_height, QSizePolicy::Minimum, QSizePolicy::Preferred),
                  ROW_NOTES, 0);
}

// The log pane with its separator and its scroll bar.
void build_log_pane(MainWindow& w, QGridLayout* grid, QWidget* area) {
    grid->addLayout(padded(separator_line(area), 0, 5, 0, 5), ROW_SEPARATOR_2, 0, 1, 3);

    w.log_pane = new QPlainTextEdit(area);
    w.log_pane->setObjectName(u"log"_s);
    w.log_pane->setReadOnly(true);
    w.log_pane->setUndoRedoEnabled(false);
    w.log_pane->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    w.log_pane->setWordWrapMode(QTextOption::WrapAnywhere);
    w.log_pane->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    w.log_pane->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);
    grid->addWidget(w.log_pane, ROW_LOG, 0, 2, 3);
    w.log_scrollbar = pane_scrollbar(area);
    grid->addWidget(w.log_scrollbar, ROW_LOG, COLUMN_SCROLLBARS, 2, 1);
    link_scrollbar(*w.log_pane, *w.log_scrollbar);
    const int log_line = QFontMetrics(w.log_pane->font()).lineSpacing();
    const int log_chrome =
        2 * static_cast<int>(std::ceil(w.log_pane->document()->documentMargin())) +
        2 * w.log_pane->frameWidth();
    const int log_height = LOG_PANE_LINES * log_line + log_chrome;
    w.log_pane->setMinimumHeight(MIN_PANE_LINES * log_line + log_chrome);
    grid->addItem(new QSpacerItem(0, log_height, QSizePolicy::Minimum, QSizePolicy::Preferred),
                  ROW_LOG, 0);
}

}  // namespace

MainWindow::~MainWindow() = default;

namespace detail {

// Relative to the program's own folder, not the current directory, so the place it is started from
// does not matter.
std::filesystem::path resource_path(std::string_view name) {
    return to_path(QCoreApplication::applicationDirPath()) / "resources" / name;
}

// Scales to BANNER_WIDTH with the aspect ratio kept and the height cut to whole pixels. If the
// width were 800, a 1000 x 333 image would give 333 * 0.8 = 266.4, hence 800 x 266. Returns
// nothing when no usable size comes out.
std::optional<QSize> banner_size(QSize image) {
    if (image.width() <= 0 || image.height() <= 0) {
        return std::nullopt;
    }
    if (image.width() == BANNER_WIDTH) {
        return image;
    }
    const double height =
        std::trunc(image.height() * (static_cast<double>(BANNER_WIDTH) / image.width()));
    // The same ceiling Qt's image reader puts on a decoded image (4 bytes a pixel).
    const double max_pixels = QImageReader::allocationLimit() * 1024.0 * 1024.0 / 4.0;
    // Tested while height is still a double, before the cast to int. A very wide, flat image can
    // fall below one pixel in height; at the other end, a limit of 256 MB allows 67,108,864
    // pixels.
    if (height < 1.0 || height * BANNER_WIDTH > max_pixels) {
        return std::nullopt;
    }
    return QSize(BANNER_WIDTH, static_cast<int>(height));
}

QPixmap load_banner(const std::filesystem::path& file) {
    QImageReader reader(from_path(file));
    const QImage image = reader.read();
    // A null pixmap, here or below, makes create_main_window leave the banner out; a missing file
    // is no error.
    if (image.isNull()) {
        return {};
    }
    const std::optional<QSize> size = banner_size(image.size());
    if (!size) {
        return {};
    }
    // An image already at the banner's width is shown as it is, without a pass through the filter.
    if (*size == image.size()) {
        return QPixmap::fromImage(image);
    }
    const QImage scaled = lanczos_resize(image, size->width(), size->height());
    return scaled.isNull() ? QPixmap() : QPixmap::fromImage(scaled);
}

// Gives worker threads their one way to the window: the returned function may be called from
// another thread, and the task it is handed runs later on the window thread.
std::function<void(std::function<void(MainWindow&)>)> window_poster(MainWindow& w) {
    // Made on the window thread; the guard turns null when the window is destroyed, and is
    // only read back on the window thread.
    const QPointer<QWidget> guard(w.window.get());
    MainWindow* target = &w;
    return [guard, target](std::function<void(MainWindow&)> task) {
        // Without an application object no event loop is left to run the task, so it is dropped.
        QCoreApplication* app = QCoreApplication::instance();
        if (app == nullptr) {
            return;
        }
        // The application object receives the call, so the caller never touches the window, which
        // may be gone by then. The connection is queued even for calls made on the window thread,
        // so a task never runs inside the call that posts it.
        QMetaObject::invokeMethod(
            app,
            [guard, target, task = std::move(task)] {
                // target is a plain pointer and is followed only after the guard shows that the
                // widget still exists.
                if (guard) {
                    task(*target);
                }
            },
            Qt::QueuedConnection);
    };
}

// Goes on until the queue is found empty, so lines pushed meanwhile are shown too. Window thread
// only, as append_log writes to widgets.
void drain_log_queue(MainWindow& w) {
    while (std::optional<std::string> line = w.log_queue->try_pop()) {
        append_log(w, *line);
    }
}

}  // namespace detail

const std::filesystem::path& app_icon_path() {
    // Worked out on the first call and kept. That call must come after the application object is
    // made, because resource_path asks it for the program's folder.
    static const std::filesystem::path path = detail::resource_path(APP_ICON_NAME);
    return path;
}

const std::filesystem::path& app_header_image_path() {
    static const std::filesystem::path path = detail::resource_path(APP_HEADER_IMAGE_NAME);
    return path;
}

std::unique_ptr<MainWindow> create_main_window(WindowSettings settings, WindowServices services) {
    auto w = std::make_unique<MainWindow>();
    w->settings = std::move(settings);
    w->services = std::move(services);

    w->window = std::make_unique<QWidget>();
    QWidget& window = *w->window;
    window.setWindowTitle(u"Patcher Client"_s);
    window.resize(800, 800);
    set_icon(window, w->settings.icon_path);

    auto* outer = new QVBoxLayout(&window);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    build_banner(*w, *outer);

    w->main_area = new QWidget(&window);
    outer->addWidget(w->main_area, 1);
    auto* grid = new QGridLayout(w->main_area);
    grid->setContentsMargins(10, 10, 10, 10);
    grid->setSpacing(0);
    QWidget* area = w->main_area;

    build_fields(*w, grid, area);
    build_status_row(*w, grid, area);
    build_notes_pane(*w, grid, area);
    build_log_pane(*w, grid, area);
    grid->addLayout(build_button_row(*w, area), ROW_BUTTONS, 0, 1, 3);

    grid->setColumnStretch(1, 1);
    grid->setRowStretch(ROW_NOTES_EXTRA, NOTES_STRETCH);
    grid->setRowStretch(ROW_LOG_EXTRA, LOG_STRETCH);

    connect_handlers(*w);

    process_log_queue(*w);

    const auto post = detail::window_poster(*w);
    load_patch_notes_async(w->threads, w->services.fetch_notes, w->settings.feed_url,
                           [post](NotesResult result) {
                               post([result = std::move(result)](MainWindow& target) {
                                   apply_text(*target.notes_pane, target.notes_styles, result);
                               });
                           });
    return w;
}

void process_log_queue(MainWindow& w) {
    detail::drain_log_queue(w);
    // Each call arms the next one after its drain is done, so slow drains do not pile up. The
    // window is the timer's context, which ends the chain when it is destroyed.
    QTimer::singleShot(LOG_DRAIN_INTERVAL_MS, w.window.get(),
                       [state = &w] { process_log_queue(*state); });
}

// A line that a reported download wrote ("<label>: ...", "<label>...", "<label> (delta): ...").
bool is_reported_transfer_line(const MainWindow& w, std::string_view line) {
    for (const std::string& label : w.reported_transfers) {
        if (!line.starts_with(label)) continue;
        const std::string_view rest = line.substr(label.size());
        if (rest.starts_with(": ") || rest.starts_with("...") || rest.starts_with(" (delta)")) {
            return true;
        }
    }
    return false;
}

void append_log(MainWindow& w, const std::string& line) {
    const QString text = QString::fromStdString(line);
    QTextCursor cursor(w.log_pane->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text + u'\n');
    w.log_pane->moveCursor(QTextCursor::End);
    w.log_pane->verticalScrollBar()->setValue(w.log_pane->verticalScrollBar()->maximum());
    if ((line.starts_with("Downloading ") || line.starts_with("Deleting ") ||
         line.starts_with("Server busy") || line.starts_with("Download size: ")) &&
        !is_reported_transfer_line(w, line)) {
        set_status(w, text);
    }
}

void set_status(MainWindow& w, const QString& text, std::optional<double> fraction) {
    w.status_line->setText(text);
    if (fraction) {
        w.progress_bar->setRange(0, PROGRESS_STEPS);
        w.progress_bar->setValue(
            static_cast<int>(std::floor(std::clamp(*fraction, 0.0, 1.0) * PROGRESS_STEPS)));
    } else {
        w.progress_bar->setRange(0, 0);  // busy: no amount to show
    }
}

void show_transfer(MainWindow& w, const engine::TransferStatus& status) {
    if (!w.run_stop || w.run_stop->requested()) return;  // the run is over, or stopping
    // The lines of a download reach the log pane up to a drain later than its reports: the last
    // few labels are enough to know them by, however many files the run takes.
    constexpr std::size_t RECENT_TRANSFERS = 8;
    if (std::find(w.reported_transfers.begin(), w.reported_transfers.end(), status.label) ==
        w.reported_transfers.end()) {
        w.reported_transfers.push_back(status.label);
        if (w.reported_transfers.size() > RECENT_TRANSFERS) w.reported_transfers.pop_front();
    }
    set_status(w, QString::fromStdString(transfer_status_text(status)), transfer_fraction(status));
}

// Everything the player could change under a running patch.
void set_inputs_enabled(MainWindow& w, bool enabled) {
    for (QWidget* input : std::initializer_list<QWidget*>{
             w.server_field, w.folder_field, w.browse_button, w.rate_field, w.verify_link}) {
        input->setEnabled(enabled);
    }
}

void run_patch(MainWindow& w) {
    start_run(w, false);
}

void verify_files(MainWindow& w) {
    start_run(w, true);
}

void start_run(MainWindow& w, bool verify) {
    if ((w.patch_worker && w.patch_worker->load()) || w.run_stop) {
        return;
    }
    const QString typed_server = trim_white_space(w.server_field->text());
    QString server = typed_server;
    while (server.endsWith(u'/')) {
        server.chop(1);
    }
    const QString folder = trim_white_space(w.folder_field->text());
    if (server.isEmpty()) {
        w.services.dialogs.warning(w.window.get(), u"Input required"_s,
                                   u"Please enter the server URL."_s);
        return;
    }
    if (folder.isEmpty()) {
        w.services.dialogs.warning(w.window.get(), u"Input required"_s,
                                   u"Please select a local folder."_s);
        return;
    }
    std::error_code ec;
    if (!std::filesystem::is_directory(to_path(folder), ec)) {
        w.services.dialogs.error(w.window.get(), u"Invalid folder"_s,
                                 u"Local root does not exist or is not a directory:\n"_s + folder);
        return;
    }
    const QString typed_rate = trim_white_space(w.rate_field->text());
    const std::optional<std::uint64_t> rate =
        typed_rate.isEmpty() ? std::optional<std::uint64_t>(0)
                             : engine::parse_byte_rate(typed_rate.toStdString());
    if (!rate) {
        w.services.dialogs.warning(
            w.window.get(), u"Invalid speed limit"_s,
            u"The speed limit is a number of bytes per second, e.g. 500K, 2M or 1.5M; empty or 0 "
            "for none:\n"_s +
                typed_rate);
        return;
    }

    w.reported_transfers.clear();
    w.run_stop = std::make_shared<engine::Cancellation>();
    set_status(w, u"Patching..."_s);
    w.progress_bar->show();
    set_inputs_enabled(w, false);
    w.patch_button->setText(u"Cancel"_s);
    w.launch_button->setEnabled(false);

    PatchJob job{typed_server.toStdString(),
                 server.toStdString(),
                 folder,
                 to_path(folder),
                 w.settings.token,
                 false,
                 *rate,
                 w.run_stop,
                 verify};
    auto body = [job = std::move(job), patch = w.services.patch, queue = w.log_queue,
                 post = detail::window_poster(w)] { patch_worker(job, patch, queue, post); };
    try {
        w.patch_worker = w.threads.start(std::move(body));
    } catch (const std::system_error& error) {
        const std::string description = error.what();
        append_log(w, "Patching failed: " + description);
        w.services.dialogs.error(w.window.get(), u"Error"_s,
                                 u"Patching failed:\n"_s + QString::fromStdString(description));
        reset_ui(w, folder, false);
    }
}

void cancel_patch(MainWindow& w) {
    if (!w.run_stop || w.run_stop->requested()) return;
    w.run_stop->request();
    w.patch_button->setEnabled(false);
    set_status(w, u"Cancelling..."_s);
}

void reset_ui(MainWindow& w, const QString& folder, bool success) {
    // Lines still queued go first, so a late transfer line cannot replace "Idle".
    detail::drain_log_queue(w);
    w.run_stop.reset();
    w.reported_transfers.clear();
    w.status_line->setText(u"Idle"_s);
    w.progress_bar->hide();
    w.progress_bar->setRange(0, PROGRESS_STEPS);
    w.progress_bar->setValue(0);
    w.patch_button->setText(u"Patch"_s);
    w.patch_button->setEnabled(true);
    set_inputs_enabled(w, true);
    if (success) {
        w.last_patched_folder = folder;
        w.launch_button->setEnabled(true);
    } else {
        w.launch_button->setEnabled(false);
    }
    if (w.close_after_run) {
        w.window->close();
    }
}

void launch_vornik(MainWindow& w) {
    const QString folder = w.last_patched_folder;
    // Empty until a run has succeeded.
    if (folder.isEmpty()) {
        w.services.dialogs.warning(w.window.get(), u"Not ready"_s,
                                   u"Please run patch successfully before launching Vornik.exe."_s);
        return;
    }
    const std::filesystem::path program = to_path(folder) / GAME_CLIENT_NAME;
    std::error_code ec;
    // Looked up at each click, since the file can be removed or renamed after the run.
    if (!std::filesystem::is_regular_file(program, ec)) {
        w.services.dialogs.error(w.window.get(), u"Vornik.exe not found"_s,
                                 u"Could not find Vornik.exe in:\n"_s + folder);
        return;
    }
    // An empty optional means the program was started; otherwise it holds the error text.
    if (const std::optional<std::string> error = w.services.launch(program)) {
        w.services.dialogs.error(
            w.window.get(), u"Launch error"_s,
            u"Failed to launch Vornik.exe:\n"_s + QString::fromStdString(*error));
    }
}

void show_about(MainWindow& w) {
    if (w.services.dialogs.about) {
        w.services.dialogs.about(w.window.get());
    }
}

void browse_folder(MainWindow& w) {
    const QString current = w.folder_field->text();
    const QString start = current.isEmpty() ? QDir::currentPath() : current;
    const QString chosen = w.services.dialogs.choose_folder(w.window.get(), start);
    // An empty answer leaves the field as it was.
    if (!chosen.isEmpty()) {
        w.folder_field->setText(chosen);
    }
}

int run_window(std::unique_ptr<MainWindow> w) {
    w->window->show();
    const int status = QApplication::exec();
    // Returning would destroy the window and the thread bookkeeping while a thread is still
    // running.
    if (w->threads.alive() > 0) {
        // A patch worker or the notes loader is still at work: end now without waiting for it.
        std::fflush(nullptr);
        // Skips destructors and exit handlers and need not flush C streams, hence the fflush
        // before it.
        std::_Exit(status);
    }
    // No background thread is left, so w and its widgets are destroyed in the normal way on
    // return.
    return status;
}

std::optional<std::string> start_detached_process(const std::filesystem::path& program) {
    QProcess process;
    process.setProgram(from_path(program));
    process.setArguments({});
#ifdef Q_OS_WIN
    // A Windows game finds its data files from its working directory: it starts in its folder.
    process.setWorkingDirectory(from_path(program.parent_path()));
#else
    // No working directory given: the game starts in the patcher's own.
#endif
    if (process.startDetached()) {
        return std::nullopt;
    }
    return process.errorString().toStdString();
}

}  // namespace patcher::app
