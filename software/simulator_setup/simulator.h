#pragma once

#include <QString>

// Running the tool against the simulator script, which answers in place of dfu-util.
namespace simulator {

extern bool use;

enum Setup { normal = 0, fast_progress = 1 };

// The simulator directory (the installed one, or else the build tree's, both found from the executable's
// directory), "/", and name.
QString dfu_util_path(QString name);

// Makes every command of the dfu-util table start the simulator script, told which command it stands for.
// Not idempotent: a second call prepends the simulator arguments again.
void setup_for_simulated_dfu_util(Setup setup);

// Asks the script to load the named simulated device configuration; returns its exit code.
int sim_setup_prepared_config(QString config);

} // namespace simulator
