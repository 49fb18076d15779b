/* The state directory: every dfu-util run is its own process, so all that must outlive a run
 * lives in small files that are replaced atomically. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include "platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

const char* vu_state_dir(void)
{
    const char* dir = getenv("VUNIT_STATE_DIR");
    return (dir && *dir) ? dir : NULL;
}

static int join(char* out, size_t size, const char* dir, const char* name)
{
    int n = snprintf(out, size, "%s/%s", dir, name);
    return (n < 0 || (size_t)n >= size) ? -1 : 0;
}

int vu_read_text(const char* dir, const char* name, char* buf, size_t size)
{
    char path[VU_PATH_MAX];
    if (size == 0 || join(path, sizeof path, dir, name) != 0)
        return -1;
    int fd = vu_open_path(path, O_RDONLY);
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
    while (used > 0 &&
           (buf[used - 1] == '\n' || buf[used - 1] == '\r' || buf[used - 1] == ' ' || buf[used - 1] == '\t'))
        --used;
    buf[used] = '\0';
    return (int)used;
}

long vu_read_number(const char* dir, const char* name, long absent, long empty)
{
    char text[64];
    int n = vu_read_text(dir, name, text, sizeof text);
    if (n < 0)
        return absent;
    const char* p = text;
    while (*p == ' ' || *p == '\t')
        ++p;
    if (*p == '\0')
        return empty;
    char* end = NULL;
    errno = 0;
    long value = strtol(p, &end, 0);
    if (end == p || value < 0)
        return empty;
    if (errno == ERANGE)
        return LONG_MAX; /* callers clamp it to what they can use */
    return value;
}

int vu_file_exists(const char* dir, const char* name)
{
    char path[VU_PATH_MAX];
    struct stat st;
    return join(path, sizeof path, dir, name) == 0 && stat(path, &st) == 0;
}

/* A file built aside is always new: whatever sits at its name (a link planted there included)
 * is removed first and never followed. rename and link then replace names, not targets. */
static int create_aside(const char* tmp)
{
    unlink(tmp);
    return vu_open_path(tmp, O_WRONLY | O_CREAT | O_EXCL);
}

int vu_open_in(const char* dir, const char* name, int flags)
{
    char path[VU_PATH_MAX];
    if (join(path, sizeof path, dir, name) != 0)
        return -1;
    /* a link in a unit's directory could point anywhere: the unit writes only its own files */
    return vu_open_path(path, flags);
}

int vu_write_text_atomic(const char* dir, const char* name, const char* text)
{
    return vu_write_file_atomic(dir, name, text, strlen(text));
}

int vu_write_file_atomic(const char* dir, const char* name, const void* data, size_t len)
{
    char path[VU_PATH_MAX], tmp[VU_PATH_MAX];
    if (join(path, sizeof path, dir, name) != 0)
        return -1;
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, name, vu_process_id());
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = create_aside(tmp);
    if (fd < 0)
        return -1;
    int ok = write(fd, data, len) == (ssize_t)len;
    close(fd);
    if (!ok || vu_replace_file(tmp, path) != 0) {
        unlink(tmp);
        return -1;
    }
    return 0;
}

/* Creates the file filled with 0xFF (erased flash, blank OTP) unless it exists. A concurrent
 * run may create it at the same time: the file is built aside and linked into place, so no
 * reader ever sees it half filled. */
int vu_ensure_filled(const char* dir, const char* name, size_t size)
{
    char path[VU_PATH_MAX], tmp[VU_PATH_MAX];
    struct stat st;
    if (join(path, sizeof path, dir, name) != 0)
        return -1;
    if (stat(path, &st) == 0)
        return 0;
    int n = snprintf(tmp, sizeof tmp, "%s/.%s.%ld", dir, name, vu_process_id());
    if (n < 0 || (size_t)n >= sizeof tmp)
        return -1;
    int fd = create_aside(tmp);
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
    if (ok && vu_place_file(tmp, path) != 0)
        ok = 0;
    unlink(tmp);
    return ok ? 0 : -1;
}

static int compare_names(const void* a, const void* b)
{
    return strcmp(*(const char* const*)a, *(const char* const*)b);
}

/* The names of the first VU_MAX_UNITS unit directories in byte order: all are sorted before
 * the cap, so the units listed do not depend on the directory's order. */
static int unit_names(const char* root, char*** out)
{
    *out = NULL;
    DIR* d = opendir(root);
    if (!d)
        return 0;
    char** names = NULL;
    size_t count = 0, capacity = 0;
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.')
            continue;
        char path[VU_PATH_MAX];
        struct stat st;
        if (join(path, sizeof path, root, e->d_name) != 0 || stat(path, &st) != 0 || !S_ISDIR(st.st_mode))
            continue;
        if (count == capacity) {
            size_t grown = capacity ? capacity * 2 : 64;
            char** bigger = realloc(names, grown * sizeof *names);
            if (!bigger)
                break;
            names = bigger;
            capacity = grown;
        }
        names[count] = strdup(e->d_name);
        if (names[count])
            ++count;
    }
    closedir(d);
    if (count > 0)
        qsort(names, count, sizeof names[0], compare_names);
    while (count > VU_MAX_UNITS)
        free(names[--count]);
    *out = names;
    return (int)count;
}

static void free_names(char** names, int count)
{
    for (int i = 0; i < count; ++i)
        free(names[i]);
    free(names);
}

/* The address the host gave the unit at its last enumeration; the position among the units
 * until it first re-enumerates. */
static uint8_t unit_address(const char* unit_dir, int position)
{
    long a = vu_read_number(unit_dir, "address", -1, -1);
    return (a >= 1 && a <= VU_MAX_UNITS) ? (uint8_t)a : (uint8_t)position;
}

int vu_valid_serial(const char* serial)
{
    /* a line break would end dfu-util's line early and start one of the unit's choosing */
    return strpbrk(serial, "\n\r") == NULL;
}

/* The unit in dir at its position in name order, unless it is away: 0 when it is attached */
int vu_load_unit(const char* dir, int position, struct vu_unit* u)
{
    if (u->dir != dir)
        snprintf(u->dir, sizeof u->dir, "%s", dir);
    u->port = (uint8_t)position;
    u->devnum = unit_address(u->dir, position);
    if (vu_unit_absent(u))
        return -1;
    if (vu_read_text(u->dir, "serial", u->serial, sizeof u->serial) < 0 || !vu_valid_serial(u->serial))
        u->serial[0] = '\0';
    vu_ensure_filled(u->dir, "flash.bin", VU_FLASH_DEFAULT_SIZE);
    vu_ensure_filled(u->dir, "otp.bin", VU_OTP_SIZE);
    return 0;
}

int vu_scan_units(struct vu_unit* units, int max)
{
    const char* root = vu_state_dir();
    if (!root)
        return 0;
    char** names;
    int count = unit_names(root, &names);

    int found = 0;
    for (int i = 0; i < count; ++i) {
        struct vu_unit* u = &units[found];
        if (found < max && join(u->dir, sizeof u->dir, root, names[i]) == 0) {
            /* ports follow the position among all units, so that a unit that is away
             * does not renumber the others */
            if (vu_load_unit(u->dir, i + 1, u) == 0)
                ++found;
        }
    }
    free_names(names, count);
    return found;
}

/* Coming back, the unit is a new device to the host, which gives it the next free address
 * after the last one it handed out on the bus (Linux counts on from the highest, wrapping
 * at 127). */
void vu_reenumerate(const struct vu_unit* unit)
{
    const char* root = vu_state_dir();
    if (!root)
        return;
    char** names;
    int count = unit_names(root, &names);
    uint8_t used[VU_MAX_UNITS + 1] = {0};
    int highest = unit->devnum;
    for (int i = 0; i < count; ++i) {
        char dir[VU_PATH_MAX];
        if (join(dir, sizeof dir, root, names[i]) != 0 || strcmp(dir, unit->dir) == 0)
            continue;
        uint8_t a = unit_address(dir, i + 1);
        used[a] = 1;
        if (a > highest)
            highest = a;
    }
    free_names(names, count);
    int next = unit->devnum;
    for (int step = 1; step <= VU_MAX_UNITS; ++step) {
        int a = (highest + step - 1) % VU_MAX_UNITS + 1;
        if (!used[a]) {
            next = a;
            break;
        }
    }
    char text[16];
    snprintf(text, sizeof text, "%d\n", next);
    vu_write_text_atomic(unit->dir, "address", text);
}

int vu_address_identity(const char* unit_dir, uint64_t* id, int64_t* mtime_ns)
{
    char path[VU_PATH_MAX];
    *id = 0;
    *mtime_ns = 0;
    if (join(path, sizeof path, unit_dir, "address") != 0 || vu_file_identity(path, id, mtime_ns) != 0) {
        *id = 0;
        *mtime_ns = 0;
        return -1;
    }
    return 0;
}

/* The DFU state survives between runs as the powered part keeps it: "STATE STATUS". */
void vu_load_dfu_state(const char* unit_dir, uint8_t* state, uint8_t* status)
{
    char text[64];
    *state = VU_ST_IDLE;
    *status = 0;
    if (vu_read_text(unit_dir, "dfu-state", text, sizeof text) < 0)
        return;
    char* end = NULL;
    long st = strtol(text, &end, 0);
    if (end == text || st < VU_ST_IDLE || st > VU_ST_ERROR)
        return;
    long code = strtol(end, NULL, 0);
    if (code < 0 || code > 15)
        code = 0;
    /* the states of a request in progress end with the request */
    if (st == VU_ST_ERROR || st == VU_ST_DNLOAD_IDLE || st == VU_ST_UPLOAD_IDLE)
        *state = (uint8_t)st;
    *status = *state == VU_ST_ERROR ? (uint8_t)code : 0;
}

int vu_clear_read_protection(const char* unit_dir)
{
    char path[VU_PATH_MAX];
    if (join(path, sizeof path, unit_dir, "read-protected") != 0)
        return -1;
    return unlink(path) == 0 || errno == ENOENT ? 0 : -1;
}

void vu_save_dfu_state(const char* unit_dir, uint8_t state, uint8_t status)
{
    if (state == VU_ST_IDLE && status == 0) {
        char path[VU_PATH_MAX];
        if (join(path, sizeof path, unit_dir, "dfu-state") == 0)
            unlink(path);
        return;
    }
    char text[32];
    snprintf(text, sizeof text, "%u %u\n", state, status);
    vu_write_text_atomic(unit_dir, "dfu-state", text);
}

int vu_unit_absent(const struct vu_unit* unit)
{
    char text[64];
    if (vu_read_text(unit->dir, "absent-until", text, sizeof text) < 0)
        return 0;
    if (strcmp(text, "never") == 0)
        return 1; /* until someone plugs it in again */
    long long until = strtoll(text, NULL, 10);
    if (vu_now_ms() < until)
        return 1;
    char path[VU_PATH_MAX];
    if (join(path, sizeof path, unit->dir, "absent-until") == 0)
        unlink(path);
    return 0;
}

void vu_mark_absent(const struct vu_unit* unit, long ms)
{
    char text[32];
    if (ms > VU_MAX_LEAVE_MS)
        ms = VU_MAX_LEAVE_MS;
    if (ms < 0)
        snprintf(text, sizeof text, "never\n");
    else
        snprintf(text, sizeof text, "%lld\n", (long long)(vu_now_ms() + ms));
    vu_write_text_atomic(unit->dir, "absent-until", text);
}

static int timing_word(const char* text)
{
    if (strcmp(text, "realistic") == 0)
        return 1;
    if (strcmp(text, "fast") == 0)
        return 0;
    return -1;
}

int vu_realistic_timing(const char* unit_dir)
{
    const char* env = getenv("VUNIT_TIMING");
    if (env && timing_word(env) >= 0)
        return timing_word(env);
    char text[32];
    if (vu_read_text(unit_dir, "timing", text, sizeof text) >= 0 && timing_word(text) >= 0)
        return timing_word(text);
    const char* root = vu_state_dir();
    if (root && vu_read_text(root, "timing", text, sizeof text) >= 0 && timing_word(text) >= 0)
        return timing_word(text);
    return 0;
}

void vu_load_faults(const char* dir, struct vu_faults* f)
{
    f->access_denied = vu_file_exists(dir, "fault-access-denied");
    f->no_driver = vu_file_exists(dir, "fault-no-driver");
    f->vanish_upload_after = vu_read_number(dir, "fault-vanish-upload", -1, 0);
    f->vanish_download_after = vu_read_number(dir, "fault-vanish-download", -1, 0);
    f->download_error_block = -1;
    f->download_error_status = 6; /* errPROG */
    char text[64];
    if (vu_read_text(dir, "fault-download-error", text, sizeof text) >= 0) {
        char* end = NULL;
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
    f->read_protected = vu_file_exists(dir, "read-protected");
    f->empty_check = vu_file_exists(dir, "fault-empty-check");
}
