#include "dfu/files.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
    {dfu_util_executable, dfu_util_executable_fileName}, {libusb_library, libusb_library_fileName},
    {desired_FW_dfu, desired_FW_fileName_dfu},           {desired_FW_bin, desired_FW_fileName_bin},
    {uploaded_FW_bin, uploaded_FW_fileName_bin},         {uploaded_FW_info_bin, uploaded_FW_info_fileName_bin},
    {uploaded_OTP_bin, uploaded_OTP_fileName_bin},
};

namespace {

const QString directory_name_template = QStringLiteral("upgrade_XXXXXX");

#ifdef Q_OS_UNIX
// Why path cannot be the parent of the working directory; empty when it can.
QString parent_fault(const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("cannot be resolved");
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("is not an absolute path");
    const QByteArray native = QFile::encodeName(path);
    int longest_name = 0;
    for (const QString& name : basename)
        longest_name = std::max(longest_name, static_cast<int>(QFile::encodeName(name).size()));
    // Every file of the directory must still be reachable by its full path
    const int longest_path = native.size() + 1 + directory_name_template.size() + 1 + longest_name;
    if (longest_path >= PATH_MAX)
        return QStringLiteral("is too long (%1 bytes) for the paths of the files below it").arg(native.size());
    struct stat st;
    if (::stat(native.constData(), &st) != 0)
        return QStringLiteral("cannot be used: %1").arg(qt_error_string(errno));
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("is not a directory");
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("is writable by every user but lacks the sticky bit, so another user could replace the "
                              "working directory");
    return QString();
}

QString shown(const QString& value)
{
    return value.size() <= 120 ? value : value.left(60) + QStringLiteral("...") + value.right(40);
}
#endif

// Where the working directory is made; empty when no place is safe. warning says why TMPDIR was passed over.
QString working_directory_parent(QString* warning)
{
#ifdef Q_OS_UNIX
    const QByteArray tmpdir = qgetenv("TMPDIR");
    if (!tmpdir.isEmpty()) {
        const QString decoded = QFile::decodeName(tmpdir);
        QString fault;
        if (QFile::encodeName(decoded) != tmpdir)
            fault = QStringLiteral("holds bytes that are not valid in the locale's encoding");
        if (fault.isEmpty())
            fault = parent_fault(decoded);
        if (fault.isEmpty())
            fault = parent_fault(QDir::tempPath());
        if (fault.isEmpty())
            return QDir::tempPath();
        *warning = QStringLiteral("TMPDIR \"%1\" %2.").arg(shown(decoded), fault);
    }
    // The system's own temporary directory, which TMPDIR would override
    const QString system = QDir(QStringLiteral("/tmp")).canonicalPath();
    const QString fault = parent_fault(system);
    if (fault.isEmpty()) {
        if (!warning->isEmpty()) {
            *warning += QStringLiteral(" The working directory is made in %1 instead.").arg(system);
            // Qt's own temporary files (its runtime directory, for one) and the children follow; left as it was,
            // Qt would put them into the filesystem root
            qputenv("TMPDIR", QFile::encodeName(system));
        }
        return system;
    }
    if (!warning->isEmpty())
        *warning += QLatin1Char(' ');
    *warning += QStringLiteral("The system's temporary directory /tmp %1. No working directory is made.").arg(fault);
    return QString();
#else
    Q_UNUSED(warning);
    return QDir::tempPath();
#endif
}

QString parent_warning;
const QString parent = working_directory_parent(&parent_warning);

} // namespace

// Without a safe place the template lies below a device file, where no directory can ever be made
const QString external_dir_template =
    (parent.isEmpty() ? QStringLiteral("/dev/null") : parent) + QLatin1Char('/') + directory_name_template;
QTemporaryDir external_dir(external_dir_template);

namespace {

quint64 made_device = 0;
quint64 made_inode = 0;
std::atomic<bool> abandoned{false};
// The directory as it was made, held open: a program started through it is the one in that directory, whatever
// has since been put at its path (the check before each run cannot close the moment between check and start).
int made_directory_fd = -1;

#ifdef Q_OS_UNIX
// An abort before the event loop (no display, for one) skips every destructor; the directory is still empty then
char abort_cleanup_path[PATH_MAX] = {};

extern "C" void remove_empty_working_directory(int)
{
    if (abort_cleanup_path[0] != '\0')
        ::rmdir(abort_cleanup_path);
    ::signal(SIGABRT, SIG_DFL);
}
#endif

bool record_made_directory()
{
    if (parent.isEmpty() || !external_dir.isValid())
        return false;
#ifdef Q_OS_UNIX
    const QByteArray native = QFile::encodeName(external_dir.path());
    struct stat st;
    if (::lstat(native.constData(), &st) != 0)
        return false;
    made_device = static_cast<quint64>(st.st_dev);
    made_inode = static_cast<quint64>(st.st_ino);
#ifdef Q_OS_LINUX
    const int fd = ::open(native.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat held;
    if (fd >= 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino)
        made_directory_fd = fd;
    else if (fd >= 0)
        ::close(fd);
#endif
    if (static_cast<size_t>(native.size()) < sizeof(abort_cleanup_path)) {
        std::memcpy(abort_cleanup_path, native.constData(), static_cast<size_t>(native.size()));
        struct sigaction action = {};
        action.sa_handler = remove_empty_working_directory;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESETHAND;
        ::sigaction(SIGABRT, &action, nullptr);
    }
#endif
    return true;
}

const bool made = record_made_directory();

bool usable()
{
    return made && !abandoned;
}

// Why the working directory is no longer the one made at start; empty while it is.
QString working_directory_fault()
{
    return private_directory_fault(external_dir.path(), made_device, made_inode);
}

// Destroyed before external_dir: a directory that is no longer ours is left alone, never removed with its contents.
struct KeepForeignDirectory
{
    ~KeepForeignDirectory()
    {
        if (made && (abandoned || !working_directory_fault().isEmpty()))
            external_dir.setAutoRemove(false);
    }
} keep_foreign_directory;

} // namespace

QString path_of(ID id)
{
    if (!usable()) {
        qWarning() << "No working directory for" << basename.value(id);
        return QString();
    }
    return external_dir.path() + QLatin1Char('/') + basename.value(id);
}

QString pinned_path(const QString& path)
{
    const QString prefix = external_dir.path() + QLatin1Char('/');
    if (made_directory_fd < 0 || !usable() || !path.startsWith(prefix))
        return path;
    // The child inherits the descriptor until its exec, and the exec looks the file up before it closes it.
    return QStringLiteral("/proc/self/fd/%1/%2").arg(made_directory_fd).arg(path.mid(prefix.size()));
}

QString private_directory_fault(const QString& path, quint64 device, quint64 inode)
{
#ifdef Q_OS_UNIX
    struct stat st;
    if (path.isEmpty() || ::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return QStringLiteral("it is gone");
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symlink");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if ((device != 0 || inode != 0) &&
        (static_cast<quint64>(st.st_dev) != device || static_cast<quint64>(st.st_ino) != inode))
        return QStringLiteral("another directory has taken its place");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("its mode is %1, not 700").arg(st.st_mode & 07777, 0, 8);
    return QString();
#else
    Q_UNUSED(device);
    Q_UNUSED(inode);
    return QFileInfo(path).isDir() ? QString() : QStringLiteral("it is gone");
#endif
}

bool working_directory_is_intact()
{
    if (!usable())
        return false;
    const QString fault = working_directory_fault();
    if (fault.isEmpty())
        return true;
    if (!abandoned.exchange(true)) {
        external_dir.setAutoRemove(false);
#ifdef Q_OS_UNIX
        abort_cleanup_path[0] = '\0';
#endif
        qWarning().noquote() << QStringLiteral("The working directory %1 is no longer used, because %2; nothing is "
                                               "run from it or read from it any more.")
                                    .arg(external_dir.path(), fault);
    }
    return false;
}

bool extract_resources(std::vector<ID> ids, bool must_succeed)
{
    if (!parent_warning.isEmpty())
        qWarning().noquote() << parent_warning;
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:"
                << (parent.isEmpty() ? QStringLiteral("no safe place for it") : external_dir.errorString()) << "for"
                << external_dir_template;
        return false;
    }
    if (!working_directory_is_intact())
        return false;
    bool success = true;
    for (ID id : ids) {
        const QString name = basename.value(id);
        const QString target = path_of(id);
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
