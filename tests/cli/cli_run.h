#pragma once

// quorvel-upgrade-cli started as a script starts it, with its own temporary directory and a virtual USB bus whose
// units the real, embedded dfu-util sees; its records read back from the JSON Lines of its standard output.
#include "process_table.h"
#include "virtual_bus.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <functional>
#include <unistd.h>

class CliRun
{
public:
    CliRun()
    {
        QDir().mkpath(tmp.filePath("tmp"));
        environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMPDIR", tmp.filePath("tmp"));
        environment.insert("VUNIT_STATE_DIR", bus.path());
        environment.insert("VUNIT_TIMING", "fast");
        // the virtual unit stands in for libusb beside the extracted dfu-util, as the tool gives it to its children
        environment.insert("QUORVEL_CHILD_LD_LIBRARY_PATH",
                           QFileInfo(QStringLiteral(QUORVEL_VUNIT_LIB)).absolutePath());
        environment.remove("QT_LOGGING_RULES");
    }

    // A program still running is asked to end as a user asks it; whatever of this run is still alive afterwards
    // goes as well.
    ~CliRun()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (when_asked_to_end)
                when_asked_to_end();
            if (!process.waitForFinished(60000)) {
                qWarning("CliRun: the program did not end on SIGTERM; killing it");
                process.kill();
                process.waitForFinished(5000);
            }
        }
        const QByteArray mark = "VUNIT_STATE_DIR=" + bus.path().toLocal8Bit();
        for (const process_table::Process& other : process_table::all())
            if (other.pid != ::getpid() && other.environment().contains(mark))
                ::kill(static_cast<pid_t>(other.pid), SIGKILL);
    }

    void start(const QStringList& arguments)
    {
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(QUORVEL_CLI_EXE), arguments);
    }

    // Runs the program to its end; false when it does not end in time.
    bool run(const QStringList& arguments, int timeout_ms = 120000)
    {
        start(arguments);
        return finish(timeout_ms);
    }

    bool finish(int timeout_ms = 120000)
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

    int exitCode() const { return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1; }

    // Reads the output until a record for which the test holds has come, or the time is up.
    bool waitFor(const std::function<bool(const QJsonObject&)>& test, int timeout_ms = 60000)
    {
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            drain();
            for (const QJsonObject& r : records())
                if (test(r))
                    return true;
            if (clock.elapsed() > timeout_ms || process.state() == QProcess::NotRunning)
                return false;
            process.waitForReadyRead(100);
        }
    }

    // Every line of the output as a JSON object; a line that is not one fails the test that reads it.
    QList<QJsonObject> records() const
    {
        QList<QJsonObject> all;
        for (const QString& line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            QJsonParseError parse_error;
            const QJsonDocument document = QJsonDocument::fromJson(line.toUtf8(), &parse_error);
            if (parse_error.error != QJsonParseError::NoError || !document.isObject()) {
                qWarning() << "not a JSON object:" << line;
                all << QJsonObject{{"event", "not JSON"}, {"line", line}};
                continue;
            }
            all << document.object();
        }
        return all;
    }

    // The records of one kind, of one unit where serial is given.
    QList<QJsonObject> records(const QString& event, const QString& serial = QString()) const
    {
        QList<QJsonObject> found;
        for (const QJsonObject& r : records())
            if (r.value("event").toString() == event && (serial.isNull() || r.value("serial").toString() == serial))
                found << r;
        return found;
    }

    // The outcome of the unit's one result record; the records it had instead when it has not exactly one.
    QString outcome(const QString& serial) const
    {
        const QList<QJsonObject> results = records("result", serial);
        if (results.size() != 1)
            return QStringLiteral("%1 results").arg(results.size());
        return results.front().value("outcome").toString();
    }

    QJsonObject summary() const
    {
        const QList<QJsonObject> all = records("summary");
        return all.isEmpty() ? QJsonObject() : all.back();
    }

    // The steps the unit went through, each once in the order it came.
    QStringList steps(const QString& serial) const
    {
        QStringList names;
        for (const QJsonObject& r : records("step", serial)) {
            const QString step = r.value("step").toString();
            if (names.isEmpty() || names.back() != step)
                names << step;
        }
        return names;
    }

    void signal(int signal_number) { ::kill(static_cast<pid_t>(process.processId()), signal_number); }

    QStringList workingDirectories() const
    {
        return QDir(tmp.filePath("tmp")).entryList({"upgrade_*"}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Called by the destructor right after it has asked a running program to end (a test lets a held write go on).
    std::function<void()> when_asked_to_end;

    VirtualBus bus;
    QTemporaryDir tmp;
    QProcessEnvironment environment;
    QProcess process;
    QString output;
    QString error;

private:
    void drain()
    {
        output += QString::fromUtf8(process.readAllStandardOutput());
        error += QString::fromLocal8Bit(process.readAllStandardError());
    }
};
