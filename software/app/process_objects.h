#pragma once

#include "gui/settings.h"

#include <QPointer>

class LogWindow;
class MainWindow;
class SM_A;
class SM_B;
class StatusKeeper;

// The objects through which the parts of the running program reach each other. Start-up fills them and shutdown
// deletes the two state machines; the two windows live until the process ends.
extern QPointer<LogWindow> logWindow;
extern QPointer<MainWindow> mainWindow;
extern SM_A* sm_A;
extern SM_B* sm_B;
extern Settings::Settings settings;
// The status line's rules and the label they write; made with the connections.
extern QPointer<StatusKeeper> statusKeeper;
// The outcome of start-up's test of the embedded dfu-util; the window says so while no unit has been read.
extern bool dfu_util_passed_execution_test;
