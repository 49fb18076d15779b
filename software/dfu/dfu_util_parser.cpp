#include "dfu/dfu_util_parser.h"

#include <QDebug>
#include <QMap>
#include <QRegularExpression>
#include <QStringList>

const QString DfuUtilParser::prefix_RE = QStringLiteral("^Found DFU: \\[0483:df11\\] ver=2200");
const QString DfuUtilParser::extract_serial_RE = QStringLiteral("serial=\"([0-9a-fA-F]+)\"");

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

} // namespace

DfuUtilParser::DfuUtilParser(const QString& text)
{
    int counted = 0;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (!prefix_expression().match(line).hasMatch())
            continue;
        const QRegularExpressionMatch serial = serial_expression().match(line);
        if (!serial.hasMatch()) {
            qDebug() << line;
            status = no_dfu_device;
            return;
        }
        const QString digits = serial.captured(1);
        if (serials.empty() || serials.back() != digits)
            serials.push_back(digits);
        ++counted;
    }

    if (serials.empty())
        status = no_dfu_device;
    else if (serials.size() == 1)
        status = counted == lines_per_device ? one_dfu_device : invalid_dfu_device;
    else
        status = multiple_dfu_devices;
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
