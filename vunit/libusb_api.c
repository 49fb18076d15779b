/* The libusb-1.0 entry points that dfu-util calls, answered by the units of the state directory. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static struct libusb_context default_context;

VU_API int libusb_init(libusb_context** ctx)
{
    if (ctx) {
        *ctx = calloc(1, sizeof **ctx);
        if (!*ctx)
            return LIBUSB_ERROR_NO_MEM;
    }
    return LIBUSB_SUCCESS;
}

VU_API void libusb_exit(libusb_context* ctx)
{
    if (ctx && ctx != &default_context)
        free(ctx);
}

VU_API int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    return LIBUSB_SUCCESS;
}

VU_API void libusb_set_debug(libusb_context* ctx, int level)
{
    (void)ctx;
    (void)level;
}

VU_API const struct libusb_version* libusb_get_version(void)
{
    static const struct libusb_version version = {1, 0, 26, 11724, "", "http://libusb.info"};
    return &version;
}

VU_API const char* libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS:
        return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO:
        return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
        return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
        return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
        return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
        return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT:
        return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW:
        return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE:
        return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED:
        return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM:
        return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER:
        return "LIBUSB_ERROR_OTHER";
    default:
        return "**UNKNOWN**";
    }
}

VU_API ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    (void)ctx;
    struct vu_unit* units = calloc(VU_MAX_UNITS, sizeof *units);
    if (!units)
        return LIBUSB_ERROR_NO_MEM;
    int count = vu_scan_units(units, VU_MAX_UNITS);
    libusb_device** out = calloc((size_t)count + 1, sizeof *out);
    if (!out) {
        free(units);
        return LIBUSB_ERROR_NO_MEM;
    }
    /* dfu-util prepends every interface it finds to its list, so handing out the units in
     * reverse makes its listing read in name order */
    for (int i = 0; i < count; ++i) {
        out[i] = calloc(1, sizeof **out);
        if (!out[i]) {
            while (i-- > 0)
                free(out[i]);
            free(out);
            free(units);
            return LIBUSB_ERROR_NO_MEM;
        }
        out[i]->refcount = 1;
        out[i]->unit = units[count - 1 - i];
    }
    free(units);
    *list = out;
    return count;
}

VU_API libusb_device* libusb_ref_device(libusb_device* dev)
{
    if (dev)
        ++dev->refcount;
    return dev;
}

VU_API void libusb_unref_device(libusb_device* dev)
{
    if (dev && --dev->refcount == 0)
        free(dev);
}

VU_API void libusb_free_device_list(libusb_device** list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices)
        for (libusb_device** p = list; *p; ++p)
            libusb_unref_device(*p);
    free(list);
}

VU_API int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    vu_device_descriptor(&dev->unit, desc);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                        struct libusb_config_descriptor** config)
{
    (void)dev;
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return vu_config_descriptor(config);
}

VU_API int libusb_get_active_config_descriptor(libusb_device* dev, struct libusb_config_descriptor** config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

VU_API void libusb_free_config_descriptor(struct libusb_config_descriptor* config)
{
    free(config);
}

VU_API uint8_t libusb_get_bus_number(libusb_device* dev)
{
    (void)dev;
    return 1;
}

VU_API uint8_t libusb_get_device_address(libusb_device* dev)
{
    return dev->unit.devnum;
}

VU_API int libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len)
{
    if (port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->unit.port;
    return 1;
}

VU_API uint8_t libusb_get_port_number(libusb_device* dev)
{
    return dev->unit.port;
}

VU_API libusb_device* libusb_get_parent(libusb_device* dev)
{
    (void)dev;
    return NULL; /* the root hub is not in the list */
}

VU_API int libusb_get_device_speed(libusb_device* dev)
{
    (void)dev;
    return LIBUSB_SPEED_FULL; /* the bootloader's OTG FS port */
}

VU_API int libusb_get_max_packet_size(libusb_device* dev, unsigned char endpoint)
{
    (void)dev;
    (void)endpoint;
    return LIBUSB_ERROR_NOT_FOUND; /* no endpoint but the default one */
}

VU_API int libusb_get_max_iso_packet_size(libusb_device* dev, unsigned char endpoint)
{
    return libusb_get_max_packet_size(dev, endpoint);
}

/* A regular file's size; -1 when it is none or cannot be read. */
static off_t readable_size(int fd)
{
    unsigned char byte;
    off_t size = vu_regular_size(fd);
    if (size <= 0 || vu_pread(fd, &byte, 1, 0) != 1)
        return -1;
    return size;
}

VU_API int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    const char* dir = dev->unit.dir;
    struct vu_faults faults;
    /* a gate for tests (hold-open): the unit does not answer until the file is gone */
    while (vu_file_exists(dir, "hold-open"))
        vu_sleep_ms(5);
    vu_load_faults(dir, &faults);
    vu_sleep_ms(faults.slow_ms);
    if (faults.access_denied)
        return LIBUSB_ERROR_ACCESS;
    /* what libusb's Windows backend answers for a device whose driver it has no access through */
    if (faults.no_driver)
        return LIBUSB_ERROR_NOT_SUPPORTED;
    /* WinUSB lets one program at a time open a device: whoever holds the claim holds the unit */
    if (faults.open_exclusive) {
        int fd = vu_open_in(dir, ".claim", O_RDWR | O_CREAT);
        int held = fd >= 0 ? vu_lock_exclusive(fd) : 0;
        if (fd >= 0)
            close(fd);
        if (held > 0)
            return LIBUSB_ERROR_ACCESS;
    }
    if (vu_unit_absent(&dev->unit))
        return LIBUSB_ERROR_NO_DEVICE;
    vu_ensure_filled(dir, "flash.bin", VU_FLASH_DEFAULT_SIZE);
    vu_ensure_filled(dir, "otp.bin", VU_OTP_SIZE);
    libusb_device_handle* h = calloc(1, sizeof *h);
    if (!h)
        return LIBUSB_ERROR_NO_MEM;
    h->flash_fd = vu_open_in(dir, "flash.bin", O_RDWR);
    h->otp_fd = vu_open_in(dir, "otp.bin", O_RDWR);
    off_t flash_bytes = h->flash_fd >= 0 ? readable_size(h->flash_fd) : -1;
    /* a part whose flash cannot be read does not come up: no answer at all beats an
     * upload of nothing that looks like success */
    if (h->flash_fd < 0 || h->otp_fd < 0 || flash_bytes < 0 || vu_flash_region_size(flash_bytes) == 0) {
        if (h->flash_fd >= 0)
            close(h->flash_fd);
        if (h->otp_fd >= 0)
            close(h->otp_fd);
        free(h);
        /* unplugged between the listing and the open: the host reports the device gone, not broken */
        return vu_unit_absent(&dev->unit) || !vu_file_exists(dir, ".") ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_IO;
    }
    h->dev = libusb_ref_device(dev);
    h->faults = faults;
    h->realistic = vu_realistic_timing(dir);
    h->leave_ms = vu_read_number(dir, "leave-ms", VU_DEFAULT_LEAVE_MS, VU_DEFAULT_LEAVE_MS);
    if (h->leave_ms > VU_MAX_LEAVE_MS)
        h->leave_ms = VU_MAX_LEAVE_MS;
    h->flash_size = vu_flash_region_size(flash_bytes);
    h->claim_fd = -1;
    vu_address_identity(dir, &h->address_id, &h->address_mtime_ns);
    h->pointer = VU_FLASH_BASE;
    vu_load_dfu_state(dir, &h->state, &h->status);
    h->saved_state = h->state;
    h->saved_status = h->status;
    *handle = h;
    return LIBUSB_SUCCESS;
}

VU_API libusb_device_handle* libusb_open_device_with_vid_pid(libusb_context* ctx, uint16_t vendor_id,
                                                             uint16_t product_id)
{
    libusb_device** list;
    libusb_device_handle* handle = NULL;
    if (libusb_get_device_list(ctx, &list) < 0)
        return NULL;
    for (libusb_device** p = list; *p; ++p) {
        struct libusb_device_descriptor d;
        vu_device_descriptor(&(*p)->unit, &d);
        if (d.idVendor == vendor_id && d.idProduct == product_id) {
            if (libusb_open(*p, &handle) != LIBUSB_SUCCESS)
                handle = NULL;
            break;
        }
    }
    libusb_free_device_list(list, 1);
    return handle;
}

VU_API libusb_device* libusb_get_device(libusb_device_handle* h)
{
    return h->dev;
}

VU_API int libusb_wrap_sys_device(libusb_context* ctx, intptr_t sys_dev, libusb_device_handle** handle)
{
    (void)ctx;
    (void)sys_dev;
    (void)handle;
    return LIBUSB_ERROR_NOT_SUPPORTED; /* the units have no device nodes to wrap */
}

void vu_release_claim(libusb_device_handle* h)
{
    if (h->claim_fd >= 0)
        close(h->claim_fd);
    h->claim_fd = -1;
}

VU_API void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    vu_release_claim(h);
    close(h->flash_fd);
    close(h->otp_fd);
    libusb_unref_device(h->dev);
    free(h);
}

/* Whether the unit left the bus since this handle opened it, through another program's run
 * or by hand: the address file changes with every enumeration, absent-until marks it away. */
static int unit_left(libusb_device_handle* h)
{
    if (h->gone)
        return 1;
    uint64_t id;
    int64_t mtime_ns;
    vu_address_identity(h->dev->unit.dir, &id, &mtime_ns);
    if (id != h->address_id || mtime_ns != h->address_mtime_ns || vu_unit_absent(&h->dev->unit)) {
        h->gone = 1;
        vu_release_claim(h);
    }
    return h->gone;
}

#define VU_MAX_INTERFACES 32 /* USB_MAXINTERFACES in libusb */

/* The interface is the unit's to one program at a time, across processes as the kernel
 * keeps it: an advisory lock on a file of the unit, released when the handle closes or the
 * process ends. */
VU_API int libusb_claim_interface(libusb_device_handle* h, int interface_number)
{
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (h->claimed && interface_number == 0)
        return LIBUSB_SUCCESS;
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    int fd = vu_open_in(h->dev->unit.dir, ".claim", O_RDWR | O_CREAT);
    if (fd < 0)
        return LIBUSB_ERROR_OTHER;
    int held = vu_lock_exclusive(fd);
    if (held != 0) {
        close(fd);
        return held > 0 ? LIBUSB_ERROR_BUSY : LIBUSB_ERROR_OTHER;
    }
    h->claim_fd = fd;
    h->claimed = 1;
    return LIBUSB_SUCCESS;
}

VU_API int libusb_release_interface(libusb_device_handle* h, int interface_number)
{
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0 || !h->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    h->claimed = 0;
    int left = unit_left(h);
    vu_release_claim(h);
    return left ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

VU_API int libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number, int alternate_setting)
{
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0 || !h->claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (alternate_setting < 0 || alternate_setting >= VU_ALT_COUNT)
        return LIBUSB_ERROR_NOT_FOUND;
    h->alt = (uint8_t)alternate_setting;
    return LIBUSB_SUCCESS;
}

VU_API int libusb_reset_device(libusb_device_handle* h)
{
    /* a bus reset re-enumerates the bootloader at the same address (its boot pins still
     * select it), which comes back in dfuIDLE */
    if (unit_left(h))
        return LIBUSB_ERROR_NOT_FOUND;
    vu_dfu_reset(h);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint)
{
    (void)endpoint;
    return unit_left(h) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_get_configuration(libusb_device_handle* h, int* config)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    *config = 1;
    return LIBUSB_SUCCESS;
}

VU_API int libusb_set_configuration(libusb_device_handle* h, int configuration)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (h->claimed)
        return LIBUSB_ERROR_BUSY;
    return configuration == 1 || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

/* No kernel driver binds to the DFU interface */
VU_API int libusb_kernel_driver_active(libusb_device_handle* h, int interface_number)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    (void)interface_number;
    return LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_attach_kernel_driver(libusb_device_handle* h, int interface_number)
{
    return libusb_detach_kernel_driver(h, interface_number);
}

VU_API int libusb_set_auto_detach_kernel_driver(libusb_device_handle* h, int enable)
{
    (void)h;
    (void)enable;
    return LIBUSB_SUCCESS;
}

/* The interface has no endpoints beside the default control pipe */
static int no_endpoint(libusb_device_handle* h, int* transferred)
{
    if (transferred)
        *transferred = 0;
    return unit_left(h) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_bulk_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                int* transferred, unsigned int timeout)
{
    (void)endpoint;
    (void)data;
    (void)length;
    (void)timeout;
    return no_endpoint(h, transferred);
}

VU_API int libusb_interrupt_transfer(libusb_device_handle* h, unsigned char endpoint, unsigned char* data, int length,
                                     int* transferred, unsigned int timeout)
{
    (void)endpoint;
    (void)data;
    (void)length;
    (void)timeout;
    return no_endpoint(h, transferred);
}

VU_API int libusb_control_transfer(libusb_device_handle* h, uint8_t request_type, uint8_t request, uint16_t value,
                                   uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (h->faults.slow_ms > 0) {
        if (timeout != 0 && h->faults.slow_ms >= (long)timeout) {
            vu_sleep_ms(timeout);
            return LIBUSB_ERROR_TIMEOUT;
        }
        vu_sleep_ms(h->faults.slow_ms);
    }
    switch (request_type & (0x03 << 5)) {
    case LIBUSB_REQUEST_TYPE_STANDARD:
        return vu_standard_request(h, request_type, request, value, index, data, length);
    case LIBUSB_REQUEST_TYPE_CLASS:
        return vu_dfu_request(h, request_type, request, value, index, data, length, timeout);
    default:
        return LIBUSB_ERROR_PIPE;
    }
}

VU_API int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index, unsigned char* data,
                                              int length)
{
    unsigned char buf[255];
    if (desc_index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* as libusb: the first language the unit offers, then the string in it */
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    (uint16_t)(LIBUSB_DT_STRING << 8), 0, buf, 4, 1000);
    if (r < 0)
        return r;
    if (r != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    uint16_t langid = (uint16_t)(buf[2] | buf[3] << 8);
    r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                (uint16_t)(LIBUSB_DT_STRING << 8 | desc_index), langid, buf, sizeof buf, 1000);
    if (r < 0)
        return r;
    if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int di = 0;
    for (int si = 2; si + 1 < buf[0] && di < length - 1; si += 2) {
        uint16_t unit = (uint16_t)(buf[si] | buf[si + 1] << 8);
        data[di++] = unit < 0x80 ? (unsigned char)unit : '?'; /* non-ASCII */
    }
    data[di] = '\0';
    return di;
}

VU_API const char* libusb_strerror(int errcode)
{
    switch (errcode) {
    case LIBUSB_SUCCESS:
        return "Success";
    case LIBUSB_ERROR_IO:
        return "Input/Output Error";
    case LIBUSB_ERROR_INVALID_PARAM:
        return "Invalid parameter";
    case LIBUSB_ERROR_ACCESS:
        return "Access denied (insufficient permissions)";
    case LIBUSB_ERROR_NO_DEVICE:
        return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
        return "Entity not found";
    case LIBUSB_ERROR_BUSY:
        return "Resource busy";
    case LIBUSB_ERROR_TIMEOUT:
        return "Operation timed out";
    case LIBUSB_ERROR_OVERFLOW:
        return "Overflow";
    case LIBUSB_ERROR_PIPE:
        return "Pipe error";
    case LIBUSB_ERROR_INTERRUPTED:
        return "System call interrupted (perhaps due to signal)";
    case LIBUSB_ERROR_NO_MEM:
        return "Insufficient memory";
    case LIBUSB_ERROR_NOT_SUPPORTED:
        return "Operation not supported or unimplemented on this platform";
    case LIBUSB_ERROR_OTHER:
        return "Other error";
    default:
        return "Unknown error";
    }
}

VU_API int libusb_setlocale(const char* locale)
{
    /* the messages are English only; libusb accepts the locales it has texts for */
    if (!locale || strlen(locale) < 2 ||
        (locale[2] != '\0' && locale[2] != '_' && locale[2] != '-' && locale[2] != '.'))
        return LIBUSB_ERROR_INVALID_PARAM;
    return (locale[0] == 'e' || locale[0] == 'E') && (locale[1] == 'n' || locale[1] == 'N') ? LIBUSB_SUCCESS
                                                                                            : LIBUSB_ERROR_NOT_FOUND;
}

/* A device before USB 2.1 has no BOS descriptor: the request stalls */
VU_API int libusb_get_bos_descriptor(libusb_device_handle* h, struct libusb_bos_descriptor** bos)
{
    (void)bos;
    return unit_left(h) ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_ERROR_PIPE;
}

VU_API void libusb_free_bos_descriptor(struct libusb_bos_descriptor* bos)
{
    free(bos);
}

VU_API int libusb_get_usb_2_0_extension_descriptor(libusb_context* ctx,
                                                   struct libusb_bos_dev_capability_descriptor* cap,
                                                   struct libusb_usb_2_0_extension_descriptor** out)
{
    (void)ctx;
    (void)cap;
    (void)out;
    return LIBUSB_ERROR_INVALID_PARAM; /* there are no capabilities to parse */
}

VU_API void libusb_free_usb_2_0_extension_descriptor(struct libusb_usb_2_0_extension_descriptor* d)
{
    free(d);
}

VU_API int libusb_get_ss_usb_device_capability_descriptor(libusb_context* ctx,
                                                          struct libusb_bos_dev_capability_descriptor* cap,
                                                          struct libusb_ss_usb_device_capability_descriptor** out)
{
    (void)ctx;
    (void)cap;
    (void)out;
    return LIBUSB_ERROR_INVALID_PARAM;
}

VU_API void libusb_free_ss_usb_device_capability_descriptor(struct libusb_ss_usb_device_capability_descriptor* d)
{
    free(d);
}

VU_API int libusb_get_container_id_descriptor(libusb_context* ctx, struct libusb_bos_dev_capability_descriptor* cap,
                                              struct libusb_container_id_descriptor** out)
{
    (void)ctx;
    (void)cap;
    (void)out;
    return LIBUSB_ERROR_INVALID_PARAM;
}

VU_API void libusb_free_container_id_descriptor(struct libusb_container_id_descriptor* d)
{
    free(d);
}

/* The unit has no endpoints, so no endpoint has a SuperSpeed companion */
VU_API int libusb_get_ss_endpoint_companion_descriptor(libusb_context* ctx,
                                                       const struct libusb_endpoint_descriptor* endpoint,
                                                       struct libusb_ss_endpoint_companion_descriptor** out)
{
    (void)ctx;
    (void)endpoint;
    *out = NULL;
    return LIBUSB_ERROR_NOT_FOUND;
}

VU_API void libusb_free_ss_endpoint_companion_descriptor(struct libusb_ss_endpoint_companion_descriptor* d)
{
    free(d);
}
