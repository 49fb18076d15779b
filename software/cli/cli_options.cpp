/*
 * Turns the argument list into a CliParse in two stages and holds the usage and version texts. The
 * first stage walks the arguments once, storing options and collecting the other words; the second
 * takes the command from those words and checks which options go with it. The first problem found
 * ends the parse, with its message in the error field and the options read so far kept. Nothing
 * here prints or exits: the caller decides what to do with the result.
 */
#include "cli/cli_options.h"

#include <QRegularExpression>

namespace {

// The serial numbers the tool can name a unit by: the hexadecimal digits the bootloader shows.
bool is_serial(const QString& text)
{
    // From 1 to 126 digits in either case, so an empty value, as from "--serial=", is refused.
    static const QRegularExpression serial(QStringLiteral("^[0-9A-Fa-f]{1,126}$"));
    return serial.match(text).hasMatch();
}

// An option's value: the rest of "--serial=S", or the next argument.
bool take_value(const QStringList& arguments, int* i, QString* value)
{
    const QString& argument = arguments.at(*i);
    const int equals = argument.indexOf(QLatin1Char('='));
    if (equals >= 0) {
        *value = argument.mid(equals + 1);
        return true;
    }
    // Moving the caller's index on makes the loop skip the value. The value is taken even if it
    // starts with a dash: "--serial --all" yields "--all", which is_serial then refuses.
    if (*i + 1 >= arguments.size())
        return false;
    *value = arguments.at(++*i);
    return true;
}

// What stands before the first '=', or the whole argument without one: "--serial=12AB" gives
// "--serial". The parser also compares the result with the argument to tell whether a value was
// attached.
QString option_name(const QString& argument)
{
    const int equals = argument.indexOf(QLatin1Char('='));
    return equals < 0 ? argument : argument.left(equals);
}

} // namespace

CliParse parse_cli_options(const QStringList& arguments)
{
    CliParse parse;
    CliOptions& o = parse.options;
    // Returns a copy of parse with the error set, so that the caller can still see a help or
    // version flag given before the mistake.
    auto fail = [&parse](const QString& error) {
        parse.error = error;
        return parse;
    };
    bool no_simulator = false;
    bool options_end = false;
    QStringList words;
    for (int i = 0; i < arguments.size(); ++i) {
        const QString& argument = arguments.at(i);
        // A lone "-" counts as a word, and after "--" so does everything else, even with a leading
        // dash.
        if (options_end || !argument.startsWith(QLatin1Char('-')) || argument == QLatin1String("-")) {
            words << argument;
            continue;
        }
        const QString name = option_name(argument);
        if (argument == QLatin1String("--")) {
            options_end = true;
        } else if (name == QLatin1String("--serial")) {
            QString serial;
            if (!take_value(arguments, &i, &serial))
                return fail(QStringLiteral("--serial needs a serial number"));
            if (!is_serial(serial))
                return fail(QStringLiteral("\"%1\" is not a serial number (its hexadecimal digits, as \"list\" shows "
                                           "them)")
                                .arg(serial));
            // A serial repeated in another case is the same unit: "12ab" after "12AB" adds
            // nothing, and the first spelling stays.
            if (!o.serials.contains(serial, Qt::CaseInsensitive))
                o.serials << serial;
        } else if (name != argument) {
            // Of the options only --serial may have an '=': "--all=1" ends here, so the
            // comparisons below deal with whole arguments.
            return fail(QStringLiteral("%1 takes no value").arg(name));
        } else if (argument == QLatin1String("--all")) {
            o.all = true;
        } else if (argument == QLatin1String("--wait")) {
            o.wait = true;
        } else if (argument == QLatin1String("--json")) {
            o.json = true;
        } else if (argument == QLatin1String("-s") || argument == QLatin1String("--use-simulator")) {
            o.use_simulator = true;
        } else if (argument == QLatin1String("-S") || argument == QLatin1String("--no-use-simulator")) {
            no_simulator = true;
        } else if (argument == QLatin1String("-l") || argument == QLatin1String("--log")) {
            o.log = true;
        } else if (argument == QLatin1String("-h") || argument == QLatin1String("--help")) {
            o.help = true;
        } else if (argument == QLatin1String("-v") || argument == QLatin1String("--version")) {
            o.version = true;
        } else {
            return fail(QStringLiteral("unknown option %1").arg(argument));
        }
    }
    // Applied after the loop so that -S wins over -s in whichever order they were given.
    if (no_simulator)
        o.use_simulator = false;
    // Help and version need no command, so they return before the checks for one. A bad option
    // ahead of them has already returned its error; one after them leaves both the flag and the
    // error set.
    if (o.help || o.version)
        return parse;

    if (words.isEmpty())
        return fail(QStringLiteral("no command given (list, upgrade or verify)"));
    const QString command = words.takeFirst();
    if (command == QLatin1String("list"))
        o.command = CliOptions::Command::list;
    else if (command == QLatin1String("upgrade"))
        o.command = CliOptions::Command::upgrade;
    else if (command == QLatin1String("verify"))
        o.command = CliOptions::Command::verify;
    else
        return fail(QStringLiteral("unknown command \"%1\" (list, upgrade or verify)").arg(command));
    if (!words.isEmpty())
        return fail(QStringLiteral("unexpected argument \"%1\"").arg(words.first()));

    // list takes no units, so it returns before the check below that demands --serial or --all.
    if (o.command == CliOptions::Command::list) {
        if (!o.serials.isEmpty() || o.all)
            return fail(QStringLiteral("list shows every unit attached; it takes no --serial or --all"));
        if (o.wait)
            return fail(QStringLiteral("--wait goes with upgrade only"));
        return parse;
    }
    if (o.wait && o.command != CliOptions::Command::upgrade)
        return fail(QStringLiteral("--wait goes with upgrade only"));
    if (o.all && !o.serials.isEmpty())
        return fail(QStringLiteral("name the units with --serial, or take every unit with --all, not both"));
    if (!o.all && o.serials.isEmpty())
        return fail(
            QStringLiteral("%1 needs the units it is for: --serial S (as often as needed) or --all").arg(command));
    return parse;
}

// Repeats by hand what parse_cli_options accepts and the values in CliExit, so a change to either
// must be made here too.
QString cli_usage()
{
    return QStringLiteral(
        "Usage: quorvel-upgrade-cli list [options]\n"
        "       quorvel-upgrade-cli upgrade (--serial S ... | --all) [--wait] [options]\n"
        "       quorvel-upgrade-cli verify (--serial S ... | --all) [options]\n"
        "\n"
        "Upgrades Quorvel units in DFU mode, connected by USB, to the firmware this tool carries, several at once,\n"
        "and verifies each by reading it back.\n"
        "\n"
        "Commands:\n"
        "  list            every unit attached: serial, device number, product, firmware revision, and what an\n"
        "                  upgrade would do\n"
        "  upgrade         writes the firmware into the units named, or with --all into every unit of the product\n"
        "                  whose revision differs, and verifies each\n"
        "  verify          reads the units back and compares them with the firmware; writes nothing\n"
        "\n"
        "Options:\n"
        "  --serial S      the unit with serial number S (repeat for several units)\n"
        "  --all           every unit attached\n"
        "  --wait          station mode (with upgrade): goes on until stopped, upgrading each unit plugged in;\n"
        "                  a unit done is not written again until it has been unplugged\n"
        "  --json          one JSON object per line on standard output, for each event and each result\n"
        "  -s, --use-simulator     use the simulated units instead of USB\n"
        "  -S, --no-use-simulator  use USB; wins over -s\n"
        "  -l, --log       every message of the tool's log on standard error, not only its warnings\n"
        "  -h, --help      this text\n"
        "  -v, --version   the program's name and version\n"
        "\n"
        "Ctrl+C: no new write starts; a write under way finishes, then the program ends with a summary.\n"
        "\n"
        "Exit codes: 0 every unit asked for ended well; 1 at least one unit failed or was refused; 2 usage error;\n"
        "3 nothing to do (no unit attached or matched, or --all found every unit current); 4 the tool cannot run\n"
        "(its working directory, embedded files or dfu-util failed).\n");
}

QString cli_version_line()
{
    // QUORVEL_VERSION has to expand to a string literal, since QStringLiteral builds its string at
    // compile time.
    return QStringLiteral("quorvel-upgrade-cli %1\n").arg(QStringLiteral(QUORVEL_VERSION));
}
