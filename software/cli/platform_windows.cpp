// What the command line program does differently on Windows: its console, and the console's requests to end.
#include "cli/stop_requests.h"
#include "cli/terminal.h"

#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <csignal>

#include <io.h>
#include <windows.h>

bool is_live_terminal(std::FILE* stream)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode = 0;
    if (handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode))
        return false;
    // A console that does not take the terminal's sequences gets plain lines
    return (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
           ::SetConsoleMode(handle, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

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
