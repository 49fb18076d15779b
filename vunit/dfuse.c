/* The DFU class requests with the DfuSe extensions, answered as the ROM bootloader does:
 * a DNLOAD is only taken in; the GETSTATUS that follows runs it (dfuDNBUSY, with the poll
 * timeout the operation needs), the next one reports the outcome. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

enum {
    DFU_DETACH = 0,
    DFU_DNLOAD = 1,
    DFU_UPLOAD = 2,
    DFU_GETSTATUS = 3,
    DFU_CLRSTATUS = 4,
    DFU_GETSTATE = 5,
    DFU_ABORT = 6
};

enum {
    ST_APP_IDLE = VU_ST_APP_IDLE,
    ST_APP_DETACH = VU_ST_APP_DETACH,
    ST_IDLE = VU_ST_IDLE,
    ST_DNLOAD_SYNC = VU_ST_DNLOAD_SYNC,
    ST_DNBUSY = VU_ST_DNBUSY,
    ST_DNLOAD_IDLE = VU_ST_DNLOAD_IDLE,
    ST_MANIFEST_SYNC = VU_ST_MANIFEST_SYNC,
    ST_MANIFEST = VU_ST_MANIFEST,
    ST_MANIFEST_WAIT_RESET = VU_ST_MANIFEST_WAIT_RESET,
    ST_UPLOAD_IDLE = VU_ST_UPLOAD_IDLE,
    ST_ERROR = VU_ST_ERROR
};

/* Windows' headers, which libusb.h includes there, have an S_OK of their own */
#undef S_OK
enum {
    S_OK = 0,
    S_TARGET = 1,
    S_FILE = 2,
    S_WRITE = 3,
    S_ERASE = 4,
    S_CHECK_ERASED = 5,
    S_PROG = 6,
    S_VERIFY = 7,
    S_ADDRESS = 8,
    S_NOTDONE = 9,
    S_FIRMWARE = 10,
    S_VENDOR = 11,
    S_USBR = 12,
    S_POR = 13,
    S_UNKNOWN = 14,
    S_STALLEDPKT = 15
};

/* P_DONE: the request has run and its outcome waits for the next GETSTATUS */
enum { P_NONE = 0, P_COMMAND = 1, P_DATA = 2, P_LEAVE = 3, P_DONE = 4 };

enum { R_NONE, R_FLASH, R_OTP, R_OPTION, R_FEATURE };

/* The option bytes as the part leaves the factory (read protection level 0: 0xAA in the second byte); a unit that
 * was given others keeps them in option.bin */
static const uint8_t factory_option_bytes[VU_OPTION_SIZE] = {0xEF, 0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                             0xFF, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
#define RDP_LEVEL_0 0xAA
static const uint8_t feature_bytes[VU_FEATURE_SIZE] = {0x00, 0x00, 0x00, 0x00};

/* Sector erase times of the part's datasheet (typical values) and its word programming time */
#define ERASE_16K_MS 500
#define ERASE_64K_MS 1100
#define ERASE_128K_MS 2000
#define PROGRAM_US_PER_WORD 16

/* The part's sectors: 4 x 16 KiB, 1 x 64 KiB, then 128 KiB each, 1 MiB in all. The flash
 * region is the whole sectors flash.bin holds; 0 when it holds not even one. */
uint32_t vu_flash_region_size(off_t file_size)
{
    if (file_size >= VU_FLASH_DEFAULT_SIZE)
        return VU_FLASH_DEFAULT_SIZE;
    if (file_size >= 0x20000)
        return (uint32_t)(file_size & ~(off_t)0x1FFFF);
    if (file_size >= 0x10000)
        return 0x10000;
    return (uint32_t)(file_size & ~(off_t)0x3FFF);
}

int vu_flash_layout(uint32_t region, char* out, size_t size)
{
    unsigned small = region >= 0x10000 ? 4 : region / 0x4000;
    unsigned medium = region >= 0x20000 ? 1 : 0;
    unsigned large = region >= 0x20000 ? (region - 0x20000) / 0x20000 : 0;
    int n = snprintf(out, size, "@Internal Flash  /0x%08X/%02u*016Kg", VU_FLASH_BASE, small);
    if (n > 0 && medium)
        n += snprintf(out + n, size - (size_t)n, ",01*064Kg");
    if (n > 0 && large)
        n += snprintf(out + n, size - (size_t)n, ",%02u*128Kg", large);
    return n;
}

/* Memory that holds addr: the kind, the offset into it and the bytes left. The first address
 * past a memory is in none: the part has no such address. */
static int find_region(const struct vu_session* h, uint32_t addr, uint32_t* offset, uint32_t* left)
{
    struct
    {
        int kind;
        uint32_t base, size;
    } map[] = {
        {R_FLASH, VU_FLASH_BASE, (uint32_t)h->flash_size},
        {R_OTP, VU_OTP_BASE, VU_OTP_SIZE},
        {R_OPTION, VU_OPTION_BASE, VU_OPTION_SIZE},
        {R_FEATURE, VU_FEATURE_BASE, VU_FEATURE_SIZE},
    };
    for (size_t i = 0; i < sizeof map / sizeof map[0]; ++i) {
        if (addr >= map[i].base && (uint64_t)addr < (uint64_t)map[i].base + map[i].size) {
            *offset = addr - map[i].base;
            *left = map[i].size - *offset;
            return map[i].kind;
        }
    }
    return R_NONE;
}

static void sector_of(uint32_t offset, uint32_t* start, uint32_t* size)
{
    if (offset < 0x10000) {
        *size = 0x4000;
        *start = offset & ~(*size - 1);
    } else if (offset < 0x20000) {
        *start = 0x10000;
        *size = 0x10000;
    } else {
        *size = 0x20000;
        *start = offset & ~(*size - 1);
    }
}

static uint32_t erase_ms(uint32_t size)
{
    return size == 0x4000 ? ERASE_16K_MS : size == 0x10000 ? ERASE_64K_MS : ERASE_128K_MS;
}

static int pread_all(int fd, unsigned char* buf, size_t len, off_t at)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = vu_pread(fd, buf + done, len - done, at + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int pwrite_all(int fd, const unsigned char* buf, size_t len, off_t at)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = vu_pwrite(fd, buf + done, len - done, at + (off_t)done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Programming can only clear bits: data over bytes that were not erased shows as the AND */
static int program(int fd, uint32_t offset, const unsigned char* data, size_t len)
{
    unsigned char old[VU_TRANSFER_SIZE];
    if (len > sizeof old || pread_all(fd, old, len, offset) != 0)
        return S_WRITE;
    for (size_t i = 0; i < len; ++i)
        old[i] &= data[i];
    return pwrite_all(fd, old, len, offset) == 0 ? S_OK : S_WRITE;
}

static int erase_range(struct vu_session* h, uint32_t start, uint32_t size)
{
    if ((off_t)start >= h->flash_size)
        return S_OK;
    if ((off_t)(start + size) > h->flash_size)
        size = (uint32_t)(h->flash_size - start);
    unsigned char ff[4096];
    memset(ff, 0xFF, sizeof ff);
    for (uint32_t done = 0; done < size; done += sizeof ff) {
        uint32_t chunk = size - done < sizeof ff ? size - done : (uint32_t)sizeof ff;
        if (pwrite_all(h->flash_fd, ff, chunk, (off_t)(start + done)) != 0)
            return S_ERASE;
    }
    return S_OK;
}

static void read_option_bytes(struct vu_session* h, uint8_t* out)
{
    int fd = vu_open_in(h->unit.dir, "option.bin", O_RDONLY);
    if (fd < 0 || pread_all(fd, out, VU_OPTION_SIZE, 0) != 0)
        memcpy(out, factory_option_bytes, VU_OPTION_SIZE);
    if (fd >= 0)
        close(fd);
}

/* The bootloader erases the option bytes and programs them as given, then resets the part so that they take
 * effect. A read protection byte other than level 0's puts the part at level 1. */
static int write_option_bytes(struct vu_session* h, uint32_t offset, const uint8_t* data, size_t len)
{
    uint8_t bytes[VU_OPTION_SIZE];
    read_option_bytes(h, bytes);
    memcpy(bytes + offset, data, len);
    if (vu_write_file_atomic(h->unit.dir, "option.bin", bytes, sizeof bytes) != 0)
        return S_WRITE;
    if (bytes[1] != RDP_LEVEL_0 && vu_write_text_atomic(h->unit.dir, "read-protected", "1\n") != 0)
        return S_WRITE;
    return S_OK;
}

static uint32_t le32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* What the bootloader checks before it jumps to the application at the address pointer (the host sets it just
 * before it asks to leave): a vector table there, in the flash, with an initial stack pointer into SRAM (or the
 * core-coupled RAM) and a Thumb reset vector into the flash. */
static int valid_vector_table(struct vu_session* h)
{
    uint8_t v[8];
    uint32_t offset, left;
    if (find_region(h, h->pointer, &offset, &left) != R_FLASH || left < sizeof v ||
        pread_all(h->flash_fd, v, sizeof v, offset) != 0)
        return 0;
    uint32_t sp = le32(v), reset = le32(v + 4);
    int sp_ok = (sp > VU_SRAM_BASE && sp <= VU_SRAM_BASE + VU_SRAM_SIZE) ||
                (sp > VU_CCM_BASE && sp <= VU_CCM_BASE + VU_CCM_SIZE);
    int reset_ok = (reset & 1) && reset > VU_FLASH_BASE && reset < VU_FLASH_BASE + (uint32_t)h->flash_size;
    return sp_ok && reset_ok;
}

/* Off the bus: the powered-down or reset part forgets its DFU state, and the host gives it a
 * new address when it is back. */
static void drop_off_bus(struct vu_session* h, long away_ms)
{
    h->gone = 1;
    vu_save_dfu_state(h->unit.dir, ST_IDLE, S_OK);
    h->saved_state = ST_IDLE;
    h->saved_status = S_OK;
    vu_reenumerate(&h->unit);
    vu_mark_absent(&h->unit, away_ms);
}

/* The bootloader jumps to the application, which runs for leave-ms. Without one the jump
 * goes nowhere: the part hangs until it is powered up again in DFU mode, unless it has the
 * empty check of newer bootloaders, which re-enter at once. */
static void leave_dfu(struct vu_session* h)
{
    if (valid_vector_table(h))
        drop_off_bus(h, h->leave_ms);
    else if (h->faults.empty_check)
        drop_off_bus(h, h->leave_ms < VU_REENTER_MS ? h->leave_ms : VU_REENTER_MS);
    else
        drop_off_bus(h, VU_AWAY_UNTIL_PLUGGED);
}

/* Read unprotect ends in a system reset: the boot pins still select the bootloader, which is
 * back as soon as it has enumerated again. */
static void reset_part(struct vu_session* h)
{
    drop_off_bus(h, h->leave_ms < VU_REENTER_MS ? h->leave_ms : VU_REENTER_MS);
}

static int vanish(struct vu_session* h)
{
    drop_off_bus(h, h->leave_ms);
    return LIBUSB_ERROR_NO_DEVICE;
}

static int stall(struct vu_session* h, uint8_t status)
{
    /* in dfuERROR the failure that led there stays what the host learns */
    if (h->state != ST_ERROR)
        h->status = status;
    h->state = ST_ERROR;
    h->pending = P_NONE;
    return LIBUSB_ERROR_PIPE;
}

static void run_command(struct vu_session* h)
{
    const uint8_t* b = h->pending_buf;
    uint32_t offset, left;
    h->busy_ms = 0;
    if (h->faults.read_protected && !(h->pending_len == 1 && b[0] == 0x92)) {
        /* a protected part points at, erases and reads nothing: it only erases all of itself,
         * through read unprotect */
        h->result_status = S_VENDOR;
    } else if (h->pending_len == 5 && b[0] == 0x21) {
        uint32_t addr = le32(b + 1);
        if (find_region(h, addr, &offset, &left) == R_NONE) {
            h->result_status = S_TARGET;
            return;
        }
        h->pointer = addr;
        h->result_status = S_OK;
    } else if (h->pending_len == 5 && b[0] == 0x41) {
        uint32_t addr = le32(b + 1), start, size;
        if (find_region(h, addr, &offset, &left) != R_FLASH) {
            h->result_status = S_TARGET;
            return;
        }
        sector_of(offset, &start, &size);
        h->result_status = (uint8_t)erase_range(h, start, size);
        h->busy_ms = erase_ms(size);
    } else if (h->pending_len == 1 && (b[0] == 0x41 || b[0] == 0x92)) {
        uint32_t total = 0;
        for (uint32_t at = 0; at < (uint32_t)h->flash_size;) {
            uint32_t start, size;
            sector_of(at, &start, &size);
            total += erase_ms(size);
            at = start + size;
        }
        h->result_status = (uint8_t)erase_range(h, 0, (uint32_t)h->flash_size);
        h->busy_ms = total;
        if (b[0] == 0x92 && h->result_status == S_OK && vu_clear_read_protection(h->unit.dir) == 0) {
            h->faults.read_protected = 0;
            if (vu_file_exists(h->unit.dir, "option.bin")) {
                uint8_t bytes[VU_OPTION_SIZE];
                read_option_bytes(h, bytes);
                bytes[1] = RDP_LEVEL_0;
                vu_write_file_atomic(h->unit.dir, "option.bin", bytes, sizeof bytes);
            }
        }
    } else {
        h->result_status = S_STALLEDPKT;
    }
}

static void run_data(struct vu_session* h)
{
    uint32_t addr = h->pointer + (uint32_t)(h->pending_block - 2) * VU_TRANSFER_SIZE;
    uint32_t offset, left;
    h->busy_ms = 0;
    if (h->faults.download_error_block == h->download_blocks + 1) {
        h->result_status = (uint8_t)h->faults.download_error_status;
        return;
    }
    if (h->faults.read_protected) {
        h->result_status = S_VENDOR;
        return;
    }
    int kind = find_region(h, addr, &offset, &left);
    if (kind != R_FLASH && kind != R_OTP && kind != R_OPTION) {
        h->result_status = S_TARGET;
        return;
    }
    if (h->pending_len > left) {
        h->result_status = S_ADDRESS;
        return;
    }
    if (kind == R_OPTION)
        h->result_status = (uint8_t)write_option_bytes(h, offset, h->pending_buf, h->pending_len);
    else
        h->result_status =
            (uint8_t)program(kind == R_FLASH ? h->flash_fd : h->otp_fd, offset, h->pending_buf, h->pending_len);
    if (h->result_status == S_OK)
        ++h->download_blocks;
    h->busy_ms = ((uint32_t)h->pending_len / 4 * PROGRAM_US_PER_WORD + 999) / 1000;
}

/* Whether the data block that ran gave the part new option bytes */
static int option_written(struct vu_session* h)
{
    uint32_t offset, left;
    uint32_t addr = h->pointer + (uint32_t)(h->pending_block - 2) * VU_TRANSFER_SIZE;
    return h->result_status == S_OK && find_region(h, addr, &offset, &left) == R_OPTION;
}

/* The outcome of the request that ran, now that the host asks for it */
static void report(struct vu_session* h)
{
    h->status = h->result_status;
    h->state = h->status == S_OK ? ST_DNLOAD_IDLE : ST_ERROR;
    h->pending = P_NONE;
}

static int get_status(struct vu_session* h, unsigned char* data, uint16_t length, unsigned int timeout)
{
    if (length < 6)
        return stall(h, S_STALLEDPKT);
    uint32_t poll = 0;
    int leaving = 0, resetting = 0;
    switch (h->state) {
    case ST_DNLOAD_SYNC:
        if (h->pending == P_DONE) {
            report(h);
            break;
        }
        if (h->pending == P_COMMAND)
            run_command(h);
        else
            run_data(h);
        if (!h->realistic)
            h->busy_ms = 0;
        h->busy_until_ms = vu_now_ms() + h->busy_ms;
        poll = h->busy_ms;
        h->state = ST_DNBUSY;
        if (h->pending == P_COMMAND ? h->pending_len == 1 && h->pending_buf[0] == 0x92 : option_written(h))
            resetting = 1; /* read unprotect, or new option bytes: the part resets to take them */
        h->pending = P_DONE;
        break;
    case ST_DNBUSY: {
        /* the unit does not answer before the operation ends; the host gives up first when
         * its time-out is shorter (0 waits for ever, as in libusb) */
        int64_t remaining = h->busy_until_ms - vu_now_ms();
        if (timeout != 0 && remaining > (int64_t)timeout) {
            vu_sleep_ms(timeout);
            return LIBUSB_ERROR_TIMEOUT;
        }
        vu_sleep_ms(remaining);
        report(h);
        break;
    }
    case ST_MANIFEST_SYNC:
        h->state = ST_MANIFEST;
        h->pending = P_NONE;
        leaving = 1;
        break;
    default:
        break;
    }
    data[0] = h->status;
    data[1] = (unsigned char)(poll & 0xFF);
    data[2] = (unsigned char)((poll >> 8) & 0xFF);
    data[3] = (unsigned char)((poll >> 16) & 0xFF);
    data[4] = h->state;
    data[5] = 0;
    if (leaving)
        leave_dfu(h);
    else if (resetting)
        reset_part(h);
    return 6;
}

/* Gates for tests (hold-download N, hold-upload N): a data block past the first N of a run is taken in
 * or answered only once the file is gone, however long that takes, so that a write can be held
 * part-way, or a read made to hang as a unit that stops answering does. */
static void wait_at_gate(struct vu_session* h, const char* gate, long blocks_done)
{
    long open_after = vu_read_number(h->unit.dir, gate, -1, 0);
    if (open_after < 0 || blocks_done < open_after)
        return;
    while (vu_file_exists(h->unit.dir, gate))
        vu_sleep_ms(5);
}

static int upload(struct vu_session* h, uint16_t block, unsigned char* data, uint16_t length)
{
    if (block == 0) {
        /* DfuSe "get commands" */
        static const uint8_t commands[] = {0x00, 0x21, 0x41, 0x92};
        uint16_t n = length < sizeof commands ? length : (uint16_t)sizeof commands;
        memcpy(data, commands, n);
        h->state = ST_IDLE;
        return n;
    }
    if (block == 1 || length > VU_TRANSFER_SIZE)
        return stall(h, S_STALLEDPKT);
    wait_at_gate(h, "hold-upload", h->upload_blocks);
    if (h->faults.vanish_upload_after >= 0 && h->upload_blocks >= h->faults.vanish_upload_after)
        return vanish(h);

    uint32_t addr = h->pointer + (uint32_t)(block - 2) * VU_TRANSFER_SIZE;
    uint32_t offset, left;
    int kind = find_region(h, addr, &offset, &left);
    /* the bootloader checks the whole block against its memory map: one that starts or
     * ends outside a memory is refused, not cut short */
    if (kind == R_NONE || length > left)
        return stall(h, S_TARGET);
    if (h->faults.read_protected)
        return stall(h, S_VENDOR);
    uint16_t n = length;
    switch (kind) {
    case R_FLASH:
    case R_OTP:
        if (n > 0 && pread_all(kind == R_FLASH ? h->flash_fd : h->otp_fd, data, n, offset) != 0)
            return stall(h, S_UNKNOWN);
        break;
    case R_OPTION: {
        uint8_t bytes[VU_OPTION_SIZE];
        read_option_bytes(h, bytes);
        memcpy(data, bytes + offset, n);
        break;
    }
    default:
        memcpy(data, feature_bytes + offset, n);
        break;
    }
    long bad = h->faults.readback_offset;
    if (kind == R_FLASH && bad >= (long)offset && bad < (long)offset + n)
        data[bad - (long)offset] ^= 0xFF;
    ++h->upload_blocks;
    /* a short frame ends the upload */
    h->state = n < length ? ST_IDLE : ST_UPLOAD_IDLE;
    return n;
}

static int download(struct vu_session* h, uint16_t block, const unsigned char* data, uint16_t length)
{
    if (length == 0) {
        /* leave DFU mode: the unit jumps to its application after the next GETSTATUS. DfuSe
         * takes it in dfuIDLE too, where plain DFU 1.1 would stall it. */
        h->pending = P_LEAVE;
        h->pending_len = 0;
        h->state = ST_MANIFEST_SYNC;
        return 0;
    }
    if (length > VU_TRANSFER_SIZE || block == 1)
        return stall(h, S_STALLEDPKT);
    if (block >= 2)
        wait_at_gate(h, "hold-download", h->download_blocks);
    if (block >= 2 && h->faults.vanish_download_after >= 0 && h->download_blocks >= h->faults.vanish_download_after)
        return vanish(h);
    memcpy(h->pending_buf, data, length);
    h->pending_len = length;
    h->pending_block = block;
    h->pending = block == 0 ? P_COMMAND : P_DATA;
    h->state = ST_DNLOAD_SYNC;
    return length;
}

void vu_dfu_reset(struct vu_session* h)
{
    h->state = ST_IDLE;
    h->status = S_OK;
    h->pending = P_NONE;
    h->pointer = VU_FLASH_BASE;
    vu_dfu_persist(h);
}

/* Keeps the state file in step with the state a later run would find. The states of a
 * request in progress are kept as where the request leads: a DNLOAD never polled is dropped,
 * one being run ends as it will end. */
void vu_dfu_persist(struct vu_session* h)
{
    uint8_t state = h->state, status = h->status;
    switch (h->state) {
    case ST_DNLOAD_SYNC:
        if (h->pending != P_DONE) {
            state = ST_DNLOAD_IDLE;
            status = S_OK;
            break;
        }
        __attribute__((fallthrough)); /* it has run: as in dfuDNBUSY */
    case ST_DNBUSY:
        state = h->result_status == S_OK ? ST_DNLOAD_IDLE : ST_ERROR;
        status = h->result_status;
        break;
    case ST_DNLOAD_IDLE:
    case ST_UPLOAD_IDLE:
    case ST_ERROR:
        break;
    default:
        state = ST_IDLE;
        status = S_OK;
        break;
    }
    if (h->gone || (state == h->saved_state && status == h->saved_status))
        return;
    vu_save_dfu_state(h->unit.dir, state, status);
    h->saved_state = state;
    h->saved_status = status;
}

static int dfu_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, unsigned char* data,
                       uint16_t length, unsigned int timeout);

int vu_dfu_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                   unsigned char* data, uint16_t length, unsigned int timeout)
{
    (void)index;
    int r = dfu_request(h, request_type, request, value, data, length, timeout);
    vu_dfu_persist(h);
    return r;
}

/* What the DFU 1.1 state machine lets each request do in the states of DFU mode (DETACH
 * belongs to run-time mode); anything else stalls. A GETSTATUS in dfuDNBUSY is answered once
 * the operation is over. */
static int allowed(uint8_t state, uint8_t request)
{
    switch (request) {
    case DFU_DNLOAD:
        return state == ST_IDLE || state == ST_DNLOAD_IDLE;
    case DFU_UPLOAD:
        return state == ST_IDLE || state == ST_UPLOAD_IDLE;
    case DFU_GETSTATUS:
        return state != ST_MANIFEST && state != ST_MANIFEST_WAIT_RESET;
    case DFU_CLRSTATUS:
        return state == ST_ERROR;
    case DFU_GETSTATE:
        return state != ST_DNBUSY && state != ST_MANIFEST && state != ST_MANIFEST_WAIT_RESET;
    case DFU_ABORT:
        return state == ST_IDLE || state == ST_DNLOAD_IDLE || state == ST_UPLOAD_IDLE;
    default:
        return 0;
    }
}

static int dfu_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, unsigned char* data,
                       uint16_t length, unsigned int timeout)
{
    static const uint8_t in_requests = 1u << DFU_UPLOAD | 1u << DFU_GETSTATUS | 1u << DFU_GETSTATE;
    int in = (request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN;
    if (length > 0 && !data)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* dfuDNBUSY lasts the poll timeout; then the unit is back in dfuDNLOAD-SYNC, with the
     * outcome for the next GETSTATUS */
    if (h->state == ST_DNBUSY && vu_now_ms() >= h->busy_until_ms)
        h->state = ST_DNLOAD_SYNC;
    if (request > DFU_ABORT || in != ((in_requests >> request) & 1) || !allowed(h->state, request))
        return stall(h, S_STALLEDPKT);
    switch (request) {
    case DFU_DNLOAD:
        return download(h, value, data, length);
    case DFU_UPLOAD:
        return upload(h, value, data, length);
    case DFU_GETSTATUS:
        return get_status(h, data, length, timeout);
    case DFU_CLRSTATUS:
        h->state = ST_IDLE;
        h->status = S_OK;
        h->pending = P_NONE;
        return 0;
    case DFU_GETSTATE:
        if (length < 1)
            return stall(h, S_STALLEDPKT);
        data[0] = h->state;
        return 1;
    default: /* DFU_ABORT */
        h->state = ST_IDLE;
        h->pending = P_NONE;
        return 0;
    }
}
