#pragma once
#include "dfu/command.h"
#include "process/child_run.h"

#include <QString>
#include <QStringList>

namespace DFU {

// The limits of a command, from Timing's durations: the banner and the listing, each identity read, a read-back of
// the whole flash; the write has limits on its silence only, the simulator's set-up none.
RunLimits limits_of(CmdID id);
// The limits of a read-back of that many bytes.
RunLimits read_back_limits(qint64 bytes);

// Runs one command of the table to its end on the calling thread, as run_child runs a program: the entry's args
// followed by extra. The log hears of its exit and of what it wrote to standard error, the calling thread's sinks of
// a write's or a read-back's progress. A run without a limit on its length that outlasts
// Timing::durations().run_first_wait_ms is logged as late.
Result run_command(CmdID id, const QStringList& extra);
Result run_command(CmdID id, const QStringList& extra, const RunLimits& limits);

} // namespace DFU
