#include "dfu/files.h"

#include <QDebug>
#include <QDir>
#include <QFile>

namespace Files {

const QString desired_FW_fileName_dfu = QStringLiteral("firmware.dfu");
const QString desired_FW_fileName_bin = QStringLiteral("firmware.bin");
const QString uploaded_FW_fileName_bin = QStringLiteral("uploaded_FW.bin");
const QString uploaded_FW_info_fileName_bin = QStringLiteral("uploaded_FW_info.bin");
const QString uploaded_OTP_fileName_bin = QStringLiteral("uploaded_OTP.bin");
const QString dfu_util_executable_fileName = QStringLiteral("dfu-util");

// The loader finds libusb under the name dfu-util was linked against, which differs per platform
#if defined(Q_OS_MACOS)
const QString libusb_library_fileName = QStringLiteral("libusb-1.0.0.dylib");
#elif defined(Q_OS_WIN)
const QString libusb_library_fileName = QStringLiteral("libusb-1.0.dll");
#else
const QString libusb_library_fileName = QStringLiteral("libusb-1.0.so.0");
#endif

const QMap<ID, QString> basename = {
    {dfu_util_executable, dfu_util_executable_fileName},
    {libusb_library, libusb_library_fileName},
    {desired_FW_dfu, desired_FW_fileName_dfu},
    {desired_FW_bin, desired_FW_fileName_bin},
    {uploaded_FW_bin, uploaded_FW_fileName_bin},
    {uploaded_FW_info_bin, uploaded_FW_info_fileName_bin},
    {uploaded_OTP_bin, uploaded_OTP_fileName_bin},
};

const QString external_dir_template = QDir::tempPath() + QStringLiteral("/upgrade_XXXXXX");
QTemporaryDir external_dir(external_dir_template);

QString path_of(ID id)
{
    return external_dir.path() + QLatin1Char('/') + basename.value(id);
}

bool extract_resources(std::vector<ID> ids, bool must_succeed)
{
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    bool success = true;
    for (ID id : ids) {
        const QString name = basename.value(id);
        const QString target = external_dir.path() + QLatin1Char('/') + name;
        if (QFile::copy(QStringLiteral(":resources/") + name, target)) {
            qDebug() << "Extracted " << name;
        } else {
            qInfo() << "Failed to extract " << name;
            success = false;
        }
    }
    return must_succeed ? success : true;
}

} // namespace Files
