// The watch of the device nodes, pointed at a directory of the test's own: each change a plug-in makes (a node, a
// bus directory, udev's change of a node's permissions) and each unplug is told, and nothing once the watch has gone.
#include "usb_watch/usb_watch.h"

#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>

class tst_UsbWatch : public QObject
{
    Q_OBJECT

private slots:
    void cleanup() { DFU::UsbWatch::set_directory(QStringLiteral("/dev/bus/usb")); }
    void changes_are_told_data();
    void changes_are_told();
    void missing_directory_tells_nothing();
};

void tst_UsbWatch::changes_are_told_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("a node appears in a bus") << "node";
    QTest::newRow("a node goes") << "remove";
    QTest::newRow("udev sets a node's permissions") << "chmod";
    QTest::newRow("a bus appears, then a node in it") << "new bus";
}

void tst_UsbWatch::changes_are_told()
{
    QFETCH(QString, change);
#ifndef Q_OS_LINUX
    QSKIP("the watch is Linux's");
#endif
    QTemporaryDir dir;
    QVERIFY(QDir(dir.path()).mkdir("001"));
    const QString node = dir.filePath("001/004");
    QFile file(node);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();

    DFU::UsbWatch::set_directory(dir.path());
    std::atomic<int> told{0};
    {
        const DFU::UsbWatch watch([&] { ++told; });
        QVERIFY(watch.active());
        if (change == QLatin1String("node")) {
            QVERIFY(QFile(dir.filePath("001/005")).open(QIODevice::WriteOnly));
        } else if (change == QLatin1String("remove")) {
            QVERIFY(QFile::remove(node));
        } else if (change == QLatin1String("chmod")) {
            QVERIFY(QFile::setPermissions(node, QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadGroup | QFileDevice::WriteGroup));
        } else {
            QVERIFY(QDir(dir.path()).mkdir("002"));
            QTRY_VERIFY_WITH_TIMEOUT(told >= 1, 5000);
            const int before = told;
            // a node in the new bus is told as well
            QVERIFY(QFile(dir.filePath("002/001")).open(QIODevice::WriteOnly));
            QTRY_VERIFY_WITH_TIMEOUT(told > before, 5000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(told >= 1, 5000);
    }
    // none after the watch has gone
    const int at_end = told;
    QVERIFY(QFile(dir.filePath("001/006")).open(QIODevice::WriteOnly));
    QCOMPARE(told.load(), at_end);
}

void tst_UsbWatch::missing_directory_tells_nothing()
{
    QTemporaryDir dir;
    DFU::UsbWatch::set_directory(dir.filePath("no-such-directory"));
    std::atomic<int> told{0};
    const DFU::UsbWatch watch([&] { ++told; });
    QVERIFY(!watch.active());
    QVERIFY(QDir(dir.path()).mkdir("no-such-directory"));
    QCOMPARE(told.load(), 0);
}

QTEST_GUILESS_MAIN(tst_UsbWatch)
#include "tst_usb_watch.moc"
