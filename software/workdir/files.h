#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

#include <functional>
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

// "<parent>/upgrade_XXXXXX", made before main with mode 700 from its first instant and held open (and locked, as the
// directory of a live tool) from then on, so that whatever is later put at its path is never run, read or written. The
// parent is the first of TMPDIR (or /tmp without it), the user's runtime directory, the user's cache directory and /tmp
// that it and every directory above it belong to root or the user and are not writable by others, unless sticky, and
// that allows running programs (failing that, the first that passes the rest); each one passed over is named with its
// fault. On Windows it is "<the user's temporary directory>/upgrade_XXXXXX", made with an access list that lets only
// this user in, owned by this user, and held open without sharing its deletion, so that nothing renames, removes or
// replaces it while the tool runs. Removed with everything in it at normal exit, unless it is no longer the directory
// that was made.
class WorkingDirectory
{
public:
    WorkingDirectory();
    ~WorkingDirectory();
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

    bool isValid() const;
    // Empty when there is none.
    QString path() const;
    // Why there is none.
    QString errorString() const;
    bool autoRemove() const;
    void setAutoRemove(bool remove);
    // Lets the directory go now, as the destructor does: for an end of the process that runs no destructor (Windows
    // ends the process once the session's end is answered).
    void release();
    // This directory cannot hold the files (a full file system: why): it is removed and made anew, empty, in the next
    // safe place. False, this one kept, when there is none to try; true when this one is gone, with path() the new
    // one, or empty and errorString() saying why when none could be made.
    bool moveToNextPlace(const QString& why);

private:
    QString made_path;
    QString error;
    bool remove_at_exit = true;
};

extern WorkingDirectory external_dir;

// What keeps the tool from using its working directory; the window tells the user.
enum class Problem {
    none,
    unsafe,       // no place for it is safe from other users, or it was changed behind the tool's back
    not_prepared, // it could not be made, or the embedded files could not be written into it
    // no place for it allows running programs (all are mounted noexec): the files are there, dfu-util cannot run
    cannot_run_programs,
};
Problem problem();
// Ends the use of the working directory for good: nothing is run from it or read from it any more. The first
// reason given is the one kept.
void stop_using(Problem why);

// A program that works on several units at once gives each its own upload files, so that no two dfu-util runs
// write one file: the file name of id for unit n is the name with "-n" before its ".bin" ("uploaded_OTP-3.bin").
// Unit 0 is the one unit of a program that works on one at a time, whose files keep their names; the extracted files
// are the same for every unit. At most most_units units.
QString file_name(ID id, int unit);
constexpr int most_units = 999;
// Whether a file of that name is one a tool puts into its working directory (for any unit).
bool is_tool_file_name(const QString& name, Qt::CaseSensitivity cs);
// The unit whose upload files the calling thread's runs use (a worker names its unit at its start); 0 unless set.
void set_thread_unit(int unit);
int thread_unit();

// The working directory's path, "/", and the file name of id (for the calling thread's unit); empty, with a warning,
// when there is no working directory or it is no longer used, so that no path outside it is ever formed.
QString path_of(ID id);
QString path_of(ID id, int unit);

// Whether the working directory is still the one made at start: the same device and inode (on Windows volume and file
// index), a directory and not a symlink (reparse point), owned by this user, mode 700 (on Windows an access list that
// lets no other user in). The first time it is not, a warning says why; from then on it is not used
// (nothing runs from it, and it is not removed at exit, since it is no longer ours).
bool working_directory_is_intact();

// A path in the working directory as a child names it: on Linux through the directory as it was made, held open
// since (/proc/self/fd/N/name), so that a directory put in its place meanwhile is never run, read or written; any
// other path, and every path elsewhere, unchanged. On Windows the held directory keeps its path: every path unchanged.
QString pinned_path(const QString& path);
// A path as a child is handed it: a file of the working directory by its name alone where the child runs in the
// working directory and its command line may not carry the path (on Windows), any other path as pinned_path() gives
// it. A name survives any command line, where a path may not: dfu-util.exe takes its arguments in the system's ANSI
// code page, which need not hold the letters of the user's name, and so of the temporary directory.
QString child_path(const QString& path);
// The directory a child of the tool starts in: the working directory while it is used, empty otherwise (the child
// then starts where the tool runs). Each platform's ChildProcess puts its child there: POSIX through the held
// descriptor (share_with_child), never by this path.
QString child_directory();
// Lets a child reach the held directory through pinned paths, makes it the child's current directory (the one held,
// through its descriptor), and makes the files it creates private. Called in the child between fork and exec:
// async-signal-safe. Nothing on Windows, where the files take the directory's access list.
void share_with_child();

// The content of a file: one in the working directory read through the held directory (openat, never following a
// symlink, regular files only), any other by its path. False when it cannot be read, or the directory is no longer
// used.
bool read_back(const QString& path, QByteArray* bytes);
// The size of a file read as read_back reads it; -1 when it cannot be opened for reading.
qint64 size_of(const QString& path);
// The bytes the extraction wrote to path and read back unchanged, held since: what the file must still hold. Null
// when path is no file that the extraction wrote.
const QByteArray* extracted_content(const QString& path);

// Why the directory at path cannot be trusted to hold what is run and read: empty when it is a directory, not a
// symlink, owned by this user with mode 700 (on Windows: an access list that lets no other user in) and, when device
// or inode is not 0, the directory they identify (on Windows its volume serial number and file index).
QString private_directory_fault(const QString& path, quint64 device = 0, quint64 inode = 0);

// Removes the working directories that tools which ended without removing them (killed, crashed) left in parent:
// the directories named like the working directory that are the user's own, mode 700, no symlink, hold only files
// a tool puts there, and that no live tool holds (each holds a lock on its own for as long as it runs, shared with
// the dfu-util it runs; on Windows the handle it holds keeps its directory from being removed). Everything else stays
// as it is.
void remove_stale_working_directories(const QString& parent);

// Writes the listed embedded files into the working directory, each read back and compared with what was written;
// an existing file is never overwritten. dfu-util is written with its library search path pointing at the held
// directory. False when there is no intact working directory or any file failed, each failure logged; the others are
// written all the same. Start-up stops using the directory when this fails.
bool extract_resources(std::vector<ID> ids);
// Test seam: runs after each file of the extraction is written and before it is read back; none by default.
void set_after_write(std::function<void(const QString& name)> hook);

} // namespace Files
