#pragma once

// A built program started as a user or a script starts it, with its own temporary directory and a virtual USB bus
// whose units the real, embedded dfu-util sees. Its standard output and error are gathered as they come.
#include "process_table.h"
#include "virtual_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

class ProgramRun
{
public:
    // program_name: how the warnings of the end name the program; end_limit: how long (ms) a running program is given
    // to end once asked to, long enough for the firmware writes a stop lets finish.
    ProgramRun(const char* program_name, int end_limit)
        : name(program_name)
        , end_limit_ms(end_limit)
    {
        QDir().mkpath(tmp.filePath("tmp"));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmp.filePath("tmp"));
        environment.insert("VUNIT_STATE_DIR", bus.path());
        environment.insert("VUNIT_TIMING", "fast");
        // the virtual unit stands in for libusb beside the extracted dfu-util, as the tool gives it to its children
        environment.insert("QUORVEL_CHILD_LD_LIBRARY_PATH",
                           QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
    }

    // A program still running is asked to end as a user would ask it, so that its own shutdown takes its dfu-util
    // and its working directory with it. SIGKILL is the last resort: a program killed between a fork() and the exec
    // that follows leaves the child copy running, so whatever of this run is still alive afterwards goes as well.
    ~ProgramRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.waitForStarted(5000);
            process.terminate();
            if (when_asked_to_end)
                when_asked_to_end();
            if (!process.waitForFinished(end_limit_ms)) {
                qWarning("%s: the program did not end on SIGTERM; killing it", name);
                process.kill();
                process.waitForFinished(5000);
            }
        }
        for (const qint64 pid : processesOfThisRun()) {
            qWarning("%s: process %lld of this run outlived the program; killing it", name, pid);
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    void start(const QString& program, const QStringList& arguments)
    {
        process.setProcessEnvironment(environment);
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(program, arguments);
    }

    // Reads both channels until the program has ended; false when it does not end in time.
    bool finish(int timeout_ms)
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

    // Every process that carries this run's environment (the program, its children and any copy a fork left), by
    // the virtual bus that only this run uses.
    QList<qint64> processesOfThisRun() const
    {
        QList<qint64> found;
        const QByteArray mark = "VUNIT_STATE_DIR=" + bus.path().toLocal8Bit();
        for (const process_table::Process& other : process_table::all())
            if (other.pid != ::getpid() && other.environment().contains(mark))
                found << other.pid;
        return found;
    }

    // Called by the destructor right after it has asked a running program to end, before it waits for the end (a
    // test lets a held write go on here).
    std::function<void()> when_asked_to_end;

    VirtualBus bus;
    QTemporaryDir tmp;
    QProcessEnvironment environment;
    QProcess process;
    QString output;
    QString error;

protected:
    void drain()
    {
        output += QString::fromUtf8(process.readAllStandardOutput());
        error += QString::fromLocal8Bit(process.readAllStandardError());
    }

private:
    const char* const name;
    const int end_limit_ms;
};
