#pragma once

#include <QObject>

class QSocketNotifier;

// Ctrl+C and the requests to end (SIGINT, SIGTERM, SIGHUP; on Windows, for a console program, the console's Ctrl+C,
// Ctrl+Break and its closing), each told in the event loop's thread as requested(), however often they come: the
// signals reach the event loop through a pipe, the console's events from the thread the system calls the handler on.
// What a request does is the receiver's business: the program does not end by itself. One at a time in a process.
class StopRequests : public QObject
{
    Q_OBJECT

public:
    explicit StopRequests(QObject* parent = nullptr);
    ~StopRequests() override;

signals:
    void requested(int signal_number);

private:
    QSocketNotifier* notifier = nullptr;
};
