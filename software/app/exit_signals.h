#pragma once

#include <QObject>

class StopRequests;

// SIGINT, SIGTERM and SIGHUP end the event loop as closing the window does, so that shutdown runs and the working
// directory goes; the loop's exit code is then 128 plus the signal's number, as a shell reports a signal. A firmware
// write under way runs to its end first; a second SIGINT or SIGTERM ends the program at once all the same. On Windows
// the events of a console the tool joined stand for them (Ctrl+C for SIGINT, Ctrl+Break for SIGBREAK, the console
// closed for SIGHUP), and the end of the session, which Windows tells the windows, ends the tool as SIGTERM does
// before the system ends the process: at once, or during a write once the write has ended, unless the end is called
// off meanwhile.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject* parent = nullptr);
    ~ExitSignals() override;

    // What a signal of this number does, in the event loop's thread.
    void end_on(int signal_number);

    // On Windows, a window program started from a console has no standard streams and hears nothing of the console:
    // with the log asked for (-l) it joins the console it was started from, so that the log reaches the user there,
    // and from then on Ctrl+C there, or closing it, ends the tool as the signals do. Elsewhere the terminal's streams
    // and signals are the program's anyway: nothing to do.
    static void join_starting_console();

#ifdef Q_OS_WIN
    // The console's handler, as the system calls it on a thread of its own: true when the event is the tool's to
    // handle. For the console closed it does not return, since Windows ends the
    // process when it does; the process ends when shutdown has done its work.
    static bool console_event(unsigned long event);
#endif

private:
    // The signals, told in the event loop's thread (POSIX; on Windows the console's handler and the session's end tell)
    StopRequests* requests = nullptr;
    bool signalled = false;
};
