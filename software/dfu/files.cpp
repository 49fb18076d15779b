#include "dfu/files.h"

#include "dfu_util_banner.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>

#ifdef Q_OS_UNIX
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace Files {

const QString desired_FW_fileName_dfu = QStringLiteral("firmware.dfu");
const QString desired_FW_fileName_bin = QStringLiteral("firmware.bin");
const QString uploaded_FW_fileName_bin = QStringLiteral("uploaded_FW.bin");
const QString uploaded_FW_info_fileName_bin = QStringLiteral("uploaded_FW_info.bin");
const QString uploaded_OTP_fileName_bin = QStringLiteral("uploaded_OTP.bin");
#ifdef Q_OS_WIN
// Windows runs only a file whose name says it is a program
const QString dfu_util_executable_fileName = QStringLiteral("dfu-util.exe");
#else
const QString dfu_util_executable_fileName = QStringLiteral("dfu-util");
#endif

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

// Set before main by the directory's constructor, read only afterwards.
QString parent_warning;
quint64 made_device = 0;
quint64 made_inode = 0;
// The directory as it was made, held open: a program started through it, and every file a child names through it,
// is the one in that directory, whatever has since been put at its path (the check before each run cannot close
// the moment between check and use).
int made_directory_fd = -1;

// No place for the directory allows running programs: it is made where the files can be, and each run fails.
bool no_place_to_run = false;
std::atomic<bool> abandoned{false};
std::atomic<int> stopped_because{static_cast<int>(Problem::none)};

QMutex extracted_mutex;
QMap<QString, QByteArray> extracted_files;

QString shown(const QString& value)
{
    return value.size() <= 120 ? value : value.left(60) + QStringLiteral("...") + value.right(40);
}

#ifdef Q_OS_UNIX
// An abort before the event loop (no display, for one) skips every destructor; the directory is still empty then
char abort_cleanup_path[PATH_MAX] = {};

extern "C" void remove_empty_working_directory(int)
{
    if (abort_cleanup_path[0] != '\0')
        ::rmdir(abort_cleanup_path);
    ::signal(SIGABRT, SIG_DFL);
}

void remove_empty_directory_on_abort(const QByteArray& native)
{
    if (static_cast<size_t>(native.size()) >= sizeof(abort_cleanup_path))
        return;
    std::memcpy(abort_cleanup_path, native.constData(), static_cast<size_t>(native.size()));
    struct sigaction action = {};
    action.sa_handler = remove_empty_working_directory;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESETHAND;
    ::sigaction(SIGABRT, &action, nullptr);
}

QString error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Why another user could replace what lies in the directory described by st; empty when no one but root and this
// user can. The rule is the one OpenSSH applies to the paths of its keys, with the sticky bit of /tmp allowed.
QString foreign_hand(const struct stat& st)
{
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return QStringLiteral("belongs to user %1, who could replace the working directory").arg(st.st_uid);
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX))
        return QStringLiteral("is writable by %1 but lacks the sticky bit, so another user could replace the working "
                              "directory")
            .arg((st.st_mode & S_IWOTH) ? QStringLiteral("every user") : QStringLiteral("its group"));
    return QString();
}

// Why path cannot be the parent of the working directory; empty when it can. canonical receives the path with every
// symlink resolved, which is where the directory is made.
QString parent_fault(const QString& path, QString* canonical)
{
    if (path.isEmpty())
        return QStringLiteral("cannot be resolved");
    if (!QDir::isAbsolutePath(path))
        return QStringLiteral("is not an absolute path");
    char resolved[PATH_MAX];
    if (::realpath(QFile::encodeName(path).constData(), resolved) == nullptr)
        return QStringLiteral("cannot be used: %1").arg(error_text(errno));
    const QByteArray native(resolved);
    int longest_name = 0;
    for (const QString& name : basename)
        longest_name = std::max(longest_name, static_cast<int>(QFile::encodeName(name).size()));
    // Every file of the directory must still be reachable by its full path
    const int longest_path = native.size() + 1 + directory_name_template.size() + 1 + longest_name;
    if (longest_path >= PATH_MAX)
        return QStringLiteral("is too long (%1 bytes) for the paths of the files below it").arg(native.size());
    // The directory itself, then each one above it: whoever may replace any of them may replace the working
    // directory
    QByteArray level = native;
    for (;;) {
        struct stat st;
        if (::lstat(level.constData(), &st) != 0)
            return QStringLiteral("cannot be used: %1").arg(error_text(errno));
        const bool itself = level == native;
        if (!S_ISDIR(st.st_mode))
            return itself ? QStringLiteral("is not a directory")
                          : QStringLiteral("lies below %1, which is not a directory").arg(QFile::decodeName(level));
        const QString hand = foreign_hand(st);
        if (!hand.isEmpty())
            return itself ? hand : QStringLiteral("lies below %1, which %2").arg(QFile::decodeName(level), hand);
        if (level == "/")
            break;
        const int slash = level.lastIndexOf('/');
        level.truncate(slash > 0 ? slash : 1);
    }
    *canonical = QFile::decodeName(native);
    return QString();
}

struct Candidate
{
    QString what;
    QString path;
    QString fault; // known before the path is looked at
};

// Where the working directory may be made, in the order tried: what the user asked for, then the places that are
// the user's own, then the system's.
std::vector<Candidate> candidates()
{
    std::vector<Candidate> list;
    const QString system = QStringLiteral("/tmp");
    const QByteArray tmpdir = qgetenv("TMPDIR");
    if (!tmpdir.isEmpty()) {
        const QString decoded = QFile::decodeName(tmpdir);
        list.push_back({QStringLiteral("TMPDIR"), decoded,
                        QFile::encodeName(decoded) == tmpdir
                            ? QString()
                            : QStringLiteral("holds bytes that are not valid in the locale's encoding")});
    } else {
        list.push_back({QStringLiteral("The system's temporary directory"), system, QString()});
    }
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        list.push_back({QStringLiteral("The runtime directory"), QFile::decodeName(runtime), QString()});
    QString cache = QFile::decodeName(qgetenv("XDG_CACHE_HOME"));
    if (!QDir::isAbsolutePath(cache)) {
        const QString home = QFile::decodeName(qgetenv("HOME"));
        cache = QDir::isAbsolutePath(home) ? home + QStringLiteral("/.cache") : QString();
    }
    if (!cache.isEmpty())
        list.push_back({QStringLiteral("The cache directory"), cache, QString()});
    if (!tmpdir.isEmpty())
        list.push_back({QStringLiteral("The system's temporary directory"), system, QString()});
    return list;
}

// Makes the directory in parent, private from its first instant and locked as the directory of a live tool; the
// descriptor held on it (which holds the lock), or -1 with error set.
int make_private_directory(const QString& parent, QString* made, QString* error)
{
    // Another tool starting at the same moment may take a directory made here for one left behind, in the instant
    // before it is locked, and remove it: such a directory is made anew
    for (int attempt = 0; attempt < 5; ++attempt) {
        QByteArray name = QFile::encodeName(parent + QLatin1Char('/') + directory_name_template);
        // Nothing else runs yet: the mask is the process's for this moment only
        const mode_t mask = ::umask(077);
        const char* created = ::mkdtemp(name.data());
        const int mkdtemp_error = errno;
        ::umask(mask);
        if (created == nullptr) {
            *error = error_text(mkdtemp_error);
            return -1;
        }
        const int fd = ::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &st) != 0 || st.st_nlink == 0) {
            ::close(fd);
            continue;
        }
        if (st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700) {
            *error = QStringLiteral("it was not made private");
            ::close(fd);
            ::rmdir(name.constData());
            return -1;
        }
        made_device = static_cast<quint64>(st.st_dev);
        made_inode = static_cast<quint64>(st.st_ino);
        *made = QFile::decodeName(name);
        remove_empty_directory_on_abort(name);
        return fd;
    }
    *error = QStringLiteral("each directory made there was taken away at once");
    return -1;
}

bool is_working_directory_name(const char* name)
{
    static const QRegularExpression pattern(QStringLiteral("^upgrade_[A-Za-z0-9]{6}$"));
    return pattern.match(QString::fromLatin1(name)).hasMatch();
}

// Why the directory name in the directory held by parent_fd is not one that a tool left behind and that may go;
// empty when it is one, and then it is gone. Only the files a tool puts there are removed, and only from a
// directory of the user's own, mode 700, no symlink, that no live tool holds locked.
QString remove_if_left_behind(int parent_fd, const char* name)
{
    struct stat st;
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return error_text(errno);
    if (S_ISLNK(st.st_mode))
        return QStringLiteral("it is a symlink");
    if (!S_ISDIR(st.st_mode))
        return QStringLiteral("it is not a directory");
    if (st.st_uid != ::geteuid())
        return QStringLiteral("it belongs to user %1").arg(st.st_uid);
    if ((st.st_mode & 07777) != 0700)
        return QStringLiteral("its mode is %1, not 700").arg(st.st_mode & 07777, 0, 8);
    const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return error_text(errno);
    QString fault;
    struct stat held;
    if (::fstat(fd, &held) != 0 || held.st_dev != st.st_dev || held.st_ino != st.st_ino)
        fault = QStringLiteral("it changed while it was looked at");
    else if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
        fault = QStringLiteral("a running tool holds it");
    std::vector<QByteArray> files;
    const int listing_fd = fault.isEmpty() ? ::dup(fd) : -1;
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (fault.isEmpty() && !listing) {
        fault = error_text(errno);
        if (listing_fd >= 0)
            ::close(listing_fd);
    }
    while (fault.isEmpty()) {
        const dirent* entry = ::readdir(listing);
        if (!entry)
            break;
        const QByteArray file(entry->d_name);
        if (file == "." || file == "..")
            continue;
        struct stat file_st;
        const bool known = std::any_of(basename.cbegin(), basename.cend(), [&](const QString& known_name) {
            return QFile::encodeName(known_name) == file;
        });
        if (!known || ::fstatat(fd, file.constData(), &file_st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(file_st.st_mode))
            fault = QStringLiteral("it holds \"%1\", which no tool puts there").arg(QFile::decodeName(file));
        else
            files.push_back(file);
    }
    if (listing)
        ::closedir(listing);
    if (fault.isEmpty()) {
        for (const QByteArray& file : files)
            ::unlinkat(fd, file.constData(), 0);
        if (::unlinkat(parent_fd, name, AT_REMOVEDIR) != 0)
            fault = error_text(errno);
    }
    ::close(fd);
    return fault;
}
#endif

bool usable()
{
    return made_directory_fd >= 0 && !abandoned;
}

// The name of path inside the working directory; empty when path lies elsewhere.
QString name_in_working_directory(const QString& path)
{
    if (made_directory_fd < 0)
        return QString();
    const QString prefix = external_dir.path() + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return QString();
    const QString name = path.mid(prefix.size());
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

// Why the working directory is no longer the one made at start; empty while it is.
QString working_directory_fault()
{
    return private_directory_fault(external_dir.path(), made_device, made_inode);
}

#ifdef Q_OS_UNIX
// Opens a file of the working directory for reading through the held directory, never through a symlink.
int open_in_working_directory(const QString& name)
{
    const int fd = ::openat(made_directory_fd, QFile::encodeName(name).constData(),
                            O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool read_all(int fd, QByteArray* bytes)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return false;
    QByteArray content;
    content.reserve(static_cast<int>(std::min<off_t>(st.st_size, 64 * 1024 * 1024)));
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return false;
        if (got == 0)
            break;
        content.append(buffer, static_cast<int>(got));
    }
    *bytes = content;
    return true;
}

// Writes a new file into the held directory and reads it back; on any failure nothing is left of it.
QString write_new_file(const QString& name, const QByteArray& bytes, mode_t mode)
{
    const QByteArray native = QFile::encodeName(name);
    const int fd =
        ::openat(made_directory_fd, native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return error_text(errno);
    QString fault;
    qint64 written = 0;
    while (fault.isEmpty() && written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fault = error_text(put < 0 ? errno : ENOSPC);
        else
            written += put;
    }
    // The mask of the user's shell does not decide who may read or run it
    if (fault.isEmpty() && ::fchmod(fd, mode) != 0)
        fault = error_text(errno);
    if (::close(fd) != 0 && fault.isEmpty())
        fault = error_text(errno);
    if (fault.isEmpty()) {
        QByteArray back;
        const int check = open_in_working_directory(name);
        if (check < 0 || !read_all(check, &back))
            fault = QStringLiteral("it cannot be read back: %1").arg(error_text(errno));
        else if (back != bytes)
            fault = QStringLiteral("it reads back other than it was written");
        if (check >= 0)
            ::close(check);
    }
    if (!fault.isEmpty())
        ::unlinkat(made_directory_fd, native.constData(), 0);
    return fault;
}
#endif

// dfu-util as it is written out: its runpath names the held directory by its descriptor.
QString prepare_for_working_directory(ID id, QByteArray* bytes)
{
#ifdef Q_OS_LINUX
    if (id != dfu_util_executable)
        return QString();
    const QByteArray placeholder(QUORVEL_DFU_UTIL_RUNPATH_PLACEHOLDER);
    const int at = bytes->indexOf(placeholder);
    if (at < 0 || bytes->indexOf(placeholder, at + 1) >= 0)
        return QStringLiteral("it does not carry the one runpath that the working directory is written into");
    const QByteArray runpath = QByteArrayLiteral("/proc/self/fd/") + QByteArray::number(made_directory_fd);
    // The string table keeps its size: the rest of the old text is cut off by the terminating NUL
    bytes->replace(at, placeholder.size(), runpath + QByteArray(placeholder.size() - runpath.size(), '\0'));
#else
    Q_UNUSED(id);
    Q_UNUSED(bytes);
#endif
    return QString();
}

} // namespace

WorkingDirectory::WorkingDirectory()
{
#ifdef Q_OS_UNIX
    struct Place
    {
        Candidate candidate;
        QString canonical;
        QString fault;
        bool runs_programs = false;
    };
    std::vector<Place> places;
    for (const Candidate& candidate : candidates()) {
        Place place{candidate, QString(), candidate.fault};
        if (place.fault.isEmpty())
            place.fault = parent_fault(candidate.path, &place.canonical);
        struct statvfs fs;
        place.runs_programs = place.fault.isEmpty() &&
                              ::statvfs(QFile::encodeName(place.canonical).constData(), &fs) == 0 &&
                              !(fs.f_flag & ST_NOEXEC);
        places.push_back(place);
    }
    // First the places that dfu-util can be run from; failing those, one that at least holds the files
    const Place* chosen = nullptr;
    bool any_safe = false;
    for (const bool runs_programs : {true, false}) {
        for (Place& place : places) {
            if (chosen || !place.fault.isEmpty() || place.runs_programs != runs_programs)
                continue;
            any_safe = true;
            QString why;
            made_directory_fd = make_private_directory(place.canonical, &made_path, &why);
            if (made_directory_fd >= 0) {
                chosen = &place;
            } else {
                place.fault = QStringLiteral("cannot hold the working directory: %1").arg(why);
                error = why;
            }
        }
    }
    QStringList passed_over;
    for (const Place& place : places) {
        if (&place == chosen) {
            if (place.runs_programs)
                break;
            continue;
        }
        const QString fault = place.fault.isEmpty() ? QStringLiteral("is on a file system mounted noexec, which does "
                                                                     "not allow running programs")
                                                    : place.fault;
        passed_over << QStringLiteral("%1 \"%2\" %3.").arg(place.candidate.what, shown(place.candidate.path), fault);
    }
    if (!chosen) {
        stopped_because = static_cast<int>(any_safe ? Problem::not_prepared : Problem::unsafe);
        if (!any_safe)
            error = QStringLiteral("no temporary directory is safe from other users");
        parent_warning = passed_over.join(QLatin1Char(' ')) + QStringLiteral(" No working directory is made.");
        return;
    }
    if (!chosen->runs_programs) {
        no_place_to_run = true;
        parent_warning = passed_over.join(QLatin1Char(' ')) +
                         QStringLiteral(" No temporary directory allows running programs; the working directory is "
                                        "made in %1 all the same.")
                             .arg(chosen->canonical);
    } else if (!passed_over.isEmpty()) {
        parent_warning = passed_over.join(QLatin1Char(' ')) +
                         QStringLiteral(" The working directory is made in %1 instead.").arg(chosen->canonical);
    }
    if (&places.front() != chosen)
        // Qt's own temporary files (its runtime directory, for one) and the children follow; left as it was, Qt
        // would put them where the working directory could not go
        qputenv("TMPDIR", QFile::encodeName(chosen->canonical));
#else
    const QString path = QDir::tempPath() + QLatin1Char('/') + directory_name_template.left(8) +
                         QString::number(QCoreApplication::applicationPid());
    if (QDir().mkpath(path))
        made_path = path;
    else
        error = QStringLiteral("cannot be made");
#endif
}

WorkingDirectory::~WorkingDirectory()
{
    if (made_path.isEmpty())
        return;
#ifdef Q_OS_UNIX
    abort_cleanup_path[0] = '\0';
    // A directory that is no longer ours is left alone, never removed with its contents
    if (remove_at_exit && working_directory_fault().isEmpty()) {
        const int listing_fd = ::dup(made_directory_fd);
        DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
        if (listing) {
            while (const dirent* entry = ::readdir(listing)) {
                if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
                    ::unlinkat(made_directory_fd, entry->d_name, 0);
            }
            ::closedir(listing);
        } else if (listing_fd >= 0) {
            ::close(listing_fd);
        }
        ::rmdir(QFile::encodeName(made_path).constData());
    }
    ::close(made_directory_fd);
    made_directory_fd = -1;
#else
    if (remove_at_exit)
        QDir(made_path).removeRecursively();
#endif
}

bool WorkingDirectory::isValid() const
{
    return !made_path.isEmpty();
}

QString WorkingDirectory::path() const
{
    return made_path;
}

QString WorkingDirectory::errorString() const
{
    return error;
}

bool WorkingDirectory::autoRemove() const
{
    return remove_at_exit;
}

void WorkingDirectory::setAutoRemove(bool remove)
{
    remove_at_exit = remove;
}

WorkingDirectory external_dir;

Problem problem()
{
    const Problem stopped = static_cast<Problem>(stopped_because.load());
    if (stopped == Problem::none && no_place_to_run)
        return Problem::cannot_run_programs;
    return stopped;
}

void stop_using(Problem why)
{
    int none = static_cast<int>(Problem::none);
    stopped_because.compare_exchange_strong(none, static_cast<int>(why));
    abandoned = true;
}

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
#ifdef Q_OS_LINUX
    const QString name = name_in_working_directory(path);
    if (name.isEmpty() || !usable())
        return path;
    return QStringLiteral("/proc/self/fd/%1/%2").arg(made_directory_fd).arg(name);
#else
    return path;
#endif
}

void share_with_child()
{
#ifdef Q_OS_UNIX
    // The child's descriptor of the same number is this one until its exec, and stays open through it from here
    if (made_directory_fd >= 0)
        ::fcntl(made_directory_fd, F_SETFD, 0);
    ::umask(077);
#endif
}

bool read_back(const QString& path, QByteArray* bytes)
{
    const QString name = name_in_working_directory(path);
    if (name.isEmpty()) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return false;
        *bytes = file.readAll();
        return true;
    }
    if (!usable())
        return false;
#ifdef Q_OS_UNIX
    const int fd = open_in_working_directory(name);
    if (fd < 0)
        return false;
    const bool read = read_all(fd, bytes);
    ::close(fd);
    return read;
#else
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
#endif
}

qint64 size_of(const QString& path)
{
    const QString name = name_in_working_directory(path);
    if (name.isEmpty()) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.size() : -1;
    }
    if (!usable())
        return -1;
#ifdef Q_OS_UNIX
    const int fd = open_in_working_directory(name);
    struct stat st;
    const qint64 size = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
    if (fd >= 0)
        ::close(fd);
    return size;
#else
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.size() : -1;
#endif
}

const QByteArray* extracted_content(const QString& path)
{
    QMutexLocker lock(&extracted_mutex);
    const auto it = extracted_files.constFind(path);
    return it == extracted_files.constEnd() ? nullptr : &*it;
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
        int none = static_cast<int>(Problem::none);
        stopped_because.compare_exchange_strong(none, static_cast<int>(Problem::unsafe));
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

void remove_stale_working_directories(const QString& parent)
{
#ifdef Q_OS_UNIX
    const int parent_fd = ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int listing_fd = parent_fd >= 0 ? ::dup(parent_fd) : -1;
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing) {
        if (listing_fd >= 0)
            ::close(listing_fd);
        if (parent_fd >= 0)
            ::close(parent_fd);
        return;
    }
    std::vector<QByteArray> names;
    while (const dirent* entry = ::readdir(listing))
        if (is_working_directory_name(entry->d_name))
            names.emplace_back(entry->d_name);
    ::closedir(listing);
    for (const QByteArray& name : names) {
        const QString path = parent + QLatin1Char('/') + QFile::decodeName(name);
        if (path == external_dir.path())
            continue;
        const QString fault = remove_if_left_behind(parent_fd, name.constData());
        if (fault.isEmpty())
            qInfo().noquote()
                << QStringLiteral("Removed %1, which a tool that ended without removing it left behind").arg(path);
        else
            qDebug().noquote() << QStringLiteral("Left %1 alone: %2").arg(path, fault);
    }
    ::close(parent_fd);
#else
    Q_UNUSED(parent);
#endif
}

bool extract_resources(std::vector<ID> ids, bool must_succeed)
{
    if (!parent_warning.isEmpty())
        qWarning().noquote() << parent_warning;
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    if (!working_directory_is_intact())
        return false;
    bool success = true;
    for (ID id : ids) {
        const QString name = basename.value(id);
        QFile resource(QStringLiteral(":resources/") + name);
        QString fault;
        QByteArray bytes;
        if (name.isEmpty() || !resource.open(QIODevice::ReadOnly))
            fault = QStringLiteral("no such file is embedded");
        else
            bytes = resource.readAll();
        if (fault.isEmpty())
            fault = prepare_for_working_directory(id, &bytes);
#ifdef Q_OS_UNIX
        if (fault.isEmpty())
            fault = write_new_file(name, bytes, id == dfu_util_executable ? 0700 : 0600);
#else
        if (fault.isEmpty() && !resource.copy(path_of(id)))
            fault = resource.errorString();
#endif
        if (fault.isEmpty()) {
            qDebug() << "Extracted " << name;
            QMutexLocker lock(&extracted_mutex);
            extracted_files.insert(path_of(id), bytes);
        } else {
            qWarning().noquote() << QStringLiteral("Failed to extract \"%1\": %2").arg(name, fault);
            success = false;
        }
    }
    return must_succeed ? success : true;
}

} // namespace Files
