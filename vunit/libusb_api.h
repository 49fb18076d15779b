/* The stand-in for libusb, one of the unit's two faces: the objects libusb's interface hands to dfu-util, which the
 * core below never sees, and the mark of the entry points the library exports (libusb_api.c, transfers.c). */
#pragma once
#include "vunit_internal.h"

#ifdef _WIN32
#define VU_API __declspec(dllexport)
#else
#define VU_API __attribute__((visibility("default")))
#endif

struct libusb_context
{
    int open_count;
};

struct libusb_device
{
    int refcount;
    struct vu_unit unit;
};

struct libusb_device_handle
{
    struct libusb_device* dev;
    struct vu_session s;
};
