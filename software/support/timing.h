#pragma once

// Every wait of the program, named by what it waits for, in one process-wide record. The running program keeps the
// values below; a test that is not about a wait shortens it with set_durations() before the objects that read it are
// made or started (start-up hands the worker its intervals; the runner, the wiring, the bar and shutdown read theirs
// when they wait). Written only while no other thread of the program runs.
namespace Timing {

struct Durations
{
    // The worker's pause before it lists the units again after it found none or lost the one it had. Sized for the
    // user: a unit plugged in shows within half a second, while a listing (it opens every unit) runs twice a second.
    int rescan_pause_ms = 500;
    // The worker's pause between two listings while it holds a unit, or stays away from a faulty one; a command
    // cuts it short. Sized for the user: a unit pulled shows gone within the second it takes to look at the window
    // (sooner where the bus is watched).
    int poll_interval_ms = 1000;
    // How long a unit may stay away after its write before the listing's word on it counts again. A unit restarts
    // in 0.5 to 2 s; the rest is room for a busy host or hub to enumerate it again.
    int restart_allowance_ms = 10000;
    // While a written unit restarts (within the allowance above), the units are listed this often, so that it is
    // read again soon after it is back: a listing takes some 15 ms, a restart 0.5 to 2 s.
    int restart_poll_ms = 50;
    // A unit that has just appeared may be listed before udev lets this user open it: a refusal within this long
    // after the bus changed is no news yet (the change of its permissions wakes the worker again). udev's rule runs
    // well within a second, also on a loaded host.
    int device_settle_ms = 1000;
    // The same on Windows for a unit that has no driver yet: the system installs or binds its driver after it
    // appears, a second or two for a device it has seen before, some seconds more the first time, and libusb cannot
    // open it until then. A unit still without one after this long has none bound.
    int driver_settle_ms = 5000;
    // How long a firmware write may still run after a stop request before it is taken for hung and ended. A whole
    // write takes some seconds (each 128 KiB sector erases in 4 s at most): one still running 2 minutes on is hung.
    int write_after_stop_ms = 120000;
    // How long a dfu-util run without a limit of its own is waited for before it is logged as late; it is then
    // waited for without a limit. Several times what a whole write takes, so that only a run in trouble is logged.
    int run_first_wait_ms = 30000;
    // Reading runs that outlast their limit are ended and count as failed: a unit that answers at all never comes
    // near them. The banner takes no USB at all; the listing opens each unit and reads a handful of string
    // descriptors, some tens of milliseconds (libusb gives each string request 1 s).
    int listing_limit_ms = 5000;
    // Each identity read (the OTP block, the head of the flash) is one claim, a status, the address and one upload
    // block: some tens of milliseconds; dfu-util gives each USB request 5 s, so even a unit that answers late ends
    // well within.
    int identity_read_limit_ms = 10000;
    // The read-back is an identity read plus the image, allowed at 20 KiB/s: a full-speed bootloader sends some
    // hundreds of KiB/s.
    int readback_limit_ms = 10000;
    int readback_ms_per_KiB = 50;
    // A write prints its progress after every 2 KiB block, and about once a second while a sector erases (the
    // longest silence is one 128 KiB sector, 2 s typical and 4 s at most, where a dfu-util that erases as it writes
    // shows nothing). After this long without a line the window says that the write takes longer than it should ...
    int write_quiet_notice_ms = 15000;
    // ... and after this long it is taken for hung and ended as failed: the unit stays in DFU mode and can be written
    // again.
    int write_quiet_limit_ms = 120000;
    // After Escape or Q: how long the worker may take to end before it is terminated. Every state but a write ends
    // within some 250 ms of the stop request (a cancelled dfu-util gets cancel_grace_ms to end).
    int worker_end_ms = 1000;
    // Shutdown's pause between the stop request and deleting the worker: the event loop has ended, so nothing the
    // worker still sends is delivered while its last run ends. Not taken when the user insisted on ending at once.
    // Twice worker_end_ms: a worker that ends at all has ended by then.
    int shutdown_pause_ms = 2000;
    // The progress bar's timed run while the firmware is written, and while it is read back; a dfu-util that reports
    // its progress overrides it. A slow write of the image ends well within the write's 100 s, so the bar does not
    // fill before it; the read-back's 0.5 s is what it takes at full speed (some hundreds of KiB/s).
    int bar_write_ms = 100000;
    int bar_verification_ms = 500;
    // The bar's timer never ticks faster than this: 20 steps a second look smooth to the eye.
    int bar_tick_min_ms = 50;
};

const Durations& durations();
void set_durations(const Durations& d);

} // namespace Timing
