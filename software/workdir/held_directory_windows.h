#pragma once

#include "workdir/files.h"

#include <QString>

#include <string>
#include <vector>

#include <windows.h>

// What the Windows files of the working directory share (working_directory_windows.cpp makes, holds and checks it,
// held_files_windows.cpp reads and writes its files, stale_directories_windows.cpp sweeps those left behind).
namespace Files::windows {

// The hold asks no right to delete: a child's current directory is opened sharing reading and writing alone, which a
// handle that may delete the directory would refuse. What removes the directory opens it anew, with that right.
constexpr DWORD held_access = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD removal_access = held_access | DELETE;
constexpr DWORD held_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD every_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

struct Entry
{
    QString name;
    DWORD attributes = 0;
};

std::wstring native(const QString& path);
QString error_text(DWORD error);
QString last_error_text();

// Why the directory open at handle cannot be trusted to hold what is run and read; when volume or index is not 0,
// it must be the directory they identify.
QString directory_fault(HANDLE handle, quint64 volume, quint64 index);
// Opens the directory at path itself, never what a link there points to. Without delete in the sharing, nothing
// renames or removes it while it is held so.
HANDLE open_directory(const QString& path, DWORD access, DWORD sharing);
// Removes the directory open at handle (with removal_access), which must be empty, as the handle closes.
bool remove_held_directory(HANDLE handle);
// The identity of the directory open at handle; false when it cannot be looked at.
bool identity(HANDLE handle, quint64* volume, quint64* index);
// What the directory held at handle holds, "." and ".." left out; false when it cannot be listed. Listed through the
// handle: a search by the directory's path would be refused while the directory is held.
bool list_directory(HANDLE handle, std::vector<Entry>* entries);

// A file of the working directory by its path: the held handle keeps the directory at its path.
inline QString path_in_held(const QString& name)
{
    return external_dir.path() + QLatin1Char('/') + name;
}

} // namespace Files::windows
