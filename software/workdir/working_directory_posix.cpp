// The working directory on POSIX systems: a directory of mode 700 in the first safe temporary directory, made private
// from its first instant and held by its descriptor (and locked as the directory of a live tool) from then on.
#include "workdir/held_directory.h"
#include "workdir/held_directory_posix.h"
#include "workdir/parent_rule.h"

#include <QDir>
#include <QFile>
#include <QStringList>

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

using posix::error_text;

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

} // namespace

namespace posix {

int held_fd()
{
    return made_directory_fd;
}

QString error_text(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace posix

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

} // namespace Files
