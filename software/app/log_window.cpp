#include "app/log_window.h"

#include "app/process_objects.h"
#include "gui/log_window_dialog.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QMainWindow>
#include <QMetaObject>
#include <QPointer>
#include <QScreen>
#include <QThread>

#include <cstdio>

namespace {

// What a queued message needs: the context record only lives during the logging call, so its strings are copied.
struct CopiedMessage
{
    QtMsgType type;
    QByteArray file;
    int line;
    QByteArray function;
    QByteArray category;
    bool has_file;
    bool has_function;
    bool has_category;
    QString msg;
};

QByteArray copy_of(const char* s)
{
    return s ? QByteArray(s) : QByteArray();
}

} // namespace

LogWindow::LogWindow(QObject* parent)
    : QObject(parent)
    , dialog(new LogWindowDialog(nullptr))
{
    // Direct, so that the context reference is never queued; deliver() moves other threads' messages itself.
    connect(
        this, &LogWindow::sendMessage, this,
        [this](QtMsgType type, const QMessageLogContext& context, const QString& msg) {
            deliver(type, context, msg, true);
        },
        Qt::DirectConnection);
}

LogWindow::~LogWindow()
{
    delete dialog;
}

void LogWindow::outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    emit sendMessage(type, context, msg);
}

void LogWindow::keepMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    deliver(type, context, msg, false);
}

void LogWindow::deliver(QtMsgType type, const QMessageLogContext& context, const QString& msg, bool with_standard_error)
{
    if (QThread::currentThread() == thread()) {
        if (with_standard_error)
            dialog->outputMessage(type, context, msg);
        else
            dialog->keepMessage(type, msg);
        return;
    }
    if (type == QtFatalMsg) {
        // The process aborts as soon as this returns, before a queued call could run: write the line now.
        if (with_standard_error)
            LogWindowDialog::write_standard_error_line(type, context, msg);
        return;
    }
    CopiedMessage m{type,
                    copy_of(context.file),
                    context.line,
                    copy_of(context.function),
                    copy_of(context.category),
                    context.file != nullptr,
                    context.function != nullptr,
                    context.category != nullptr,
                    msg};
    QPointer<LogWindowDialog> target = dialog;
    // Calls posted from one thread to one receiver run in the order they were posted.
    QMetaObject::invokeMethod(
        this,
        [target, m, with_standard_error] {
            if (!target)
                return;
            if (!with_standard_error) {
                target->keepMessage(m.type, m.msg);
                return;
            }
            const QMessageLogContext copied_context(m.has_file ? m.file.constData() : nullptr, m.line,
                                                    m.has_function ? m.function.constData() : nullptr,
                                                    m.has_category ? m.category.constData() : nullptr);
            target->outputMessage(m.type, copied_context, m.msg);
        },
        Qt::QueuedConnection);
}

void LogWindow::deliver_queued_messages()
{
    QCoreApplication::sendPostedEvents(this, QEvent::MetaCall);
}

void LogWindow::toggle_visibility(QMainWindow* main_window)
{
    if (dialog->isVisible()) {
        dialog->hide();
        return;
    }
    dialog->show();
    dialog->showNewest();
    if (main_window) {
        const QRect main = main_window->geometry();
        QRect placed(QPoint(main.right(), main.top()), dialog->size());
        // Beside the main window where the screen has room, otherwise as near to it as the screen allows: a dialog
        // beyond the screen's edge cannot be seen, nor moved back.
        if (const QScreen* screen = main_window->screen()) {
            const QRect area = screen->availableGeometry();
            const QRect frame = dialog->frameGeometry();
            const QRect client = dialog->geometry();
            const QMargins margins(client.left() - frame.left(), client.top() - frame.top(),
                                   frame.right() - client.right(), frame.bottom() - client.bottom());
            const QRect room = area.marginsRemoved(margins);
            placed.moveLeft(qMax(room.left(), qMin(placed.left(), room.right() - placed.width() + 1)));
            placed.moveTop(qMax(room.top(), qMin(placed.top(), room.bottom() - placed.height() + 1)));
        }
        dialog->setGeometry(placed);
    }
}

void logWindowMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (logWindow)
        emit logWindow->sendMessage(type, context, msg);
}

void recentLogMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    standardErrorMessageHandler(type, context, msg);
    // The debug lines would fill the window with the poll's tracing; -l asks for them.
    if (type != QtDebugMsg && logWindow)
        logWindow->keepMessage(type, context, msg);
}

void standardErrorMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    // What Qt's own handler writes on this platform, QT_MESSAGE_PATTERN included
    const QString line = qFormatLogMessage(type, context, LogWindowDialog::escaped(msg));
    if (line.isNull())
        return;
    std::fprintf(stderr, "%s\n", line.toUtf8().constData());
    std::fflush(stderr);
}
