#pragma once

#include "workdir/files.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The working directory as each platform makes, holds, checks, writes and reads it: the directory's own descriptor
// on POSIX, its own handle on Windows. What both share is in files.cpp.
namespace Files::held {

struct Made
{
    QString path;           // empty when none was made
    QString error;          // why none was made
    QString parent_warning; // the places passed over, said at extraction
    Problem problem = Problem::none;
    bool no_place_to_run = false;
};

// Makes the directory, private from its first instant, and holds it from then on. Called once, before main.
Made make();
// The directory at path, held, cannot hold the files (its file system is full, for one: why): it is removed and made
// anew, empty, in the next place that passes, as make() chose. Nothing, and the directory kept, when there is no other
// place to try.
std::optional<Made> move_on(const QString& path, const QString& why);
bool is_held();
// Why the directory at path is no longer the one held; empty while it is.
QString fault(const QString& path);
// Lets the held directory go; with remove, first removes it with every file in it.
void release(const QString& path, bool remove);
// The directory is no longer ours: an abort leaves it where it is.
void keep_on_abort();

// A new file of the held directory; an existing one is never overwritten, and nothing is left of one that failed.
// no_room is set when it failed for want of room in the directory's file system.
QString write_new_file(const QString& name, const QByteArray& bytes, bool executable, bool* no_room);
// A file of the held directory goes.
void remove(const QString& name);
// A regular file of the held directory, never reached through a link.
bool read(const QString& name, QByteArray* bytes);
// Why the last read failed, as the system says.
QString last_read_error();
qint64 size(const QString& name);
// The path of a file of the held directory as a child names it.
QString pinned(const QString& name);
// A file of the held directory as a child is handed it, and the directory a child starts in (empty: the tool's own).
QString child_name(const QString& name);
QString child_directory();
// The bytes of an embedded file as they are written into the held directory.
QString prepare(ID id, QByteArray* bytes);

} // namespace Files::held
