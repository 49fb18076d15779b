// The files of the working directory on POSIX systems: each one reached through the held directory's descriptor,
// never through a link, and written new, private from its first instant.
#include "workdir/held_directory.h"
#include "workdir/held_directory_posix.h"

#include "dfu_util_banner.h"

#include <QFile>

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Files {

using posix::error_text;
using posix::held_fd;

namespace {

// Opens a file of the working directory for reading through the held directory, never through a symlink.
int open_in_working_directory(const QString& name)
{
    const int fd =
        ::openat(held_fd(), QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool read_all(int fd, QByteArray* bytes)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    QByteArray content;
    content.reserve(static_cast<int>(std::min<off_t>(st.st_size, 64 * 1024 * 1024)));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        content.append(buffer, static_cast<int>(got));
    }
    *bytes = content;
    return true;
}

// Writes a new file into the held directory; on any failure nothing is left of it.
QString write_private_file(const QString& name, const QByteArray& bytes, mode_t mode, bool* no_room)
{
    // the file system, or the user's share of it, is full
    auto full = [no_room](int error) {
        if (error == ENOSPC || error == EDQUOT)
            *no_room = true;
        return error_text(error);
    };
    *no_room = false;
    const QByteArray native = QFile::encodeName(name);
    const int fd = ::openat(held_fd(), native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return full(errno);
    QString fault;
    qint64 written = 0;
    while (fault.isEmpty() && written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fault = full(put < 0 ? errno : ENOSPC);
        else
            written += put;
    }
    // The mask of the user's shell does not decide who may read or run it
    if (fault.isEmpty() && ::fchmod(fd, mode) != 0)
        fault = error_text(errno);
    if (::close(fd) != 0 && fault.isEmpty())
        fault = full(errno);
    if (!fault.isEmpty())
        ::unlinkat(held_fd(), native.constData(), 0);
    return fault;
}

} // namespace

namespace held {

QString write_new_file(const QString& name, const QByteArray& bytes, bool executable, bool* no_room)
{
    return write_private_file(name, bytes, executable ? 0700 : 0600, no_room);
}

QString last_read_error()
{
    return error_text(errno);
}

void remove(const QString& name)
{
    ::unlinkat(held_fd(), QFile::encodeName(name).constData(), 0);
}

bool read(const QString& name, QByteArray* bytes)
{
    const int fd = open_in_working_directory(name);
    if (fd < 0)
        return false;
    const bool done = read_all(fd, bytes);
    ::close(fd);
    return done;
}

qint64 size(const QString& name)
{
    const int fd = open_in_working_directory(name);
    struct stat st;
    const qint64 bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

// dfu-util as it is written out: its runpath names the held directory by its descriptor.
QString prepare(ID id, QByteArray* bytes)
{
#ifdef Q_OS_LINUX
    if (id != dfu_util_executable)
        return QString();
    const QByteArray placeholder(QUORVEL_DFU_UTIL_RUNPATH_PLACEHOLDER);
    const int at = bytes->indexOf(placeholder);
    if (at < 0 || bytes->indexOf(placeholder, at + 1) >= 0)
        return QStringLiteral("it does not carry the one runpath that the working directory is written into");
    const QByteArray runpath = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(held_fd());
    // The string table keeps its size: the rest of the old text is cut off by the terminating NUL
    bytes->replace(at, placeholder.size(), runpath + QByteArray(placeholder.size() - runpath.size(), '\0'));
#else
    Q_UNUSED(id);
    Q_UNUSED(bytes);
#endif
    return QString();
}

} // namespace held
} // namespace Files
