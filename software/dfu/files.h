#pragma once

#include <QMap>
#include <QString>
#include <QTemporaryDir>

#include <vector>

// The private working directory and the names of the files in it. Every path inside it is the directory's path,
// "/", and one of these names.
namespace Files {

enum ID {
    dfu_util_executable = 0,
    libusb_library = 1,
    desired_FW_dfu = 2,
    desired_FW_bin = 3,
    uploaded_FW_bin = 4,
    uploaded_FW_info_bin = 5,
    uploaded_OTP_bin = 6,
};

extern const QMap<ID, QString> basename;

extern const QString desired_FW_fileName_dfu;
extern const QString desired_FW_fileName_bin;
extern const QString uploaded_FW_fileName_bin;
extern const QString uploaded_FW_info_fileName_bin;
extern const QString uploaded_OTP_fileName_bin;
extern const QString dfu_util_executable_fileName;
extern const QString libusb_library_fileName;

// "<system temporary directory>/upgrade_XXXXXX", created before main and removed with everything in it at normal exit.
extern const QString external_dir_template;
extern QTemporaryDir external_dir;

// The working directory's path, "/", and the file name of id.
QString path_of(ID id);

// Copies the listed embedded files into the working directory; an existing file is never overwritten.
bool extract_resources(std::vector<ID> ids, bool must_succeed);

} // namespace Files
