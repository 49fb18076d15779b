#pragma once

// Every wait of the program, named by what it waits for, in one process-wide record. The running program keeps the
// values below; a test that is not about a wait shortens it with set_durations() before the objects that read it are
// made or started (start-up hands the worker its intervals; the runner, the wiring, the bar and shutdown read theirs
// when they wait). Written only while no other thread of the program runs.
namespace Timing {

struct Durations
{
    // The worker's pause before it lists the units again after it found none or lost the one it had.
    int rescan_pause_ms = 500;
    // The worker's pause between two listings while it holds a unit, or stays away from a faulty one; a command
    // cuts it short.
    int poll_interval_ms = 1000;
    // How long a unit may stay away after its write before the listing's word on it counts again.
    int restart_allowance_ms = 10000;
    // How long a firmware write may still run after a stop request before it is taken for hung and ended.
    int write_after_stop_ms = 120000;
    // How long a dfu-util run is waited for before it is logged as late; it is then waited for without a limit.
    int run_first_wait_ms = 30000;
    // After Escape or Q: how long the worker may take to end before it is terminated.
    int worker_end_ms = 1000;
    // Shutdown's pause between the stop request and deleting the worker: the event loop has ended, so nothing the
    // worker still sends is delivered while its last run ends. Not taken when the user insisted on ending at once.
    int shutdown_pause_ms = 2000;
    // The progress bar's timed run while the firmware is written, and while it is read back; a dfu-util that reports
    // its progress overrides it.
    int bar_write_ms = 100000;
    int bar_verification_ms = 500;
    // The bar's timer never ticks faster than this.
    int bar_tick_min_ms = 50;
};

const Durations& durations();
void set_durations(const Durations& d);

} // namespace Timing
