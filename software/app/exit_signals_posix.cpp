// The signals reach the event loop through a pipe: the only thing a handler may safely do is write().
#include "app/exit_signals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Written by the signal handler, read in the event loop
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

void ExitSignals::join_starting_console() { }

ExitSignals::ExitSignals(QObject* parent)
    : QObject(parent)
{
    if (::pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "Cannot watch for termination signals:" << qt_error_string(errno);
        return;
    }
    notifier = new QSocketNotifier(signal_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        if (::read(signal_pipe[0], &byte, 1) == 1)
            end_on(byte);
    });

    struct sigaction action = {};
    action.sa_handler = forward_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP})
        ::sigaction(signal_number, &action, nullptr);
}

ExitSignals::~ExitSignals()
{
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
}
