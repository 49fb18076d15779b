#include "preparation/dfu_util_preparation.h"

#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "simulator_setup/simulator.h"
#include "support/support_misc.h"
#include "workdir/files.h"

#include <QFileInfo>

DfuUtilPreparation prepare_dfu_util()
{
    DfuUtilPreparation prepared;
    // A file that could not be written out (a full disk, for one) would be taken for what it should be: the
    // directory is made in the next safe place, and when none holds the files nothing of it is used
    prepared.files_written = Files::extract_resources(
        {Files::desired_FW_dfu, Files::desired_FW_bin, Files::dfu_util_executable, Files::libusb_library});
    if (!simulator::use)
        // Where the files went. Without a working directory the path stays empty; the runner then starts nothing at
        // all, never whatever "dfu-util" the search path offers
        DFU::Command::path = Files::external_dir.path();
    if (!prepared.files_written)
        Files::stop_using(Files::Problem::not_prepared);
    else
        support_misc::mark_file_executable(DFU::dfu_util::full_path());
    // What tools that were killed or crashed left beside it
    if (Files::external_dir.isValid())
        Files::remove_stale_working_directories(QFileInfo(Files::external_dir.path()).path());

    prepared.execution_test_passed = DFU::dfu_util::execution_test();
    return prepared;
}
