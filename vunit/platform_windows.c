/* The operating system on Windows: the unit's files are opened through Win32 so that every one of them may be
 * renamed over or deleted while another run has it open (as on POSIX), and the claim is a byte-range lock. */
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <io.h>
#include <windows.h>

/* 100 ns intervals from 1601 to the Unix epoch */
#define VU_EPOCH_FILETIME 116444736000000000LL

static int64_t filetime_100ns(FILETIME t)
{
    return (int64_t)(((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime);
}

int64_t vu_now_ms(void)
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (filetime_100ns(now) - VU_EPOCH_FILETIME) / 10000;
}

void vu_sleep_ms(int64_t ms)
{
    while (ms > 0) {
        DWORD step = ms > 0x7FFFFFFF ? 0x7FFFFFFF : (DWORD)ms;
        Sleep(step);
        ms -= step;
    }
}

long vu_process_id(void)
{
    return (long)GetCurrentProcessId();
}

int vu_open_path(const char* path, int flags)
{
    DWORD access = GENERIC_READ;
    if ((flags & O_ACCMODE) == O_RDWR)
        access |= GENERIC_WRITE;
    else if ((flags & O_ACCMODE) == O_WRONLY)
        access = GENERIC_WRITE;
    DWORD disposition = OPEN_EXISTING;
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
        disposition = CREATE_NEW;
    else if (flags & O_CREAT)
        disposition = OPEN_ALWAYS;
    /* no security attributes: the handle is not inherited by children */
    HANDLE h = CreateFileA(path, access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, disposition,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (h == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_EXISTS ? EEXIST : ENOENT;
        return -1;
    }
    /* a link in a unit's directory could point anywhere: the unit writes only its own files */
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        CloseHandle(h);
        errno = ELOOP;
        return -1;
    }
    int fd = _open_osfhandle((intptr_t)h, _O_BINARY | ((flags & O_ACCMODE) == O_RDONLY ? _O_RDONLY : 0));
    if (fd < 0)
        CloseHandle(h);
    return fd;
}

static HANDLE handle_of(int fd)
{
    return (HANDLE)_get_osfhandle(fd);
}

ssize_t vu_pread(int fd, void* buf, size_t len, off_t at)
{
    OVERLAPPED at_offset = {0};
    at_offset.Offset = (DWORD)at;
    DWORD n = 0;
    if (!ReadFile(handle_of(fd), buf, len > 0x10000000 ? 0x10000000 : (DWORD)len, &n, &at_offset))
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return (ssize_t)n;
}

ssize_t vu_pwrite(int fd, const void* buf, size_t len, off_t at)
{
    OVERLAPPED at_offset = {0};
    at_offset.Offset = (DWORD)at;
    DWORD n = 0;
    if (!WriteFile(handle_of(fd), buf, len > 0x10000000 ? 0x10000000 : (DWORD)len, &n, &at_offset))
        return -1;
    return (ssize_t)n;
}

off_t vu_regular_size(int fd)
{
    HANDLE h = handle_of(fd);
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !GetFileSizeEx(h, &size) || size.QuadPart > 0x7FFFFFFF)
        return -1;
    return (off_t)size.QuadPart;
}

/* Windows' locks are per handle, like flock's per open file: a second handle of the same process is another holder.
 * The lock is on a byte past the end of the (empty) file, which nobody reads. */
int vu_lock_exclusive(int fd)
{
    OVERLAPPED at_start = {0};
    if (LockFileEx(handle_of(fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at_start))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? 1 : -1;
}

int vu_replace_file(const char* from, const char* to)
{
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING) ? 0 : -1;
}

int vu_place_file(const char* from, const char* to)
{
    if (MoveFileExA(from, to, 0))
        return 0;
    DWORD error = GetLastError();
    return error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS ? 0 : -1;
}

int vu_file_identity(const char* path, uint64_t* id, int64_t* mtime_ns)
{
    HANDLE h = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return -1;
    BY_HANDLE_FILE_INFORMATION info;
    BOOL ok = GetFileInformationByHandle(h, &info);
    CloseHandle(h);
    if (!ok)
        return -1;
    *id = ((uint64_t)info.nFileIndexHigh << 32) | info.nFileIndexLow;
    *mtime_ns = filetime_100ns(info.ftLastWriteTime) * 100;
    return 0;
}

static SRWLOCK transfers_srw = SRWLOCK_INIT;

void vu_transfers_lock(void)
{
    AcquireSRWLockExclusive(&transfers_srw);
}

void vu_transfers_unlock(void)
{
    ReleaseSRWLockExclusive(&transfers_srw);
}
