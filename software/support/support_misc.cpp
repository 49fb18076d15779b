/*
 * Answers which platform the build is for, from Qt's macros at compile time, and does small file
 * and text jobs. The functions share no state and can be called in any order. Failure is told in
 * different ways: load_text_file() throws a QString, mark_file_executable() returns false, and
 * ensure_file_is_deleted() says nothing.
 */
#include "support/support_misc.h"

#include <QDebugStateSaver>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QVector>

namespace support_misc {

Platform compiled_for_platform()
{
#if defined(Q_OS_MACOS)
    return Platform::macOS;
#elif defined(Q_OS_WIN)
    return Platform::windows;
#elif defined(Q_OS_LINUX)
    return Platform::Linux;
#else
    return Platform::unknown;
#endif
}

bool compiled_for_platform(Platform p)
{
    return compiled_for_platform() == p;
}

QDebug write_unquoted(QDebug debug, const QString& text)
{
    // The saver puts the stream's settings back on return, so noquote() ends here and the caller's
    // next string is quoted as before.
    QDebugStateSaver saver(debug);
    debug.noquote() << text;
    return debug;
}

QDebug operator<<(QDebug debug, Platform p)
{
    QDebugStateSaver saver(debug);
    const char* name = "";
    switch (p) {
    case Platform::Linux:
        name = "Linux";
        break;
    case Platform::macOS:
        name = "macOS";
        break;
    case Platform::windows:
        name = "windows";
        break;
    case Platform::unknown:
        name = "unknown";
        break;
    }
    debug.noquote() << QString::fromLatin1(name);
    return debug;
}

void ensure_file_is_deleted(QString path)
{
    const QFileInfo info(path);
    if (info.exists() && info.isFile())
        QFile::remove(path);
}

bool mark_file_executable(QString path)
{
    if (!QFileInfo::exists(path)) {
        qWarning() << "Failed to mark file (doesn't exist) as executable:" << path;
        return false;
    }
    qDebug() << "Changing file permissions to make it executable:" << path;
    // The *User flags say what this process may do with the file (the super-user may nearly everything), not which
    // bits the file has: passed back, they would add read and write bits for the owner. The extracted file has no
    // set-id or sticky bits to keep.
    const QFile::Permissions mode_bits = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                         QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                                         QFile::ExeOther;
    // A file with mode 0644 becomes 0755: its nine mode bits are kept and the three execute bits
    // are added.
    const QFile::Permissions execute = QFile::ExeOwner | QFile::ExeGroup | QFile::ExeOther;
    return QFile::setPermissions(path, (QFile::permissions(path) & mode_bits) | execute);
}

QString load_text_file(QString path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw QString("Couldn't open file: %1").arg(path);
    QByteArray bytes = file.readAll();
    // Without a NUL indexOf() gives -1 and the bytes stay whole; a NUL at index 0 gives an empty
    // text.
    const int nul = bytes.indexOf('\0');
    if (nul >= 0)
        bytes.truncate(nul);
    return QString::fromUtf8(bytes);
}

QString maybe_use_file_instead_of_resource(QString path)
{
    return path;
}

QString remove_carriage_returns(QString text, QChar c)
{
    return text.remove(c);
}

QString visible_text(const QString& text)
{
    QString shown;
    shown.reserve(text.size());
    // Whole code points, not UTF-16 units: a character above U+FFFF would otherwise be looked up
    // as two surrogates and its own category missed.
    const QVector<uint> code_points = text.toUcs4();
    for (const uint c : code_points) {
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            shown += c > 0xFFFF ? QStringLiteral("\\U") : QStringLiteral("\\u");
            shown += QString::number(c, 16).toUpper().rightJustified(c > 0xFFFF ? 8 : 4, QLatin1Char('0'));
            break;
        default:
            shown += QString::fromUcs4(&c, 1);
        }
    }
    return shown;
}

void show_resources()
{
    QDirIterator it(QStringLiteral(":resources"), QDirIterator::Subdirectories);
    while (it.hasNext())
        qDebug() << it.next();
}

} // namespace support_misc
