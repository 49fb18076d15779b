#include "app/connections.h"

#include "app/log_window.h"
#include "app/process_objects.h"
#include "app/shutdown.h"
#include "app/status_keeper.h"
#include "app/window_close_guard.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/install_button.h"
#include "gui/log_window_dialog.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "gui/status_line.h"
#include "support/timing.h"

#include <QApplication>
#include <QDebug>
#include <QShortcut>

namespace {

using Step = StatusRules::Step;

// Reads sm_B->device_info at the moment of the call. The direct slot of sig_DeviceConnected calls
// this, so the record must be filled in before that signal is emitted.
StatusRules::Unit accepted_unit()
{
    const DFU::DeviceInfo& info = sm_B->device_info;
    StatusRules::Unit unit;
    unit.serial = info.serial;
    unit.product = info.OTP.product_name();
    unit.known_product = Device::is_known(info.OTP.product.type);
    unit.revision = info.FW_revision;
    return unit;
}

void reset_message_handler()
{
    qInstallMessageHandler(standardErrorMessageHandler);
    qInfo() << "Msg-handler reset";
}

void stop_bar_on_failure(Problem problem)
{
    // A write that failed or never began, or a read-back that could not start, leaves nothing for the bar to follow;
    // a slow write goes on.
    if (problem == Problem::none || problem == Problem::write_slow)
        return;
    mainWindow->progressBar->stopAndHide();
}

void toggle_log_window()
{
    // Without a main window the log window still opens, but is not placed beside it.
    logWindow->toggle_visibility(mainWindow ? mainWindow.data() : nullptr);
}

} // namespace

void add_connections(QApplication* application)
{
    MainWindow* window = mainWindow;

    statusKeeper = new StatusKeeper(window->statusLabel, &settings.gui,
                                    StatusRules(Device::ProductInfo(settings.desired_FW_type).product_name(),
                                                settings.desired_FW_revision,
                                                dfu_util_passed_execution_test ? Problem::none : helper_problem()),
                                    window);

    QObject::connect(window, &MainWindow::finished, window, reset_message_handler, Qt::DirectConnection);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, window, stop_worker, Qt::DirectConnection);
    QObject::connect(sm_B, &QState::finished, application, &QCoreApplication::quit);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window->progressBar, &ProgressBar::hideIdle);
    QObject::connect(window->installButton, &QPushButton::clicked, sm_B, &SM_B::do_download);
    // The bar stands for a write the flow commanded: a click the flow does not take (no unit, one that is being
    // verified) shows nothing.
    QObject::connect(
        sm_B->B3, &QState::entered, sm_B->B3,
        [] {
            mainWindow->progressBar->prepareAutoProgress(QStringLiteral("Upgrading firmware"),
                                                         Timing::durations().bar_write_ms / 1000.0);
        },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_UploadingVerifying, sm_B,
        [] {
            mainWindow->progressBar->prepareAutoProgress(QStringLiteral("Uploading & verifying"),
                                                         Timing::durations().bar_verification_ms / 1000.0);
        },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_FwMatches, window->progressBar, &ProgressBar::showMatch, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, window->progressBar, &ProgressBar::showDifference,
                     Qt::DirectConnection);

    // The status line follows the flow's states, after each state's own actions.
    QObject::connect(
        sm_B, &SM_B::sig_DeviceConnected, sm_B, [] { statusKeeper->accept(accepted_unit()); }, Qt::DirectConnection);
    const std::pair<QState*, Step> steps[] = {
        {sm_B->B1, Step::no_unit},       {sm_B->B2, Step::upgradable}, {sm_B->B3, Step::write_asked},
        {sm_B->B4, Step::verifying},     {sm_B->B6, Step::matches},    {sm_B->B7, Step::differs},
        {sm_B->B8, Step::other_product}, {sm_B->B9, Step::blank},
    };
    for (const auto& [state, step] : steps) {
        const Step entered = step;
        QObject::connect(
            state, &QState::entered, state, [entered] { statusKeeper->enter(entered); }, Qt::DirectConnection);
    }

    // The worker's word, queued from its thread in the order it learned it.
    QObject::connect(sm_A, &SM_A::sig_FwDownloading, window, [] { statusKeeper->enter(Step::writing); });
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, window, [] { statusKeeper->enter(Step::restarting); });
    QObject::connect(sm_A, &SM_A::sig_Problem, window, [](Problem problem) {
        stop_bar_on_failure(problem);
        statusKeeper->report(problem);
    });
    // The timed bar stands for the run itself: it starts when dfu-util does, not at the click.
    QObject::connect(sm_A, &SM_A::sig_FwRunStarted, window->progressBar, &ProgressBar::beginAutoProgress);
    // Queued from the worker, so it arrives after the flow's start of the bar and before the end of the operation.
    QObject::connect(sm_A, &SM_A::sig_FwProgress, window->progressBar, &ProgressBar::followProgress);

    // Ends the event loop whatever other window is open, once no write keeps the window open.
    window->installEventFilter(new WindowCloseGuard(window));

    // A saved log ends with what the window tells: what became of the upgrade.
    logWindow->dialog->verdict = [] {
        QStringList lines;
        if (!mainWindow)
            return lines;
        if (mainWindow->progressBar->isVisible())
            lines << mainWindow->progressBar->format();
        lines << mainWindow->statusLabel->plainText();
        return lines;
    };

    const QKeySequence toggle_keys(Qt::CTRL | Qt::Key_L);
    auto* main_shortcut = new QShortcut(toggle_keys, window);
    main_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(main_shortcut, &QShortcut::activated, main_shortcut, toggle_log_window, Qt::DirectConnection);
    auto* log_shortcut = new QShortcut(toggle_keys, logWindow->dialog);
    log_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(log_shortcut, &QShortcut::activated, log_shortcut, toggle_log_window, Qt::DirectConnection);
}
