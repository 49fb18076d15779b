// On Windows the console tells its events to a handler on a thread of its own, and the session's end comes to the
// windows as messages. Both are handed to the event loop's thread, in the order of the POSIX signals they stand for.
#include "app/exit_signals.h"

#include "app/process_objects.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "control/sm_a.h"
#include "workdir/files.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDebug>
#include <QMetaObject>
#include <QMutex>
#include <QMutexLocker>

#include <csignal>
#include <cstdio>

#include <windows.h>

namespace {

// The console closed: as a terminal that hangs up
constexpr int console_closed_signal = 1;

QBasicMutex receiver_mutex;
ExitSignals* receiver = nullptr;

BOOL WINAPI console_handler(DWORD event)
{
    return ExitSignals::console_event(event) ? TRUE : FALSE;
}

bool is_valid_handle(HANDLE handle)
{
    return handle && handle != INVALID_HANDLE_VALUE && ::GetFileType(handle) != FILE_TYPE_UNKNOWN;
}

} // namespace

// A stream that is already something (a pipe, a file, the terminal Wine runs in) stays what it is.
void ExitSignals::join_starting_console()
{
    const bool had_output = is_valid_handle(::GetStdHandle(STD_OUTPUT_HANDLE));
    const bool had_error = is_valid_handle(::GetStdHandle(STD_ERROR_HANDLE));
    if (::GetConsoleWindow() || !::AttachConsole(ATTACH_PARENT_PROCESS))
        return;
    if (!had_output && std::freopen("CONOUT$", "w", stdout))
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    if (!had_error && std::freopen("CONOUT$", "w", stderr))
        std::setvbuf(stderr, nullptr, _IONBF, 0);
}

namespace {

// The end of the session, as Windows tells it to every top-level window. (The console's logoff and shutdown events
// never reach a process that has loaded user32, as every window program has: this is how the session's end comes.)
class SessionEnd : public QAbstractNativeEventFilter
{
public:
    bool nativeEventFilter(const QByteArray& type, void* message, long* result) override
    {
        if (type != "windows_generic_MSG")
            return false;
        const MSG* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_QUERYENDSESSION)
            return query_end(msg, result);
        if (msg->message == WM_ENDSESSION)
            return msg->wParam ? end(result) : called_off(result);
        return false;
    }

private:
    // The tool agrees and ends when the session does: left to Qt, the question would close the windows, and the tool
    // would end as a closed window ends. A firmware write cut short leaves a unit that does not start: the session
    // is asked to wait for it, and the tool ends once the write has ended, unless the end is called off meanwhile.
    bool query_end(const MSG* msg, long* result)
    {
        if (!sm_A || !sm_A->isRunning() || !sm_A->is_writing()) {
            *result = TRUE;
            return true;
        }
        if (!refused) {
            refused = true;
            window = msg->hwnd;
            qInfo() << "The session is to end: it is asked to wait for the firmware write, after which the tool ends";
            ::ShutdownBlockReasonCreate(window, L"A firmware write is under way: a unit cut off in it does not start.");
            end_after_write();
        }
        *result = FALSE;
        return true;
    }

    // The worker tells the end of its write; it may have ended before it was listened to, so that is looked at too
    void end_after_write()
    {
        if (!listening) {
            listening = true;
            QObject::connect(
                sm_A, &SM_A::sig_FwDownloaded, QCoreApplication::instance(), [this] { end_if_written(); },
                Qt::QueuedConnection);
        }
        QMetaObject::invokeMethod(
            QCoreApplication::instance(), [this] { end_if_written(); }, Qt::QueuedConnection);
    }

    void end_if_written()
    {
        if (!refused || (sm_A && sm_A->isRunning() && sm_A->is_writing()))
            return;
        refused = false;
        ::ShutdownBlockReasonDestroy(window);
        qInfo() << "The firmware write has ended: the tool ends, as the session does";
        QMutexLocker lock(&receiver_mutex);
        if (receiver)
            receiver->end_on(SIGTERM);
    }

    // Someone cancelled the shutdown or the logoff: the tool carries on as it was
    bool called_off(long* result)
    {
        if (refused) {
            refused = false;
            ::ShutdownBlockReasonDestroy(window);
            qInfo() << "The session's end was called off: the tool carries on";
        }
        *result = 0;
        return true;
    }

    // Windows ends the process as soon as the message is answered, before the event loop could return: what
    // shutdown does after it is done here, and the working directory goes now.
    bool end(long* result)
    {
        if (!ended) {
            ended = true;
            if (sm_A && sm_A->isRunning() && sm_A->is_writing())
                qWarning() << "The session ends during the firmware write: it is cut short";
            else
                qInfo() << "The session ends";
            end_at_once(128 + SIGTERM);
            GUI_cleanup(128 + SIGTERM);
            Files::external_dir.release();
            std::fflush(nullptr);
        }
        *result = 0;
        return true;
    }

    HWND window = nullptr;
    bool refused = false;
    bool listening = false;
    bool ended = false;
};

SessionEnd* session_end = nullptr;

} // namespace

ExitSignals::ExitSignals(QObject* parent)
    : QObject(parent)
{
    {
        QMutexLocker lock(&receiver_mutex);
        receiver = this;
    }
    if (!::SetConsoleCtrlHandler(console_handler, TRUE))
        qWarning() << "Cannot watch for the console's events:" << qt_error_string(static_cast<int>(::GetLastError()));
    if (QCoreApplication::instance() && !session_end) {
        session_end = new SessionEnd;
        QCoreApplication::instance()->installNativeEventFilter(session_end);
    }
}

ExitSignals::~ExitSignals()
{
    ::SetConsoleCtrlHandler(console_handler, FALSE);
    QMutexLocker lock(&receiver_mutex);
    receiver = nullptr;
}

bool ExitSignals::console_event(unsigned long event)
{
    int signal_number = 0;
    bool process_ends = false;
    switch (event) {
    case CTRL_C_EVENT:
        signal_number = SIGINT;
        break;
    case CTRL_BREAK_EVENT:
        signal_number = SIGBREAK;
        break;
    case CTRL_CLOSE_EVENT:
        signal_number = console_closed_signal;
        process_ends = true;
        break;
    default:
        return false;
    }
    {
        QMutexLocker lock(&receiver_mutex);
        if (!receiver)
            return false;
        ExitSignals* to = receiver;
        QMetaObject::invokeMethod(
            to, [to, signal_number] { to->end_on(signal_number); }, Qt::QueuedConnection);
    }
    // Windows ends the process as soon as this returns: it waits here while shutdown does its work, and the
    // process then ends from the event loop's thread, its working directory removed
    while (process_ends)
        ::Sleep(INFINITE);
    return true;
}
