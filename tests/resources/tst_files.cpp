// The working directory, the extraction of the embedded files and the small file utilities.
#include "dfu/files.h"
#include "dfu/support_misc.h"
#include "log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// True only if every byte was accepted. The file is closed on return, so the code under test can
// open it at once.
bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// Keeps the set-uid, set-gid and sticky bits besides the nine permission bits, since the tests
// check that these are dropped. A file that cannot be examined gives 0.
mode_t mode_of(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

// The tests share one working directory, Files::external_dir, and Qt Test runs the slots in the
// order they are declared. That order matters: extraction leaves files behind,
// pinnedPathReachesTheDirectoryAsMade moves the directory away and back, and the last test makes
// it unusable for the rest of the process. A new test that needs the directory belongs before that
// one. The others work in temporary directories of their own, and LogCapture lets them compare the
// exact messages.
class tst_Files : public QObject
{
    Q_OBJECT

private slots:
    void workingDirectoryIsPrivateAndNamedAfterTheTemplate()
    {
        QVERIFY(Files::external_dir.isValid());
        const QFileInfo dir(Files::external_dir.path());
        QCOMPARE(dir.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
        // QTemporaryDir replaces the six X of its template with random characters, so only their
        // number and kind can be checked.
        QVERIFY(QRegularExpression(QStringLiteral("^upgrade_\\w{6}$")).match(dir.fileName()).hasMatch());
        QCOMPARE(Files::path_of(Files::uploaded_OTP_bin), Files::external_dir.path() + "/uploaded_OTP.bin");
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
        // The count makes this test fail when a name is added to the table without being checked
        // above.
        QCOMPARE(Files::basename.size(), 7);
    }

    // One test function, because each extraction leaves its files in the one working directory of the process
    void extraction()
    {
        {
            LogCapture log;
            // An empty list counts as success, even in the strict mode that the second argument
            // selects, and logs nothing.
            QVERIFY(Files::extract_resources({}, true));
            QCOMPARE(log.tagged(), QStringList());
        }
        {
            LogCapture log;
            // With true, a single failure makes the whole call return false, but it does not stop
            // the work: libusb comes after the file that fails and is still extracted.
            QVERIFY(Files::extract_resources({Files::desired_FW_bin, Files::dfu_util_executable,
                                              Files::uploaded_OTP_bin, Files::libusb_library},
                                             true) == false);
            QCOMPARE(log.tagged(), (QStringList{"debug: Extracted  \"firmware.bin\"", "debug: Extracted  \"dfu-util\"",
                                                "info: Failed to extract  \"uploaded_OTP.bin\"",
                                                "debug: Extracted  \"libusb-1.0.so.0\""}));
            QVERIFY(QFileInfo(Files::path_of(Files::libusb_library)).size() > 0);
            QFile extracted(Files::path_of(Files::desired_FW_bin));
            QVERIFY(extracted.open(QIODevice::ReadOnly));
            QFile embedded(":resources/firmware.bin");
            QVERIFY(embedded.open(QIODevice::ReadOnly));
            // Comparing the bytes shows that the copy is complete, which the log line alone does
            // not.
            QCOMPARE(extracted.readAll(), embedded.readAll());
        }
        {
            // the target exists now, and an existing file is never overwritten
            LogCapture log;
            QVERIFY(!Files::extract_resources({Files::desired_FW_bin}, true));
            // With false, failures are logged but the call still returns true, even though neither
            // file was extracted. Callers that pass false cannot rely on the result to know that a
            // file is there.
            QVERIFY(Files::extract_resources({Files::desired_FW_bin, Files::uploaded_FW_bin}, false));
            QCOMPARE(log.tagged(), (QStringList{"info: Failed to extract  \"firmware.bin\"",
                                                "info: Failed to extract  \"firmware.bin\"",
                                                "info: Failed to extract  \"uploaded_FW.bin\""}));
        }
        {
            LogCapture log;
            // The tolerant mode still extracts a file that is not there yet.
            QVERIFY(Files::extract_resources({Files::desired_FW_dfu}, false));
            QCOMPARE(log.tagged(), QStringList{"debug: Extracted  \"firmware.dfu\""});
        }
    }

    void markFileExecutableAddsOnlyTheExecuteBits_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        // The values are octal. Each result is the lower nine bits of the old mode with 0111
        // added: 0600 becomes 0711.
        QTest::newRow("owner only") << 0600 << 0711;
        QTest::newRow("read for all") << 0644 << 0755;
        QTest::newRow("already executable") << 0755 << 0755;
        // 03640 loses its leading 3, which leaves 0640, and with 0111 added that is 0751.
        QTest::newRow("set-gid and sticky dropped") << 03640 << 0751;
        QTest::newRow("set-uid dropped") << 04600 << 0711;
        QTest::newRow("read only") << 0400 << 0511;
    }
    void markFileExecutableAddsOnlyTheExecuteBits()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        QVERIFY(write_file(path, "#!/bin/sh\n"));
        // The mode is set after writing, because a file with mode 0400 could not be opened for
        // writing by an ordinary user.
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
        // A missing file gives false and one warning, and it must not be created by the attempt.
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
        // The length is given because a QByteArray built from the bare literal would itself end at
        // the NUL: 6 bytes, the NUL and 5 more make 12.
        QTest::newRow("stops at NUL") << QByteArray("before\0after", 12) << QStringLiteral("before");
        QTest::newRow("NUL first") << QByteArray("\0tail", 5) << QString();
        // The literal is split before the "e" because a hex escape takes in every hex digit that
        // follows, and \x9fe would be read as one character.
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
        // The function throws a plain QString, not a std::exception, so callers need a handler for
        // that type. An empty file is no error: it loads as empty text.
        try {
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
        // Callers may clear the way for a new file without first asking whether an old one exists.
        support_misc::ensure_file_is_deleted(file); // missing: nothing happens
        const QString directory = dir.filePath("a_directory");
        QVERIFY(QDir().mkdir(directory));
        // A directory is left alone even when it is empty and could have been removed.
        support_misc::ensure_file_is_deleted(directory);
        QVERIFY(QFileInfo(directory).isDir());
    }

    void removeCarriageReturns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("line ends") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\nb\n");
        // Every carriage return goes, wherever it stands, so "a\rb\r" becomes "ab" and the two
        // letters join.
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
        // A value outside the enumeration prints as nothing, not as "unknown". The text is then
        // "[", two spaces and the quoted word, since the stream still adds its space after the
        // empty name.
        QTest::newRow("out of range") << 7 << QString();
    }
    void platformNames()
    {
        QFETCH(int, value);
        QFETCH(QString, printed);
        QString text;
        // The QDebug object lives only for this statement, so the text is complete when it is
        // compared. It puts a space after each item, which is where the trailing space comes from,
        // and quotes a QString but not a plain literal.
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
        // The sticky bit counts as well: the whole mode must be 700, not just its lower nine bits.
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
        QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
        struct stat st;
        QVERIFY(::lstat(QFile::encodeName(path).constData(), &st) == 0);
        // Zero for both means that no identity is compared. The "private" row passes this way
        // although the directory has an inode of its own.
        quint64 device = 0;
        quint64 inode = 0;
        QString checked = path;
        // With the recorded device and inode the same directory must still pass, which is the
        // counterpart of the "replaced" row.
        if (kind == "identified") {
            device = st.st_dev;
            inode = st.st_ino;
        } else if (kind == "755" || kind == "1700") {
            QVERIFY(::chmod(QFile::encodeName(path).constData(), kind == "755" ? 0755 : 01700) == 0);
        } else if (kind == "symlink") {
            checked = scratch.filePath("link");
            // The link points to a directory that would pass by itself, so the fault can only come
            // from looking at the link without following it.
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
            // The old directory is moved, not deleted. While it exists its inode number stays
            // taken, so the new directory is certain to have another one. Mode and owner are the
            // same for both, which leaves identity as the only difference.
            QVERIFY(QDir().rename(path, scratch.filePath("moved")));
            QVERIFY(QDir().mkdir(path));
            QVERIFY(::chmod(QFile::encodeName(path).constData(), 0700) == 0);
        } else if (kind == "foreign") {
            // Changing the owner needs root, so the row is skipped for ordinary users and is no
            // failure.
            if (::geteuid() != 0)
                QSKIP("only root can give a directory to another user");
            QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
        }
        QCOMPARE(Files::private_directory_fault(checked, device, inode), fault);
    }

    void buildPlatformIsLinux()
    {
        // This holds only in a Linux build; a port has to change the expectations here.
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
        // Taken before the directory is moved, as a program's path would be when something changes
        // between the check and the start.
        const QString pinned = Files::pinned_path(file);
        QVERIFY2(pinned.startsWith("/proc/self/fd/"), qPrintable(pinned));
        // A path outside the working directory comes back unchanged.
        QCOMPARE(Files::pinned_path("/etc/hostname"), QStringLiteral("/etc/hostname"));

        const QString moved = made + "-moved";
        QVERIFY(QDir().rename(made, moved));
        QVERIFY(QDir().mkdir(made));
        // The same path name now leads to other content, so what is read below tells which
        // directory was reached.
        QVERIFY(write_file(file, "stand-in"));
        QFile through(pinned);
        // The outcome is only stored here. A failing QVERIFY returns from the function at once,
        // and the directory would then stay moved away for the test that follows.
        const bool opened = through.open(QIODevice::ReadOnly);
        const QByteArray content = opened ? through.readAll() : QByteArray();
        through.close();
        QVERIFY(QFile::remove(file) && QDir().rmdir(made) && QDir().rename(moved, made));
        QVERIFY(opened);
        QCOMPARE(content, QByteArray("made"));
        QVERIFY(QFile::remove(file));
        // The directory that came back is the one first made, so its identity still matches and it
        // stays in use.
        QVERIFY(Files::working_directory_is_intact());
    }

    // Last, because it takes the process's working directory out of use for good
    void workingDirectoryOutOfUseForGood()
    {
        QVERIFY(Files::working_directory_is_intact());
        const QByteArray path = QFile::encodeName(Files::external_dir.path());
        {
            LogCapture log;
            // Any mode other than 700 is enough to give the directory up.
            QVERIFY(::chmod(path.constData(), 0755) == 0);
            QVERIFY(!Files::working_directory_is_intact());
            // The second call gives the same answer, but the warning is logged only once.
            QVERIFY(!Files::working_directory_is_intact());
            QCOMPARE(log.tagged(),
                     QStringList{QStringLiteral("warning: The working directory %1 is no longer used, because its mode "
                                                "is 755, not 700; nothing is run from it or read from it any more.")
                                     .arg(Files::external_dir.path())});
        }
        // Putting the mode right does not bring the directory back into use: the refusal is
        // remembered, so a directory that was open to others for a while is not taken up again.
        QVERIFY(::chmod(path.constData(), 0700) == 0);
        LogCapture log;
        QVERIFY(!Files::working_directory_is_intact());
        // Callers get an empty path and have to check for it. The warning expected below comes
        // from this call.
        QCOMPARE(Files::path_of(Files::desired_FW_bin), QString());
        // Even the tolerant mode returns false without a working directory, and it adds no message
        // of its own to the log.
        QVERIFY(!Files::extract_resources({Files::desired_FW_dfu}, false));
        QCOMPARE(log.tagged(), QStringList{"warning: No working directory for \"firmware.bin\""});
        // no longer ours: left for its owner to remove
        QVERIFY(!Files::external_dir.autoRemove());
        // Giving up the directory turned off its removal. The test made it and has restored its
        // mode, so removal is turned back on and nothing is left in the temporary directory when
        // the process ends.
        Files::external_dir.setAutoRemove(true);
    }
};

QTEST_GUILESS_MAIN(tst_Files)
#include "tst_files.moc"
