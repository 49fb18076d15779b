// Revisions compared as the window tells them, numerically by their dot-separated parts, and as the flow judges them:
// the same or differing.
#include "device/revision.h"

#include <QtTest>

using Device::RevisionOrder;

// Lets test columns and QFETCH carry a RevisionOrder. It must stand at global scope, ahead of the
// first use as a column type.
Q_DECLARE_METATYPE(RevisionOrder)

class tst_Revision : public QObject
{
    Q_OBJECT

private slots:
    void order_data()
    {
        QTest::addColumn<QString>("unit");
        QTest::addColumn<QString>("carried");
        QTest::addColumn<RevisionOrder>("order");

        QTest::newRow("the same") << "1.4.2"
                                  << "1.4.2" << RevisionOrder::same;
        QTest::newRow("older") << "1.3.0"
                               << "1.4.2" << RevisionOrder::older;
        QTest::newRow("newer in the first part") << "2.0.0"
                                                 << "1.4.2" << RevisionOrder::newer;
        QTest::newRow("newer in the second part") << "1.5.0"
                                                  << "1.4.2" << RevisionOrder::newer;
        QTest::newRow("newer in the last part") << "1.4.3"
                                                << "1.4.2" << RevisionOrder::newer;
        QTest::newRow("numbers, not digits") << "1.10"
                                             << "1.9" << RevisionOrder::newer;
        QTest::newRow("numbers, not digits, older") << "1.9.9"
                                                    << "1.10.0" << RevisionOrder::older;
        QTest::newRow("longer than any integer") << "1.99999999999999999999999"
                                                 << "1.99999999999999999999998" << RevisionOrder::newer;
        QTest::newRow("a missing part counts as 0") << "1.4"
                                                    << "1.4.2" << RevisionOrder::older;
        QTest::newRow("one more part") << "1.4.2.1"
                                       << "1.4.2" << RevisionOrder::newer;
        QTest::newRow("equal as numbers: leading zero") << "01.4.2"
                                                        << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("equal as numbers: a zero part more") << "1.4.2.0"
                                                            << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("a suffix") << "1.4.2-rc1"
                                  << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("a letter") << "v2.0"
                                  << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("an empty part") << "2..0"
                                       << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("a trailing dot") << "2."
                                        << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("a blank") << " 2.0"
                                 << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("a sign") << "+2.0"
                                << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("digits of another script") << QString::fromUtf8("\u0662.0") << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("empty") << ""
                               << "1.4.2" << RevisionOrder::differs;
        QTest::newRow("the carried one not a number") << "1.4.2"
                                                      << "beta" << RevisionOrder::differs;
    }
    void order()
    {
        QFETCH(QString, unit);
        QFETCH(QString, carried);
        QFETCH(RevisionOrder, order);
        QCOMPARE(Device::compare_revisions(unit, carried), order);
        // and the other way round
        const RevisionOrder reversed = order == RevisionOrder::older   ? RevisionOrder::newer
                                       : order == RevisionOrder::newer ? RevisionOrder::older
                                                                       : order;
        QCOMPARE(Device::compare_revisions(carried, unit), reversed);
        // the write is offered for every revision but the very same
        QCOMPARE(Device::revision_differs(unit, carried), order != RevisionOrder::same);
        QCOMPARE(Device::revision_differs(carried, unit), order != RevisionOrder::same);
    }
};

QTEST_GUILESS_MAIN(tst_Revision)
#include "tst_revision.moc"
