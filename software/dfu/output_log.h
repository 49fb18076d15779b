#pragma once
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace DFU {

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

} // namespace DFU
