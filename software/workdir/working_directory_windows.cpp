// The working directory on Windows: a directory in the user's temporary directory whose access list, protected from
// what the directory above it grants, lets only this user in, from the moment it is made. It is held open, sharing
// neither its deletion nor its renaming, so that for as long as the tool runs nothing else takes its path: what is
// run and read through that path is what the tool put there.
#include "workdir/held_directory.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QRegularExpression>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace Files {

namespace {

// Read by the working directory's constructor, which runs before this file's own dynamic initialisation may have
constexpr QLatin1String directory_name_prefix("upgrade_");
constexpr int random_characters = 6;

// Set before main by the directory's constructor, read only afterwards.
HANDLE held_handle = nullptr;
quint64 made_volume = 0;
quint64 made_index = 0;

// An abort before the event loop (no display, for one) skips every destructor; the directory is still empty then
wchar_t abort_cleanup_path[32768] = {};

extern "C" void remove_empty_working_directory(int)
{
    if (abort_cleanup_path[0] != L'\0') {
        ::CloseHandle(held_handle);
        ::RemoveDirectoryW(abort_cleanup_path);
    }
}

void remove_empty_directory_on_abort(const std::wstring& native)
{
    if (native.size() >= sizeof(abort_cleanup_path) / sizeof(abort_cleanup_path[0]))
        return;
    std::copy(native.begin(), native.end(), abort_cleanup_path);
    abort_cleanup_path[native.size()] = L'\0';
    std::signal(SIGABRT, remove_empty_working_directory);
}

std::wstring native(const QString& path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString error_text(DWORD error)
{
    return qt_error_string(static_cast<int>(error)).trimmed();
}

QString last_error_text()
{
    return error_text(::GetLastError());
}

// This user as the process token names it: the one who may use the working directory.
PSID user_sid()
{
    static const std::vector<BYTE> token_user = [] {
        std::vector<BYTE> buffer;
        HANDLE token = nullptr;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
            return buffer;
        DWORD needed = 0;
        ::GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
        buffer.resize(needed);
        if (needed == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed))
            buffer.clear();
        ::CloseHandle(token);
        return buffer;
    }();
    return token_user.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(token_user.data())->User.Sid;
}

QString sid_text(PSID sid)
{
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return QStringLiteral("an unknown account");
    const QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

// The security of the directory as it is made: owned by this user, whose one access rule is the whole list, and
// passed on to every file made in it.
class PrivateSecurity
{
public:
    explicit PrivateSecurity(PSID sid)
    {
        const DWORD acl_size =
            static_cast<DWORD>(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + ::GetLengthSid(sid));
        acl_buffer.resize(acl_size);
        PACL acl = reinterpret_cast<PACL>(acl_buffer.data());
        valid = ::InitializeAcl(acl, acl_size, ACL_REVISION) &&
                ::AddAccessAllowedAceEx(acl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE, FILE_ALL_ACCESS,
                                        sid) &&
                ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION) &&
                ::SetSecurityDescriptorOwner(&descriptor, sid, FALSE) &&
                ::SetSecurityDescriptorDacl(&descriptor, TRUE, acl, FALSE) &&
                ::SetSecurityDescriptorControl(&descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = &descriptor;
        attributes.bInheritHandle = FALSE;
    }
    PrivateSecurity(const PrivateSecurity&) = delete;
    PrivateSecurity& operator=(const PrivateSecurity&) = delete;

    bool valid = false;
    SECURITY_ATTRIBUTES attributes = {};

private:
    std::vector<BYTE> acl_buffer;
    SECURITY_DESCRIPTOR descriptor = {};
};

// Why the object of handle is open to someone other than this user; empty when only this user may use it.
QString access_fault(HANDLE handle)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &dacl, nullptr, &descriptor);
    if (got != ERROR_SUCCESS)
        return QStringLiteral("its access rights cannot be read: %1").arg(error_text(got));
    const PSID user = user_sid();
    QString fault;
    if (!user)
        fault = QStringLiteral("the user's own account cannot be told");
    else if (!owner || !::EqualSid(owner, user))
        fault = QStringLiteral("it belongs to %1").arg(sid_text(owner));
    else if (!dacl)
        fault = QStringLiteral("it lets every user in");
    // What the list holds counts, not whether it is protected from inheriting: a rule taken from the directory above
    // that lets another user in is one of its rules like any other
    for (DWORD i = 0; fault.isEmpty() && dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry)) {
            fault = QStringLiteral("its access rights cannot be read: %1").arg(last_error_text());
            break;
        }
        const ACE_HEADER* header = static_cast<const ACE_HEADER*>(entry);
        // A rule that denies takes nothing from privacy; every rule that grants must name this user
        if (header->AceType == ACCESS_DENIED_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            fault = QStringLiteral("it holds an access rule of type %1").arg(header->AceType);
            break;
        }
        PSID granted = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        // The system itself passes every access list by its privileges: a rule for it grants nothing new
        if (!::EqualSid(granted, user) && !::IsWellKnownSid(granted, WinLocalSystemSid))
            fault = QStringLiteral("it lets %1 in").arg(sid_text(granted));
    }
    ::LocalFree(descriptor);
    return fault;
}

quint64 file_index(const BY_HANDLE_FILE_INFORMATION& info)
{
    return (static_cast<quint64>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

// Why the directory open at handle cannot be trusted to hold what is run and read; when volume or index is not 0,
// it must be the directory they identify.
QString directory_fault(HANDLE handle, quint64 volume, quint64 index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info))
        return QStringLiteral("it cannot be looked at: %1").arg(last_error_text());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return QStringLiteral("it is a link to somewhere else");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return QStringLiteral("it is not a directory");
    if ((volume != 0 || index != 0) && (info.dwVolumeSerialNumber != volume || file_index(info) != index))
        return QStringLiteral("another directory has taken its place");
    return access_fault(handle);
}

// Opens the directory at path itself, never what a link there points to. Without delete in the sharing, nothing
// renames or removes it while it is held so.
HANDLE open_directory(const QString& path, DWORD access, DWORD sharing)
{
    return ::CreateFileW(native(path).c_str(), access, sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// The hold asks no right to delete: a child's current directory is opened sharing reading and writing alone, which a
// handle that may delete the directory would refuse. What removes the directory opens it anew, with that right.
constexpr DWORD held_access = FILE_LIST_DIRECTORY | READ_CONTROL | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD removal_access = held_access | DELETE;
constexpr DWORD held_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD every_sharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Removes the directory open at handle (with removal_access), which must be empty, as the handle closes.
bool remove_held_directory(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

// The identity of the directory open at handle; false when it cannot be looked at.
bool identity(HANDLE handle, quint64* volume, quint64* index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = file_index(info);
    return true;
}

struct Entry
{
    QString name;
    DWORD attributes = 0;
};

// What the directory held at handle holds, "." and ".." left out; false when it cannot be listed. Listed through the
// handle: a search by the directory's path would be refused while the directory is held.
bool list_directory(HANDLE handle, std::vector<Entry>* entries)
{
    alignas(8) char buffer[64 * 1024];
    FILE_INFO_BY_HANDLE_CLASS kind = FileIdBothDirectoryRestartInfo;
    for (;;) {
        if (!::GetFileInformationByHandleEx(handle, kind, buffer, sizeof buffer))
            return ::GetLastError() == ERROR_NO_MORE_FILES;
        kind = FileIdBothDirectoryInfo;
        const char* at = buffer;
        for (;;) {
            const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
            const QString name = QString::fromWCharArray(info->FileName, static_cast<int>(info->FileNameLength / 2));
            if (name != QLatin1String(".") && name != QLatin1String(".."))
                entries->push_back({name, info->FileAttributes});
            if (info->NextEntryOffset == 0)
                break;
            at += info->NextEntryOffset;
        }
    }
}

// A name that is one file right inside the directory: no separator, no drive, no alternate stream.
bool is_plain_name(const QString& name)
{
    static const QRegularExpression unsafe(QStringLiteral("[/\\\\:]"));
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(unsafe);
}

QString path_in_held(const QString& name)
{
    return external_dir.path() + QLatin1Char('/') + name;
}

// Opens a file of the working directory for reading, never a link or a directory.
HANDLE open_regular_file(const QString& name)
{
    if (!is_plain_name(name)) {
        ::SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    const HANDLE file = ::CreateFileW(native(path_in_held(name)).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return file;
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))) {
        ::CloseHandle(file);
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

bool read_all(HANDLE file, QByteArray* bytes)
{
    QByteArray content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &got, nullptr))
            return false;
        if (got == 0)
            break;
        content.append(buffer, static_cast<int>(got));
    }
    *bytes = content;
    return true;
}

bool is_working_directory_name(const QString& name)
{
    static const QRegularExpression pattern(QStringLiteral("^upgrade_[A-Za-z0-9]{6}$"));
    return pattern.match(name).hasMatch();
}

// Why the directory name in parent is not one that a tool left behind and that may go; empty when it is one, and
// then it is gone. Only the files a tool puts there are removed, and only from a directory that this user alone may
// use and that no live tool holds.
QString remove_if_left_behind(const QString& parent, const QString& name)
{
    const QString path = parent + QLatin1Char('/') + name;
    // A live tool holds its directory without sharing its deletion: it cannot be opened for deletion here
    const HANDLE handle = open_directory(path, removal_access, held_sharing);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_SHARING_VIOLATION ? QStringLiteral("a running tool holds it") : error_text(error);
    }
    QString fault = directory_fault(handle, 0, 0);
    std::vector<Entry> entries;
    if (fault.isEmpty() && !list_directory(handle, &entries))
        fault = last_error_text();
    for (const Entry& entry : entries) {
        if (!fault.isEmpty())
            break;
        if (!is_tool_file_name(entry.name, Qt::CaseInsensitive) ||
            (entry.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
            fault = QStringLiteral("it holds \"%1\", which no tool puts there").arg(entry.name);
    }
    if (fault.isEmpty()) {
        for (const Entry& entry : entries)
            ::DeleteFileW(native(path + QLatin1Char('/') + entry.name).c_str());
        if (!remove_held_directory(handle))
            fault = last_error_text();
    }
    ::CloseHandle(handle);
    return fault;
}

} // namespace

namespace held {

Made make()
{
    Made made;
    made.problem = Problem::not_prepared;
    const PSID sid = user_sid();
    if (!sid) {
        made.error = QStringLiteral("the user's own account cannot be told: %1").arg(last_error_text());
        return made;
    }
    const PrivateSecurity security(sid);
    if (!security.valid) {
        made.error = QStringLiteral("no access list for the user alone can be made: %1").arg(last_error_text());
        return made;
    }
    const QString parent = QDir::tempPath();
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        QString name(directory_name_prefix);
        for (int i = 0; i < random_characters; ++i)
            name += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(static_cast<int>(sizeof alphabet - 1))]);
        const QString path = parent + QLatin1Char('/') + name;
        const std::wstring native_path = native(path);
        if (!::CreateDirectoryW(native_path.c_str(), const_cast<SECURITY_ATTRIBUTES*>(&security.attributes))) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_ALREADY_EXISTS)
                continue;
            made.error = error_text(error);
            return made;
        }
        // Another tool starting at the same moment may take a directory made here for one left behind, in the
        // instant before it is held, and remove it: such a directory is made anew
        const HANDLE handle = open_directory(path, held_access, held_sharing);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = ::GetLastError();
            if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
                continue;
            ::RemoveDirectoryW(native_path.c_str());
            made.error = QStringLiteral("it cannot be held open: %1").arg(error_text(error));
            return made;
        }
        QString fault = directory_fault(handle, 0, 0);
        quint64 volume = 0;
        quint64 index = 0;
        if (fault.isEmpty() && !identity(handle, &volume, &index))
            fault = QStringLiteral("it cannot be looked at: %1").arg(last_error_text());
        if (!fault.isEmpty()) {
            made.error = QStringLiteral("it was not made private: %1").arg(fault);
            ::CloseHandle(handle);
            ::RemoveDirectoryW(native_path.c_str());
            return made;
        }
        made_volume = volume;
        made_index = index;
        held_handle = handle;
        remove_empty_directory_on_abort(native_path);
        made.path = path;
        made.problem = Problem::none;
        return made;
    }
    made.error = QStringLiteral("each directory made there was taken away at once");
    return made;
}

// The user's temporary directory is the one place for it on Windows
std::optional<Made> move_on(const QString& path, const QString& why)
{
    Q_UNUSED(path);
    Q_UNUSED(why);
    return std::nullopt;
}

bool is_held()
{
    return held_handle != nullptr;
}

QString fault(const QString& path)
{
    return private_directory_fault(path, made_volume, made_index);
}

void release(const QString& path, bool remove)
{
    abort_cleanup_path[0] = L'\0';
    ::CloseHandle(held_handle);
    held_handle = nullptr;
    if (!remove)
        return;
    // Opened anew to be removed, and again without sharing its deletion: it is removed only if it is still the one
    // made, and nothing takes its place meanwhile
    const HANDLE handle = open_directory(path, removal_access, held_sharing);
    if (handle == INVALID_HANDLE_VALUE)
        return;
    quint64 volume = 0;
    quint64 index = 0;
    if (identity(handle, &volume, &index) && volume == made_volume && index == made_index) {
        std::vector<Entry> entries;
        list_directory(handle, &entries);
        for (const Entry& entry : entries)
            ::DeleteFileW(native(path + QLatin1Char('/') + entry.name).c_str());
        remove_held_directory(handle);
    }
    ::CloseHandle(handle);
}

void keep_on_abort()
{
    abort_cleanup_path[0] = L'\0';
}

QString write_new_file(const QString& name, const QByteArray& bytes, bool executable, bool* no_room)
{
    // Windows runs a file for its name, not for a permission
    Q_UNUSED(executable);
    *no_room = false;
    if (!is_plain_name(name))
        return error_text(ERROR_INVALID_NAME);
    const std::wstring path = native(path_in_held(name));
    // Never an existing file, nor what a link at its name points to; the directory's access list passes on to it
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return last_error_text();
    QString fault;
    qint64 written = 0;
    while (fault.isEmpty() && written < bytes.size()) {
        const DWORD piece = static_cast<DWORD>(std::min<qint64>(bytes.size() - written, 1 << 20));
        DWORD put = 0;
        if (!::WriteFile(file, bytes.constData() + written, piece, &put, nullptr)) {
            const DWORD error = ::GetLastError();
            *no_room = error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL;
            fault = error_text(error);
        } else if (put == 0) {
            *no_room = true;
            fault = error_text(ERROR_DISK_FULL);
        } else
            written += put;
    }
    if (!::CloseHandle(file) && fault.isEmpty())
        fault = last_error_text();
    if (!fault.isEmpty())
        ::DeleteFileW(path.c_str());
    return fault;
}

QString last_read_error()
{
    return last_error_text();
}

void remove(const QString& name)
{
    if (is_plain_name(name))
        ::DeleteFileW(native(path_in_held(name)).c_str());
}

bool read(const QString& name, QByteArray* bytes)
{
    const HANDLE file = open_regular_file(name);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool done = read_all(file, bytes);
    ::CloseHandle(file);
    return done;
}

qint64 size(const QString& name)
{
    const HANDLE file = open_regular_file(name);
    if (file == INVALID_HANDLE_VALUE)
        return -1;
    LARGE_INTEGER bytes;
    const qint64 result = ::GetFileSizeEx(file, &bytes) ? static_cast<qint64>(bytes.QuadPart) : -1;
    ::CloseHandle(file);
    return result;
}

QString pinned(const QString& name)
{
    // The held handle keeps the directory at its path: the path itself is the directory as it was made
    return path_in_held(name);
}

QString child_name(const QString& name)
{
    // The child runs in the held directory: a name of the code page's letters whatever the user's name
    return name;
}

QString child_directory()
{
    return external_dir.path();
}

QString prepare(ID id, QByteArray* bytes)
{
    // Windows' loader takes the libusb beside dfu-util.exe: nothing to point at
    Q_UNUSED(id);
    Q_UNUSED(bytes);
    return QString();
}

} // namespace held

void share_with_child()
{
    // The files a child makes in the directory take its access list; there is no descriptor to pass on
}

QString private_directory_fault(const QString& path, quint64 device, quint64 inode)
{
    if (path.isEmpty())
        return QStringLiteral("it is gone");
    const HANDLE handle = open_directory(path, READ_CONTROL | FILE_READ_ATTRIBUTES, every_sharing);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return QStringLiteral("it is gone");
        return QStringLiteral("it cannot be opened: %1").arg(error_text(error));
    }
    const QString fault = directory_fault(handle, device, inode);
    ::CloseHandle(handle);
    return fault;
}

void remove_stale_working_directories(const QString& parent)
{
    // The temporary directory may well be reached through a link: it is listed wherever that leads
    const HANDLE parent_handle = ::CreateFileW(native(parent).c_str(), FILE_LIST_DIRECTORY | SYNCHRONIZE, every_sharing,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (parent_handle == INVALID_HANDLE_VALUE)
        return;
    std::vector<Entry> entries;
    list_directory(parent_handle, &entries);
    ::CloseHandle(parent_handle);
    for (const Entry& entry : entries) {
        if (!is_working_directory_name(entry.name))
            continue;
        const QString path = parent + QLatin1Char('/') + entry.name;
        if (path == external_dir.path())
            continue;
        const QString fault = remove_if_left_behind(parent, entry.name);
        if (fault.isEmpty())
            qInfo().noquote()
                << QStringLiteral("Removed %1, which a tool that ended without removing it left behind").arg(path);
        else
            qDebug().noquote() << QStringLiteral("Left %1 alone: %2").arg(path, fault);
    }
}

} // namespace Files
