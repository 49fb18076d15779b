#include "app/connections.h"

#include "app/log_window.h"
#include "app/log_window_dialog.h"
#include "app/process_objects.h"
#include "app/window_close_guard.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "dfu/files.h"
#include "dfu/timing.h"
#include "gui/install_button.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "gui/settings.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDebug>
#include <QLabel>
#include <QShortcut>
#include <QTextDocument>
#include <QTextDocumentFragment>
#include <QTimer>

#include <utility>
#include <vector>

namespace {

// Set once something has asked the event loop to end: a later request (a window closed after a signal) must not
// replace the exit code.
bool event_loop_ending = false;

QString status_text(const QString& id)
{
    return settings.gui.text(id);
}

// A text whose placeholders take what the unit told (its revision) or what the tool calls it: shown as data, never
// as markup.
QString status_text(const QString& id, const QStringList& values)
{
    return Settings::fill_in(status_text(id), values);
}

const QString status_writeFailed = QStringLiteral("status_writeFailed");
const QString status_restarting = QStringLiteral("status_restarting");

// What the worker reported last that the user must know: told in place of "no unit" while it holds, and after a
// failed write also in place of the offer to write again, until the unit is gone, read as another, or written
// again. Empty: nothing.
QString held_status_id;

// Why the helper cannot run, where the working directory tells.
QString helper_failure_id()
{
    switch (Files::problem()) {
    case Files::Problem::unsafe:
        return QStringLiteral("status_unsafeTmp");
    case Files::Problem::not_prepared:
        return QStringLiteral("status_filesFailed");
    case Files::Problem::cannot_run_programs:
        return QStringLiteral("status_noexecTmp");
    case Files::Problem::none:
        break;
    }
    return QStringLiteral("status_helperFails");
}

bool flow_in(QAbstractState* state)
{
    return sm_B->configuration().contains(state);
}

QString product_name()
{
    return sm_B->device_info.OTP.product_name();
}

QString revision_text()
{
    const QString& revision = sm_B->device_info.FW_revision;
    if (!revision.isEmpty())
        return status_text(QStringLiteral("status_devRev"), {product_name(), revision});
    return status_text(QStringLiteral("status_devRevUnknown"), {product_name()});
}

// Every text of the status line goes through here, so that a saved log shows what the user was told.
void set_status(const QString& text)
{
    mainWindow->statusLabel->setText(text);
    const QString plain =
        Qt::mightBeRichText(text) ? QTextDocumentFragment::fromHtml(text).toPlainText() : QString(text);
    qInfo() << "Status:" << plain.simplified();
}

void show_stopped()
{
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->hide();
    set_status(status_text(QStringLiteral("status_stopped")));
}

void reset_message_handler()
{
    qInstallMessageHandler(standardErrorMessageHandler);
    qInfo() << "Msg-handler reset";
}

void stop_worker()
{
    qInfo() << "Trying to stop sm_A";
    auto end_worker = [] {
        if (!sm_A->wait(QDeadlineTimer(Timing::durations().worker_end_ms))) {
            qWarning() << "Oops, SM_A not dead yet";
            sm_A->terminate();
            sm_A->wait();
        }
        show_stopped();
    };
    // A write is waited for as long as it lasts, with the window alive; every other state ends within a fraction
    // of the second given here.
    if (stop_flow_and_worker())
        when_worker_ended(end_worker);
    else
        end_worker();
}

void show_no_device()
{
    // A blank unit has its own text, set as the flow enters that state; the unit restarting after its write is not
    // listed for a while, and the text says why.
    if (!flow_in(sm_B->B9) && held_status_id != status_restarting) {
        if (held_status_id.isEmpty())
            set_status(status_text(QStringLiteral("status_noDev")));
        else if (mainWindow->statusLabel->text() != status_text(held_status_id))
            set_status(status_text(held_status_id));
    }
    mainWindow->progressBar->setFormat(QStringLiteral("This text should not be visible!"));
    mainWindow->progressBar->hide();
}

void show_failure(const QString& id)
{
    held_status_id = id;
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->hide();
    set_status(status_text(id));
}

void show_restarting()
{
    // A failure of the write was told just before.
    if (!held_status_id.isEmpty())
        return;
    held_status_id = status_restarting;
    set_status(status_text(status_restarting));
}

void show_no_unit_listed()
{
    if (held_status_id.isEmpty())
        return;
    held_status_id.clear();
    if (flow_in(sm_B->B1))
        set_status(status_text(QStringLiteral("status_noDev")));
}

void show_device_connected()
{
    // The unit whose write failed is offered the write again, with the word of the failure.
    if (held_status_id == status_writeFailed)
        return;
    held_status_id.clear();
    set_status(status_text(QStringLiteral("status_devConn"), {product_name()}));
}

void show_revision()
{
    if (flow_in(sm_B->B9) || held_status_id == status_writeFailed)
        return;
    set_status(revision_text());
}

void show_other_product()
{
    set_status(status_text(QStringLiteral("status_otherProduct"),
                           {product_name(), Device::ProductInfo(settings.desired_FW_type).product_name()}));
}

void show_match()
{
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->setValue(bar->maximum());
    bar->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    set_status(revision_text());
}

void show_difference()
{
    // The install button is enabled again: the text says what a click does.
    set_status(status_text(QStringLiteral("status_verifyDiffers")));
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->setValue(bar->minimum());
    bar->setFormat(QStringLiteral("FW differs"));
    bar->hide();
}

void toggle_log_window()
{
    logWindow->toggle_visibility(mainWindow ? mainWindow.data() : nullptr);
}

} // namespace

bool stop_flow_and_worker()
{
    if (mainWindow)
        mainWindow->lockDownload();
    if (sm_B && sm_B->isRunning())
        sm_B->stop();
    if (!sm_A)
        return false;
    // Once the stop is requested no write begins any more, so the answer below can only turn false later.
    sm_A->do_stop();
    if (!sm_A->isRunning() || !sm_A->is_writing())
        return false;
    qInfo() << "The firmware write goes on to its end before the worker stops";
    if (mainWindow)
        set_status(status_text(QStringLiteral("status_finishingWrite")));
    return true;
}

void when_worker_ended(std::function<void()> then)
{
    if (!sm_A || !sm_A->isRunning()) {
        then();
        return;
    }
    // One poll for all who wait, so that they are called in the order they asked (after Escape and a closed window,
    // the window says "Stopped." before it goes). Looked at, not signalled: QThread emits finished() before
    // isFinished() turns true, so a check after connecting could miss both.
    static std::vector<std::function<void()>> waiting;
    static QTimer* poll = nullptr;
    waiting.push_back(std::move(then));
    if (poll)
        return;
    poll = new QTimer(QCoreApplication::instance());
    poll->setInterval(50);
    QObject::connect(poll, &QTimer::timeout, poll, [] {
        if (sm_A && sm_A->isRunning())
            return;
        poll->stop();
        poll->deleteLater();
        poll = nullptr;
        const std::vector<std::function<void()>> due = std::move(waiting);
        waiting.clear();
        for (const std::function<void()>& call : due)
            call();
    });
    poll->start();
}

void end_event_loop(int exit_code)
{
    if (event_loop_ending)
        return;
    event_loop_ending = true;
    QCoreApplication::exit(exit_code);
}

void end_at_once(int exit_code)
{
    if (sm_A)
        sm_A->do_stop_at_once();
    event_loop_ending = false;
    end_event_loop(exit_code);
}

void add_connections(QApplication* application)
{
    MainWindow* window = mainWindow;

    QObject::connect(window, &MainWindow::finished, window, reset_message_handler, Qt::DirectConnection);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, window, stop_worker, Qt::DirectConnection);
    QObject::connect(sm_B, &QState::finished, application, &QCoreApplication::quit);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(sm_B, &SM_B::sig_DeviceConnected, sm_B, show_device_connected, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_DifferingRevision, sm_B, show_revision, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, show_no_device);
    QObject::connect(window->installButton, &QPushButton::clicked, sm_B, &SM_B::do_download);
    QObject::connect(
        sm_B, &SM_B::sig_DoDownload, sm_B,
        [] {
            held_status_id.clear();
            mainWindow->progressBar->startAutoProgress(QStringLiteral("Upgrading firmware"),
                                                       Timing::durations().bar_write_ms / 1000.0);
        },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_UploadingVerifying, sm_B,
        [] {
            held_status_id.clear();
            mainWindow->progressBar->startAutoProgress(QStringLiteral("Uploading & verifying"),
                                                       Timing::durations().bar_verification_ms / 1000.0);
        },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_InvalidProduct, sm_B, show_other_product, Qt::DirectConnection);
    // After the flow's own entry action, which says nothing of the blank identity.
    QObject::connect(
        sm_B->B9, &QState::entered, sm_B->B9, [] { set_status(status_text(QStringLiteral("status_blankOTP"))); },
        Qt::DirectConnection);

    // The worker's word on failures, queued from its thread in the order it learned them.
    QObject::connect(sm_A, &SM_A::sig_FwWriteFailed, window, [] { show_failure(status_writeFailed); });
    QObject::connect(sm_A, &SM_A::sig_FwDownloaded, window, show_restarting);
    QObject::connect(sm_A, &SM_A::sig_AccessDenied, window,
                     [] { show_failure(QStringLiteral("status_accessDenied")); });
    QObject::connect(sm_A, &SM_A::sig_UnitOpenFails, window, [] { show_failure(QStringLiteral("status_openFails")); });
    QObject::connect(sm_A, &SM_A::sig_SeveralUnits, window,
                     [] { show_failure(QStringLiteral("status_severalUnits")); });
    QObject::connect(sm_A, &SM_A::sig_HelperFails, window, [] { show_failure(helper_failure_id()); });
    QObject::connect(sm_A, &SM_A::sig_UnitBusy, window, [] { show_failure(QStringLiteral("status_busy")); });
    QObject::connect(sm_A, &SM_A::sig_ReadProtected, window,
                     [] { show_failure(QStringLiteral("status_readProtected")); });
    QObject::connect(sm_A, &SM_A::sig_NoUnitListed, window, show_no_unit_listed);
    if (!dfu_util_passed_execution_test)
        held_status_id = helper_failure_id();
    // Queued from the worker, so it arrives after the flow's start of the bar and before the end of the operation.
    QObject::connect(sm_A, &SM_A::sig_FwProgress, window->progressBar, &ProgressBar::followProgress);
    QObject::connect(sm_B, &SM_B::sig_FwMatches, sm_B, show_match, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, sm_B, show_difference, Qt::DirectConnection);

    // Ends the event loop whatever other window is open, once no write keeps the window open.
    window->installEventFilter(new WindowCloseGuard(window));

    const QKeySequence toggle_keys(Qt::CTRL | Qt::Key_L);
    auto* main_shortcut = new QShortcut(toggle_keys, window);
    main_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(main_shortcut, &QShortcut::activated, main_shortcut, toggle_log_window, Qt::DirectConnection);
    auto* log_shortcut = new QShortcut(toggle_keys, logWindow->dialog);
    log_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(log_shortcut, &QShortcut::activated, log_shortcut, toggle_log_window, Qt::DirectConnection);
}
