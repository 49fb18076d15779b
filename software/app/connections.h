#pragma once

class QApplication;

// Ties the flow's and the worker's signals to the window (the status line through its rules), the install button to
// the flow, the window's end to the stop of flow and worker, and Ctrl+L in both windows to the log window. Made
// once, after both state machines exist.
void add_connections(QApplication* application);
