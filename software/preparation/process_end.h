#pragma once

// How a program of the tool leaves once its shutdown is done (its windows, workers and flows gone). Returns the exit
// code for main() to return, where the system's own end of a process is safe; elsewhere it does not return.
int leave_process(int exit_code);
