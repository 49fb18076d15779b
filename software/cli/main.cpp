/*
 * Runs the program and hands its exit code to leave_process.
 */
#include "cli/cli_program.h"
#include "preparation/process_end.h"

int main(int argc, char* argv[])
{
    return leave_process(run_cli(argc, argv));
}
