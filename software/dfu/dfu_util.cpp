/*
 * Locates the extracted dfu-util and judges what it prints against texts from the banner header.
 * execution_test requires both a zero exit code and the exact banner, while says_download_done
 * searches the output for one completion line.
 */
#include "dfu/dfu_util.h"

#include "dfu/dfu_util_platform.h"
#include "dfu/output_log.h"
#include "dfu/runner.h"
#include "dfu_util_banner.h"
#include "workdir/files.h"

#include <QDebug>
#include <QStringView>

namespace DFU {
namespace dfu_util {

const QString expected_output_of_execution_test = QString::fromUtf8(QUORVEL_DFU_UTIL_BANNER);

const QString download_done_line = QString::fromUtf8(QUORVEL_DFU_UTIL_DOWNLOAD_DONE);

bool says_download_done(const QString& output)
{
    // dfu-util.exe ends its lines with a carriage return
    for (QStringView line : QStringView(output).split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // The whole line must match; the same words inside a longer line do not count.
        if (line == download_done_line)
            return true;
    }
    return false;
}

const QString udev_rule_name = QStringLiteral("70-quorvel-upgrade.rules");

QString basename()
{
    return Files::dfu_util_executable_fileName;
}

QString full_path()
{
    return Files::path_of(Files::dfu_util_executable);
}

bool execution_test()
{
    const Result result = run_command(CmdID::version, {});
    const QString output = platform::with_banner_line_ends(result.text);
    const bool as_expected = output == expected_output_of_execution_test;

    // The temporary QDebug leaves a trailing space in header, which trimmed() removes before the
    // colon is added.
    QString header;
    QDebug(&header) << "Result of execution test: status was" << (result.code == 0 ? "ok" : "bad") << "and output";
    header = header.trimmed();
    if (as_expected)
        qInfo().noquote() << header + QStringLiteral(": as expected");
    else
        log_output(QtInfoMsg, header, output, Banner::kept);
    // The right banner with a non-zero code is logged "as expected", with status "bad", and still
    // fails.
    return result.code == 0 && as_expected;
}

} // namespace dfu_util
} // namespace DFU
