// The rule for a place of the working directory, as a pure function of the stat records of its levels.
#include "workdir/parent_rule.h"

#include <QStringList>
#include <QtTest>

#include <vector>

#include <sys/stat.h>

// Table-driven check of Files::parent_rule_fault. Each data row pairs a list of levels with the
// exact fault text expected, where an empty text means the place is accepted. The test slot turns
// the strings into stat records in memory, so no directory is created and neither the real file
// system nor the account running the test affects the result. Qt Test calls the _data slot first
// and then runs the test slot once per row.
class tst_ParentRule : public QObject
{
    Q_OBJECT

private slots:
    // The rule for a place of the working directory, over the levels from the place up to "/" as lstat gives them:
    // "path owner mode", with "file" for a level that is not a directory. The user is 1000.
    void parentRule_data()
    {
        QTest::addColumn<QStringList>("levels");
        QTest::addColumn<QString>("fault");
        const QString root = "/ 0 755";
        // Levels owned by the user or by root both pass, so one chain may mix owners 1000 and 0.
        QTest::newRow("the user's own below root's")
            << QStringList{"/home/u/tmp 1000 700", "/home/u 1000 755", "/home 0 755", root} << "";
        QTest::newRow("sticky and writable by all, as /tmp") << QStringList{"/tmp 0 1777", root} << "";
        QTest::newRow("the user's own in a sticky directory")
            << QStringList{"/tmp/u 1000 700", "/tmp 0 1777", root} << "";
        QTest::newRow("sticky and group-writable") << QStringList{"/srv/t 0 1770", "/srv 0 755", root} << "";
        QTest::newRow("another user's") << QStringList{"/home/v 1001 700", "/home 0 755", root}
                                        << "belongs to user 1001, who could replace the working directory";
        // The user owns this level, yet the group's write bit alone makes it a fault.
        QTest::newRow("group-writable (770)")
            << QStringList{"/srv/t 1000 770", "/srv 0 755", root}
            << "is writable by its group but lacks the sticky bit, so another user could replace the working directory";
        // Mode 777 has the group's write bit too; the expected text shows that the wider case is
        // the one reported.
        QTest::newRow("writable by all, not sticky (777)")
            << QStringList{"/srv/t 1000 777", "/srv 0 755", root}
            << "is writable by every user but lacks the sticky bit, so another user could replace the working "
               "directory";
        QTest::newRow("not a directory") << QStringList{"/srv/t 1000 file", "/srv 0 755", root} << "is not a directory";
        QTest::newRow("one level above group-writable")
            << QStringList{"/srv/a/b 1000 700", "/srv/a 1000 775", "/srv 0 755", root}
            << "lies below /srv/a, which is writable by its group but lacks the sticky bit, so another user could "
               "replace the working directory";
        QTest::newRow("two levels above another user's")
            << QStringList{"/srv/a/b/c 1000 700", "/srv/a/b 1000 700", "/srv/a 1001 755", "/srv 0 755", root}
            << "lies below /srv/a, which belongs to user 1001, who could replace the working directory";
        QTest::newRow("two levels above writable by all")
            << QStringList{"/srv/a/b/c 1000 700", "/srv/a/b 1000 755", "/srv/a 0 777", "/srv 0 755", root}
            << "lies below /srv/a, which is writable by every user but lacks the sticky bit, so another user could "
               "replace the working directory";
        QTest::newRow("root itself writable by its group")
            << QStringList{"/srv/a/b 1000 700", "/srv/a 1000 700", "/srv 0 755", "/ 0 775"}
            << "lies below /, which is writable by its group but lacks the sticky bit, so another user could replace "
               "the working directory";
        // /srv with mode 777 would be a fault by itself, but the level closer to the place must
        // win.
        QTest::newRow("the nearest of two is named")
            << QStringList{"/srv/a/b 1000 700", "/srv/a 1001 700", "/srv 0 777", root}
            << "lies below /srv/a, which belongs to user 1001, who could replace the working directory";
        QTest::newRow("a level above not a directory") << QStringList{"/srv/a/b 1000 700", "/srv/a 1000 file", root}
                                                       << "lies below /srv/a, which is not a directory";
        // An empty list must give a fault, since an empty result would mean acceptance.
        QTest::newRow("no levels") << QStringList() << "cannot be resolved";
    }
    void parentRule()
    {
        QFETCH(QStringList, levels);
        QFETCH(QString, fault);
        std::vector<Files::PathLevel> records;
        for (const QString& level : levels) {
            const QStringList fields = level.split(' ');
            // A failed QCOMPARE returns from the slot, so a malformed row stops here before
            // fields[1] and fields[2] are read.
            QCOMPARE(fields.size(), 3);
            struct stat st = {};
            st.st_uid = fields[1].toUInt();
            // The mode is parsed as octal, so "1777" becomes 01777, the sticky bit plus 0777. Base
            // 10 would set unrelated bits.
            st.st_mode = fields[2] == "file" ? (S_IFREG | 0600) : (S_IFDIR | fields[2].toUInt(nullptr, 8));
            records.push_back({fields[0], st});
        }
        QCOMPARE(Files::parent_rule_fault(records, 1000), fault);
    }
};

// The test needs no display, as this main creates a QCoreApplication.
QTEST_GUILESS_MAIN(tst_ParentRule)
#include "tst_parent_rule.moc"
