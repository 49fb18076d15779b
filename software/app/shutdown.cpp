#include "app/shutdown.h"

#include "app/log_window.h"
#include "app/process_objects.h"
#include "app/status_keeper.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/log_window_dialog.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "support/timing.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDebug>

#include <utility>
#include <vector>

namespace {

// Set once something has asked the event loop to end: a later request (a window closed after a signal) must not
// replace the exit code.
// Set once the user insisted on ending at once (a second signal during a write).
bool at_once = false;
bool event_loop_ending = false;

void show_stopped()
{
    if (mainWindow)
        mainWindow->progressBar->stopAndHide();
    if (statusKeeper)
        statusKeeper->enter(StatusRules::Step::stopped);
}

} // namespace

void hide_windows()
{
    if (mainWindow)
        mainWindow->hide();
    if (logWindow && logWindow->dialog)
        logWindow->dialog->hide();
}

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
    if (statusKeeper)
        statusKeeper->enter(StatusRules::Step::finishing_write);
    return true;
}

void when_worker_ended(std::function<void()> then)
{
    // All who wait are called at one end of the worker, in the order they asked (after Escape and a closed window, the
    // window says "Stopped." before it goes).
    static std::vector<std::function<void()>> waiting;
    static QMetaObject::Connection on_finished;
    static const auto call_waiting = [] {
        QObject::disconnect(on_finished);
        const std::vector<std::function<void()>> due = std::move(waiting);
        waiting.clear();
        for (const std::function<void()>& call : due)
            call();
    };
    waiting.push_back(std::move(then));
    if (waiting.size() > 1)
        return;
    // QThread stops counting as running before it emits finished(): a worker still running once the connection is
    // made is yet to emit it. One that has ended meanwhile may have queued it too; that call finds nobody waiting.
    if (sm_A)
        on_finished = QObject::connect(sm_A, &QThread::finished, QCoreApplication::instance(), call_waiting,
                                       Qt::QueuedConnection);
    if (!sm_A || !sm_A->isRunning())
        call_waiting();
}

void stop_worker()
{
    qInfo() << "Trying to stop sm_A";
    auto end_worker = [] {
        // Every state but a write ends well within the wait; a worker still running after it is stuck outside
        // dfu-util, and ending its thread is the one way left to give the window its "Stopped." state.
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

void end_event_loop(int exit_code)
{
    if (event_loop_ending)
        return;
    event_loop_ending = true;
    QCoreApplication::exit(exit_code);
}

bool ending_at_once()
{
    return at_once;
}

void end_at_once(int exit_code)
{
    at_once = true;
    // Nothing of the tool stays on the screen while its dfu-util is cut short.
    hide_windows();
    if (sm_A)
        sm_A->do_stop_at_once();
    event_loop_ending = false;
    end_event_loop(exit_code);
}
