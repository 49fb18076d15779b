// The working directory on Windows: a directory in the user's temporary directory whose access list, protected from
// what the directory above it grants, lets only this user in, from the moment it is made. It is held open, sharing
// neither its deletion nor its renaming, so that for as long as the tool runs nothing else takes its path: what is
// run and read through that path is what the tool put there.
#include "workdir/held_directory.h"
#include "workdir/held_directory_windows.h"

#include <QDir>
#include <QRandomGenerator>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace Files {

using namespace windows;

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

} // namespace

namespace windows {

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

HANDLE open_directory(const QString& path, DWORD access, DWORD sharing)
{
    return ::CreateFileW(native(path).c_str(), access, sharing, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool remove_held_directory(HANDLE handle)
{
    FILE_DISPOSITION_INFO disposition = {};
    disposition.DeleteFile = TRUE;
    return ::SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition);
}

bool identity(HANDLE handle, quint64* volume, quint64* index)
{
    BY_HANDLE_FILE_INFORMATION info;
    if (!::GetFileInformationByHandle(handle, &info))
        return false;
    *volume = info.dwVolumeSerialNumber;
    *index = file_index(info);
    return true;
}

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

} // namespace windows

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

} // namespace Files
