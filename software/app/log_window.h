#pragma once

#include <QObject>
#include <QString>
#include <QtGlobal>

class LogWindowDialog;
class QMainWindow;

// Relays the program's log messages to the log dialog, from whichever thread logs them.
class LogWindow : public QObject
{
    Q_OBJECT
public:
    explicit LogWindow(QObject* parent = nullptr);
    ~LogWindow() override;

    LogWindowDialog* dialog = nullptr; // top-level, owned

    // Hands a message to the dialog for its line only, from any thread: its standard-error line is written already.
    void keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    // Hands on the messages that other threads queued and no event loop has delivered yet: once the loop has ended,
    // a worker's last words would otherwise be lost.
    void deliver_queued_messages();

signals:
    // May be emitted on any thread: messages from other threads reach the dialog queued, in their logging order.
    void sendMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);

public slots:
    void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    // Hides a visible dialog; otherwise shows it with its left edge on the main window's right edge.
    void toggle_visibility(QMainWindow* main_window);

private:
    void deliver(QtMsgType type, const QMessageLogContext& context, const QString& msg, bool with_standard_error);
};

// The process-wide message handlers. What they write to standard error has its control characters escaped, so that
// escape sequences from a unit or from dfu-util never reach a terminal raw.

// With -l: forwards every message to the process-wide log window, if there is one, which writes its
// standard-error line as well.
void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
// Without -l: writes every message to standard error in Qt's own format, and hands all but the debug messages to
// the log window, so that it always holds the recent log.
void recentLogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
// Once the log window takes no more messages: standard error alone, in Qt's own format.
void standardErrorMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
