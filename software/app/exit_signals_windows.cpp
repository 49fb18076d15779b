// On Windows the console's events reach the event loop through StopRequests, as the signals do elsewhere, and the
// session's end comes to the windows as messages.
#include "app/exit_signals.h"

#include "app/process_objects.h"
#include "app/shutdown.h"
#include "app/startup.h"
#include "control/sm_a.h"
#include "stop_requests/stop_requests.h"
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

// The session's end is told to the one ExitSignals there is
QBasicMutex receiver_mutex;
ExitSignals* receiver = nullptr;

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
    , requests(new StopRequests(this))
{
    connect(requests, &StopRequests::requested, this, &ExitSignals::end_on);
    {
        QMutexLocker lock(&receiver_mutex);
        receiver = this;
    }
    if (QCoreApplication::instance() && !session_end) {
        session_end = new SessionEnd;
        QCoreApplication::instance()->installNativeEventFilter(session_end);
    }
}

ExitSignals::~ExitSignals()
{
    QMutexLocker lock(&receiver_mutex);
    receiver = nullptr;
}
