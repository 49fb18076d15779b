#pragma once
#include "dfu/command.h"

#include <QString>
#include <QStringList>

namespace DFU {

// How long a run may go on before it is ended as failed (code -1, timed_out); 0 or less: no limit.
struct RunLimits
{
    // from its start
    int total_ms = 0;
    // since it last printed on its standard output (or since its start)
    int quiet_ms = 0;
    // how long without output before the calling thread's quiet sink is told, once per run
    int quiet_notice_ms = 0;
};

// The limits of a command, from Timing's durations: the banner and the listing, each identity read, a read-back of
// the whole flash; the write has limits on its silence only, the simulator's set-up none.
RunLimits limits_of(CmdID id);
// The limits of a read-back of that many bytes.
RunLimits read_back_limits(qint64 bytes);

// Runs one command of the table to its end on the calling thread: the
// entry's args followed by extra. Blocks until the child has ended, the
// calling thread's cancel check fires, the run outlasts its limits, or the
// child cannot be started (code -1 in the last three cases). A run without a
// limit on its length that outlasts Timing::durations().run_first_wait_ms is
// logged as late.
Result run_command(CmdID id, const QStringList& extra);
Result run_command(CmdID id, const QStringList& extra, const RunLimits& limits);

// The child is awaited in slices of this length so that a cancel request
// is seen in bounded time: 50 ms is too short for a user to notice.
constexpr int wait_slice_ms = 50;
// Time a cancelled child gets to end after SIGTERM before it is killed: a dfu-util that ends on the signal does so
// within milliseconds; the rest is room for a loaded host.
constexpr int cancel_grace_ms = 200;

// What a child printed, as the log shows it: under a header ending in ":", one message per line, indented by
// output_indent, with control characters shown as \uXXXX; the header and ": nothing" when it printed
// nothing to show. Without a header only the lines, not indented. A line is what a terminal would show of it (a
// progress bar redrawn in place as it was left, tabs as blanks); empty lines are left out, and so is the banner that
// dfu-util prints at every start, the one the execution test compared, unless banner is kept. At most
// most_output_lines lines of at most longest_output_line characters each are shown; the log says what it left out.
enum class Banner { left_out, kept };
void log_output(QtMsgType type, const QString& header, const QString& output, Banner banner = Banner::left_out);
QStringList output_lines(const QString& output, Banner banner = Banner::left_out);
inline const QString output_indent = QStringLiteral("    ");
constexpr int most_output_lines = 100;
constexpr int longest_output_line = 500;

namespace dfu_util {

// What the embedded dfu-util prints for -V.
extern const QString expected_output_of_execution_test;
// The line the embedded dfu-util prints once a download has gone through to its end.
extern const QString download_done_line;
// The output holds that line as a line of its own.
bool says_download_done(const QString& output);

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
