/* The libusb-1.0 entry points that dfu-util calls, answered by the units of the state directory. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define VU_API __attribute__((visibility("default")))

static struct libusb_context default_context;

VU_API int libusb_init(libusb_context **ctx)
{
    if (ctx) {
        *ctx = calloc(1, sizeof **ctx);
        if (!*ctx)
            return LIBUSB_ERROR_NO_MEM;
    }
    return LIBUSB_SUCCESS;
}

VU_API void libusb_exit(libusb_context *ctx)
{
    if (ctx && ctx != &default_context)
        free(ctx);
}

VU_API int libusb_set_option(libusb_context *ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    return LIBUSB_SUCCESS;
}

VU_API void libusb_set_debug(libusb_context *ctx, int level)
{
    (void)ctx;
    (void)level;
}

VU_API const struct libusb_version *libusb_get_version(void)
{
    static const struct libusb_version version = { 1, 0, 26, 11724, "", "http://libusb.info" };
    return &version;
}

VU_API const char *libusb_error_name(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    default: return "**UNKNOWN**";
    }
}

VU_API ssize_t libusb_get_device_list(libusb_context *ctx, libusb_device ***list)
{
    (void)ctx;
    struct vu_unit units[VU_MAX_UNITS];
    int count = vu_scan_units(units, VU_MAX_UNITS);
    libusb_device **out = calloc((size_t)count + 1, sizeof *out);
    if (!out)
        return LIBUSB_ERROR_NO_MEM;
    /* dfu-util prepends every interface it finds to its list, so handing out the units in
     * reverse makes its listing read in name order */
    for (int i = 0; i < count; ++i) {
        out[i] = calloc(1, sizeof **out);
        if (!out[i]) {
            while (i-- > 0)
                free(out[i]);
            free(out);
            return LIBUSB_ERROR_NO_MEM;
        }
        out[i]->refcount = 1;
        out[i]->unit = units[count - 1 - i];
    }
    *list = out;
    return count;
}

VU_API libusb_device *libusb_ref_device(libusb_device *dev)
{
    if (dev)
        ++dev->refcount;
    return dev;
}

VU_API void libusb_unref_device(libusb_device *dev)
{
    if (dev && --dev->refcount == 0)
        free(dev);
}

VU_API void libusb_free_device_list(libusb_device **list, int unref_devices)
{
    if (!list)
        return;
    if (unref_devices)
        for (libusb_device **p = list; *p; ++p)
            libusb_unref_device(*p);
    free(list);
}

VU_API int libusb_get_device_descriptor(libusb_device *dev, struct libusb_device_descriptor *desc)
{
    vu_device_descriptor(&dev->unit, desc);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_get_config_descriptor(libusb_device *dev, uint8_t config_index,
                                        struct libusb_config_descriptor **config)
{
    (void)dev;
    if (config_index != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return vu_config_descriptor(config);
}

VU_API int libusb_get_active_config_descriptor(libusb_device *dev, struct libusb_config_descriptor **config)
{
    return libusb_get_config_descriptor(dev, 0, config);
}

VU_API void libusb_free_config_descriptor(struct libusb_config_descriptor *config)
{
    free(config);
}

VU_API uint8_t libusb_get_bus_number(libusb_device *dev)
{
    (void)dev;
    return 1;
}

VU_API uint8_t libusb_get_device_address(libusb_device *dev)
{
    return dev->unit.devnum;
}

VU_API int libusb_get_port_numbers(libusb_device *dev, uint8_t *port_numbers, int port_numbers_len)
{
    if (port_numbers_len < 1)
        return LIBUSB_ERROR_OVERFLOW;
    port_numbers[0] = dev->unit.port;
    return 1;
}

static off_t file_size(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_size : 0;
}

static int open_in(const char *dir, const char *name)
{
    char path[VU_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s/%s", dir, name);
    if (n < 0 || (size_t)n >= sizeof path)
        return -1;
    return open(path, O_RDWR | O_CLOEXEC);
}

VU_API int libusb_open(libusb_device *dev, libusb_device_handle **handle)
{
    const char *dir = dev->unit.dir;
    struct vu_faults faults;
    vu_load_faults(dir, &faults);
    vu_sleep_ms(faults.slow_ms);
    if (faults.access_denied)
        return LIBUSB_ERROR_ACCESS;
    if (vu_unit_absent(&dev->unit))
        return LIBUSB_ERROR_NO_DEVICE;
    vu_ensure_filled(dir, "flash.bin", VU_FLASH_DEFAULT_SIZE);
    vu_ensure_filled(dir, "otp.bin", VU_OTP_SIZE);
    libusb_device_handle *h = calloc(1, sizeof *h);
    if (!h)
        return LIBUSB_ERROR_NO_MEM;
    h->flash_fd = open_in(dir, "flash.bin");
    h->otp_fd = open_in(dir, "otp.bin");
    if (h->flash_fd < 0 || h->otp_fd < 0) {
        if (h->flash_fd >= 0)
            close(h->flash_fd);
        if (h->otp_fd >= 0)
            close(h->otp_fd);
        free(h);
        return LIBUSB_ERROR_IO;
    }
    h->dev = libusb_ref_device(dev);
    h->faults = faults;
    h->realistic = vu_realistic_timing(dir);
    h->leave_ms = vu_read_number(dir, "leave-ms", VU_DEFAULT_LEAVE_MS, VU_DEFAULT_LEAVE_MS);
    h->flash_size = file_size(h->flash_fd);
    vu_dfu_reset(h);
    *handle = h;
    return LIBUSB_SUCCESS;
}

VU_API void libusb_close(libusb_device_handle *h)
{
    if (!h)
        return;
    close(h->flash_fd);
    close(h->otp_fd);
    libusb_unref_device(h->dev);
    free(h);
}

VU_API int libusb_claim_interface(libusb_device_handle *h, int interface_number)
{
    if (h->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_release_interface(libusb_device_handle *h, int interface_number)
{
    if (h->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    return interface_number == 0 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_set_interface_alt_setting(libusb_device_handle *h, int interface_number,
                                            int alternate_setting)
{
    if (h->gone)
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0 || alternate_setting < 0 || alternate_setting >= VU_ALT_COUNT)
        return LIBUSB_ERROR_NOT_FOUND;
    h->alt = (uint8_t)alternate_setting;
    return LIBUSB_SUCCESS;
}

VU_API int libusb_reset_device(libusb_device_handle *h)
{
    /* a bus reset re-enumerates the bootloader, which comes back in dfuIDLE */
    if (h->gone)
        return LIBUSB_ERROR_NOT_FOUND;
    vu_dfu_reset(h);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_control_transfer(libusb_device_handle *h, uint8_t request_type, uint8_t request,
                                   uint16_t value, uint16_t index, unsigned char *data,
                                   uint16_t length, unsigned int timeout)
{
    if (h->gone)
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
        return vu_dfu_request(h, request_type, request, value, index, data, length);
    default:
        return LIBUSB_ERROR_PIPE;
    }
}

VU_API int libusb_get_string_descriptor_ascii(libusb_device_handle *h, uint8_t desc_index,
                                              unsigned char *data, int length)
{
    unsigned char buf[255];
    if (desc_index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    (uint16_t)(LIBUSB_DT_STRING << 8 | desc_index), 0x0409, buf,
                                    sizeof buf, 1000);
    if (r < 0)
        return r;
    if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int di = 0;
    for (int si = 2; si + 1 < buf[0] && di < length - 1; si += 2)
        data[di++] = buf[si + 1] ? '?' : buf[si];
    data[di] = '\0';
    return di;
}
