#pragma once
// Starting a program a test runs, on every platform the suite runs on.

#include <QProcess>
#include <QString>
#include <QStringList>

// Starts program and waits until it runs: false, with process.errorString() saying why, when it does not start.
// Under Wine, on a loaded machine, a start now and then fails before the program's first instruction (Wine's loader
// cannot map its shared user data, "c0000018"): the program never ran, so the start is made again, a few times.
inline bool start_program(QProcess& process, const QString& program, const QStringList& arguments)
{
    constexpr int attempts = 3;
    for (int attempt = 1;; ++attempt) {
        process.start(program, arguments);
        // A minute for the start: far beyond what it takes, also under Wine on a loaded machine
        if (process.waitForStarted(60000))
            return true;
        if (process.error() != QProcess::FailedToStart || attempt == attempts)
            return false;
    }
}
