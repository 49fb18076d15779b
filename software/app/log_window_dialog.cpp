#include "app/log_window_dialog.h"

#include <QCloseEvent>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextStream>
#include <QVBoxLayout>

#include <cstdio>
#include <cstdlib>

namespace {

// The program's messages carry no source location; absent strings show as "(null)".
const char* or_placeholder(const char* s)
{
    return s ? s : "(null)";
}

} // namespace

LogWindowDialog::LogWindowDialog(QWidget* parent)
    : QDialog(parent)
    , browser(new QTextBrowser(this))
    , clear_button(new QPushButton(tr("clear"), this))
    , save_button(new QPushButton(tr("save output"), this))
    , hide_button(new QPushButton(tr("hide log"), this))
{
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch(10);
    buttons->addWidget(clear_button);
    buttons->addWidget(save_button);
    buttons->addWidget(hide_button);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(browser);
    layout->addLayout(buttons);

    // Fixed-width: addresses, sizes and dfu-util's columns line up, and no contextual forms turn "0x08" into "0×08".
    browser->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // The document is laid out later than a line is added, and the range grows only then: the view follows the
    // range, not the insertion.
    QScrollBar* bar = browser->verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) { following = value >= bar->maximum(); });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (following)
            bar->setValue(maximum);
    });

    connect(clear_button, &QPushButton::clicked, browser, &QTextBrowser::clear);
    connect(save_button, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hide_button, &QPushButton::clicked, this, &QWidget::hide);

    resize(600, 400);
}

void LogWindowDialog::appendLine(const QString& line)
{
    // Inserted as plain text: messages carry dfu-util output, device strings and the layout's rich status texts,
    // and markup in them must be shown, not rendered or swallowed.
    QTextCursor cursor(browser->document());
    cursor.movePosition(QTextCursor::End);
    if (!browser->document()->isEmpty())
        cursor.insertBlock(QTextBlockFormat(), QTextCharFormat());
    cursor.insertText(line, QTextCharFormat());
}

void LogWindowDialog::showNewest()
{
    following = true;
    QScrollBar* bar = browser->verticalScrollBar();
    bar->setValue(bar->maximum());
}

void LogWindowDialog::write_standard_error_line(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    const char* format = nullptr;
    switch (type) {
    case QtDebugMsg:
        format = "Debug: %s (%s:%u, %s)\n";
        break;
    case QtWarningMsg:
        format = "Warning: %s (%s:%u, %s)\n";
        break;
    case QtCriticalMsg:
        format = "Critical: %s (%s:%u, %s)\n";
        break;
    case QtFatalMsg:
        format = "Fatal: %s (%s:%u, %s)\n";
        break;
    case QtInfoMsg:
        format = "Info: %s (%s:%u, %s)\n";
        break;
    }
    if (!format)
        return;
    const QByteArray local = msg.toLocal8Bit();
    std::fprintf(stderr, format, local.constData(), or_placeholder(context.file), static_cast<unsigned>(context.line),
                 or_placeholder(context.function));
    std::fflush(stderr);
}

void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    switch (type) {
    case QtDebugMsg:
        appendLine(tr("Debug: %1").arg(msg));
        break;
    case QtWarningMsg:
        appendLine(tr("Warning: %1").arg(msg));
        break;
    case QtCriticalMsg:
        appendLine(tr("CRITICAL: %1").arg(msg));
        break;
    case QtFatalMsg:
        appendLine(tr("FATAL: %1").arg(msg));
        break;
    case QtInfoMsg:
        appendLine(tr("%1").arg(msg));
        break;
    default:
        return;
    }
    write_standard_error_line(type, context, msg);
    if (type == QtFatalMsg)
        std::abort();
}

void LogWindowDialog::save()
{
    const QString name = QFileDialog::getSaveFileName(this, tr("Save Log Output"),
                                                      QStringLiteral("%1/logfile.txt").arg(QDir::homePath()),
                                                      tr("Text Files (*.txt);;All Files (*)"));
    if (name.isEmpty())
        return;
    QFile file(name);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        QTextStream out(&file);
        out << browser->toPlainText();
        out.flush();
        bool written = out.status() == QTextStream::Ok && file.flush();
        file.close();
        written = written && file.error() == QFileDevice::NoError;
        if (written)
            return;
        // A disk that filled up: what was left of the file would pass for a saved log. A device (/dev/full) stays.
        if (QFileInfo(name).isFile())
            file.remove();
    }
    QMessageBox::warning(this, tr("Error"),
                         tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log output could "
                            "<b>not</b> be saved!</nobr>")
                             .arg(name.toHtmlEscaped()),
                         QMessageBox::Ok);
}

void LogWindowDialog::keyPressEvent(QKeyEvent* event)
{
    // Escape must not close the log and Return must not press a button; focused children still get their keys.
    event->ignore();
}

void LogWindowDialog::closeEvent(QCloseEvent* event)
{
    // Closing only hides: the dialog and its content stay for the next Ctrl+L.
    event->accept();
}
