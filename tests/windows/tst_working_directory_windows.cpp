// The working directory on Windows, as a tool in miniature makes it (working_directory_host.cpp): in the user's
// temporary directory, with an access list of this user alone, dfu-util.exe and its libusb in it, held so that it
// cannot be moved away, checked before each use, and gone at exit. A directory opened to everyone, or replaced, is
// refused and left where it is.
//
// What Wine 8 does not do, and what is therefore not asserted here: it keeps no access list of its own for a file,
// but makes one up from the Unix mode, so the directory reads back as its owner's and SYSTEM's (and everyone's, for
// the bits "others" have), and a file in it reads back with the mode the umask gave it rather than the directory's
// list that Windows passes on. Nor can a Windows program replace a held directory under Wine, which keeps to the
// sharing it was opened with: the replacement here is made from the Unix side, as only a process outside Wine could.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

namespace {

const QString host = QStringLiteral(QUORVEL_WORKING_DIRECTORY_HOST);

QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString sid_text(PSID sid)
{
    LPWSTR text = nullptr;
    if (!sid || !::ConvertSidToStringSidW(sid, &text))
        return QString();
    const QString result = QString::fromWCharArray(text);
    ::LocalFree(text);
    return result;
}

QString own_sid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return QString();
    alignas(8) BYTE buffer[512];
    DWORD needed = 0;
    const bool got = ::GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed);
    ::CloseHandle(token);
    return got ? sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid) : QString();
}

QString well_known_sid(WELL_KNOWN_SID_TYPE type)
{
    alignas(8) BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    return ::CreateWellKnownSid(type, nullptr, sid, &size) ? sid_text(sid) : QString();
}

struct Rule
{
    BYTE type;
    QString sid;
    ACCESS_MASK mask;
};

struct Security
{
    bool read = false;
    QString owner;
    bool has_list = false;
    QList<Rule> rules;
};

Security security_of(const QString& path)
{
    Security security;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    if (::GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return security;
    security.read = true;
    security.owner = sid_text(owner);
    security.has_list = dacl != nullptr;
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            continue;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        security.rules.append(
            {allowed->Header.AceType, sid_text(const_cast<DWORD*>(&allowed->SidStart)), allowed->Mask});
    }
    ::LocalFree(descriptor);
    return security;
}

// Adds a rule that lets everyone use the directory, as a careless hand or another program would.
bool open_to_everyone(const QString& path)
{
    alignas(8) BYTE everyone[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof everyone;
    if (!::CreateWellKnownSid(WinWorldSid, nullptr, everyone, &size))
        return false;
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetNamedSecurityInfoW(native.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    EXPLICIT_ACCESSW access = {};
    access.grfAccessPermissions = GENERIC_ALL;
    access.grfAccessMode = GRANT_ACCESS;
    access.grfInheritance = NO_INHERITANCE;
    access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    access.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(everyone);
    PACL opened = nullptr;
    bool done = ::SetEntriesInAclW(1, &access, dacl, &opened) == ERROR_SUCCESS &&
                ::SetNamedSecurityInfoW(const_cast<LPWSTR>(native.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                        nullptr, nullptr, opened, nullptr) == ERROR_SUCCESS;
    ::LocalFree(opened);
    ::LocalFree(descriptor);
    return done;
}

// The volume and index that tell one directory from another, whatever its path; 0 when it cannot be opened.
quint64 identity_of(const QString& path)
{
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const HANDLE handle =
        ::CreateFileW(native.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    BY_HANDLE_FILE_INFORMATION info;
    const bool got = ::GetFileInformationByHandle(handle, &info);
    ::CloseHandle(handle);
    if (!got)
        return 0;
    return (quint64(info.dwVolumeSerialNumber) << 40) ^ (quint64(info.nFileIndexHigh) << 32) ^ info.nFileIndexLow;
}

// The path of a Windows path on the Unix side of Wine; empty outside Wine.
QString unix_path(const QString& path)
{
    using Converter = char*(CDECL*)(LPCWSTR);
    const auto convert = reinterpret_cast<Converter>(
        reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    if (!convert)
        return QString();
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    char* converted = convert(native.c_str());
    if (!converted)
        return QString();
    const QString result = QString::fromLocal8Bit(converted);
    ::HeapFree(::GetProcessHeap(), 0, converted);
    return result;
}

// Puts a new private directory at the path of the held one, from the Unix side: Windows keeps to the holder's sharing
// and refuses, a process outside Wine does not know of it. Wine gives no handle to wait on for a Unix process: the
// caller waits for the new directory.
bool replace_from_unix(const QString& path)
{
    const QString target = unix_path(path);
    if (target.isEmpty())
        return false;
    ::SetEnvironmentVariableW(L"REPLACED", target.toStdWString().c_str());
    std::wstring command =
        L"Z:\\bin\\sh -c \"mv \\\"$REPLACED\\\" \\\"$REPLACED.old\\\" && mkdir -m 700 \\\"$REPLACED\\\"\"";
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION started = {};
    const bool done =
        ::CreateProcessW(L"Z:\\bin\\sh", &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &started);
    ::SetEnvironmentVariableW(L"REPLACED", nullptr);
    if (done) {
        ::CloseHandle(started.hThread);
        ::CloseHandle(started.hProcess);
    }
    return done;
}

// The host, started with its own temporary directory; stops at what it says on standard output.
class Host
{
public:
    explicit Host(const QString& temp)
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("TMP", QDir::toNativeSeparators(temp));
        environment.insert("TEMP", QDir::toNativeSeparators(temp));
        // without a console Qt would send the host's warnings to the debugger
        environment.insert("QT_FORCE_STDERR_LOGGING", "1");
        process.setProcessEnvironment(environment);
        process.start(host, QStringList());
    }
    ~Host()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(30000);
        }
    }

    // The next line of standard output; empty when the host ended without one.
    QByteArray line()
    {
        while (!process.canReadLine() && process.state() != QProcess::NotRunning)
            process.waitForReadyRead(60000);
        return process.readLine().trimmed();
    }

    QByteArray check()
    {
        process.write("check\n");
        return line();
    }

    bool end()
    {
        process.closeWriteChannel();
        if (!process.waitForFinished(60000))
            return false;
        error += process.readAllStandardError();
        return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    }

    QProcess process;
    QByteArray error;
};

} // namespace

class tst_WorkingDirectoryWindows : public QObject
{
    Q_OBJECT

private slots:
    void privateHeldAndGoneAtExit()
    {
        QTemporaryDir temp;
        Host run(temp.path());
        const QByteArray said = run.line();
        QVERIFY2(said.startsWith("path "), said.constData());
        const QString path = QDir::fromNativeSeparators(QString::fromLocal8Bit(said.mid(5)));
        const QFileInfo made(path);
        QCOMPARE(made.absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
        QVERIFY2(QRegularExpression("^upgrade_[A-Za-z0-9]{6}$").match(made.fileName()).hasMatch(), qPrintable(path));

        // this user's, and no one else's but the system's, which passes every list by its privileges anyway
        const Security security = security_of(path);
        QVERIFY(security.read);
        const QString user = own_sid();
        QVERIFY(!user.isEmpty());
        QCOMPARE(security.owner, user);
        QVERIFY(security.has_list);
        bool user_may_use = false;
        for (const Rule& rule : security.rules) {
            if (rule.type == ACCESS_DENIED_ACE_TYPE)
                continue;
            QCOMPARE(rule.type, BYTE(ACCESS_ALLOWED_ACE_TYPE));
            QVERIFY2(rule.sid == user || rule.sid == well_known_sid(WinLocalSystemSid), qPrintable(rule.sid));
            if (rule.sid == user && (rule.mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS)
                user_may_use = true;
        }
        QVERIFY(user_may_use);

        QCOMPARE(file_bytes(path + "/dfu-util.exe"), file_bytes(QUORVEL_EMBED_DIR "/dfu-util.exe"));
        QCOMPARE(file_bytes(path + "/libusb-1.0.dll"), file_bytes(QUORVEL_EMBED_DIR "/libusb-1.0.dll"));
        QVERIFY(!file_bytes(path + "/dfu-util.exe").isEmpty());

        // held: nothing moves it away or opens it to delete it while the tool runs
        const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
        const std::wstring moved = native + L"_moved";
        QVERIFY(!::MoveFileW(native.c_str(), moved.c_str()));
        const HANDLE for_deletion =
            ::CreateFileW(native.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        QCOMPARE(for_deletion, INVALID_HANDLE_VALUE);
        QCOMPARE(::GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        QCOMPARE(run.check(), QByteArray("intact 1"));

        QVERIFY2(run.end(), run.error.constData());
        QVERIFY(!QFileInfo::exists(path));
        QVERIFY(!QFileInfo::exists(QDir::fromNativeSeparators(QString::fromStdWString(moved))));
    }

    void changedDirectoryIsRefusedAndLeft_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<QString>("fault");
        QTest::newRow("opened to everyone") << "everyone"
                                            << "because it lets " + well_known_sid(WinWorldSid) + " in";
        QTest::newRow("replaced") << "replaced"
                                  << "because another directory has taken its place";
    }
    void changedDirectoryIsRefusedAndLeft()
    {
        QFETCH(QString, change);
        QFETCH(QString, fault);
        QTemporaryDir temp;
        Host run(temp.path());
        const QByteArray said = run.line();
        QVERIFY2(said.startsWith("path "), said.constData());
        const QString path = QDir::fromNativeSeparators(QString::fromLocal8Bit(said.mid(5)));
        QCOMPARE(run.check(), QByteArray("intact 1"));

        const quint64 made = identity_of(path);
        QVERIFY(made != 0);
        if (change == "everyone") {
            QVERIFY(open_to_everyone(path));
        } else {
            QVERIFY(replace_from_unix(path));
            QTRY_VERIFY_WITH_TIMEOUT(identity_of(path) != 0 && identity_of(path) != made, 60000);
            // what the tool checks besides its identity stays as it was: only the identity gives the swap away
            QCOMPARE(security_of(path).owner, own_sid());
        }
        QCOMPARE(run.check(), QByteArray("intact 0"));
        // and it stays refused
        QCOMPARE(run.check(), QByteArray("intact 0"));
        QVERIFY2(run.end(), run.error.constData());
        QVERIFY2(run.error.contains(fault.toUtf8()), run.error.constData());

        // no longer the tool's: left where it is, with whatever is in it
        QVERIFY(QFileInfo(path).isDir());
        if (change == "everyone")
            QVERIFY(QFileInfo::exists(path + "/dfu-util.exe"));
        else
            QVERIFY(QFileInfo::exists(path + ".old/dfu-util.exe"));
    }
};

QTEST_GUILESS_MAIN(tst_WorkingDirectoryWindows)
#include "tst_working_directory_windows.moc"
