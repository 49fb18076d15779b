/* The state directory: every dfu-util run is its own process, so all that must outlive a run
 * lives in small files that are replaced atomically. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

const char *vu_state_dir(void)
{
    const char *dir = getenv("VUNIT_STATE_DIR");
    return (dir && *dir) ? dir : NULL;
}

int64_t vu_now_ms(void)
{
    /* wall clock, so that scripts can read and write the return time with date +%s%3N */
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void vu_sleep_ms(int64_t ms)
{
    if (ms <= 0)
        return;
    struct timespec ts = { (time_t)(ms / 1000), (long)(ms % 1000) * 1000000L };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

static int join(char *out, size_t size, const char *dir, const char *name)
{
    int n = snprintf(out, size, "%s/%s", dir, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int vu_read_text(const char *dir, const char *name, char *buf, size_t size)
{
    char path[VU_PATH_MAX];
    if (size == 0 || join(path, sizeof path, dir, name) != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    size_t used = 0;
    while (used + 1 < size) {
        ssize_t n = read(fd, buf + used, size - 1 - used);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        used += (size_t)n;
    }
    close(fd);
    while (used > 0 && (buf[used - 1] == '\n' || buf[used - 1] == '\r' || buf[used - 1] == ' '
                        || buf[used - 1] == '\t'))
        --used;
    buf[used] = '\0';
    return (int)used;
}

long vu_read_number(const char *dir, const char *name, long absent, long empty)
{
    char text[64];
    int n = vu_read_text(dir, name, text, sizeof text);
    if (n < 0)
        return absent;
    const char *p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0')
        return empty;
    char *end = NULL;
    long value = strtol(p, &end, 0);
    if (end == p || value < 0)
        return empty;
    return value;
}

int vu_file_exists(const char *dir, const char *name)
{
    char path[VU_PATH_MAX];
    struct stat st;
    return join(path, sizeof path, dir, name) == 0 && stat(path, &st) == 0;
}

int vu_write_text_atomic(const char *dir, const char *name, const char *text)
{
    char path[VU_PATH_MAX], tmp[VU_PATH_MAX];
    if (join(path, sizeof path, dir, name) != 0)
        return -1;
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, name, (long)getpid());
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    size_t len = strlen(text);
    int ok = write(fd, text, len) == (ssize_t)len;
    close(fd);
    if (!ok || rename(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* Creates the file filled with 0xFF (erased flash, blank OTP) unless it exists. A concurrent
 * run may create it at the same time: the file is built aside and linked into place, so no
 * reader ever sees it half filled. */
int vu_ensure_filled(const char *dir, const char *name, size_t size)
{
    char path[VU_PATH_MAX], tmp[VU_PATH_MAX];
    struct stat st;
    if (join(path, sizeof path, dir, name) != 0)
        return -1;
    if (stat(path, &st) == 0)
        return 0;
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, name, (long)getpid());
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    unsigned char block[4096];
    memset(block, 0xFF, sizeof block);
    size_t done = 0;
    int ok = 1;
    while (ok && done < size) {
        size_t chunk = size - done < sizeof block ? size - done : sizeof block;
        ok = write(fd, block, chunk) == (ssize_t)chunk;
        done += chunk;
    }
    close(fd);
    if (ok && link(tmp, path) != 0 && errno != EEXIST)
        ok = 0;
    unlink(tmp);
    return ok ? 0 : -1;
}

static int compare_names(const void *a, const void *b)
{
    return strcmp(*(const char *const *)a, *(const char *const *)b);
}

int vu_scan_units(struct vu_unit *units, int max)
{
    const char *root = vu_state_dir();
    if (!root)
        return 0;
    DIR *d = opendir(root);
    if (!d)
        return 0;
    char *names[VU_MAX_UNITS];
    int count = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL && count < VU_MAX_UNITS) {
        if (e->d_name[0] == '.')
            continue;
        char path[VU_PATH_MAX];
        struct stat st;
        if (join(path, sizeof path, root, e->d_name) != 0 || stat(path, &st) != 0
            || !S_ISDIR(st.st_mode))
            continue;
        names[count] = strdup(e->d_name);
        if (names[count])
            ++count;
    }
    closedir(d);
    qsort(names, (size_t)count, sizeof names[0], compare_names);

    int found = 0;
    for (int i = 0; i < count; ++i) {
        struct vu_unit *u = &units[found];
        if (found < max && join(u->dir, sizeof u->dir, root, names[i]) == 0) {
            /* addresses follow the position among all units, so that a unit that is away
             * does not renumber the others */
            u->devnum = (uint8_t)(i + 1);
            u->port = (uint8_t)(i + 1);
            if (!vu_unit_absent(u)) {
                if (vu_read_text(u->dir, "serial", u->serial, sizeof u->serial) < 0)
                    u->serial[0] = '\0';
                vu_ensure_filled(u->dir, "flash.bin", VU_FLASH_DEFAULT_SIZE);
                vu_ensure_filled(u->dir, "otp.bin", VU_OTP_SIZE);
                ++found;
            }
        }
        free(names[i]);
    }
    return found;
}

int vu_unit_absent(const struct vu_unit *unit)
{
    char text[64];
    if (vu_read_text(unit->dir, "absent-until", text, sizeof text) < 0)
        return 0;
    long long until = strtoll(text, NULL, 10);
    if (vu_now_ms() < until)
        return 1;
    char path[VU_PATH_MAX];
    if (join(path, sizeof path, unit->dir, "absent-until") == 0)
        unlink(path);
    return 0;
}

void vu_mark_absent(const struct vu_unit *unit, long ms)
{
    char text[32];
    snprintf(text, sizeof text, "%lld\n", (long long)(vu_now_ms() + ms));
    vu_write_text_atomic(unit->dir, "absent-until", text);
}

static int timing_word(const char *text)
{
    if (strcmp(text, "realistic") == 0)
        return 1;
    if (strcmp(text, "fast") == 0)
        return 0;
    return -1;
}

int vu_realistic_timing(const char *unit_dir)
{
    const char *env = getenv("VUNIT_TIMING");
    if (env && timing_word(env) >= 0)
        return timing_word(env);
    char text[32];
    if (vu_read_text(unit_dir, "timing", text, sizeof text) >= 0 && timing_word(text) >= 0)
        return timing_word(text);
    const char *root = vu_state_dir();
    if (root && vu_read_text(root, "timing", text, sizeof text) >= 0 && timing_word(text) >= 0)
        return timing_word(text);
    return 0;
}

void vu_load_faults(const char *dir, struct vu_faults *f)
{
    f->access_denied = vu_file_exists(dir, "fault-access-denied");
    f->vanish_upload_after = vu_read_number(dir, "fault-vanish-upload", -1, 0);
    f->vanish_download_after = vu_read_number(dir, "fault-vanish-download", -1, 0);
    f->download_error_block = -1;
    f->download_error_status = 6; /* errPROG */
    char text[64];
    if (vu_read_text(dir, "fault-download-error", text, sizeof text) >= 0) {
        char *end = NULL;
        long block = strtol(text, &end, 0);
        f->download_error_block = (end == text || block < 1) ? 1 : block;
        if (end && end != text) {
            long status = strtol(end, NULL, 0);
            if (status > 0 && status <= 15)
                f->download_error_status = (int)status;
        }
    }
    f->readback_offset = vu_read_number(dir, "fault-readback", -1, VU_DEFAULT_READBACK_OFFSET);
    f->slow_ms = vu_read_number(dir, "fault-slow", 0, VU_DEFAULT_SLOW_MS);
}
