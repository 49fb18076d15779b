// The program's own main, with a hand on the window: it clicks, presses keys and closes the window when the flow
// gets somewhere, as a user would. The outer test watches it from outside like any other process.
//   QUORVEL_DRIVER_CLICK_ON=<state>      click the install button when the flow enters the state (e.g. B2)
//   QUORVEL_DRIVER_CLICK_AFTER_MS=<ms>   click that long after entering it instead, as a user would
//   QUORVEL_DRIVER_ESCAPE_ON=<event>     stop 300 ms after the worker's sig_scanning, sig_FwDownloading or
//                                        sig_A7_entered (scanning|download|A7), or after the flow entered a state
//                                        (e.g. B2); the stop is the key Escape, or with QUORVEL_DRIVER_KEY the key Q
//                                        (Q) or closing the main window (close)
//   QUORVEL_DRIVER_CLOSE_ON=<state>      close the main window when the flow enters the state
//   QUORVEL_DRIVER_CLOSE_AFTER_MS=<ms>   close the main window that long after the stop
//   QUORVEL_DRIVER_PROBE_AFTER_MS=<ms>   that long after the stop press A, click install and log what the window shows
//   QUORVEL_DRIVER_SHOW_LOG=1            open the log window once the main window is up
//   QUORVEL_DRIVER_WAITS=short           the short waits of tests/support/waits.h in place of the program's own
//   QUORVEL_DRIVER_COUNT_LISTINGS=1      log "driver: listing <n>" as the worker starts its n-th listing of the units
//   QUORVEL_DRIVER_TELL_END=1            log "driver: worker ended, main window shown|hidden" as the worker's thread
//   ends
//   QUORVEL_DRIVER_USB_NODES=<dir>       the worker watches that directory in place of /dev/bus/usb
//   QUORVEL_DRIVER_SESSION_END=<how>     Windows: 300 ms after sig_FwDownloading the session is to end, as Windows
//                                        tells the windows (WM_QUERYENDSESSION; the answer is logged as "driver:
//                                        session end answered <n>"); with "called-off" its end is then called off
//                                        (WM_ENDSESSION with FALSE)
#include "app/exit_signals.h"
#include "app/log_window.h"
#include "app/process_objects.h"
#include "app/startup.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/install_button.h"
#include "gui/log_window_dialog.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"
#include "gui/screen_scaling.h"
#include "preparation/process_end.h"
#include "usb_watch/usb_watch.h"
#include "waits.h"

#include <QAbstractEventDispatcher>
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QTextDocumentFragment>
#include <QTimer>

#include <atomic>

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace {

QState* state_named(const QByteArray& name)
{
    if (name.isEmpty())
        return nullptr;
    for (QState* state : {sm_B->B1, sm_B->B2, sm_B->B3, sm_B->B4, sm_B->B6, sm_B->B7, sm_B->B8, sm_B->B9})
        if (state->objectName().startsWith(QString::fromLatin1(name) + QLatin1Char(':')))
            return state;
    return nullptr;
}

void probe()
{
    QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier);
    QCoreApplication::sendEvent(mainWindow, &press);
    mainWindow->installButton->click();
    const ProgressBar* bar = mainWindow->progressBar;
    // on time, or part of the way with the progress the write reports
    const bool running = bar->isRunning() || (bar->value() > bar->minimum() && bar->value() < bar->maximum());
    qInfo("driver: probe: window %s, install %s, bar %s %s \"%s\", status \"%s\", worker %s",
          mainWindow->isVisible() ? "open" : "closed", mainWindow->installButton->isEnabled() ? "enabled" : "disabled",
          bar->isVisible() ? "shown" : "hidden", running ? "running" : "still", qPrintable(bar->format()),
          qPrintable(QTextDocumentFragment::fromHtml(mainWindow->statusLabel->text()).toPlainText().simplified()),
          sm_A->isFinished() ? "ended" : "running");
}

void stop()
{
    const QByteArray how = qgetenv("QUORVEL_DRIVER_KEY");
    if (how == "close") {
        qInfo("driver: closing the window");
        mainWindow->close();
    } else {
        QKeyEvent press(QEvent::KeyPress, how == "Q" ? Qt::Key_Q : Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(mainWindow, &press);
    }
    const int close_after = qEnvironmentVariableIntValue("QUORVEL_DRIVER_CLOSE_AFTER_MS");
    if (close_after > 0)
        QTimer::singleShot(close_after, mainWindow, [] {
            qInfo("driver: window still open, worker %s", sm_A->isFinished() ? "ended" : "running");
            mainWindow->close();
        });
    const int probe_after = qEnvironmentVariableIntValue("QUORVEL_DRIVER_PROBE_AFTER_MS");
    if (probe_after > 0)
        QTimer::singleShot(probe_after, mainWindow, probe);
}

#ifdef Q_OS_WIN
// What Windows sends every top-level window, handed to the application's native event filters as its windows get it
long tell_session(UINT message, WPARAM w)
{
    MSG msg = {};
    msg.hwnd = reinterpret_cast<HWND>(mainWindow->winId());
    msg.message = message;
    msg.wParam = w;
    msg.lParam = ENDSESSION_CLOSEAPP;
    long result = -1;
    QAbstractEventDispatcher::instance()->filterNativeEvent(QByteArrayLiteral("windows_generic_MSG"), &msg, &result);
    return result;
}

void end_session(const QByteArray& how)
{
    qInfo("driver: session end answered %ld", tell_session(WM_QUERYENDSESSION, 0));
    if (how == "called-off") {
        tell_session(WM_ENDSESSION, FALSE);
        qInfo("driver: session end called off");
    }
}
#endif

void arm()
{
    if (QState* click = state_named(qgetenv("QUORVEL_DRIVER_CLICK_ON")))
        QObject::connect(click, &QState::entered, click, [] {
            auto press = [] {
                qInfo("driver: clicking install");
                mainWindow->installButton->click();
            };
            const int after = qEnvironmentVariableIntValue("QUORVEL_DRIVER_CLICK_AFTER_MS");
            if (after > 0)
                QTimer::singleShot(after, mainWindow, press);
            else
                press();
        });
    if (QState* close = state_named(qgetenv("QUORVEL_DRIVER_CLOSE_ON")))
        QObject::connect(close, &QState::entered, close, [] {
            qInfo("driver: closing the window");
            mainWindow->close();
        });
    const QByteArray escape_on = qgetenv("QUORVEL_DRIVER_ESCAPE_ON");
    auto escape_later = [] {
        QMetaObject::invokeMethod(
            qApp, [] { QTimer::singleShot(300, mainWindow, stop); }, Qt::QueuedConnection);
    };
    static bool pressed = false;
    auto once = [escape_later] {
        if (!pressed) {
            pressed = true;
            escape_later();
        }
    };
    if (escape_on == "scanning")
        QObject::connect(sm_A, &SM_A::sig_scanning, sm_A, once, Qt::DirectConnection);
    else if (escape_on == "download")
        QObject::connect(sm_A, &SM_A::sig_FwDownloading, sm_A, once, Qt::DirectConnection);
    else if (escape_on == "A7")
        QObject::connect(sm_A, &SM_A::sig_A7_entered, sm_A, once, Qt::DirectConnection);
    else if (QState* state = state_named(escape_on))
        QObject::connect(state, &QState::entered, state, once);
#ifdef Q_OS_WIN
    if (!qgetenv("QUORVEL_DRIVER_SESSION_END").isEmpty()) {
        static std::atomic<bool> told{false};
        QObject::connect(
            sm_A, &SM_A::sig_FwDownloading, sm_A,
            [] {
                if (!told.exchange(true))
                    QMetaObject::invokeMethod(
                        qApp,
                        [] {
                            QTimer::singleShot(300, mainWindow,
                                               [] { end_session(qgetenv("QUORVEL_DRIVER_SESSION_END")); });
                        },
                        Qt::QueuedConnection);
            },
            Qt::DirectConnection);
    }
#endif
    if (qEnvironmentVariableIntValue("QUORVEL_DRIVER_COUNT_LISTINGS") == 1) {
        static std::atomic<int> listings{0};
        QObject::connect(
            sm_A, &SM_A::sig_scanning, sm_A, [] { qInfo("driver: listing %d", ++listings); }, Qt::DirectConnection);
    }
    if (qEnvironmentVariableIntValue("QUORVEL_DRIVER_TELL_END") == 1)
        // In the worker's thread as it ends, so that whatever the main thread does meanwhile (waiting for it) is
        // seen as it is.
        QObject::connect(
            sm_A, &QThread::finished, sm_A,
            [] {
                const QWidget* window = mainWindow;
                qInfo("driver: worker ended, main window %s", window && window->isVisible() ? "shown" : "hidden");
            },
            Qt::DirectConnection);
    if (qEnvironmentVariableIntValue("QUORVEL_DRIVER_SHOW_LOG") == 1)
        QTimer::singleShot(0, logWindow, [] {
            logWindow->toggle_visibility(mainWindow);
            qInfo("driver: log window %s", logWindow->dialog->isVisible() ? "open" : "closed");
        });
}

} // namespace

int main(int argc, char* argv[])
{
    leave_out_unneeded_platform_parts();
    int exit_code = 0;
    {
        prepare_screen_scaling();
        QApplication application(argc, argv);
        ExitSignals exit_signals;
        if (qgetenv("QUORVEL_DRIVER_WAITS") == "short")
            Timing::set_durations(short_waits());
        const QString nodes = qEnvironmentVariable("QUORVEL_DRIVER_USB_NODES");
        if (!nodes.isEmpty())
            DFU::UsbWatch::set_directory(nodes);
        if (!GUI_init())
            return embedded_file_exit_code;
        arm();
        exit_code = GUI_cleanup(application.exec());
    }
    return leave_process(exit_code);
}
