#include "simulator_setup/simulator.h"

#include "dfu/command.h"
#include "dfu/runner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <utility>
#include <vector>

#if !defined(QUORVEL_SIMULATOR_INSTALLED_DIR) || !defined(QUORVEL_SIMULATOR_BUILD_DIR)
#error "QUORVEL_SIMULATOR_INSTALLED_DIR and QUORVEL_SIMULATOR_BUILD_DIR must name the simulator directory"
#endif
#ifndef QUORVEL_SIMULATOR_PROGRAM
#error "QUORVEL_SIMULATOR_PROGRAM must name the program that stands for dfu-util"
#endif

namespace simulator {

bool use = false;

namespace {

// The script, or on Windows, where there is no sh, the program it starts elsewhere: the build says which
QString simulator_program()
{
    return QStringLiteral(QUORVEL_SIMULATOR_PROGRAM);
}

// Both places are relative to the executable's own directory, so that the program holds no path of the machine it
// was built on: the installed simulator below the prefix first, then the build tree's, whose executables all lie
// two levels below the build directory.
QString find_simulator_dir()
{
    const QDir own(QCoreApplication::applicationDirPath());
    const QString installed = QDir::cleanPath(own.filePath(QStringLiteral(QUORVEL_SIMULATOR_INSTALLED_DIR)));
    for (const QString& dir : {installed, QDir::cleanPath(own.filePath(QStringLiteral(QUORVEL_SIMULATOR_BUILD_DIR)))}) {
        if (QFileInfo(dir + QLatin1Char('/') + simulator_program()).isFile())
            return dir;
    }
    // Neither holds the program: it then cannot be started, which the execution test reports
    return installed;
}

const QString& simulator_dir()
{
    static const QString dir = find_simulator_dir();
    return dir;
}

} // namespace

QString dfu_util_path(QString name)
{
    return simulator_dir() + QLatin1Char('/') + name;
}

void setup_for_simulated_dfu_util(Setup setup)
{
    // The two uploads from flash share a word; the script tells them apart by their range argument
    const std::vector<std::pair<DFU::CmdID, QString>> words = {
        {DFU::CmdID::list, QStringLiteral("list")},
        {DFU::CmdID::version, QStringLiteral("version")},
        {DFU::CmdID::upload_OTP, QStringLiteral("upload_OTP")},
        {DFU::CmdID::upload_FW_info, QStringLiteral("upload_FW")},
        {DFU::CmdID::upload_FW, QStringLiteral("upload_FW")},
        {DFU::CmdID::download_FW, QStringLiteral("download_FW")},
        {DFU::CmdID::setup_prepared_config, QStringLiteral("setup_prepared_config")},
    };
    for (const auto& [id, word] : words) {
        DFU::Command& command = DFU::commands[id];
        command.program = dfu_util_path(simulator_program());
        QStringList args{QStringLiteral("--dfu-util-command"), word};
        if (setup == fast_progress)
            args << QStringLiteral("--fast-progress");
        command.args = args + command.args;
    }
}

int sim_setup_prepared_config(QString config)
{
    const DFU::Result result = DFU::run_command(DFU::CmdID::setup_prepared_config, {config});
    if (result.code != 0)
        qInfo() << "Failed to setup simulation config " << config << "with code" << result.code;
    return result.code;
}

} // namespace simulator
