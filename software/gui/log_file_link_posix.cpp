/*
 * Judges the last component of name alone: first by the link's owner, then by the mode of the
 * directory it lies in.
 */
#include "gui/log_file_link.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

QString log_file_link_refusal(const QString& name)
{
    struct stat link;
    // lstat() reads the link itself, not its target; a name that does not exist yet passes here.
    if (::lstat(QFile::encodeName(name).constData(), &link) != 0 || !S_ISLNK(link.st_mode))
        return QString();
    const QFileInfo info(name);
    // The file a save would create or replace, every link on the way resolved where the file is there
    const QString target = info.canonicalFilePath().isEmpty() ? info.symLinkTarget() : info.canonicalFilePath();
    if (link.st_uid != ::geteuid())
        return QStringLiteral("it is a symbolic link to %1 that belongs to user %2").arg(target).arg(link.st_uid);
    struct stat directory;
    const QString parent = QFileInfo(info.absolutePath()).absoluteFilePath();
    // Both bits must be set: mode 1777 refuses even the user's own link, 0755 lets it pass.
    if (::stat(QFile::encodeName(parent).constData(), &directory) == 0 && (directory.st_mode & S_IWOTH) &&
        (directory.st_mode & S_ISVTX))
        return QStringLiteral("it is a symbolic link to %1 in %2, where every user may put one")
            .arg(target, QDir::toNativeSeparators(parent));
    return QString();
}
