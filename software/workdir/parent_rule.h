#pragma once

#include <QString>

#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace Files {

// One directory on the way from a place for the working directory up to "/", as lstat describes it.
struct PathLevel
{
    QString path;
    struct stat st;
};

// Why the directory whose levels these are (the directory itself first, "/" last) cannot hold the working directory
// of user; empty when it can. Whoever may replace any of them may replace the working directory: each one must be a
// directory of root or the user, not writable by its group or others unless it has the sticky bit (as /tmp has).
// The rule is the one OpenSSH applies to the paths of its keys. The level nearest the directory that fails is named.
QString parent_rule_fault(const std::vector<PathLevel>& levels, uid_t user);

} // namespace Files
