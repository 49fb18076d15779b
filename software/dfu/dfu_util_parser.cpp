#include "dfu/dfu_util_parser.h"

#include <QDebug>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral(", name=\"[^\"]*\", serial=\"([0-9a-fA-F]+)\"\\r?$");

namespace {

// A bootloader shows one listing line per alternate setting: flash, option
// bytes, OTP area and device feature.
constexpr int lines_per_device = 4;

const QRegularExpression& prefix_expression()
{
    static const QRegularExpression expression(DfuUtilParser::prefix_RE);
    return expression;
}

const QRegularExpression& serial_expression()
{
    static const QRegularExpression expression(DfuUtilParser::extract_serial_RE);
    return expression;
}

// What tells the lines of one unusable unit from those of the next: the device number dfu-util prints first, or,
// where even that cannot be read, the whole line.
QString unusable_unit_key(const QString& line)
{
    static const QRegularExpression devnum(DfuUtilParser::prefix_RE + QStringLiteral(", devnum=(\\d+),"));
    const QRegularExpressionMatch match = devnum.match(line);
    return match.hasMatch() ? QStringLiteral("devnum ") + match.captured(1) : QStringLiteral("line ") + line;
}

// The device number a line names, as part of its unit's key: two units that show one serial are still two (a
// cloned serial); empty where the line names none.
QString devnum_key(const QString& line)
{
    static const QRegularExpression devnum(DfuUtilParser::prefix_RE + QStringLiteral(", devnum=(\\d+),"));
    const QRegularExpressionMatch match = devnum.match(line);
    return match.hasMatch() ? QStringLiteral(" devnum ") + match.captured(1) : QString();
}

} // namespace

DfuUtilParser::DfuUtilParser(const QString& text)
{
    int counted = 0;
    bool usable_seen = false;
    // The unit the last kept line belongs to: "serial <digits>" with its device number, or the key of an unusable
    // one.
    QString last_unit;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!prefix_expression().match(line).hasMatch())
            continue;
        const QRegularExpressionMatch serial = serial_expression().match(line);
        if (!serial.hasMatch()) {
            qDebug() << line;
            without_serial = true;
            const QString unit = unusable_unit_key(line);
            if (unit != last_unit)
                serials.push_back(QString());
            last_unit = unit;
            continue;
        }
        const QString digits = serial.captured(1);
        const QString unit = QStringLiteral("serial ") + digits + devnum_key(line);
        if (unit != last_unit)
            serials.push_back(digits);
        last_unit = unit;
        usable_seen = true;
        ++counted;
    }

    if (serials.size() > 1)
        status = multiple_dfu_devices;
    else if (!usable_seen)
        status = no_dfu_device;
    else
        status = counted == lines_per_device ? one_dfu_device : invalid_dfu_device;
}

QString DfuUtilParser::status_as_string() const
{
    static const QMap<int, QString> texts = {
        {no_dfu_device, QStringLiteral("no_dfu_device")},
        {one_dfu_device, QStringLiteral("one_dfu_device")},
        {invalid_dfu_device, QStringLiteral("invalid_dfu_device")},
        {multiple_dfu_devices, QStringLiteral("multiple_dfu_devices")},
    };
    return texts.value(static_cast<int>(status));
}
