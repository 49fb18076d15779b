#pragma once
#include "dfu/command.h"

#include <QString>
#include <QStringList>

namespace DFU {

// Runs one command of the table to its end on the calling thread: the
// entry's args followed by extra. Blocks until the child has ended, the
// calling thread's cancel check fires, or the child cannot be started
// (code -1 in the last two cases). A run that outlasts
// Timing::durations().run_first_wait_ms is logged as late.
Result run_command(CmdID id, const QStringList& extra);

// The child is awaited in slices of this length so that a cancel request
// is seen in bounded time.
constexpr int wait_slice_ms = 50;
// Time a cancelled child gets to end after SIGTERM before it is killed.
constexpr int cancel_grace_ms = 200;

namespace dfu_util {

// What the embedded dfu-util prints for -V.
extern const QString expected_output_of_execution_test;

QString basename();
// The extracted dfu-util in the working directory.
QString full_path();
// Runs "version" and compares its output with the expected banner.
bool execution_test();

// The warning to log when dfu-util's standard error says that a DFU device
// is attached but cannot be opened; empty when it says nothing of the kind.
QString open_failure_warning(const QString& standard_error);

// The rule that grants the logged-in user access to the bootloader.
extern const QString udev_rule_name;

} // namespace dfu_util
} // namespace DFU
