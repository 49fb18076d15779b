// The working directory, the extraction of the embedded files and the small file utilities.
#include "dfu/files.h"
#include "dfu/support_misc.h"
#include "log_capture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

bool write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

mode_t mode_of(const QString& path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

} // namespace

class tst_Files : public QObject
{
    Q_OBJECT

private slots:
    void workingDirectoryIsPrivateAndNamedAfterTheTemplate()
    {
        QVERIFY(Files::external_dir.isValid());
        const QFileInfo dir(Files::external_dir.path());
        QCOMPARE(dir.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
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
        QCOMPARE(Files::basename.size(), 7);
    }

    // One test function, because each extraction leaves its files in the one working directory of the process
    void extraction()
    {
        {
            LogCapture log;
            QVERIFY(Files::extract_resources({}, true));
            QCOMPARE(log.tagged(), QStringList());
        }
        {
            LogCapture log;
            QVERIFY(Files::extract_resources({Files::desired_FW_bin, Files::dfu_util_executable, Files::uploaded_OTP_bin,
                                              Files::libusb_library},
                                             true)
                    == false);
            QCOMPARE(log.tagged(), (QStringList{"debug: Extracted  \"firmware.bin\"", "debug: Extracted  \"dfu-util\"",
                                            "info: Failed to extract  \"uploaded_OTP.bin\"",
                                            "debug: Extracted  \"libusb-1.0.so.0\""}));
            QVERIFY(QFileInfo(Files::path_of(Files::libusb_library)).size() > 0);
            QFile extracted(Files::path_of(Files::desired_FW_bin));
            QVERIFY(extracted.open(QIODevice::ReadOnly));
            QFile embedded(":resources/firmware.bin");
            QVERIFY(embedded.open(QIODevice::ReadOnly));
            QCOMPARE(extracted.readAll(), embedded.readAll());
        }
        {
            // the target exists now, and an existing file is never overwritten
            LogCapture log;
            QVERIFY(!Files::extract_resources({Files::desired_FW_bin}, true));
            QVERIFY(Files::extract_resources({Files::desired_FW_bin, Files::uploaded_FW_bin}, false));
            QCOMPARE(log.tagged(), (QStringList{"info: Failed to extract  \"firmware.bin\"",
                                            "info: Failed to extract  \"firmware.bin\"",
                                            "info: Failed to extract  \"uploaded_FW.bin\""}));
        }
        {
            LogCapture log;
            QVERIFY(Files::extract_resources({Files::desired_FW_dfu}, false));
            QCOMPARE(log.tagged(), QStringList{"debug: Extracted  \"firmware.dfu\""});
        }
    }

    void markFileExecutableAddsOnlyTheExecuteBits_data()
    {
        QTest::addColumn<int>("before");
        QTest::addColumn<int>("after");
        QTest::newRow("owner only") << 0600 << 0711;
        QTest::newRow("read for all") << 0644 << 0755;
        QTest::newRow("already executable") << 0755 << 0755;
        QTest::newRow("set-gid and sticky kept") << 03640 << 03751;
        QTest::newRow("read only") << 0400 << 0511;
    }
    void markFileExecutableAddsOnlyTheExecuteBits()
    {
        QFETCH(int, before);
        QFETCH(int, after);
        QTemporaryDir dir;
        const QString path = dir.filePath("tool");
        QVERIFY(write_file(path, "#!/bin/sh\n"));
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), static_cast<mode_t>(before)), 0);
        LogCapture log;
        QVERIFY(support_misc::mark_file_executable(path));
        QCOMPARE(static_cast<int>(mode_of(path)), after);
        QCOMPARE(log.tagged(),
                 QStringList{QStringLiteral("debug: Changing file permissions to make it executable: \"%1\"").arg(path)});
    }

    void markFileExecutableOnAMissingFileWarns()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("dfu-util");
        LogCapture log;
        QVERIFY(!support_misc::mark_file_executable(path));
        QCOMPARE(log.tagged(),
                 QStringList{QStringLiteral("warning: Failed to mark file (doesn't exist) as executable: \"%1\"").arg(path)});
        QVERIFY(!QFileInfo::exists(path));
    }

    void loadTextFile_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("text");
        QTest::newRow("plain") << QByteArray("{\"labels\": []}\n") << QStringLiteral("{\"labels\": []}\n");
        QTest::newRow("stops at NUL") << QByteArray("before\0after", 12) << QStringLiteral("before");
        QTest::newRow("NUL first") << QByteArray("\0tail", 5) << QString();
        QTest::newRow("utf-8") << QByteArray("Gr\xc3\xbc\xc3\x9f" "e") << QStringLiteral("Grüße");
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
        support_misc::ensure_file_is_deleted(directory);
        QVERIFY(QFileInfo(directory).isDir());
    }

    void removeCarriageReturns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("line ends") << QStringLiteral("a\r\nb\r\n") << QStringLiteral("a\nb\n");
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
        QTest::newRow("out of range") << 7 << QString();
    }
    void platformNames()
    {
        QFETCH(int, value);
        QFETCH(QString, printed);
        QString text;
        QDebug(&text) << "[" << static_cast<support_misc::Platform>(value) << QStringLiteral("quoted") << "]";
        // the name is written without quotes, and quoting is back on for the next item
        QCOMPARE(text, QStringLiteral("[ %1 \"quoted\" ] ").arg(printed));
    }

    void buildPlatformIsLinux()
    {
        QCOMPARE(support_misc::compiled_for_platform(), support_misc::Platform::Linux);
        QVERIFY(support_misc::compiled_for_platform(support_misc::Platform::Linux));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::Platform::macOS));
        QVERIFY(!support_misc::compiled_for_platform(support_misc::Platform::windows));
    }
};

QTEST_GUILESS_MAIN(tst_Files)
#include "tst_files.moc"
