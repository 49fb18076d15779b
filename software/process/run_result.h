#pragma once
#include <QString>

namespace DFU {

// What one run of the program gives back. text is standard output only; what the program wrote to standard error
// comes back apart, for the callers that judge why a run failed.
struct Result
{
    int code = 0;
    QString text;
    QString error_text;
    // The program was never started: it cannot be run, or there is no working directory to run it in.
    bool not_started = false;
    // Standard output was too long to keep whole: text holds its head and its tail, and says how much was left out.
    bool output_cut = false;
    // The run outlasted its limit and was ended: the program, or what it talks to, stopped answering.
    bool timed_out = false;
    // The program was not started, because its command line could not carry an argument unchanged (a path with
    // letters outside the system's code page, on Windows).
    bool not_carried = false;
};

} // namespace DFU
