/*
 * Runs the tool from its arguments to an exit code. Arguments are parsed first, so that help,
 * version and usage errors end before any files are prepared. Then the log is routed through the
 * Report, dfu-util and the carried firmware are checked, and the command runs under Qt's event
 * loop: listing on a thread of its own, upgrade and verify through a Station. In both, the end of
 * the work quits the loop, and a stop request brings that end forward.
 */
#include "cli/cli_program.h"

#include "cli/cli_options.h"
#include "cli/report.h"
#include "cli/station.h"
#include "cli/unit_listing.h"
#include "operations/device_operations.h"
#include "preparation/dfu_util_preparation.h"
#include "process/cancellation.h"
#include "simulator_setup/simulator.h"
#include "stop_requests/stop_requests.h"
#include "workdir/files.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonObject>
#include <QThread>

#include <atomic>
#include <cstdio>
#include <memory>

namespace {

// Points at the Report on run_cli's stack, so it is cleared before that object goes. While it is
// null, write_message prints to standard error itself.
Report* message_report = nullptr;
bool log_everything = false;

void write_message(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    if (!log_everything && (type == QtDebugMsg || type == QtInfoMsg))
        return;
    const char* level = "Info";
    switch (type) {
    case QtDebugMsg:
        level = "Debug";
        break;
    case QtInfoMsg:
        break;
    case QtWarningMsg:
        level = "Warning";
        break;
    case QtCriticalMsg:
        level = "Critical";
        break;
    case QtFatalMsg:
        level = "Fatal";
        break;
    }
    const QString line = QStringLiteral("%1: %2").arg(QLatin1String(level), text);
    if (message_report)
        message_report->message(line);
    else
        std::fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
}

void write_text(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

int list(Report& report, const Device::FW_Info& carried)
{
    // The units are listed and read on a thread of their own, so that Ctrl+C is heard: it ends the run under way and
    // the listing with it
    std::atomic<bool> stopped{false};
    // failure and units are written by the lister thread and read here only after wait(), so they
    // need no lock.
    DFU::RunFailure failure = DFU::RunFailure::none;
    std::vector<ListedUnit> units;
    std::unique_ptr<QThread> lister(QThread::create([&] {
        // The check refers to the local stopped flag, so it is removed again before the thread's
        // function ends.
        DFU::set_cancel_check([&stopped] { return stopped.load(); });
        units = list_units(carried, &failure);
        DFU::set_cancel_check({});
    }));
    const StopRequests stop_requests;
    QObject::connect(&stop_requests, &StopRequests::requested, lister.get(), [&stopped, &report] {
        // exchange gives the old value, so a second Ctrl+C adds no second "stopping" record.
        if (!stopped.exchange(true))
            report.record({{QStringLiteral("event"), QStringLiteral("stopping")},
                           {QStringLiteral("writes"), 0},
                           {QStringLiteral("text"), QStringLiteral("Stopping: the listing ends.")}});
    });
    // Queued, so that the quit waits in the event queue even if the thread finishes before exec()
    // starts; a quit called before exec() would have no effect.
    QObject::connect(lister.get(), &QThread::finished, QCoreApplication::instance(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    lister->start();
    QCoreApplication::exec();
    // finished is emitted while the thread is still winding up; wait() makes sure it has ended
    // before its results are read and the QThread is destroyed.
    lister->wait();

    // Tested before failure, since a run cut short by the stop may have left a failure too, which
    // would then be told as cannot_run.
    if (stopped) {
        report.record({{QStringLiteral("event"), QStringLiteral("summary")},
                       {QStringLiteral("exit_code"), CliExit::failed},
                       {QStringLiteral("text"), QStringLiteral("Stopped before every unit was read.")}});
        return CliExit::failed;
    }
    if (failure != DFU::RunFailure::none) {
        qCritical() << "dfu-util could not list the units:" << failure;
        return CliExit::cannot_run;
    }
    for (const ListedUnit& unit : units)
        report.record(unit_record(unit, carried));
    report.record({{QStringLiteral("event"), QStringLiteral("summary")},
                   {QStringLiteral("units"), static_cast<int>(units.size())},
                   {QStringLiteral("exit_code"), units.empty() ? CliExit::nothing_to_do : CliExit::done},
                   {QStringLiteral("text"), units.empty() ? QStringLiteral("No unit attached.")
                                                          : QStringLiteral("%1 unit(s) attached.").arg(units.size())}});
    return units.empty() ? CliExit::nothing_to_do : CliExit::done;
}

// Fills the station's setup from the options, runs it until it reports finished, and returns its
// exit code. stop_requests is declared after station, so it is destroyed first and cannot call
// into a station already gone.
int work_on_units(const CliOptions& options, Report& report, const Device::FW_Info& carried)
{
    Station::Setup setup;
    setup.mode = options.command == CliOptions::Command::verify ? UnitJob::Mode::verify : UnitJob::Mode::upgrade;
    setup.serials = options.serials;
    setup.all = options.all;
    setup.wait = options.wait;
    setup.carried = carried;
    setup.image = DFU::make_FW_Image(Files::path_of(Files::desired_FW_bin));
    Station station(setup, &report);
    const StopRequests stop_requests;
    QObject::connect(&stop_requests, &StopRequests::requested, &station, [&station](int signal_number) {
        qInfo() << "Stop requested by signal" << signal_number;
        station.stop();
    });
    // Queued, so that a station finishing already within start() would still end the loop.
    QObject::connect(&station, &Station::finished, QCoreApplication::instance(), &QCoreApplication::quit,
                     Qt::QueuedConnection);
    station.start();
    QCoreApplication::exec();
    return station.exit_code();
}

} // namespace

int run_cli(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    const CliParse parse = parse_cli_options(arguments);
    // Help and version come before the error: "--help --bogus" still shows the help, while
    // "--bogus --help" stops at the unknown option and returns the usage code.
    if (parse.options.help) {
        write_text(stdout, cli_usage());
        return CliExit::done;
    }
    if (parse.options.version) {
        write_text(stdout, cli_version_line());
        return CliExit::done;
    }
    if (!parse.error.isEmpty()) {
        write_text(stderr, QStringLiteral("quorvel-upgrade-cli: %1\n\n%2").arg(parse.error, cli_usage()));
        return CliExit::usage;
    }
    const CliOptions& options = parse.options;

    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-upgrade-cli"));
    Report report(Report::style_for(options.json, stdout), stdout, stderr);
    message_report = &report;
    log_everything = options.log;
    qInstallMessageHandler(write_message);

    simulator::use = options.use_simulator;
    if (simulator::use)
        simulator::setup_for_simulated_dfu_util(simulator::normal);
    const DfuUtilPreparation prepared = prepare_dfu_util();
    const Device::FW_Info carried = DFU::desired_FW_Info();
    // Stays cannot_run unless a command is reached. The first check that fails gives the message,
    // and a command runs only if all three pass.
    int exit_code = CliExit::cannot_run;
    if (!prepared.files_written)
        qCritical() << "The tool could not prepare its files in its working directory; nothing is run";
    else if (!prepared.execution_test_passed)
        qCritical() << "The embedded dfu-util does not run as it should; nothing is run";
    else if (!carried.valid)
        qCritical() << "The firmware this tool carries has no valid information block; nothing is written";
    else if (options.command == CliOptions::Command::list)
        exit_code = list(report, carried);
    else
        exit_code = work_on_units(options, report, carried);

    // Done while report still exists: a later message goes to Qt's own handler rather than to a
    // destroyed object.
    qInstallMessageHandler(nullptr);
    message_report = nullptr;
    return exit_code;
}
