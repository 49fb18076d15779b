/*
 * Turns records into output and keeps the live lines at the bottom of the terminal. record() picks
 * the path by style: JSON is written as it is, plain prints a step once, live rewrites its block
 * of lines. Anything else printed on the live terminal goes between erase_live_lines() and
 * draw_live_lines(), so it ends up above the block. record() and message() take the mutex; the
 * private helpers rely on it being held and do not lock.
 */
#include "cli/report.h"

#include "cli/printable.h"
#include "cli/terminal.h"

#include <QJsonDocument>
#include <QMutexLocker>

namespace {

// Identifies a unit across its records by serial and device number, such as "12AB@7"; without a
// devnum it ends in "@-1". Two units with the same serial therefore keep separate lines.
QString unit_key(const QJsonObject& record)
{
    return record.value(QLatin1String("serial")).toString() + QLatin1Char('@') +
           QString::number(record.value(QLatin1String("devnum")).toInt(-1));
}

// The unit as a line names it: its serial, and its device number where the listing showed one.
QString unit_name(const QJsonObject& record)
{
    const QString serial = record.value(QLatin1String("serial")).toString();
    const QString name = serial.isEmpty() ? QStringLiteral("(no serial)") : printable(serial);
    const int devnum = record.value(QLatin1String("devnum")).toInt(-1);
    return devnum >= 0 ? QStringLiteral("%1  devnum %2").arg(name).arg(devnum) : name;
}

QString field(const QJsonObject& record, const char* key)
{
    return printable(record.value(QLatin1String(key)).toString());
}

} // namespace

Report::Report(Style style, std::FILE* out_, std::FILE* err_)
    : style_(style)
    , out(out_)
    , err(err_)
{ }

Report::Style Report::style_for(bool json, std::FILE* stream)
{
    if (json)
        return Style::json;
    return is_live_terminal(stream) ? Style::live : Style::plain;
}

QString Report::text_of(const QJsonObject& record)
{
    const QString event = record.value(QLatin1String("event")).toString();
    const QString name = unit_name(record);
    if (event == QLatin1String("unit")) {
        QString product = field(record, "product");
        QString revision = field(record, "revision");
        return QStringLiteral("%1  %2  %3  %4")
            .arg(name, product.isEmpty() ? QStringLiteral("-") : product,
                 revision.isEmpty() ? QStringLiteral("-") : revision, field(record, "text"));
    }
    if (event == QLatin1String("step")) {
        // -1 stands for a missing percent, so a real 0 still shows as "0%".
        const int percent = record.value(QLatin1String("percent")).toInt(-1);
        return percent >= 0 ? QStringLiteral("%1  %2 %3%").arg(name, field(record, "step")).arg(percent)
                            : QStringLiteral("%1  %2").arg(name, field(record, "step"));
    }
    if (event == QLatin1String("result"))
        return QStringLiteral("%1  %2").arg(name, field(record, "text"));
    if (event == QLatin1String("unplugged"))
        return QStringLiteral("%1  unplugged").arg(name);
    if (event == QLatin1String("stopping") || event == QLatin1String("summary"))
        return field(record, "text");
    return QString();
}

void Report::record(const QJsonObject& rec)
{
    QMutexLocker lock(&mutex);
    if (style_ == Style::json) {
        // The compact form has no line breaks, and JSON escapes those within strings, so a record
        // is exactly one line.
        write_out(QString::fromUtf8(QJsonDocument(rec).toJson(QJsonDocument::Compact)) + QLatin1Char('\n'));
        return;
    }
    const QString event = rec.value(QLatin1String("event")).toString();
    const QString key = unit_key(rec);
    const QString text = text_of(rec);
    if (event == QLatin1String("step")) {
        if (style_ == Style::plain) {
            // One line per step: its percent moves too often for a log
            const QString step = rec.value(QLatin1String("step")).toString();
            if (last_step[key] != step) {
                last_step[key] = step;
                QJsonObject without_percent = rec;
                without_percent.remove(QLatin1String("percent"));
                write_out(text_of(without_percent) + QLatin1Char('\n'));
            }
            return;
        }
        const auto shown = live.find(key);
        if (shown != live.end() && shown->second == text)
            return;
        // The old block goes first, while drawn still matches the screen; a new unit then adds its
        // line at the end.
        erase_live_lines();
        if (!live.count(key))
            live_order << key;
        live[key] = text;
        draw_live_lines();
        return;
    }
    if (event == QLatin1String("result")) {
        // Forgotten with the result, so that a later job on the same unit prints its first step
        // even if that is the step last shown.
        last_step.erase(key);
        if (live.erase(key))
            live_order.removeAll(key);
    }
    if (style_ == Style::live)
        erase_live_lines();
    if (!text.isEmpty())
        write_out(text + QLatin1Char('\n'));
    if (style_ == Style::live)
        draw_live_lines();
}

void Report::message(const QString& text)
{
    QMutexLocker lock(&mutex);
    // When standard error goes to a file, the live lines on standard output can stay as they are.
    const bool same_screen = style_ == Style::live && is_live_terminal(err);
    if (same_screen)
        erase_live_lines();
    std::fputs((printable(text, true) + QLatin1Char('\n')).toLocal8Bit().constData(), err);
    std::fflush(err);
    if (same_screen)
        draw_live_lines();
}

void Report::write_out(const QString& text)
{
    // JSON is UTF-8 whatever the locale; the lines for a reader are in the terminal's encoding
    const QByteArray bytes = style_ == Style::json ? text.toUtf8() : text.toLocal8Bit();
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), out);
    std::fflush(out);
}

void Report::erase_live_lines()
{
    // With nothing drawn there is nothing to erase, and terminals take a count of 0 as 1, which
    // would move up into older output.
    if (drawn == 0)
        return;
    // Up to the first live line, and everything from there on cleared
    write_out(QStringLiteral("\x1b[%1A\r\x1b[J").arg(drawn));
    drawn = 0;
}

// Each line ends with a line break, so the cursor rests just below the block: with two units drawn
// is 2, and the next erase moves up two lines.
void Report::draw_live_lines()
{
    QString lines;
    for (const QString& key : live_order)
        lines += live[key] + QLatin1Char('\n');
    if (!lines.isEmpty())
        write_out(lines);
    drawn = static_cast<int>(live_order.size());
}
