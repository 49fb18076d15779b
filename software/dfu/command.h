#pragma once
#include "process/run_result.h"

#include <QMap>
#include <QString>
#include <QStringList>

namespace DFU {

enum class CmdID : int {
    version = 0,
    list = 1,
    upload_OTP = 2,
    upload_FW_info = 3,
    upload_FW = 4,
    download_FW = 5,
    setup_prepared_config = 6,
};

// One command line without the tail that the caller appends.
struct Command
{
    QString program = QStringLiteral("dfu-util");
    QStringList args;

    // Directory that holds the program; empty means "look it up on the
    // search path". Written by start-up before the worker thread exists.
    static QString path;

    operator QString() const;
};

// The process-wide command table. Filled during static initialisation; a run of an id without an entry runs a
// default Command. Written only while no other thread runs commands.
extern QMap<CmdID, Command> commands;

} // namespace DFU
