// The console's events, for a console program: Ctrl+C, Ctrl+Break and the console's closing.
#include "stop_requests/stop_requests.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <csignal>

#include <windows.h>

namespace {

QBasicMutex receiver_mutex;
StopRequests* receiver = nullptr;

// Called by the system on a thread of its own: handed to the event loop's thread as the POSIX signal it stands for.
BOOL WINAPI console_handler(DWORD event)
{
    int signal_number = 0;
    switch (event) {
    case CTRL_C_EVENT:
        signal_number = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        signal_number = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
        signal_number = 1;
        break;
    default:
        return FALSE;
    }
    QMutexLocker lock(&receiver_mutex);
    if (!receiver)
        return FALSE;
    StopRequests* const self = receiver;
    QMetaObject::invokeMethod(
        self, [self, signal_number] { emit self->requested(signal_number); }, Qt::QueuedConnection);
    lock.unlock();
    // Windows ends the process once the handler returns from the console's closing: it does not return, and the
    // process ends when the program has, its writes finished (as far as Windows waits)
    if (event == CTRL_CLOSE_EVENT)
        ::Sleep(INFINITE);
    return TRUE;
}

} // namespace

StopRequests::StopRequests(QObject* parent)
    : QObject(parent)
{
    {
        QMutexLocker lock(&receiver_mutex);
        receiver = this;
    }
    ::SetConsoleCtrlHandler(console_handler, TRUE);
}

StopRequests::~StopRequests()
{
    ::SetConsoleCtrlHandler(console_handler, FALSE);
    QMutexLocker lock(&receiver_mutex);
    receiver = nullptr;
}
