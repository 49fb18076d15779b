#pragma once
#include "dfu/command.h"

#include <QString>
#include <QStringList>

namespace DFU {

// How long a run may go on before it is ended as failed (code -1, timed_out); 0 or less: no limit.
struct RunLimits
{
    // from its start
    int total_ms = 0;
    // since it last printed on its standard output (or since its start)
    int quiet_ms = 0;
    // how long without output before the calling thread's quiet sink is told, once per run
    int quiet_notice_ms = 0;
};

// The limits of a command, from Timing's durations: the banner and the listing, each identity read, a read-back of
// the whole flash; the write has limits on its silence only, the simulator's set-up none.
RunLimits limits_of(CmdID id);
// The limits of a read-back of that many bytes.
RunLimits read_back_limits(qint64 bytes);

// Runs one command of the table to its end on the calling thread: the
// entry's args followed by extra. Blocks until the child has ended, the
// calling thread's cancel check fires, the run outlasts its limits, or the
// child cannot be started (code -1 in the last three cases). A run without a
// limit on its length that outlasts Timing::durations().run_first_wait_ms is
// logged as late.
Result run_command(CmdID id, const QStringList& extra);
Result run_command(CmdID id, const QStringList& extra, const RunLimits& limits);

// The child is awaited in slices of this length so that a cancel request
// is seen in bounded time: 50 ms is too short for a user to notice.
constexpr int wait_slice_ms = 50;
// Time a cancelled child gets to end after SIGTERM before it is killed: a dfu-util that ends on the signal does so
// within milliseconds; the rest is room for a loaded host.
constexpr int cancel_grace_ms = 200;

} // namespace DFU
