#pragma once

#include <cstdio>

// Whether the stream is a terminal that can redraw a line in place (on Windows a console, switched to take the
// terminal's escape sequences; false where it cannot be).
bool is_live_terminal(std::FILE* stream);
