#pragma once

class QCoreApplication;

// Reads the three options into simulator::use and the log-window flag.
void parse_arguments(QCoreApplication* application);

// Brings the program up in its fixed order; called once, before the event loop runs.
void GUI_init();

// Takes the program down after the event loop has ended; returns the exit code it was given.
int GUI_cleanup(int exit_code);
