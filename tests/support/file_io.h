#pragma once
// A file's bytes read or written whole: how the tests set files up and look at what was left in them.
#include <QByteArray>
#include <QFile>
#include <QString>

namespace file_io {

// The file's bytes; empty when it cannot be read.
inline QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts bytes in place of the file's content; false unless all of them were written.
inline bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

} // namespace file_io
