#include "dfu/runner.h"

#include "dfu/progress_reader.h"
#include "dfu_util_banner.h"
#include "process/cancellation.h"
#include "process/child_process.h"
#include "process/kept_output.h"
#include "process/progress_sink.h"
#include "support/support_misc.h"
#include "support/timing.h"
#include "workdir/files.h"

#include <QByteArray>
#include <QDebug>
#include <QElapsedTimer>
#include <QMutex>
#include <QMutexLocker>
#include <QProcess>
#include <QRegularExpression>

#include <limits>
#include <utility>

namespace DFU {

namespace {

// The output as text: standard output ends at its first NUL (KeptOutput keeps nothing after it).
QString output_text(const QByteArray& bytes)
{
    return QString::fromUtf8(bytes);
}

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
    const QString program =
        Command::path.isEmpty() ? command.program : Command::path + QLatin1Char('/') + command.program;
    const QStringList arguments = command.args + extra;

    // The extracted dfu-util and every file a run writes or a caller then reads lie in the working directory: one
    // that is missing or no longer ours runs nothing (the poll's refusals would flood the log; the directory's own
    // warning says it once).
    if (!Files::working_directory_is_intact()) {
        if (id != CmdID::list)
            qInfo() << "Not started" << program << arguments << "because there is no usable working directory";
        return {-1, QString(), QString(), true};
    }

    if (id != CmdID::list) {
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

    ChildProcess process(id == CmdID::download_FW ? ChildProcess::Lifetime::outlives_the_tool
                                                  : ChildProcess::Lifetime::ends_with_the_tool);
    process.setProcessChannelMode(QProcess::SeparateChannels);
    if (!process.start_tree(Files::pinned_path(program), arguments)) {
        if (is_new_start_failure(program + process.errorString()))
            qInfo() << "Could not start" << program << "because:" << process.errorString();
        return {-1, QString(), QString(), true};
    }
    is_new_start_failure(QString());

    // Both channels are taken from the process as soon as it has read them, also while it is waited for, and only
    // their head and tail are kept: a child that prints without end never fills the tool's memory. The write and
    // the read-back draw their progress on standard output, which is followed in every piece, kept or not.
    KeptOutput output(KeptOutput::Nul::ends_output);
    KeptOutput errors(KeptOutput::Nul::is_kept);
    const bool follow_progress = (id == CmdID::download_FW || id == CmdID::upload_FW) && progress_wanted();
    if (id == CmdID::download_FW || id == CmdID::upload_FW)
        report_started();
    ProgressReader progress;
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
        const int percent = follow_progress ? progress.read(bytes) : -1;
        if (percent >= 0)
            report_progress(percent);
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
    // A run ended before its program ended: what it printed so far.
    auto ended_early = [&](bool timed_out) {
        take_output();
        take_errors();
        report_left_out();
        const QString standard_error = QString::fromUtf8(errors.bytes());
        report_standard_error(id, program, standard_error);
        return Result{-1, output_text(output.bytes()), standard_error, false, output.left_out() > 0, timed_out};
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
        // A unit that stops answering, or a dfu-util that is stopped, would keep the caller for good.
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
            QString header;
            QDebug(&header) << "waitForFinished(): Process did not finish in time, exit status:" << process.exitStatus()
                            << "and output";
            log_output(QtInfoMsg, header.trimmed(), output_text(output.bytes()));
            qInfo() << "will wait again, forever";
        }
    }

    take_output();
    take_errors();
    report_left_out();
    const QString text = output_text(output.bytes());
    const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    if (code != 0) {
        QString header;
        QDebug(&header) << "Exit with" << code << "from" << program << arguments << "returned";
        log_output(QtInfoMsg, header.trimmed(), text);
    }
    const QString standard_error = QString::fromUtf8(errors.bytes());
    report_standard_error(id, program, standard_error);
    if (follow_progress && progress.at_end(code) >= 0)
        report_progress(progress.at_end(code));
    return {code, text, standard_error, false, output.left_out() > 0};
}

void log_output(QtMsgType type, const QString& header, const QString& output, Banner banner)
{
    auto line_out = [type] { return (type == QtDebugMsg ? qDebug() : qInfo()).noquote(); };
    const QStringList lines = output_lines(output, banner);
    if (header.isEmpty()) {
        for (const QString& line : lines)
            line_out() << line;
        return;
    }
    if (lines.isEmpty()) {
        line_out() << header + QStringLiteral(": nothing");
        return;
    }
    line_out() << header + QLatin1Char(':');
    for (const QString& line : lines)
        line_out() << output_indent + line;
}

QStringList output_lines(const QString& output, Banner banner)
{
    // dfu-util.exe ends its lines with a carriage return, which the banner it is compared with does not hold
    QString text = output;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString& known = dfu_util::expected_output_of_execution_test;
    if (banner == Banner::left_out && !known.isEmpty() && text.startsWith(known))
        text.remove(0, known.size());

    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A progress bar redrawn in place: what stood there last.
        line = line.mid(line.lastIndexOf(QLatin1Char('\r')) + 1);
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        if (line.trimmed().isEmpty())
            continue;
        if (line.size() > longest_output_line)
            line = line.left(longest_output_line) +
                   QStringLiteral(" [%1 characters left out]").arg(line.size() - longest_output_line);
        lines << support_misc::visible_text(line);
    }
    if (lines.size() > most_output_lines) {
        const int half = most_output_lines / 2;
        const int left_out = lines.size() - 2 * half;
        lines = lines.mid(0, half) + QStringList{QStringLiteral("[%1 lines left out]").arg(left_out)} +
                lines.mid(lines.size() - half);
    }
    return lines;
}

namespace dfu_util {

const QString expected_output_of_execution_test = QString::fromUtf8(QUORVEL_DFU_UTIL_BANNER);

const QString download_done_line = QString::fromUtf8(QUORVEL_DFU_UTIL_DOWNLOAD_DONE);

bool says_download_done(const QString& output)
{
    // dfu-util.exe ends its lines with a carriage return
    for (QStringView line : QStringView(output).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (line == download_done_line)
            return true;
    }
    return false;
}

const QString udev_rule_name = QStringLiteral("70-quorvel-upgrade.rules");

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

QString full_path()
{
    return Files::path_of(Files::dfu_util_executable);
}

bool execution_test()
{
    const Result result = run_command(CmdID::version, {});
    QString output = result.text;
    if (support_misc::compiled_for_platform(support_misc::Platform::windows))
        output = support_misc::remove_carriage_returns(output, QChar(0x0D));
    const bool as_expected = output == expected_output_of_execution_test;

    QString header;
    QDebug(&header) << "Result of execution test: status was" << (result.code == 0 ? "ok" : "bad") << "and output";
    header = header.trimmed();
    if (as_expected)
        qInfo().noquote() << header + QStringLiteral(": as expected");
    else
        log_output(QtInfoMsg, header, output, Banner::kept);
    return result.code == 0 && as_expected;
}

QString open_failure_warning(const QString& standard_error)
{
    // dfu-util 0.11: "Cannot open DFU device %04x:%04x found on devnum %i (%s)"; 0.9 names no device number and no
    // reason: "Cannot open DFU device %04x:%04x".
    static const QRegularExpression cannot_open(
        QStringLiteral("Cannot open DFU device ([0-9a-fA-F]{4}:[0-9a-fA-F]{4})"
                       "(?: found on devnum (\\d+) \\(([^)\\n]*)\\)|[ \\t\\r]*$)"),
        QRegularExpression::MultilineOption);
    QStringList devices;
    QStringList reasons;
    bool access_denied = false;
    bool held_elsewhere = false;
    bool no_driver = false;
    bool not_supported = false;
    // Windows asks no permission of its user, but a unit needs a driver that libusb opens it through, and WinUSB lets
    // one program at a time open it
    const bool windows = support_misc::compiled_for_platform(support_misc::Platform::windows);
    auto it = cannot_open.globalMatch(standard_error);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString reason = match.captured(3);
        if (match.captured(2).isEmpty()) {
            devices << match.captured(1);
            // what a missing udev rule (or, on Windows, driver) gives; 0.9 says nothing more
            access_denied = access_denied || !windows;
            no_driver = no_driver || windows;
        } else {
            devices << QStringLiteral("%1 (devnum %2)").arg(match.captured(1), match.captured(2));
            const bool refused = reason == QLatin1String("LIBUSB_ERROR_ACCESS");
            const bool unsupported = reason == QLatin1String("LIBUSB_ERROR_NOT_SUPPORTED");
            access_denied = access_denied || (refused && !windows);
            held_elsewhere = held_elsewhere || (refused && windows);
            no_driver = no_driver || (unsupported && windows);
            not_supported = not_supported || (unsupported && !windows);
        }
        if (!reason.isEmpty() && !reasons.contains(reason))
            reasons << reason;
    }
    if (devices.isEmpty())
        return QString();
    QString warning =
        QStringLiteral("A DFU device is attached but cannot be opened: %1").arg(devices.join(QStringLiteral(", ")));
    if (!reasons.isEmpty())
        warning += QStringLiteral(", reason %1").arg(reasons.join(QStringLiteral(", ")));
    warning += QLatin1Char('.');
    // A unit that is busy or fails on the bus is not helped by a udev rule. Without a reason (0.9) it may be either,
    // so the advice says when it applies.
    if (access_denied)
        warning +=
            QStringLiteral(" If no other program is using it, the user may not be allowed to open it: install the udev "
                           "rule %1 (the package puts it into /usr/lib/udev/rules.d), reload the udev rules and "
                           "reconnect the unit.")
                .arg(udev_rule_name);
    if (held_elsewhere)
        warning += QStringLiteral(" Another program holds it: Windows lets one program at a time open a unit through "
                                  "WinUSB. Close that program; the tool carries on when the unit is free.");
    if (no_driver)
        warning += QStringLiteral(" No driver that libusb can use is bound to the unit: bind WinUSB to it (see "
                                  "the help page's Troubleshooting) and reconnect the unit.");
    if (not_supported)
        warning += QStringLiteral(" libusb cannot open it on this system; reconnect the unit, or connect it to another "
                                  "port.");
    return warning;
}

} // namespace dfu_util
} // namespace DFU
