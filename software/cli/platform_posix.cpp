// What the command line program does differently on POSIX systems: its terminal.
#include "cli/terminal.h"

#include <unistd.h>

bool is_live_terminal(std::FILE* stream)
{
    return ::isatty(::fileno(stream)) == 1;
}
