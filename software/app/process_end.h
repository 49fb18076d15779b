#pragma once

// How the program leaves once its shutdown is done: the windows, the worker and the flow are gone. Returns the exit
// code for main() to return, where the system's own end of a process is safe; elsewhere it does not return.
int leave_process(int exit_code);
