#include "dfu/output_log.h"

#include "dfu/dfu_util.h"
#include "support/support_misc.h"

#include <QDebug>

namespace DFU {

void log_output(QtMsgType type, const QString& header, const QString& output, Banner banner)
{
    auto line_out = [type] { return (type == QtDebugMsg ? qDebug() : qInfo()).noquote(); };
    const QStringList lines = output_lines(output, banner);
    if (header.isEmpty()) {
        for (const QString& line : lines)
            line_out() << line;
        return;
    }
    if (lines.isEmpty()) {
        line_out() << header + QStringLiteral(": nothing");
        return;
    }
    line_out() << header + QLatin1Char(':');
    for (const QString& line : lines)
        line_out() << output_indent + line;
}

QStringList output_lines(const QString& output, Banner banner)
{
    // dfu-util.exe ends its lines with a carriage return, which the banner it is compared with does not hold
    QString text = output;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    const QString& known = dfu_util::expected_output_of_execution_test;
    if (banner == Banner::left_out && !known.isEmpty() && text.startsWith(known))
        text.remove(0, known.size());

    QStringList lines;
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // A progress bar redrawn in place: what stood there last.
        line = line.mid(line.lastIndexOf(QLatin1Char('\r')) + 1);
        line.replace(QLatin1Char('\t'), QLatin1Char(' '));
        if (line.trimmed().isEmpty())
            continue;
        if (line.size() > longest_output_line)
            line = line.left(longest_output_line) +
                   QStringLiteral(" [%1 characters left out]").arg(line.size() - longest_output_line);
        lines << support_misc::visible_text(line);
    }
    if (lines.size() > most_output_lines) {
        const int half = most_output_lines / 2;
        const int left_out = lines.size() - 2 * half;
        lines = lines.mid(0, half) + QStringList{QStringLiteral("[%1 lines left out]").arg(left_out)} +
                lines.mid(lines.size() - half);
    }
    return lines;
}

} // namespace DFU
