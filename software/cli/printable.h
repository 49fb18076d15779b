#pragma once

#include <QString>

// Text from a unit (its serial) or from a child, made fit for a terminal: every control character (C0, DEL, C1, and
// the line and paragraph separators) shown as \uXXXX, so that no such text moves the cursor, clears the screen or
// starts an escape sequence. keep_line_breaks keeps '\n' as it is, for a message of several lines.
QString printable(const QString& text, bool keep_line_breaks = false);
