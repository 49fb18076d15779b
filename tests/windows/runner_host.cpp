// A tool in miniature for the Windows tests: runs one command through the runner, as the tool runs dfu-util, and
// blocks in it. The test kills it there, as a crash would end the tool.
//   runner_host PROGRAM ARGUMENTS...
#include "dfu/command.h"
#include "dfu/runner.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    if (arguments.isEmpty())
        return 64;
    DFU::commands[DFU::CmdID::setup_prepared_config].program = arguments.takeFirst();
    return DFU::run_command(DFU::CmdID::setup_prepared_config, arguments).code;
}
