#pragma once

// What the tests may expect of the dfu-util the build embeds, taken from the program itself: its banner, and the
// printf formats of its messages, which differ from release to release.
#include "dfu_util_banner.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>
#include <QStringList>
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

// The format of the program's message that begins with `head`, as it lies among the program's constant strings. A
// program without such a message gives a text that no output holds, so that a test expecting it fails and says why.
inline QString message_format(const QByteArray& head)
{
    QFile program(QStringLiteral(QUORVEL_EMBED_DIR "/dfu-util"));
    const QByteArray bytes = program.open(QIODevice::ReadOnly) ? program.readAll() : QByteArray();
    // a string of its own: the byte before it ends the one before
    for (int at = bytes.indexOf(head); at >= 0; at = bytes.indexOf(head, at + 1)) {
        if (at > 0 && bytes[at - 1] != '\0')
            continue;
        const int end = bytes.indexOf('\0', at);
        return QString::fromLatin1(bytes.mid(at, end < 0 ? -1 : end - at));
    }
    return QStringLiteral("<no message of %1 begins with \"%2\">").arg(program.fileName(), QString::fromLatin1(head));
}

// A printf format with its conversions filled in order; a format with fewer conversions uses fewer of the values
inline QString filled(const QString& format, const QStringList& values)
{
    static const QRegularExpression conversion(QStringLiteral("%[-+ #0]*\\d*(?:\\.\\d+)?(?:hh|h|ll|l|z)?[diouxXsc]"));
    QString text;
    int from = 0;
    int next = 0;
    for (auto it = conversion.globalMatch(format); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        text += format.mid(from, m.capturedStart() - from) + values.value(next++);
        from = m.capturedEnd();
    }
    return text + format.mid(from);
}

// The complaint about the unit (0483:df11) at the given device number that cannot be opened for the given reason
// (a libusb error name), as far as the embedded release words it: some name neither the number nor the reason
inline QString cannot_open_device(int devnum, const QString& reason)
{
    return filled(message_format("Cannot open DFU device %"),
                  {QStringLiteral("0483"), QStringLiteral("df11"), QString::number(devnum), reason});
}

// Whether the embedded release says why it cannot open a unit: one that does not leaves every such failure looking
// like access denied
inline bool says_why_it_cannot_open()
{
    return cannot_open_device(1, QStringLiteral("LIBUSB_ERROR_IO")).contains(QLatin1String("LIBUSB_ERROR_IO"));
}

// dfu-util's complaint that a control request of `function` ("dfuse_upload") failed with the libusb error code:
// releases differ in the name of the libusb call they give and in whether they add the error's name
inline QRegularExpression request_failed(const QString& function, int libusb_error)
{
    return QRegularExpression(
        QStringLiteral("%1: \\S+ returned %2(?!\\d)").arg(QRegularExpression::escape(function)).arg(libusb_error));
}

// The first DFU state and status the program reports of a unit: the state by its DFU name ("dfuERROR") and the
// status by its number, whether the release writes "state(10) = dfuERROR, status(10) = ..." or "state = dfuERROR,
// status = 10"
struct Status
{
    QString state; // empty: none reported
    int status = -1;
};

inline Status first_status(const QString& output)
{
    static const QRegularExpression report(
        QStringLiteral("\\b((?:dfu|app)[A-Z][A-Za-z_-]*)\\b[^\\n]*?\\bstatus\\D*(\\d+)"));
    const QRegularExpressionMatch m = report.match(output);
    if (!m.hasMatch())
        return {};
    return {m.captured(1), m.captured(2).toInt()};
}

} // namespace embedded_dfu_util
