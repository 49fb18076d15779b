#pragma once

// The built program started as a user starts it, headless, with its own temporary directory and a virtual USB bus.
// The program is the installed executable, or the test driver (tests/app/quorvel_driver.cpp: the program's own main
// with a hand on the window), which runs with the short waits of waits.h unless a test removes QUORVEL_DRIVER_WAITS;
// the installed executable always has the program's own.
#include "process_table.h"
#include "program_run.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

// Shell commands that mount a new file system on /tmp (a tmpfs named name, with the mount options given) in a mount
// namespace of the test's, keeping the checkout that holds the build tree in reach where it lies below /tmp: it is
// held on a mount outside /tmp and put back in its place on the new one.
inline QString mount_over_tmp(const QString& options, const QString& name)
{
    const QString mount = QStringLiteral("mount -t tmpfs -o %1 %2 /tmp").arg(options, name);
    const QString tree = QDir::cleanPath(QStringLiteral(QUORVEL_BINARY_DIR));
    if (!tree.startsWith(QLatin1String("/tmp/")))
        return mount;
    const QString top = QStringLiteral("/tmp/") + tree.mid(5).section(QLatin1Char('/'), 0, 0);
    return QStringLiteral("mount -t tmpfs -o mode=0700 quorvel-keep /mnt && mkdir /mnt/tree && mount --bind '%1' "
                          "/mnt/tree && %2 && mkdir -p '%1' && mount --bind /mnt/tree '%1'")
        .arg(top, mount);
}

class ToolRun : public ProgramRun
{
public:
    // Long enough for a firmware write, which a stop lets finish
    ToolRun()
        : ProgramRun("ToolRun", 30000)
    {
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QT_LOGGING_RULES", "default.debug=true");
        environment.insert("QUORVEL_DRIVER_WAITS", "short");
        environment.insert("QUORVEL_DRIVER_COUNT_LISTINGS", "1");
    }

    explicit ToolRun(const QStringList& arguments)
        : ToolRun()
    {
        start(arguments);
    }

    void start(const QStringList& arguments, const QString& program = QStringLiteral(QUORVEL_APP_EXE))
    {
        ProgramRun::start(program, arguments);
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

    // The number of the worker's listings so far, as the driver logs them.
    int listings()
    {
        drain();
        const QRegularExpression listing(QStringLiteral("driver: listing (\\d+)\n"));
        int last = 0;
        for (auto it = listing.globalMatch(error); it.hasNext();)
            last = it.next().captured(1).toInt();
        return last;
    }

    // Reads both channels until the worker has started count more listings: long enough for anything that would
    // follow from what the units show to have followed.
    bool waitForListings(int count, int timeout_ms = 20000)
    {
        return waitForError(QStringLiteral("driver: listing %1\n").arg(listings() + count), timeout_ms);
    }

    bool finish(int timeout_ms = 15000) { return ProgramRun::finish(timeout_ms); }

    // The working directory made in parent that the log names in the start of a dfu-util; empty while there is none.
    QString workingDirectoryStartedIn(const QString& parent) const
    {
        const QRegularExpression started("Start  \"(" + QRegularExpression::escape(parent) +
                                         "/upgrade_\\w{6})/dfu-util\"");
        return started.match(error).captured(1);
    }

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
};
