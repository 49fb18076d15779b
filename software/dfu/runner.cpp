#include "dfu/runner.h"

#include "dfu/cannot_open.h"
#include "dfu/output_log.h"
#include "dfu/progress_reader.h"
#include "process/progress_sink.h"
#include "support/timing.h"

#include <QByteArray>
#include <QDebug>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>

#include <limits>

namespace DFU {

namespace {

Command command_for(CmdID id)
{
    // Only ever a read, which the worker thread may do alongside the main thread: an id without an entry runs as a
    // default Command and leaves the table as it is.
    return commands.value(id);
}

// The worker lists every second; an unchanged complaint of the listing is
// logged once, not on every poll.
bool is_new_listing_complaint(const QString& standard_error)
{
    static QMutex mutex;
    static QString previous;
    QMutexLocker lock(&mutex);
    if (standard_error == previous)
        return false;
    previous = standard_error;
    return true;
}

// dfu-util's warnings about things that are as they should be: the flash layout's type letters ("04*016Kg"), the
// raw image that carries no DFU suffix (the write gives an address, so there is none to carry).
QString take_harmless_warnings(QString& standard_error)
{
    static const QRegularExpression harmless(
        QStringLiteral("^[^\n]*(Non-valid multiplier|Invalid DFU suffix signature|"
                       "A valid DFU suffix will be required in a future dfu-util release)[^\n]*(\n|$)"),
        QRegularExpression::MultilineOption);
    QString taken;
    auto it = harmless.globalMatch(standard_error);
    while (it.hasNext())
        taken += it.next().captured(0);
    standard_error.remove(harmless);
    return taken;
}

void report_standard_error(CmdID id, const QString& program, QString standard_error)
{
    if (id == CmdID::list && !is_new_listing_complaint(standard_error))
        return;
    QString header;
    QDebug(&header) << program << "wrote to standard error";
    header = header.trimmed();
    const QString harmless = take_harmless_warnings(standard_error);
    if (!harmless.isEmpty())
        log_output(QtDebugMsg, header, harmless);
    if (standard_error.isEmpty())
        return;
    log_output(QtInfoMsg, header, standard_error);
    if (id == CmdID::list) {
        const QString warning = dfu_util::open_failure_warning(standard_error);
        if (!warning.isEmpty())
            qWarning().noquote() << warning;
    }
}

// A run of dfu-util as the log and the calling thread's sinks hear of it: the progress bars of a write or a
// read-back, its exit, and what it wrote to standard error.
class DfuUtilRun : public RunObserver
{
public:
    DfuUtilRun(CmdID command, const ChildRun& run)
        : id(command)
        , program(run.program)
        , arguments(run.arguments)
        , quiet_ms(run.limits.quiet_ms)
        , shows_progress(command == CmdID::download_FW || command == CmdID::upload_FW)
        , follow_progress(shows_progress && progress_wanted())
    { }

    void started() override
    {
        if (shows_progress)
            report_started();
    }

    void output(const QByteArray& piece) override
    {
        const int percent = follow_progress ? progress.read(piece) : -1;
        if (percent >= 0)
            report_progress(percent);
    }

    void late(QProcess::ExitStatus status, const QString& output) override
    {
        QString header;
        QDebug(&header) << "waitForFinished(): Process did not finish in time, exit status:" << status << "and output";
        log_output(QtInfoMsg, header.trimmed(), output);
        if (quiet_ms > 0)
            qInfo() << "will wait again, as long as it prints something at least every" << quiet_ms / 1000.0 << "s";
        else
            qInfo() << "will wait again, forever";
    }

    void exited(int code, const QString& output) override
    {
        if (code == 0)
            return;
        QString header;
        QDebug(&header) << "Exit with" << code << "from" << program << arguments << "returned";
        log_output(QtInfoMsg, header.trimmed(), output);
    }

    void standard_error(const QString& text) override { report_standard_error(id, program, text); }

    // The run is over with this code: a run that showed progress and went well is at its end.
    void finish(int code)
    {
        if (follow_progress && progress.at_end(code) >= 0)
            report_progress(progress.at_end(code));
    }

private:
    const CmdID id;
    const QString program;
    const QStringList arguments;
    const int quiet_ms;
    const bool shows_progress;
    const bool follow_progress;
    ProgressReader progress;
};

} // namespace

RunLimits limits_of(CmdID id)
{
    const Timing::Durations& waits = Timing::durations();
    switch (id) {
    case CmdID::version:
    case CmdID::list:
        return {waits.listing_limit_ms, 0, 0};
    case CmdID::upload_OTP:
    case CmdID::upload_FW_info:
        return {waits.identity_read_limit_ms, 0, 0};
    case CmdID::upload_FW:
        // The whole flash of the part.
        return read_back_limits(1024 * 1024);
    case CmdID::download_FW:
        // A write is never cut for its length: an erase and a write of a large image take what they take.
        return {0, waits.write_quiet_limit_ms, waits.write_quiet_notice_ms};
    case CmdID::setup_prepared_config:
        break;
    }
    return {};
}

RunLimits read_back_limits(qint64 bytes)
{
    const Timing::Durations& waits = Timing::durations();
    const qint64 kib = (qMax<qint64>(bytes, 0) + 1023) / 1024;
    const qint64 ms = waits.readback_limit_ms + kib * waits.readback_ms_per_KiB;
    return {static_cast<int>(qMin<qint64>(ms, std::numeric_limits<int>::max())), 0, 0};
}

Result run_command(CmdID id, const QStringList& extra)
{
    return run_command(id, extra, limits_of(id));
}

Result run_command(CmdID id, const QStringList& extra, const RunLimits& limits)
{
    const Command command = command_for(id);
    ChildRun run;
    run.program = Command::path.isEmpty() ? command.program : Command::path + QLatin1Char('/') + command.program;
    run.arguments = command.args + extra;
    run.limits = limits;
    // A write cut short by the tool's end would leave the unit half written
    run.lifetime = id == CmdID::download_FW ? ChildProcess::Lifetime::outlives_the_tool
                                            : ChildProcess::Lifetime::ends_with_the_tool;
    // The worker lists every second
    run.polled = id == CmdID::list;
    DfuUtilRun observer(id, run);
    const Result result = run_child(run, observer);
    observer.finish(result.code);
    return result;
}

} // namespace DFU
