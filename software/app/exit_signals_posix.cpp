// The terminal's signals reach the event loop through StopRequests.
#include "app/exit_signals.h"

#include "stop_requests/stop_requests.h"

void ExitSignals::join_starting_console() { }

ExitSignals::ExitSignals(QObject* parent)
    : QObject(parent)
    , requests(new StopRequests(this))
{
    connect(requests, &StopRequests::requested, this, &ExitSignals::end_on);
}

ExitSignals::~ExitSignals() = default;
