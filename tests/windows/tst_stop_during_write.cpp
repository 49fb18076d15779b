// A stop by hand or by Ctrl+C while the write runs, in simulator mode: the program (its own main, with the driver's
// hand on the window) says that it finishes the write, lets the write end, and only then ends, with the unit upgraded
// and its working directory gone. The write is held after its first blocks until the test lets it go on (the virtual
// unit's hold-download), so the stop always comes while the write runs, however fast the machine.
//
// Ctrl+C comes through a console of the test's own, without a window, which the program joins as it joins the console
// it was started from: only with -l. Without it Ctrl+C there does not reach the program, which upgrades the unit to its
// end. Wine 8 delivers Ctrl+C to the processes of the sender's group there, but refuses Ctrl+Break
// (GenerateConsoleCtrlEvent fails), and sends nothing when a console goes (its host's end ends the processes in it at
// once): those two are not tested here.
#include "file_io.h"
#include "program_start.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QtTest>

#include <csignal>
#include <cstdio>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);

// What the tool starts in place of dfu-util on this system
QString simulator_program()
{
    return QStringLiteral(QUORVEL_SIMULATOR_DIR "/" QUORVEL_SIMULATOR_PROGRAM);
}

// The program's standard error as it comes, read until it holds the text, the program has ended, or a minute has
// passed without the text, which only a broken program takes
bool wait_for(QProcess& process, QByteArray& seen, const QByteArray& text)
{
    const QDeadlineTimer limit(60000);
    while (!seen.contains(text) && process.state() != QProcess::NotRunning && !limit.hasExpired()) {
        process.waitForReadyRead(1000);
        seen += process.readAllStandardError();
    }
    seen += process.readAllStandardError();
    return seen.contains(text);
}

#ifdef Q_OS_WIN
BOOL WINAPI ignore_console_event(DWORD)
{
    return TRUE;
}

// Makes a console without a window that a stand-in keeps, and joins it, the test itself deaf to Ctrl+C: what the test
// then sends reaches the program it starts. The stand-in's own group does not take Ctrl+C; it holds none of the test's
// streams, which would keep whoever reads them waiting, and it ends with the test, in a job that ends its processes
// when the test's handle to it closes.
bool join_console_of_own()
{
    std::wstring command =
        L"\"" + QDir::toNativeSeparators(QStringLiteral(QUORVEL_CHILD_STANDIN)).toStdWString() + L"\" wait";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    static HANDLE job = nullptr;
    static PROCESS_INFORMATION keeper = {};
    if (!keeper.hProcess) {
        job = ::CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!job || !::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) ||
            !::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE,
                              CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP | CREATE_SUSPENDED, nullptr, nullptr,
                              &startup, &keeper))
            return false;
        const bool held = ::AssignProcessToJobObject(job, keeper.hProcess);
        ::ResumeThread(keeper.hThread);
        if (!held) {
            ::TerminateProcess(keeper.hProcess, 1);
            return false;
        }
    }
    ::FreeConsole();
    // the keeper may not have its console yet in the first instant
    const QDeadlineTimer limit(60000);
    while (!::AttachConsole(keeper.dwProcessId)) {
        if (limit.hasExpired())
            return false;
        QThread::msleep(50);
    }
    return ::SetConsoleCtrlHandler(ignore_console_event, TRUE);
}
#endif

// An upgradable unit in the state directory, whose write is held after its first blocks until the test removes its
// hold-download, so that a stop always comes while the write runs; the environment names the state directory. The
// unit's directory, or nothing when the simulator could not set it up.
QString held_upgradable_unit(const QString& state, QProcessEnvironment& environment)
{
    environment.insert("VUNIT_STATE_DIR", QDir::toNativeSeparators(state));
    QProcess loading;
    loading.setProcessEnvironment(environment);
    loading.start(simulator_program(), {"--dfu-util-command", "setup_prepared_config", "upgradable"});
    if (!loading.waitForFinished(30000) || loading.exitStatus() != QProcess::NormalExit || loading.exitCode() != 0)
        return QString();
    const QString unit = state + "/unit-1";
    return file_io::write_file(unit + "/hold-download", "8\n") ? unit : QString();
}

QStringList working_directories_in(const QString& temp)
{
    return QDir(temp).entryList({"upgrade_*"}, QDir::AllEntries | QDir::Hidden | QDir::System);
}

} // namespace

class tst_StopDuringWrite : public QObject
{
    Q_OBJECT

private slots:
    void stopByHandLetsTheWriteFinish_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QStringList>("options");
        QTest::addColumn<int>("exitCode");
        QTest::newRow("Escape") << "Escape" << QStringList{"-s"} << 0;
        QTest::newRow("window closed") << "close" << QStringList{"-s"} << 0;
#ifdef Q_OS_WIN
        QTest::newRow("Ctrl+C, with the log") << "Ctrl+C" << QStringList{"-s", "-l"} << 128 + SIGINT;
        QTest::newRow("Ctrl+C, without the log: not heard") << "Ctrl+C" << QStringList{"-s"} << 0;
#endif
    }
    void stopByHandLetsTheWriteFinish()
    {
        QFETCH(QString, key);
        QFETCH(QStringList, options);
        QFETCH(int, exitCode);
        const bool by_hand = key != "Ctrl+C";
        // without the log the program never joins the console, and goes on to "Done", where the driver closes it
        const bool heard = by_hand || options.contains("-l");
        QTemporaryDir dir;
        QTemporaryDir temp;
        const QString state = dir.path() + "/units";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        const QString unit = held_upgradable_unit(state, environment);
        QVERIFY(!unit.isEmpty());

        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QUORVEL_DRIVER_WAITS", "short");
        environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        if (by_hand) {
            environment.insert("QUORVEL_DRIVER_ESCAPE_ON", "download");
            environment.insert("QUORVEL_DRIVER_KEY", key);
            environment.insert("QUORVEL_DRIVER_PROBE_AFTER_MS", "100");
        }
        // after Escape the window stays, saying the tool stopped, until it is closed
        if (key == "Escape")
            environment.insert("QUORVEL_DRIVER_CLOSE_AFTER_MS", "200");
        if (!heard)
            environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
        // a temporary directory of this run's own, where its working directory must be gone at the end
        for (const char* name : {"TMP", "TEMP", "TMPDIR"})
            environment.insert(name, QDir::toNativeSeparators(temp.path()));
        // every unit answers at once, as with the simulator's --fast-progress
        environment.insert("VUNIT_TIMING", "fast");
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::SeparateChannels);
#ifdef Q_OS_WIN
        if (!by_hand) {
            QVERIFY(join_console_of_own());
            // Qt gives a child a console of its own when the parent's has no window, as this one has none. Windows
            // starts a window program without the console of whoever starts it, where Wine would hand it over: the
            // program is started detached, as Windows has it.
            tool.setCreateProcessArgumentsModifier([](QProcess::CreateProcessArguments* arguments) {
                arguments->flags &= ~DWORD(CREATE_NO_WINDOW);
                arguments->flags |= DETACHED_PROCESS;
            });
        }
#endif
        QVERIFY2(start_program(tool, driver, options), qPrintable(tool.errorString()));
        QByteArray seen;
        QVERIFY2(wait_for(tool, seen, "\"SM_A: /sig_FwDownloading\""), seen.constData());
        QCOMPARE(working_directories_in(temp.path()).size(), 1);
        if (by_hand) {
            QVERIFY2(wait_for(tool, seen, "driver: probe:"), seen.constData());
            // the write goes on, and the window says so
            QVERIFY2(wait_for(tool, seen,
                              "status \"Finishing the firmware write. Do not unplug the unit.\", worker running"),
                     seen.constData());
        } else {
#ifdef Q_OS_WIN
            QVERIFY(::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
#endif
            if (heard) {
                QVERIFY2(wait_for(tool, seen, "Ending on signal " + QByteArray::number(SIGINT)), seen.constData());
                QVERIFY2(wait_for(tool, seen, "Finishing the firmware write. Do not unplug the unit."),
                         seen.constData());
            }
        }
        QVERIFY(
            !file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));

        QVERIFY(QFile::remove(unit + "/hold-download"));
        QVERIFY2(wait_for(tool, seen, "app.exec() returns:"), seen.constData());
        const bool ended = tool.state() == QProcess::NotRunning || tool.waitForFinished(60000);
        seen += tool.readAllStandardError();
        if (!ended)
            std::fwrite(seen.constData(), 1, size_t(seen.size()), stderr);
        QVERIFY2(ended, "the program did not end after its event loop; its standard error is above");
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QCOMPARE(tool.exitCode(), exitCode);
        // the program ended only after the write, which left the image in the unit
        const int written = seen.indexOf("\"SM_A: /sig_FwDownloaded\"");
        if (heard)
            QVERIFY2(written > seen.indexOf(by_hand ? "driver: probe:" : "Ending on signal"), seen.constData());
        else
            QVERIFY2(written >= 0 && !seen.contains("Ending on signal") && seen.contains("entered B6"),
                     seen.constData());
        // nothing was cut short before the write had ended (closed at "Done", the program may cut a listing short)
        QVERIFY2(!seen.left(written).contains("Cancelled"), seen.constData());
        QVERIFY(seen.indexOf("app.exec() returns:") > written);
        QVERIFY(
            file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));
        QCOMPARE(working_directories_in(temp.path()), QStringList());
    }
#ifdef Q_OS_WIN
    void sessionEndDuringWrite_data();
    void sessionEndDuringWrite();
#endif
};

#ifdef Q_OS_WIN
// The session is to end while the write runs, as Windows tells it to the windows: the tool asks it to wait, and once
// the write has ended it ends, unless the end was called off meanwhile; then it carries on to "Done".
void tst_StopDuringWrite::sessionEndDuringWrite_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("the session ends: after the write") << "query" << 128 + SIGTERM;
    QTest::newRow("the end called off: the tool carries on") << "called-off" << 0;
}

void tst_StopDuringWrite::sessionEndDuringWrite()
{
    QFETCH(QString, how);
    QFETCH(int, exitCode);
    const bool called_off = how == "called-off";
    QTemporaryDir dir;
    QTemporaryDir temp;
    const QString state = dir.path() + "/units";
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString unit = held_upgradable_unit(state, environment);
    QVERIFY(!unit.isEmpty());

    environment.insert("QT_QPA_PLATFORM", "offscreen");
    environment.insert("QUORVEL_DRIVER_WAITS", "short");
    environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
    environment.insert("QUORVEL_DRIVER_SESSION_END", how);
    if (called_off)
        environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
    for (const char* name : {"TMP", "TEMP"})
        environment.insert(name, QDir::toNativeSeparators(temp.path()));
    environment.insert("VUNIT_TIMING", "fast");
    QProcess tool;
    tool.setProcessEnvironment(environment);
    tool.setProcessChannelMode(QProcess::SeparateChannels);
    QVERIFY2(start_program(tool, driver, {"-s"}), qPrintable(tool.errorString()));
    QByteArray seen;
    // asked during the write, the tool says no
    QVERIFY2(wait_for(tool, seen, "driver: session end answered 0"), seen.constData());
    if (called_off)
        QVERIFY2(wait_for(tool, seen, "The session's end was called off: the tool carries on"), seen.constData());
    QVERIFY(!file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));
    QVERIFY(QFile::remove(unit + "/hold-download"));
    const bool ended = tool.waitForFinished(120000);
    seen += tool.readAllStandardError();
    QVERIFY2(ended, seen.constData());
    QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
    QVERIFY2(tool.exitCode() == exitCode, seen.constData());
    const int written = seen.indexOf("\"SM_A: /sig_FwDownloaded\"");
    QVERIFY2(written > seen.indexOf("driver: session end answered"), seen.constData());
    QVERIFY2(!seen.left(written).contains("Cancelled"), seen.constData());
    if (called_off) {
        QVERIFY2(seen.contains("entered B6") && !seen.contains("the tool ends, as the session does"), seen.constData());
    } else {
        const int ends = seen.indexOf("The firmware write has ended: the tool ends, as the session does");
        QVERIFY2(ends > written, seen.constData());
    }
    QVERIFY(file_io::read_file(unit + "/flash.bin").startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));
    QCOMPARE(working_directories_in(temp.path()), QStringList());
}
#endif

QTEST_GUILESS_MAIN(tst_StopDuringWrite)
#include "tst_stop_during_write.moc"
