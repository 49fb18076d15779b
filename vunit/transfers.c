/* libusb's asynchronous transfers. The unit answers a control request at once, so a submitted
 * control transfer is done when libusb_submit_transfer returns; its callback runs, as in libusb,
 * from the next libusb_handle_events* call. The unit has no endpoint but the default one, so
 * every other transfer is refused at submission. */
#define _GNU_SOURCE
#include "libusb_api.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

/* What the library keeps of a transfer, just before the caller's part (as libusb does, a
 * transfer is only one that libusb_alloc_transfer made) */
struct vu_transfer
{
    struct vu_transfer* next; /* in the list of transfers done */
    int queued;
    _Alignas(max_align_t) unsigned char transfer[];
};

#define VU_HEADER offsetof(struct vu_transfer, transfer)

static struct vu_transfer* header_of(struct libusb_transfer* t)
{
    return (struct vu_transfer*)(void*)((unsigned char*)t - VU_HEADER);
}

/* Transfers done whose callbacks have not run yet, oldest first (under vu_transfers_lock) */
static struct vu_transfer* done_first;
static struct vu_transfer** done_end = &done_first;

static void unqueue_locked(struct vu_transfer* v)
{
    for (struct vu_transfer** p = &done_first; *p; p = &(*p)->next) {
        if (*p == v) {
            *p = v->next;
            if (done_end == &v->next)
                done_end = p;
            v->next = NULL;
            v->queued = 0;
            return;
        }
    }
}

VU_API struct libusb_transfer* libusb_alloc_transfer(int iso_packets)
{
    if (iso_packets < 0)
        return NULL;
    struct vu_transfer* v = calloc(1, VU_HEADER + sizeof(struct libusb_transfer) +
                                          (size_t)iso_packets * sizeof(struct libusb_iso_packet_descriptor));
    return v ? (struct libusb_transfer*)(void*)v->transfer : NULL;
}

VU_API void libusb_free_transfer(struct libusb_transfer* transfer)
{
    if (!transfer)
        return;
    struct vu_transfer* v = header_of(transfer);
    vu_transfers_lock();
    if (v->queued)
        unqueue_locked(v);
    vu_transfers_unlock();
    if (transfer->flags & LIBUSB_TRANSFER_FREE_BUFFER)
        free(transfer->buffer);
    free(v);
}

static enum libusb_transfer_status transfer_status(int r)
{
    switch (r) {
    case LIBUSB_ERROR_PIPE:
        return LIBUSB_TRANSFER_STALL;
    case LIBUSB_ERROR_TIMEOUT:
        return LIBUSB_TRANSFER_TIMED_OUT;
    case LIBUSB_ERROR_NO_DEVICE:
        return LIBUSB_TRANSFER_NO_DEVICE;
    case LIBUSB_ERROR_OVERFLOW:
        return LIBUSB_TRANSFER_OVERFLOW;
    default:
        return r < 0 ? LIBUSB_TRANSFER_ERROR : LIBUSB_TRANSFER_COMPLETED;
    }
}

VU_API int libusb_submit_transfer(struct libusb_transfer* transfer)
{
    if (!transfer || !transfer->dev_handle)
        return LIBUSB_ERROR_INVALID_PARAM;
    if (transfer->type != LIBUSB_TRANSFER_TYPE_CONTROL) {
        int transferred;
        return libusb_bulk_transfer(transfer->dev_handle, transfer->endpoint, NULL, 0, &transferred, 0);
    }
    struct vu_transfer* v = header_of(transfer);
    vu_transfers_lock();
    int busy = v->queued;
    vu_transfers_unlock();
    if (busy)
        return LIBUSB_ERROR_BUSY;
    if (transfer->length < (int)LIBUSB_CONTROL_SETUP_SIZE || !transfer->buffer)
        return LIBUSB_ERROR_INVALID_PARAM;
    const unsigned char* setup = transfer->buffer;
    uint16_t w_length = (uint16_t)(setup[6] | setup[7] << 8);
    if (transfer->length < (int)LIBUSB_CONTROL_SETUP_SIZE + w_length)
        return LIBUSB_ERROR_INVALID_PARAM;
    int r = libusb_control_transfer(transfer->dev_handle, setup[0], setup[1], (uint16_t)(setup[2] | setup[3] << 8),
                                    (uint16_t)(setup[4] | setup[5] << 8), transfer->buffer + LIBUSB_CONTROL_SETUP_SIZE,
                                    w_length, transfer->timeout);
    if (r == LIBUSB_ERROR_NO_DEVICE || r == LIBUSB_ERROR_INVALID_PARAM)
        return r; /* a handle of a device that has gone takes no transfers */
    transfer->status = transfer_status(r);
    transfer->actual_length = r > 0 ? r : 0;
    vu_transfers_lock();
    v->queued = 1;
    *done_end = v;
    done_end = &v->next;
    vu_transfers_unlock();
    return LIBUSB_SUCCESS;
}

/* Every transfer the unit takes is done by the time it is submitted: there is nothing in
 * flight to cancel */
VU_API int libusb_cancel_transfer(struct libusb_transfer* transfer)
{
    (void)transfer;
    return LIBUSB_ERROR_NOT_FOUND;
}

/* Runs the callbacks of the transfers done; with none, waits the time-out, since no event can
 * come from a unit that has nothing in flight. */
static int handle_events(const struct timeval* tv, int* completed)
{
    int ran = 0;
    for (;;) {
        if (completed && *completed)
            return LIBUSB_SUCCESS;
        vu_transfers_lock();
        struct vu_transfer* v = done_first;
        if (v)
            unqueue_locked(v);
        vu_transfers_unlock();
        if (!v)
            break;
        struct libusb_transfer* t = (struct libusb_transfer*)(void*)v->transfer;
        ran = 1;
        int free_it = (t->flags & LIBUSB_TRANSFER_FREE_TRANSFER) != 0;
        if (t->callback)
            t->callback(t);
        if (free_it)
            libusb_free_transfer(t);
    }
    if (!ran && tv)
        vu_sleep_ms((int64_t)tv->tv_sec * 1000 + tv->tv_usec / 1000);
    return LIBUSB_SUCCESS;
}

VU_API int libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv, int* completed)
{
    (void)ctx;
    if (tv && (tv->tv_sec < 0 || tv->tv_usec < 0))
        return LIBUSB_ERROR_INVALID_PARAM;
    return handle_events(tv, completed);
}

VU_API int libusb_handle_events_timeout(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, NULL);
}

VU_API int libusb_handle_events_completed(libusb_context* ctx, int* completed)
{
    struct timeval tv = {60, 0}; /* libusb waits a minute at a time */
    return libusb_handle_events_timeout_completed(ctx, &tv, completed);
}

VU_API int libusb_handle_events(libusb_context* ctx)
{
    return libusb_handle_events_completed(ctx, NULL);
}

VU_API int libusb_handle_events_locked(libusb_context* ctx, struct timeval* tv)
{
    return libusb_handle_events_timeout_completed(ctx, tv, NULL);
}
