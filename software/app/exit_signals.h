#pragma once

#include <QObject>

class QSocketNotifier;

// SIGINT, SIGTERM and SIGHUP end the event loop as closing the window does, so that shutdown runs and the working
// directory goes; the loop's exit code is then 128 plus the signal's number, as a shell reports a signal. A firmware
// write under way runs to its end first; a second SIGINT or SIGTERM ends the program at once all the same.
class ExitSignals : public QObject
{
    Q_OBJECT

public:
    explicit ExitSignals(QObject* parent = nullptr);
    ~ExitSignals() override;

private:
    void handleSignal();

    QSocketNotifier* notifier = nullptr;
    bool signalled = false;
};
