/* What the virtual unit needs of the operating system where POSIX and Windows differ wholly: time, files opened
 * without following links and closed to child processes, positioned reads and writes, the claim's lock and the
 * replacing of a file's name. platform_posix.c and platform_windows.c each give all of it. */
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#ifndef _WIN32
#pragma GCC visibility push(hidden)
#endif

/* Wall clock, so that scripts can read and write the return time with date +%s%3N */
int64_t vu_now_ms(void);
void vu_sleep_ms(int64_t ms);
long vu_process_id(void);

/* O_RDONLY, O_RDWR, O_RDWR | O_CREAT, or O_WRONLY | O_CREAT | O_EXCL; the file is binary, a link at the path is
 * refused, and the descriptor is not inherited. -1 on failure. */
int vu_open_path(const char* path, int flags);
ssize_t vu_pread(int fd, void* buf, size_t len, off_t at);
ssize_t vu_pwrite(int fd, const void* buf, size_t len, off_t at);
/* The size of a regular file, -1 when the descriptor is something else */
off_t vu_regular_size(int fd);

/* An exclusive lock on the file, held until the descriptor is closed or the process ends: 0 taken, 1 another
 * holder has it, -1 it cannot be taken */
int vu_lock_exclusive(int fd);

/* Gives the file at from the name to, over whatever is there: readers see the old file or the new one, never half */
int vu_replace_file(const char* from, const char* to);
/* Gives the file at from the name to unless to exists already (then the other one stays): 0 when to exists after */
int vu_place_file(const char* from, const char* to);
/* What tells one file at a path from another put there later: its identity and when it was written */
int vu_file_identity(const char* path, uint64_t* id, int64_t* mtime_ns);

/* Guards the list of transfers done, which the threads of a program may share */
void vu_transfers_lock(void);
void vu_transfers_unlock(void);

#ifndef _WIN32
#pragma GCC visibility pop
#endif
