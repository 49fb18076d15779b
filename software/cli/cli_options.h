#pragma once

#include <QString>
#include <QStringList>

// The command line of quorvel-upgrade-cli: a command, the units it is for, and how it reports.
struct CliOptions
{
    enum class Command { none, list, upgrade, verify };
    Command command = Command::none;
    // The units named with --serial, in the order given, each once.
    QStringList serials;
    // --all: every unit attached (upgrade: every one of the product whose revision differs).
    bool all = false;
    // --wait: goes on until stopped, judging every unit plugged in (upgrade only).
    bool wait = false;
    bool json = false;
    bool use_simulator = false;
    // -l: every message of the tool's log on standard error, not only its warnings.
    bool log = false;
    bool help = false;
    bool version = false;
};

// What the command line asks for, or why it cannot be followed.
struct CliParse
{
    CliOptions options;
    // Empty when the command line is sound.
    QString error;
};

// arguments: the program's arguments without the program's name.
CliParse parse_cli_options(const QStringList& arguments);

QString cli_usage();

// "quorvel-upgrade-cli 1.0.0"
QString cli_version_line();

// The exit codes a script can act on.
namespace CliExit {
// Every unit asked for ended well: written and verified, verified, or found current when named.
constexpr int done = 0;
// At least one unit failed or was refused.
constexpr int failed = 1;
constexpr int usage = 2;
// Nothing to do: no unit attached or matched, or --all found every unit current.
constexpr int nothing_to_do = 3;
// The tool cannot run: its working directory, its embedded files or dfu-util's execution test failed.
constexpr int cannot_run = 4;
} // namespace CliExit
