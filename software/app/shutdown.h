#pragma once

#include <functional>

// Stops the flow and asks the worker to stop; from now on the install button stays disabled. True when a firmware
// write is under way: it runs to its end first, the status line saying so while the event loop goes on.
bool stop_flow_and_worker();

// Calls then() in the main thread once the worker thread has ended: at once when it is not running.
void when_worker_ended(std::function<void()> then);

// Escape or Q: stops flow and worker, and leaves the window open saying so (after a running write has ended).
void stop_worker();

// Ends the event loop with the exit code. Only the first call counts, so that the code of a signal is not replaced
// by a window closed after it.
void end_event_loop(int exit_code);

// Ends the event loop with the exit code even if it is already ending, and cuts a firmware write short; the windows
// go at once.
void end_at_once(int exit_code);
// Whether end_at_once() has ended the event loop: shutdown then takes no pause.
bool ending_at_once();

// Takes both windows off the screen: the tool is ending.
void hide_windows();
