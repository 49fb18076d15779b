// Units whose own words are hostile, met by the whole program over the virtual unit: a revision in the flash that
// holds markup, terminal escape sequences or bytes that are not UTF-8, and serial numbers that are no serial number
// (markup, escape sequences, invalid UTF-8, a quote that starts a second serial field). What a unit says reaches the
// window as data, and a unit whose serial cannot be read is never read, written or taken for another.
#include "e2e_harness.h"

#include <QTextBlock>
#include <QTextDocument>

using namespace e2e;

namespace {

// What the status line draws, as text.
QString drawn(const StatusLine* line)
{
    QTextDocument document;
    document.setHtml(line->shownText());
    return document.toPlainText();
}

int drawn_blocks(const StatusLine* line)
{
    QTextDocument document;
    document.setHtml(line->shownText());
    return document.blockCount();
}

} // namespace

class tst_HostileUnitsE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private:
    UnitSerials serials{0x4B0C7E21, QStringLiteral("5A3F")};

private slots:
    void initTestCase() { keep_messages(); }

    void init()
    {
        QVERIFY(start_from_an_empty_bus(bus));
        messages()->clear();
    }

    void cleanup() { bus.unplugAll(); }

    void revision_data()
    {
        QTest::addColumn<QByteArray>("revision");
        QTest::addColumn<QString>("shown");

        QTest::newRow("a picture") << QByteArray("<img src=\"x.png\" width=900>")
                                   << QString("<img src=\"x.png\" width=900>");
        QTest::newRow("a heading") << QByteArray("<h1>9.9.9</h1>") << QString("<h1>9.9.9</h1>");
        QTest::newRow("terminal escape sequences")
            << QByteArray("\x1b]0;title\x07\x1b[2J1.3") << QString("\\u001B]0;title\\u0007\\u001B[2J1.3");
        QTest::newRow("a line break") << QByteArray("1.3\n<br>.0") << QString("1.3\\u000A<br>.0");
        QTest::newRow("bytes that are not UTF-8")
            << QByteArray("1.\xff\xfe\xc3") << QString::fromUtf8("1.\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");
    }

    // The revision is what the unit's flash says; the status line shows it as written, in one line.
    void revision()
    {
        QFETCH(QByteArray, revision);
        QFETCH(QString, shown);

        VirtualBus::Unit u = serials.unit("a");
        u.fw_revision_bytes = revision;
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        QVERIFY(mainWindow->installButton->isEnabled());
        // none of them is a number to compare with the one the tool carries
        const QString expected =
            QStringLiteral("This unit runs %1, not the 1.4.2 this tool carries. Click to install 1.4.2.").arg(shown);
        QCOMPARE(drawn(mainWindow->statusLabel).simplified(), expected);
        QCOMPARE(drawn_blocks(mainWindow->statusLabel), 1);
        QVERIFY(!drawn(mainWindow->statusLabel).contains(QChar::ObjectReplacementCharacter));
        // the saved log tells the same
        QVERIFY(logged(
            QStringLiteral("Status: \"%1\"").arg(QString(expected).replace("\\", "\\\\").replace("\"", "\\\""))));
    }

    void serial_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::newRow("a second serial field inside") << QString("X\" serial=\"3276365C3436");
        QTest::newRow("markup") << QString("<b>3276365C3436</b>");
        QTest::newRow("terminal escape sequences") << QString("\x1b]0;title\x07\x1b[2J");
        QTest::newRow("bytes that are not UTF-8") << QString::fromLatin1("3276\xff\xfe\xc3");
        QTest::newRow("no serial number") << QString();
    }

    // A unit whose serial cannot be read is listed, but never read: alone it is not offered, and the serial it
    // seems to carry inside is never addressed.
    void serial()
    {
        QFETCH(QString, serial);

        VirtualBus::Unit u = serials.unit("a");
        u.serial = serial;
        const Count polls(&SM_A::sig_scanning);
        const Count reads(&SM_A::sig_readingInfo);
        QVERIFY(bus.plug(u));
        // three listings that saw the unit
        const int seen_from = polls() + 1;
        QTRY_VERIFY_WITH_TIMEOUT(polls() >= seen_from + 3, unit_timeout_ms);
        QCOMPARE(reads(), 0);
        QVERIFY(in_state(sm_B->B1));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(!drawn(mainWindow->statusLabel).contains("Connected"));
        QVERIFY(!logged("3276365C3436\""));
        QVERIFY(!logged("\"-S\""));
    }

    void serialBesideAValidUnit_data()
    {
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("first");
        QTest::newRow("a second serial field, listed first") << QString("X\" serial=\"3276365C3436") << true;
        QTest::newRow("a second serial field, listed last") << QString("X\" serial=\"3276365C3436") << false;
        QTest::newRow("markup, listed first") << QString("<b>12AB</b>") << true;
        QTest::newRow("no serial number, listed last") << QString() << false;
    }

    // Beside a valid unit it is a unit all the same: there are several, and neither is read or written.
    void serialBesideAValidUnit()
    {
        QFETCH(QString, serial);
        QFETCH(bool, first);

        VirtualBus::Unit hostile = serials.unit(first ? "a" : "b");
        hostile.serial = serial;
        VirtualBus::Unit valid = serials.unit(first ? "b" : "a");
        const Count reads(&SM_A::sig_readingInfo);
        QVERIFY(bus.plug(hostile));
        QVERIFY(bus.plug(valid));
        const QByteArray flash = bus.flash(valid.name);
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_severalUnits"), unit_timeout_ms);
        QVERIFY(in_state(sm_B->B1));
        QVERIFY(!mainWindow->installButton->isEnabled());

        // once the hostile one is gone the valid one is read and offered
        bus.unplug(hostile.name);
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(reads(), 1);
        QCOMPARE(bus.flash(valid.name), flash);
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_HostileUnitsE2E>(argc, argv);
}
#include "tst_hostile_units_e2e.moc"
