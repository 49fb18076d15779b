/*
 * Holds the fixed leading arguments of each dfu-util command, keyed by operation. The order inside
 * an entry matters: the OTP, firmware information and download entries end in -U or -D because the
 * caller's tail begins with the file path, which becomes that option's value. The upload_FW entry
 * stops earlier, since its address range depends on the image size and the caller supplies -s and
 * -U itself.
 */
#include "dfu/command.h"

namespace DFU {

QString Command::path;

Command::operator QString() const
{
    // The listing command reads "dfu-util(-d,0483,-l)"; commas inside an argument are not escaped,
    // so the text cannot be split back reliably.
    return program + QLatin1Char('(') + args.join(QLatin1Char(',')) + QLatin1Char(')');
}

// The listing selects by vendor ID; the operations append the serial and the
// device number of the unit they address to every other command.
QMap<CmdID, Command> commands = {
    {CmdID::version, {QStringLiteral("dfu-util"), {QStringLiteral("-V")}}},
    {CmdID::list, {QStringLiteral("dfu-util"), {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-l")}}},
    {CmdID::upload_OTP,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("2"), QStringLiteral("-s"),
       QStringLiteral("0x1FFF7800:512"), QStringLiteral("-U")}}},
    {CmdID::upload_FW_info,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
       QStringLiteral("0x08000000:2048"), QStringLiteral("-U")}}},
    {CmdID::upload_FW,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0")}}},
    {CmdID::download_FW,
     {QStringLiteral("dfu-util"),
      {QStringLiteral("-d"), QStringLiteral("0483"), QStringLiteral("-a"), QStringLiteral("0"), QStringLiteral("-s"),
       QStringLiteral("0x08000000:leave"), QStringLiteral("-D")}}},
    {CmdID::setup_prepared_config, {QStringLiteral("dfu-util"), {}}},
};

} // namespace DFU
