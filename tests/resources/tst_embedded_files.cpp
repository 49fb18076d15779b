// The embedded files as the build prepared them and as the program extracts them.
#include "dfu/command.h"
#include "dfu/dfu_util.h"
#include "dfu/runner.h"
#include "dfu_util_banner.h"
#include "support/support_misc.h"
#include "workdir/files.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtEndian>
#include <QtTest>

namespace {

// An entry that cannot be opened gives an empty array, the same as an entry that holds nothing.
// Callers therefore check the size before they read at fixed offsets.
QByteArray resource(const QString& name)
{
    QFile file(QStringLiteral(":resources/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return file.readAll();
}

// The reflected CRC-32 as a DFU suffix stores it: the register starts at all ones and is returned
// without the usual final inversion. Empty input gives 0xFFFFFFFF.
quint32 crc32_dfu(const QByteArray& data)
{
    quint32 crc = 0xFFFFFFFFu;
    for (unsigned char byte : data) {
        crc ^= byte;
        // Eight shifts per byte, lowest bit first. 0u - (crc & 1u) is all ones when the low bit is
        // set and zero otherwise, so the polynomial is mixed in only when a one is shifted out.
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

} // namespace

// Some tests read the resources straight from the binary, while the last two run the dfu-util that
// initTestCase put into Files::external_dir. Those two set DFU::Command::path themselves, so
// either can be run alone. The image check uses neither: it runs the build's CMake script on files
// it makes up.
class tst_EmbeddedFiles : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the other slots, and a failure here skips them all.
    // Extraction comes first because the execute bits are set on the file on disk.
    void initTestCase()
    {
        QVERIFY(Files::external_dir.isValid());
        QVERIFY(Files::extract_resources(
            {Files::desired_FW_dfu, Files::desired_FW_bin, Files::dfu_util_executable, Files::libusb_library}));
        QVERIFY(support_misc::mark_file_executable(Files::path_of(Files::dfu_util_executable)));
    }

    // An image given to the build (-DQUORVEL_FIRMWARE_BIN) that does not fit the flash of its product, or holds
    // nothing, is refused with a message that says so; one that fits is embedded as it is.
    void buildChecksTheImageItIsGiven_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("refusal");
        // An empty refusal means the build must accept the image. The first two rows sit on either
        // side of the limit passed as FLASH_BYTES: 1048576 bytes fit, 1048577 do not.
        QTest::newRow("as large as the flash") << 1048576 << QString();
        QTest::newRow("one byte larger") << 1048577
                                         << "holds 1048577 bytes, more than the 1048576 bytes of the flash of the "
                                            "product it is for";
        QTest::newRow("empty") << 0 << "is empty";
    }
    void buildChecksTheImageItIsGiven()
    {
        QFETCH(int, size);
        QFETCH(QString, refusal);
        QTemporaryDir dir;
        const QString image = dir.filePath("given.bin");
        const QByteArray bytes(size, '\x33');
        QFile file(image);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size());
        // Closing flushes the bytes, so that cmake, a separate process, sees the whole image.
        file.close();
        const QString output = dir.filePath("firmware.bin");
        QProcess cmake;
        // Both streams are read as one, so a refusal is found whichever stream cmake prints it on.
        cmake.setProcessChannelMode(QProcess::MergedChannels);
        cmake.start(QStringLiteral(QUORVEL_CMAKE),
                    {"-DIMAGE=" + image, "-DOUTPUT=" + output, "-DFLASH_BYTES=1048576", "-P",
                     QStringLiteral(QUORVEL_SOURCE_DIR "/software/resources/copy_firmware_image.cmake")});
        QVERIFY(cmake.waitForFinished(60000));
        // simplified() turns line breaks and indentation into single spaces, so a message that
        // cmake wraps over several lines still matches the one-line text expected below.
        const QString said = QString::fromLocal8Bit(cmake.readAll()).simplified();
        if (refusal.isEmpty()) {
            QVERIFY2(cmake.exitCode() == 0, qPrintable(said));
            QFile copied(output);
            QVERIFY(copied.open(QIODevice::ReadOnly));
            QCOMPARE(copied.readAll(), bytes);
        } else {
            QVERIFY(cmake.exitCode() != 0);
            QVERIFY2(said.contains("The firmware image " + image + " " + refusal), qPrintable(said));
            // A refused image must leave no output behind that a later build step could pick up.
            QVERIFY(!QFileInfo::exists(output));
        }
    }

    void everyFileSitsUnderTheResourcePrefix_data()
    {
        QTest::addColumn<QString>("name");
        for (const char* name : {"dfu-util", "libusb-1.0.so.0", "firmware.dfu", "firmware.bin", "settings_GUI.json",
                                 "background.jpg", "QuorvelSans-Regular.otf", "QuorvelSans-Bold.otf"})
            QTest::newRow(name) << QString::fromLatin1(name);
    }
    void everyFileSitsUnderTheResourcePrefix()
    {
        QFETCH(QString, name);
        // An absent file and an empty one both fail here, since resource() gives no bytes for
        // either.
        QVERIFY2(resource(name).size() > 0, qPrintable(name));
    }

    void firmwareCarriesItsInformationBlockAfterTheVectorTable()
    {
        const QByteArray image = resource(QStringLiteral("firmware.bin"));
        // The minimum size also keeps the fixed offsets read below inside the array.
        QVERIFY(image.size() >= 64 * 1024);
        const QByteArray begin("\x12\x47\x23\x01", 4);
        const QByteArray end("\x13\x47\x23\x01", 4);
        // indexOf finds the first match, so this also proves that the marker does not occur
        // earlier. The fields start right after its four bytes, at 432, and the end marker follows
        // at 692.
        QCOMPARE(image.indexOf(begin), 428);
        QCOMPARE(image.indexOf(end), 692);
        QCOMPARE(static_cast<unsigned char>(image.at(432)), 0x24); // JADE
        QCOMPARE(image.mid(433, 3), QByteArray("\xff\xff\xff", 3));
        // The name is cut at its first NUL. A field without one fails the comparison, whatever it
        // starts with.
        const QByteArray name_field = image.mid(436, 32);
        QCOMPARE(name_field.left(name_field.indexOf('\0')), QByteArray("Jade"));

        // Reads the vector table as little-endian 32-bit words: word(1) is the four bytes from
        // offset 4.
        const auto word = [&](int index) { return qFromLittleEndian<quint32>(image.constData() + 4 * index); };
        // The mask keeps the upper 12 bits, so any address from 0x20000000 to 0x200FFFFF passes.
        QCOMPARE(word(0) & 0xFFF00000u, 0x20000000u);  // initial stack pointer in SRAM
        QVERIFY(word(1) & 1u);                         // reset vector in Thumb state
        // Bit 0 only marks Thumb state and is cleared to get the address. The lowest one accepted
        // is 0x080001AC, where the information block begins, so the vector cannot point back into
        // the table.
        QVERIFY((word(1) & ~1u) >= 0x08000000u + 428); // reset vector into the image
        QVERIFY((word(1) & ~1u) < 0x08000000u + static_cast<quint32>(image.size()));
    }

    void dfuFileHoldsTheRawImageAsItsOnlyElement()
    {
        const QByteArray bin = resource(QStringLiteral("firmware.bin"));
        const QByteArray dfu = resource(QStringLiteral("firmware.dfu"));
        // Fails first when the DFU file is missing, before its header is read through a raw
        // pointer.
        QVERIFY(dfu.size() > bin.size());
        const char* d = dfu.constData();
        QCOMPARE(dfu.left(5), QByteArray("DfuSe"));
        QCOMPARE(static_cast<int>(d[5]), 1);                                   // format version
        QCOMPARE(qFromLittleEndian<quint32>(d + 6), quint32(dfu.size() - 16)); // image size without suffix
        QCOMPARE(static_cast<int>(d[10]), 1);                                  // one target
        // The prefix is 11 bytes, the target header 274 and the element header 8, so the raw image
        // starts at offset 293.
        const char* target = d + 11;
        QCOMPARE(QByteArray(target, 6), QByteArray("Target"));
        QCOMPARE(static_cast<int>(target[6]), 0);               // alternate setting 0
        QCOMPARE(qFromLittleEndian<quint32>(target + 270), 1u); // one element
        const char* element = target + 274;
        QCOMPARE(qFromLittleEndian<quint32>(element), 0x08000000u);
        QCOMPARE(qFromLittleEndian<quint32>(element + 4), quint32(bin.size()));
        QCOMPARE(QByteArray(element + 8, bin.size()), bin);

        // The suffix is the last 16 bytes. Its fields run in reverse order of the specification's
        // names: device version, which is not compared, then product, vendor, DFU version and the
        // signature, "DFU" backwards.
        const char* suffix = d + dfu.size() - 16;
        QCOMPARE(qFromLittleEndian<quint16>(suffix + 2), quint16(0xDF11));
        QCOMPARE(qFromLittleEndian<quint16>(suffix + 4), quint16(0x0483));
        QCOMPARE(qFromLittleEndian<quint16>(suffix + 6), quint16(0x011A));
        QCOMPARE(QByteArray(suffix + 8, 3), QByteArray("UFD"));
        QCOMPARE(static_cast<int>(suffix[11]), 16);
        // The checksum covers everything before its own four bytes, including the first 12 bytes
        // of the suffix.
        QCOMPARE(qFromLittleEndian<quint32>(suffix + 12), crc32_dfu(dfu.left(dfu.size() - 4)));
    }

    void extractedDfuUtilPrintsTheGeneratedBanner()
    {
        DFU::Command::path = Files::external_dir.path();
        QVERIFY(DFU::dfu_util::execution_test());
        QVERIFY(QString::fromUtf8(QUORVEL_DFU_UTIL_BANNER).startsWith(QStringLiteral("dfu-util ")));
    }

    // dfu-util started as the tool starts it loads the libusb of the working directory, reached through the
    // directory the tool holds open; the loader never looks into the directory by its path name, for libusb or for
    // any system library.
    void extractedDfuUtilLoadsTheLibusbOfTheHeldDirectory()
    {
        // Inherited loader settings could bring in another libusb or add paths to the trace.
        qunsetenv("LD_LIBRARY_PATH");
        qunsetenv("LD_PRELOAD");
        // Makes the glibc loader write its library searches to standard error, which arrives in
        // result.error_text. It is unset right after the run so that children started later are
        // not traced.
        qputenv("LD_DEBUG", "libs");
        DFU::Command::path = Files::external_dir.path();
        const DFU::Result result = DFU::run_command(DFU::CmdID::version, {});
        qunsetenv("LD_DEBUG");
        QCOMPARE(result.code, 0);
        const QString held = Files::pinned_path(Files::path_of(Files::libusb_library));
        QVERIFY2(held.startsWith(QStringLiteral("/proc/self/fd/")), qPrintable(held));
        const QString loader = result.error_text;
        // The loader prints this line with the path of each library it initialises, so it shows
        // which libusb was really loaded and not merely searched for.
        QVERIFY2(loader.contains(QStringLiteral("calling init: ") + held), qPrintable(loader));
        QVERIFY2(!loader.contains(Files::external_dir.path()), qPrintable(loader));
        QVERIFY2(!loader.contains(QStringLiteral("$ORIGIN")), qPrintable(loader));
        // the system's libraries come from the system
        const QRegularExpression libc(QStringLiteral("calling init: (\\S*/libc\\.so\\.6)"));
        const QRegularExpressionMatch match = libc.match(loader);
        QVERIFY2(match.hasMatch(), qPrintable(loader));
        // A libc reached through /proc would have come from the held directory.
        QVERIFY2(!match.captured(1).startsWith(QStringLiteral("/proc/")), qPrintable(match.captured(1)));
    }
};

// Creates no GUI application, so the tests need no display.
QTEST_GUILESS_MAIN(tst_EmbeddedFiles)
#include "tst_embedded_files.moc"
