#pragma once
// Shared by the dfu tests: a capture of Qt's message log and small shell
// programs that stand in for dfu-util.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <utility>
#include <vector>

#include "file_io.h"
#include "log_capture.h"

namespace test_support {

using ::LogCapture;
using ::Message;
using file_io::read_file;
using file_io::write_file;

// Writes an executable /bin/sh program named name into dir.
inline QString write_script(const QString& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir + QLatin1Char('/') + name;
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write("#!/bin/sh\n" + body);
    file.close();
    file.setPermissions(file.permissions() | QFileDevice::ExeOwner | QFileDevice::ExeGroup | QFileDevice::ExeOther);
    return path;
}

// Names of the four alternate settings of the bootloader, by alt number.
inline QString alt_name(int alt)
{
    static const char* const names[] = {
        "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
        "@Option Bytes  /0x1FFFC000/01*016 e",
        "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
        "@Device Feature/0xFFFF0000/01*004 e",
    };
    return QString::fromLatin1(names[alt]);
}

// One line of "dfu-util -l", in dfu-util's own format.
inline QString listing_line(const QString& serial, int alt, int devnum = 5, const QString& ids = "0483:df11",
                            const QString& release = "2200", const QString& kind = "DFU")
{
    return QStringLiteral("Found %1: [%2] ver=%3, devnum=%4, cfg=1, intf=0, path=\"1-%5\", alt=%6, name=\"%7\", "
                          "serial=\"%8\"\n")
        .arg(kind, ids, release)
        .arg(devnum)
        .arg(devnum)
        .arg(alt)
        .arg(alt_name(alt), serial);
}

// The lines of one bootloader: dfu-util prints the alternate settings in
// reverse order.
inline QString device_lines(const QString& serial, int devnum = 5)
{
    QString text;
    for (int alt = 3; alt >= 0; --alt)
        text += listing_line(serial, alt, devnum);
    return text;
}

inline QString listing_banner()
{
    return QStringLiteral("dfu-util 0.11\n\n"
                          "Copyright 2005-2009 Weston Schmidt, Harald Welte and OpenMoko Inc.\n"
                          "Copyright 2010-2021 Tormod Volden and Stefan Schmidt\n"
                          "This program is Free Software and has ABSOLUTELY NO WARRANTY\n"
                          "Please report bugs to http://sourceforge.net/p/dfu-util/tickets/\n\n");
}

} // namespace test_support
