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
// A TMPDIR that cannot hold it safely (unresolvable, not an absolute directory, too long for the paths below it,
// world-writable without the sticky bit) is passed over for the system's own temporary directory.
extern const QString external_dir_template;
extern QTemporaryDir external_dir;

// The working directory's path, "/", and the file name of id; empty, with a warning, when there is no working
// directory or it is no longer used, so that no path outside it is ever formed.
QString path_of(ID id);

// Whether the working directory is still the one made at start: the same device and inode, a directory and not a
// symlink, owned by this user, mode 700. The first time it is not, a warning says why; from then on it is not used
// (nothing runs from it, and it is not removed at exit, since it is no longer ours).
bool working_directory_is_intact();

// The path by which a program in the working directory is started: on Linux through the directory as it was made,
// held open since, so that a directory put in its place meanwhile is never run from; elsewhere path itself.
QString pinned_path(const QString& path);

// Why the directory at path cannot be trusted to hold what is run and read: empty when it is a directory, not a
// symlink, owned by this user with mode 700 and, when device or inode is not 0, the directory they identify.
QString private_directory_fault(const QString& path, quint64 device = 0, quint64 inode = 0);

// Copies the listed embedded files into the working directory; an existing file is never overwritten.
bool extract_resources(std::vector<ID> ids, bool must_succeed);

} // namespace Files
