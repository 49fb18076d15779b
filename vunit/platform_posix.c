/* The operating system on Linux and other POSIX systems. */
#define _GNU_SOURCE
#include "platform.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

int64_t vu_now_ms(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    /* The cast comes before the multiplication so that it is done in 64 bits; 5 s and 250999999 ns
       give 5250. */
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void vu_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000L};
    /* An interrupted nanosleep leaves the remaining time in ts, so the next round sleeps only the
       rest. */
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long vu_process_id(void)
{
    return (long)getpid();
}

int vu_open_path(const char* path, int flags)
{
    /* O_NOFOLLOW checks only the last part of the path; the mode counts only when O_CREAT makes
       the file. */
    return open(path, flags | O_NOFOLLOW | O_CLOEXEC, 0644);
}

ssize_t vu_pread(int fd, void* buf, size_t len, off_t at)
{
    return pread(fd, buf, len, at);
}

ssize_t vu_pwrite(int fd, const void* buf, size_t len, off_t at)
{
    return pwrite(fd, buf, len, at);
}

off_t vu_regular_size(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

int vu_lock_exclusive(int fd)
{
    /* The lock belongs to the open file, so a second open in the same process finds it taken too. */
    if (flock(fd, LOCK_EX | LOCK_NB) == 0)
        return 0;
    return errno == EWOULDBLOCK ? 1 : -1;
}

int vu_replace_file(const char* from, const char* to)
{
    return rename(from, to);
}

int vu_place_file(const char* from, const char* to)
{
    /* Unlike rename, link never overwrites; from keeps its name, which vu_ensure_filled then
       unlinks. */
    return link(from, to) == 0 || errno == EEXIST ? 0 : -1;
}

/* Inode numbers can be reused after a replacement, hence the modification time beside it. */
int vu_file_identity(const char* path, uint64_t* id, int64_t* mtime_ns)
{
    struct stat st;
    if (stat(path, &st) != 0)
        return -1;
    *id = (uint64_t)st.st_ino;
    *mtime_ns = (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec;
    return 0;
}

static pthread_mutex_t transfers_mutex = PTHREAD_MUTEX_INITIALIZER;

void vu_transfers_lock(void)
{
    pthread_mutex_lock(&transfers_mutex);
}

void vu_transfers_unlock(void)
{
    pthread_mutex_unlock(&transfers_mutex);
}
