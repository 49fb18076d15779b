/*
 * Orders two dotted revision texts without converting their parts to integers, so a long part
 * cannot overflow. compare_revisions settles identical texts first, then splits both through
 * numeric_parts and lets the first unequal pair of parts decide.
 */
#include "device/revision.h"

#include <QStringList>
#include <QVector>

#include <optional>

namespace Device {

namespace {

// The parts as digit strings without their leading zeros, which compare as numbers of any length: by length first,
// then digit by digit.
std::optional<QVector<QString>> numeric_parts(const QString& revision)
{
    QVector<QString> parts;
    for (const QString& part : revision.split(QLatin1Char('.'))) {
        // "1..2", "1." and an empty text each yield an empty part, which makes the whole revision
        // incomparable.
        if (part.isEmpty())
            return std::nullopt;
        for (const QChar c : part)
            if (c < QLatin1Char('0') || c > QLatin1Char('9'))
                return std::nullopt;
        int first = 0;
        // Stops before the last digit, so "000" becomes "0" and not an empty string.
        while (first < part.size() - 1 && part.at(first) == QLatin1Char('0'))
            ++first;
        parts.push_back(part.mid(first));
    }
    return parts;
}

int compare_numbers(const QString& a, const QString& b)
{
    // Relies on stripped zeros: "10" beats "9" by length, but so would "09".
    if (a.size() != b.size())
        return a.size() < b.size() ? -1 : 1;
    return QString::compare(a, b);
}

} // namespace

RevisionOrder compare_revisions(const QString& unit, const QString& carried)
{
    if (unit == carried)
        return RevisionOrder::same;
    const auto u = numeric_parts(unit);
    const auto c = numeric_parts(carried);
    if (!u || !c)
        return RevisionOrder::differs;
    const QString zero = QStringLiteral("0");
    // "1.4" against "1.4.1" compares 0 with 1 in the third round and is older.
    for (int i = 0; i < qMax(u->size(), c->size()); ++i) {
        const int order = compare_numbers(i < u->size() ? u->at(i) : zero, i < c->size() ? c->at(i) : zero);
        if (order != 0)
            return order < 0 ? RevisionOrder::older : RevisionOrder::newer;
    }
    return RevisionOrder::differs;
}

bool revision_differs(const QString& unit, const QString& carried)
{
    return compare_revisions(unit, carried) != RevisionOrder::same;
}

} // namespace Device
