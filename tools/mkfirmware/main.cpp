// mkfirmware: makes the demonstration firmware (raw image and DfuSe file) and OTP
// area files, byte for byte the same on every run.

#include "catalogue.h"
#include "dfuse_file.h"
#include "image.h"
#include "otp_area.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QSaveFile>
#include <QTextStream>

#include <cstdio>
#include <limits>
#include <optional>

namespace {

using namespace mkfirmware;

// Returned for bad arguments, including a request that make_image() or otp_request_error()
// refuses; exit_io is for files that cannot be read or written, and for an empty input image.
constexpr int exit_usage = 2;
constexpr int exit_io = 1;

// The list of type codes repeats the catalogue's table by hand, so a new row there needs an entry
// here as well.
const char usage_text[] =
    "usage:\n"
    "  mkfirmware image --type CODE|0xNN --revision TEXT [--name TEXT] [--size BYTES] [--seed N]\n"
    "                   --bin OUT.bin [--dfu OUT.dfu]\n"
    "  mkfirmware dfu --bin IN.bin --dfu OUT.dfu\n"
    "  mkfirmware otp [--type CODE|0xNN] [--slot N] [--serial N] [--blank] [--raw-at OFFSET]...\n"
    "                 [--size 512|528] --out OUT.bin\n"
    "Type codes: invalid undefined MRBL QRTZ GRNT K7I SLTE OPAL JADE FLNT unknown.\n";

void print_error(const QString& message)
{
    QTextStream(stderr) << "mkfirmware: " << message << '\n';
}

// Returns the exit code so that a caller can report and leave in one statement.
int usage_error(const QString& message)
{
    print_error(message);
    std::fputs(usage_text, stderr);
    return exit_usage;
}

// Decimal, or hexadecimal with a 0x prefix (no octal surprises for a leading zero).
std::optional<qint64> parse_number(const QString& text)
{
    bool ok = false;
    // The sign is not checked here, so "-5" parses and callers must apply their own range. "-0x10"
    // does not start with the prefix, is read as decimal and fails.
    const qint64 value = text.startsWith(QLatin1String("0x"), Qt::CaseInsensitive) ? text.mid(2).toLongLong(&ok, 16)
                                                                                   : text.toLongLong(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

// Yields the fallback when the option is absent, without testing it against the range. Both limits
// are inclusive. The error text is set only when the result is empty, so a caller may run several
// of these and test them together; if more than one fails, the last message is the one shown.
std::optional<qint64> number_option(const QCommandLineParser& parser, const QString& name, qint64 fallback, qint64 min,
                                    qint64 max, QString* error)
{
    if (!parser.isSet(name))
        return fallback;
    const QString text = parser.value(name);
    const auto value = parse_number(text);
    if (!value || *value < min || *value > max) {
        *error = QStringLiteral("--%1: \"%2\" is not a number from %3 to %4").arg(name, text).arg(min).arg(max);
        return std::nullopt;
    }
    return value;
}

bool write_file(const QString& path, const QByteArray& data)
{
    // QSaveFile writes to a temporary file and puts it in place on commit(). After a failed or
    // short write the function returns without committing, so a file already at the path keeps its
    // old content.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        print_error(QStringLiteral("cannot write %1: %2").arg(path, file.errorString()));
        return false;
    }
    return true;
}

// Parses the arguments after the subcommand; returns false with a message on error.
bool parse_subcommand(QCommandLineParser& parser, const QStringList& args, const QString& name, QString* error)
{
    // Makes "-type" mean the same as "--type" instead of a cluster of one-letter options.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    QStringList full = args;
    // The parser takes the first element for the program name and skips it; without this entry the
    // first real argument would be lost.
    full.prepend(QStringLiteral("mkfirmware ") + name);
    // Unlike process(), parse() does not end the program on an error, so the message can go out
    // through usage_error() with this tool's own exit code.
    if (!parser.parse(full)) {
        *error = parser.errorText();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        *error = QStringLiteral("unexpected argument \"%1\"").arg(parser.positionalArguments().first());
        return false;
    }
    return true;
}

// Checks the whole request and builds the image before any file is opened for writing. The raw
// image is written first, so it remains on disk if writing the DfuSe file then fails.
int run_image(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOptions({
        {"type", "product type", "CODE"},
        {"revision", "revision text", "TEXT"},
        {"name", "name text", "TEXT"},
        {"size", "image size in bytes", "BYTES"},
        {"seed", "seed of the payload", "N"},
        {"bin", "raw image to write", "OUT.bin"},
        {"dfu", "DfuSe file to write", "OUT.dfu"},
    });
    QString error;
    if (!parse_subcommand(parser, args, QStringLiteral("image"), &error))
        return usage_error(error);
    if (!parser.isSet("type") || !parser.isSet("revision") || !parser.isSet("bin"))
        return usage_error(QStringLiteral("image needs --type, --revision and --bin"));

    ImageRequest request;
    const auto type = parse_type(parser.value("type"));
    if (!type)
        return usage_error(QStringLiteral("--type: \"%1\" is neither a type code nor 0xNN").arg(parser.value("type")));
    request.type = *type;
    request.revision = parser.value("revision");
    request.name = parser.isSet("name") ? parser.value("name") : default_name(request.type);
    // The upper limit here only guarantees that the value fits an int. make_image() applies the
    // real range: a size of 0 passes here and is refused there, below the 700 bytes that
    // minimum_image_size() works out to.
    const auto size = number_option(parser, "size", default_image_size, 0, 1LL << 30, &error);
    const auto seed = number_option(parser, "seed", 1, 0, std::numeric_limits<qint64>::max(), &error);
    if (!size || !seed)
        return usage_error(error);
    request.size = int(*size);
    request.seed = uint64_t(*seed);

    // An empty array can only mean failure, because a valid size is never zero.
    const QByteArray image = make_image(request, &error);
    if (image.isEmpty())
        return usage_error(error);
    if (!write_file(parser.value("bin"), image))
        return exit_io;
    if (parser.isSet("dfu") && !write_file(parser.value("dfu"), make_dfuse_file(image, flash_base)))
        return exit_io;
    return 0;
}

// Wraps an existing raw image without looking at its content. The element address is always
// flash_base, so the input must be an image meant for the start of flash.
int run_dfu(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOptions({
        {"bin", "raw image to read", "IN.bin"},
        {"dfu", "DfuSe file to write", "OUT.dfu"},
    });
    QString error;
    if (!parse_subcommand(parser, args, QStringLiteral("dfu"), &error))
        return usage_error(error);
    if (!parser.isSet("bin") || !parser.isSet("dfu"))
        return usage_error(QStringLiteral("dfu needs --bin and --dfu"));

    QFile in(parser.value("bin"));
    if (!in.open(QIODevice::ReadOnly)) {
        print_error(QStringLiteral("cannot read %1: %2").arg(in.fileName(), in.errorString()));
        return exit_io;
    }
    const QByteArray image = in.readAll();
    if (image.isEmpty()) {
        print_error(QStringLiteral("%1 is empty").arg(in.fileName()));
        return exit_io;
    }
    return write_file(parser.value("dfu"), make_dfuse_file(image, flash_base)) ? 0 : exit_io;
}

int run_otp(const QStringList& args)
{
    QCommandLineParser parser;
    parser.addOptions({
        {"type", "product type of the record", "CODE"},
        {"slot", "slot of the record (offset 16*N)", "N"},
        {"serial", "serial number in the record's data bytes", "N"},
        {"blank", "no record: an erased area"},
        {"raw-at", "bare marker bytes at OFFSET (any alignment; repeatable)", "OFFSET"},
        {"size", "512, or 528 with the lock bytes", "BYTES"},
        {"out", "file to write", "OUT.bin"},
    });
    QString error;
    if (!parse_subcommand(parser, args, QStringLiteral("otp"), &error))
        return usage_error(error);
    if (!parser.isSet("out"))
        return usage_error(QStringLiteral("otp needs --out"));
    // Equal values mean that both options were given or neither was; each case is an error.
    if (parser.isSet("blank") == parser.isSet("type"))
        return usage_error(QStringLiteral("otp needs exactly one of --type and --blank"));

    // With --blank the type is left unassigned, and that is how the request says there is no
    // record.
    OtpRequest request;
    if (parser.isSet("type")) {
        request.type = parse_type(parser.value("type"));
        if (!request.type)
            return usage_error(
                QStringLiteral("--type: \"%1\" is neither a type code nor 0xNN").arg(parser.value("type")));
    }
    // These are range checks only, so a size of 1 gets past them. The combined request goes to
    // otp_request_error() before the area is built.
    const auto size = number_option(parser, "size", otp_size, 0, otp_size_with_locks, &error);
    const auto slot = number_option(parser, "slot", 0, 0, otp_slot_count - 1, &error);
    const auto serial = number_option(parser, "serial", 1, 0, 999999, &error);
    if (!size || !slot || !serial)
        return usage_error(error);
    request.size = int(*size);
    request.slot = int(*slot);
    request.serial = int(*serial);
    // values() returns one entry for each time the option was given. The range is tested on the
    // 64-bit value, before it is narrowed to int.
    for (const QString& text : parser.values("raw-at")) {
        const auto offset = parse_number(text);
        if (!offset || *offset < 0 || *offset > otp_size_with_locks)
            return usage_error(QStringLiteral("--raw-at: \"%1\" is not an offset").arg(text));
        request.raw_marker_offsets.append(int(*offset));
    }
    error = otp_request_error(request);
    if (!error.isEmpty())
        return usage_error(error);
    return write_file(parser.value("out"), make_otp_area(request)) ? 0 : exit_io;
}

} // namespace

// Drops the program name, takes the subcommand off the list and hands the remaining arguments to
// its runner, whose result becomes the exit code. The emptiness test must come before takeFirst(),
// which needs an element to take.
int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments();
    args.removeFirst();
    if (args.isEmpty())
        return usage_error(QStringLiteral("no subcommand"));
    const QString command = args.takeFirst();
    if (command == QLatin1String("image"))
        return run_image(args);
    if (command == QLatin1String("dfu"))
        return run_dfu(args);
    if (command == QLatin1String("otp"))
        return run_otp(args);
    // Help is recognised only in place of a subcommand. It goes to stdout with exit code 0,
    // whereas usage errors print the same text to stderr; "mkfirmware image --help" is an unknown
    // option and ends as such an error.
    if (command == QLatin1String("-h") || command == QLatin1String("--help")) {
        std::fputs(usage_text, stdout);
        return 0;
    }
    return usage_error(QStringLiteral("unknown subcommand \"%1\"").arg(command));
}
