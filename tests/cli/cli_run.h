#pragma once

// quorvel-upgrade-cli started as a script starts it, over a virtual USB bus of its own; its records read back from
// the JSON Lines of its standard output.
#include "program_run.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <functional>

class CliRun : public ProgramRun
{
public:
    // Long enough for the firmware writes of several units, which a stop lets finish
    CliRun()
        : ProgramRun("CliRun", 60000)
    {
        environment.remove("QT_LOGGING_RULES");
    }

    void start(const QStringList& arguments) { ProgramRun::start(QStringLiteral(QUORVEL_CLI_EXE), arguments); }

    // Runs the program to its end; false when it does not end in time.
    bool run(const QStringList& arguments, int timeout_ms = 120000)
    {
        start(arguments);
        return finish(timeout_ms);
    }

    bool finish(int timeout_ms = 120000) { return ProgramRun::finish(timeout_ms); }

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
};
