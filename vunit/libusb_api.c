/* The libusb-1.0 entry points that dfu-util calls, answered by the units of the state directory. */
#define _GNU_SOURCE
#include "libusb_api.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* Static storage, so it must not reach free; libusb_exit compares against its address for that
   reason. */
static struct libusb_context default_context;

/* A null ctx is libusb's way of asking for the default context: nothing is allocated then and the
   call just succeeds. Otherwise the caller owns a zeroed heap block that libusb_exit gives back. */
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
    /* Only a context from libusb_init is heap memory. Null stands for the default context and
       leaves nothing to free. */
    if (ctx && ctx != &default_context)
        free(ctx);
}

VU_API int libusb_set_option(libusb_context* ctx, enum libusb_option option, ...)
{
    (void)ctx;
    (void)option;
    /* Every option is accepted and dropped; the variadic arguments are not read, so their types do
       not matter here. */
    return LIBUSB_SUCCESS;
}

VU_API void libusb_set_debug(libusb_context* ctx, int level)
{
    (void)ctx;
    (void)level;
}

VU_API const struct libusb_version* libusb_get_version(void)
{
    /* Static, so the returned pointer stays valid for the life of the process and the caller must
       not free it. */
    static const struct libusb_version version = {1, 0, 26, 11724, "", "http://libusb.info"};
    return &version;
}

VU_API const char* libusb_error_name(int code)
{
    switch (code) {
    /* Zero is both the success code and libusb's completed transfer status, hence the double name. */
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
    /* Positive values and unlisted negative ones end here, so the result can be printed without a
       null check. */
    default:
        return "**UNKNOWN**";
    }
}

/* Scans the units afresh on each call and builds a null-terminated array of newly allocated
   devices, each with one reference owned by the list. The return value is the number of devices
   without the terminator; on failure *list is left untouched. The caller gives the array back
   through libusb_free_device_list. */
VU_API ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
    (void)ctx;
    /* A scratch array for the scan. It is released on every path out of the function, as each
       device gets its own copy of its entry. */
    struct vu_unit* units = calloc(VU_MAX_UNITS, sizeof *units);
    if (!units)
        return LIBUSB_ERROR_NO_MEM;
    int count = vu_scan_units(units, VU_MAX_UNITS);
    /* One slot more than the units found: calloc leaves it null, and that null is what ends the
       loops in libusb_free_device_list and libusb_open_device_with_vid_pid. With no units the list
       is still a valid array holding just the terminator. */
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
            /* Undoes the devices made so far. If the allocation fails at i = 2, the loop frees
               out[1] and out[0]; the decrement in the condition skips the failed slot. */
            while (i-- > 0)
                free(out[i]);
            free(out);
            free(units);
            return LIBUSB_ERROR_NO_MEM;
        }
        /* This reference belongs to the list; libusb_free_device_list drops it when asked to
           unref. */
        out[i]->refcount = 1;
        /* A struct copy, taken before units is freed. With three units, out[0] gets units[2] and
           out[2] gets units[0]. */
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

/* Frees the device when the last reference goes, so dev must not be used after the caller gives up
   its own reference. Null is ignored. */
VU_API void libusb_unref_device(libusb_device* dev)
{
    if (dev && --dev->refcount == 0)
        free(dev);
}

/* Frees the array and, if unref_devices is nonzero, drops the list's reference on each device. A
   device that is still open survives this, because libusb_open took a reference of its own.
   Passing zero leaves the list's references with the caller. */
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
    /* Filled from the device's copy of the unit, so no open handle is needed. */
    vu_device_descriptor(&dev->unit, desc);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_get_config_descriptor(libusb_device* dev, uint8_t config_index,
                                        struct libusb_config_descriptor** config)
{
    (void)dev;
    /* The unit has a single configuration, at index 0. Index 0 is its position, whereas
       libusb_get_configuration reports its value, 1. */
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
    /* A single free, so vu_config_descriptor has to hand out heap memory with nothing nested that
       needs its own release. */
    free(config);
}

VU_API uint8_t libusb_get_bus_number(libusb_device* dev)
{
    (void)dev;
    /* All units sit on one bus, so the device address is what tells them apart in a bus and
       address pair. */
    return 1;
}

VU_API uint8_t libusb_get_device_address(libusb_device* dev)
{
    return dev->unit.devnum;
}

/* The path from the root hub is one port long, which matches libusb_get_parent returning null. The
   result is the number of entries written, so a buffer without room for one entry gets the
   overflow error. */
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

/* Whether a session of another program holds the unit's claim: the lock is tried and let go at once. */
static int claim_held_elsewhere(const char* dir)
{
    /* The file is created if absent, so a unit that has not been claimed before can be probed too. */
    int fd = vu_open_in(dir, ".claim", O_RDWR | O_CREAT);
    int held = fd >= 0 ? vu_lock_exclusive(fd) : 0;
    /* Closing the descriptor also lets go of a lock that the probe has just won; otherwise the
       probe itself would block the next claim. */
    if (fd >= 0)
        close(fd);
    /* Only a positive result counts as held. If the file cannot be opened or the lock call gives a
       negative result, the unit is treated as free and the open goes ahead. */
    return held > 0;
}

/* Opens a session on the unit, then applies the faults that the session carries. *handle is
   written only on success, and the handle then holds a reference on dev until libusb_close. */
VU_API int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    libusb_device_handle* h = calloc(1, sizeof *h);
    if (!h)
        return LIBUSB_ERROR_NO_MEM;
    /* The session must be opened first, because the fault flags tested below are read from it. */
    int r = vu_session_open(&h->s, &dev->unit);
    /* what the host's access to the device decides: the node's mode (udev's rule), on Windows the driver bound */
    if (r == LIBUSB_SUCCESS && (h->s.faults.access_denied || h->s.faults.no_driver)) {
        /* If both faults are set, the access error wins. */
        r = h->s.faults.access_denied ? LIBUSB_ERROR_ACCESS : LIBUSB_ERROR_NOT_SUPPORTED;
        vu_session_close(&h->s);
    }
    /* WinUSB lets one program at a time open a device: whoever holds the claim holds the unit */
    if (r == LIBUSB_SUCCESS && h->s.faults.open_exclusive && claim_held_elsewhere(dev->unit.dir)) {
        /* Reported as an access error, not as busy: the refusal comes at open, before any
           interface is claimed. */
        r = LIBUSB_ERROR_ACCESS;
        vu_session_close(&h->s);
    }
    if (r != LIBUSB_SUCCESS) {
        /* The session is already closed here, or did not open, so only the handle's memory is left
           to release. */
        free(h);
        return r;
    }
    /* Keeps dev alive after the caller frees the device list; libusb_close drops this reference. */
    h->dev = libusb_ref_device(dev);
    *handle = h;
    return LIBUSB_SUCCESS;
}

/* Opens the first unit in list order whose vendor and product ids match. Null covers a failed
   listing, no match and a failed open alike, so the caller cannot tell the reason. */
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
            /* The search ends at the first match even if opening it failed; a second unit with the
               same ids is not tried. */
            break;
        }
    }
    /* Dropping the list's references is fine with a handle open, since the handle has its own
       reference on its device. */
    libusb_free_device_list(list, 1);
    return handle;
}

VU_API libusb_device* libusb_get_device(libusb_device_handle* h)
{
    /* No reference is added: the pointer is good while the handle is open, and a caller that wants
       it longer must call libusb_ref_device. */
    return h->dev;
}

VU_API int libusb_wrap_sys_device(libusb_context* ctx, intptr_t sys_dev, libusb_device_handle** handle)
{
    (void)ctx;
    (void)sys_dev;
    (void)handle;
    return LIBUSB_ERROR_NOT_SUPPORTED; /* the units have no device nodes to wrap */
}

VU_API void libusb_close(libusb_device_handle* h)
{
    if (!h)
        return;
    /* The session was opened on the unit inside the device, so it is closed before the device
       reference is dropped. The handle goes last because h->dev is read from it. */
    vu_session_close(&h->s);
    libusb_unref_device(h->dev);
    free(h);
}

static int unit_left(libusb_device_handle* h)
{
    /* Nonzero once the unit is gone from the bus as far as this session is concerned. Callers test
       it to answer with a device error instead of a normal result. */
    return vu_session_left(&h->s);
}

#define VU_MAX_INTERFACES 32 /* USB_MAXINTERFACES in libusb */

/* The interface is the unit's to one program at a time, across processes as the kernel
 * keeps it: an advisory lock on a file of the unit, released when the handle closes or the
 * process ends. */
VU_API int libusb_claim_interface(libusb_device_handle* h, int interface_number)
{
    /* Numbers outside 0 to 31 are invalid as such, while 1 to 31 are legal numbers that the unit
       lacks: 32 gives the invalid parameter error, 5 gives not found. */
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* Claiming again on the same handle succeeds without touching the lock. This comes before the
       check for a departed unit, so a repeated claim succeeds even after the unit has left. */
    if (h->s.claimed && interface_number == 0)
        return LIBUSB_SUCCESS;
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (interface_number != 0)
        return LIBUSB_ERROR_NOT_FOUND;
    return vu_session_claim(&h->s);
}

VU_API int libusb_release_interface(libusb_device_handle* h, int interface_number)
{
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (interface_number != 0 || !h->s.claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    /* The claim is given up whether or not the unit is still there; a departed unit changes just
       the return code. Its state is sampled before the lock is released. */
    h->s.claimed = 0;
    int left = unit_left(h);
    vu_release_claim(&h->s);
    return left ? LIBUSB_ERROR_NO_DEVICE : LIBUSB_SUCCESS;
}

VU_API int libusb_set_interface_alt_setting(libusb_device_handle* h, int interface_number, int alternate_setting)
{
    if (interface_number < 0 || interface_number >= VU_MAX_INTERFACES)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* The alternate setting can be chosen only while this handle holds the claim on interface 0. */
    if (interface_number != 0 || !h->s.claimed)
        return LIBUSB_ERROR_NOT_FOUND;
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    if (alternate_setting < 0 || alternate_setting >= VU_ALT_COUNT)
        return LIBUSB_ERROR_NOT_FOUND;
    /* Stored only after all checks pass, so a refused call leaves the previous setting in force. */
    h->s.alt = (uint8_t)alternate_setting;
    return LIBUSB_SUCCESS;
}

VU_API int libusb_reset_device(libusb_device_handle* h)
{
    /* a bus reset re-enumerates the bootloader at the same address (its boot pins still
     * select it), which comes back in dfuIDLE */
    if (unit_left(h))
        return LIBUSB_ERROR_NOT_FOUND;
    vu_dfu_reset(&h->s);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_clear_halt(libusb_device_handle* h, unsigned char endpoint)
{
    (void)endpoint;
    /* There is no endpoint to clear, so a present unit answers not found for any endpoint number. */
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
    /* As in libusb, the configuration cannot be changed while an interface is claimed; release it
       first. */
    if (h->s.claimed)
        return LIBUSB_ERROR_BUSY;
    /* 1 is the value libusb_get_configuration reports, and -1 is libusb's request for the
       unconfigured state. Both are accepted without recording anything, so the reported
       configuration remains 1. */
    return configuration == 1 || configuration == -1 ? LIBUSB_SUCCESS : LIBUSB_ERROR_NOT_FOUND;
}

/* No kernel driver binds to the DFU interface */
VU_API int libusb_kernel_driver_active(libusb_device_handle* h, int interface_number)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    /* Zero here means that no driver is active, not a failure to look. */
    return interface_number == 0 ? 0 : LIBUSB_ERROR_NOT_FOUND;
}

VU_API int libusb_detach_kernel_driver(libusb_device_handle* h, int interface_number)
{
    if (unit_left(h))
        return LIBUSB_ERROR_NO_DEVICE;
    (void)interface_number;
    /* With no driver bound there is nothing to detach; libusb documents this code for that case.
       Attaching goes through the same path. */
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
    /* Cleared before the result is decided, so a caller that reads the count after an error sees
       zero. The pointer may be null. */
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
    /* All requests on the default pipe go through the session. The result is a negative libusb
       error or the number of bytes transferred, which libusb_get_string_descriptor_ascii relies
       on. */
    return vu_session_control(&h->s, request_type, request, value, index, data, length, timeout);
}

VU_API int libusb_get_string_descriptor_ascii(libusb_device_handle* h, uint8_t desc_index, unsigned char* data,
                                              int length)
{
    /* A descriptor's length field is one byte, so 255 bytes hold the longest one. */
    unsigned char buf[255];
    /* Index 0 is the language table, not a string, and the output needs room for at least the
       terminator. */
    if (desc_index == 0 || length <= 0)
        return LIBUSB_ERROR_INVALID_PARAM;
    /* as libusb: the first language the unit offers, then the string in it */
    int r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                    (uint16_t)(LIBUSB_DT_STRING << 8), 0, buf, 4, 1000);
    if (r < 0)
        return r;
    /* The first four bytes are length, type and one language id; anything shorter offers no
       language to ask for. */
    if (r != 4 || buf[0] < 4 || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    /* Little-endian on the wire: bytes 09 04 give 0x0409, US English. */
    uint16_t langid = (uint16_t)(buf[2] | buf[3] << 8);
    /* The descriptor type goes in the high byte of the value and the index in the low one, so
       string 2 is requested as 0x0302. */
    r = libusb_control_transfer(h, LIBUSB_ENDPOINT_IN, LIBUSB_REQUEST_GET_DESCRIPTOR,
                                (uint16_t)(LIBUSB_DT_STRING << 8 | desc_index), langid, buf, sizeof buf, 1000);
    if (r < 0)
        return r;
    /* The descriptor may not claim more bytes than arrived, or the loop below would read stale
       bytes left in buf. */
    if (r < 2 || buf[0] > r || buf[1] != LIBUSB_DT_STRING)
        return LIBUSB_ERROR_IO;
    int di = 0;
    /* Text starts after the two header bytes, two bytes per UTF-16 unit. A length of 10 gives si =
       2, 4, 6, 8, so four characters; an odd last byte is skipped. Stopping at length - 1 keeps
       room for the terminator, so longer strings are cut short. */
    for (int si = 2; si + 1 < buf[0] && di < length - 1; si += 2) {
        uint16_t unit = (uint16_t)(buf[si] | buf[si + 1] << 8);
        /* The replacement is per UTF-16 unit, so a character stored as a surrogate pair becomes
           two question marks. */
        data[di++] = unit < 0x80 ? (unsigned char)unit : '?'; /* non-ASCII */
    }
    data[di] = '\0';
    /* The count leaves out the terminator; a length of 1 gives an empty string and 0. */
    return di;
}

/* Readable text for the same codes that libusb_error_name turns into symbolic names. The strings
   are literals and must not be freed. */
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
    /* Only the first two letters decide, in either case: "en_US" and "EN" succeed, "de" is well
       formed but not found, and "eng" has already failed above because its third character is no
       separator. */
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
    /* *out is not written, so the caller must go by the return code before using it. */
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
    /* The getter above sets its result to null, and free accepts null, so callers can release
       unconditionally. */
    free(d);
}
