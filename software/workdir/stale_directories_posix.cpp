// The working directories that tools which ended without removing them left behind, on POSIX systems: each one is
// looked at through its parent's descriptor and locked before anything in it goes.
#include "workdir/files.h"
#include "workdir/held_directory_posix.h"

#include <QDebug>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace Files {

using posix::error_text;

namespace {

bool is_working_directory_name(const char* name)
{
    static const QRegularExpression pattern(QStringLiteral("^upgrade_[A-Za-z0-9]{6}$"));
    return pattern.match(QString::fromLatin1(name)).hasMatch();
}

// Why the directory name in the directory held by parent_fd is not one that a tool left behind and that may go;
// empty when it is one, and then it is gone. Only the files a tool puts there are removed, and only from a
// directory of the user's own, mode 700, no symlink, that no live tool holds locked.
QString remove_if_left_behind(int parent_fd, const char* name)
{
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return error_text(errno);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symlink");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("its mode is %1, not 700").arg(st.st_mode & 07777, 0, 8);
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return error_text(errno);
    QString fault;
    struct stat held;
    if (::fstat(fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
        fault = QStringLiteral("it changed while it was looked at");
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        fault = QStringLiteral("a running tool holds it");
    std::vector<QByteArray> files;
    const int listing_fd = fault.isEmpty() ? ::dup(fd) : -1;
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (fault.isEmpty() && !listing) {
        fault = error_text(errno);
        if (listing_fd >= 0)
            ::close(listing_fd);
    }
    while (fault.isEmpty()) {
        const dirent* entry = ::readdir(listing);
        if (!entry)
            break;
        const QByteArray file(entry->d_name);
        if (file == "." || file == "..")
            continue;
        struct stat file_st;
        const bool known = QFile::encodeName(QFile::decodeName(file)) == file &&
                           is_tool_file_name(QFile::decodeName(file), Qt::CaseSensitive);
        if (!known || ::fstatat(fd, file.constData(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file_st.st_mode))
            fault = QStringLiteral("it holds \"%1\", which no tool puts there").arg(QFile::decodeName(file));
        else
            files.push_back(file);
    }
    if (listing)
        ::closedir(listing);
    if (fault.isEmpty()) {
        for (const QByteArray& file : files)
            ::unlinkat(fd, file.constData(), 0);
        if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0)
            fault = error_text(errno);
    }
    ::close(fd);
    return fault;
}

} // namespace

void remove_stale_working_directories(const QString& parent)
{
    const int parent_fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int listing_fd = parent_fd >= 0 ? ::dup(parent_fd) : -1;
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        if (parent_fd >= 0)
            ::close(parent_fd);
        return;
    }
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(listing))
        if (is_working_directory_name(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const QByteArray& name : names) {
        const QString path = parent + QLatin1Char('/') + QFile::decodeName(name);
        if (path == external_dir.path())
            continue;
        const QString fault = remove_if_left_behind(parent_fd, name.constData());
        if (fault.isEmpty())
            qInfo().noquote()
                << QStringLiteral("Removed %1, which a tool that ended without removing it left behind").arg(path);
        else
            qDebug().noquote() << QStringLiteral("Left %1 alone: %2").arg(path, fault);
    }
    ::close(parent_fd);
}

} // namespace Files
