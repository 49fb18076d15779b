#pragma once
#include "process/child_process.h"
#include "process/run_result.h"

#include <QByteArray>
#include <QProcess>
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

// One run of a program: what is run, for how long at most, and how its end and its log are kept.
struct ChildRun
{
    QString program;
    QStringList arguments;
    RunLimits limits;
    ChildProcess::Lifetime lifetime = ChildProcess::Lifetime::ends_with_the_tool;
    // A run made at every poll: its start is traced only at a raised verbosity, and a run the missing working
    // directory keeps from starting goes unsaid (the directory's own warning says it once)
    bool polled = false;
};

// What the caller hears of a run while it goes on, on the calling thread. The output is the caller's to judge and
// to log: only the caller knows what the program means by it.
class RunObserver
{
public:
    virtual ~RunObserver() = default;
    // The program has started.
    virtual void started() { }
    // The next piece of standard output, cut anywhere, as it is read.
    virtual void output(const QByteArray& piece) { Q_UNUSED(piece); }
    // A run without a limit on its length has gone on for Timing::durations().run_first_wait_ms: the exit status
    // QProcess gives so far and the output kept. Once per run.
    virtual void late(QProcess::ExitStatus status, const QString& output)
    {
        Q_UNUSED(status);
        Q_UNUSED(output);
    }
    // The program ended by itself, with this code (-1: it crashed) and this output kept.
    virtual void exited(int code, const QString& output)
    {
        Q_UNUSED(code);
        Q_UNUSED(output);
    }
    // What the program wrote to standard error, kept as its output is, once the run is over, however it ended.
    virtual void standard_error(const QString& text) { Q_UNUSED(text); }
};

// Runs the program to its end on the calling thread, in the working directory. Blocks until the child has ended,
// the calling thread's cancel check fires, the run outlasts its limits, or the child cannot be started (code -1 in
// the last three cases). Standard output and standard error are kept by their head and tail (KeptOutput); standard
// output ends at its first NUL.
Result run_child(const ChildRun& run, RunObserver& observer);

// The child is awaited in slices of this length so that a cancel request
// is seen in bounded time: 50 ms is too short for a user to notice.
constexpr int wait_slice_ms = 50;
// Time a cancelled child gets to end after SIGTERM before it is killed: a dfu-util that ends on the signal does so
// within milliseconds; the rest is room for a loaded host.
constexpr int cancel_grace_ms = 200;

} // namespace DFU
