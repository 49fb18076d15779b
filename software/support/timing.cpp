/*
 * Keeps the one record of waits, read and replaced without a lock.
 */
#include "support/timing.h"

namespace Timing {

namespace {
Durations current;
}

const Durations& durations()
{
    return current;
}

void set_durations(const Durations& d)
{
    current = d;
}

} // namespace Timing
