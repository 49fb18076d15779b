/* vunit-usbip STATE_DIR UNIT PORT: the unit as a USB device on the kernel's virtual host controller (vhci-hcd), through
 * the USB/IP protocol over a socket the kernel is given. The kernel enumerates it as it does hardware: a device node,
 * udev, hotplug, a new device number after every re-enumeration. Every request goes to the same session as the stand-in
 * for libusb answers through, so both faces are one unit.
 *
 * Leaving DFU mode, an unplug (fault-vanish-*, or absent-until written by hand) and a reset take the device off the
 * bus; it is plugged in again once absent-until has passed or, when it holds "never", once the file is removed. Each
 * run of a host program begins with SET_INTERFACE: the unit reads its files again there (faults, timing, its state
 * between runs), as the stand-in does when a run opens it, so that the counters of the faults count per run. */
#define _GNU_SOURCE
#include "vunit_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

enum { CMD_SUBMIT = 1, CMD_UNLINK = 2, RET_SUBMIT = 3, RET_UNLINK = 4 };
enum { DIR_OUT = 0, DIR_IN = 1 };
#define HEADER_SIZE 48
#define SPEED_FULL 2 /* enum usb_device_speed: the bootloader's full-speed port */
#define VHCI_ATTACH "/sys/devices/platform/vhci_hcd.0/attach"
#define READY_DIR "/run/vunit-usbip"

/* How often an idle unit looks at its files (unplugged by hand, back from its application) */
#define IDLE_POLL_MS 10
/* The kernel frees a port some time after its device left; a new attach waits for it this long at most */
#define ATTACH_LIMIT_MS 5000
/* The kernel enumerates an attached device within this limit, or the unit is reported as not enumerated; it takes a
 * device that left off its port within the same limit */
#define ENUMERATE_LIMIT_MS 20000

static const char* program = "vunit-usbip";

static uint32_t be32(const unsigned char* p)
{
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static void put_be32(unsigned char* p, uint32_t v)
{
    p[0] = (unsigned char)(v >> 24);
    p[1] = (unsigned char)(v >> 16);
    p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

static int read_all(int fd, unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = read(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

static int write_all(int fd, const unsigned char* buf, size_t len)
{
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, buf + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return -1;
        done += (size_t)n;
    }
    return 0;
}

/* The kernel's status of a transfer for what the session answered */
static int32_t urb_status(int r)
{
    switch (r) {
    case LIBUSB_ERROR_PIPE:
        return -EPIPE; /* a stall */
    case LIBUSB_ERROR_TIMEOUT:
        return -ETIMEDOUT;
    case LIBUSB_ERROR_OVERFLOW:
        return -EOVERFLOW;
    default:
        return -EPROTO;
    }
}

static void mark(int port, const char* what)
{
    char path[64];
    mkdir(READY_DIR, 0755);
    snprintf(path, sizeof path, READY_DIR "/%d.%s", port, what);
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0)
        close(fd);
}

/* Plugs the device into the port: the kernel takes one end of a socket pair and speaks USB/IP over it */
static int attach(int port, uint32_t devid)
{
    int64_t limit = vu_now_ms() + ATTACH_LIMIT_MS;
    for (;;) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
            return -1;
        char text[64];
        int n = snprintf(text, sizeof text, "%d %d %u %d", port, sv[0], devid, SPEED_FULL);
        int fd = open(VHCI_ATTACH, O_WRONLY | O_CLOEXEC);
        int ok = fd >= 0 && write(fd, text, (size_t)n) == n;
        int err = errno;
        if (fd >= 0)
            close(fd);
        close(sv[0]);
        if (ok)
            return sv[1];
        close(sv[1]);
        if (err != EBUSY || vu_now_ms() >= limit) {
            fprintf(stderr, "%s: cannot attach to port %d: %s\n", program, port, strerror(err));
            return -1;
        }
        vu_sleep_ms(IDLE_POLL_MS);
    }
}

/* Whether the kernel has enumerated the device on the port: its device number is in sysfs */
static int enumerated(int port)
{
    char path[96];
    snprintf(path, sizeof path, "/sys/bus/usb/devices/1-%d/devnum", port + 1);
    return access(path, F_OK) == 0;
}

/* Waits until the kernel has taken the device that left off the port. The virtual host controller keeps the port
 * enabled across a disconnect: a device attached again before the hub's thread has seen the old one go (that thread
 * is slow on a loaded machine, several units leaving at once) would be taken for the old device still there, with its
 * old device number, where a part that left the bus is always a new device to the host. */
static void wait_until_taken_off(int port)
{
    int64_t limit = vu_now_ms() + ENUMERATE_LIMIT_MS;
    while (enumerated(port) && vu_now_ms() < limit)
        vu_sleep_ms(IDLE_POLL_MS);
}

struct device
{
    struct vu_session s;
    struct vu_unit unit;
    int sock;
    int port;
    int64_t announce_by; /* until the first enumeration is announced: its limit; 0 after */
    unsigned char data[65536];
};

/* A run of a host program begins: the unit's files are read again as a run over the stand-in reads them at open */
static int begin_run(struct device* d)
{
    uint8_t alt = d->s.alt;
    vu_session_close(&d->s);
    if (vu_session_open(&d->s, &d->unit) != LIBUSB_SUCCESS)
        return -1;
    d->s.alt = alt;
    return 0;
}

static int reply(struct device* d, const unsigned char* head, int32_t status, uint32_t actual, int in)
{
    unsigned char out[HEADER_SIZE];
    memset(out, 0, sizeof out);
    put_be32(out, RET_SUBMIT);
    memcpy(out + 4, head + 4, 4); /* seqnum */
    put_be32(out + 20, (uint32_t)status);
    put_be32(out + 24, actual);
    if (write_all(d->sock, out, sizeof out) != 0)
        return -1;
    return in && actual > 0 ? write_all(d->sock, d->data, actual) : 0;
}

/* One transfer of the host: 0 answered, -1 the unit is off the bus (or the host let it go) */
static int submit(struct device* d, const unsigned char* head)
{
    uint32_t direction = be32(head + 12), ep = be32(head + 16);
    int32_t length = (int32_t)be32(head + 24);
    const unsigned char* setup = head + 40;
    int in = direction == DIR_IN;
    if (length < 0 || length > (int32_t)sizeof d->data)
        return -1;
    if (!in && length > 0 && read_all(d->sock, d->data, (size_t)length) != 0)
        return -1;
    if (ep != 0)
        return reply(d, head, -EPIPE, 0, in); /* no endpoint but the default pipe */
    uint8_t type = setup[0], request = setup[1];
    uint16_t value = (uint16_t)(setup[2] | setup[3] << 8), index = (uint16_t)(setup[4] | setup[5] << 8);
    uint16_t w_length = (uint16_t)(setup[6] | setup[7] << 8);
    if (w_length > length)
        w_length = (uint16_t)length;
    if (type == LIBUSB_RECIPIENT_INTERFACE && request == LIBUSB_REQUEST_SET_INTERFACE && begin_run(d) != 0)
        return -1;
    /* the host gives up on a transfer by itself: the unit waits out a busy operation, as the part does */
    int r = vu_session_control(&d->s, type, request, value, index, d->data, w_length, 0);
    if (r == LIBUSB_ERROR_NO_DEVICE)
        return -1;
    if (r < 0)
        return reply(d, head, urb_status(r), 0, in);
    if (reply(d, head, 0, in ? (uint32_t)r : (uint32_t)length, in) != 0)
        return -1;
    /* the answer that takes the unit off the bus (leave, reset, vanishing) is the last the host gets */
    return vu_session_left(&d->s) ? -1 : 0;
}

static int unlink_urb(struct device* d, const unsigned char* head)
{
    /* every transfer is answered before the next is read, so the one to unlink has been given back already */
    unsigned char out[HEADER_SIZE];
    memset(out, 0, sizeof out);
    put_be32(out, RET_UNLINK);
    memcpy(out + 4, head + 4, 4);
    return write_all(d->sock, out, sizeof out);
}

/* The first enumeration is announced (READY_DIR/PORT.ready, or .failed past its limit) for whoever waits to use it */
static void announce(struct device* d)
{
    if (d->announce_by == 0)
        return;
    if (enumerated(d->port))
        mark(d->port, "ready");
    else if (vu_now_ms() >= d->announce_by)
        mark(d->port, "failed");
    else
        return;
    d->announce_by = 0;
}

/* Answers the host until the unit leaves the bus or the host lets it go */
static void serve(struct device* d)
{
    unsigned char head[HEADER_SIZE];
    for (;;) {
        announce(d);
        struct pollfd p = {d->sock, POLLIN, 0};
        int n = poll(&p, 1, IDLE_POLL_MS);
        if (n < 0 && errno != EINTR)
            return;
        if (n <= 0) {
            /* a unit whose directory left the state directory is unplugged */
            if (vu_session_left(&d->s) || !vu_file_exists(d->unit.dir, "."))
                return;
            continue;
        }
        if (read_all(d->sock, head, sizeof head) != 0)
            return;
        uint32_t command = be32(head);
        int r = command == CMD_SUBMIT ? submit(d, head) : command == CMD_UNLINK ? unlink_urb(d, head) : -1;
        if (r != 0)
            return;
    }
}

int main(int argc, char** argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s STATE_DIR UNIT PORT\n", program);
        return 64;
    }
    signal(SIGPIPE, SIG_IGN);
    setenv("VUNIT_STATE_DIR", argv[1], 1);
    static struct device d;
    d.port = atoi(argv[3]);
    char dir[VU_PATH_MAX];
    snprintf(dir, sizeof dir, "%s/%s", argv[1], argv[2]);
    int first = 1;
    for (;;) {
        /* away (in its application, unplugged, its directory not yet in the state directory): nothing on the port
         * until it is back. A directory that appears between the reading of its serial and the opening of its flash
         * would make a unit without a serial: there is none to read until the directory is there. */
        if (!vu_file_exists(dir, ".") || vu_load_unit(dir, d.port + 1, &d.unit) != 0 ||
            vu_session_open(&d.s, &d.unit) != LIBUSB_SUCCESS) {
            if (first)
                mark(d.port, "ready");
            first = 0;
            vu_sleep_ms(IDLE_POLL_MS);
            continue;
        }
        d.sock = attach(d.port, (uint32_t)(d.port + 1));
        if (d.sock < 0) {
            mark(d.port, "failed");
            return 1;
        }
        if (first)
            d.announce_by = vu_now_ms() + ENUMERATE_LIMIT_MS;
        first = 0;
        serve(&d);
        /* off the bus: the kernel sees the connection end and the device disconnect */
        close(d.sock);
        vu_session_close(&d.s);
        wait_until_taken_off(d.port);
        /* let go by the host while still in DFU mode (a port reset the unit did not survive): a moment, then back */
        if (!vu_unit_absent(&d.unit))
            vu_sleep_ms(100);
    }
}
