#include "app/exit_signals.h"

#include "app/process_objects.h"
#include "app/shutdown.h"
#include "control/sm_a.h"

#include <QCoreApplication>
#include <QDebug>
#include <QSocketNotifier>

#include <csignal>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read in the event loop: the only thing a handler may safely do is write()
int signal_pipe[2] = {-1, -1};

extern "C" void forward_signal(int signal_number)
{
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const int saved_errno = errno;
    if (::write(signal_pipe[1], &byte, 1) < 0) {
        // nothing can be done inside a signal handler; the loop simply does not hear this one
    }
    errno = saved_errno;
}

} // namespace
#endif

ExitSignals::ExitSignals(QObject* parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "Cannot watch for termination signals:" << qt_error_string(errno);
        return;
    }
    notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &ExitSignals::handleSignal);

    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
#endif
}

ExitSignals::~ExitSignals()
{
#ifdef Q_OS_UNIX
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
    delete notifier;
    for (int& fd : signal_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
#endif
}

void ExitSignals::handleSignal()
{
#ifdef Q_OS_UNIX
    unsigned char byte = 0;
    if (::read(signal_pipe[0], &byte, 1) != 1)
        return;
    const int signal_number = byte;
#else
    const int signal_number = SIGTERM;
#endif
    if (!signalled) {
        signalled = true;
        qInfo() << "Ending on signal" << signal_number;
        if (stop_flow_and_worker())
            when_worker_ended([signal_number] { end_event_loop(128 + signal_number); });
        else
            end_event_loop(128 + signal_number);
        return;
    }
#ifdef SIGHUP
    if (signal_number == SIGHUP) {
        qInfo() << "Signal" << signal_number << "again: the program ends as soon as the firmware write has ended";
        return;
    }
#endif
    // A second Ctrl+C means the user will not wait, whatever that costs.
    if (sm_A && sm_A->isRunning() && sm_A->is_writing())
        qWarning() << "Signal" << signal_number << "again: ending at once, cutting the firmware write short";
    else
        qWarning() << "Signal" << signal_number << "again: ending at once";
    end_at_once(128 + signal_number);
}
