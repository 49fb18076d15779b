#include "gui/circle.h"
#include "gui/fonts.h"
#include "gui/install_button.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

#include <QApplication>
#include <QLabel>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTextStream>
#include <QtTest>

#include <cstdio>

Q_DECLARE_METATYPE(Qt::Key)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)

namespace {

// The logical resolutions at which the main window's scale is 1.0 and 1.25 on this platform.
const char* const dpi_for_scale_1 = "96";
const char* const dpi_for_scale_1_25 = "120";

Settings::Settings shipped_settings()
{
    Settings::Settings s;
    s.gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    s.desired_FW_name = QStringLiteral("Jade");
    s.desired_FW_type = Device::Type::JADE;
    s.desired_FW_revision = QStringLiteral("1.4.2");
    return s;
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

// The rows of the status line's light band, and of the text on it, for each status text; as the program shows them:
// in its own font, over the picture stretched across the window.
int child_status_band()
{
    support::setup_fonts();
    const Settings::Settings s = shipped_settings();
    MainWindow* w = MainWindow_factory(&s, nullptr, false);
    QLabel* status = w->statusLabel;
    const QRect box = status->geometry();
    status->hide();
    const QImage bare = w->grab().toImage();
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
    const QStringList texts{
        s.gui.text(QStringLiteral("status_noDev")),
        s.gui.text(QStringLiteral("status_devConn")).arg(QStringLiteral("M4")),
        s.gui.text(QStringLiteral("status_devRev")).arg(QStringLiteral("M4"), QStringLiteral("1.4.2")),
        s.gui.text(QStringLiteral("status_devRevUnknown")).arg(QStringLiteral("Stu-40"))};
    for (const QString& text : texts) {
        status->setText(text);
        const QImage shown = w->grab().toImage();
        int ink_top = -1;
        int ink_bottom = -1;
        for (int y = 0; y < shown.height(); ++y) {
            for (int x = box.left(); x <= box.right() && x < shown.width(); ++x) {
                if (shown.pixel(x, y) != bare.pixel(x, y)) {
                    if (ink_top < 0)
                        ink_top = y;
                    ink_bottom = y;
                    break;
                }
            }
        }
        out << "band " << band_top << " " << band_bottom << " ink " << ink_top << " " << ink_bottom << "\n";
    }
    out.flush();
    delete w;
    return 0;
}

QProcess* run_child(const QStringList& arguments, const char* dpi)
{
    auto* child = new QProcess;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_FONT_DPI"), QString::fromLatin1(dpi));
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
    QTest::addColumn<int>("platform");
    QTest::addColumn<double>("dpi");
    QTest::addColumn<double>("scale");
    QTest::newRow("Linux 96") << int(support_misc::Platform::Linux) << 96.0 << 1.0;
    QTest::newRow("Linux 120") << int(support_misc::Platform::Linux) << 120.0 << 1.25;
    QTest::newRow("Linux 144") << int(support_misc::Platform::Linux) << 144.0 << 1.5;
    QTest::newRow("windows 120") << int(support_misc::Platform::windows) << 120.0 << 1.25;
    QTest::newRow("macOS ignores the resolution") << int(support_misc::Platform::macOS) << 144.0 << 1.0;
}

void TestMainWindow::scale_computation()
{
    QFETCH(int, platform);
    QFETCH(double, dpi);
    QTEST(MainWindow::scale_for(support_misc::Platform(platform), dpi), "scale");
}

void TestMainWindow::window_at_scale_1()
{
    window = MainWindow_factory(&settings, nullptr, false);
    QCOMPARE(window->scale, 1.0);
    QVERIFY(window->isVisible());
    QCOMPARE(window->size(), QSize(665, 517));
    QCOMPARE(window->minimumSize(), QSize(665, 517));
    QCOMPARE(window->maximumSize(), QSize(665, 517));

    // Centred on the default screen, then 50 pixels lower
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QRect g = window->geometry().translated(0, -50);
    QVERIFY2(qAbs((g.left() - screen.left()) - (screen.right() - g.right())) <= 1, qPrintable(rect_text(g)));
    QVERIFY2(qAbs((g.top() - screen.top()) - (screen.bottom() - g.bottom())) <= 1, qPrintable(rect_text(g)));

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
    QCOMPARE(texts.size(), 7); // 2, 4, 5, 7a, 7b, 9, status_noDev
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

void TestMainWindow::geometry_at_scale_1_25()
{
    std::unique_ptr<QProcess> child(run_child({QStringLiteral("--child-geometry")}, dpi_for_scale_1_25));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    const QStringList lines =
        QString::fromUtf8(child->readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QStringList expected{
        QStringLiteral("scale 1.25"),
        QStringLiteral("window 831 646 fixed 831 831 646 646"),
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
    QCOMPARE(window->statusLabel, label_containing(window, QStringLiteral("second status")));

    QCOMPARE(label_containing(window, QStringLiteral("a much longer"))->width(), 228);
    QCOMPARE(label_containing(window, QStringLiteral("dark"))->styleSheet(),
             QStringLiteral("QLabel { background-color : rgba(0,0,0,0%); color : black; }"));

    QLabel* serif = label_containing(window, QStringLiteral("face"));
    QCOMPARE(serif->font().family(), QStringLiteral("DejaVu Serif"));
    QCOMPARE(serif->font().bold(), false);
    QCOMPARE(serif->font().italic(), false);

    QLabel* sized = label_containing(window, QStringLiteral("big"));
    const int expected_pixels = int(30 * QGuiApplication::primaryScreen()->physicalDotsPerInch() / 110.0);
    QCOMPARE(sized->font().pixelSize(), expected_pixels);
    QCOMPARE(sized->height(), QFontMetrics(sized->font()).height());

    // Labels without text are never made
    QCOMPARE(window->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly).size(), 6);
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
    QTest::newRow("scale 1") << QByteArray(dpi_for_scale_1);
    QTest::newRow("scale 1.25") << QByteArray(dpi_for_scale_1_25);
}

void TestMainWindow::status_text_fits_its_band()
{
    QFETCH(QByteArray, dpi);
    std::unique_ptr<QProcess> child(run_child({QStringLiteral("--child-status-band")}, dpi.constData()));
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitCode(), 0);
    const QStringList lines = QString::fromLocal8Bit(child->readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
    QCOMPARE(lines.size(), 4);
    for (const QString& line : lines) {
        // "band <top> <bottom> ink <top> <bottom>", rows of the window
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 6);
        const int band_top = f[1].toInt(), band_bottom = f[2].toInt(), ink_top = f[4].toInt(),
                  ink_bottom = f[5].toInt();
        QVERIFY2(band_top > 0 && ink_top > 0, qPrintable(line));
        // the text, descenders included, lies on the light band with rows to spare on both sides
        QVERIFY2(ink_top - band_top >= 3, qPrintable(line));
        QVERIFY2(band_bottom - ink_bottom >= 3, qPrintable(line));
    }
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
        QApplication app(argc, argv);
        if (args[0] == QLatin1String("--child-fatal") && args.size() == 2)
            return child_fatal(args[1]);
        if (args[0] == QLatin1String("--child-geometry"))
            return child_geometry();
        if (args[0] == QLatin1String("--child-status-band"))
            return child_status_band();
        return 2;
    }
    // The geometry numbers below hold for a 96 dpi screen
    qputenv("QT_FONT_DPI", dpi_for_scale_1);
    QApplication app(argc, argv);
    TestMainWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_main_window.moc"
