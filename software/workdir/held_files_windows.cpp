// The files of the working directory on Windows: each one a plain name right inside the held directory, never a link,
// and written new, taking the directory's access list.
#include "workdir/held_directory.h"
#include "workdir/held_directory_windows.h"

#include <QRegularExpression>

#include <algorithm>

namespace Files {

using namespace windows;

namespace {

// A name that is one file right inside the directory: no separator, no drive, no alternate stream.
bool is_plain_name(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[/\\\\:]"));
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(unsafe);
}

// Opens a file of the working directory for reading, never a link or a directory.
HANDLE open_regular_file(const QString& name)
{
    if (!is_plain_name(name)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = ::CreateFileW(native(path_in_held(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool read_all(HANDLE file, QByteArray* bytes)
{
    QByteArray content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            break;
        content.append(buffer, static_cast<int>(got));
    }
    *bytes = content;
    return true;
}

} // namespace

namespace held {

QString write_new_file(const QString& name, const QByteArray& bytes, bool executable, bool* no_room)
{
    // Windows runs a file for its name, not for a permission
    Q_UNUSED(executable);
    *no_room = false;
    if (!is_plain_name(name))
        return error_text(ERROR_INVALID_NAME);
    const std::wstring path = native(path_in_held(name));
    // Never an existing file, nor what a link at its name points to; the directory's access list passes on to it
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error_text();
    QString fault;
    qint64 written = 0;
    while (fault.isEmpty() && written < bytes.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<qint64>(bytes.size() - written, 1 << 20));
        DWORD put = 0;
        if (!::WriteFile(file, bytes.constData() + written, piece, &put, nullptr)) {
            const DWORD error = ::GetLastError();
            *no_room = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
            fault = error_text(error);
        } else if (put == 0) {
            *no_room = true;
            fault = error_text(ERROR_DISK_FULL);
        } else
            written += put;
    }
    if (!::CloseHandle(file) && fault.isEmpty())
        fault = last_error_text();
    if (!fault.isEmpty())
        ::DeleteFileW(path.c_str());
    return fault;
}

QString last_read_error()
{
    return last_error_text();
}

void remove(const QString& name)
{
    if (is_plain_name(name))
        ::DeleteFileW(native(path_in_held(name)).c_str());
}

bool read(const QString& name, QByteArray* bytes)
{
    const HANDLE file = open_regular_file(name);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool done = read_all(file, bytes);
    ::CloseHandle(file);
    return done;
}

qint64 size(const QString& name)
{
    const HANDLE file = open_regular_file(name);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER bytes;
    const qint64 result = ::GetFileSizeEx(file, &bytes) ? static_cast<qint64>(bytes.QuadPart) : -1;
    ::CloseHandle(file);
    return result;
}

QString prepare(ID id, QByteArray* bytes)
{
    // Windows' loader takes the libusb beside dfu-util.exe: nothing to point at
    Q_UNUSED(id);
    Q_UNUSED(bytes);
    return QString();
}

} // namespace held
} // namespace Files
