#include "stop_requests/stop_requests.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <unistd.h>

// The signals reach the event loop through a pipe: the only thing a handler may safely do is write().
namespace {

int stop_pipe[2] = {-1, -1};

extern "C" void forward_stop_signal(int signal_number)
{
    const unsigned char byte = static_cast<unsigned char>(signal_number);
    const int saved_errno = errno;
    if (::write(stop_pipe[1], &byte, 1) < 0) {
        // nothing can be done inside a signal handler; the loop does not hear this one
    }
    errno = saved_errno;
}

constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

} // namespace

StopRequests::StopRequests(QObject* parent)
    : QObject(parent)
{
    if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qWarning() << "Cannot watch for termination signals:" << qt_error_string(errno);
        return;
    }
    notifier = new QSocketNotifier(stop_pipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        unsigned char byte = 0;
        while (::read(stop_pipe[0], &byte, 1) == 1)
            emit requested(byte);
    });
    struct sigaction action = {};
    action.sa_handler = forward_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : stop_signals)
        ::sigaction(signal_number, &action, nullptr);
}

StopRequests::~StopRequests()
{
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : stop_signals)
        ::sigaction(signal_number, &action, nullptr);
    delete notifier;
    for (int& fd : stop_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}
