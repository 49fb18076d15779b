#include "app/exit_signals.h"

#include "app/process_objects.h"
#include "app/shutdown.h"
#include "control/sm_a.h"

#include <QDebug>

#include <csignal>

namespace {

// A terminal hanging up, or a console closed: the user is gone, nobody is there to insist
#ifdef SIGHUP
constexpr int hangup_signal = SIGHUP;
#else
constexpr int hangup_signal = 1;
#endif

} // namespace

void ExitSignals::end_on(int signal_number)
{
    if (!signalled) {
        signalled = true;
        qInfo() << "Ending on signal" << signal_number;
        if (stop_flow_and_worker())
            when_worker_ended([signal_number] { end_event_loop(128 + signal_number); });
        else
            end_event_loop(128 + signal_number);
        return;
    }
    if (signal_number == hangup_signal) {
        qInfo() << "Signal" << signal_number << "again: the program ends as soon as the firmware write has ended";
        return;
    }
    // A second Ctrl+C means the user will not wait, whatever that costs.
    if (sm_A && sm_A->isRunning() && sm_A->is_writing())
        qWarning() << "Signal" << signal_number << "again: ending at once, cutting the firmware write short";
    else
        qWarning() << "Signal" << signal_number << "again: ending at once";
    end_at_once(128 + signal_number);
}
