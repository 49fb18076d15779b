/*
 * Gives out the names and paths of the tool's files in one working directory and puts the embedded
 * ones there. external_dir makes the directory before main through the held functions;
 * extract_resources() then writes each file, reads it back and remembers its bytes under its path.
 * Paths are given out only while the directory is held and not abandoned. Once it is abandoned, by
 * stop_using() or a failed working_directory_is_intact(), it stays so for the rest of the process,
 * and problem() tells the reason.
 */
#include "workdir/files.h"

#include "workdir/held_directory.h"

#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

#include <atomic>
#include <functional>
#include <utility>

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

// extract_resources() also looks the embedded files up by these names below ":resources/", so a
// name changed here must change among the resources too.
const QMap<ID, QString> basename = {
    {dfu_util_executable, dfu_util_executable_fileName}, {libusb_library, libusb_library_fileName},
    {desired_FW_dfu, desired_FW_fileName_dfu},           {desired_FW_bin, desired_FW_fileName_bin},
    {uploaded_FW_bin, uploaded_FW_fileName_bin},         {uploaded_FW_info_bin, uploaded_FW_info_fileName_bin},
    {uploaded_OTP_bin, uploaded_OTP_fileName_bin},
};

namespace {

// Set before main by the directory's constructor, read only afterwards.
QString parent_warning;
// No place for the directory allows running programs: it is made where the files can be, and each run fails.
bool no_place_to_run = false;
std::atomic<bool> abandoned{false};
std::atomic<int> stopped_because{static_cast<int>(Problem::none)};

// Guards extracted_files and after_write.
QMutex extracted_mutex;
QMap<QString, QByteArray> extracted_files;
std::function<void(const QString& name)> after_write;

bool usable()
{
    return held::is_held() && !abandoned;
}

// The name of path inside the working directory; empty when path lies elsewhere.
QString name_in_working_directory(const QString& path)
{
    if (!held::is_held())
        return QString();
    // The prefix ends in a slash, so with /tmp/a as the directory /tmp/ab/x does not match.
    // /tmp/a/firmware.bin gives firmware.bin, while /tmp/a/b/x gives an empty name: only direct
    // entries count.
    const QString prefix = external_dir.path() + QLatin1Char('/');
    if (!path.startsWith(prefix))
        return QString();
    const QString name = path.mid(prefix.size());
    if (name.isEmpty() || name.contains(QLatin1Char('/')) || name == QLatin1String(".") || name == QLatin1String(".."))
        return QString();
    return name;
}

// An extracted file is used only as it was written: what the disk gives back is what is run and sent.
QString read_back_fault(const QString& name, const QByteArray& written)
{
    std::function<void(const QString&)> hook;
    {
        // The hook is copied under the lock and called without it: QMutex is not recursive by
        // default, so a hook that calls extracted_content() or set_after_write() would otherwise
        // block for good.
        QMutexLocker lock(&extracted_mutex);
        hook = after_write;
    }
    if (hook)
        hook(name);
    QByteArray back;
    QString fault;
    if (!held::read(name, &back))
        fault = QStringLiteral("it cannot be read back: %1").arg(held::last_read_error());
    else if (back != written)
        fault = QStringLiteral("it reads back other than it was written");
    // A file that failed the check is not to stay under the name its users would open.
    if (!fault.isEmpty())
        held::remove(name);
    return fault;
}

bool read_elsewhere(const QString& path, QByteArray* bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    *bytes = file.readAll();
    return true;
}

} // namespace

WorkingDirectory::WorkingDirectory()
{
    // This runs before main, so the warning and the error are only stored here;
    // extract_resources() logs them.
    const held::Made made = held::make();
    made_path = made.path;
    error = made.error;
    parent_warning = made.parent_warning;
    no_place_to_run = made.no_place_to_run;
    if (made.problem != Problem::none)
        stopped_because = static_cast<int>(made.problem);
}

WorkingDirectory::~WorkingDirectory()
{
    release();
}

void WorkingDirectory::release()
{
    // The destructor calls this as well, so a call with nothing made or nothing held does nothing.
    if (made_path.isEmpty() || !held::is_held())
        return;
    // A directory that is no longer ours is left alone, never removed with its contents
    held::release(made_path, remove_at_exit && held::fault(made_path).isEmpty());
}

bool WorkingDirectory::moveToNextPlace(const QString& why)
{
    if (made_path.isEmpty() || !held::is_held())
        return false;
    // Without a result the fields keep their old values. True says only that they were replaced:
    // the new path may be empty, so the caller still has to ask isValid().
    const std::optional<held::Made> made = held::move_on(made_path, why);
    if (!made)
        return false;
    made_path = made->path;
    error = made->error;
    parent_warning = made->parent_warning;
    no_place_to_run = made->no_place_to_run;
    if (made->problem != Problem::none)
        stopped_because = static_cast<int>(made->problem);
    return true;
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

// Must stay below the variables its constructor writes: objects of one file are built in the order
// of their definitions, and a parent_warning built later could lose its text. Being destroyed in
// reverse order, the directory also goes before them.
WorkingDirectory external_dir;

Problem problem()
{
    const Problem stopped = static_cast<Problem>(stopped_because.load());
    // Being unable to run programs comes last: it is told only while no other reason is recorded.
    if (stopped == Problem::none && no_place_to_run)
        return Problem::cannot_run_programs;
    return stopped;
}

void stop_using(Problem why)
{
    // The exchange succeeds only while the value is none, so the first reason stays. It is
    // recorded before abandoned is set, so a thread that sees the directory abandoned by this call
    // also finds a reason.
    int none = static_cast<int>(Problem::none);
    stopped_because.compare_exchange_strong(none, static_cast<int>(why));
    abandoned = true;
}

QString file_name(ID id, int unit)
{
    const QString name = basename.value(id);
    // Only uploads are kept apart by unit. For unit 3, uploaded_FW.bin loses its last 4 characters
    // and becomes uploaded_FW-3.bin; unit 0, or one above most_units, gets the plain name.
    const bool upload = id == uploaded_FW_bin || id == uploaded_FW_info_bin || id == uploaded_OTP_bin;
    if (!upload || unit <= 0 || unit > most_units)
        return name;
    return name.left(name.size() - 4) + QStringLiteral("-%1.bin").arg(unit);
}

bool is_tool_file_name(const QString& name, Qt::CaseSensitivity cs)
{
    // Takes unit numbers from 1 to 999 without leading zeros: uploaded_OTP-12.bin matches,
    // uploaded_OTP-012.bin does not. The plain names are found in basename instead.
    static const QRegularExpression unit_upload(
        QStringLiteral("^(?:uploaded_FW|uploaded_FW_info|uploaded_OTP)-[1-9][0-9]{0,2}\\.bin$"));
    static const QRegularExpression unit_upload_any_case(unit_upload.pattern(),
                                                         QRegularExpression::CaseInsensitiveOption);
    return std::any_of(basename.cbegin(), basename.cend(),
                       [&](const QString& known) { return known.compare(name, cs) == 0; }) ||
           (cs == Qt::CaseSensitive ? unit_upload : unit_upload_any_case).match(name).hasMatch();
}

namespace {
// Each thread starts at 0, which gives the plain upload names until it calls set_thread_unit().
thread_local int unit_of_thread = 0;
} // namespace

void set_thread_unit(int unit)
{
    unit_of_thread = unit;
}

int thread_unit()
{
    return unit_of_thread;
}

QString path_of(ID id)
{
    return path_of(id, unit_of_thread);
}

QString path_of(ID id, int unit)
{
    if (!usable()) {
        qWarning() << "No working directory for" << basename.value(id);
        return QString();
    }
    return external_dir.path() + QLatin1Char('/') + file_name(id, unit);
}

QString pinned_path(const QString& path)
{
    const QString name = name_in_working_directory(path);
    // A path elsewhere comes back unchanged, and so does one inside once the directory is
    // abandoned.
    if (name.isEmpty() || !usable())
        return path;
    return held::pinned(name);
}

QString child_path(const QString& path)
{
    const QString name = name_in_working_directory(path);
    if (name.isEmpty() || !usable())
        return path;
    return held::child_name(name);
}

QString child_directory()
{
    return usable() ? held::child_directory() : QString();
}

bool read_back(const QString& path, QByteArray* bytes)
{
    const QString name = name_in_working_directory(path);
    // Only a path not taken as inside the directory is opened directly; one inside goes through
    // held::read() and is refused once the directory is abandoned.
    if (name.isEmpty())
        return read_elsewhere(path, bytes);
    if (!usable())
        return false;
    return held::read(name, bytes);
}

qint64 size_of(const QString& path)
{
    const QString name = name_in_working_directory(path);
    if (name.isEmpty()) {
        QFile file(path);
        // -1 tells a file that cannot be opened from an empty one, which gives 0.
        return file.open(QIODevice::ReadOnly) ? file.size() : -1;
    }
    if (!usable())
        return -1;
    return held::size(name);
}

const QByteArray* extracted_content(const QString& path)
{
    QMutexLocker lock(&extracted_mutex);
    // The key is the full path as path_of() gave it at extraction. The pointer leads into the map
    // itself and is used after the lock is gone, so it must not be kept across another
    // extract_resources().
    const auto it = extracted_files.constFind(path);
    return it == extracted_files.constEnd() ? nullptr : &*it;
}

bool working_directory_is_intact()
{
    if (!usable())
        return false;
    const QString fault = held::fault(external_dir.path());
    if (fault.isEmpty())
        return true;
    // Several threads may find the fault; only the one that turns abandoned from false to true
    // records and logs it.
    if (!abandoned.exchange(true)) {
        int none = static_cast<int>(Problem::none);
        stopped_because.compare_exchange_strong(none, static_cast<int>(Problem::unsafe));
        // release() then leaves the directory and its contents on the disk.
        external_dir.setAutoRemove(false);
        held::keep_on_abort();
        qWarning().noquote() << QStringLiteral("The working directory %1 is no longer used, because %2; nothing is "
                                               "run from it or read from it any more.")
                                    .arg(external_dir.path(), fault);
    }
    return false;
}

void set_after_write(std::function<void(const QString& name)> hook)
{
    QMutexLocker lock(&extracted_mutex);
    after_write = std::move(hook);
}

bool extract_resources(std::vector<ID> ids)
{
    if (!parent_warning.isEmpty())
        qWarning().noquote() << parent_warning;
    if (!external_dir.isValid()) {
        qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
        return false;
    }
    // Each round tries to fill one place. Only a lack of room leads to another round; success,
    // other faults alone or no next place end the loop.
    for (;;) {
        if (!working_directory_is_intact())
            return false;
        bool success = true;
        // The first file that the directory had no room for: another place may hold them all
        QString room_fault;
        // A fault does not end this loop: the remaining files are still tried, and each fault is
        // logged.
        for (ID id : ids) {
            const QString name = basename.value(id);
            QFile resource(QStringLiteral(":resources/") + name);
            QString fault;
            QByteArray bytes;
            if (name.isEmpty() || !resource.open(QIODevice::ReadOnly))
                fault = QStringLiteral("no such file is embedded");
            else
                bytes = resource.readAll();
            // prepare() gets a pointer to the bytes: what it leaves in them is what is written,
            // compared and remembered, not the resource as it was read.
            if (fault.isEmpty())
                fault = held::prepare(id, &bytes);
            if (fault.isEmpty()) {
                bool no_room = false;
                fault = held::write_new_file(name, bytes, id == dfu_util_executable, &no_room);
                if (no_room && room_fault.isEmpty())
                    room_fault = fault;
            }
            if (fault.isEmpty())
                fault = read_back_fault(name, bytes);
            if (fault.isEmpty()) {
                qDebug() << "Extracted " << name;
                QMutexLocker lock(&extracted_mutex);
                extracted_files.insert(path_of(id), bytes);
            } else {
                qWarning().noquote() << QStringLiteral("Failed to extract \"%1\": %2").arg(name, fault);
                success = false;
            }
        }
        // If the second of three files finds no room, the third is still tried here, and then all
        // three are written anew in the next place.
        if (success || room_fault.isEmpty())
            return success;
        {
            QMutexLocker lock(&extracted_mutex);
            // The keys hold the old directory's path, so none of them would fit the next place.
            extracted_files.clear();
        }
        if (!external_dir.moveToNextPlace(room_fault))
            return false;
        qWarning().noquote() << parent_warning;
        if (!external_dir.isValid()) {
            qInfo() << "Failed to create temporary directory:" << external_dir.errorString();
            return false;
        }
    }
}

} // namespace Files
