/* A unit opened by a host program: the files of one enumeration, its DFU state and its claim, and the control
 * requests both faces of the unit hand on to it. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

/* A regular file's size; -1 when it is none or cannot be read. */
static off_t readable_size(int fd)
{
    unsigned char byte;
    off_t size = vu_regular_size(fd);
    if (size <= 0 || vu_pread(fd, &byte, 1, 0) != 1)
        return -1;
    return size;
}

int vu_session_open(struct vu_session* s, const struct vu_unit* unit)
{
    const char* dir = unit->dir;
    memset(s, 0, sizeof *s);
    s->flash_fd = -1;
    s->otp_fd = -1;
    s->claim_fd = -1;
    /* a gate for tests (hold-open): the unit does not answer until the file is gone */
    while (vu_file_exists(dir, "hold-open"))
        vu_sleep_ms(5);
    vu_load_faults(dir, &s->faults);
    vu_sleep_ms(s->faults.slow_ms);
    if (vu_unit_absent(unit))
        return LIBUSB_ERROR_NO_DEVICE;
    vu_ensure_filled(dir, "flash.bin", VU_FLASH_DEFAULT_SIZE);
    vu_ensure_filled(dir, "otp.bin", VU_OTP_SIZE);
    s->flash_fd = vu_open_in(dir, "flash.bin", O_RDWR);
    s->otp_fd = vu_open_in(dir, "otp.bin", O_RDWR);
    off_t flash_bytes = s->flash_fd >= 0 ? readable_size(s->flash_fd) : -1;
    /* a part whose flash cannot be read does not come up: no answer at all beats an
     * upload of nothing that looks like success */
    if (s->flash_fd < 0 || s->otp_fd < 0 || flash_bytes < 0 || vu_flash_region_size(flash_bytes) == 0) {
        vu_session_close(s);
        /* unplugged between the listing and the open: the host reports the device gone, not broken */
        return vu_unit_absent(unit) || !vu_file_exists(dir, ".") ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
    }
    s->unit = *unit;
    s->realistic = vu_realistic_timing(dir);
    s->leave_ms = vu_read_number(dir, "leave-ms", VU_DEFAULT_LEAVE_MS, VU_DEFAULT_LEAVE_MS);
    if (s->leave_ms > VU_MAX_LEAVE_MS)
        s->leave_ms = VU_MAX_LEAVE_MS;
    s->flash_size = vu_flash_region_size(flash_bytes);
    vu_address_identity(dir, &s->address_id, &s->address_mtime_ns);
    s->pointer = VU_FLASH_BASE;
    vu_load_dfu_state(dir, &s->state, &s->status);
    s->saved_state = s->state;
    s->saved_status = s->status;
    return LIBUSB_SUCCESS;
}

void vu_session_close(struct vu_session* s)
{
    vu_release_claim(s);
    if (s->flash_fd >= 0)
        close(s->flash_fd);
    if (s->otp_fd >= 0)
        close(s->otp_fd);
    s->flash_fd = -1;
    s->otp_fd = -1;
}

/* Whether the unit left the bus since the session began, through another program's run or by
 * hand: the address file changes with every enumeration, absent-until marks it away. */
int vu_session_left(struct vu_session* s)
{
    if (s->gone)
        return 1;
    uint64_t id;
    int64_t mtime_ns;
    vu_address_identity(s->unit.dir, &id, &mtime_ns);
    if (id != s->address_id || mtime_ns != s->address_mtime_ns || vu_unit_absent(&s->unit)) {
        s->gone = 1;
        vu_release_claim(s);
    }
    return s->gone;
}

/* The interface is the unit's to one program at a time, across processes as the kernel
 * keeps it: an advisory lock on a file of the unit, released when the session closes or the
 * process ends. */
int vu_session_claim(struct vu_session* s)
{
    if (s->claimed)
        return LIBUSB_SUCCESS;
    if (vu_session_left(s))
        return LIBUSB_ERROR_NO_DEVICE;
    int fd = vu_open_in(s->unit.dir, ".claim", O_RDWR | O_CREAT);
    if (fd < 0)
        return LIBUSB_ERROR_OTHER;
    int held = vu_lock_exclusive(fd);
    if (held != 0) {
        close(fd);
        return held > 0 ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_OTHER;
    }
    s->claim_fd = fd;
    s->claimed = 1;
    return LIBUSB_SUCCESS;
}

void vu_release_claim(struct vu_session* s)
{
    if (s->claim_fd >= 0)
        close(s->claim_fd);
    s->claim_fd = -1;
}

int vu_session_control(struct vu_session* s, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       unsigned char* data, uint16_t length, unsigned int timeout)
{
    if (vu_session_left(s))
        return LIBUSB_ERROR_NO_DEVICE;
    if (s->faults.slow_ms > 0) {
        if (timeout != 0 && s->faults.slow_ms >= (long)timeout) {
            vu_sleep_ms(timeout);
            return LIBUSB_ERROR_TIMEOUT;
        }
        vu_sleep_ms(s->faults.slow_ms);
    }
    int r = LIBUSB_ERROR_PIPE;
    switch (request_type & (0x03 << 5)) {
    case LIBUSB_REQUEST_TYPE_STANDARD:
        r = vu_standard_request(s, request_type, request, value, index, data, length);
        break;
    case LIBUSB_REQUEST_TYPE_CLASS:
        r = vu_dfu_request(s, request_type, request, value, index, data, length, timeout);
        break;
    default:
        break;
    }
    /* a request that took the unit off the bus (leave, reset, vanishing) ends the claim with it */
    if (s->gone)
        vu_release_claim(s);
    return r;
}
