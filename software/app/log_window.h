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
    void deliver(QtMsgType type, const QMessageLogContext& context, const QString& msg);
};

// Qt message handler that forwards every message to the process-wide log window, if there is one.
void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg);
