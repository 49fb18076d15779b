#pragma once
#include <functional>

namespace DFU {

// Asked while a dfu-util run is waited for; true ends the run early.
using CancelCheck = std::function<bool()>;

// Installs the check for the calling thread only; an empty check (the
// default) never cancels. The check runs on the installing thread, so it
// must be cheap and must not block.
void set_cancel_check(CancelCheck check);

// Calls the calling thread's check; false when none is installed.
bool cancel_requested();

} // namespace DFU
