#pragma once
#include <functional>

namespace DFU {

// Told how far a running write or read-back has got, in percent (0 to 100).
using ProgressSink = std::function<void(int percent)>;

// Installs the sink for the calling thread only; an empty sink (the
// default) hears nothing. The sink runs on the installing thread while the
// run is waited for, so it must be cheap and must not block.
void set_progress_sink(ProgressSink sink);

// Whether the calling thread has a sink.
bool progress_wanted();

// Calls the calling thread's sink, if any.
void report_progress(int percent);

// Told of a write or read-back that is under way: its program has started (started), or it has printed nothing for
// a long while (quiet, once per run). Installed and called as the progress sink.
struct RunSinks
{
    std::function<void()> started;
    std::function<void()> quiet;
};

void set_run_sinks(RunSinks sinks);
void report_started();
void report_quiet();

} // namespace DFU
