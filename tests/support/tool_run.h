#pragma once

// The built program started as a user starts it, headless, with its own temporary directory and a virtual USB bus.
#include "virtual_bus.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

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

    ~ToolRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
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
        for (const QString& pid : QDir("/proc").entryList(QDir::Dirs)) {
            QFile cmdline("/proc/" + pid + "/cmdline");
            if (cmdline.open(QIODevice::ReadOnly)) {
                const QByteArray line = cmdline.readAll();
                if (line.contains(tmpPath().toLocal8Bit()) && line.contains("dfu-util"))
                    ++count;
            }
        }
        return count;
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
