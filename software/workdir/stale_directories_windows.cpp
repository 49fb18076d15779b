// The working directories that tools which ended without removing them left behind, on Windows: one that a live tool
// holds cannot be opened for deletion, and nothing is removed from one that lets anyone but this user in.
#include "workdir/files.h"
#include "workdir/held_directory_windows.h"

#include <QDebug>
#include <QRegularExpression>

#include <algorithm>
#include <vector>

namespace Files {

using namespace windows;

namespace {

bool is_working_directory_name(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^upgrade_[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

// Why the directory name in parent is not one that a tool left behind and that may go; empty when it is one, and
// then it is gone. Only the files a tool puts there are removed, and only from a directory that this user alone may
// use and that no live tool holds.
QString remove_if_left_behind(const QString& parent, const QString& name)
{
    const QString path = parent + QLatin1Char('/') + name;
    // A live tool holds its directory without sharing its deletion: it cannot be opened for deletion here
    const HANDLE handle = open_directory(path, removal_access, held_sharing);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_SHARING_VIOLATION ? QStringLiteral("a running tool holds it") : error_text(error);
    }
    QString fault = directory_fault(handle, 0, 0);
    std::vector<Entry> entries;
    if (fault.isEmpty() && !list_directory(handle, &entries))
        fault = last_error_text();
    for (const Entry& entry : entries) {
        if (!fault.isEmpty())
            break;
        if (!is_tool_file_name(entry.name, Qt::CaseInsensitive) ||
            (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            fault = QStringLiteral("it holds \"%1\", which no tool puts there").arg(entry.name);
    }
    if (fault.isEmpty()) {
        for (const Entry& entry : entries)
            ::DeleteFileW(native(path + QLatin1Char('/') + entry.name).c_str());
        if (!remove_held_directory(handle))
            fault = last_error_text();
    }
    ::CloseHandle(handle);
    return fault;
}

} // namespace

void remove_stale_working_directories(const QString& parent)
{
    // The temporary directory may well be reached through a link: it is listed wherever that leads
    const HANDLE parent_handle = ::CreateFileW(native(parent).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, every_sharing,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent_handle == INVALID_HANDLE_VALUE)
        return;
    std::vector<Entry> entries;
    list_directory(parent_handle, &entries);
    ::CloseHandle(parent_handle);
    for (const Entry& entry : entries) {
        if (!is_working_directory_name(entry.name))
            continue;
        const QString path = parent + QLatin1Char('/') + entry.name;
        if (path == external_dir.path())
            continue;
        const QString fault = remove_if_left_behind(parent, entry.name);
        if (fault.isEmpty())
            qInfo().noquote()
                << QStringLiteral("Removed %1, which a tool that ended without removing it left behind").arg(path);
        else
            qDebug().noquote() << QStringLiteral("Left %1 alone: %2").arg(path, fault);
    }
}

} // namespace Files
