#pragma once

#include <QChar>
#include <QDebug>
#include <QString>

// Small file and platform utilities shared by the layers.
namespace support_misc {

enum class Platform { Linux = 0, macOS = 1, windows = 2, unknown = 3 };

// Whether the build carries the DEBUG switch; this build does not.
constexpr bool compiled_w_DEBUG = false;

Platform compiled_for_platform();
bool compiled_for_platform(Platform p);
QDebug operator<<(QDebug debug, Platform p);

// How the records that make their own text log themselves: that text, unquoted, the stream's settings kept.
QDebug write_unquoted(QDebug debug, const QString& text);

// Removes the regular file at path, if there is one; a directory or a missing path is left alone.
void ensure_file_is_deleted(QString path);

// Adds the three execute bits to the file's permissions; set-id and sticky bits do not survive.
bool mark_file_executable(QString path);

// The file's text up to its first NUL; throws a QString when the file cannot be opened.
QString load_text_file(QString path);

// The place where a resource path could be exchanged for a file on disk.
QString maybe_use_file_instead_of_resource(QString path);

QString remove_carriage_returns(QString text, QChar c);

// text with every character that would act instead of being shown written as \uXXXX (above U+FFFF \UXXXXXXXX), as
// Qt's debug stream quotes them: control characters (ESC, BEL, line breaks, tabs), format characters (direction
// overrides, zero-width characters) and the line and paragraph separators. For texts from a unit or a child program
// on their way to a window or a terminal.
QString visible_text(const QString& text);

// Writes one debug line per entry found below ":resources".
void show_resources();

} // namespace support_misc
