/* USB descriptors of a unit in ROM bootloader DFU mode, in libusb's parsed form and as raw
 * bytes for GET_DESCRIPTOR. */
#include "vunit_internal.h"

#include <stdlib.h>
#include <string.h>

/* Indexed by alternate setting. Entry 0 describes the full flash, 4*16 + 64 + 7*128 = 1024 KiB;
   string_descriptor() falls back to it only when vu_flash_layout() gives no text. */
const char* const vu_alt_names[VU_ALT_COUNT] = {
    "@Internal Flash  /0x08000000/04*016Kg,01*064Kg,07*128Kg",
    "@Option Bytes  /0x1FFFC000/01*016 e",
    "@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
    "@Device Feature/0xFFFF0000/01*004 e",
};

/* as the part's ROM bootloader names itself (two blanks in the product string) */
static const char manufacturer[] = "STMicroelectronics";
static const char product[] = "STM32  BOOTLOADER";

/* DFU functional descriptor: can download, can upload, will detach (the unit resets after
 * a leave request, so it is not manifestation tolerant), detach timeout 255 ms, transfer size
 * 2048, DfuSe version 1.1a */
static const uint8_t functional[9] = {9,    0x21, 0x0B, 0xFF, 0x00, VU_TRANSFER_SIZE & 0xFF, VU_TRANSFER_SIZE >> 8,
                                      0x1A, 0x01};

/* Configuration header, one interface descriptor per alternate setting and the functional
   descriptor: 9 + 4*9 + 9 = 54 bytes with four settings. It has to equal what raw_config() writes,
   since a host reads the whole set by this length. */
#define CONFIG_TOTAL (9 + VU_ALT_COUNT * 9 + 9)

/* Source of both forms: vu_standard_request() serialises the struct filled here, so a changed
   field reaches the raw bytes too. Fields not set below stay 0 through the memset. */
void vu_device_descriptor(const struct vu_unit* unit, struct libusb_device_descriptor* d)
{
    memset(d, 0, sizeof *d);
    d->bLength = LIBUSB_DT_DEVICE_SIZE;
    d->bDescriptorType = LIBUSB_DT_DEVICE;
    d->bcdUSB = VU_BCD_USB;
    d->bDeviceClass = 0;
    d->bMaxPacketSize0 = 64;
    d->idVendor = VU_VENDOR;
    d->idProduct = VU_PRODUCT;
    d->bcdDevice = VU_BCD_DEVICE;
    d->iManufacturer = VU_STR_MANUFACTURER;
    d->iProduct = VU_STR_PRODUCT;
    /* Index 0 tells the host there is no serial string; string_descriptor() likewise refuses
       VU_STR_SERIAL while the serial is empty. */
    d->iSerialNumber = unit->serial[0] ? VU_STR_SERIAL : 0;
    d->bNumConfigurations = 1;
}

/* Fills one alternate setting of interface 0. It has no endpoints because DFU runs over the
   control pipe alone, and class 0xFE, subclass 1, protocol 2 mark DFU mode. raw_config() repeats
   these values by hand, so change both together. */
static void fill_altsetting(struct libusb_interface_descriptor* a, int alt)
{
    memset(a, 0, sizeof *a);
    a->bLength = LIBUSB_DT_INTERFACE_SIZE;
    a->bDescriptorType = LIBUSB_DT_INTERFACE;
    a->bInterfaceNumber = 0;
    a->bAlternateSetting = (uint8_t)alt;
    a->bNumEndpoints = 0;
    a->bInterfaceClass = 0xFE;
    a->bInterfaceSubClass = 1;
    a->bInterfaceProtocol = 2;
    a->iInterface = (uint8_t)(VU_STR_ALT0 + alt);
}

/* One allocation holds everything, so libusb_free_config_descriptor is a single free. */
struct config_block
{
    struct libusb_config_descriptor config;
    struct libusb_interface interface;
    struct libusb_interface_descriptor alts[VU_ALT_COUNT];
    unsigned char extra[sizeof functional];
};

/* On success the caller owns the block and releases it with one free; on LIBUSB_ERROR_NO_MEM
   *config is left untouched. */
int vu_config_descriptor(struct libusb_config_descriptor** config)
{
    struct config_block* b = calloc(1, sizeof *b);
    if (!b)
        return LIBUSB_ERROR_NO_MEM;
    for (int i = 0; i < VU_ALT_COUNT; ++i)
        fill_altsetting(&b->alts[i], i);
    /* the functional descriptor follows the last interface descriptor on the wire, so the
     * parser hands it out as that alternate setting's extra bytes */
    memcpy(b->extra, functional, sizeof functional);
    /* This and the pointers set below lead into the same block, so a plain copy of the struct
       would still depend on the original allocation. */
    b->alts[VU_ALT_COUNT - 1].extra = b->extra;
    b->alts[VU_ALT_COUNT - 1].extra_length = (int)sizeof functional;
    b->interface.altsetting = b->alts;
    b->interface.num_altsetting = VU_ALT_COUNT;
    struct libusb_config_descriptor* c = &b->config;
    c->bLength = LIBUSB_DT_CONFIG_SIZE;
    c->bDescriptorType = LIBUSB_DT_CONFIG;
    c->wTotalLength = CONFIG_TOTAL;
    c->bNumInterfaces = 1;
    c->bConfigurationValue = 1;
    c->iConfiguration = 0;
    /* Bit 6 says self-powered and bit 5, remote wake-up, is clear, which has to agree with the
       GET_STATUS answer. MaxPower counts in 2 mA units, so 50 is 100 mA. */
    c->bmAttributes = 0xC0;
    c->MaxPower = 50;
    c->interface = &b->interface;
    c->extra = NULL;
    c->extra_length = 0;
    *config = c; /* first member: the block's address */
    return 0;
}

/* Wire form of what vu_config_descriptor() builds, in the order header, alternate settings,
   functional descriptor. out needs room for CONFIG_TOTAL bytes, and the return value is the number
   written. */
static int raw_config(unsigned char* out)
{
    unsigned char* p = out;
    const unsigned char head[9] = {9, LIBUSB_DT_CONFIG, CONFIG_TOTAL & 0xFF, CONFIG_TOTAL >> 8, 1, 1, 0, 0xC0, 50};
    memcpy(p, head, 9);
    p += 9;
    for (int i = 0; i < VU_ALT_COUNT; ++i) {
        const unsigned char alt[9] = {
            9, LIBUSB_DT_INTERFACE, 0, (unsigned char)i, 0, 0xFE, 1, 2, (unsigned char)(VU_STR_ALT0 + i)};
        memcpy(p, alt, 9);
        p += 9;
    }
    memcpy(p, functional, sizeof functional);
    p += sizeof functional;
    return (int)(p - out);
}

/* One code point from UTF-8; a byte that starts no valid sequence is U+FFFD. */
static uint32_t next_code_point(const unsigned char** p)
{
    const unsigned char* s = *p;
    uint32_t cp;
    int extra;
    if (s[0] < 0x80) {
        *p = s + 1;
        return s[0];
    } else if (s[0] >= 0xC2 && s[0] <= 0xDF) {
        /* Lead bytes 0xC0 and 0xC1 are left out above because they could only start overlong
           forms, so a two-byte sequence needs no shortest-form test later. */
        cp = s[0] & 0x1F;
        extra = 1;
    } else if (s[0] >= 0xE0 && s[0] <= 0xEF) {
        cp = s[0] & 0x0F;
        extra = 2;
    } else if (s[0] >= 0xF0 && s[0] <= 0xF4) {
        cp = s[0] & 0x07;
        extra = 3;
    } else {
        *p = s + 1;
        return 0xFFFD;
    }
    for (int i = 1; i <= extra; ++i) {
        /* The terminating zero is no continuation byte either, so a sequence cut off by the end of
           the text stops here without reading past it. Only the lead byte is consumed; the bytes
           after it are decoded afresh. */
        if ((s[i] & 0xC0) != 0x80) {
            *p = s + 1;
            return 0xFFFD;
        }
        /* Each continuation byte adds six bits: E2 82 AC gives 0x2, then 0x82, then 0x20AC. */
        cp = cp << 6 | (s[i] & 0x3F);
    }
    *p = s + 1 + extra;
    /* Refuses overlong forms: E0 80 80 decodes to 0 but takes three bytes. The whole sequence is
       already consumed, so it yields a single U+FFFD, as do surrogates and values above 0x10FFFF. */
    int shortest = (extra == 2 && cp >= 0x800) || (extra == 3 && cp >= 0x10000) || extra == 1;
    if (!shortest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0xFFFD;
    return cp;
}

/* The text as a string descriptor: UTF-16LE, at most VU_SERIAL_MAX code units */
static int utf16_descriptor(const char* text, unsigned char* out)
{
    const unsigned char* p = (const unsigned char*)text;
    int units = 0;
    while (*p) {
        uint32_t cp = next_code_point(&p);
        uint16_t u[2];
        int n = 1;
        if (cp >= 0x10000) {
            /* Surrogate pair: U+1F600 less 0x10000 is 0xF600, which splits into D83D and DE00. */
            u[0] = (uint16_t)(0xD800 + ((cp - 0x10000) >> 10));
            u[1] = (uint16_t)(0xDC00 + ((cp - 0x10000) & 0x3FF));
            n = 2;
        } else {
            u[0] = (uint16_t)cp;
        }
        /* Checked for the whole character, so a surrogate pair is never cut in half at the limit. */
        if (units + n > VU_SERIAL_MAX)
            break;
        for (int i = 0; i < n; ++i, ++units) {
            out[2 + 2 * units] = (unsigned char)(u[i] & 0xFF);
            out[3 + 2 * units] = (unsigned char)(u[i] >> 8);
        }
    }
    /* The length field is a single byte, so VU_SERIAL_MAX may not exceed 126 (2 + 2*126 = 254). */
    out[0] = (unsigned char)(2 + 2 * units);
    out[1] = LIBUSB_DT_STRING;
    return 2 + 2 * units;
}

static int string_descriptor(const struct vu_session* h, uint8_t index, unsigned char* out)
{
    const char* text = NULL;
    char layout[96];
    if (index == 0) {
        out[0] = 4;
        out[1] = LIBUSB_DT_STRING;
        out[2] = 0x09;
        out[3] = 0x04;
        return 4;
    }
    if (index == VU_STR_MANUFACTURER)
        text = manufacturer;
    else if (index == VU_STR_PRODUCT)
        text = product;
    else if (index == VU_STR_SERIAL && h->unit.serial[0])
        text = h->unit.serial;
    else if (index == VU_STR_ALT0 && vu_flash_layout((uint32_t)h->flash_size, layout, sizeof layout) > 0)
        text = layout; /* the layout names the sectors this unit's flash has */
    else if (index >= VU_STR_ALT0 && index < VU_STR_ALT0 + VU_ALT_COUNT)
        text = vu_alt_names[index - VU_STR_ALT0];
    if (!text)
        return -1;
    return utf16_descriptor(text, out);
}

int vu_standard_request(struct vu_session* h, uint8_t request_type, uint8_t request, uint16_t value, uint16_t index,
                        unsigned char* data, uint16_t length)
{
    unsigned char buf[256];
    int n = -1;
    if ((request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN && request == LIBUSB_REQUEST_GET_DESCRIPTOR) {
        uint8_t type = (uint8_t)(value >> 8), di = (uint8_t)(value & 0xFF);
        if (type == LIBUSB_DT_DEVICE) {
            struct libusb_device_descriptor d;
            vu_device_descriptor(&h->unit, &d);
            const unsigned char raw[18] = {
                d.bLength,          d.bDescriptorType, d.bcdUSB & 0xFF,     d.bcdUSB >> 8,     d.bDeviceClass,
                d.bDeviceSubClass,  d.bDeviceProtocol, d.bMaxPacketSize0,   d.idVendor & 0xFF, d.idVendor >> 8,
                d.idProduct & 0xFF, d.idProduct >> 8,  d.bcdDevice & 0xFF,  d.bcdDevice >> 8,  d.iManufacturer,
                d.iProduct,         d.iSerialNumber,   d.bNumConfigurations};
            memcpy(buf, raw, sizeof raw);
            n = (int)sizeof raw;
        } else if (type == LIBUSB_DT_CONFIG && di == 0) {
            n = raw_config(buf);
        } else if (type == LIBUSB_DT_STRING) {
            n = string_descriptor(h, di, buf);
        } else if (type == 0x21) {
            memcpy(buf, functional, sizeof functional);
            n = (int)sizeof functional;
        }
    } else if ((request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_IN &&
               request == LIBUSB_REQUEST_GET_STATUS) {
        /* the device is self-powered (as its configuration says) and cannot wake the host; the
         * interface has no status bits, the default pipe is never halted; there is nothing else */
        int recipient = request_type & 0x1F;
        if ((recipient == LIBUSB_RECIPIENT_DEVICE && index == 0) ||
            (recipient == LIBUSB_RECIPIENT_INTERFACE && index == 0) ||
            (recipient == LIBUSB_RECIPIENT_ENDPOINT && (index & ~LIBUSB_ENDPOINT_DIR_MASK) == 0)) {
            buf[0] = recipient == LIBUSB_RECIPIENT_DEVICE ? 0x01 : 0x00;
            buf[1] = 0;
            n = 2;
        }
    } else if ((request_type & LIBUSB_ENDPOINT_DIR_MASK) == LIBUSB_ENDPOINT_OUT &&
               (request == LIBUSB_REQUEST_SET_CONFIGURATION || request == LIBUSB_REQUEST_SET_INTERFACE ||
                request == LIBUSB_REQUEST_CLEAR_FEATURE)) {
        if (request == LIBUSB_REQUEST_SET_INTERFACE && index == 0 && value < VU_ALT_COUNT)
            h->alt = (uint8_t)value;
        return 0;
    }
    if (n < 0)
        return LIBUSB_ERROR_PIPE;
    if (n > length)
        n = length;
    if (n > 0)
        memcpy(data, buf, (size_t)n);
    return n;
}
