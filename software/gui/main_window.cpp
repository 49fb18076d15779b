#include "gui/main_window.h"

#include "device/product_info.h"
#include "gui/circle.h"
#include "gui/install_button.h"
#include "gui/progress_bar.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>
#include <QStyle>

#include <cmath>

namespace {

const int layout_width = 665;
const int layout_height = 517;

int truncated(double v)
{
    return static_cast<int>(std::trunc(v));
}

// Pixel sizes in the layout are given for a 110 dpi screen; computed once, on first need.
double label_font_factor()
{
    static const double factor = [] {
        const QScreen* screen = QGuiApplication::primaryScreen();
        double f = (screen ? screen->physicalDotsPerInch() : 110.0) / 110.0;
        if (support_misc::compiled_for_platform(support_misc::Platform::windows))
            f *= 1.3;
        return f;
    }();
    return factor;
}

} // namespace

double MainWindow::scale_for(support_misc::Platform platform, double logical_dpi_x)
{
    if (platform == support_misc::Platform::macOS)
        return 1.0;
    return logical_dpi_x / 96.0;
}

MainWindow::MainWindow(const Settings::Settings* settings_, QWidget* parent)
    : QMainWindow(parent)
    , settings(settings_)
{
    auto* central = new QWidget(this);
    setStyleSheet(
        QStringLiteral("QMainWindow { border-image:url(\"://resources/background.jpg\") 0 0 0 0 stretch stretch; }"));
    const QScreen* screen = QGuiApplication::primaryScreen();
    scale = scale_for(support_misc::compiled_for_platform(), screen ? screen->logicalDotsPerInchX() : 96.0);
    setCentralWidget(central);
    setupGeometry();
    downloadMode = false;
    connect(this, &MainWindow::downloadModeChanged, this, &MainWindow::updateDownloadMode);
}

void MainWindow::setupGeometry()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->geometry() : QRect(0, 0, layout_width, layout_height);
    setFixedSize(truncated(layout_width * scale), truncated(layout_height * scale));
    const QRect centred =
        QStyle::alignedRect(Qt::LeftToRight, Qt::AlignCenter,
                            QSize(qRound(layout_width * scale), qRound(layout_height * scale)), available);
    // Shifted as a client rectangle: moving by the frame position would add the frame's margins once the window is
    // shown.
    setGeometry(centred.translated(qRound(0 * scale), qRound(50 * scale)));
    const QRect button(truncated(207 * scale), truncated(417 * scale), truncated(250 * scale), truncated(40 * scale));
    if (installButton)
        installButton->setGeometry(button);
    if (progressBar) {
        progressBar->setGeometry(button);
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
        installButton->setEnabled(downloadMode);
    }
    qInfo() << "Download " << (downloadMode ? "enabled" : "disabled");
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
    // Over the labels: a label's box reaches into the button (step 2's four lines end below its top edge), and the
    // part it covers would take no clicks. The bar and the circles, made later, still lie above it.
    window->installButton->raise();
    window->updateDownloadMode();
    window->progressBar = new ProgressBar(window);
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
    const double scale = window->scale;
    for (const Settings::LabelData& entry : settings->gui.labels) {
        if (!entry.create) {
            if (entry.id == QLatin1String("8b2") && window->installButton) {
                window->installButton->setText(entry.text);
                continue;
            }
            if (!(entry.id == QLatin1String("sim_mode") && simulator))
                continue;
        }
        if (entry.text.isEmpty())
            continue;

        auto* label = new QLabel(entry.text, window);
        if (entry.id == QLatin1String("2")) {
            const QString name = Device::ProductInfo(settings->desired_FW_type).product_name_full();
            label->setText(entry.text.arg(name));
        }
        if (entry.id == QLatin1String("4"))
            label->setText(entry.text.arg(settings->desired_FW_revision));

        if (entry.id == QLatin1String("2") || entry.id == QLatin1String("3"))
            label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        else if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr"))
            label->setAlignment(Qt::AlignRight | Qt::AlignTop);

        if (entry.id == QLatin1String("status_noDev"))
            window->statusLabel = label;

        if (!entry.font.isEmpty())
            label->setFont(QFont(entry.font, -1, -1, false));
        if (entry.size > 0) {
            QFont font = label->font();
            const int pixels = truncated(entry.size * label_font_factor());
            if (pixels > 0) // Qt refuses a pixel size of 0
                font.setPixelSize(pixels);
            label->setFont(font);
        }

        // Sized from the raw text, markup included: each line feed adds a line of height.
        const QFontMetrics metrics(label->font());
        int width = metrics.horizontalAdvance(label->text());
        const int lines = label->text().count(QLatin1Char('\n'));
        const int height = metrics.height() * (lines + 1);
        if (entry.id == QLatin1String("4") || entry.id == QLatin1String("4_hdr")) {
            width = truncated(scale * 228);
            qInfo() << "Overriding width to " << width << "for text:" << entry.text;
        }
        label->resize(width, height);

        label->setStyleSheet(
            entry.white
                ? QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }")
                : QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));

        if (entry.position.x() > 0 && entry.position.y() > 0)
            label->move(qRound(entry.position.x() * scale), qRound(entry.position.y() * scale));
        label->show();
    }
}
