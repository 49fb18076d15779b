// Stop requests, the write that a stop request lets finish, and the sleeps that a stop, a command or a change of the
// bus cut short. Everything here is shared with other threads and taken under the mutex.
#include "control/sm_a.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QMutexLocker>

void SM_A::request_stop()
{
    if (!stopping)
        since_stop_request.start();
    stopping = true;
    stop_command_or_bus_change.wakeAll();
}

void SM_A::do_stop()
{
    QMutexLocker lock(&mutex);
    request_stop();
}

void SM_A::do_stop_at_once()
{
    QMutexLocker lock(&mutex);
    request_stop();
    stopping_at_once = true;
}

bool SM_A::is_stopping()
{
    QMutexLocker lock(&mutex);
    return stopping;
}

bool SM_A::is_writing()
{
    QMutexLocker lock(&mutex);
    return writing;
}

bool SM_A::begin_write()
{
    QMutexLocker lock(&mutex);
    writing = !stopping;
    return writing;
}

void SM_A::end_write()
{
    QMutexLocker lock(&mutex);
    writing = false;
}

bool SM_A::write_must_end()
{
    bool grace_over = false;
    {
        QMutexLocker lock(&mutex);
        if (stopping_at_once)
            return true;
        grace_over = stopping && since_stop_request.hasExpired(write_stop_grace_ms);
    }
    if (grace_over)
        qWarning() << "The firmware write still runs" << write_stop_grace_ms / 1000.0
                   << "s after the stop request; ending it";
    return grace_over;
}

bool SM_A::sleep_unless_stopping(int ms, bool until_command)
{
    // QDeadlineTimer treats a negative time as "forever".
    QDeadlineTimer deadline(qMax(ms, 0));
    QMutexLocker lock(&mutex);
    // The wait gives the mutex up while it sleeps; looping covers spurious
    // wake-ups.
    while (!stopping && !bus_changed && !(until_command && command != none) && !deadline.hasExpired())
        stop_command_or_bus_change.wait(&mutex, deadline);
    // A change of the bus cuts one wait short, also one that came during the
    // listing before it: the next listing sees what changed.
    bus_changed = false;
    return stopping;
}

void SM_A::note_bus_change()
{
    QMutexLocker lock(&mutex);
    bus_changed = true;
    since_bus_change.start();
    stop_command_or_bus_change.wakeAll();
}

bool SM_A::bus_settling(int settle_ms)
{
    QMutexLocker lock(&mutex);
    return since_bus_change.isValid() && !since_bus_change.hasExpired(settle_ms);
}
