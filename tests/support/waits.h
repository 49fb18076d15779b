#pragma once

// The program's waits for tests that are not about them: the worker lists the units again soon and shutdown barely
// pauses, so that a test waits for what it is about and not for the clock. The limits (how long a unit may take to
// come back, a write after a stop request, a late dfu-util run, the worker's end) and the bar's timed runs keep the
// program's values; a test about one of them sets it.
#include "support/timing.h"

inline Timing::Durations short_waits()
{
    Timing::Durations waits;
    waits.rescan_pause_ms = 100;
    waits.poll_interval_ms = 100;
    waits.shutdown_pause_ms = 50;
    return waits;
}

// One limit for every reading run, over the given waits: for the tests of a unit that stops answering, where it is
// far beyond what a run over the virtual unit takes even on a busy machine and far below the program's own.
inline Timing::Durations hang_limits(int limit_ms, Timing::Durations waits = Timing::Durations())
{
    waits.listing_limit_ms = limit_ms;
    waits.identity_read_limit_ms = limit_ms;
    waits.readback_limit_ms = limit_ms;
    waits.readback_ms_per_KiB = 0;
    return waits;
}

// Durations in place for the life of the object; the ones before come back at its end.
class ScopedDurations
{
public:
    explicit ScopedDurations(const Timing::Durations& durations)
        : saved(Timing::durations())
    {
        Timing::set_durations(durations);
    }
    ~ScopedDurations() { Timing::set_durations(saved); }
    ScopedDurations(const ScopedDurations&) = delete;
    ScopedDurations& operator=(const ScopedDurations&) = delete;

private:
    const Timing::Durations saved;
};
