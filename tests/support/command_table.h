#pragma once
// The fixed arguments of the tool's commands, taken from the table itself: a test that expects a command line builds
// it from these, so that a new option is one edit of the table. Only tst_runner's command_table spells it out.
#include "dfu/command.h"

#include <QStringList>

namespace command_table {

inline QStringList args(DFU::CmdID id)
{
    return DFU::commands.value(id).args;
}

// The arguments separated by blanks, as a command line reads.
inline QString line(DFU::CmdID id)
{
    return args(id).join(QLatin1Char(' '));
}

} // namespace command_table
