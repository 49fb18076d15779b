#pragma once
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

// What one run of the program gives back. text is standard output only; what the program wrote to standard error
// comes back apart, for the callers that judge why a run failed.
struct Result
{
    int code = 0;
    QString text;
    QString error_text;
    // The program was never started: it cannot be run, or there is no working directory to run it in.
    bool not_started = false;
    // Standard output was too long to keep whole: text holds its head and its tail, and says how much was left out.
    bool output_cut = false;
    // The run outlasted its limit and was ended: the unit, or dfu-util itself, stopped answering.
    bool timed_out = false;
    // The program was not started, because its command line could not carry an argument unchanged (a path with
    // letters outside the system's code page, on Windows).
    bool not_carried = false;
};

// The process-wide command table. Filled during static initialisation; a run of an id without an entry runs a
// default Command. Written only while no other thread runs commands.
extern QMap<CmdID, Command> commands;

} // namespace DFU
