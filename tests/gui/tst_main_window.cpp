#include "gui/circle.h"
#include "gui/fonts.h"
#include "gui/install_button.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "gui/screen_scaling.h"
#include "support/support_misc.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>
#include <QSignalSpy>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextStream>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <QtTest>
#include <qpa/qplatformaccessibility.h>
#include <qpa/qplatformintegration.h>

#include <cstdio>
#include <type_traits>
#include <vector>

Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(QMargins)

namespace {

// The logical resolutions at which the main window's scale is 1.0 and 1.25 on this platform.
const char* const dpi_for_scale_1 = "96";
const char* const dpi_for_scale_1_25 = "120";

// Qt's offscreen screen is 800 x 600; a scale factor of the whole program shows it as another size: 0.5 gives 1600 x
// 1200, 1.2 gives 667 x 500, 2 gives 400 x 300.
const char* const screen_800x600 = "1";
const char* const screen_1600x1200 = "0.5";
const char* const screen_667x500 = "1.2";
const char* const screen_400x300 = "2";

Settings::Settings shipped_settings()
{
    Settings::Settings s;
    s.gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    s.desired_FW_name = QStringLiteral("Jade");
    s.desired_FW_type = Device::Type::JADE;
    s.desired_FW_revision = QStringLiteral("1.4.2");
    return s;
}

// A child's standard output as its lines, whatever the platform ends them with
QStringList output_lines(QProcess& child)
{
    return QString::fromUtf8(child.readAllStandardOutput())
        .remove(QLatin1Char('\r'))
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QLabel* label_containing(QWidget* window, const QString& part)
{
    for (QLabel* l : window->findChildren<QLabel*>()) {
        if (l->text().contains(part))
            return l;
    }
    return nullptr;
}

QString rect_text(const QRect& r)
{
    return QStringLiteral("%1 %2 %3 %4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

QRect rect_from(const QString& text)
{
    const QStringList f = text.split(QLatin1Char(' '));
    return f.size() == 4 ? QRect(f[0].toInt(), f[1].toInt(), f[2].toInt(), f[3].toInt()) : QRect();
}

// The window as it paints itself, one pixel per pixel of its geometry: a screen that the program's scale factor shows
// larger than it is (QT_SCALE_FACTOR below 1) leaves grab() with a picture of the top-left corner only.
QImage picture_of(QWidget* w)
{
    QImage picture(w->size(), QImage::Format_RGB32);
    w->render(&picture);
    return picture;
}

// The rectangle where two pictures of a widget differ: what the one shows and the other does not.
QRect difference(const QImage& bare, const QImage& shown)
{
    int left = shown.width(), top = shown.height(), right = -1, bottom = -1;
    for (int y = 0; y < shown.height(); ++y) {
        for (int x = 0; x < shown.width(); ++x) {
            if (shown.pixel(x, y) != bare.pixel(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
        }
    }
    if (right < 0)
        return QRect();
    return QRect(QPoint(left, top), QPoint(right, bottom));
}

// Child modes, run by the tests below in a process of their own.

// Ends in the factory's fatal message, so it never returns.
int child_fatal(const QString& layout)
{
    Settings::Settings s;
    s.gui = Settings::GUI(layout);
    MainWindow_factory(&s, nullptr, false);
    return 0;
}

// Prints the geometry that the window gets at this process's screen resolution.
int child_geometry()
{
    const Settings::Settings s = shipped_settings();
    MainWindow* w = MainWindow_factory(&s, nullptr, false);
    QTextStream out(stdout);
    out << "scale " << w->scale << "\n";
    out << "window " << w->width() << " " << w->height() << " fixed " << w->minimumWidth() << " " << w->maximumWidth()
        << " " << w->minimumHeight() << " " << w->maximumHeight() << "\n";
    out << "geometry " << rect_text(w->geometry()) << "\n";
    out << "button " << rect_text(w->installButton->geometry()) << "\n";
    out << "bar " << rect_text(w->progressBar->geometry()) << "\n";
    const QLabel* version = label_containing(w, QStringLiteral("Firmware version:"));
    out << "label4 "
        << (version ? QStringLiteral("%1 %2 %3").arg(version->x()).arg(version->y()).arg(version->width())
                    : QStringLiteral("missing"))
        << "\n";
    for (const Circle* c : w->findChildren<Circle*>())
        out << "circle " << rect_text(c->geometry()) << "\n";
    out.flush();
    delete w;
    return 0;
}

// The window on this process's screen with the screen scaling the tool prepares: its device pixel ratio, its scale,
// its size and its button's font in device pixels.
int child_scaled_geometry()
{
    const Settings::Settings s = shipped_settings();
    MainWindow* w = MainWindow_factory(&s, nullptr, false);
    const double ratio = w->devicePixelRatioF();
    QTextStream out(stdout);
    out << "ratio " << QString::number(ratio, 'g', 15) << "\n";
    out << "scale " << QString::number(w->scale, 'g', 15) << "\n";
    out << "device_width " << QString::number(w->width() * ratio, 'g', 15) << "\n";
    // what a font of so many points comes to on this screen, in the device's pixels
    const double points = w->installButton->font().pointSizeF();
    out << "button_font_device_pixels " << QString::number(points * w->screen()->logicalDotsPerInchY() / 72 * ratio)
        << "\n";
    out.flush();
    delete w;
    return 0;
}

// Where the window lands on this process's screen, and where, on the screen, the status text and the install button
// are shown.
int child_placement()
{
    support::setup_fonts();
    const Settings::Settings s = shipped_settings();
    MainWindow* w = MainWindow_factory(&s, nullptr, false);
    QTextStream out(stdout);
    out << "available " << rect_text(QGuiApplication::primaryScreen()->availableGeometry()) << "\n";
    out << "scale " << QString::number(w->scale, 'g', 15) << "\n";
    out << "font_scale " << QString::number(w->font_scale, 'g', 15) << "\n";
    out << "window " << rect_text(w->geometry()) << "\n";
    out << "frame " << rect_text(w->frameGeometry()) << "\n";
    const QRect button = w->installButton->geometry();
    out << "button " << rect_text(button.translated(w->geometry().topLeft())) << "\n";
    out << "bar " << rect_text(w->progressBar->geometry().translated(w->geometry().topLeft())) << "\n";
    w->statusLabel->hide();
    const QImage bare = picture_of(w);
    w->statusLabel->show();
    const QImage shown = picture_of(w);
    out << "status " << rect_text(difference(bare, shown).translated(w->geometry().topLeft())) << "\n";
    out.flush();
    delete w;
    return 0;
}

// The rows of the status line's light band, and of the text on it, for each status text; as the program shows them:
// in its own font, over the picture stretched across the window.
int child_status_band()
{
    support::setup_fonts();
    const Settings::Settings s = shipped_settings();
    MainWindow* w = MainWindow_factory(&s, nullptr, false);
    StatusLine* status = w->statusLabel;
    const QRect box = status->geometry();
    status->hide();
    const QImage bare = picture_of(w);
    // the band's light inside, in the column where the text begins
    const int column = box.left() + 2;
    int band_top = -1;
    int band_bottom = -1;
    for (int y = box.top() - 20; y < bare.height(); ++y) {
        if (qGray(bare.pixel(column, y)) > 200) {
            if (band_top < 0)
                band_top = y;
            band_bottom = y;
        }
    }
    QTextStream out(stdout);
    status->show();
    // every text of the status line, with values as long as a unit's usually are, or the first four
    const bool every = QCoreApplication::arguments().value(2) == QLatin1String("every");
    QStringList texts;
    for (const Settings::LabelData& label : s.gui.labels)
        if (label.id.startsWith(QLatin1String("status_")) && (every || texts.size() < 4))
            texts << Settings::fill_in(label.text, {QStringLiteral("Stu-40"), QStringLiteral("1.4.2")});
    for (const QString& text : texts) {
        status->setText(text);
        // and the whole of it: the line is as wide as its layout made it
        const bool whole = status->sizeHint().width() <= status->width();
        const QImage shown = picture_of(w);
        int ink_top = -1;
        int ink_bottom = -1;
        int ink_right = -1;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = box.left(); x < shown.width(); ++x) {
                if (shown.pixel(x, y) != bare.pixel(x, y)) {
                    if (ink_top < 0)
                        ink_top = y;
                    ink_bottom = y;
                    ink_right = std::max(ink_right, x);
                }
            }
        }
        out << "band " << band_top << " " << band_bottom << " ink " << ink_top << " " << ink_bottom << " right "
            << ink_right << " of " << shown.width() << " scale " << w->scale << " whole " << int(whole) << "\n";
    }
    out.flush();
    delete w;
    return 0;
}

QProcess* run_child(const QStringList& arguments, const char* dpi, const char* screen_factor = screen_800x600)
{
    auto* child = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_FONT_DPI"), QString::fromLatin1(dpi));
    env.insert(QStringLiteral("QT_SCALE_FACTOR"), QString::fromLatin1(screen_factor));
    child->setProcessEnvironment(env);
    child->start(QCoreApplication::applicationFilePath(), arguments);
    return child;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void geometry_follows_the_screens_scale();
    void cleanup();

    void scale_computation_data();
    void scale_computation();
    void window_at_scale_1();
    void labels_of_the_shipped_layout();
    void simulator_label_data();
    void simulator_label();
    void circles_of_the_shipped_layout();
    void geometry_at_scale_1_25();
    void label_entry_rules();
    void caption_needs_a_button();
    void missing_status_text_is_fatal_data();
    void missing_status_text_is_fatal();

    void keys_data();
    void keys();
    void enable_download_twice_logs_twice();
    void locked_download_stays_disabled();
    void whole_install_button_takes_clicks();
    void status_text_fits_its_band_data();
    void status_text_fits_its_band();
    void unit_words_are_shown_as_data_data();
    void unit_words_are_shown_as_data();
    void embedded_firmware_words_are_shown_as_data();

    void fitting_the_screen_data();
    void fitting_the_screen();
    void frame_known_after_the_scale_data();
    void frame_known_after_the_scale();
    void window_on_small_and_scaled_screens_data();
    void window_on_small_and_scaled_screens();
    void font_sizes_scale_with_the_window_data();
    void font_sizes_scale_with_the_window();
    void status_line_through_any_pointer();

    void install_button_under_the_bar_takes_no_key();
    void accessible_names_and_descriptions();
    void changes_are_told_to_assistive_technology();

private:
    Settings::Settings settings;
    MainWindow* window = nullptr;
};

void TestMainWindow::init()
{
    settings = shipped_settings();
    window = nullptr;
}

void TestMainWindow::cleanup()
{
    delete window;
    window = nullptr;
}

void TestMainWindow::scale_computation_data()
{
    // the rule of Linux and of Windows (whose Qt reports 96 dpi once it scales the window itself)
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("scale");
    QTest::newRow("96 dpi") << 96.0 << 1.0;
    QTest::newRow("120 dpi") << 120.0 << 1.25;
    QTest::newRow("144 dpi") << 144.0 << 1.5;
    QTest::newRow("72 dpi") << 72.0 << 0.75;
}

void TestMainWindow::scale_computation()
{
    QFETCH(double, dpi);
    QTEST(wanted_window_scale(dpi), "scale");
}

void TestMainWindow::window_at_scale_1()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QCOMPARE(window->scale, 1.0);
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(665, 517));
    QCOMPARE(window->minimumSize(), QSize(665, 517));
    QCOMPARE(window->maximumSize(), QSize(665, 517));

    // Centred in the screen's available area: 50 pixels lower the window would run past the bottom edge of the
    // 800 x 600 offscreen screen
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    QCOMPARE(screen.size(), QSize(800, 600));
    const QRect g = window->geometry();
    QVERIFY2(qAbs((g.left() - screen.left()) - (screen.right() - g.right())) <= 1, qPrintable(rect_text(g)));
    QVERIFY2(qAbs((g.top() - screen.top()) - (screen.bottom() - g.bottom())) <= 1, qPrintable(rect_text(g)));
    QVERIFY(screen.contains(g));
    QCOMPARE(window->font_scale, 1.0);

    QCOMPARE(window->styleSheet(),
             QStringLiteral("QMainWindow { border-image:url(\"://resources/background.jpg\") 0 0 0 0 "
                            "stretch stretch; }"));
    QVERIFY(window->centralWidget());

    InstallButton* button = window->installButton;
    QVERIFY(button);
    QCOMPARE(button->geometry(), QRect(207, 417, 250, 40));
    QCOMPARE(button->text(), QStringLiteral("4. Click here to start upgrade"));
    QCOMPARE(button->objectName(), QStringLiteral("GUI_8"));
    QVERIFY(!button->isFlat());
    QCOMPARE(button->minimumHeight(), 30);
    QVERIFY(!window->downloadMode);
    QVERIFY(!button->isEnabled());
    QVERIFY(button->isVisible());

    QVERIFY(window->progressBar);
    QCOMPARE(window->progressBar->geometry(), QRect(207, 417, 250, 40));
    QVERIFY(!window->progressBar->isVisible());

    // Stacking: the button lies above the labels, the bar covers the button, the circles lie above everything
    const QObjectList children = window->children();
    const int button_at = children.indexOf(button);
    const int bar_at = children.indexOf(window->progressBar);
    const QList<Circle*> circles = window->findChildren<Circle*>();
    QCOMPARE(circles.size(), 2);
    QVERIFY(children.indexOf(window->centralWidget()) < button_at);
    for (QLabel* label : window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        QVERIFY(children.indexOf(label) < button_at);
    QVERIFY(button_at < bar_at);
    QVERIFY(bar_at < children.indexOf(circles.first()));
}

void TestMainWindow::whole_install_button_takes_clicks()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->enableDownload();
    InstallButton* button = window->installButton;
    QSignalSpy clicked(button, &QPushButton::clicked);
    const QRect area = button->geometry();
    // the strip along the top edge that step 2's label reaches into, the middle, the bottom edge
    const QLabel* step2 = label_containing(window, QStringLiteral("2. Hold the CENTER DIAL button"));
    QVERIFY(step2);
    // With Linux's font metrics the label reaches into the button's top strip, where a click must still reach the
    // button; Windows' font metrics leave it above the button
    if (!support_misc::compiled_for_platform(support_misc::Platform::windows))
        QVERIFY2(step2->geometry().intersects(area), qPrintable(rect_text(step2->geometry())));
    const QPoint points[] = {QPoint(area.center().x(), area.top() + 1), QPoint(area.left() + 3, area.top() + 3),
                             area.center(), QPoint(area.center().x(), area.bottom() - 1)};
    int expected = 0;
    for (const QPoint& p : points) {
        QCOMPARE(window->childAt(p), static_cast<QWidget*>(button));
        // through the window, as the platform delivers a click
        QTest::mouseClick(window->windowHandle(), Qt::LeftButton, Qt::NoModifier, p);
        QCOMPARE(clicked.count(), ++expected);
    }
    // the bar, shown over the button, takes them instead
    window->progressBar->show();
    QCOMPARE(window->childAt(points[0]), static_cast<QWidget*>(window->progressBar));
}

void TestMainWindow::labels_of_the_shipped_layout()
{
    window = MainWindow_factory(&settings, nullptr, false);

    QStringList texts;
    for (QLabel* l : window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
        texts << l->text();
    QCOMPARE(texts.size(), 6); // 2, 4, 5, 7a, 7b, 9; the status line holds a label of its own
    QCOMPARE(window->findChildren<StatusLine*>(QString(), Qt::FindDirectChildrenOnly),
             QList<StatusLine*>{window->statusLabel});
    QVERIFY(texts[0].contains(QStringLiteral("Quorvel M4")));
    QVERIFY(!texts[0].contains(QStringLiteral("%1")));
    QCOMPARE(texts[1], QStringLiteral("<span style=\"font-size:20pt\">\nFirmware version:\n<br>\n1.4.2</span>"));
    QCOMPARE(texts[2], settings.gui.text(QStringLiteral("5")));
    QCOMPARE(texts[3], QStringLiteral("1. Turn off the device"));
    QCOMPARE(texts[5], QStringLiteral("3. Connect USB cable"));

    QLabel* heading = label_containing(window, QStringLiteral("Quorvel M4"));
    QCOMPARE(heading->pos(), QPoint(37, 32));
    QCOMPARE(heading->alignment(), Qt::AlignLeft | Qt::AlignTop);

    QLabel* version = label_containing(window, QStringLiteral("Firmware version:"));
    QCOMPARE(version->geometry().topLeft(), QPoint(400, 32));
    QCOMPARE(version->width(), 228);
    QCOMPARE(version->geometry().right(), 627);
    QCOMPARE(version->alignment(), Qt::AlignRight | Qt::AlignTop);
    QCOMPARE(version->height(), version->fontMetrics().height() * 4);

    QVERIFY(window->statusLabel);
    QCOMPARE(window->statusLabel->text(), settings.gui.text(QStringLiteral("status_noDev")));
    QCOMPARE(window->statusLabel->pos(), QPoint(37, 483));
    QCOMPARE(window->statusLabel->height(), window->statusLabel->fontMetrics().height() * 2);

    // Plain instructions: as wide as the raw text, one line of height per line feed
    QLabel* hold = label_containing(window, QStringLiteral("2. Hold the CENTER DIAL button"));
    QCOMPARE(hold->pos(), QPoint(37, 350));
    QCOMPARE(hold->height(), hold->fontMetrics().height() * 4);
    QCOMPARE(hold->width(), hold->fontMetrics().horizontalAdvance(hold->text()));
    QCOMPARE(hold->alignment(), QLabel().alignment());
    QCOMPARE(hold->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : rgba(175,175,175,100%); }"));
    QVERIFY(hold->isVisible());
    QCOMPARE(label_containing(window, QStringLiteral("Follow the steps"))->pos(), QPoint(37, 270));
    QCOMPARE(label_containing(window, QStringLiteral("1. Turn off"))->pos(), QPoint(37, 320));
    QCOMPARE(label_containing(window, QStringLiteral("3. Connect USB"))->pos(), QPoint(37, 428));

    // Texts that only serve lookups get no widget
    QVERIFY(!label_containing(window, QStringLiteral("Debug mode")));
    QVERIFY(!label_containing(window, QStringLiteral("Connected to an")));
    QVERIFY(!label_containing(window, QStringLiteral("4. Click here")));
}

void TestMainWindow::simulator_label_data()
{
    QTest::addColumn<QString>("sim_entry");
    QTest::addColumn<bool>("simulator");
    QTest::addColumn<bool>("shown");
    const QString no_create = QStringLiteral(R"({"id":"sim_mode","create":false,"position":{"x":480,"y":407},
                                                 "text":"Simulator mode"})");
    const QString create = QStringLiteral(R"({"id":"sim_mode","position":{"x":480,"y":407},"text":"Simulator mode"})");
    QTest::newRow("create false, real device") << no_create << false << false;
    QTest::newRow("create false, simulator") << no_create << true << true;
    QTest::newRow("create true, real device") << create << false << true;
    QTest::newRow("create true, simulator") << create << true << true;
}

void TestMainWindow::simulator_label()
{
    QFETCH(QString, sim_entry);
    QFETCH(bool, simulator);
    QFETCH(bool, shown);
    settings.gui =
        Settings::GUI(QStringLiteral(R"({"labels":[{"id":"status_noDev","text":"none"},%1]})").arg(sim_entry));
    window = MainWindow_factory(&settings, nullptr, simulator);
    QLabel* sim = label_containing(window, QStringLiteral("Simulator mode"));
    QCOMPARE(sim != nullptr, shown);
    if (sim) {
        QCOMPARE(sim->pos(), QPoint(480, 407));
        QVERIFY(sim->isVisible());
    }
}

void TestMainWindow::circles_of_the_shipped_layout()
{
    window = MainWindow_factory(&settings, nullptr, false);
    const QList<Circle*> circles = window->findChildren<Circle*>();
    QCOMPARE(circles.size(), 2);
    QCOMPARE(circles[0]->geometry(), QRect(475, 243, 30, 30));
    QCOMPARE(circles[1]->geometry(), QRect(411, 245, 26, 26));
    QCOMPARE(circles[0]->color, QColor(0xff, 0x40, 0x40, 0x60));
    QVERIFY(circles[0]->isVisible());
    QVERIFY(circles[1]->isVisible());
}

// At 150 % the window takes as many device pixels, and its fonts too, with the screen scaling the tool prepares as
// when it scales itself: on Windows Qt scales it by the scale of the screen it is on, and its own scale then never
// multiplies Qt's; elsewhere it scales itself.
void TestMainWindow::geometry_follows_the_screens_scale()
{
    auto run = [](const QStringList& arguments) {
        QMap<QString, double> seen;
        std::unique_ptr<QProcess> child(run_child(arguments, "144"));
        if (!child->waitForFinished(60000) || child->exitStatus() != QProcess::NormalExit || child->exitCode() != 0)
            return seen;
        for (const QString& line : output_lines(*child))
            seen.insert(line.section(' ', 0, 0), line.section(' ', 1).toDouble());
        return seen;
    };
    const QMap<QString, double> prepared = run({QStringLiteral("--child-scaled-geometry")});
    const QMap<QString, double> by_itself = run({QStringLiteral("--child-scaled-geometry"), QStringLiteral("self")});
    QVERIFY(prepared.contains("device_width") && by_itself.contains("device_width"));
    const bool windows = support_misc::compiled_for_platform(support_misc::Platform::windows);
    QCOMPARE(prepared.value("ratio"), windows ? 1.5 : 1.0);
    QCOMPARE(by_itself.value("ratio"), 1.0);
    QVERIFY(windows ? prepared.value("scale") <= 1.0 : prepared.value("scale") > 1.0);
    // the logical pixels Qt rounds to cost a pixel or two
    QVERIFY2(
        qAbs(prepared.value("device_width") - by_itself.value("device_width")) <= 3,
        qPrintable(QStringLiteral("%1 %2").arg(prepared.value("device_width")).arg(by_itself.value("device_width"))));
    QVERIFY2(qAbs(prepared.value("button_font_device_pixels") - by_itself.value("button_font_device_pixels")) <= 2,
             qPrintable(QStringLiteral("%1 %2")
                            .arg(prepared.value("button_font_device_pixels"))
                            .arg(by_itself.value("button_font_device_pixels"))));
}

void TestMainWindow::geometry_at_scale_1_25()
{
    // on a screen that holds the window at that scale
    std::unique_ptr<QProcess> child(
        run_child({QStringLiteral("--child-geometry")}, dpi_for_scale_1_25, screen_1600x1200));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    const QStringList lines = output_lines(*child);
    const QStringList expected{
        QStringLiteral("scale 1.25"),
        QStringLiteral("window 831 646 fixed 831 831 646 646"),
        // centred on 1600 x 1200 for the rounded size 831 x 646, then round(62.5) lower
        QStringLiteral("geometry 385 340 831 646"),
        QStringLiteral("button 258 521 312 50"),
        QStringLiteral("bar 258 521 312 50"),
        QStringLiteral("label4 500 40 285"),
        // centres (612.5, 322.5) round up; radii 18.75 and 16.25 truncate
        QStringLiteral("circle 595 305 36 36"),
        QStringLiteral("circle 514 307 32 32"),
    };
    QCOMPARE(lines, expected);
}

void TestMainWindow::label_entry_rules()
{
    settings.gui = Settings::GUI(QStringLiteral(R"({"labels":[
        {"id":"status_noDev","text":"none","position":{"x":0,"y":50}},
        {"id":"4","text":"a much longer text than the box would hold at all, really: %1","position":{"x":400,"y":32}},
        {"id":"black","text":"dark","white":false,"position":{"x":10,"y":10}},
        {"id":"serif","text":"face","font":"DejaVu Serif","position":{"x":10,"y":60}},
        {"id":"sized","text":"big","size":30,"position":{"x":10,"y":90}},
        {"id":"empty","text":"","create":true},
        {"id":"status_noDev","text":"second status","position":{"x":5,"y":5}}
    ]})"));
    window = new MainWindow(&settings, nullptr);
    QTest::ignoreMessage(QtInfoMsg, QRegularExpression(QStringLiteral("^Overriding width to  228 for text:")));
    add_labels(&settings, window, false);

    // x 0 is not above 0: the label stays in the corner
    QLabel* first = label_containing(window, QStringLiteral("none"));
    QCOMPARE(first->pos(), QPoint(0, 0));
    // a later entry with the same id takes over the status line
    QCOMPARE(window->statusLabel->text(), QStringLiteral("second status"));
    QCOMPARE(window->statusLabel->pos(), QPoint(5, 5));

    QCOMPARE(label_containing(window, QStringLiteral("a much longer"))->width(), 228);
    QCOMPARE(label_containing(window, QStringLiteral("dark"))->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));

    QLabel* serif = label_containing(window, QStringLiteral("face"));
    QCOMPARE(serif->font().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(serif->font().bold(), false);
    QCOMPARE(serif->font().italic(), false);

    QLabel* sized = label_containing(window, QStringLiteral("big"));
    // the layout's sizes are for a 110 dpi screen, and 1.3 times larger on Windows
    const double platform_factor = support_misc::compiled_for_platform(support_misc::Platform::windows) ? 1.3 : 1.0;
    const int expected_pixels =
        int(30 * QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0 * platform_factor);
    QCOMPARE(sized->font().pixelSize(), expected_pixels);
    QCOMPARE(sized->height(), QFontMetrics(sized->font()).height());

    // Labels without text are never made
    QCOMPARE(window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 4);
    QCOMPARE(window->findChildren<StatusLine*>(QString(), Qt::FindDirectChildrenOnly).size(), 2);
}

void TestMainWindow::caption_needs_a_button()
{
    window = new MainWindow(&settings, nullptr);
    add_labels(&settings, window, false);
    QVERIFY(!window->installButton);
    QVERIFY(!label_containing(window, QStringLiteral("4. Click here")));
    QVERIFY(window->statusLabel);
}

void TestMainWindow::missing_status_text_is_fatal_data()
{
    QTest::addColumn<QString>("layout");
    QTest::addColumn<bool>("warned");
    QTest::newRow("no entry") << QStringLiteral(R"({"labels":[{"id":"status_nodev","text":"x"}]})") << true;
    QTest::newRow("empty text") << QStringLiteral(R"({"labels":[{"id":"status_noDev","text":""}]})") << false;
    QTest::newRow("not JSON") << QStringLiteral("{labels") << true;
}

void TestMainWindow::missing_status_text_is_fatal()
{
    QFETCH(QString, layout);
    QFETCH(bool, warned);
    std::unique_ptr<QProcess> child(run_child({QStringLiteral("--child-fatal"), layout}, dpi_for_scale_1));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::CrashExit);
    const QString err = QString::fromLocal8Bit(child->readAllStandardError());
    QVERIFY2(err.contains(QStringLiteral("No message with id 'status_noDev' found, aborting")), qPrintable(err));
    QCOMPARE(err.contains(QStringLiteral("No matching label with id \"status_noDev\" found")), warned);
    // the program ends before a window exists: nothing of it was logged
    QVERIFY(!err.contains(QStringLiteral("Download")));
}

void TestMainWindow::keys_data()
{
    QTest::addColumn<QList<int>>("keys");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("mode");
    QTest::addColumn<int>("changes");
    QTest::addColumn<int>("finishes");
    QTest::newRow("A") << QList<int>{Qt::Key_A} << Qt::KeyboardModifiers() << true << 1 << 0;
    QTest::newRow("A twice") << QList<int>{Qt::Key_A, Qt::Key_A} << Qt::KeyboardModifiers() << false << 2 << 0;
    QTest::newRow("Shift+A") << QList<int>{Qt::Key_A} << Qt::KeyboardModifiers(Qt::ShiftModifier) << true << 1 << 0;
    QTest::newRow("Ctrl+A") << QList<int>{Qt::Key_A} << Qt::KeyboardModifiers(Qt::ControlModifier) << true << 1 << 0;
    QTest::newRow("Escape") << QList<int>{Qt::Key_Escape} << Qt::KeyboardModifiers() << false << 0 << 1;
    QTest::newRow("Q") << QList<int>{Qt::Key_Q} << Qt::KeyboardModifiers() << false << 0 << 1;
    QTest::newRow("Shift+Q") << QList<int>{Qt::Key_Q} << Qt::KeyboardModifiers(Qt::ShiftModifier) << false << 0 << 1;
    QTest::newRow("B") << QList<int>{Qt::Key_B} << Qt::KeyboardModifiers() << false << 0 << 0;
    QTest::newRow("Return") << QList<int>{Qt::Key_Return} << Qt::KeyboardModifiers() << false << 0 << 0;
}

void TestMainWindow::keys()
{
    QFETCH(QList<int>, keys);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, mode);
    QFETCH(int, changes);
    QFETCH(int, finishes);

    window = MainWindow_factory(&settings, nullptr, false);
    QSignalSpy changed(window, &MainWindow::downloadModeChanged);
    QSignalSpy finished(window, &MainWindow::finished);
    bool expected = false;
    for (int key : keys) {
        if (key == Qt::Key_A) {
            expected = !expected;
            QTest::ignoreMessage(QtInfoMsg, expected ? "MainWindow downloadMode: setEnabled true"
                                                     : "MainWindow downloadMode: setEnabled false");
            QTest::ignoreMessage(QtInfoMsg, expected ? "Download  enabled" : "Download  disabled");
        }
        QTest::keyClick(window, Qt::Key(key), modifiers);
    }
    QCOMPARE(window->downloadMode, mode);
    QCOMPARE(window->installButton->isEnabled(), mode);
    QCOMPARE(changed.count(), changes);
    QCOMPARE(finished.count(), finishes);
    QVERIFY(window->isVisible()); // Escape and Q leave the window open
}

void TestMainWindow::enable_download_twice_logs_twice()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QSignalSpy changed(window, &MainWindow::downloadModeChanged);
    for (int i = 0; i < 2; ++i) {
        QTest::ignoreMessage(QtInfoMsg, "MainWindow downloadMode: setEnabled true");
        QTest::ignoreMessage(QtInfoMsg, "Download  enabled");
        window->enableDownload();
    }
    QCOMPARE(changed.count(), 2);
    QVERIFY(window->installButton->isEnabled());
    QTest::ignoreMessage(QtInfoMsg, "Install clicked");
    QTest::mouseClick(window->installButton, Qt::LeftButton);

    QTest::ignoreMessage(QtInfoMsg, "MainWindow downloadMode: setEnabled false");
    QTest::ignoreMessage(QtInfoMsg, "Download  disabled");
    window->disableDownload();
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(changed.count(), 3);

    // Without a button only the second line is written
    MainWindow bare(&settings, nullptr);
    QTest::ignoreMessage(QtInfoMsg, "Download  enabled");
    bare.enableDownload();
    QVERIFY(bare.downloadMode);
}

void TestMainWindow::locked_download_stays_disabled()
{
    window = MainWindow_factory(&settings, nullptr, false);
    window->enableDownload();
    QVERIFY(window->installButton->isEnabled());
    QSignalSpy changed(window, &MainWindow::downloadModeChanged);
    QTest::ignoreMessage(QtInfoMsg, "MainWindow downloadMode: setEnabled false");
    QTest::ignoreMessage(QtInfoMsg, "Download  disabled");
    window->lockDownload();
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(changed.count(), 1);

    // Nothing turns it on again, and nothing more is logged or signalled
    QTest::keyClick(window, Qt::Key_A);
    window->enableDownload();
    window->toggleDownload();
    window->disableDownload();
    window->lockDownload();
    QVERIFY(!window->downloadMode);
    QVERIFY(!window->installButton->isEnabled());
    QCOMPARE(changed.count(), 1);
    QSignalSpy clicked(window->installButton, &QPushButton::clicked);
    QTest::mouseClick(window->installButton, Qt::LeftButton);
    QCOMPARE(clicked.count(), 0);
    // Escape and Q still do their part
    QSignalSpy finished(window, &MainWindow::finished);
    QTest::keyClick(window, Qt::Key_Escape);
    QCOMPARE(finished.count(), 1);
}

void TestMainWindow::status_text_fits_its_band_data()
{
    QTest::addColumn<QByteArray>("dpi");
    QTest::addColumn<QByteArray>("screen");
    // which texts: every status text of the layout, or the four it began with
    QTest::addColumn<bool>("everyText");
    QTest::newRow("scale 1") << QByteArray(dpi_for_scale_1) << QByteArray(screen_800x600) << true;
    QTest::newRow("scale 1.25") << QByteArray(dpi_for_scale_1_25) << QByteArray(screen_1600x1200) << true;
    // scaled down to fit, the texts with the geometry
    QTest::newRow("scale 1.25 on 800 x 600") << QByteArray(dpi_for_scale_1_25) << QByteArray(screen_800x600) << false;
    QTest::newRow("400 x 300") << QByteArray(dpi_for_scale_1) << QByteArray(screen_400x300) << false;
}

void TestMainWindow::status_text_fits_its_band()
{
    QFETCH(QByteArray, dpi);
    QFETCH(QByteArray, screen);
    QFETCH(bool, everyText);
    std::unique_ptr<QProcess> child(run_child({QStringLiteral("--child-status-band"), everyText ? "every" : "first"},
                                              dpi.constData(), screen.constData()));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitCode(), 0);
    const QStringList lines = output_lines(*child);
    int status_texts = 0;
    for (const Settings::LabelData& label : shipped_settings().gui.labels)
        status_texts += label.id.startsWith(QLatin1String("status_")) ? 1 : 0;
    QCOMPARE(lines.size(), everyText ? status_texts : 4);
    for (const QString& line : lines) {
        // "band <top> <bottom> ink <top> <bottom> right <column> of <width> scale <scale> whole <0|1>", in pixels of
        // the window
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 14);
        QVERIFY2(f[13] == QLatin1String("1"), qPrintable(line));
        const int band_top = f[1].toInt(), band_bottom = f[2].toInt(), ink_top = f[4].toInt(),
                  ink_bottom = f[5].toInt(), ink_right = f[7].toInt(), width = f[9].toInt();
        QVERIFY2(band_top > 0 && ink_top > 0, qPrintable(line));
        // the text, descenders included, lies on the light band with rows to spare on both sides (3 at scale 1),
        // and ends inside the window
        const int spare = qMax(1, qRound(3 * f[11].toDouble()));
        QVERIFY2(ink_top - band_top >= spare, qPrintable(line));
        QVERIFY2(band_bottom - ink_bottom >= spare, qPrintable(line));
        QVERIFY2(width - 1 - ink_right >= spare, qPrintable(line));
    }
}

void TestMainWindow::fitting_the_screen_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<double>("wanted");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("geometry");
    const QMargins none;
    // a title bar of 30 pixels and borders of 2
    const QMargins framed(2, 30, 2, 2);

    QTest::newRow("1920 x 1080: centred, 50 lower")
        << QRect(0, 0, 1920, 1080) << none << 1.0 << 1.0 << QRect(628, 332, 665, 517);
    QTest::newRow("1024 x 768: centred, 50 lower")
        << QRect(0, 0, 1024, 768) << none << 1.0 << 1.0 << QRect(180, 176, 665, 517);
    // 50 lower would end at 609 and 579
    QTest::newRow("1024 x 600: centred only")
        << QRect(0, 0, 1024, 600) << none << 1.0 << 1.0 << QRect(180, 42, 665, 517);
    QTest::newRow("1920 x 1080 at a scale factor of 2 (960 x 540): centred only")
        << QRect(0, 0, 960, 540) << none << 1.0 << 1.0 << QRect(148, 12, 665, 517);
    QTest::newRow("1024 x 600 below a panel of 32")
        << QRect(0, 32, 1024, 568) << none << 1.0 << 1.0 << QRect(180, 58, 665, 517);
    QTest::newRow("1024 x 600 with a frame")
        << QRect(0, 0, 1024, 600) << framed << 1.0 << 1.0 << QRect(180, 56, 665, 517);
    QTest::newRow("a second screen right of the first")
        << QRect(1920, 0, 1024, 600) << none << 1.0 << 1.0 << QRect(2100, 42, 665, 517);

    // scale 1.25: 831 x 646, 63 lower where it fits
    QTest::newRow("scale 1.25 on 1920 x 1080")
        << QRect(0, 0, 1920, 1080) << none << 1.25 << 1.25 << QRect(545, 280, 831, 646);
    QTest::newRow("scale 1.25 on 1024 x 768: centred only")
        << QRect(0, 0, 1024, 768) << none << 1.25 << 1.25 << QRect(97, 61, 831, 646);

    // larger than the screen: scaled down to its height, or its width
    QTest::newRow("960 x 540 with a frame")
        << QRect(0, 0, 960, 540) << framed << 1.0 << 508.0 / 517 << QRect(154, 30, 653, 508);
    QTest::newRow("1366 x 768 at a scale factor of 2 (683 x 384)")
        << QRect(0, 0, 683, 384) << none << 1.0 << 384.0 / 517 << QRect(94, 0, 493, 384);
    QTest::newRow("scale 2 on 1600 x 900")
        << QRect(0, 0, 1600, 900) << none << 2.0 << 900.0 / 517 << QRect(221, 0, 1157, 900);
    QTest::newRow("320 x 240") << QRect(0, 0, 320, 240) << none << 1.0 << 240.0 / 517 << QRect(6, 0, 308, 240);
    QTest::newRow("a narrow screen, 600 x 1024")
        << QRect(0, 0, 600, 1024) << none << 1.0 << 600.0 / 665 << QRect(0, 324, 600, 466);
}

void TestMainWindow::fitting_the_screen()
{
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(double, wanted);
    QFETCH(double, scale);
    QFETCH(QRect, geometry);
    const double fitted = MainWindow::fitting_scale(available, frame, wanted);
    QCOMPARE(fitted, scale);
    const QRect placed = MainWindow::placed_geometry(available, frame, fitted);
    QCOMPARE(placed, geometry);
    QCOMPARE(placed.size(), MainWindow::window_size(fitted));
    // the whole window, its frame included, on the screen
    QVERIFY2(available.contains(placed.marginsAdded(frame)), qPrintable(rect_text(placed)));
}

void TestMainWindow::frame_known_after_the_scale_data()
{
    QTest::addColumn<QRect>("available");
    QTest::addColumn<QMargins>("frame");
    QTest::addColumn<QRect>("geometry");

    // Scaled for 960 x 540 before the platform told of a title bar that leaves 508 rows: the frame goes off the top
    // edge, not the status line off the bottom one
    QTest::newRow("a title bar: the bottom edge binds")
        << QRect(0, 0, 960, 540) << QMargins(2, 30, 2, 2) << QRect(148, 23, 665, 517);
    // A frame wide on one side pushes the centred window past the other edge: the window's last column is the area's
    QTest::newRow("a wide left frame: the right edge binds")
        << QRect(0, 0, 667, 600) << QMargins(40, 2, 0, 2) << QRect(2, 42, 665, 517);
    QTest::newRow("a wide left frame on a second screen: the right edge binds")
        << QRect(1920, 100, 667, 600) << QMargins(40, 2, 0, 2) << QRect(1922, 142, 665, 517);
    QTest::newRow("a wide right frame: the left edge binds")
        << QRect(0, 0, 667, 600) << QMargins(0, 2, 40, 2) << QRect(0, 42, 665, 517);
    QTest::newRow("both edges bind") << QRect(10, 20, 660, 510) << QMargins(30, 30, 30, 30) << QRect(10, 20, 665, 517);
}

void TestMainWindow::frame_known_after_the_scale()
{
    QFETCH(QRect, available);
    QFETCH(QMargins, frame);
    QFETCH(QRect, geometry);
    const QRect placed = MainWindow::placed_geometry(available, frame, 1.0);
    QCOMPARE(placed, geometry);
    // the client area, with the status line and the button, on the screen wherever it fits
    if (available.width() >= placed.width())
        QVERIFY2(placed.left() >= available.left() && placed.right() <= available.right(),
                 qPrintable(rect_text(placed)));
    if (available.height() >= placed.height())
        QVERIFY2(placed.top() >= available.top() && placed.bottom() <= available.bottom(),
                 qPrintable(rect_text(placed)));
}

void TestMainWindow::window_on_small_and_scaled_screens_data()
{
    QTest::addColumn<QByteArray>("dpi");
    QTest::addColumn<QByteArray>("screen");
    QTest::addColumn<double>("scale");
    QTest::addColumn<QRect>("expected");
    // The offscreen platform frames a window with 2 of its pixels on each side, and makes that known once the window
    // is shown: 2 window pixels at the scale factors 0.5 to 1.2, 1 at 2.
    QTest::newRow("1600 x 1200: centred, 50 lower")
        << QByteArray(dpi_for_scale_1) << QByteArray(screen_1600x1200) << 1.0 << QRect(468, 392, 665, 517);
    QTest::newRow("800 x 600: centred only")
        << QByteArray(dpi_for_scale_1) << QByteArray(screen_800x600) << 1.0 << QRect(68, 42, 665, 517);
    // scaled down to the height left by the frame
    QTest::newRow("667 x 500") << QByteArray(dpi_for_scale_1) << QByteArray(screen_667x500) << 496.0 / 517
                               << QRect(14, 2, 637, 496);
    QTest::newRow("400 x 300") << QByteArray(dpi_for_scale_1) << QByteArray(screen_400x300) << 298.0 / 517
                               << QRect(9, 1, 383, 298);
    QTest::newRow("scale 1.25 on 800 x 600")
        << QByteArray(dpi_for_scale_1_25) << QByteArray(screen_800x600) << 596.0 / 517 << QRect(17, 2, 766, 596);
}

void TestMainWindow::window_on_small_and_scaled_screens()
{
    QFETCH(QByteArray, dpi);
    QFETCH(QByteArray, screen);
    QFETCH(double, scale);
    QFETCH(QRect, expected);
    std::unique_ptr<QProcess> child(
        run_child({QStringLiteral("--child-placement")}, dpi.constData(), screen.constData()));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitCode(), 0);
    QMap<QString, QString> seen;
    const QStringList lines = output_lines(*child);
    const QString output = lines.join(QLatin1Char('\n'));
    for (const QString& line : lines)
        seen.insert(line.section(QLatin1Char(' '), 0, 0), line.section(QLatin1Char(' '), 1));
    QCOMPARE(seen.value(QStringLiteral("scale")).toDouble(), scale);
    // the texts shrink with the geometry, from the size the screen's resolution gives them
    const double wanted = dpi == dpi_for_scale_1_25 ? 1.25 : 1.0;
    QCOMPARE(seen.value(QStringLiteral("font_scale")).toDouble(), scale / wanted);
    const QRect available = rect_from(seen.value(QStringLiteral("available")));
    const QRect placed = rect_from(seen.value(QStringLiteral("window")));
    QCOMPARE(placed, expected);
    QVERIFY2(available.contains(rect_from(seen.value(QStringLiteral("frame")))), qPrintable(output));
    // what the user needs to go on: the install button, the bar over it, every pixel of the status text
    const QRect button = rect_from(seen.value(QStringLiteral("button")));
    QVERIFY2(placed.contains(button) && available.contains(button), qPrintable(output));
    QCOMPARE(rect_from(seen.value(QStringLiteral("bar"))), button);
    const QRect status = rect_from(seen.value(QStringLiteral("status")));
    QVERIFY2(status.isValid() && placed.contains(status), qPrintable(output));
    QVERIFY2(status.top() > button.bottom(), qPrintable(output));
}

void TestMainWindow::font_sizes_scale_with_the_window_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<double>("factor");
    QTest::addColumn<QString>("scaled");
    const QString status = QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\nConnected to an M4.</span>");
    QTest::newRow("full size") << status << 1.0 << status;
    QTest::newRow("status text") << status << 0.5
                                 << QStringLiteral("<span style=\"color:#000000; font-size:4.50pt\">\nConnected to an "
                                                   "M4.</span>");
    QTest::newRow("several sizes, points and pixels")
        << QStringLiteral("<span style=\"font-size:20pt\"><b style=\"font-size: 12.5px\">a</b></span>") << 0.8
        << QStringLiteral("<span style=\"font-size:16.00pt\"><b style=\"font-size: 10.00px\">a</b></span>");
    // the words of a plain text are not markup
    QTest::newRow("plain text") << QStringLiteral("font-size:9pt is what it says") << 0.5
                                << QStringLiteral("font-size:9pt is what it says");
}

void TestMainWindow::font_sizes_scale_with_the_window()
{
    QFETCH(QString, text);
    QFETCH(double, factor);
    QTEST(scaled_font_sizes(text, factor), "scaled");

    // the status line shows the scaled text and gives back the one it was given
    StatusLine line(QStringLiteral("first"), factor, nullptr);
    line.setText(text);
    QCOMPARE(line.text(), text);
    QCOMPARE(line.shownText(), scaled_font_sizes(text, factor));
}

// The line's text reaches the label that draws it only through the line's own setText(); what a caller does to the line
// as a QWidget (its font, its style sheet, its size) is what its label draws with.
void TestMainWindow::status_line_through_any_pointer()
{
    static_assert(!std::is_base_of_v<QLabel, StatusLine>, "a QLabel's setText() would skip the scaling");
    QWidget parent;
    auto* line = new StatusLine(QStringLiteral("<span style=\"font-size:9pt\">a</span>"), 0.5, &parent);
    const QList<QLabel*> labels = line->findChildren<QLabel*>();
    QCOMPARE(labels.size(), 1);
    const QLabel* label = labels.front();
    QCOMPARE(label->text(), QStringLiteral("<span style=\"font-size:4.50pt\">a</span>"));

    QWidget* widget = line;
    QFont font(QStringLiteral("DejaVu Serif"));
    font.setPixelSize(23);
    widget->setFont(font);
    QCOMPARE(label->font().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(label->font().pixelSize(), 23);
    widget->setStyleSheet(QStringLiteral("QLabel { color : black; }"));
    widget->resize(300, 40);
    widget->move(37, 483);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));
    QCOMPARE(label->geometry(), QRect(0, 0, 300, 40));
    QCOMPARE(label->palette().color(QPalette::WindowText), QColor(Qt::black));
    QCOMPARE(widget->sizeHint(), label->sizeHint());
}

void TestMainWindow::install_button_under_the_bar_takes_no_key()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QVERIFY(QTest::qWaitForWindowExposed(window));
    window->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window));
    InstallButton* button = window->installButton;
    ProgressBar* bar = window->progressBar;
    // as the application wires it: a click starts the write, and the bar over the button
    connect(button, &QPushButton::clicked, bar,
            [bar] { bar->startAutoProgress(QStringLiteral("Upgrading firmware"), 100.0); });
    QSignalSpy clicked(button, &QPushButton::clicked);
    QSignalSpy finished(window, &MainWindow::finished);
    window->enableDownload();

    // through the platform's window, so that the keys go where the focus is
    QWindow* keys = window->windowHandle();
    QTest::keyClick(keys, Qt::Key_Tab);
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    QTest::keyClick(keys, Qt::Key_Space);
    QCOMPARE(clicked.count(), 1);
    QVERIFY(bar->isVisible());

    // the write goes on: the button under the bar has given up the focus and takes no key
    QVERIFY(!button->isEnabled());
    QVERIFY(!button->hasFocus());
    bar->followProgress(40);
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter, Qt::Key_Tab, Qt::Key_Space, Qt::Key_A, Qt::Key_A,
                        Qt::Key_Space}) {
        QTest::keyClick(keys, key);
        QCOMPARE(clicked.count(), 1);
        QCOMPARE(bar->value(), 40);
        QVERIFY(bar->isVisible());
        QVERIFY(!button->isEnabled());
    }
    // the window's own keys still work
    QTest::keyClick(keys, Qt::Key_Escape);
    QCOMPARE(finished.count(), 1);

    // the write failed: the unit goes, the bar with it, and comes back to be written again; the button has the
    // focus again, and Space starts the write
    window->disableDownload();
    bar->hide();
    QVERIFY(!button->isEnabled());
    window->enableDownload();
    QVERIFY(button->isEnabled());
    QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    QTest::keyClick(keys, Qt::Key_Space);
    QCOMPARE(clicked.count(), 2);
    QCOMPARE(bar->value(), 0);
}

void TestMainWindow::accessible_names_and_descriptions()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QAccessibleInterface* main = QAccessible::queryAccessibleInterface(window);
    QVERIFY(main);

    struct Expected
    {
        QWidget* widget;
        QAccessible::Role role;
        QString name;
        QString description_part;
    };
    const Expected expected[] = {
        {window->installButton, QAccessible::Button, QStringLiteral("4. Click here to start upgrade"),
         QStringLiteral("1.4.2")},
        {window->statusLabel, QAccessible::StatusBar,
         QStringLiteral("The USB cable must have a 'Type-C' plug and a 'Type A' plug."), QStringLiteral("unit")},
        {window->progressBar, QAccessible::ProgressBar, QStringLiteral("Progress"), QStringLiteral("write")},
    };
    for (const Expected& e : expected) {
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(e.widget);
        QVERIFY(iface);
        QCOMPARE(iface->role(), e.role);
        QCOMPARE(iface->text(QAccessible::Name), e.name);
        QVERIFY2(iface->text(QAccessible::Description).contains(e.description_part),
                 qPrintable(iface->text(QAccessible::Description)));
        // reached from the window, as assistive technology walks it
        QVERIFY(main->indexOfChild(iface) >= 0);
        QCOMPARE(iface->parent()->object(), static_cast<QObject*>(window));
    }

    // the name follows what is shown
    window->statusLabel->setText(settings.gui.text(QStringLiteral("status_devRev")).arg("M4", "1.3.0"));
    QCOMPARE(QAccessible::queryAccessibleInterface(window->statusLabel)->text(QAccessible::Name),
             QStringLiteral("Connected to an M4 with firmware version 1.3.0"));
    window->progressBar->startAutoProgress(QStringLiteral("Upgrading firmware"), 100.0);
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(window->progressBar);
    QCOMPARE(bar->text(QAccessible::Name), QStringLiteral("Upgrading firmware"));
    window->progressBar->followProgress(40);
    QVERIFY(bar->valueInterface());
    QCOMPARE(bar->valueInterface()->currentValue().toInt(), 40);
    QCOMPARE(bar->valueInterface()->maximumValue().toInt(), 100);
}

namespace {

struct Told
{
    QAccessible::Event type;
    QObject* object;
    QString name;
    QVariant value;
    bool disabled;
};
std::vector<Told> told;

void record(QAccessibleEvent* event)
{
    QAccessibleInterface* iface = event->accessibleInterface();
    Told t{event->type(), event->object(), iface ? iface->text(QAccessible::Name) : QString(), QVariant(),
           iface && iface->state().disabled};
    if (event->type() == QAccessible::ValueChanged)
        t.value = static_cast<QAccessibleValueChangeEvent*>(event)->value();
    told.push_back(t);
}

// What was told of an object since the mark, of one kind.
std::vector<Told> told_of(size_t mark, QObject* object, QAccessible::Event type)
{
    std::vector<Told> found;
    for (size_t i = mark; i < told.size(); ++i) {
        if (told[i].object == object && told[i].type == type)
            found.push_back(told[i]);
    }
    return found;
}

} // namespace

void TestMainWindow::changes_are_told_to_assistive_technology()
{
    window = MainWindow_factory(&settings, nullptr, false);
    told.clear();
    // As a screen reader does when it starts: changes are told only while the platform's accessibility is active
    QPlatformAccessibility* platform = QGuiApplicationPrivate::platformIntegration()->accessibility();
    QVERIFY(platform);
    QAccessible::installUpdateHandler(record);
    platform->setActive(true);
    QVERIFY(QAccessible::isActive());
    const auto restore = qScopeGuard([platform] {
        platform->setActive(false);
        QAccessible::installUpdateHandler(nullptr);
    });
    StatusLine* status = window->statusLabel;
    ProgressBar* bar = window->progressBar;

    // a new status text is told once, with the name it reads; the same text again is not news
    size_t mark = told.size();
    status->setText(settings.gui.text(QStringLiteral("status_devConn")).arg("M4"));
    std::vector<Told> names = told_of(mark, status, QAccessible::NameChanged);
    QCOMPARE(names.size(), size_t(1));
    QCOMPARE(names[0].name, QStringLiteral("Connected to an M4."));
    mark = told.size();
    status->setText(settings.gui.text(QStringLiteral("status_devConn")).arg("M4"));
    QVERIFY(told_of(mark, status, QAccessible::NameChanged).empty());

    // the write starts: the bar is named after it and covers the button, which is told unavailable
    window->enableDownload();
    mark = told.size();
    bar->startAutoProgress(QStringLiteral("Upgrading firmware"), 100.0);
    names = told_of(mark, bar, QAccessible::NameChanged);
    QVERIFY(!names.empty());
    QCOMPARE(names.back().name, QStringLiteral("Upgrading firmware"));
    const std::vector<Told> states = told_of(mark, window->installButton, QAccessible::StateChanged);
    QVERIFY(!states.empty());
    QVERIFY(states.back().disabled);

    // its progress, and its end
    mark = told.size();
    bar->followProgress(40);
    const std::vector<Told> values = told_of(mark, bar, QAccessible::ValueChanged);
    QCOMPARE(values.size(), size_t(1));
    QCOMPARE(values[0].value.toInt(), 40);
    mark = told.size();
    bar->showMatch();
    names = told_of(mark, bar, QAccessible::NameChanged);
    QCOMPARE(names.size(), size_t(1));
    QCOMPARE(names[0].name, QStringLiteral("Done. Disconnect USB cable."));

    // hidden, it has its own name, and a text it does not show is never read out
    mark = told.size();
    bar->hideIdle();
    QCOMPARE(bar->format(), QStringLiteral("This text should not be visible!"));
    QCOMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name), ProgressBar::own_name());
    for (const Told& t : told_of(mark, bar, QAccessible::NameChanged))
        QVERIFY2(t.name == ProgressBar::own_name(), qPrintable(t.name));
    // hidden again, nothing new to tell
    mark = told.size();
    bar->hide();
    QVERIFY(told_of(mark, bar, QAccessible::NameChanged).empty());
    // shown again, it is named by the text it shows
    bar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5);
    QCOMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name),
             QStringLiteral("Uploading & verifying"));

    // a text set through QProgressBar itself is named, and told, once it is drawn
    QVERIFY(QTest::qWaitForWindowExposed(window));
    mark = told.size();
    QProgressBar* plain = bar;
    plain->setFormat(QStringLiteral("Writing again"));
    QTRY_COMPARE(QAccessible::queryAccessibleInterface(bar)->text(QAccessible::Name), QStringLiteral("Writing again"));
    names = told_of(mark, bar, QAccessible::NameChanged);
    QCOMPARE(names.size(), size_t(1));
    QCOMPARE(names[0].name, QStringLiteral("Writing again"));
}

// What the status line shows of a unit's words: its revision is filled into the layout's texts as data, markup
// shown as written, control characters as \uXXXX, never rendered, loaded or acted on.
void TestMainWindow::unit_words_are_shown_as_data_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QString>("shown");

    const QString devRev = settings.gui.text(QStringLiteral("status_devRev"));
    const QString connected = QStringLiteral("Connected to an M4 with firmware version ");
    QTest::newRow("plain revision") << devRev << QStringList{"M4", "1.3.0"} << connected + "1.3.0";
    QTest::newRow("picture") << devRev << QStringList{"M4", "<img src=\"x.png\" width=900>"}
                             << connected + "<img src=\"x.png\" width=900>";
    QTest::newRow("heading") << devRev << QStringList{"M4", "<h1>9.9.9</h1>"} << connected + "<h1>9.9.9</h1>";
    QTest::newRow("entity") << devRev << QStringList{"M4", "&lt;b&gt;&#27;"} << connected + "&lt;b&gt;&#27;";
    QTest::newRow("terminal escape sequences") << devRev << QStringList{"M4", "\x1b]0;title\x07\x1b[2J1.3"}
                                               << connected + "\\u001B]0;title\\u0007\\u001B[2J1.3";
    QTest::newRow("line breaks and a tab")
        << devRev << QStringList{"M4", "1.3\n.0\r\t"} << connected + "1.3\\u000A.0\\u000D\\u0009";
    QTest::newRow("direction override, zero width, line separator")
        << devRev << QStringList{"M4", QString::fromUtf8("\u202e0.3.1\u200b\u2028")}
        << connected + "\\u202E0.3.1\\u200B\\u2028";
    QTest::newRow("format character beyond 16 bits")
        << devRev << QStringList{"M4", QString::fromUtf8("1\U000E0001")} << connected + "1\\U000E0001";
    // what the decoder makes of bytes that are not UTF-8: replacement characters, shown as they are
    QTest::newRow("invalid UTF-8") << devRev << QStringList{"M4", QString::fromUtf8("1.\xff\xfe\xc3")}
                                   << connected + QString::fromUtf8("1.\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    QTest::newRow("a placeholder in a value stays")
        << devRev << QStringList{"%2", "1.3.0"} << "Connected to an %2 with firmware version 1.3.0";
    QTest::newRow("a value in a plain text")
        << QStringLiteral("Version %1.") << QStringList{"<b>2</b>"} << "Version <b>2</b>.";
}

void TestMainWindow::unit_words_are_shown_as_data()
{
    QFETCH(QString, text);
    QFETCH(QStringList, values);
    QFETCH(QString, shown);

    QLabel label;
    label.setText(Settings::fill_in(text, values));
    QVERIFY(Qt::mightBeRichText(label.text()));
    // What the label draws: the document it renders, as text, line breaks and pictures included.
    QTextDocument document;
    document.setHtml(label.text());
    QCOMPARE(document.toPlainText().simplified(), shown);
    QVERIFY(!document.toPlainText().contains(QChar::ObjectReplacementCharacter));
    // one block, in the layout's own style: nothing the value said became a heading
    QCOMPARE(document.blockCount(), 1);
    QCOMPARE(document.begin().blockFormat().headingLevel(), 0);
}

// The firmware the tool carries is a build input, yet its words take the same way into the heading labels.
void TestMainWindow::embedded_firmware_words_are_shown_as_data()
{
    settings.desired_FW_revision = QStringLiteral("<img src=\"x.png\" width=900>\x1b[2J");
    window = MainWindow_factory(&settings, nullptr, false);
    QLabel* version = label_containing(window, QStringLiteral("Firmware version:"));
    QVERIFY(version);
    QTextDocument document;
    document.setHtml(version->text());
    QCOMPARE(document.toPlainText().simplified(),
             QStringLiteral("Firmware version: <img src=\"x.png\" width=900>\\u001B[2J"));
}

int main(int argc, char** argv)
{
    const QStringList args = [&] {
        QStringList list;
        for (int i = 1; i < argc; ++i)
            list << QString::fromLocal8Bit(argv[i]);
        return list;
    }();
    if (!args.isEmpty() && args[0].startsWith(QLatin1String("--child-"))) {
        if (args[0] == QLatin1String("--child-scaled-geometry") && args.size() == 1)
            prepare_screen_scaling();
        QApplication app(argc, argv);
        if (args[0] == QLatin1String("--child-scaled-geometry"))
            return child_scaled_geometry();
        if (args[0] == QLatin1String("--child-fatal") && args.size() == 2)
            return child_fatal(args[1]);
        if (args[0] == QLatin1String("--child-geometry"))
            return child_geometry();
        if (args[0] == QLatin1String("--child-status-band"))
            return child_status_band();
        if (args[0] == QLatin1String("--child-placement"))
            return child_placement();
        return 2;
    }
    // The geometry numbers below hold for a 96 dpi screen of 800 x 600
    qputenv("QT_FONT_DPI", dpi_for_scale_1);
    qunsetenv("QT_SCALE_FACTOR");
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
