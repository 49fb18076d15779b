/* Internal interface of the virtual unit's core. The unit is built in layers, each calling only those below it: the
 * state directory's files (state.c, platform_*.c); the unit's answers, its DfuSe state machine and memories (dfuse.c)
 * and its descriptors (descriptors.c, in libusb's parsed form, which both faces hand on); a unit opened by one host
 * program, and the control requests it hands on (session.c). The two faces sit on top, each with what is its own
 * beside it: the stand-in for libusb (libusb_api.h: libusb_api.c, transfers.c) and the device on a real USB bus
 * (usbip_device.c). */
#pragma once
#include <libusb-1.0/libusb.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "platform.h"

#ifndef _WIN32
#pragma GCC visibility push(hidden)
#endif

#define VU_VENDOR 0x0483
#define VU_PRODUCT 0xDF11
#define VU_BCD_DEVICE 0x2200
#define VU_BCD_USB 0x0100 /* the bootloader's full-speed port reports USB 1.0 */
#define VU_TRANSFER_SIZE 2048
#define VU_MAX_UNITS 127 /* the addresses one bus has */
#define VU_PATH_MAX 1024
#define VU_SERIAL_MAX 126 /* a string descriptor holds 126 UTF-16 units */

#define VU_FLASH_BASE 0x08000000u
#define VU_FLASH_DEFAULT_SIZE (1024 * 1024)
#define VU_FLASH_MIN_SIZE 0x4000 /* one 16 KiB sector */
#define VU_SRAM_BASE 0x20000000u
#define VU_SRAM_SIZE 0x20000u
#define VU_CCM_BASE 0x10000000u
#define VU_CCM_SIZE 0x10000u
#define VU_OTP_BASE 0x1FFF7800u
#define VU_OTP_SIZE 528
#define VU_OPTION_BASE 0x1FFFC000u
#define VU_OPTION_SIZE 16
#define VU_FEATURE_BASE 0xFFFF0000u
#define VU_FEATURE_SIZE 4

#define VU_ALT_COUNT 4
#define VU_DEFAULT_LEAVE_MS 1500
#define VU_MAX_LEAVE_MS (24L * 60 * 60 * 1000)
#define VU_REENTER_MS 100        /* re-enumeration of a bootloader that comes straight back */
#define VU_AWAY_UNTIL_PLUGGED -1 /* away until plugged in again: absent-until holds "never" */
#define VU_DEFAULT_SLOW_MS 100
#define VU_DEFAULT_READBACK_OFFSET 4096

/* String descriptor indexes */
enum {
    VU_STR_MANUFACTURER = 1,
    VU_STR_PRODUCT = 2,
    VU_STR_SERIAL = 3,
    VU_STR_ALT0 = 4 /* 4..7: one per alternate setting */
};

extern const char* const vu_alt_names[VU_ALT_COUNT];

/* One attached unit as found in the state directory. */
struct vu_unit
{
    char dir[VU_PATH_MAX];
    char serial[VU_SERIAL_MAX * 3 + 1]; /* UTF-8; empty: no serial number string */
    uint8_t devnum;
    uint8_t port;
};

/* DFU states and status codes the unit keeps between runs */
enum {
    VU_ST_APP_IDLE = 0,
    VU_ST_APP_DETACH = 1,
    VU_ST_IDLE = 2,
    VU_ST_DNLOAD_SYNC = 3,
    VU_ST_DNBUSY = 4,
    VU_ST_DNLOAD_IDLE = 5,
    VU_ST_MANIFEST_SYNC = 6,
    VU_ST_MANIFEST = 7,
    VU_ST_MANIFEST_WAIT_RESET = 8,
    VU_ST_UPLOAD_IDLE = 9,
    VU_ST_ERROR = 10
};

struct vu_faults
{
    int access_denied;
    int no_driver;              /* Windows: no driver bound, which libusb cannot open */
    int open_exclusive;         /* Windows: WinUSB opens a device for one program at a time */
    long vanish_upload_after;   /* -1: off */
    long vanish_download_after; /* -1: off */
    long download_error_block;  /* 1-based data block that fails; -1: off */
    int download_error_status;
    long readback_offset; /* -1: off */
    long slow_ms;         /* 0: off */
    int read_protected;   /* RDP level 1 */
    int empty_check;      /* back at once after leaving with no application to start */
};

/* One enumeration of a unit as a host program has it open: its files, its DFU state and its claim. Both faces of the
 * unit, the stand-in for libusb and the device on a real bus, answer through it. */
struct vu_session
{
    struct vu_unit unit;
    struct vu_faults faults;
    int realistic;
    long leave_ms;
    int flash_fd;
    int otp_fd;
    off_t flash_size; /* of the flash region: whole sectors, at most the part's 1 MiB */
    int gone;         /* unplugged or reset into the application */
    int claimed;      /* interface 0 claimed through this session */
    int claim_fd;     /* the lock that makes the claim exclusive; -1: none held */
    /* the enumeration this session belongs to: the address file as it was at open */
    uint64_t address_id;
    int64_t address_mtime_ns;
    uint8_t saved_state; /* what the state file holds, so that only changes are written */
    uint8_t saved_status;

    uint8_t state;
    uint8_t status;
    uint8_t alt;
    uint32_t pointer; /* DfuSe address pointer */

    /* DNLOAD received, executed at the next GETSTATUS */
    int pending; /* 0 none, 1 command, 2 data, 3 leave */
    uint16_t pending_block;
    uint16_t pending_len;
    uint8_t pending_buf[VU_TRANSFER_SIZE];
    uint8_t result_status; /* outcome shown once the busy state is over */
    uint32_t busy_ms;
    int64_t busy_until_ms;

    long upload_blocks;
    long download_blocks;
};

/* state.c */
const char* vu_state_dir(void);
int vu_read_text(const char* dir, const char* name, char* buf, size_t size); /* -1 if absent */
long vu_read_number(const char* dir, const char* name, long absent, long empty);
int vu_file_exists(const char* dir, const char* name);
int vu_write_text_atomic(const char* dir, const char* name, const char* text);
int vu_write_file_atomic(const char* dir, const char* name, const void* data, size_t len);
int vu_ensure_filled(const char* dir, const char* name, size_t size);
int vu_scan_units(struct vu_unit* units, int max);
int vu_load_unit(const char* dir, int position, struct vu_unit* unit);
int vu_unit_absent(const struct vu_unit* unit);
void vu_mark_absent(const struct vu_unit* unit, long ms);
void vu_reenumerate(const struct vu_unit* unit);
int vu_address_identity(const char* unit_dir, uint64_t* id, int64_t* mtime_ns);
int vu_open_in(const char* dir, const char* name, int flags);
int vu_valid_serial(const char* serial);
void vu_load_dfu_state(const char* unit_dir, uint8_t* state, uint8_t* status);
void vu_save_dfu_state(const char* unit_dir, uint8_t state, uint8_t status);
int vu_clear_read_protection(const char* unit_dir);
int vu_realistic_timing(const char* unit_dir);
void vu_load_faults(const char* unit_dir, struct vu_faults* faults);

/* session.c */
int vu_session_open(struct vu_session* s, const struct vu_unit* unit);
void vu_session_close(struct vu_session* s);
int vu_session_left(struct vu_session* s);
int vu_session_claim(struct vu_session* s);
void vu_release_claim(struct vu_session* s);
int vu_session_control(struct vu_session* s, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                       unsigned char* data, uint16_t length, unsigned int timeout);

/* dfuse.c */
void vu_dfu_reset(struct vu_session* h);
void vu_dfu_persist(struct vu_session* h);
int vu_dfu_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                   unsigned char* data, uint16_t length, unsigned int timeout);
uint32_t vu_flash_region_size(off_t file_size);
int vu_flash_layout(uint32_t region_size, char* out, size_t size);

/* descriptors.c */
void vu_device_descriptor(const struct vu_unit* unit, struct libusb_device_descriptor* desc);
int vu_config_descriptor(struct libusb_config_descriptor** config);
int vu_standard_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length);

#ifndef _WIN32
#pragma GCC visibility pop
#endif
