#include "dfu/progress_sink.h"

#include <utility>

namespace DFU {

namespace {
thread_local ProgressSink current_sink;
}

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
    // Calling an empty std::function throws std::bad_function_call, so a thread without a sink
    // must skip the call.
    if (current_sink)
        current_sink(percent);
}

} // namespace DFU
