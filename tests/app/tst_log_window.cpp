#include "app/log_window.h"
#include "app/log_window_dialog.h"
#include "app/process_objects.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextStream>
#include <QThread>
#include <QTimer>
#include <QtTest>

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include <sys/resource.h>

namespace {

// Runs `handle` on the next modal dialog of type T, once the event loop of a modal exec() is running.
template<class T> QTimer* when_modal(std::function<void(T*)> handle)
{
    auto* timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, [timer, handle] {
        if (T* w = qobject_cast<T*>(QApplication::activeModalWidget())) {
            timer->stop();
            timer->deleteLater();
            handle(w);
        }
    });
    timer->start();
    return timer;
}

void print_dialog_text(const LogWindow& window)
{
    QTextStream out(stdout);
    out << window.dialog->browser->toPlainText();
    out.flush();
}

// Child modes: their standard error is compared whole by the tests below.

int child_levels()
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(logWindowMessageHandler);
    qDebug() << "tracing" << 3;
    qWarning() << "odd";
    qCritical("bad %d", 7);
    qInfo() << "abc";
    qInfo("%s", "<b>markup</b> & \"quotes\"");
    // Levels outside the table write nothing
    logWindowMessageHandler(QtMsgType(5), QMessageLogContext(), QStringLiteral("unknown level"));
    logWindowMessageHandler(QtInfoMsg, QMessageLogContext("file.cpp", 12, "void f()", "cat"),
                            QStringLiteral("with context"));
    qInstallMessageHandler(nullptr);
    print_dialog_text(window);
    return 0;
}

int child_fatal()
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(logWindowMessageHandler);
    qFatal("the end");
    return 0;
}

// A fatal message on another thread cannot wait for the GUI thread: the process aborts when the handler returns.
int child_thread_fatal()
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(logWindowMessageHandler);
    std::unique_ptr<QThread> worker(QThread::create([] { qFatal("worker end"); }));
    worker->start();
    worker->wait();
    return 0;
}

// The worker logs while the GUI thread waits for it, so every message must be queued; the context's strings live
// in a buffer that is overwritten right after each call.
int child_thread()
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(logWindowMessageHandler);
    std::unique_ptr<QThread> worker(QThread::create([] {
        std::string file;
        std::string function;
        for (int i = 0; i < 100; ++i) {
            file = "worker-" + std::to_string(i) + ".cpp";
            function = "step " + std::to_string(i);
            QMessageLogger(file.c_str(), i, function.c_str()).info("message %d", i);
            file.assign(file.size(), 'X');
            function.assign(function.size(), 'X');
        }
    }));
    worker->start();
    worker->wait();
    const bool queued = window.dialog->browser->toPlainText().isEmpty();
    QCoreApplication::processEvents();
    qInstallMessageHandler(nullptr);
    print_dialog_text(window);
    return queued ? 0 : 3;
}

// Saves a log larger than the process may write: the disk is full, as far as the write can tell.
int child_save_cut_short(const QString& path)
{
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 64;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 4;
    LogWindow window;
    for (int i = 0; i < 200; ++i)
        window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("line %1 of a long log").arg(i));
    bool box_shown = false;
    when_modal<QFileDialog>([&](QFileDialog* d) {
        when_modal<QMessageBox>([&](QMessageBox* box) {
            box_shown = box->windowTitle() == QLatin1String("Error");
            box->button(QMessageBox::Ok)->click();
        });
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
    window.dialog->save_button->click();
    QTextStream out(stdout);
    out << (box_shown ? "error box shown" : "no error box");
    return 0;
}

struct ChildResult
{
    QProcess::ExitStatus status;
    int code;
    QString out;
    QString err;
};

ChildResult run_child(const QString& mode, const QStringList& more = {})
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Qt warns about a missing runtime directory before any handler is installed; give it one
    QTemporaryDir runtime;
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList{mode} + more);
    child.waitForFinished(60000);
    return {child.exitStatus(), child.exitCode(), QString::fromLocal8Bit(child.readAllStandardOutput()),
            QString::fromLocal8Bit(child.readAllStandardError())};
}

} // namespace

class TestLogWindow : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void dialog_layout();
    void levels_in_dialog_and_on_stderr();
    void fatal_writes_both_lines_then_aborts_data();
    void fatal_writes_both_lines_then_aborts();
    void dialog_lines_data();
    void dialog_lines();
    void markup_is_shown_as_text();
    void messages_from_another_thread_keep_their_order();
    void queued_messages_reach_the_dialog_in_process();
    void handler_without_log_window_drops();
    void save_writes_the_plain_text();
    void save_cancelled_writes_nothing();
    void save_to_unwritable_path_shows_error();
    void closing_hides_and_keeps_content();
    void escape_is_ignored();
    void toggle_places_dialog_at_main_window_edge();
    void toggle_keeps_dialog_on_the_screen_data();
    void toggle_keeps_dialog_on_the_screen();
    void opens_at_the_newest_line_and_follows();
    void fixed_width_font();
    void save_to_a_full_device_shows_error();
    void save_cut_short_leaves_no_file();

private:
    std::unique_ptr<LogWindow> window;
};

void TestLogWindow::init()
{
    window = std::make_unique<LogWindow>();
    logWindow = window.get();
}

void TestLogWindow::cleanup()
{
    qInstallMessageHandler(nullptr);
    window.reset();
}

void TestLogWindow::dialog_layout()
{
    LogWindowDialog* d = window->dialog;
    QVERIFY(d);
    QVERIFY(!d->parent());
    QVERIFY(!d->isVisible());
    QCOMPARE(d->size(), QSize(600, 400));
    QVERIFY(d->windowTitle().isEmpty());
    QVERIFY(d->browser->isReadOnly());
    QCOMPARE(d->clear_button->text(), QStringLiteral("clear"));
    QCOMPARE(d->save_button->text(), QStringLiteral("save output"));
    QCOMPARE(d->hide_button->text(), QStringLiteral("hide log"));
    for (QWidget* w : {static_cast<QWidget*>(d->browser), static_cast<QWidget*>(d->clear_button)})
        QCOMPARE(w->parentWidget(), d);

    d->show();
    // The buttons sit in a row below the browser, pushed to the right edge
    QVERIFY(d->clear_button->geometry().top() > d->browser->geometry().bottom());
    QVERIFY(d->clear_button->x() < d->save_button->x() && d->save_button->x() < d->hide_button->x());
    QVERIFY(d->clear_button->x() > d->width() / 2);
    QCOMPARE(d->hide_button->geometry().right(), d->browser->geometry().right());
}

void TestLogWindow::levels_in_dialog_and_on_stderr()
{
    const ChildResult r = run_child(QStringLiteral("--child-levels"));
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, 0);
    QCOMPARE(r.err, QStringLiteral("Debug: tracing 3 ((null):0, (null))\n"
                                   "Warning: odd ((null):0, (null))\n"
                                   "Critical: bad 7 ((null):0, (null))\n"
                                   "Info: abc ((null):0, (null))\n"
                                   "Info: <b>markup</b> & \"quotes\" ((null):0, (null))\n"
                                   "Info: with context (file.cpp:12, void f())\n"));
    QCOMPARE(r.out, QStringLiteral("Debug: tracing 3\n"
                                   "Warning: odd\n"
                                   "CRITICAL: bad 7\n"
                                   "abc\n"
                                   "<b>markup</b> & \"quotes\"\n"
                                   "with context"));
}

void TestLogWindow::fatal_writes_both_lines_then_aborts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("err");
    QTest::newRow("GUI thread") << "--child-fatal"
                                << "Fatal: the end ((null):0, (null))\n";
    QTest::newRow("worker thread") << "--child-thread-fatal"
                                   << "Fatal: worker end ((null):0, (null))\n";
}

void TestLogWindow::fatal_writes_both_lines_then_aborts()
{
    QFETCH(QString, mode);
    const ChildResult r = run_child(mode);
    QCOMPARE(r.status, QProcess::CrashExit);
    QTEST(r.err, "err");
}

void TestLogWindow::dialog_lines_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");
    QTest::newRow("debug") << int(QtDebugMsg) << "Debug: text";
    QTest::newRow("warning") << int(QtWarningMsg) << "Warning: text";
    QTest::newRow("critical") << int(QtCriticalMsg) << "CRITICAL: text";
    QTest::newRow("info") << int(QtInfoMsg) << "text";
}

void TestLogWindow::dialog_lines()
{
    QFETCH(int, type);
    window->outputMessage(QtMsgType(type), QMessageLogContext(), QStringLiteral("text"));
    QTEST(window->dialog->browser->toPlainText(), "line");
    // Each message is a paragraph of its own
    window->outputMessage(QtMsgType(type), QMessageLogContext(), QStringLiteral("text"));
    QCOMPARE(window->dialog->browser->document()->blockCount(), 2);
}

void TestLogWindow::markup_is_shown_as_text()
{
    const QStringList messages{
        QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\nConnected to an M4.</span>"),
        QStringLiteral("<b>bold</b> & <i>italic</i> &amp; &lt;"),
        QStringLiteral("Found DFU: [0483:df11] name=\"@Internal Flash  /0x08000000/04*016Kg\""),
        QStringLiteral("   indented\n\ttabbed"),
        QStringLiteral("<img src=\"x.png\">"),
    };
    for (const QString& m : messages)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), m);
    QCOMPARE(window->dialog->browser->toPlainText(), messages.join(QLatin1Char('\n')));
    // Nothing was turned into formatting
    const QString html = window->dialog->browser->toHtml();
    QVERIFY(!html.contains(QStringLiteral("font-weight:600")));
    QVERIFY(!html.contains(QStringLiteral("<img")));
}

void TestLogWindow::messages_from_another_thread_keep_their_order()
{
    const ChildResult r = run_child(QStringLiteral("--child-thread"));
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, 0); // nothing reached the dialog while the GUI thread was blocked
    QStringList dialog;
    QString err;
    for (int i = 0; i < 100; ++i) {
        dialog << QStringLiteral("message %1").arg(i);
        err += QStringLiteral("Info: message %1 (worker-%1.cpp:%1, step %1)\n").arg(i);
    }
    QCOMPARE(r.out, dialog.join(QLatin1Char('\n')));
    QCOMPARE(r.err, err);
}

void TestLogWindow::queued_messages_reach_the_dialog_in_process()
{
    qInstallMessageHandler(logWindowMessageHandler);
    std::unique_ptr<QThread> worker(QThread::create([] {
        for (int i = 0; i < 20; ++i)
            qWarning("from worker %d", i);
    }));
    worker->start();
    QVERIFY(worker->wait(30000));
    QTRY_COMPARE(window->dialog->browser->document()->blockCount(), 20);
    qInstallMessageHandler(nullptr);
    const QStringList lines = window->dialog->browser->toPlainText().split(QLatin1Char('\n'));
    for (int i = 0; i < 20; ++i)
        QCOMPARE(lines[i], QStringLiteral("Warning: from worker %1").arg(i));
}

void TestLogWindow::handler_without_log_window_drops()
{
    logWindow = nullptr;
    logWindowMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("dropped"));
    QVERIFY(window->dialog->browser->toPlainText().isEmpty());

    // A destroyed log window clears the guarded pointer
    logWindow = window.get();
    window.reset();
    QVERIFY(!logWindow);
    logWindowMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("dropped"));
}

void TestLogWindow::save_writes_the_plain_text()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("<b>first</b>"));
    window->outputMessage(QtWarningMsg, QMessageLogContext(), QStringLiteral("second & \u00e9"));
    window->dialog->show();

    QString caption;
    QStringList filters;
    QString proposed;
    when_modal<QFileDialog>([&](QFileDialog* d) {
        caption = d->windowTitle();
        filters = d->nameFilters();
        proposed = QDir(d->directory()).filePath(d->selectedFiles().value(0).section(QLatin1Char('/'), -1));
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
    window->dialog->save_button->click();

    QCOMPARE(caption, QStringLiteral("Save Log Output"));
    QCOMPARE(filters, QStringList({QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")}));
    QCOMPARE(proposed, QDir::home().filePath(QStringLiteral("logfile.txt")));
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString saved = QTextStream(&file).readAll();
    QCOMPARE(saved, QStringLiteral("<b>first</b>\nWarning: second & \u00e9"));
    QCOMPARE(saved, window->dialog->browser->toPlainText());

    // Saving again replaces the file's content
    window->dialog->clear_button->click();
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("only"));
    when_modal<QFileDialog>([&](QFileDialog* d) {
        d->setOption(QFileDialog::DontConfirmOverwrite);
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
    window->dialog->save_button->click();
    file.close();
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()), QStringLiteral("only"));
}

void TestLogWindow::save_cancelled_writes_nothing()
{
    QTemporaryDir dir;
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("kept"));
    bool box = false;
    when_modal<QFileDialog>([&](QFileDialog* d) {
        d->selectFile(dir.filePath(QStringLiteral("not-written.txt")));
        d->reject();
        // Anything modal that follows would be an error box
        QTimer::singleShot(0, [&box] { box = QApplication::activeModalWidget() != nullptr; });
    });
    window->dialog->save_button->click();
    QCoreApplication::processEvents();
    QVERIFY(!box);
    QVERIFY(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).isEmpty());
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("kept"));
}

void TestLogWindow::save_to_unwritable_path_shows_error()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString locked = dir.filePath(QStringLiteral("locked"));
    QVERIFY(QDir().mkdir(locked));
    QVERIFY(QFile::setPermissions(locked, QFile::ReadOwner | QFile::ExeOwner));
    QString path = QDir(locked).filePath(QStringLiteral("log.txt"));
    {
        // The super-user writes into read-only directories; /proc takes no new files from anyone.
        QFile probe(path);
        if (probe.open(QIODevice::WriteOnly)) {
            probe.remove();
            path = QStringLiteral("/proc/quorvel-log-%1.txt").arg(QCoreApplication::applicationPid());
        }
    }
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("unchanged"));

    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    QWidget* box_parent = nullptr;
    when_modal<QFileDialog>([&](QFileDialog* d) {
        when_modal<QMessageBox>([&](QMessageBox* box) {
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            box_parent = box->parentWidget();
            box->button(QMessageBox::Ok)->click();
        });
        d->selectFile(path);
        static_cast<QDialog*>(d)->accept();
    });
    window->dialog->save_button->click();

    QFile::setPermissions(locked, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QCOMPARE(title, QStringLiteral("Error"));
    QCOMPARE(text, QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log output could "
                                  "<b>not</b> be saved!</nobr>")
                       .arg(path));
    QCOMPARE(icon, QMessageBox::Warning);
    QCOMPARE(buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(box_parent, window->dialog);
    QVERIFY(!QFile::exists(path));
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("unchanged"));
}

void TestLogWindow::closing_hides_and_keeps_content()
{
    QPointer<LogWindowDialog> d = window->dialog;
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("content"));
    d->show();
    QVERIFY(d->close());
    QCoreApplication::processEvents();
    QVERIFY(d);
    QVERIFY(!d->isVisible());
    QCOMPARE(d->browser->toPlainText(), QStringLiteral("content"));

    d->show();
    d->hide_button->click();
    QVERIFY(!d->isVisible());
    QCOMPARE(d->browser->toPlainText(), QStringLiteral("content"));

    d->clear_button->click();
    QVERIFY(d->browser->toPlainText().isEmpty());
}

void TestLogWindow::escape_is_ignored()
{
    LogWindowDialog* d = window->dialog;
    d->show();
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QTest::keyClick(d, Qt::Key_Escape);
    QVERIFY(d->isVisible());
    QSignalSpy clicked(d->clear_button, &QPushButton::clicked);
    QTest::keyClick(d, Qt::Key_Return); // no default button to press
    QVERIFY(d->isVisible());
    QCOMPARE(clicked.count(), 0);
}

void TestLogWindow::toggle_places_dialog_at_main_window_edge()
{
    // A screen with room for both windows side by side
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QMainWindow main;
    main.setGeometry(area.left() + 10, area.top() + 20, 100, 80);
    main.show();
    LogWindowDialog* d = window->dialog;
    d->resize(qMin(600, area.width() / 2), qMin(400, area.height() / 2));
    const QSize size = d->size();
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("stays"));

    window->toggle_visibility(&main);
    QVERIFY(d->isVisible());
    QCOMPARE(d->geometry(), QRect(main.geometry().topRight(), size));

    window->toggle_visibility(&main);
    QVERIFY(!d->isVisible());

    // After the user moved both windows, the next toggle follows the main window again
    main.setGeometry(area.left() + 30, area.top() + 40, 100, 80);
    d->show();
    d->setGeometry(area.left() + 200, area.top() + 150, size.width(), size.height());
    d->close();
    window->toggle_visibility(&main);
    QVERIFY(d->isVisible());
    QCOMPARE(d->geometry(), QRect(main.geometry().topRight(), size));
    QCOMPARE(d->browser->toPlainText(), QStringLiteral("stays"));
}

void TestLogWindow::toggle_keeps_dialog_on_the_screen_data()
{
    // The main window's place, relative to the available area's corners
    QTest::addColumn<QPoint>("from_top_left");
    QTest::addColumn<bool>("from_right");
    QTest::addColumn<bool>("from_bottom");
    QTest::newRow("at the right edge") << QPoint(150, 40) << true << false;
    QTest::newRow("in the lower right corner") << QPoint(150, 60) << true << true;
}

void TestLogWindow::toggle_keeps_dialog_on_the_screen()
{
    QFETCH(QPoint, from_top_left);
    QFETCH(bool, from_right);
    QFETCH(bool, from_bottom);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QMainWindow main;
    main.resize(665, 517);
    const int x = from_right ? area.right() - from_top_left.x() - main.width() : area.left() + from_top_left.x();
    const int y = from_bottom ? area.bottom() - from_top_left.y() - main.height() : area.top() + from_top_left.y();
    main.setGeometry(x, y, 665, 517);
    main.show();
    LogWindowDialog* d = window->dialog;
    const QSize size = d->size();

    window->toggle_visibility(&main);
    QVERIFY(d->isVisible());
    QVERIFY2(area.contains(d->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                               .arg(d->x())
                                                               .arg(d->y())
                                                               .arg(d->width())
                                                               .arg(d->height())
                                                               .arg(area.width())
                                                               .arg(area.height())));
    QCOMPARE(d->size(), size);
    // as near to the main window's right edge as the screen allows
    const int frame_right = d->frameGeometry().right() - d->geometry().right();
    QCOMPARE(d->geometry().right(), qMin(main.geometry().right() + size.width() - 1, area.right() - frame_right));
}

void TestLogWindow::opens_at_the_newest_line_and_follows()
{
    LogWindowDialog* d = window->dialog;
    QScrollBar* bar = d->browser->verticalScrollBar();
    // a whole upgrade's worth of lines while the dialog is hidden
    for (int i = 0; i < 500; ++i)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("line %1").arg(i));
    QMainWindow main;
    main.setGeometry(0, 0, 100, 80);
    main.show();
    window->toggle_visibility(&main);
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());
    // the newest line is the one in view
    const QRect view = d->browser->viewport()->rect();
    QTextCursor last(d->browser->document()->lastBlock());
    QVERIFY(view.contains(d->browser->cursorRect(last)));

    // at the end, new lines are followed
    for (int i = 0; i < 100; ++i)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("more %1").arg(i));
    QTRY_VERIFY(view.contains(d->browser->cursorRect(QTextCursor(d->browser->document()->lastBlock()))));
    QTRY_COMPARE(bar->value(), bar->maximum());

    // scrolled up, the view stays where the user put it
    bar->setValue(bar->maximum() / 3);
    const int kept = bar->value();
    for (int i = 0; i < 100; ++i)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("later %1").arg(i));
    QCoreApplication::processEvents();
    // a wait in which nothing may happen
    QTest::qWait(100);
    QCOMPARE(bar->value(), kept);
    QVERIFY(bar->maximum() > kept);

    // scrolled back to the end, it follows again; hidden and shown again, it opens at the end
    bar->setValue(bar->maximum());
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("follows"));
    QTRY_COMPARE(bar->value(), bar->maximum());
    bar->setValue(0);
    window->toggle_visibility(&main);
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("while hidden"));
    window->toggle_visibility(&main);
    QTRY_COMPARE(bar->value(), bar->maximum());
    QVERIFY(bar->value() > 0);
}

void TestLogWindow::fixed_width_font()
{
    // the program makes its own proportional font the application's font before the log window exists
    const QFont application_font = QApplication::font();
    const std::unique_ptr<void, std::function<void(void*)>> restore(
        this, [application_font](void*) { QApplication::setFont(application_font); });
    QApplication::setFont(QFont(QStringLiteral("Quorvel Proportional"), 11));
    window = std::make_unique<LogWindow>();
    logWindow = window.get();

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QTextBrowser* browser = window->dialog->browser;
    QCOMPARE(browser->font().family(), fixed.family());
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("0x08000000"));
    const QTextCharFormat shown = QTextCursor(browser->document()->lastBlock()).charFormat();
    QCOMPARE(QFontInfo(shown.font()).family(), QFontInfo(fixed).family());
    // the same width for every character, as dfu-util's columns need (where the platform has a fixed-width font)
    const QFontMetrics metrics(browser->font());
    if (QFontInfo(browser->font()).fixedPitch())
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("WWWW")));
}

void TestLogWindow::save_to_a_full_device_shows_error()
{
    if (!QFileInfo(QStringLiteral("/dev/full")).exists())
        QSKIP("no /dev/full here");
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("not saved"));
    QString text;
    when_modal<QFileDialog>([&](QFileDialog* d) {
        when_modal<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            box->button(QMessageBox::Ok)->click();
        });
        d->setOption(QFileDialog::DontConfirmOverwrite);
        d->selectFile(QStringLiteral("/dev/full"));
        static_cast<QDialog*>(d)->accept();
    });
    window->dialog->save_button->click();
    QCOMPARE(text, QStringLiteral("<nobr>File '/dev/full'<br/>cannot be opened for writing.<br/><br/>The log output "
                                  "could <b>not</b> be saved!</nobr>"));
    // the device is a device still
    QVERIFY(!QFileInfo(QStringLiteral("/dev/full")).isFile());
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("not saved"));
}

void TestLogWindow::save_cut_short_leaves_no_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    const ChildResult r = run_child(QStringLiteral("--child-save-cut-short"), {path});
    QCOMPARE(r.status, QProcess::NormalExit);
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("error box shown"));
    QVERIFY(!QFile::exists(path));
}

int main(int argc, char** argv)
{
    if (argc >= 2 && QByteArray(argv[1]).startsWith("--child-")) {
        QApplication app(argc, argv);
        const QByteArray mode(argv[1]);
        if (mode == "--child-levels")
            return child_levels();
        if (mode == "--child-fatal")
            return child_fatal();
        if (mode == "--child-thread")
            return child_thread();
        if (mode == "--child-thread-fatal")
            return child_thread_fatal();
        if (mode == "--child-save-cut-short" && argc == 3)
            return child_save_cut_short(QString::fromLocal8Bit(argv[2]));
        return 2;
    }
    QApplication app(argc, argv);
    TestLogWindow test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log_window.moc"
