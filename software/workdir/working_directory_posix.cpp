// The working directory on POSIX systems: a directory of mode 700 in the first safe temporary directory, held by
// its descriptor (and locked as the directory of a live tool), and every file of it reached through that descriptor.
#include "workdir/held_directory.h"
#include "workdir/parent_rule.h"

#include "dfu_util_banner.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

namespace Files {

namespace {

// Read by the working directory's constructor, which runs before this file's own dynamic initialisation may have
constexpr QLatin1String directory_name_template("upgrade_XXXXXX");

// Set before main by the directory's constructor, read only afterwards.
quint64 made_device = 0;
quint64 made_inode = 0;
// The directory as it was made, held open: a program started through it, and every file a child names through it,
// is the one in that directory, whatever has since been put at its path (the check before each run cannot close
// the moment between check and use).
int made_directory_fd = -1;

QString shown(const QString& value)
{
    return value.size() <= 120 ? value : value.left(60) + QStringLiteral("...") + value.right(40);
}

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
    for (auto it = basename.cbegin(); it != basename.cend(); ++it)
        longest_name =
            std::max(longest_name, static_cast<int>(QFile::encodeName(file_name(it.key(), most_units)).size()));
    // Every file of the directory must still be reachable by its full path
    const int longest_path = native.size() + 1 + directory_name_template.size() + 1 + longest_name;
    if (longest_path >= PATH_MAX)
        return QStringLiteral("is too long (%1 bytes) for the paths of the files below it").arg(native.size());
    // The directory itself, then each one above it
    std::vector<PathLevel> levels;
    QByteArray level = native;
    for (;;) {
        struct stat st;
        if (::lstat(level.constData(), &st) != 0)
            return QStringLiteral("cannot be used: %1").arg(error_text(errno));
        levels.push_back({QFile::decodeName(level), st});
        if (level == "/")
            break;
        const int slash = level.lastIndexOf('/');
        level.truncate(slash > 0 ? slash : 1);
    }
    const QString fault = parent_rule_fault(levels, ::geteuid());
    if (!fault.isEmpty())
        return fault;
    *canonical = QFile::decodeName(native);
    return QString();
}

// A tool started with a standard stream closed (0<&-, as some launchers and service managers start programs) would
// get descriptor 0, 1 or 2 for the first file it opens, and its child would find its pipe there instead: /dev/null
// takes each closed one first, so that every descriptor the tool holds is 3 or above.
void fill_closed_standard_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // the lowest free descriptor: this one
        const int null_fd = ::open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd)
            ::close(null_fd);
    }
}

// A descriptor held for the life of the tool, moved to 3 or above should one of 0-2 still be free; -1 stays -1.
int above_standard_streams(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return moved;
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
        const int fd =
            above_standard_streams(::open(name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
        const bool known = QFile::encodeName(QFile::decodeName(file)) == file &&
                           is_tool_file_name(QFile::decodeName(file), Qt::CaseSensitive);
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

// Writes a new file into the held directory; on any failure nothing is left of it.
QString write_private_file(const QString& name, const QByteArray& bytes, mode_t mode, bool* no_room)
{
    // the file system, or the user's share of it, is full
    auto full = [no_room](int error) {
        if (error == ENOSPC || error == EDQUOT)
            *no_room = true;
        return error_text(error);
    };
    *no_room = false;
    const QByteArray native = QFile::encodeName(name);
    const int fd =
        ::openat(made_directory_fd, native.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return full(errno);
    QString fault;
    qint64 written = 0;
    while (fault.isEmpty() && written < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            fault = full(put < 0 ? errno : ENOSPC);
        else
            written += put;
    }
    // The mask of the user's shell does not decide who may read or run it
    if (fault.isEmpty() && ::fchmod(fd, mode) != 0)
        fault = error_text(errno);
    if (::close(fd) != 0 && fault.isEmpty())
        fault = full(errno);
    if (!fault.isEmpty())
        ::unlinkat(made_directory_fd, native.constData(), 0);
    return fault;
}

} // namespace

namespace held {

namespace {

struct Place
{
    Candidate candidate;
    QString canonical;
    QString fault;
    bool runs_programs = false;
};

// Every place the directory may be made in, as looked at before main, and the one it is made in (-1: none): one that
// cannot hold the files passes the directory on to the next.
std::vector<Place>& places()
{
    static std::vector<Place> list;
    return list;
}
int chosen_place = -1;

// Makes the directory in the first place that passes and allows running programs, failing those in the first that
// at least holds the files.
Made make_in_first_place()
{
    Made made;
    std::vector<Place>& all = places();
    chosen_place = -1;
    bool any_safe = false;
    for (const bool runs_programs : {true, false}) {
        for (size_t i = 0; i < all.size(); ++i) {
            Place& place = all[i];
            if (chosen_place >= 0 || !place.fault.isEmpty() || place.runs_programs != runs_programs)
                continue;
            any_safe = true;
            QString why;
            made_directory_fd = make_private_directory(place.canonical, &made.path, &why);
            if (made_directory_fd >= 0) {
                chosen_place = static_cast<int>(i);
            } else {
                place.fault = QStringLiteral("cannot hold the working directory: %1").arg(why);
                made.error = why;
            }
        }
    }
    const Place* chosen = chosen_place >= 0 ? &all[static_cast<size_t>(chosen_place)] : nullptr;
    QStringList passed_over;
    for (const Place& place : all) {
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
        made.problem = any_safe ? Problem::not_prepared : Problem::unsafe;
        if (!any_safe)
            made.error = QStringLiteral("no temporary directory is safe from other users");
        made.parent_warning = passed_over.join(QLatin1Char(' ')) + QStringLiteral(" No working directory is made.");
        return made;
    }
    if (!chosen->runs_programs) {
        made.no_place_to_run = true;
        made.parent_warning =
            passed_over.join(QLatin1Char(' ')) +
            QStringLiteral(" No temporary directory allows running programs; the working directory is "
                           "made in %1 all the same.")
                .arg(chosen->canonical);
    } else if (!passed_over.isEmpty()) {
        made.parent_warning = passed_over.join(QLatin1Char(' ')) +
                              QStringLiteral(" The working directory is made in %1 instead.").arg(chosen->canonical);
    }
    if (chosen_place > 0)
        // Qt's own temporary files (its runtime directory, for one) and the children follow; left as it was, Qt
        // would put them where the working directory could not go
        qputenv("TMPDIR", QFile::encodeName(chosen->canonical));
    return made;
}

} // namespace

Made make()
{
    fill_closed_standard_streams();
    for (const Candidate& candidate : candidates()) {
        Place place{candidate, QString(), candidate.fault};
        if (place.fault.isEmpty())
            place.fault = parent_fault(candidate.path, &place.canonical);
        struct statvfs fs;
        place.runs_programs = place.fault.isEmpty() &&
                              ::statvfs(QFile::encodeName(place.canonical).constData(), &fs) == 0 &&
                              !(fs.f_flag & ST_NOEXEC);
        places().push_back(place);
    }
    return make_in_first_place();
}

std::optional<Made> move_on(const QString& path, const QString& why)
{
    std::vector<Place>& all = places();
    if (chosen_place < 0)
        return std::nullopt;
    int others = 0;
    for (size_t i = 0; i < all.size(); ++i)
        if (static_cast<int>(i) != chosen_place && all[i].fault.isEmpty())
            ++others;
    if (others == 0)
        return std::nullopt;
    all[static_cast<size_t>(chosen_place)].fault =
        QStringLiteral("cannot hold the files of the working directory: %1").arg(why);
    release(path, true);
    return make_in_first_place();
}

bool is_held()
{
    return made_directory_fd >= 0;
}

QString fault(const QString& path)
{
    return private_directory_fault(path, made_device, made_inode);
}

void release(const QString& path, bool remove)
{
    abort_cleanup_path[0] = '\0';
    if (remove) {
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
        ::rmdir(QFile::encodeName(path).constData());
    }
    ::close(made_directory_fd);
    made_directory_fd = -1;
}

void keep_on_abort()
{
    abort_cleanup_path[0] = '\0';
}

QString write_new_file(const QString& name, const QByteArray& bytes, bool executable, bool* no_room)
{
    return write_private_file(name, bytes, executable ? 0700 : 0600, no_room);
}

QString last_read_error()
{
    return error_text(errno);
}

void remove(const QString& name)
{
    ::unlinkat(made_directory_fd, QFile::encodeName(name).constData(), 0);
}

bool read(const QString& name, QByteArray* bytes)
{
    const int fd = open_in_working_directory(name);
    if (fd < 0)
        return false;
    const bool done = read_all(fd, bytes);
    ::close(fd);
    return done;
}

qint64 size(const QString& name)
{
    const int fd = open_in_working_directory(name);
    struct stat st;
    const qint64 bytes = fd >= 0 && ::fstat(fd, &st) == 0 ? static_cast<qint64>(st.st_size) : -1;
    if (fd >= 0)
        ::close(fd);
    return bytes;
}

QString pinned(const QString& name)
{
#ifdef Q_OS_LINUX
    return QStringLiteral("/proc/self/fd/%1/%2").arg(made_directory_fd).arg(name);
#else
    return external_dir.path() + QLatin1Char('/') + name;
#endif
}

QString child_name(const QString& name)
{
    return pinned(name);
}

QString child_directory()
{
    // The child enters it through the held descriptor (share_with_child), never by this path
    return external_dir.path();
}

// dfu-util as it is written out: its runpath names the held directory by its descriptor.
QString prepare(ID id, QByteArray* bytes)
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

} // namespace held

void share_with_child()
{
    // The child's descriptor of the same number is this one until its exec, and stays open through it from here
    if (made_directory_fd >= 0) {
        ::fcntl(made_directory_fd, F_SETFD, 0);
        // The child's current directory is the held one, whatever has since been put at its path: nothing the
        // child would look for in its current directory comes from where the tool was started
        // (it cannot fail for a directory of mode 700 held by its owner)
        const int entered = ::fchdir(made_directory_fd);
        static_cast<void>(entered);
    }
    ::umask(077);
}

QString private_directory_fault(const QString& path, quint64 device, quint64 inode)
{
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
}

void remove_stale_working_directories(const QString& parent)
{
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
}

} // namespace Files
