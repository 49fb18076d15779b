/*
 * Passes the exit code through unchanged; returning from main() ends the process.
 */
#include "preparation/process_end.h"

int leave_process(int exit_code)
{
    return exit_code;
}
