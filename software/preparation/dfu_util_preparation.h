#pragma once

// Makes the embedded dfu-util ready to run, before anything runs it: writes the embedded files (the firmware image in
// both forms, dfu-util and the libusb it loads) into the working directory, points the command table at them unless
// the simulator stands in for dfu-util, removes the working directories that killed tools left beside this one, and
// runs dfu-util's execution test. The simulator, when used, is set up before. Every step logs its own failure.
struct DfuUtilPreparation
{
    // Every embedded file was written and read back; otherwise nothing is run from the working directory.
    bool files_written = false;
    // dfu-util ran and printed the banner of the build's dfu-util.
    bool execution_test_passed = false;
};

DfuUtilPreparation prepare_dfu_util();
