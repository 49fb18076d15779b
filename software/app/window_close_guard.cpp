/*
 * Turns a close of the main window into an orderly stop: the close is refused while
 * stop_flow_and_worker() returns true, and otherwise goes through and ends the event loop.
 */
#include "app/window_close_guard.h"

#include "app/process_objects.h"
#include "app/shutdown.h"
#include "gui/main_window.h"

#include <QDebug>
#include <QEvent>

WindowCloseGuard::WindowCloseGuard(QObject* parent)
    : QObject(parent)
{ }

bool WindowCloseGuard::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::Close || watched != mainWindow)
        return QObject::eventFilter(watched, event);
    if (stop_flow_and_worker()) {
        qInfo() << "The window closes once the firmware write has ended";
        event->ignore();
        // This later close passes through the filter again.
        when_worker_ended([] {
            if (mainWindow)
                mainWindow->close();
        });
        return true;
    }
    end_event_loop(0);
    return false;
}
