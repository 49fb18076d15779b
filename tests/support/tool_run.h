#pragma once

// The built program started as a user starts it, headless, with its own temporary directory and a virtual USB bus.
#include "process_table.h"
#include "virtual_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

class ToolRun
{
public:
    ToolRun()
    {
        QDir().mkpath(tmp.filePath("tmp"));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("TMPDIR", tmp.filePath("tmp"));
        environment.insert("VUNIT_STATE_DIR", bus.path());
        environment.insert("VUNIT_TIMING", "fast");
        // the virtual unit stands in for libusb beside the extracted dfu-util
        environment.insert("LD_LIBRARY_PATH", QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        environment.insert("QT_LOGGING_RULES", "default.debug=true");
    }

    explicit ToolRun(const QStringList& arguments)
        : ToolRun()
    {
        start(arguments);
    }

    // A tool still running is asked to end as a user would ask it, so that its own shutdown takes its dfu-util and
    // its working directory with it. SIGKILL is the last resort: a tool killed between a fork() and the exec that
    // follows leaves the child copy running, so whatever of this run is still alive afterwards goes as well.
    ~ToolRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.waitForStarted(5000);
            process.terminate();
            // long enough for a firmware write, which a stop lets finish
            if (!process.waitForFinished(30000)) {
                qWarning("ToolRun: the tool did not end on SIGTERM; killing it");
                process.kill();
                process.waitForFinished(5000);
            }
        }
        for (const qint64 pid : processesOfThisRun()) {
            qWarning("ToolRun: process %lld of this run outlived the tool; killing it", pid);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    void start(const QStringList& arguments, const QString& program = QStringLiteral(QUORVEL_APP_EXE))
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
    }

    // Reads both channels until standard error holds text or the time is up.
    bool waitForError(const QString& text, int timeout_ms = 20000)
    {
        QElapsedTimer clock;
        clock.start();
        while (!error.contains(text)) {
            if (clock.elapsed() > timeout_ms || process.state() == QProcess::NotRunning)
                break;
            process.waitForReadyRead(100);
            drain();
        }
        drain();
        return error.contains(text);
    }

    // Reads both channels for a while, where a test asserts that nothing happens in that time.
    void keepReading(int ms)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < ms && process.state() != QProcess::NotRunning) {
            process.waitForReadyRead(100);
            drain();
        }
        drain();
    }

    bool finish(int timeout_ms = 15000)
    {
        QElapsedTimer clock;
        clock.start();
        while (process.state() != QProcess::NotRunning && clock.elapsed() < timeout_ms) {
            process.waitForFinished(100);
            drain();
        }
        drain();
        return process.state() == QProcess::NotRunning;
    }

    void signal(int signal_number) { ::kill(static_cast<pid_t>(process.processId()), signal_number); }

    QStringList workingDirectories() const
    {
        return QDir(tmp.filePath("tmp")).entryList({"upgrade_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }
    QString tmpPath() const { return tmp.filePath("tmp"); }

    // dfu-util processes started from this run's working directory, whoever their parent is now.
    int dfuUtilProcesses() const
    {
        int count = 0;
        for (const process_table::Process& other : process_table::all()) {
            // The tool starts its dfu-util through the directory it holds open, so the program's own path tells.
            const QByteArray line = other.command_line();
            const QString executable = other.executable();
            if ((line.contains(tmpPath().toLocal8Bit()) && line.contains("dfu-util")) ||
                (executable.startsWith(tmpPath() + '/') && executable.contains("dfu-util")))
                ++count;
        }
        return count;
    }

    // Every process that carries this run's environment (the tool, its children and any copy a fork left), by the
    // virtual bus that only this run uses.
    QList<qint64> processesOfThisRun() const
    {
        QList<qint64> found;
        const QByteArray mark = "VUNIT_STATE_DIR=" + bus.path().toLocal8Bit();
        for (const process_table::Process& other : process_table::all())
            if (other.pid != ::getpid() && other.environment().contains(mark))
                found << other.pid;
        return found;
    }

    VirtualBus bus;
    QTemporaryDir tmp;
    QProcessEnvironment environment;
    QProcess process;
    QString error;
    QString output;

private:
    void drain()
    {
        error += QString::fromLocal8Bit(process.readAllStandardError());
        output += QString::fromLocal8Bit(process.readAllStandardOutput());
    }
};
