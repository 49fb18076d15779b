#include "dfu/progress_reader.h"

#include <QRegularExpression>
#include <QString>

#include <algorithm>

namespace DFU {

namespace {

// dfu-util: printf("\r%s\t[%s] %3llu%% %12llu bytes", desc, bar, percent, bytes)
const QRegularExpression& bar_pattern()
{
    static const QRegularExpression pattern(QStringLiteral("^([A-Za-z]+) *\\t\\[[= ]*\\] *(\\d{1,3})% +\\d+ bytes$"));
    return pattern;
}

// A bar is some 70 characters; more without a line end is not a bar.
constexpr int longest_bar = 256;

} // namespace

int ProgressReader::read(const QByteArray& output)
{
    const int before = percent;
    pending += output;
    int start = 0;
    for (int i = 0; i < pending.size(); ++i) {
        if (pending[i] == '\r' || pending[i] == '\n') {
            take_bar(pending.mid(start, i - start));
            start = i + 1;
        }
    }
    pending.remove(0, start);
    // The bar last drawn stays unended until the next one: taken as soon as it is whole.
    if (bar_pattern().match(QString::fromLatin1(pending)).hasMatch()) {
        take_bar(pending);
        pending.clear();
    } else if (pending.size() > longest_bar) {
        pending = pending.right(longest_bar);
    }
    return percent > before ? percent : -1;
}

void ProgressReader::take_bar(const QByteArray& bar)
{
    if (bar.isEmpty())
        return;
    const QRegularExpressionMatch match = bar_pattern().match(QString::fromLatin1(bar));
    if (!match.hasMatch())
        return;
    const QString name = match.captured(1);
    const int shown = std::min(match.captured(2).toInt(), 100);
    int run;
    if (name == QLatin1String("Erase")) {
        erase_seen = true;
        run = shown / 2;
    } else if (name == QLatin1String("Download")) {
        run = erase_seen ? 50 + shown / 2 : shown;
    } else if (name == QLatin1String("Upload")) {
        run = shown;
    } else {
        return;
    }
    percent = std::max(percent, std::min(run, most_while_running));
}

int ProgressReader::at_end(int code) const
{
    return code == 0 && percent >= 0 ? 100 : -1;
}

} // namespace DFU
