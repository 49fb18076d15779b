#pragma once
// Captures the process's standard output (file descriptor 1) into a file
// while alive. The Qt message log is taken away from the test framework
// (which would write it to standard output too): with `with_log` it is
// written into the same stream, one "<level>: <text>" line per message, so
// that a test sees the plain C output and the log in the order the process
// produced them; without, it is dropped.

#include "log_capture.h"

#include <QFile>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>

#include <cstdio>
#include <memory>
#include <unistd.h>

class OutputCapture
{
public:
    explicit OutputCapture(bool with_log = false)
    {
        file.open();
        std::fflush(stdout);
        saved_fd = ::dup(STDOUT_FILENO);
        ::dup2(file.handle(), STDOUT_FILENO);
        capture = std::make_unique<LogCapture>(with_log ? LogCapture::Echo::standard_output : LogCapture::Echo::none);
    }
    // Left without finish(), as when a check fails inside the capture: what
    // was captured, the test framework's report included, is passed on.
    ~OutputCapture()
    {
        if (saved_fd < 0)
            return;
        for (const QString& line : finish())
            std::printf("%s\n", line.toUtf8().constData());
        std::fflush(stdout);
    }
    OutputCapture(const OutputCapture&) = delete;
    OutputCapture& operator=(const OutputCapture&) = delete;

    // Ends the capture (at most once) and returns every line written.
    QStringList finish()
    {
        if (saved_fd >= 0) {
            capture.reset();
            std::fflush(stdout);
            ::dup2(saved_fd, STDOUT_FILENO);
            ::close(saved_fd);
            saved_fd = -1;
            QFile in(file.fileName());
            in.open(QIODevice::ReadOnly);
            const QString all = QString::fromUtf8(in.readAll());
            captured = all.split(QLatin1Char('\n'));
            if (!captured.isEmpty() && captured.last().isEmpty())
                captured.removeLast();
        }
        return captured;
    }

private:
    QTemporaryFile file;
    int saved_fd = -1;
    std::unique_ptr<LogCapture> capture;
    QStringList captured;
};
