/*
 * Keeps the sinks per thread, so a report reaches only what its own thread installed, and no lock
 * is needed.
 */
#include "process/progress_sink.h"

#include <utility>

namespace DFU {

namespace {
thread_local ProgressSink current_sink;
thread_local RunSinks current_run_sinks;
} // namespace

void set_progress_sink(ProgressSink sink)
{
    current_sink = std::move(sink);
}

bool progress_wanted()
{
    return static_cast<bool>(current_sink);
}

void report_progress(int percent)
{
    // Calling an empty std::function would throw std::bad_function_call.
    if (current_sink)
        current_sink(percent);
}

void set_run_sinks(RunSinks sinks)
{
    // Replaces both; one left empty is skipped.
    current_run_sinks = std::move(sinks);
}

void report_started()
{
    if (current_run_sinks.started)
        current_run_sinks.started();
}

void report_quiet()
{
    if (current_run_sinks.quiet)
        current_run_sinks.quiet();
}

} // namespace DFU
