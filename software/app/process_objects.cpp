/*
 * Defines the state shared across the program.
 */
#include "app/process_objects.h"

#include "app/log_window.h"
#include "app/status_keeper.h"
#include "gui/main_window.h"

QPointer<LogWindow> logWindow;
QPointer<MainWindow> mainWindow;
// Unlike a QPointer, not nulled by deletion: GUI_cleanup() does that.
SM_A* sm_A = nullptr;
SM_B* sm_B = nullptr;
Settings::Settings settings;
QPointer<StatusKeeper> statusKeeper;
bool dfu_util_passed_execution_test = true;
