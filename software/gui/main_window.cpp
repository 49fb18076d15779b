#include "gui/main_window.h"

#include "device/product_info.h"
#include "gui/circle.h"
#include "gui/install_button.h"
#include "gui/progress_bar.h"
#include "gui/screen_scaling.h"
#include "gui/status_line.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QWindow>

#include <algorithm>
#include <cmath>

namespace {

const int layout_width = 665;
const int layout_height = 517;

int truncated(double v)
{
    return static_cast<int>(std::trunc(v));
}

// The screen the window is on (before it is shown, the one it will open on).
const QScreen* screen_of(const QWidget* window)
{
    const QScreen* screen = window->screen();
    return screen ? screen : QGuiApplication::primaryScreen();
}

QRect available_area(const QWidget* window)
{
    const QScreen* screen = screen_of(window);
    return screen ? screen->availableGeometry() : QRect(0, 0, layout_width, layout_height);
}

QMargins frame_margins(const QWidget* window)
{
    // Known once the platform has framed the window; until then nothing is reserved for it.
    return window->windowHandle() ? window->windowHandle()->frameMargins() : QMargins();
}

// Computed once, on first need, for the primary screen.
double label_font_factor()
{
    static const double factor = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        return layout_pixel_factor(screen ? screen->physicalDotsPerInch() : 110.0);
    }();
    return factor;
}

} // namespace

double MainWindow::fitting_scale(const QRect& available, const QMargins& frame, double wanted)
{
    const QRect room = available.marginsRemoved(frame);
    if (room.isEmpty())
        return wanted;
    const QSize size = window_size(wanted);
    if (size.width() <= room.width() && size.height() <= room.height())
        return wanted;
    return std::min(double(room.width()) / layout_width, double(room.height()) / layout_height);
}

QSize MainWindow::window_size(double scale)
{
    // A scale fitted to a screen multiplies back to whole pixels that the quotient's rounding may leave a hair short.
    const double hair = 1e-9;
    return QSize(truncated(layout_width * scale + hair), truncated(layout_height * scale + hair));
}

QRect MainWindow::placed_geometry(const QRect& available, const QMargins& frame, double scale)
{
    QRect room = available.marginsRemoved(frame);
    if (room.isEmpty())
        room = available;
    const QRect centred = QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter,
                                              QSize(qRound(layout_width * scale), qRound(layout_height * scale)), room);
    const QRect window(centred.topLeft(), window_size(scale));
    const QRect shifted = window.translated(qRound(0 * scale), qRound(50 * scale));
    if (room.contains(shifted))
        return shifted;
    if (room.contains(window))
        return window;
    // Too large for its frame, which the platform made known only after the window was scaled: the client area, with
    // the status line and the button, stays on the screen.
    const int x = std::max(available.left(), std::min(window.left(), available.right() + 1 - window.width()));
    const int y = std::max(available.top(), std::min(window.top(), available.bottom() + 1 - window.height()));
    return QRect(QPoint(x, y), window.size());
}

QFont MainWindow::scaled_font(QFont font, double factor)
{
    if (factor == 1.0)
        return font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * factor);
    else
        font.setPixelSize(std::max(1, truncated(font.pixelSize() * factor)));
    return font;
}

bool MainWindow::fitToScreen()
{
    const QScreen* screen = screen_of(this);
    const double wanted = wanted_window_scale(screen ? screen->logicalDotsPerInchX() : 96.0);
    const double fitted = fitting_scale(available_area(this), frame_margins(this), wanted);
    if (fitted == scale && fitted / wanted == font_scale)
        return false;
    scale = fitted;
    font_scale = fitted / wanted;
    if (font_scale < 1.0)
        qInfo() << "Window scaled down to fit the screen:" << scale << "in place of" << wanted;
    return true;
}

MainWindow::MainWindow(const Settings::Settings* settings_, QWidget* parent)
    : QMainWindow(parent)
    , settings(settings_)
{
    auto* central = new QWidget(this);
    setStyleSheet(
        QStringLiteral("QMainWindow { border-image:url(\"://resources/background.jpg\") 0 0 0 0 stretch stretch; }"));
    fitToScreen();
    setCentralWidget(central);
    setupGeometry();
    downloadMode = false;
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

void MainWindow::setupGeometry()
{
    setFixedSize(window_size(scale));
    // Placed as a client rectangle: moving by the frame position would add the frame's margins once the window is
    // shown.
    setGeometry(placed_geometry(available_area(this), frame_margins(this), scale));
    const QRect button(truncated(207 * scale), truncated(417 * scale), truncated(250 * scale), truncated(40 * scale));
    if (installButton)
        installButton->setGeometry(button);
    if (progressBar) {
        // The button's own rectangle: below scale 0.75 its minimum height makes it taller than the layout's, and the
        // bar covers all of it.
        progressBar->setGeometry(installButton ? installButton->geometry() : button);
        progressBar->hide();
    }
}

void MainWindow::enableDownload()
{
    if (downloadLocked)
        return;
    downloadMode = true;
    emit downloadModeChanged();
}

void MainWindow::disableDownload()
{
    if (downloadLocked)
        return;
    downloadMode = false;
    emit downloadModeChanged();
}

void MainWindow::toggleDownload()
{
    if (downloadLocked)
        return;
    downloadMode = !downloadMode;
    emit downloadModeChanged();
}

void MainWindow::lockDownload()
{
    if (downloadLocked)
        return;
    downloadMode = false;
    downloadLocked = true;
    emit downloadModeChanged();
}

void MainWindow::updateDownloadMode()
{
    if (installButton) {
        qInfo() << "MainWindow downloadMode: setEnabled" << downloadMode;
        installButton->setEnabled(downloadMode && !buttonCovered);
        if (refocusButton && installButton->isEnabled()) {
            refocusButton = false;
            if (!focusWidget())
                installButton->setFocus();
        }
    }
    qInfo() << "Download " << (downloadMode ? "enabled" : "disabled");
}

void MainWindow::coverInstallButton(bool covered)
{
    if (covered == buttonCovered || !installButton)
        return;
    buttonCovered = covered;
    if (covered && installButton->hasFocus())
        refocusButton = true;
    // Disabled, it gives up the focus: Space no longer clicks it, Tab passes it by, and assistive technology tells
    // it is unavailable.
    installButton->setEnabled(downloadMode && !covered);
    if (!covered && refocusButton && installButton->isEnabled()) {
        refocusButton = false;
        if (!focusWidget())
            installButton->setFocus();
    }
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == progressBar && progressBar) {
        if (event->type() == QEvent::ShowToParent)
            coverInstallButton(true);
        else if (event->type() == QEvent::HideToParent)
            coverInstallButton(false);
    }
    return QMainWindow::eventFilter(watched, event);
}

void MainWindow::keyPressEvent(QKeyEvent* event)
{
    // Only the key code counts, so Shift+A acts like A.
    switch (event->key()) {
    case Qt::Key_A:
        toggleDownload();
        break;
    case Qt::Key_Escape:
    case Qt::Key_Q:
        emit finished();
        break;
    default:
        break;
    }
}

MainWindow* MainWindow_factory(const Settings::Settings* settings, QWidget* parent, bool simulator)
{
    if (settings->gui.text(QStringLiteral("status_noDev")).isEmpty())
        qFatal("No message with id '%s' found, aborting", "status_noDev");

    auto* window = new MainWindow(settings, parent);
    window->installButton = new InstallButton(window);
    add_labels(settings, window, simulator);
    // A style sheet is in force, so the children take no font from the window: each is given its own.
    window->installButton->setFont(MainWindow::scaled_font(window->installButton->font(), window->font_scale));
    window->installButton->setAccessibleDescription(
        QStringLiteral("Writes firmware %1 into the connected unit and restarts it")
            .arg(settings->desired_FW_revision));
    // Over the labels: a label's box reaches into the button (step 2's four lines end below its top edge), and the
    // part it covers would take no clicks. The bar and the circles, made later, still lie above it.
    window->installButton->raise();
    window->updateDownloadMode();
    window->progressBar = new ProgressBar(window);
    window->progressBar->setFont(MainWindow::scaled_font(window->progressBar->font(), window->font_scale));
    window->progressBar->installEventFilter(window);
    window->setupGeometry();

    std::vector<Settings::CircleData> circles = settings->gui.circles;
    for (Settings::CircleData& c : circles) {
        c.center = QPoint(qRound(c.center.x() * window->scale), qRound(c.center.y() * window->scale));
        c.radius = truncated(c.radius * window->scale);
        c.pen_width = truncated(c.pen_width * window->scale);
    }
    add_circles(circles, window);
    return window;
}

void add_labels(const Settings::Settings* settings, MainWindow* window, bool simulator)
{
    window->show();
    // Now framed, on most platforms: the frame must fit the screen as well.
    if (window->fitToScreen())
        window->setupGeometry();
    const double scale = window->scale;
    for (const Settings::LabelData& entry : settings->gui.labels) {
        if (!entry.create) {
            if (entry.id == QLatin1String("8b2") && window->installButton) {
                window->installButton->setText(entry.text);
                // what it reads, without the marks of a shortcut key
                static const QRegularExpression mark(QStringLiteral("&(.)"));
                window->installButton->setAccessibleName(QString(entry.text).replace(mark, QStringLiteral("\\1")));
                continue;
            }
            if (!(entry.id == QLatin1String("sim_mode") && simulator))
                continue;
        }
        if (entry.text.isEmpty())
            continue;

        QString text = entry.text;
        // The embedded firmware's own texts, shown as data like a unit's.
        if (entry.id == QLatin1String("2"))
            text = Settings::fill_in(text, {Device::ProductInfo(settings->desired_FW_type).product_name_full()});
        if (entry.id == QLatin1String("4"))
            text = Settings::fill_in(text, {settings->desired_FW_revision});
        // Every label but the status line, which holds a label of its own.
        QLabel* label = nullptr;
        QWidget* widget = nullptr;
        if (entry.id == QLatin1String("status_noDev")) {
            window->statusLabel = new StatusLine(text, window->font_scale, window);
            widget = window->statusLabel;
        } else {
            label = new QLabel(scaled_font_sizes(text, window->font_scale), window);
            widget = label;
        }

        if (entry.id == QLatin1String("2") || entry.id == QLatin1String("3"))
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr"))
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);

        if (!entry.font.isEmpty())
            widget->setFont(QFont(entry.font, -1, -1, false));
        if (window->font_scale != 1.0)
            widget->setFont(MainWindow::scaled_font(widget->font(), window->font_scale));
        if (entry.size > 0) {
            QFont font = widget->font();
            const int pixels = truncated(entry.size * label_font_factor() * window->font_scale);
            if (pixels > 0) // Qt refuses a pixel size of 0
                font.setPixelSize(pixels);
            widget->setFont(font);
        }

        // Sized from the raw text, markup included: each line feed adds a line of height.
        const QString drawn = label ? label->text() : window->statusLabel->shownText();
        const QFontMetrics metrics(widget->font());
        int width = metrics.horizontalAdvance(drawn);
        const int lines = drawn.count(QLatin1Char('\n'));
        const int height = metrics.height() * (lines + 1);
        if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr")) {
            width = truncated(scale * 228);
            qInfo() << "Overriding width to " << width << "for text:" << entry.text;
        }
        widget->resize(width, height);

        widget->setStyleSheet(
            entry.white
                ? QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }")
                : QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));

        if (entry.position.x() > 0 && entry.position.y() > 0)
            widget->move(qRound(entry.position.x() * scale), qRound(entry.position.y() * scale));
        widget->show();
    }
}
