// Runs of dfu-util that hang, met by the whole program: the virtual unit stops answering at a chosen request (its
// gates, vunit/README.md), and short limits stand in for the program's own, so that no test waits for those.
#include "e2e_harness.h"

#include "workdir/files.h"

#include <QTextDocumentFragment>

using namespace e2e;

namespace {

Timing::Durations hang_waits()
{
    Timing::Durations waits = hang_limits(1500, short_waits());
    waits.write_quiet_notice_ms = 500;
    waits.write_quiet_limit_ms = 2500;
    return waits;
}

int runs_ended()
{
    return messages() ? messages()->containing("Ended \"").size() : 0;
}

} // namespace

class tst_HangsE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private:
    UnitSerials serials{0x4C0E11A0, QStringLiteral("70B3")};

    // The unit is attached all along, and the window keeps saying that it does not answer while the worker lists.
    bool saysItDoesNotAnswer()
    {
        if (!QTest::qWaitFor([] { return mainWindow->statusLabel->text() == text("status_notAnswering"); },
                             unit_timeout_ms)) {
            qWarning() << "the status line says" << mainWindow->statusLabel->text();
            return false;
        }
        return !mainWindow->installButton->isEnabled() && !mainWindow->progressBar->isVisible();
    }

private slots:
    void initTestCase()
    {
        keep_messages();
        QVERIFY(!text("status_notAnswering").isEmpty());
        QVERIFY(!text("status_writeSlow").isEmpty());
    }

    void init() { QVERIFY(start_from_an_empty_bus(bus)); }

    void cleanup() { bus.unplugAll(); }

    // The unit offered stops answering: the first listing cut short takes its offer away, the third says that it
    // does not answer; once it answers again it is offered again.
    void listingHangs()
    {
        VirtualBus::Unit u = serials.unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        const int ended = runs_ended();
        QVERIFY(bus.setFault("a", "hold-open"));

        QTRY_VERIFY_WITH_TIMEOUT(runs_ended() == ended + 1, unit_timeout_ms);
        QVERIFY(reach(sm_B->B1));
        QVERIFY(mainWindow->statusLabel->text() != rev_text("M4", "1.3.0"));
        QVERIFY(!mainWindow->installButton->isEnabled());
        QVERIFY(saysItDoesNotAnswer());
        QVERIFY(runs_ended() >= ended + 3);
        // it stays said while the listings hang
        QTRY_VERIFY_WITH_TIMEOUT(runs_ended() >= ended + 5, unit_timeout_ms);
        QCOMPARE(mainWindow->statusLabel->text(), text("status_notAnswering"));

        bus.clearFault("a", "hold-open");
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(mainWindow->statusLabel->text(), rev_text("M4", "1.3.0"));
        QCOMPARE(running_dfu_util_children() <= 1, true);
    }

    // The unit is listed but does not give its identity: it is never taken for no unit for long, nor offered; after
    // a few tries the window says that it does not answer, until it is unplugged.
    void identityReadHangs()
    {
        const Count reads(&SM_A::sig_readingInfo);
        VirtualBus::Unit u = serials.unit("a");
        u.faults = QStringList{"hold-upload=0"};
        const size_t mark = history().size();
        QVERIFY(bus.plug(u));
        QVERIFY(saysItDoesNotAnswer());
        QCOMPARE(reads(), 3);
        QCOMPARE(messages()->containing("Ended \"").filter("0x1FFF7800:512").filter("after 1.5 s").size(), 3);
        // left alone while it stays attached
        QVERIFY(let_listings_pass());
        QCOMPARE(reads(), 3);
        QCOMPARE(mainWindow->statusLabel->text(), text("status_notAnswering"));
        QCOMPARE(states_since(mark), QStringList());

        bus.unplugAll();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_noDev"), unit_timeout_ms);
    }

    // A click while a listing hangs: the bar shows, still, and runs only if the write begins; here the listing is
    // cut short, the unit is lost with it and nothing is written.
    void clickDuringAHungListing()
    {
        VirtualBus::Unit u = serials.unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const QByteArray flash = bus.flash("a");
        const int ended = runs_ended();
        // The unit stops answering while the worker waits for its next listing, which then hangs.
        std::atomic<int> listed{-1};
        const QMetaObject::Connection gate = connect(
            sm_A, &SM_A::sig_A4_entered, sm_A,
            [&] {
                if (listed < 0 && bus.setFault("a", "hold-open"))
                    listed = listings().load();
            },
            Qt::DirectConnection);
        QTRY_VERIFY_WITH_TIMEOUT(listed >= 0 && listings() > listed, unit_timeout_ms);
        disconnect(gate);
        QVERIFY(in_state(sm_B->B2));
        const Count downloads(&SM_A::sig_FwDownloading);
        click_install();
        QVERIFY(in_state(sm_B->B3));
        ProgressBar* bar = mainWindow->progressBar;
        QVERIFY(bar->isVisible());
        QCOMPARE(bar->value(), bar->minimum());
        QVERIFY(!bar->isRunning());
        QTRY_VERIFY_WITH_TIMEOUT(runs_ended() > ended, unit_timeout_ms);
        QVERIFY(reach(sm_B->B1));
        QVERIFY(!bar->isVisible());
        QCOMPARE(bar->value(), bar->minimum());

        bus.clearFault("a", "hold-open");
        QVERIFY(reach(sm_B->B2));
        QCOMPARE(downloads(), 0);
        QCOMPARE(bus.flash("a"), flash);
    }

    // A write that prints nothing: the window says that it takes longer than it should, then that it failed; the
    // unit stays in DFU mode, is offered again and written to its end.
    void writeHangs()
    {
        VirtualBus::Unit u = serials.unit("a");
        u.faults = QStringList{"hold-download=6"};
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        click_install();
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_writeSlow"), unit_timeout_ms);
        QVERIFY(mainWindow->progressBar->isVisible());
        QVERIFY(sm_A->is_writing());
        QTRY_COMPARE_WITH_TIMEOUT(mainWindow->statusLabel->text(), text("status_writeFailed"), unit_timeout_ms);
        QVERIFY(logged("s without output: taken for hung"));
        // part of the new image is in the unit, its head included: it is read as the new revision, found to differ,
        // and offered again
        QVERIFY(reach(sm_B->B7));
        QVERIFY(mainWindow->installButton->isEnabled());

        bus.clearFault("a", "hold-download");
        click_install();
        QVERIFY(reach(sm_B->B6, 40000));
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
    }

    // The read-back after the write stops past its first block: the window says at once that the unit does not answer
    // (never that there is none: it is attached), the verification is tried again, says nothing of the flash, and at
    // the third the worker stays away from the unit.
    void readBackHangs()
    {
        VirtualBus::Unit u = serials.unit("a");
        QVERIFY(bus.plug(u));
        QVERIFY(reach(sm_B->B2));
        const Count downloaded(&SM_A::sig_FwDownloaded);
        const Count differs(&SM_A::sig_FwUploadedDiffers);
        const Count matches(&SM_A::sig_FwUploadedMatches);
        const int dropped = messages()->containing("its read-back did not end within its limit").size();
        click_install();
        QTRY_COMPARE_WITH_TIMEOUT(downloaded(), 1, unit_timeout_ms);
        QVERIFY(bus.setFault("a", "hold-upload", "1"));
        const size_t mark = log_mark();
        QVERIFY(saysItDoesNotAnswer());
        QCOMPARE(messages()->containing("its read-back did not end within its limit").size(), dropped + 1);
        QTRY_COMPARE_WITH_TIMEOUT(messages()->containing("its read-back did not end within its limit").size(),
                                  dropped + 3, 3 * unit_timeout_ms);
        QVERIFY(saysItDoesNotAnswer());
        QVERIFY(in_state(sm_B->B1));
        QCOMPARE(differs() + matches(), 0);
        const QString cable = QTextDocumentFragment::fromHtml(text("status_noDev")).toPlainText().simplified();
        QVERIFY(!logged_since(mark, cable));
        // the write itself went well
        QVERIFY(bus.flash("a").startsWith(VirtualBus::embeddedFirmware()));
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_HangsE2E>(argc, argv, hang_waits());
}
#include "tst_hangs_e2e.moc"
