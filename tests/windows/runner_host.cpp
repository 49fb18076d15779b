// A tool in miniature for the Windows tests: runs one command through the runner, as the tool runs dfu-util, and
// blocks in it. The test kills it there, as a crash would end the tool.
//   runner_host [--write] PROGRAM ARGUMENTS...    --write: the command is the firmware write
#include "dfu/command.h"
#include "dfu/runner.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    QStringList arguments = application.arguments().mid(1);
    const bool write = !arguments.isEmpty() && arguments.first() == QLatin1String("--write");
    if (write)
        arguments.removeFirst();
    if (arguments.isEmpty())
        return 64;
    const DFU::CmdID id = write ? DFU::CmdID::download_FW : DFU::CmdID::setup_prepared_config;
    DFU::commands[id] = DFU::Command{arguments.takeFirst(), {}};
    return DFU::run_command(id, arguments).code;
}
