#pragma once

class QCoreApplication;

// Answers the options that end the program before anything else runs: --help (-h) prints the usage and --version
// (-v) the program's name and version to standard output, ending with 0; an option it does not know prints the error
// and the usage to standard error, ending with 1. Returns that exit code, or -1 when the program goes on. Called before
// the application object exists.
int answer_informational_options(int argc, char** argv);

// Keeps out of the process what the platform would load for nothing this tool paints (it paints with the raster
// engine only). Called before the application object exists.
void leave_out_unneeded_platform_parts();

// Reads the three options into simulator::use and the log-window flag.
void parse_arguments(QCoreApplication* application);

// Brings the program up in its fixed order; called once, before the event loop runs. False, after a message, when an
// embedded file the window is built from does not load: then no window, flow or worker exists, and the program ends
// with embedded_file_exit_code (its normal return removes the working directory).
bool GUI_init();
constexpr int embedded_file_exit_code = 1;

// Takes the program down after the event loop has ended; returns the exit code it was given.
int GUI_cleanup(int exit_code);
