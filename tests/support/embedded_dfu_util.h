#pragma once

// What the tests may expect of the dfu-util the build embeds, taken from its own banner: releases before 0.11 differ
// from it in a few exit codes and messages.
#include "dfu_util_banner.h"

#include <QRegularExpression>
#include <QString>
#include <QVersionNumber>

namespace embedded_dfu_util {

// "dfu-util 0.11", say
inline QString banner_first_line()
{
    return QString::fromUtf8(QUORVEL_DFU_UTIL_BANNER).section(QLatin1Char('\n'), 0, 0);
}

inline QVersionNumber version()
{
    return QVersionNumber::fromString(banner_first_line().section(QLatin1Char(' '), 1));
}

// An upload whose target file cannot be created: EX_CANTCREAT from 0.11 on, EX_IOERR before
inline int cannot_create_exit_code()
{
    return version() >= QVersionNumber(0, 11) ? 73 : 74;
}

// The complaint about a device that cannot be opened, as far as the embedded release words it: the older releases
// name neither the device number nor the reason
inline QString cannot_open_device(int devnum, const QString& reason)
{
    const QString complaint = QStringLiteral("Cannot open DFU device 0483:df11");
    if (version() >= QVersionNumber(0, 11))
        return complaint + QStringLiteral(" found on devnum %1 (%2)").arg(devnum).arg(reason);
    return complaint;
}

} // namespace embedded_dfu_util
