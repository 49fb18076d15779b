/*
 * Judges a place purely from the lstat results handed in, walking from the directory up to "/" and
 * stopping at the first level that fails.
 */
#include "workdir/parent_rule.h"

namespace Files {

namespace {

// Why another user could replace what lies in the directory described by st; empty when no one but root and user can.
QString foreign_hand(const struct stat& st, uid_t user)
{
    // The sticky bit does not restrain a directory's owner, so a foreign owner is refused whatever
    // the mode.
    if (st.st_uid != 0 && st.st_uid != user)
        return QStringLiteral("belongs to user %1, who could replace the working directory").arg(st.st_uid);
    // 1777 passes, 0775 is refused naming the group, 0777 naming every user.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("is writable by %1 but lacks the sticky bit, so another user could replace the working "
                              "directory")
            .arg((st.st_mode & S_IWOTH) ? QStringLiteral("every user") : QStringLiteral("its group"));
    return QString();
}

} // namespace

QString parent_rule_fault(const std::vector<PathLevel>& levels, uid_t user)
{
    // Without this, an empty list would skip the loop and pass as faultless.
    if (levels.empty())
        return QStringLiteral("cannot be resolved");
    for (const PathLevel& level : levels) {
        // Compares addresses, so level must stay a reference: a copy would never match.
        const bool itself = &level == &levels.front();
        if (!S_ISDIR(level.st.st_mode))
            return itself ? QStringLiteral("is not a directory")
                          : QStringLiteral("lies below %1, which is not a directory").arg(level.path);
        const QString hand = foreign_hand(level.st, user);
        if (!hand.isEmpty())
            return itself ? hand : QStringLiteral("lies below %1, which %2").arg(level.path, hand);
    }
    return QString();
}

} // namespace Files
