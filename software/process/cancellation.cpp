/*
 * Keeps one cancel check per thread, so no lock is needed.
 */
#include "process/cancellation.h"

#include <utility>

namespace DFU {

namespace {
thread_local CancelCheck current_check;
}

void set_cancel_check(CancelCheck check)
{
    current_check = std::move(check);
}

bool cancel_requested()
{
    // Calling an empty std::function would throw std::bad_function_call.
    return current_check ? current_check() : false;
}

} // namespace DFU
