// The image a write sends is the one written out at start: a firmware.bin changed behind the tool's back is never
// written into a unit. A program of its own, because a changed image takes the process's working directory out of use
// for good.
#include "dfu/dfu_util.h"
#include "file_io.h"
#include "log_capture.h"
#include "operations/device_operations.h"
#include "workdir/files.h"

#include <QTemporaryDir>
#include <QtTest>

namespace {

// A dfu-util that records each run and says that the write went through.
QString write_recording_dfu_util(const QString& dir)
{
    const QString path = dir + QStringLiteral("/dfu-util");
    const QByteArray body = "#!/bin/sh\necho \"$*\" >> '" + QFile::encodeName(dir) + "/runs'\necho '" +
                            DFU::dfu_util::download_done_line.toUtf8() + "'\n";
    if (!file_io::write_file(path, body) ||
        !QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return QString();
    return path;
}

} // namespace

class tst_ImageAfterStart : public QObject
{
    Q_OBJECT

private slots:
    void changedImageIsNeverWritten()
    {
        QTemporaryDir programs;
        QVERIFY(!write_recording_dfu_util(programs.path()).isEmpty());
        DFU::Command::path = programs.path();
        const QString runs = programs.path() + QStringLiteral("/runs");
        QVERIFY(Files::extract_resources({Files::desired_FW_bin}));
        const QString image = Files::path_of(Files::desired_FW_bin);
        const DFU::DeviceItem unit{QStringLiteral("3276365C3436")};

        // as written out: sent
        QCOMPARE(DFU::download_FW_to_device(DFU::make_FW_Image(image), unit), 0);
        QCOMPARE(file_io::read_file(runs).count('\n'), 1);

        // one byte changed since: refused before dfu-util runs, and the directory is no longer used
        QByteArray changed = file_io::read_file(image);
        QVERIFY(!changed.isEmpty());
        changed[changed.size() / 2] = char(changed[changed.size() / 2] ^ 0x01);
        QVERIFY(file_io::write_file(image, changed));
        LogCapture log;
        DFU::RunFailure failure = DFU::RunFailure::none;
        QVERIFY(DFU::download_FW_to_device(DFU::make_FW_Image(image), unit, &failure) != 0);
        QCOMPARE(failure, DFU::RunFailure::cannot_run);
        QCOMPARE(file_io::read_file(runs).count('\n'), 1);
        QCOMPARE(log.containing(QStringLiteral("is no longer the one written out at start")).size(), 1);
        QCOMPARE(Files::problem(), Files::Problem::unsafe);
        DFU::Command::path.clear();
    }
};

QTEST_GUILESS_MAIN(tst_ImageAfterStart)
#include "tst_image_after_start.moc"
