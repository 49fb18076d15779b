#include "app/log_window.h"
#include "app/process_objects.h"
#include "file_io.h"
#include "gui/log_window_dialog.h"
#include "log_capture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QLoggingCategory>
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
#include <sys/stat.h>
#include <unistd.h>

using file_io::write_file;

namespace {

// A saved log as the window shows it: without the time before each line and the newline after the last.
QString without_times(QString saved)
{
    static const QRegularExpression time(QStringLiteral("^\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
                                         QRegularExpression::MultilineOption);
    if (saved.endsWith(QLatin1Char('\n')))
        saved.chop(1);
    return saved.remove(time);
}

// Answers the message boxes that come up while it lives, as the user would, with OK, and remembers the last one.
struct MessageBoxAnswer
{
    // The answer has to come from a timer: a modal box keeps its caller inside a nested event
    // loop, and timers still fire there. Create this object before the click that may bring up a
    // box.
    MessageBoxAnswer()
    {
        timer.setInterval(5);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            // Most ticks find no modal widget, or one that is no message box, such as the file
            // dialog; the cast then gives null and the tick does nothing.
            if (!box)
                return;
            // The click below ends the box, so this counts boxes rather than ticks. A test can
            // thus tell one box from two, or from none.
            ++shown;
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            buttons = box->standardButtons();
            parent = box->parentWidget();
            // Comes last, after everything was copied, because the box may be gone once its caller
            // resumes. button() returns null for a box without an OK button, so this fits only
            // boxes that have one.
            box->button(QMessageBox::Ok)->click();
        });
        timer.start();
    }

    // The connection has this timer as its sender, so it ends with the struct, and the captured
    // this is not used afterwards.
    QTimer timer;
    int shown = 0;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QMessageBox::StandardButtons buttons;
    // Kept for comparing with the expected parent widget.
    QWidget* parent = nullptr;
};

// A device that takes `room` bytes and fails every write after them, as a full disk does; one that is not to open
// fails at once, as a file that cannot be created.
class FailingDevice : public QIODevice
{
public:
    // With opens_ false the room plays no part, as the device never gets as far as a write.
    FailingDevice(bool opens_, qint64 room_)
        : opens(opens_)
        , room(room_)
    { }

    // On refusal the base class is not called, so the device stays closed and carries only the
    // error string, much like a QFile that could not be opened.
    bool open(OpenMode mode) override
    {
        if (!opens) {
            setErrorString(QStringLiteral("Permission denied"));
            return false;
        }
        return QIODevice::open(mode);
    }
    // A sequential device has no position to seek to, so taken simply grows at its end.
    bool isSequential() const override { return true; }

    // What was accepted so far; its size is also the measure of how much room is used up.
    QByteArray taken;

protected:
    qint64 readData(char*, qint64) override { return -1; }
    // Accepts what still fits and reports that count, so a write can come up short before one
    // fails. With room 20, a call with 39 bytes takes 20 and returns 20; the next finds n at 0,
    // sets the error and returns -1. With room 0 the first call fails already.
    qint64 writeData(const char* data, qint64 size) override
    {
        const qint64 n = qMin(size, room - taken.size());
        if (n <= 0) {
            setErrorString(QStringLiteral("No space left on device"));
            return -1;
        }
        taken.append(data, static_cast<int>(n));
        return n;
    }

private:
    bool opens;
    qint64 room;
};

// The box text is rich text, so the file name must be escaped or its own markup would be rendered:
// "log & <b>.txt" becomes "log &amp; &lt;b&gt;.txt". A test compares this with the box's text
// character for character.
QString error_box_text(const QString& name)
{
    return QStringLiteral("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log output could "
                          "<b>not</b> be saved!</nobr>")
        .arg(name.toHtmlEscaped());
}

// Decodes as UTF-8, so a comparison with non-ASCII text also checks the encoding of the saved
// file. A file that cannot be opened gives "(missing)", which keeps it apart from an empty one.
QString read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QStringLiteral("(missing)");
}

// Any name but the first two, an empty one included, means logWindowMessageHandler. The tests pass
// "log-window" for it, and main relies on the fallback when a mode has no handler argument.
QtMessageHandler handler_named(const QByteArray& name)
{
    if (name == "recent")
        return recentLogMessageHandler;
    if (name == "standard-error")
        return standardErrorMessageHandler;
    return logWindowMessageHandler;
}

// The dialog's text goes to standard output, so the parent can compare it apart from what the
// handler wrote to standard error. No line end is added, and the expected texts have none after
// their last line.
void print_dialog_text(const LogWindow& window)
{
    QTextStream out(stdout);
    out << window.dialog->browser->toPlainText();
    out.flush();
}

// Child modes: their standard error is compared whole by the tests below.

int child_levels(QtMessageHandler handler)
{
    // The handler finds the window through logWindow, so the window and the pointer are set up
    // before the handler goes in, and the handler is taken out before the window goes away.
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(handler);
    qDebug() << "tracing" << 3;
    qWarning() << "odd";
    qCritical("bad %d", 7);
    qInfo() << "abc";
    // Passed through "%s" so that the text is not read as a format itself; the angle brackets,
    // ampersand and quotes must come out unchanged in both places.
    qInfo("%s", "<b>markup</b> & \"quotes\"");
    // Levels outside the table write nothing
    if (handler == logWindowMessageHandler)
        handler(QtMsgType(5), QMessageLogContext(), QStringLiteral("unknown level"));
    // Called directly to supply a context with a file, line, function and category. The expected
    // lines for the macros above show a null file and function, so this is the one message that
    // exercises those fields.
    handler(QtInfoMsg, QMessageLogContext("file.cpp", 12, "void f()", "cat"), QStringLiteral("with context"));
    // Null brings back Qt's default handler, so nothing from here on is added to the text about to
    // be printed.
    qInstallMessageHandler(nullptr);
    print_dialog_text(window);
    return 0;
}

int child_fatal(QtMessageHandler handler)
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(handler);
    // qFatal calls the handler and then aborts, so the return below is not reached. If it were,
    // the parent would see a normal exit where it expects a crash.
    qFatal("the end");
    return 0;
}

// A fatal message on another thread cannot wait for the GUI thread: the process aborts when the handler returns.
int child_thread_fatal(QtMessageHandler handler)
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(handler);
    std::unique_ptr<QThread> worker(QThread::create([] { qFatal("worker end"); }));
    worker->start();
    // The GUI thread is blocked here and handles no events. A handler that waited for it to show
    // the message would therefore hang the child instead of letting it abort.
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
            // The logger passes on the bare pointers of both strings, which are good only during
            // the call. A handler that defers its work must take what it needs from the context
            // before it returns.
            QMessageLogger(file.c_str(), i, function.c_str()).info("message %d", i);
            // Overwrites with the same length, so the buffer is likely reused in place and a
            // pointer kept from the call would show up as a run of X in the output.
            file.assign(file.size(), 'X');
            function.assign(function.size(), 'X');
        }
    }));
    worker->start();
    worker->wait();
    // Read before any event is processed: wait() has returned, so the worker has logged all it
    // will, and text in the dialog now could only have been put there from the wrong thread.
    const bool queued = window.dialog->browser->toPlainText().isEmpty();
    // Delivers the queued messages. Without it the dialog would still be empty when its text is
    // printed.
    QCoreApplication::processEvents();
    qInstallMessageHandler(nullptr);
    print_dialog_text(window);
    // Exit code 3 tells the parent that the dialog was touched too early, apart from 2, which main
    // returns for a mode it does not know.
    return queued ? 0 : 3;
}

// What a unit or dfu-util may send: terminal controls (a window title, clearing the screen, colours, the bell), the
// one-character CSI, line breaks and a direction override.
const QStringList& hostile_messages()
{
    // The expected texts in control_characters_are_escaped follow this order, and that test
    // changes the entry at index 3, the one with the line breaks, by its position. Keep both in
    // step.
    static const QStringList messages{
        QStringLiteral("revision \u001b]0;owned\u0007 read"),
        QStringLiteral("\u001b[2J\u001b[31mred\u001b[0m"),
        QStringLiteral("csi \u009b2J del \u007f nul ") + QChar(0) + QStringLiteral(" end"),
        QStringLiteral("first line\nInfo: forged line\r\tend"),
        QStringLiteral("name \u202egnp.exe"),
    };
    return messages;
}

int child_escapes(QtMessageHandler handler)
{
    LogWindow window;
    logWindow = &window;
    qInstallMessageHandler(handler);
    // noquote() turns off QDebug's own quoting and escaping, so the raw characters reach the
    // handler and the escaping tested is the handler's.
    for (const QString& m : hostile_messages())
        qWarning().noquote() << m;
    // Qt's quoted form escapes already; the escaping leaves it as it is
    qInfo() << QStringLiteral("quoted \u001b[2J");
    qInstallMessageHandler(nullptr);
    // Gives updates still queued for the dialog their turn before its text is printed.
    QCoreApplication::processEvents();
    print_dialog_text(window);
    return 0;
}

// Saves a log larger than the process may write: the disk is full, as far as the write can tell.
int child_save_cut_short(const QString& path)
{
    ::signal(SIGXFSZ, SIG_IGN);
    // A file may now grow to 64 bytes at most. With SIGXFSZ ignored, a write beyond that fails
    // with an error instead of ending the process. The limit holds for the rest of the process, so
    // this scenario needs a child of its own.
    struct rlimit limit;
    limit.rlim_cur = limit.rlim_max = 64;
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
        return 4;
    LogWindow window;
    // Two hundred lines of 20 characters or more are over 4000 bytes, far past the limit of 64.
    for (int i = 0; i < 200; ++i)
        window.outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("line %1 of a long log").arg(i));
    // Must exist before the click: the error box blocks inside click() until somebody answers it.
    MessageBoxAnswer answer;
    window.dialog->file_dialog.set_next_file_name(path);
    window.dialog->save_button->click();
    QTextStream out(stdout);
    // The parent gets one of two fixed texts. Exactly one box with the right title counts; a
    // second box would be reported as "no error box" too. The stream writes out its buffer when it
    // is destroyed on return.
    out << (answer.shown == 1 && answer.title == QLatin1String("Error") ? "error box shown" : "no error box");
    return 0;
}

// What is left of a finished child. The code means something only when status is NormalExit; after
// an abort the tests look at status and err.
struct ChildResult
{
    QProcess::ExitStatus status;
    int code;
    QString out;
    QString err;
};

// Starts this same executable again with the mode as its first argument:
// run_child("--child-levels", {"recent"}) gives argv[1] "--child-levels" and argv[2] "recent",
// which main reads in that order.
ChildResult run_child(const QString& mode, const QStringList& more = {})
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The child needs no display this way, whatever platform the parent runs on.
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // standard error in Qt's own format is compared as it is by default
    env.remove(QStringLiteral("QT_MESSAGE_PATTERN"));
    // Switches debug messages on whatever the machine's logging configuration says, since the
    // expected output contains them.
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("default.debug=true"));
    // Qt warns about a missing runtime directory before any handler is installed; give it one
    QTemporaryDir runtime;
    // The directory is removed when this function returns, which is after the wait for the child.
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), QStringList{mode} + more);
    child.waitForFinished(60000);
    // The two channels are kept separate, and QProcess collects both while it waits, so a child
    // with much output does not block on a full pipe.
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
    void levels_in_dialog_and_on_stderr_data();
    void levels_in_dialog_and_on_stderr();
    void fatal_writes_both_lines_then_aborts_data();
    void fatal_writes_both_lines_then_aborts();
    void control_characters_are_escaped_data();
    void control_characters_are_escaped();
    void dialog_lines_data();
    void dialog_lines();
    void markup_is_shown_as_text();
    void messages_from_another_thread_keep_their_order();
    void queued_messages_reach_the_dialog_in_process_data();
    void queued_messages_reach_the_dialog_in_process();
    void without_the_option_the_window_keeps_the_recent_log();
    void handler_without_log_window_drops();
    void keeps_its_last_lines_and_says_so();
    void a_long_day_stays_within_the_bound();
    void save_writes_the_plain_text();
    void save_asks_the_platform_dialog();
    void save_cancelled_writes_nothing();
    void failed_save_shows_error_data();
    void failed_save_shows_error();
    void save_through_a_link_data();
    void save_through_a_link();
    void closing_hides_and_keeps_content();
    void escape_is_ignored();
    void toggle_places_dialog_at_main_window_edge();
    void toggle_keeps_dialog_on_the_screen_data();
    void toggle_keeps_dialog_on_the_screen();
    void opens_at_the_newest_line_and_follows();
    void fixed_width_font();
    void save_cut_short_keeps_the_earlier_file();

private:
    // Owned here so that a test may destroy or replace it halfway, as
    // handler_without_log_window_drops and fixed_width_font do; cleanup() copes with an empty
    // pointer.
    std::unique_ptr<LogWindow> window;
};

// Each test and each data row starts with an empty log and a dialog that was never shown or moved.
void TestLogWindow::init()
{
    window = std::make_unique<LogWindow>();
    logWindow = window.get();
}

// Runs after a failed test too, where a failed check has returned before the test could remove its
// handler. The handler goes first, so no message is handled while the window is being destroyed.
void TestLogWindow::cleanup()
{
    qInstallMessageHandler(nullptr);
    window.reset();
}

void TestLogWindow::dialog_layout()
{
    LogWindowDialog* d = window->dialog;
    QVERIFY(d);
    // Without a parent the dialog is a window of its own and does not go away with the main
    // window.
    QVERIFY(!d->parent());
    QVERIFY(!d->isVisible());
    QCOMPARE(d->size(), QSize(600, 400));
    QVERIFY(d->windowTitle().isEmpty());
    QVERIFY(d->browser->isReadOnly());
    QCOMPARE(d->clear_button->text(), QStringLiteral("clear"));
    QCOMPARE(d->save_button->text(), QStringLiteral("save output"));
    QCOMPARE(d->hide_button->text(), QStringLiteral("hide log"));
    // The casts give the list a single element type, which a range-for over a braced list needs.
    for (QWidget* w : {static_cast<QWidget*>(d->browser), static_cast<QWidget*>(d->clear_button)})
        QCOMPARE(w->parentWidget(), d);

    // The layout settles the widgets' places when the dialog is shown, so the geometry is compared
    // only from here on.
    d->show();
    // The buttons sit in a row below the browser, pushed to the right edge
    QVERIFY(d->clear_button->geometry().top() > d->browser->geometry().bottom());
    QVERIFY(d->clear_button->x() < d->save_button->x() && d->save_button->x() < d->hide_button->x());
    // The clear button is the leftmost of the three, so the whole row lies in the right half of
    // the dialog.
    QVERIFY(d->clear_button->x() > d->width() / 2);
    QCOMPARE(d->hide_button->geometry().right(), d->browser->geometry().right());
}

void TestLogWindow::levels_in_dialog_and_on_stderr_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("err");
    QTest::addColumn<QString>("out");
    // The two columns differ on purpose: standard error names every level and adds the context, as
    // in "Critical: bad 7 ((null):0, (null))", while the window writes "CRITICAL: bad 7" and
    // leaves an info line bare. The child's "unknown level" message is in neither text, so a line
    // for it fails the comparison.
    QTest::newRow("-l: every line in the window and in the fixed format")
        << "log-window"
        << "Debug: tracing 3 ((null):0, (null))\n"
           "Warning: odd ((null):0, (null))\n"
           "Critical: bad 7 ((null):0, (null))\n"
           "Info: abc ((null):0, (null))\n"
           "Info: <b>markup</b> & \"quotes\" ((null):0, (null))\n"
           "Info: with context (file.cpp:12, void f())\n"
        << "Debug: tracing 3\n"
           "Warning: odd\n"
           "CRITICAL: bad 7\n"
           "abc\n"
           "<b>markup</b> & \"quotes\"\n"
           "with context";
    // Qt's own format (the bare message; the category where it is not the default one), and no debug line in the
    // window
    QTest::newRow("without -l: the recent log in the window, standard error in Qt's format")
        << "recent"
        << "tracing 3\n"
           "odd\n"
           "bad 7\n"
           "abc\n"
           "<b>markup</b> & \"quotes\"\n"
           "cat: with context\n"
        << "Warning: odd\n"
           "CRITICAL: bad 7\n"
           "abc\n"
           "<b>markup</b> & \"quotes\"\n"
           "with context";
}

void TestLogWindow::levels_in_dialog_and_on_stderr()
{
    QFETCH(QString, handler);
    // The row's handler name travels as the child's second argument, and handler_named turns it
    // back into a function there.
    const ChildResult r = run_child(QStringLiteral("--child-levels"), {handler});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, 0);
    // QTEST compares with the named column of the current row. Both texts are compared whole, so
    // an extra line anywhere fails the test.
    QTEST(r.err, "err");
    QTEST(r.out, "out");
}

void TestLogWindow::fatal_writes_both_lines_then_aborts_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("err");
    QTest::newRow("GUI thread") << "--child-fatal"
                                << "log-window"
                                << "Fatal: the end ((null):0, (null))\n";
    QTest::newRow("worker thread") << "--child-thread-fatal"
                                   << "log-window"
                                   << "Fatal: worker end ((null):0, (null))\n";
    QTest::newRow("GUI thread, without -l") << "--child-fatal"
                                            << "recent"
                                            << "the end\n";
    QTest::newRow("worker thread, without -l") << "--child-thread-fatal"
                                               << "recent"
                                               << "worker end\n";
}

// The child aborts before it could print its dialog, so only standard error can be compared.
void TestLogWindow::fatal_writes_both_lines_then_aborts()
{
    QFETCH(QString, mode);
    QFETCH(QString, handler);
    const ChildResult r = run_child(mode, {handler});
    // qFatal ends in an abort, which QProcess reports as a crash. A child that ran on to its
    // return would show NormalExit instead.
    QCOMPARE(r.status, QProcess::CrashExit);
    QTEST(r.err, "err");
}

void TestLogWindow::control_characters_are_escaped_data()
{
    QTest::addColumn<QString>("handler");
    QTest::addColumn<QString>("prefix");
    QTest::addColumn<QString>("suffix");
    // The fixed format wraps the escaped text on both sides; the other two rows expect it bare,
    // hence their empty prefix and suffix.
    QTest::newRow("-l") << "log-window"
                        << "Warning: "
                        << " ((null):0, (null))";
    QTest::newRow("without -l") << "recent" << QString() << QString();
    QTest::newRow("after the log window") << "standard-error" << QString() << QString();
}

// Each message is one line on standard error, with Qt's escapes for what a terminal would act upon; the window keeps
// its line breaks and tabs, and shows the rest as escapes too, so that a saved log is safe to print.
void TestLogWindow::control_characters_are_escaped()
{
    QFETCH(QString, handler);
    QFETCH(QString, prefix);
    QFETCH(QString, suffix);
    const ChildResult r = run_child(QStringLiteral("--child-escapes"), {handler});
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, 0);
    const QStringList escaped{
        QStringLiteral("revision \\u001B]0;owned\\u0007 read"),
        QStringLiteral("\\u001B[2J\\u001B[31mred\\u001B[0m"),
        QStringLiteral("csi \\u009B2J del \\u007F nul \\u0000 end"),
        QStringLiteral("first line\\nInfo: forged line\\r\\tend"),
        QStringLiteral("name \\u202Egnp.exe"),
    };
    QString err;
    for (const QString& line : escaped)
        err += prefix + line + suffix + QLatin1Char('\n');
    const QString quoted = QStringLiteral("\"quoted \\u001B[2J\"");
    // An empty prefix marks Qt's bare format, which does not name the level. The quoted text
    // already has its escapes from QDebug; a second pass that doubled its backslash would show
    // here.
    err += (prefix.isEmpty() ? QString() : QStringLiteral("Info: ")) + quoted + suffix + QLatin1Char('\n');
    QCOMPARE(r.err, err);
    // Guards against characters the list above does not spell out: apart from line ends,
    // everything on standard error must be printable, and direction overrides are not. A failure
    // prints the character's code in hexadecimal.
    for (const QChar c : r.err)
        QVERIFY2(c.isPrint() || c == QLatin1Char('\n'), qPrintable(QString::number(c.unicode(), 16)));

    // This handler writes to standard error alone, so the child's dialog must have stayed empty.
    if (handler == QLatin1String("standard-error")) {
        QCOMPARE(r.out, QString());
        return;
    }
    QStringList dialog;
    for (const QString& line : escaped)
        dialog << QStringLiteral("Warning: ") + line;
    // The window keeps the line feed and the tab but shows the carriage return as an escape, so
    // this message takes two lines there and one on standard error.
    dialog[3] = QStringLiteral("Warning: first line\nInfo: forged line\\r\tend");
    // An info message has no level in front of it in the window.
    dialog << quoted;
    QCOMPARE(r.out, dialog.join(QLatin1Char('\n')));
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
    // Calls the window directly with no handler installed, so only the dialog's own wording is
    // under test.
    window->outputMessage(QtMsgType(type), QMessageLogContext(), QStringLiteral("text"));
    QTEST(window->dialog->browser->toPlainText(), "line");
    // Each message is a paragraph of its own
    window->outputMessage(QtMsgType(type), QMessageLogContext(), QStringLiteral("text"));
    // An empty document already counts one block. Two messages giving 2 therefore also means that
    // the first one filled that block rather than leaving a blank line above it.
    QCOMPARE(window->dialog->browser->document()->blockCount(), 2);
}

void TestLogWindow::markup_is_shown_as_text()
{
    // Texts that a rich-text widget would readily take for HTML, along with entities, indentation,
    // a tab and line breaks, all of which must come back as they went in.
    const QStringList messages{
        QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\nConnected to an M4.</span>"),
        QStringLiteral("<b>bold</b> & <i>italic</i> &amp; &lt;"),
        QStringLiteral("Found DFU: [0483:df11] name=\"@Internal Flash  /0x08000000/04*016Kg\""),
        QStringLiteral("   indented\n\ttabbed"),
        QStringLiteral("<img src=\"x.png\">"),
    };
    for (const QString& m : messages)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), m);
    // toPlainText alone would not show whether some text had also been formatted, which is why the
    // HTML is looked at next.
    QCOMPARE(window->dialog->browser->toPlainText(), messages.join(QLatin1Char('\n')));
    // Nothing was turned into formatting
    const QString html = window->dialog->browser->toHtml();
    QVERIFY(!html.contains(QStringLiteral("font-weight:600")));
    // A tag that is shown as text appears as "&lt;img" in the exported HTML, so a bare "<img"
    // would mean a real image.
    QVERIFY(!html.contains(QStringLiteral("<img")));
}

void TestLogWindow::messages_from_another_thread_keep_their_order()
{
    // A child is needed because its whole standard error is compared and its GUI thread is blocked
    // while the worker logs.
    const ChildResult r = run_child(QStringLiteral("--child-thread"));
    QCOMPARE(r.status, QProcess::NormalExit);
    QCOMPARE(r.code, 0); // nothing reached the dialog while the GUI thread was blocked
    QStringList dialog;
    QString err;
    for (int i = 0; i < 100; ++i) {
        dialog << QStringLiteral("message %1").arg(i);
        // arg() replaces every %1 at once: for 7 the line is "Info: message 7 (worker-7.cpp:7,
        // step 7)". A stale pointer or a swapped pair of messages breaks the match.
        err += QStringLiteral("Info: message %1 (worker-%1.cpp:%1, step %1)\n").arg(i);
    }
    QCOMPARE(r.out, dialog.join(QLatin1Char('\n')));
    QCOMPARE(r.err, err);
}

void TestLogWindow::queued_messages_reach_the_dialog_in_process_data()
{
    QTest::addColumn<QString>("handler");
    QTest::newRow("-l") << "log-window";
    QTest::newRow("without -l") << "recent";
}

void TestLogWindow::queued_messages_reach_the_dialog_in_process()
{
    QFETCH(QString, handler);
    qInstallMessageHandler(handler_named(handler.toLatin1()));
    std::unique_ptr<QThread> worker(QThread::create([] {
        for (int i = 0; i < 20; ++i)
            qWarning("from worker %d", i);
    }));
    worker->start();
    // Blocks the GUI thread until the worker is done, so the dialog's updates have to wait for the
    // event loop that the next line runs.
    QVERIFY(worker->wait(30000));
    // Processes events while it retries. The count is 20 and not 21, since the first message takes
    // the block an empty document starts with.
    QTRY_COMPARE(window->dialog->browser->document()->blockCount(), 20);
    qInstallMessageHandler(nullptr);
    const QStringList lines = window->dialog->browser->toPlainText().split(QLatin1Char('\n'));
    for (int i = 0; i < 20; ++i)
        QCOMPARE(lines[i], QStringLiteral("Warning: from worker %1").arg(i));
}

// How the tool starts from its desktop entry: "See the log (Ctrl+L)" then shows what happened, from either thread,
// without the tracing that -l adds.
void TestLogWindow::without_the_option_the_window_keeps_the_recent_log()
{
    // Debug messages are switched on so that their absence from the window is the handler's doing
    // and not that of the logging filter.
    QLoggingCategory::setFilterRules(QStringLiteral("default.debug=true"));
    qInstallMessageHandler(recentLogMessageHandler);
    qInfo() << "Status:"
            << "Connected to an M4.";
    qDebug() << "tracing";
    std::unique_ptr<QThread> worker(QThread::create([] {
        qDebug("worker tracing");
        qWarning("A DFU device is attached but cannot be opened");
        qCritical("worker trouble");
    }));
    worker->start();
    QVERIFY(worker->wait(30000));
    // Five messages are logged, two of them debug ones, which leaves three blocks. The retries let
    // the worker's queued lines arrive.
    QTRY_COMPARE(window->dialog->browser->document()->blockCount(), 3);
    qInstallMessageHandler(nullptr);
    QLoggingCategory::setFilterRules(QString());
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("Status: Connected to an M4.\n"
                                                                    "Warning: A DFU device is attached but cannot be "
                                                                    "opened\n"
                                                                    "CRITICAL: worker trouble"));
}

void TestLogWindow::handler_without_log_window_drops()
{
    // The window still exists here, so an empty dialog shows that the handler goes by the global
    // pointer alone.
    logWindow = nullptr;
    logWindowMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("dropped"));
    QVERIFY(window->dialog->browser->toPlainText().isEmpty());

    // A destroyed log window clears the guarded pointer
    logWindow = window.get();
    // Destroys the window while the pointer refers to it; the last call must then find null and
    // not a dead object.
    window.reset();
    QVERIFY(!logWindow);
    logWindowMessageHandler(QtWarningMsg, QMessageLogContext(), QStringLiteral("dropped"));
}

void TestLogWindow::keeps_its_last_lines_and_says_so()
{
    LogWindowDialog* d = window->dialog;
    d->line_limit = 10;
    QTextDocument* document = d->browser->document();
    const auto lines = [d] { return d->browser->toPlainText().split(QLatin1Char('\n')); };
    const auto notice = [](int dropped) {
        return QStringLiteral("Older lines were dropped: the log window keeps the last 10 lines (%1 dropped so far).")
            .arg(dropped);
    };
    int fed = 0;
    const auto feed = [&](int n) {
        for (int i = 0; i < n; ++i, ++fed)
            window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("line %1").arg(fed));
    };
    // Up to the limit, every line and no notice
    feed(10);
    QCOMPARE(document->blockCount(), 10);
    QCOMPARE(lines().first(), QStringLiteral("line 0"));

    // Past it, the newest lines in their order below one line that says how many went
    for (int round = 0; round < 3; ++round) {
        feed(7);
        const QStringList shown = lines();
        const int kept = shown.size() - 1;
        QVERIFY2(kept >= 9 && kept <= 10, qPrintable(shown.join(QLatin1Char('|'))));
        QCOMPARE(shown.first(), notice(fed - kept));
        for (int i = 0; i < kept; ++i)
            QCOMPARE(shown[1 + i], QStringLiteral("line %1").arg(fed - kept + i));
        QCOMPARE(shown.filter(QStringLiteral("Older lines were dropped")).size(), 1);
    }

    // One message of more lines than the window keeps
    QStringList many;
    for (int i = 0; i < 25; ++i)
        many << QStringLiteral("part %1").arg(i);
    window->outputMessage(QtWarningMsg, QMessageLogContext(), many.join(QLatin1Char('\n')));
    const QStringList shown = lines();
    const int kept = shown.size() - 1;
    QVERIFY(kept >= 9 && kept <= 10);
    QCOMPARE(shown.last(), QStringLiteral("part 24"));
    QCOMPARE(shown.first(), notice(fed + 25 - kept));

    // A save keeps the notice with the lines
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    d->file_dialog.set_next_file_name(path);
    d->save_button->click();
    QCOMPARE(without_times(read_file(path)), d->browser->toPlainText());

    // Cleared, the log starts afresh
    d->clear_button->click();
    feed(10);
    QCOMPARE(document->blockCount(), 10);
    QVERIFY(!d->browser->toPlainText().contains(QStringLiteral("dropped")));
    feed(1);
    QVERIFY(lines().first().startsWith(QStringLiteral("Older lines were dropped")));
    QCOMPARE(lines().last(), QStringLiteral("line %1").arg(fed - 1));
}

// The window as the tool makes it, fed for longer than a day of use would: its line count stays at its bound.
void TestLogWindow::a_long_day_stays_within_the_bound()
{
    LogWindowDialog* d = window->dialog;
    // The default limit is left alone here, unlike in the test above.
    const int limit = d->line_limit;
    QVERIFY(limit > 0);
    // Half as much again as the limit, so dropping must have set in well before the end.
    const int fed = limit + limit / 2;
    for (int i = 0; i < fed; ++i)
        d->keepMessage(QtDebugMsg, QStringLiteral("SM_A: /sig_NoDevConn %1").arg(i));
    QTextDocument* document = d->browser->document();
    // One line more than the limit is allowed for the notice.
    QVERIFY(document->blockCount() <= limit + 1);
    // Dropping may cut below the limit, but by no more than about a tenth: for a limit of 1000,
    // the count must lie between 900 and 1001.
    QVERIFY(document->blockCount() >= limit * 9 / 10);
    QVERIFY(document->firstBlock().text().startsWith(QStringLiteral("Older lines were dropped")));
    QCOMPARE(document->lastBlock().text(), QStringLiteral("Debug: SM_A: /sig_NoDevConn %1").arg(fed - 1));
}

void TestLogWindow::save_writes_the_plain_text()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("saved.txt"));
    // the clock the lines are written by, as the test drives it
    QTime now(9, 30, 5, 120);
    window->dialog->clock = [&now] { return now; };
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("<b>first</b>"));
    now = now.addMSecs(1500);
    // a message of several lines, as dfu-util's output is logged: each line has the message's time
    window->outputMessage(QtWarningMsg, QMessageLogContext(), QStringLiteral("second & \u00e9\n  and more"));
    window->dialog->show();
    MessageBoxAnswer answer;

    window->dialog->file_dialog.set_next_file_name(path);
    window->dialog->save_button->click();
    const QString saved = read_file(path);
    QCOMPARE(saved, QStringLiteral("09:30:05.120 <b>first</b>\n09:30:06.620 Warning: second & \u00e9\n"
                                   "09:30:06.620   and more\n"));
    // the lines as the window shows them, each after its time
    QCOMPARE(without_times(saved), window->dialog->browser->toPlainText());

    // What the window tells is the last of it
    now = QTime(10, 0, 0, 5);
    window->dialog->verdict = [] {
        return QStringList{QStringLiteral("Done. Disconnect USB cable."), QStringLiteral("Connected to an M4\x1b")};
    };
    window->dialog->file_dialog.set_next_file_name(path);
    window->dialog->save_button->click();
    QVERIFY2(read_file(path).endsWith("09:30:06.620   and more\n10:00:00.005 Outcome: Done. Disconnect USB cable.\n"
                                      "10:00:00.005 Outcome: Connected to an M4\\u001B\n"),
             qPrintable(read_file(path)));
    window->dialog->verdict = {};

    // Saving again replaces the file's content
    window->dialog->clear_button->click();
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("only"));
    window->dialog->file_dialog.set_next_file_name(path);
    window->dialog->save_button->click();
    QCOMPARE(read_file(path), QStringLiteral("10:00:00.005 only\n"));
    window->dialog->clock = [] { return QTime::currentTime(); };
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"saved.txt"});
    QCOMPARE(answer.shown, 0);
}

// The one test of the real dialog: what it asks, read from the dialog object before it shows; then the user
// cancels, through the dialog's own event loop.
void TestLogWindow::save_asks_the_platform_dialog()
{
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("kept"));
    LogWindowDialog* d = window->dialog;
    d->show();
    bool asked = false;
    bool shown = false;
    QString caption;
    QStringList filters;
    QString directory;
    QStringList proposed;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    QWidget* parent = nullptr;
    bool opened = false;
    // Only records that a target was asked for. After a cancel it must not be called, so the null
    // it returns does not matter.
    d->save_target = [&opened](const QString&) {
        opened = true;
        return std::unique_ptr<QIODevice>();
    };
    // The handler receives the real dialog before it is shown. The locals it captures by reference
    // stay alive, since the dialog runs and ends inside click() below.
    d->file_dialog.set_next_dialog_handler([&](QFileDialog& dialog) {
        asked = true;
        caption = dialog.windowTitle();
        filters = dialog.nameFilters();
        directory = dialog.directory().absolutePath();
        proposed = dialog.selectedFiles();
        mode = dialog.acceptMode();
        parent = dialog.parentWidget();
        // Queued, so it runs only once the dialog's own event loop does, by which time the dialog
        // is up. Rejecting it directly here would come before it is shown, and the check for a
        // visible modal dialog would fail.
        QMetaObject::invokeMethod(
            &dialog,
            [&dialog, &shown] {
                shown = dialog.isVisible() && QApplication::activeModalWidget() == &dialog;
                dialog.reject();
            },
            Qt::QueuedConnection);
    });
    MessageBoxAnswer answer;
    d->save_button->click();

    QVERIFY(asked);
    QVERIFY(shown);
    QCOMPARE(caption, QStringLiteral("Save Log Output"));
    QCOMPARE(filters, QStringList({QStringLiteral("Text Files (*.txt)"), QStringLiteral("All Files (*)")}));
    // The home is the temporary one that main set up, so neither the folder nor the existence
    // check below touches the user's files.
    QCOMPARE(directory, QDir::homePath());
    QCOMPARE(proposed, QStringList{QDir::home().filePath(QStringLiteral("logfile.txt"))});
    QCOMPARE(mode, QFileDialog::AcceptSave);
    QCOMPARE(parent, d);
    // cancelled: nothing opened, no message
    QVERIFY(!opened);
    QCOMPARE(answer.shown, 0);
    QCOMPARE(d->browser->toPlainText(), QStringLiteral("kept"));
    QVERIFY(!QFile::exists(QDir::home().filePath(QStringLiteral("logfile.txt"))));
}

void TestLogWindow::save_cancelled_writes_nothing()
{
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("kept"));
    bool opened = false;
    window->dialog->save_target = [&opened](const QString& name) {
        opened = true;
        return std::make_unique<QFile>(name);
    };
    MessageBoxAnswer answer;
    // A null name is what a cancelled file dialog returns, so the save must stop before it asks
    // for a target.
    window->dialog->file_dialog.set_next_file_name(QString());
    window->dialog->save_button->click();
    QVERIFY(!opened);
    QCOMPARE(answer.shown, 0);
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("kept"));
}

void TestLogWindow::failed_save_shows_error_data()
{
    QTest::addColumn<bool>("opens");
    QTest::addColumn<int>("room");
    QTest::newRow("cannot be created") << false << 0;
    QTest::newRow("full at the first byte") << true << 0;
    // The text saved below has 39 bytes, so the device takes 20 of them before it fails.
    QTest::newRow("full halfway") << true << 20;
    // the real file, below a plain file: no one can create it, not even the super-user
    QTest::newRow("below a plain file") << true << -1;
}

void TestLogWindow::failed_save_shows_error()
{
    QFETCH(bool, opens);
    QFETCH(int, room);
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("plain"));
    QVERIFY(write_file(plain, "a file, not a directory"));
    // The path runs through "plain" as though it were a directory, which the system refuses. The
    // ampersand and the tag in the name check that the box escapes it.
    const QString path = QDir(plain).filePath(QStringLiteral("log & <b>.txt"));
    QString target;
    // Puts the failing device in place of the real file and notes the name it was asked for. The
    // last row skips this.
    if (room >= 0)
        window->dialog->save_target = [&target, opens, room](const QString& name) {
            target = name;
            return std::make_unique<FailingDevice>(opens, room);
        };
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("unchanged, and longer than twenty bytes"));

    MessageBoxAnswer answer;
    window->dialog->file_dialog.set_next_file_name(path);
    window->dialog->save_button->click();

    // Exactly one box, whether the failure came from opening, from the first write or from a later
    // one.
    QCOMPARE(answer.shown, 1);
    QCOMPARE(answer.title, QStringLiteral("Error"));
    QCOMPARE(answer.text, error_box_text(path));
    QCOMPARE(answer.icon, QMessageBox::Warning);
    QCOMPARE(answer.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
    QCOMPARE(answer.parent, window->dialog);
    // The name must reach the target unchanged; the escaping is for the box only. With the real
    // file nothing recorded it.
    if (room >= 0)
        QCOMPARE(target, path);
    QCOMPARE(read_file(plain), QStringLiteral("a file, not a directory"));
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"plain"});
    // The log itself must survive a failed save, so that the user can try again elsewhere.
    QCOMPARE(window->dialog->browser->toPlainText(), QStringLiteral("unchanged, and longer than twenty bytes"));
}

void TestLogWindow::save_through_a_link_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<QString>("refusal"); // %1 the target, %2 the directory of the link; empty: saved
    QTest::newRow("the user's own link in the user's own directory") << "own" << false << QString();
    QTest::newRow("the user's own link to an existing file") << "own" << true << QString();
    QTest::newRow("a plain file in a sticky directory every user may write into")
        << "plain in sticky" << false << QString();
    QTest::newRow("another user's link") << "foreign" << false
                                         << "it is a symbolic link to %1 that belongs to user 65534";
    QTest::newRow("another user's link to an existing file")
        << "foreign" << true << "it is a symbolic link to %1 that belongs to user 65534";
    QTest::newRow("a link in a sticky directory every user may write into")
        << "own in sticky" << true << "it is a symbolic link to %1 in %2, where every user may put one";
}

// Saving follows no link that someone else may have put at the name chosen (another user's, or one in a shared
// directory such as /tmp): the file it points to is neither created nor replaced, and the refusal names it.
void TestLogWindow::save_through_a_link()
{
    QFETCH(QString, kind);
    QFETCH(bool, targetExists);
    QFETCH(QString, refusal);
    if (kind == "foreign" && ::geteuid() != 0)
        QSKIP("only root can give a link to another user");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString shared = dir.filePath(QStringLiteral("shared"));
    QVERIFY(QDir().mkdir(shared));
    QVERIFY(::chmod(QFile::encodeName(shared).constData(), kind.endsWith("sticky") ? 01777 : 0700) == 0);
    const QString target = dir.filePath(QStringLiteral("precious.txt"));
    if (targetExists)
        QVERIFY(write_file(target, "the user's own words"));
    const QString name = shared + QStringLiteral("/log.txt");
    if (kind != "plain in sticky")
        QVERIFY(QFile::link(target, name));
    if (kind == "foreign")
        QVERIFY(::lchown(QFile::encodeName(name).constData(), 65534, 65534) == 0);
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("the log"));

    const QString why = QString(refusal).replace("%1", target).replace("%2", shared);
    LogCapture log;
    MessageBoxAnswer answer;
    window->dialog->file_dialog.set_next_file_name(name);
    window->dialog->save_button->click();

    if (refusal.isEmpty()) {
        QCOMPARE(answer.shown, 0);
        QCOMPARE(without_times(read_file(kind == "plain in sticky" ? name : target)), QStringLiteral("the log"));
        return;
    }
    QCOMPARE(answer.shown, 1);
    QCOMPARE(answer.text, QStringLiteral("<nobr>File '%1'<br/>is not written: %2.<br/><br/>The log output was "
                                         "<b>not</b> saved!</nobr>")
                              .arg(name.toHtmlEscaped(), why.toHtmlEscaped()));
    QCOMPARE(read_file(target), targetExists ? QStringLiteral("the user's own words") : QStringLiteral("(missing)"));
    QVERIFY(QFileInfo(name).isSymLink());
    // (with whatever the platform says of the message box)
    QVERIFY2(log.texts().contains("The log output was not saved to " + name + ": " + why),
             qPrintable(log.texts().join('\n')));
}

void TestLogWindow::closing_hides_and_keeps_content()
{
    // A guarded pointer turns null if closing deletes the dialog, so the check below can tell
    // hidden from destroyed.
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
    // Key events are sent only once the window is really up; otherwise an ignored key would prove
    // nothing.
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QTest::keyClick(d, Qt::Key_Escape);
    QVERIFY(d->isVisible());
    // A press of the hide button would show in isVisible(), but one of the clear button would not,
    // hence the spy.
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
    // At most half the screen, so that the dialog fits beside the small main window and is not
    // pushed back by the screen's edge.
    d->resize(qMin(600, area.width() / 2), qMin(400, area.height() / 2));
    const QSize size = d->size();
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("stays"));

    window->toggle_visibility(&main);
    QVERIFY(d->isVisible());
    // The size must be kept and the place must follow the main window. topRight() is the last
    // column inside a rectangle, so a main window at 10,20 and 100 wide puts the dialog at 109,20.
    QCOMPARE(d->geometry(), QRect(main.geometry().topRight(), size));

    window->toggle_visibility(&main);
    QVERIFY(!d->isVisible());

    // After the user moved both windows, the next toggle follows the main window again
    main.setGeometry(area.left() + 30, area.top() + 40, 100, 80);
    d->show();
    // Moves the dialog away from where it was placed, so a toggle that merely restored its last
    // place would fail below.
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
    // Distances to the edges named by the two flags; both places leave too little room on the
    // right for a dialog 600 wide.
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
    // Resized first, because the position below is worked out from its width and height.
    main.resize(665, 517);
    // right() is the last column inside the area: on an area 1920 wide starting at 0, x is 1919 -
    // 150 - 665 = 1104.
    const int x = from_right ? area.right() - from_top_left.x() - main.width() : area.left() + from_top_left.x();
    const int y = from_bottom ? area.bottom() - from_top_left.y() - main.height() : area.top() + from_top_left.y();
    main.setGeometry(x, y, 665, 517);
    main.show();
    LogWindowDialog* d = window->dialog;
    const QSize size = d->size();

    window->toggle_visibility(&main);
    QVERIFY(d->isVisible());
    // Uses the frame, not just the contents, so the title bar and borders must be on the screen
    // too.
    QVERIFY2(area.contains(d->frameGeometry()), qPrintable(QStringLiteral("%1,%2 %3x%4 in %5x%6")
                                                               .arg(d->x())
                                                               .arg(d->y())
                                                               .arg(d->width())
                                                               .arg(d->height())
                                                               .arg(area.width())
                                                               .arg(area.height())));
    // Fitting the dialog onto the screen may move it but not shrink it.
    QCOMPARE(d->size(), size);
    // as near to the main window's right edge as the screen allows
    const int frame_right = d->frameGeometry().right() - d->geometry().right();
    // On a 1920 wide area the main window ends at column 1768, so the dialog would end at 1768 +
    // 600 - 1 = 2367. That is beyond 1919, so its right edge must sit there instead, less the
    // width of the frame.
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
    // The scroll range exists only once the text is laid out. Without this check the next line
    // could pass with 0 equal to 0.
    QTRY_VERIFY(bar->maximum() > 0);
    QTRY_COMPARE(bar->value(), bar->maximum());
    // the newest line is the one in view
    const QRect view = d->browser->viewport()->rect();
    QTextCursor last(d->browser->document()->lastBlock());
    QVERIFY(view.contains(d->browser->cursorRect(last)));

    // at the end, new lines are followed
    for (int i = 0; i < 100; ++i)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("more %1").arg(i));
    // Takes a new cursor on each try, since the last block is a different one after the new lines.
    QTRY_VERIFY(view.contains(d->browser->cursorRect(QTextCursor(d->browser->document()->lastBlock()))));
    QTRY_COMPARE(bar->value(), bar->maximum());

    // scrolled up, the view stays where the user put it
    bar->setValue(bar->maximum() / 3);
    const int kept = bar->value();
    for (int i = 0; i < 100; ++i)
        window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("later %1").arg(i));
    // Lets any scrolling that was put off happen now, so that an unwanted jump would be seen.
    QCoreApplication::processEvents();
    // a wait in which nothing may happen
    QTest::qWait(100);
    QCOMPARE(bar->value(), kept);
    // The range still reaches beyond the view, so the position was kept by choice and not because
    // it is the end.
    QVERIFY(bar->maximum() > kept);

    // scrolled back to the end, it follows again; hidden and shown again, it opens at the end
    bar->setValue(bar->maximum());
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("follows"));
    QTRY_COMPARE(bar->value(), bar->maximum());
    // Moved to the top before hiding, so that the end position seen after the next showing must
    // come from the showing itself.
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
    // Used as a scope guard: the deleter puts the old font back even when a failed check returns
    // early. The pointer is this merely because a unique_ptr calls its deleter only for a non-null
    // pointer; nothing is deleted.
    const std::unique_ptr<void, std::function<void(void*)>> restore(
        this, [application_font](void*) { QApplication::setFont(application_font); });
    QApplication::setFont(QFont(QStringLiteral("Quorvel Proportional"), 11));
    // The window from init() was made under the old font, so a new one is needed. It is built
    // before the old one is destroyed, and the global pointer must then be set to it.
    window = std::make_unique<LogWindow>();
    logWindow = window.get();

    const QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    QTextBrowser* browser = window->dialog->browser;
    QCOMPARE(browser->font().family(), fixed.family());
    window->outputMessage(QtInfoMsg, QMessageLogContext(), QStringLiteral("0x08000000"));
    // The format of the written text is checked as well as the widget's font, since inserted text
    // can carry a font of its own.
    const QTextCharFormat shown = QTextCursor(browser->document()->lastBlock()).charFormat();
    // QFontInfo gives the font really used after substitution, which may differ from the one
    // requested.
    QCOMPARE(QFontInfo(shown.font()).family(), QFontInfo(fixed).family());
    // the same width for every character, as dfu-util's columns need (where the platform has a fixed-width font)
    const QFontMetrics metrics(browser->font());
    if (QFontInfo(browser->font()).fixedPitch())
        QCOMPARE(metrics.horizontalAdvance(QStringLiteral("iiii")), metrics.horizontalAdvance(QStringLiteral("WWWW")));
}

// A disk that fills up during the save, as far as the write can tell: the box says so, and the file saved earlier
// under that name is still there as it was, with nothing beside it.
void TestLogWindow::save_cut_short_keeps_the_earlier_file()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("log.txt"));
    // These 15 bytes are below the child's limit, so anything else found in the file afterwards
    // was put there by the failed save.
    QVERIFY(write_file(path, "the earlier log"));
    const ChildResult r = run_child(QStringLiteral("--child-save-cut-short"), {path});
    QCOMPARE(r.status, QProcess::NormalExit);
    // A failure prints the child's standard error. Code 4 would mean that the file size limit
    // could not be set.
    QVERIFY2(r.code == 0, qPrintable(r.err));
    QCOMPARE(r.out, QStringLiteral("error box shown"));
    QCOMPARE(read_file(path), QStringLiteral("the earlier log"));
    // Hidden entries are listed too, so a leftover whose name starts with a dot is found as well.
    QCOMPARE(QDir(dir.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
             QStringList{"log.txt"});
}

int main(int argc, char** argv)
{
    // Checked before Qt Test sees the arguments, as the modes are not options it knows.
    if (argc >= 2 && QByteArray(argv[1]).startsWith("--child-")) {
        QApplication app(argc, argv);
        const QByteArray mode(argv[1]);
        // In the save mode the second argument is a path, which falls through to the default
        // handler; that mode does not use it.
        const QtMessageHandler handler = handler_named(argc >= 3 ? QByteArray(argv[2]) : QByteArray());
        if (mode == "--child-levels")
            return child_levels(handler);
        if (mode == "--child-fatal")
            return child_fatal(handler);
        if (mode == "--child-thread")
            return child_thread();
        if (mode == "--child-thread-fatal")
            return child_thread_fatal(handler);
        if (mode == "--child-escapes")
            return child_escapes(handler);
        if (mode == "--child-save-cut-short" && argc == 3)
            return child_save_cut_short(QString::fromLocal8Bit(argv[2]));
        // Reached for an unknown mode, or for the save mode without exactly one path.
        return 2;
    }
    // The home, the configuration and the caches of this test are its own: the file dialog keeps its state there,
    // and nothing the test does lands in the user's.
    QTemporaryDir home;
    if (!home.isValid())
        return 3;
    // Set before QApplication is created, since Qt reads the environment as it starts. Children
    // copy the environment in run_child, so they get this home as well; the directory is removed
    // only after the application object is gone.
    qputenv("HOME", QFile::encodeName(home.path()));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.filePath(QStringLiteral(".config"))));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.filePath(QStringLiteral(".cache"))));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.filePath(QStringLiteral(".local/share"))));
    // the file dialog of Qt's own widgets, whatever platform theme the environment names
    qunsetenv("QT_QPA_PLATFORMTHEME");
    QApplication app(argc, argv);
    TestLogWindow test;
    // Returns the number of failed tests as the exit code, 0 when all passed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_log_window.moc"
