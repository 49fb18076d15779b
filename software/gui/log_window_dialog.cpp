#include "gui/log_window_dialog.h"

#include "gui/log_file_link.h"

#include <QCloseEvent>
#include <QDebug>
#include <QDir>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QSaveFile>
#include <QScrollBar>
#include <QTextBlock>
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

// When a line of the log was written: a saved log tells it on each line.
class LineTime : public QTextBlockUserData
{
public:
    explicit LineTime(QTime time_)
        : time(time_)
    { }
    const QTime time;
};

void stamp(QTextBlock from, const QTextBlock& to, QTime time)
{
    for (; from.isValid(); from = from.next()) {
        from.setUserData(new LineTime(time));
        if (from == to)
            break;
    }
}

QString time_text(QTime time)
{
    return time.toString(QStringLiteral("HH:mm:ss.zzz"));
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
    connect(clear_button, &QPushButton::clicked, this, [this] { dropped = 0; });
    connect(save_button, &QPushButton::clicked, this, &LogWindowDialog::save);
    connect(hide_button, &QPushButton::clicked, this, &QWidget::hide);

    // A log that only grows would keep every line it ever dropped in the undo history.
    browser->document()->setUndoRedoEnabled(false);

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
    const QTextBlock first = cursor.block();
    cursor.insertText(escaped(line, true), QTextCharFormat());
    // every line of a message (dfu-util's output comes as several) has the message's time
    stamp(first, cursor.block(), clock());
    drop_oldest_lines();
}

void LogWindowDialog::drop_oldest_lines()
{
    QTextDocument* document = browser->document();
    const int notice = dropped > 0 ? 1 : 0;
    const int lines = document->blockCount() - notice;
    if (lines <= line_limit)
        return;
    // A tenth at a time: every removal at the top lays out the shown window afresh, which line by line would take
    // milliseconds for each new line.
    const int excess = qMin(lines - 1, lines - line_limit + line_limit / 10);
    QTextCursor cursor(document->findBlockByNumber(notice));
    cursor.setPosition(document->findBlockByNumber(notice + excess).position(), QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    dropped += excess;
    const QString text = tr("Older lines were dropped: the log window keeps the last %1 lines (%2 dropped so far).")
                             .arg(line_limit)
                             .arg(dropped);
    QTextCursor top(document);
    if (notice) {
        top.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
    } else {
        top.insertBlock(QTextBlockFormat(), QTextCharFormat());
        top.movePosition(QTextCursor::Start);
    }
    top.insertText(text, QTextCharFormat());
    stamp(top.block(), top.block(), clock());
}

void LogWindowDialog::showNewest()
{
    following = true;
    QScrollBar* bar = browser->verticalScrollBar();
    bar->setValue(bar->maximum());
}

QString LogWindowDialog::escaped(const QString& text, bool keep_lines)
{
    const auto kept = [keep_lines](char32_t c) {
        return QChar::isPrint(c) || (keep_lines && (c == U'\n' || c == U'\t'));
    };
    const auto hex = [](char32_t c, int digits) {
        return QString::number(uint(c), 16).toUpper().rightJustified(digits, QLatin1Char('0'));
    };
    QString out;
    // the common case, a message with nothing to escape, is not copied
    bool copying = false;
    const int size = text.size();
    for (int i = 0; i < size;) {
        char32_t c = text.at(i).unicode();
        int length = 1;
        if (QChar::isHighSurrogate(c) && i + 1 < size && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            length = 2;
        }
        if (kept(c)) {
            if (copying)
                out.append(text.midRef(i, length));
        } else {
            if (!copying) {
                out = text.left(i);
                copying = true;
            }
            switch (c) {
            case U'\n':
                out += QLatin1String("\\n");
                break;
            case U'\r':
                out += QLatin1String("\\r");
                break;
            case U'\t':
                out += QLatin1String("\\t");
                break;
            default:
                out += c > 0xffff ? QLatin1String("\\U") + hex(c, 8) : QLatin1String("\\u") + hex(c, 4);
            }
        }
        i += length;
    }
    return copying ? out : text;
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
    const QByteArray utf8 = escaped(msg).toUtf8();
    std::fprintf(stderr, format, utf8.constData(), or_placeholder(context.file), static_cast<unsigned>(context.line),
                 or_placeholder(context.function));
    std::fflush(stderr);
}

bool LogWindowDialog::has_dialog_line(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
    case QtWarningMsg:
    case QtCriticalMsg:
    case QtFatalMsg:
    case QtInfoMsg:
        return true;
    }
    return false;
}

void LogWindowDialog::keepMessage(QtMsgType type, const QString& msg)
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
    }
}

void LogWindowDialog::outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg)
{
    if (!has_dialog_line(type))
        return;
    keepMessage(type, msg);
    write_standard_error_line(type, context, msg);
    if (type == QtFatalMsg)
        std::abort();
}

void LogWindowDialog::save()
{
    const QString name = file_dialog.get_save_file_name(this, tr("Save Log Output"),
                                                        QStringLiteral("%1/logfile.txt").arg(QDir::homePath()),
                                                        tr("Text Files (*.txt);;All Files (*)"));
    if (name.isEmpty())
        return;
    const QString refusal = log_file_link_refusal(name);
    if (!refusal.isEmpty()) {
        qWarning().noquote() << QStringLiteral("The log output was not saved to %1: %2").arg(name, refusal);
        QMessageBox::warning(this, tr("Error"),
                             tr("<nobr>File '%1'<br/>is not written: %2.<br/><br/>The log output was <b>not</b> "
                                "saved!</nobr>")
                                 .arg(name.toHtmlEscaped(), refusal.toHtmlEscaped()),
                             QMessageBox::Ok);
        return;
    }
    if (save_to(name))
        return;
    QMessageBox::warning(this, tr("Error"),
                         tr("<nobr>File '%1'<br/>cannot be opened for writing.<br/><br/>The log output could "
                            "<b>not</b> be saved!</nobr>")
                             .arg(name.toHtmlEscaped()),
                         QMessageBox::Ok);
}

bool LogWindowDialog::save_to(const QString& name)
{
    // A disk that fills up must leave neither a cut log that would pass for a saved one nor an earlier file lost.
    const std::unique_ptr<QIODevice> device = save_target ? save_target(name) : std::make_unique<QSaveFile>(name);
    if (!device || !device->open(QIODevice::WriteOnly))
        return false;
    QTextStream out(device.get());
    out << saved_text();
    out.flush();
    if (out.status() != QTextStream::Ok)
        return false;
    if (auto* file = qobject_cast<QSaveFile*>(device.get()))
        return file->commit();
    device->close();
    return true;
}

QString LogWindowDialog::saved_text() const
{
    QString text;
    const QTextDocument* document = browser->document();
    if (!document->isEmpty()) {
        for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
            const auto* time = static_cast<const LineTime*>(block.userData());
            text += (time ? time_text(time->time) : QString(12, QLatin1Char(' '))) + QLatin1Char(' ') + block.text() +
                    QLatin1Char('\n');
        }
    }
    // What the window tells at the moment of saving comes last: what became of the upgrade.
    if (verdict) {
        const QString now = time_text(clock());
        for (const QString& line : verdict())
            text += now + QStringLiteral(" Outcome: ") + escaped(line) + QLatin1Char('\n');
    }
    return text;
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
