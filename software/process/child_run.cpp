#include "process/child_run.h"

#include "process/cancellation.h"
#include "process/kept_output.h"
#include "process/progress_sink.h"
#include "support/support_misc.h"
#include "support/timing.h"
#include "workdir/files.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>

#include <utility>

namespace DFU {

namespace {

// A program that cannot be started fails the same way at every poll: it is logged once, until it starts again or
// fails otherwise. An empty failure says that it started.
bool is_new_start_failure(const QString& failure)
{
    static QMutex mutex;
    static QString previous;
    QMutexLocker lock(&mutex);
    if (failure == previous)
        return false;
    previous = failure;
    return !failure.isEmpty();
}

// Ends the child and whatever it started: asked first, then killed.
void end_child(ChildProcess& process)
{
    process.end_tree(false);
    if (!process.waitForFinished(cancel_grace_ms)) {
        // A stopped program does not hear the request; it is killed all the same.
        process.end_tree(true);
        process.waitForFinished(-1);
    } else {
        // Whatever the program started and left behind goes too.
        process.end_tree(true);
    }
}

double seconds(int ms)
{
    return ms / 1000.0;
}

} // namespace

Result run_child(const ChildRun& run, RunObserver& observer)
{
    const QString& program = run.program;
    const QStringList& arguments = run.arguments;
    const RunLimits& limits = run.limits;

    // The program and every file a run writes or a caller then reads lie in the working directory: one that is
    // missing or no longer ours runs nothing.
    if (!Files::working_directory_is_intact()) {
        if (!run.polled)
            qInfo() << "Not started" << program << arguments << "because there is no usable working directory";
        return {-1, QString(), QString(), true};
    }

    if (!run.polled) {
        qInfo() << "Start " << program << arguments;
    } else {
        // The poll would flood the log; it is traced only at a raised verbosity.
        QString probe_text;
        if (QDebug(&probe_text).verbosity() >= 3)
            qDebug() << "Start " << program << arguments;
    }

    // A run asked to stop before it began is not begun: a download cut short leaves a half-written unit.
    if (cancel_requested()) {
        qInfo() << "Cancelled" << program << arguments;
        return {-1, QString(), QString()};
    }

    // A path the program would get otherwise than it is given would be read or written elsewhere, or not at all
    const QString uncarried = uncarried_argument(arguments);
    if (!uncarried.isEmpty()) {
        if (is_new_start_failure(program + uncarried))
            qWarning().noquote() << QStringLiteral("Not started %1, because its command line cannot carry the argument "
                                                   "\"%2\" unchanged: it holds letters outside this system's code "
                                                   "page")
                                        .arg(program, support_misc::visible_text(uncarried));
        Result result{-1, QString(), QString(), true};
        result.not_carried = true;
        return result;
    }

    ChildProcess process(run.lifetime);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!process.start_tree(Files::pinned_path(program), arguments)) {
        if (is_new_start_failure(program + process.errorString()))
            qInfo() << "Could not start" << program << "because:" << process.errorString();
        return {-1, QString(), QString(), true};
    }
    is_new_start_failure(QString());

    // Both channels are taken from the process as soon as it has read them, also while it is waited for, and only
    // their head and tail are kept: a child that prints without end never fills the tool's memory. The observer
    // hears every piece of standard output, kept or not.
    KeptOutput output(KeptOutput::Nul::ends_output);
    KeptOutput errors(KeptOutput::Nul::is_kept);
    observer.started();
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer since_output;
    since_output.start();
    auto take_output = [&] {
        const QByteArray bytes = process.readAllStandardOutput();
        if (bytes.isEmpty())
            return;
        since_output.restart();
        output.append(bytes);
        observer.output(bytes);
    };
    const int first_wait_ms = Timing::durations().run_first_wait_ms;
    auto take_errors = [&] { errors.append(process.readAllStandardError()); };
    QObject::connect(&process, &QProcess::readyReadStandardOutput, &process, take_output, Qt::DirectConnection);
    QObject::connect(&process, &QProcess::readyReadStandardError, &process, take_errors, Qt::DirectConnection);
    auto report_left_out = [&] {
        for (const auto& [stream, kept] :
             {std::pair{"bytes to standard output;", &output}, std::pair{"bytes to standard error;", &errors}}) {
            if (kept->left_out() > 0)
                qWarning() << program << "wrote" << kept->total() << stream << kept->left_out()
                           << "bytes in the middle were left out";
        }
    };
    // The output as text: standard output ends at its first NUL (KeptOutput keeps nothing after it).
    auto output_text = [&] { return QString::fromUtf8(output.bytes()); };
    // A run ended before its program ended: what it printed so far.
    auto ended_early = [&](bool timed_out) {
        take_output();
        take_errors();
        report_left_out();
        const QString standard_error = QString::fromUtf8(errors.bytes());
        observer.standard_error(standard_error);
        return Result{-1, output_text(), standard_error, false, output.left_out() > 0, timed_out};
    };
    bool first_wait_over = false;
    bool quiet_told = false;
    while (!process.waitForFinished(wait_slice_ms)) {
        take_output();
        take_errors();
        if (process.state() == QProcess::NotRunning)
            break;
        if (cancel_requested()) {
            end_child(process);
            qInfo() << "Cancelled" << program << arguments;
            return ended_early(false);
        }
        // A program that stops answering, or is stopped, would keep the caller for good.
        if (limits.total_ms > 0 && clock.elapsed() >= limits.total_ms) {
            end_child(process);
            qWarning() << "Ended" << program << arguments << "after" << seconds(limits.total_ms)
                       << "s, longer than it ever takes: counted as failed";
            return ended_early(true);
        }
        if (limits.quiet_ms > 0 && since_output.elapsed() >= limits.quiet_ms) {
            end_child(process);
            qWarning() << "Ended" << program << arguments << "after" << seconds(limits.quiet_ms)
                       << "s without output: taken for hung, counted as failed";
            return ended_early(true);
        }
        if (limits.quiet_notice_ms > 0 && !quiet_told && since_output.elapsed() >= limits.quiet_notice_ms) {
            quiet_told = true;
            qWarning() << program << "has printed nothing for" << seconds(limits.quiet_notice_ms) << "s";
            report_quiet();
        }
        if (limits.total_ms <= 0 && !first_wait_over && clock.elapsed() >= first_wait_ms) {
            first_wait_over = true;
            observer.late(process.exitStatus(), output_text());
        }
    }

    take_output();
    take_errors();
    report_left_out();
    const QString text = output_text();
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    observer.exited(code, text);
    const QString standard_error = QString::fromUtf8(errors.bytes());
    observer.standard_error(standard_error);
    return {code, text, standard_error, false, output.left_out() > 0};
}

} // namespace DFU
