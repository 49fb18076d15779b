// The working directory, the extraction of the embedded files and the small file utilities.
#include "dfu_util_banner.h"
#include "file_io.h"
#include "log_capture.h"
#include "support/support_misc.h"
#include "workdir/files.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using file_io::read_file;
using file_io::write_file;

namespace {

// Returns the permission bits with set-uid, set-gid and sticky, without the file type: a directory
// whose st_mode is 040700 gives 0700. It follows symlinks, and gives 0 when stat fails, so a file
// that is not there never passes for one of mode 0600 or 0700.
mode_t mode_of(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Reads the embedded original that the extracted files are compared with. A resource that cannot
// be opened gives an empty array, the same as an empty one.
QByteArray resource(const QString& name)
{
    QFile file(":resources/" + name);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The umask of the user's shell, whatever it is, for the length of a scope.
class Umask
{
public:
    // The umask belongs to the whole process, so files made anywhere in it are affected until the
    // object goes.
    explicit Umask(mode_t mask)
        : previous(::umask(mask))
    { }
    // Restoring in the destructor also covers a QVERIFY or QCOMPARE that fails, since these return
    // from the test function at once.
    ~Umask() { ::umask(previous); }

private:
    mode_t previous;
};

} // namespace

// Qt Test runs the slots in the order they are declared, and they share one process-wide working
// directory, Files::external_dir. The order matters: what extraction() writes stays there for
// later slots, other slots that add a file to it remove it again, and the slot that takes the
// directory out of use has to stay at the end.
class tst_Files : public QObject
{
    Q_OBJECT

private slots:
    void workingDirectoryIsPrivateAndNamedAfterTheTemplate()
    {
        QVERIFY(Files::external_dir.isValid());
        const QFileInfo dir(Files::external_dir.path());
        // The directory is named by its resolved path, so the temporary path is made canonical
        // before comparing; a TMPDIR that goes through a symlink would otherwise differ.
        QCOMPARE(dir.absolutePath(), QFileInfo(QDir::tempPath()).canonicalFilePath());
        QVERIFY(QRegularExpression(QStringLiteral("^upgrade_\\w{6}$")).match(dir.fileName()).hasMatch());
        QCOMPARE(Files::path_of(Files::uploaded_OTP_bin), Files::external_dir.path() + "/uploaded_OTP.bin");
        QCOMPARE(static_cast<int>(mode_of(Files::external_dir.path())), 0700);
        // An empty string is the answer for a directory without fault; otherwise the text gives
        // the reason.
        QCOMPARE(Files::private_directory_fault(Files::external_dir.path()), QString());
        QCOMPARE(Files::problem(), Files::Problem::none);
    }

    void namesFollowThePlatform()
    {
        QCOMPARE(Files::basename.value(Files::dfu_util_executable), QStringLiteral("dfu-util"));
        QCOMPARE(Files::basename.value(Files::libusb_library), QStringLiteral("libusb-1.0.so.0"));
        QCOMPARE(Files::basename.value(Files::desired_FW_dfu), QStringLiteral("firmware.dfu"));
        QCOMPARE(Files::basename.value(Files::desired_FW_bin), QStringLiteral("firmware.bin"));
        QCOMPARE(Files::basename.value(Files::uploaded_FW_bin), QStringLiteral("uploaded_FW.bin"));
        QCOMPARE(Files::basename.value(Files::uploaded_FW_info_bin), QStringLiteral("uploaded_FW_info.bin"));
        QCOMPARE(Files::basename.value(Files::uploaded_OTP_bin), QStringLiteral("uploaded_OTP.bin"));
        // The count makes this test fail when a file is added to the table without its name being
        // checked above.
        QCOMPARE(Files::basename.size(), 7);
    }

    // One test function, because each extraction leaves its files in the one working directory of the process
    void extraction()
    {
        {
            LogCapture log;
            // Extracting nothing counts as success and logs nothing.
            QVERIFY(Files::extract_resources({}));
            QCOMPARE(log.tagged(), QStringList());
        }
        {
            // the modes are the tool's, whatever the mask of the shell that started it
            const Umask open_to_all(0);
            // Under a mask of 0 no permission bit is taken away, so the 0600 and 0700 checked
            // below can come only from the modes that the extraction itself asks for.
            LogCapture log;
            // one file that fails fails the whole, but leaves the others written
            QVERIFY(!Files::extract_resources(
                {Files::desired_FW_bin, Files::dfu_util_executable, Files::uploaded_OTP_bin, Files::libusb_library}));
            // The lines come in the order in which the files were asked for. The libusb stands
            // after the file that fails, which shows that the extraction goes on past a failure.
            QCOMPARE(log.tagged(), (QStringList{"debug: Extracted  \"firmware.bin\"", "debug: Extracted  \"dfu-util\"",
                                                "warning: Failed to extract \"uploaded_OTP.bin\": no such file is "
                                                "embedded",
                                                "debug: Extracted  \"libusb-1.0.so.0\""}));
            QCOMPARE(read_file(Files::path_of(Files::libusb_library)), resource("libusb-1.0.so.0"));
            QCOMPARE(read_file(Files::path_of(Files::desired_FW_bin)), resource("firmware.bin"));
            QVERIFY(!QFileInfo::exists(Files::path_of(Files::uploaded_OTP_bin)));
            // Only the program gets the execute bit; the library and the image are data to the
            // system and stay at 0600.
            QCOMPARE(static_cast<int>(mode_of(Files::path_of(Files::dfu_util_executable))), 0700);
            for (Files::ID id : {Files::desired_FW_bin, Files::libusb_library})
                QCOMPARE(static_cast<int>(mode_of(Files::path_of(id))), 0600);
        }
        {
            // what was written out is held, as the reference of the write and of the read-back
            const QByteArray* held = Files::extracted_content(Files::path_of(Files::desired_FW_bin));
            // The content is looked up by the path of the extracted file, and is null for a path
            // nothing was extracted to. That has to be ruled out before the pointer is followed on
            // the next line.
            QVERIFY(held);
            QCOMPARE(*held, resource("firmware.bin"));
            QVERIFY(!Files::extracted_content(Files::path_of(Files::uploaded_OTP_bin)));
            // The resource's own path is no key, even though the same bytes are held under the
            // path of the extracted file.
            QVERIFY(!Files::extracted_content(":resources/firmware.bin"));
        }
        {
            // dfu-util looks for its libusb in the held directory, named by its descriptor
            const QByteArray embedded = resource("dfu-util");
            const QByteArray extracted = read_file(Files::path_of(Files::dfu_util_executable));
            const QByteArray placeholder(QUORVEL_DFU_UTIL_RUNPATH_PLACEHOLDER);
            // The run path is patched in place: the placeholder is found in the embedded program,
            // and the same stretch of the extracted one is compared with what should stand there
            // now.
            const int at = embedded.indexOf(placeholder);
            QVERIFY(at > 0);
            // Offsets inside an executable are fixed, so the patch may neither lengthen nor
            // shorten it; the bytes before and after the placeholder have to be the embedded ones.
            QCOMPARE(extracted.size(), embedded.size());
            QCOMPARE(extracted.left(at), embedded.left(at));
            QCOMPARE(extracted.mid(at + placeholder.size()), embedded.mid(at + placeholder.size()));
            const QByteArray runpath = extracted.mid(at, placeholder.size());
            // The "/x" only serves to get the pinned form of the directory: without that suffix it
            // is what has to stand in the program, for example /proc/self/fd/5 if the directory is
            // held by descriptor 5.
            const QString pinned = Files::pinned_path(Files::external_dir.path() + "/x");
            QVERIFY2(pinned.startsWith("/proc/self/fd/"), qPrintable(pinned));
            QCOMPARE(QString::fromLatin1(runpath.left(runpath.indexOf('\0')) + "/x"), pinned);
            const int end = runpath.indexOf('\0');
            // The pinned path is shorter than the placeholder, and the rest is filled with NULs up
            // to the placeholder's end, so that nothing of the old text remains behind the new
            // path.
            QCOMPARE(runpath.mid(end), QByteArray(runpath.size() - end, '\0'));
            QVERIFY(!extracted.contains("$ORIGIN"));
            // The held content is the patched program as it was written to the disk, not the
            // embedded one, so a later comparison with the file finds them equal.
            QCOMPARE(*Files::extracted_content(Files::path_of(Files::dfu_util_executable)), extracted);
        }
        {
            // the target exists now, and an existing file is never overwritten
            QVERIFY(write_file(Files::path_of(Files::uploaded_FW_bin), "upload"));
            LogCapture log;
            // firmware.bin is still there from the extraction above and fails because it exists.
            // uploaded_FW.bin exists too, but is reported as not embedded: that reason wins over
            // the existing target.
            QVERIFY(!Files::extract_resources({Files::desired_FW_bin, Files::uploaded_FW_bin}));
            QCOMPARE(log.tagged(), (QStringList{"warning: Failed to extract \"firmware.bin\": File exists",
                                                "warning: Failed to extract \"uploaded_FW.bin\": no such file is "
                                                "embedded"}));
            QCOMPARE(read_file(Files::path_of(Files::uploaded_FW_bin)), QByteArray("upload"));
            // The failed second extraction does not drop the content held from the first.
            QCOMPARE(*Files::extracted_content(Files::path_of(Files::desired_FW_bin)), resource("firmware.bin"));
            QVERIFY(QFile::remove(Files::path_of(Files::uploaded_FW_bin)));
        }
        {
            // what the disk gives back is held against what was written: a file that reads back otherwise, or not at
            // all, is not used, and nothing is left of it
            const QString dfu = Files::path_of(Files::desired_FW_dfu);
            // Each entry pairs something done to the file between its writing and its reading back
            // with the start of the fault that has to be reported.
            const std::pair<std::function<void()>, QString> changes[] = {
                {[&] {
                     QByteArray bytes = read_file(dfu);
                     // Flipping one bit leaves the size as it was, so only a comparison of the
                     // bytes themselves can notice the change. The file has to be longer than 100
                     // bytes.
                     bytes[100] = char(bytes[100] ^ 0x01);
                     QVERIFY(write_file(dfu, bytes));
                 },
                 QStringLiteral("it reads back other than it was written")},
                {[&] { QVERIFY(QFile::remove(dfu)); }, QStringLiteral("it cannot be read back: ")},
            };
            for (const auto& [change, fault] : changes) {
                // The hook is called with the name of the file just written. It runs inside
                // extract_resources(), so a QVERIFY that fails in a change leaves only that lambda
                // and the extraction goes on.
                Files::set_after_write([&](const QString& name) {
                    if (name == Files::desired_FW_fileName_dfu)
                        change();
                });
                LogCapture log;
                const bool extracted = Files::extract_resources({Files::desired_FW_dfu});
                // The hook refers to variables of this loop and must be gone before they are. That
                // is why the result is kept in a variable and checked only after the hook is
                // cleared: a check that fails returns at once.
                Files::set_after_write({});
                QVERIFY(!extracted);
                QCOMPARE(log.tagged().size(), 1);
                // Only the start is compared, because the fault of the removed file goes on with
                // the reason after the colon.
                QVERIFY2(log.tagged().front().startsWith("warning: Failed to extract \"firmware.dfu\": " + fault),
                         qPrintable(log.tagged().front()));
                QVERIFY(!QFileInfo::exists(dfu));
                QVERIFY(!Files::extracted_content(dfu));
            }
        }
        {
            LogCapture log;
            // This succeeds only because the failed attempts left no file behind; a leftover would
            // be refused with "File exists".
            QVERIFY(Files::extract_resources({Files::desired_FW_dfu}));
            QCOMPARE(log.tagged(), QStringList{"debug: Extracted  \"firmware.dfu\""});
            QCOMPARE(*Files::extracted_content(Files::path_of(Files::desired_FW_dfu)), resource("firmware.dfu"));
        }
    }

    // Files of the working directory are read through the directory as it was made, never through a symlink, and
    // only while the directory is in use
    void readBack()
    {
        const QString file = Files::external_dir.path() + "/read.bin";
        QVERIFY(write_file(file, "content"));
        QByteArray bytes;
        QVERIFY(Files::read_back(file, &bytes));
        QCOMPARE(bytes, QByteArray("content"));
        QCOMPARE(Files::size_of(file), qint64(7));

        QTemporaryDir elsewhere;
        QVERIFY(write_file(elsewhere.filePath("other.bin"), "other"));
        // A path outside the working directory is read as an ordinary file.
        QVERIFY(Files::read_back(elsewhere.filePath("other.bin"), &bytes));
        QCOMPARE(bytes, QByteArray("other"));

        const QString link = Files::external_dir.path() + "/link.bin";
        QVERIFY(QFile::link(elsewhere.filePath("other.bin"), link));
        // The link leads to the very file that was just read by its own path, so it is refused for
        // being a symlink inside the working directory and not for its target.
        QVERIFY(!Files::read_back(link, &bytes));
        QCOMPARE(Files::size_of(link), qint64(-1));
        QVERIFY(!Files::read_back(Files::external_dir.path() + "/missing.bin", &bytes));
        // With nothing after the slash the path names the directory itself, which is not a file to
        // read.
        QVERIFY(!Files::read_back(Files::external_dir.path() + "/", &bytes));
        QVERIFY(QFile::remove(link));
        QVERIFY(QFile::remove(file));
    }

    void markFileExecutableAddsOnlyTheExecuteBits_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("owner only") << 0600 << 0711;
        QTest::newRow("read for all") << 0644 << 0755;
        QTest::newRow("already executable") << 0755 << 0755;
        // 03640 is set-gid (02000), sticky (01000) and 0640. The first two are dropped and 0111 is
        // added to the rest: 0640 | 0111 = 0751.
        QTest::newRow("set-gid and sticky dropped") << 03640 << 0751;
        QTest::newRow("set-uid dropped") << 04600 << 0711;
        // No write bit is added for the owner: 0400 | 0111 = 0511.
        QTest::newRow("read only") << 0400 << 0511;
    }
    void markFileExecutableAddsOnlyTheExecuteBits()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        QVERIFY(write_file(path, "#!/bin/sh\n"));
        // The mode is set explicitly because that of a newly written file depends on the umask,
        // which chmod ignores.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(before)), 0);
        LogCapture log;
        QVERIFY(support_misc::mark_file_executable(path));
        QCOMPARE(static_cast<int>(mode_of(path)), after);
        QCOMPARE(
            log.tagged(),
            QStringList{QStringLiteral("debug: Changing file permissions to make it executable: \"%1\"").arg(path)});
    }

    void markFileExecutableOnAMissingFileWarns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("dfu-util");
        LogCapture log;
        // The file is reported as not existing, and the attempt must not create it either, as the
        // last check shows.
        QVERIFY(!support_misc::mark_file_executable(path));
        QCOMPARE(log.tagged(),
                 QStringList{
                     QStringLiteral("warning: Failed to mark file (doesn't exist) as executable: \"%1\"").arg(path)});
        QVERIFY(!QFileInfo::exists(path));
    }

    void loadTextFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("{\"labels\": []}\n") << QStringLiteral("{\"labels\": []}\n");
        // The length is given because the constructor would otherwise stop at the NUL itself: 6
        // bytes of "before", the NUL and 5 of "after" make 12.
        QTest::newRow("stops at NUL") << QByteArray("before\0after", 12) << QStringLiteral("before");
        QTest::newRow("NUL first") << QByteArray("\0tail", 5) << QString();
        // The literal is split before the "e" because a hexadecimal escape takes every hex digit
        // that follows: "\x9fe" would be read as one value too large for a char.
        QTest::newRow("utf-8") << QByteArray("Gr\xc3\xbc\xc3\x9f"
                                             "e")
                               << QStringLiteral("Grüße");
        QTest::newRow("empty") << QByteArray() << QString();
    }
    void loadTextFile()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, text);
        QTemporaryDir dir;
        const QString path = dir.filePath("layout.json");
        QVERIFY(write_file(path, bytes));
        QCOMPARE(support_misc::load_text_file(path), text);
    }

    void loadTextFileThrowsItsMessage()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("missing.json");
        try {
            // The exception is a plain QString, not derived from std::exception, so a caller has
            // to catch that type to get the message.
            support_misc::load_text_file(path);
            QFAIL("no exception");
        } catch (const QString& message) {
            QCOMPARE(message, QStringLiteral("Couldn't open file: %1").arg(path));
        }
    }

    void ensureFileIsDeletedRemovesOnlyRegularFiles()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("uploaded_OTP.bin");
        QVERIFY(write_file(file, "old"));
        support_misc::ensure_file_is_deleted(file);
        QVERIFY(!QFileInfo::exists(file));
        support_misc::ensure_file_is_deleted(file); // missing: nothing happens
        const QString directory = dir.filePath("a_directory");
        QVERIFY(QDir().mkdir(directory));
        // A directory at the path is left alone without an error, so a caller cannot take the
        // return as proof that the path is free.
        support_misc::ensure_file_is_deleted(directory);
        QVERIFY(QFileInfo(directory).isDir());
    }

    void removeCarriageReturns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("line ends") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\nb\n");
        // A carriage return goes wherever it stands, not only as part of a line end: "a\rb\r"
        // becomes "ab".
        QTest::newRow("not before a newline") << QStringLiteral("a\rb\r") << QStringLiteral("ab");
        QTest::newRow("none") << QStringLiteral("dfu-util 0.11\n\n") << QStringLiteral("dfu-util 0.11\n\n");
        QTest::newRow("only") << QStringLiteral("\r\r") << QString();
    }
    void removeCarriageReturns()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(support_misc::remove_carriage_returns(text, QChar(0x0D)), expected);
    }

    void platformNames_data()
    {
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("printed");
        QTest::newRow("Linux") << 0 << QStringLiteral("Linux");
        QTest::newRow("macOS") << 1 << QStringLiteral("macOS");
        QTest::newRow("windows") << 2 << QStringLiteral("windows");
        QTest::newRow("unknown") << 3 << QStringLiteral("unknown");
        // A value outside the enumeration prints an empty name. The separating space is still
        // written, so the whole text has two spaces after the bracket.
        QTest::newRow("out of range") << 7 << QString();
    }
    void platformNames()
    {
        QFETCH(int, value);
        QFETCH(QString, printed);
        QString text;
        // The temporary QDebug writes into text and puts a space after each item, the last one
        // included. It quotes a QString but not a plain C string, so the brackets stand bare and
        // the word after the platform shows whether quoting is back on.
        QDebug(&text) << "[" << static_cast<support_misc::Platform>(value) << QStringLiteral("quoted") << "]";
        // the name is written without quotes, and quoting is back on for the next item
        QCOMPARE(text, QStringLiteral("[ %1 \"quoted\" ] ").arg(printed));
    }

    void privateDirectoryFault_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("fault");
        QTest::newRow("private directory") << "private"
                                           << "";
        QTest::newRow("same directory by identity") << "identified"
                                                    << "";
        QTest::newRow("mode 755") << "755"
                                  << "its mode is 755, not 700";
        // The sticky bit counts as a fault although the access for owner, group and others is the
        // wanted 700.
        QTest::newRow("mode 1700") << "1700"
                                   << "its mode is 1700, not 700";
        QTest::newRow("symlink to a private directory") << "symlink"
                                                        << "it is a symlink";
        QTest::newRow("regular file") << "file"
                                      << "it is not a directory";
        QTest::newRow("missing") << "missing"
                                 << "it is gone";
        QTest::newRow("empty path") << "empty"
                                    << "it is gone";
        QTest::newRow("another directory in its place") << "replaced"
                                                        << "another directory has taken its place";
        QTest::newRow("another user's") << "foreign"
                                        << "it belongs to user 65534";
    }
    void privateDirectoryFault()
    {
        QFETCH(QString, kind);
        QFETCH(QString, fault);
        QTemporaryDir scratch;
        const QString path = scratch.filePath("upgrade_abcdef");
        QVERIFY(QDir().mkdir(path));
        // The mode that mkdir gives depends on the umask; setting it here makes each row start
        // from a directory without fault, so that only the row's own change can be reported.
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        // Zeros mean that no identity is asked for. The "private" row passes them and gets no
        // fault, while "identified" and "replaced" pass the numbers of the directory as first
        // made.
        quint64 device = 0;
        quint64 inode = 0;
        QString checked = path;
        if (kind == "identified") {
            device = st.st_dev;
            inode = st.st_ino;
        } else if (kind == "755" || kind == "1700") {
            QVERIFY(::chmod(QFile::encodeName(path).constData(), kind == "755" ? 0755 : 01700) == 0);
        } else if (kind == "symlink") {
            // The link leads to the faultless directory, so a check that followed links would find
            // nothing wrong.
            checked = scratch.filePath("link");
            QVERIFY(QFile::link(path, checked));
        } else if (kind == "file") {
            checked = scratch.filePath("file");
            QVERIFY(write_file(checked, "x"));
        } else if (kind == "missing") {
            checked = scratch.filePath("missing");
        } else if (kind == "empty") {
            checked.clear();
        } else if (kind == "replaced") {
            device = st.st_dev;
            inode = st.st_ino;
            // The first directory is moved and not deleted, since a file system may give a freed
            // inode number to the next directory made. The new one gets mode 700 as well, which
            // leaves the identity as the only difference.
            QVERIFY(QDir().rename(path, scratch.filePath("moved")));
            QVERIFY(QDir().mkdir(path));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
        } else if (kind == "foreign") {
            if (::geteuid() != 0)
                QSKIP("only root can give a directory to another user");
            // The mode stays at 700, so only the owner can be what is reported.
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        QCOMPARE(Files::private_directory_fault(checked, device, inode), fault);
    }

    void buildPlatformIsLinux()
    {
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::Platform::Linux);
        QVERIFY(support_misc::compiled_for_platform(support_misc::Platform::Linux));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::Platform::macOS));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::Platform::windows));
    }

    // A program is started through the directory as it was made: one put at its path later is never reached.
    void pinnedPathReachesTheDirectoryAsMade()
    {
        const QString made = Files::external_dir.path();
        const QString file = made + "/pinned.txt";
        QVERIFY(write_file(file, "made"));
        // The pinned path is taken before the directory is moved, as a tool would take it before
        // starting a program.
        const QString pinned = Files::pinned_path(file);
        QVERIFY2(pinned.startsWith("/proc/self/fd/"), qPrintable(pinned));
        // A path outside the working directory comes back unchanged.
        QCOMPARE(Files::pinned_path("/etc/hostname"), QStringLiteral("/etc/hostname"));

        const QString moved = made + "-moved";
        // From here until the directory is moved back, its old path names another directory with a
        // file of the same name. Nothing in between may ask whether the working directory is
        // intact: a refusal lasts for the rest of the process.
        QVERIFY(QDir().rename(made, moved));
        QVERIFY(QDir().mkdir(made));
        QVERIFY(write_file(file, "stand-in"));
        QFile through(pinned);
        // The results are only kept here and checked after the directory is back in place; a check
        // that failed now would return and leave the later tests without their directory.
        const bool opened = through.open(QIODevice::ReadOnly);
        const QByteArray content = opened ? through.readAll() : QByteArray();
        through.close();
        // The order is needed: rmdir takes only an empty directory, and the rename needs the old
        // name to be free.
        QVERIFY(QFile::remove(file) && QDir().rmdir(made) && QDir().rename(moved, made));
        QVERIFY(opened);
        QCOMPARE(content, QByteArray("made"));
        QVERIFY(QFile::remove(file));
        // A rename within a file system keeps device and inode, so the directory counts as the
        // same one again.
        QVERIFY(Files::working_directory_is_intact());
    }

    // Units worked on side by side each have their own upload files; the files written out at start are shared.
    void fileNamesOfUnits_data()
    {
        QTest::addColumn<int>("id");
        QTest::addColumn<int>("unit");
        QTest::addColumn<QString>("name");
        QTest::newRow("the window's one unit") << int(Files::uploaded_OTP_bin) << 0 << "uploaded_OTP.bin";
        QTest::newRow("OTP block of unit 3") << int(Files::uploaded_OTP_bin) << 3 << "uploaded_OTP-3.bin";
        QTest::newRow("head of the flash of unit 12")
            << int(Files::uploaded_FW_info_bin) << 12 << "uploaded_FW_info-12.bin";
        // The highest unit is 999, as the expected name shows; the next row's 1000 gets the name
        // without a number, as unit 0 does.
        QTest::newRow("read-back of the last unit")
            << int(Files::uploaded_FW_bin) << Files::most_units << "uploaded_FW-999.bin";
        QTest::newRow("no unit past the last")
            << int(Files::uploaded_FW_bin) << Files::most_units + 1 << "uploaded_FW.bin";
        QTest::newRow("the image, the same for every unit") << int(Files::desired_FW_bin) << 3 << "firmware.bin";
        QTest::newRow("dfu-util, the same for every unit")
            << int(Files::dfu_util_executable) << 3 << Files::dfu_util_executable_fileName;
    }
    void fileNamesOfUnits()
    {
        QFETCH(int, id);
        QFETCH(int, unit);
        QFETCH(QString, name);
        QCOMPARE(Files::file_name(Files::ID(id), unit), name);
        // Whatever name is handed out must also be recognised as a tool's, since one unrecognised
        // file keeps a left-behind directory from being removed.
        QVERIFY(Files::is_tool_file_name(name, Qt::CaseSensitive));
        // a thread's unit names the paths its runs use
        Files::set_thread_unit(unit);
        QCOMPARE(QFileInfo(Files::path_of(Files::ID(id))).fileName(), name);
        // The unit stays set for the thread, and later tests expect path_of() to give the names
        // without a number.
        Files::set_thread_unit(0);
    }

    // What a tool that ended without cleaning up left goes; what may still be in use, or was never a tool's, stays.
    void staleWorkingDirectories_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("left behind with its files") << "files" << true;
        QTest::newRow("left behind empty") << "empty" << true;
        // a command line program gives each unit it works on its own upload files
        QTest::newRow("left behind with the files of units") << "unit files" << true;
        QTest::newRow("holding an upload of unit 0") << "unit 0" << false;
        // 1000 is one past the last unit, so no tool gives a file this name, and it counts as a
        // stranger's.
        QTest::newRow("holding an upload of a unit past the last") << "unit 1000" << false;
        QTest::newRow("held by a running tool") << "locked" << false;
        QTest::newRow("another user's") << "foreign" << false;
        QTest::newRow("mode 755") << "755" << false;
        QTest::newRow("a symlink to one left behind") << "symlink" << false;
        QTest::newRow("holding a file no tool puts there") << "stranger" << false;
        QTest::newRow("holding a directory") << "subdirectory" << false;
        QTest::newRow("holding a symlink at a tool's file name") << "linked file" << false;
        QTest::newRow("a regular file of that name") << "regular file" << false;
        QTest::newRow("a shorter name") << "short name" << false;
        QTest::newRow("another prefix") << "other prefix" << false;
    }
    void staleWorkingDirectories()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        if (kind == "foreign" && ::geteuid() != 0)
            QSKIP("only root can give a directory to another user");
        // The scan gets a parent of its own, so it meets only the one entry made here and none of
        // the directories of real tools in the system's temporary directory.
        QTemporaryDir parent;
        QTemporaryDir elsewhere;
        QString name = "upgrade_Ab3dE9";
        if (kind == "short name")
            name = "upgrade_Ab3dE";
        else if (kind == "other prefix")
            name = "upgrades_Ab3dE9";
        const QString path = parent.filePath(name);
        QString target = path;
        // The real directory lies outside the scanned parent under a valid name, with the right
        // mode and files, so that only the symlink at the scanned path speaks against removing it.
        // The link is made first and leads nowhere until the directory is created below.
        if (kind == "symlink") {
            target = elsewhere.filePath(name);
            QVERIFY(QFile::link(target, path));
        }
        if (kind == "regular file") {
            QVERIFY(write_file(path, "x"));
        } else {
            QVERIFY(QDir().mkdir(target));
            QVERIFY(::chmod(QFile::encodeName(target).constData(), kind == "755" ? 0755 : 0700) == 0);
        }
        // Nearly every row gets files that a tool does leave, so a row whose directory has to stay
        // differs from a removable one by a single thing.
        if (kind != "empty" && kind != "regular file")
            for (const char* file : {"dfu-util", "libusb-1.0.so.0", "firmware.bin", "uploaded_OTP.bin"})
                QVERIFY(write_file(target + "/" + file, "left"));
        if (kind == "unit files")
            for (const char* file : {"uploaded_OTP-3.bin", "uploaded_FW_info-12.bin", "uploaded_FW-999.bin"})
                QVERIFY(write_file(target + "/" + file, "left"));
        else if (kind == "unit 0")
            QVERIFY(write_file(target + "/uploaded_OTP-0.bin", "left"));
        else if (kind == "unit 1000")
            QVERIFY(write_file(target + "/uploaded_FW-1000.bin", "left"));
        else if (kind == "stranger")
            QVERIFY(write_file(target + "/notes.txt", "mine"));
        else if (kind == "subdirectory")
            QVERIFY(QDir().mkdir(target + "/keep"));
        else if (kind == "linked file")
            QVERIFY(QFile::link(elsewhere.filePath("x"), target + "/firmware.dfu"));
        else if (kind == "foreign")
            QVERIFY(::chown(QFile::encodeName(target).constData(), 65534, 65534) == 0);
        // a running tool locks its directory for as long as it runs
        const int lock = kind == "locked" ? ::open(QFile::encodeName(target).constData(), O_RDONLY | O_DIRECTORY) : -1;
        // A lock taken by flock belongs to the opened descriptor and not to the process, so a
        // second open of the same directory meets it even from this process.
        if (kind == "locked")
            QVERIFY(lock >= 0 && ::flock(lock, LOCK_EX | LOCK_NB) == 0);
        // QDir::System is needed for the "linked file" row: its symlink leads to nothing, and such
        // links are listed only with this filter.
        const QStringList before = QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System);

        LogCapture log;
        Files::remove_stale_working_directories(parent.path());
        if (lock >= 0)
            ::close(lock);
        // exists() follows symlinks and is false for one whose target is gone, so the link itself
        // is asked about as well.
        QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
        QCOMPARE(log.contains("Removed " + path + ", which a tool that ended without removing it left behind"),
                 removed);
        // A directory that stays must stay whole: one stranger among the files also keeps the
        // tool's own files from being deleted. A regular file has no entries to compare.
        if (!removed && kind != "regular file") {
            QCOMPARE(QDir(target).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), before);
            QVERIFY(QFileInfo(target).isDir());
        }
        // the process's own directory, locked by this process, is never touched
        QVERIFY(Files::working_directory_is_intact());
    }

    // The tool's own directory is locked for as long as it is in use: another tool takes it for a live one.
    void ownDirectoryIsLocked()
    {
        // This second open stands for another tool: flock sets it against the lock held through
        // the tool's own descriptor, and LOCK_NB makes it fail at once with EWOULDBLOCK where it
        // would otherwise wait.
        const int other = ::open(QFile::encodeName(Files::external_dir.path()).constData(), O_RDONLY | O_DIRECTORY);
        QVERIFY(other >= 0);
        QCOMPARE(::flock(other, LOCK_EX | LOCK_NB), -1);
        QCOMPARE(errno, EWOULDBLOCK);
        ::close(other);
        QVERIFY(Files::working_directory_is_intact());
    }

    // Last, because it takes the process's working directory out of use for good
    void workingDirectoryOutOfUseForGood()
    {
        QVERIFY(Files::working_directory_is_intact());
        const QByteArray path = QFile::encodeName(Files::external_dir.path());
        {
            LogCapture log;
            QVERIFY(::chmod(path.constData(), 0755) == 0);
            QVERIFY(!Files::working_directory_is_intact());
            // The second call refuses again but adds no second warning; the capture holds exactly
            // one.
            QVERIFY(!Files::working_directory_is_intact());
            QCOMPARE(log.tagged(),
                     QStringList{QStringLiteral("warning: The working directory %1 is no longer used, because its mode "
                                                "is 755, not 700; nothing is run from it or read from it any more.")
                                     .arg(Files::external_dir.path())});
        }
        // Putting the mode right again does not bring the directory back into use: the refusal is
        // remembered, and everything below still fails although the directory itself has no fault
        // any more.
        QVERIFY(::chmod(path.constData(), 0700) == 0);
        QCOMPARE(Files::problem(), Files::Problem::unsafe);
        LogCapture log;
        QVERIFY(!Files::working_directory_is_intact());
        QByteArray bytes;
        // firmware.bin is still there from extraction(), so it is the state of the directory and
        // not an absent file that refuses the read.
        QVERIFY(!Files::read_back(Files::external_dir.path() + "/firmware.bin", &bytes));
        QCOMPARE(Files::path_of(Files::desired_FW_bin), QString());
        QVERIFY(!Files::extract_resources({Files::desired_FW_dfu}));
        // The one warning comes from path_of(), which names the file it was asked for and returns
        // an empty path. The refused check, read and extraction add no lines of their own.
        QCOMPARE(log.tagged(), QStringList{"warning: No working directory for \"firmware.bin\""});
        // no longer ours: left for its owner to remove
        QVERIFY(!Files::external_dir.autoRemove());
        // Switched on again so that the directory made for this test run is removed at exit.
        Files::external_dir.setAutoRemove(true);
    }
};

// The guiless main creates a QCoreApplication only, so the tests need no display.
QTEST_GUILESS_MAIN(tst_Files)
#include "tst_files.moc"
