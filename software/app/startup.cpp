#include "app/startup.h"

#include "app/connections.h"
#include "app/exit_signals.h"
#include "app/log_window.h"
#include "app/process_objects.h"
#include "app/shutdown.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/fonts.h"
#include "gui/main_window.h"
#include "gui/settings.h"
#include "operations/device_operations.h"
#include "preparation/dfu_util_preparation.h"
#include "simulator_setup/simulator.h"
#include "status/status_rules.h"
#include "support/support_misc.h"
#include "support/timing.h"
#include "workdir/files.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDebug>
#include <QThread>

#include <cstdio>
#include <cstdlib>

namespace {

bool use_log_window = false;

// The layout and the background picture are build inputs, checked when built; here a damaged build is told as such
// instead of aborting in the window's making or decoding a picture beyond all need. Empty when both load.
QString embedded_files_fault(const QString& layout_path, const QString& picture_path, QString* layout_text)
{
    try {
        *layout_text = Settings::load_settings_file(layout_path);
    } catch (const QString& message) {
        return QStringLiteral("The embedded layout file cannot be read: %1").arg(message);
    }
    const QString layout = Settings::layout_fault(*layout_text, StatusRules::text_ids());
    if (!layout.isEmpty())
        return QStringLiteral("The embedded layout file %1 %2").arg(layout_path, layout);
    const QString picture = Settings::background_fault(picture_path);
    if (!picture.isEmpty())
        return QStringLiteral("The embedded background picture %1 %2").arg(picture_path, picture);
    return QString();
}

// The three options of the tool, in their order.
void add_options(QCommandLineParser& parser)
{
    parser.addOption(
        {{QStringLiteral("s"), QStringLiteral("use-simulator")}, QStringLiteral("Use simulated device interaction.")});
    parser.addOption({{QStringLiteral("S"), QStringLiteral("no-use-simulator")},
                      QStringLiteral("Disable use of simulated device interaction.")});
    parser.addOption({{QStringLiteral("l"), QStringLiteral("use-log-window")},
                      QStringLiteral("Enable use of log window (open it with Ctrl-l)")});
}

QString usage(QCommandLineParser& parser)
{
    parser.setApplicationDescription(
        QStringLiteral("Upgrades the firmware of a Quorvel unit in DFU mode, connected by USB, to the firmware this "
                       "tool carries, and verifies it."));
    return parser.helpText();
}

void write_out(std::FILE* stream, const QString& text)
{
    std::fputs(text.toLocal8Bit().constData(), stream);
    std::fflush(stream);
}

} // namespace

void leave_out_unneeded_platform_parts()
{
    // Qt's X11 platform loads the system's OpenGL driver at start, for windows that might paint with it: with Mesa's
    // software renderer some 60 MB, twice what the whole tool takes otherwise. No window here does. A value the user
    // has set stays.
    if (!qEnvironmentVariableIsSet("QT_XCB_GL_INTEGRATION"))
        qputenv("QT_XCB_GL_INTEGRATION", "none");
}

int answer_informational_options(int argc, char** argv)
{
    QCoreApplication::setApplicationName(QStringLiteral("quorvel-upgrade"));
    QCoreApplication::setApplicationVersion(QStringLiteral(QUORVEL_VERSION));
    // An application object of its own, without a window: the usage is given where no display is. Qt's own options
    // of the window's application (-platform, -style, ...) are not known to it, so what it does not know is told
    // later, once that application has taken its own.
    int probe_argc = argc;
    const QCoreApplication probe(probe_argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    add_options(parser);
    parser.parse(QCoreApplication::arguments());
    if (parser.isSet(help) || parser.isSet(QStringLiteral("help-all"))) {
        write_out(stdout, usage(parser));
        return EXIT_SUCCESS;
    }
    if (parser.isSet(version)) {
        write_out(stdout, QStringLiteral("%1 %2\n").arg(QCoreApplication::applicationName(),
                                                        QCoreApplication::applicationVersion()));
        return EXIT_SUCCESS;
    }
    return -1;
}

void parse_arguments(QCoreApplication* application)
{
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addVersionOption();
    add_options(parser);
    // As QCommandLineParser::process(), with the usage after the error: the program ends before any window exists.
    if (!parser.parse(application->arguments())) {
        write_out(
            stderr,
            QStringLiteral("%1: %2\n\n%3").arg(QCoreApplication::applicationName(), parser.errorText(), usage(parser)));
        std::exit(EXIT_FAILURE);
    }

    qDebug() << "Initial value of 'simulator::use'=" << simulator::use
             << ", isSet('-s')=" << parser.isSet(QStringLiteral("use-simulator"))
             << ", isSet('-S')=" << parser.isSet(QStringLiteral("no-use-simulator"));

    if (parser.isSet(QStringLiteral("use-simulator")))
        simulator::use = true;
    if (parser.isSet(QStringLiteral("no-use-simulator")))
        simulator::use = false;
    if (parser.isSet(QStringLiteral("use-log-window")))
        use_log_window = true;
}

bool GUI_init()
{
    parse_arguments(QCoreApplication::instance());
    // Joined only for the log: a console the tool has joined ends it with its Ctrl+C and its closing
    if (use_log_window)
        ExitSignals::join_starting_console();

    support::setup_fonts();

    // The log window always holds the recent log, so that "See the log (Ctrl+L)" has something to show; -l adds the
    // debug lines, and standard error in the fixed format.
    logWindow = new LogWindow(nullptr);
    qInstallMessageHandler(use_log_window ? logWindowMessageHandler : recentLogMessageHandler);

    if (simulator::use)
        qInfo() << "Will use simulator (i.e. option 'use_simulator).";
    else
        qInfo() << "Will use real device (i.e. no option 'use_simulator'.)";

    if (simulator::use)
        simulator::setup_for_simulated_dfu_util(simulator::normal);

    qInfo() << "Compiled for platform (OS):" << support_misc::compiled_for_platform() << "with 'DEBUG'"
            << (support_misc::compiled_w_DEBUG ? "defined" : "not defined");

    // The window says so when the files could not be written or dfu-util does not run
    dfu_util_passed_execution_test = prepare_dfu_util().execution_test_passed;

    const Device::FW_Info desired = DFU::desired_FW_Info();
    qInfo().noquote() << "Desired (embedded)" << desired;

    QString layout_text;
    const QString fault = embedded_files_fault(QStringLiteral(":resources/settings_GUI.json"),
                                               QStringLiteral(":resources/background.jpg"), &layout_text);
    if (!fault.isEmpty()) {
        qCritical().noquote() << fault + QStringLiteral(". This build of the tool is damaged and cannot start; "
                                                        "build or install it again.");
        return false;
    }
    settings.gui = Settings::GUI(layout_text);
    settings.desired_FW_name = desired.name;
    settings.desired_FW_type = desired.product.type;
    settings.desired_FW_revision = desired.revision;

    mainWindow = MainWindow_factory(&settings, nullptr, simulator::use);
    mainWindow->setWindowTitle(QStringLiteral("Quorvel Firmware Upgrade Tool"));

    sm_A = new SM_A(DFU::make_FW_Image(Files::path_of(Files::desired_FW_bin)), Files::path_of(Files::uploaded_FW_bin),
                    nullptr);
    const Timing::Durations& waits = Timing::durations();
    sm_A->rescan_pause_ms = waits.rescan_pause_ms;
    sm_A->poll_interval_ms = waits.poll_interval_ms;
    sm_A->write_stop_grace_ms = waits.write_after_stop_ms;
    sm_A->restart_allowance_ms = waits.restart_allowance_ms;
    sm_A->enable_debug_output();

    sm_B = new SM_B(sm_A, settings.desired_FW_type, settings.desired_FW_revision);
    sm_B->enable_debug_output();

    add_connections(qobject_cast<QApplication*>(QCoreApplication::instance()));

    QObject::connect(
        sm_B, &QStateMachine::started, sm_B,
        [] {
            qInfo() << "Starting sm_A";
            sm_A->start();
        },
        Qt::DirectConnection);
    sm_B->start();

    mainWindow->show();
    return true;
}

int GUI_cleanup(int exit_code)
{
    qInfo() << "app.exec() returns: " << exit_code;
    if (sm_B)
        sm_B->stop();
    if (sm_A)
        sm_A->do_stop();
    // The windows go first, so that nothing unanswering stays on the screen while the worker ends.
    hide_windows();
    // The pause lets the worker's last run end while the event loop no longer delivers what it sends; a user who
    // insisted on ending at once does not wait for it. Intended although deleting the worker waits for it as well:
    // the worker is then gone before its objects are deleted, and the log says how long the end takes.
    if (!ending_at_once()) {
        const int pause_ms = Timing::durations().shutdown_pause_ms;
        qInfo() << "Waiting" << pause_ms / 1000.0 << "s before deleting objects";
        QThread::msleep(static_cast<unsigned long>(qMax(pause_ms, 0)));
    }
    if (sm_A) {
        delete sm_A;
        sm_A = nullptr;
    }
    // The worker has ended; what it logged after the event loop had stopped is still queued.
    if (logWindow)
        logWindow->deliver_queued_messages();
    if (sm_B) {
        delete sm_B;
        sm_B = nullptr;
    }
    return exit_code;
}
