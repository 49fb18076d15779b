// The two windows of the running program: Ctrl+L in both, the log window with and without -l, and what Escape
// does to the message handler.
#include "e2e_harness.h"

#include "gui/log_window_dialog.h"

#include <QScreen>
#include <QTextBrowser>

using namespace e2e;

namespace {

bool log_option()
{
    return qgetenv("QUORVEL_E2E_TOOL_ARGS").split(' ').contains("-l");
}

QString browser_text()
{
    return logWindow->dialog->browser->toPlainText();
}

QString standard_error()
{
    fflush(stderr);
    QFile file(QString::fromLocal8Bit(qgetenv("QUORVEL_E2E_STDERR_FILE")));
    return file.open(QIODevice::ReadOnly) ? QString::fromLocal8Bit(file.readAll()) : QString();
}

void press_ctrl_l(QWidget* window)
{
    window->activateWindow();
    QApplication::setActiveWindow(window);
    QVERIFY(QTest::qWaitForWindowActive(window));
    QTest::keyClick(window, Qt::Key_L, Qt::ControlModifier);
}

} // namespace

class tst_WindowsE2E : public ProgramTest
{
    Q_OBJECT

public:
    using ProgramTest::ProgramTest;

private slots:
    void initTestCase()
    {
        QVERIFY(!qgetenv("QUORVEL_E2E_STDERR_FILE").isEmpty());
        // Qt Test took over the message handler when it started; give it back to the program
        qInstallMessageHandler(log_option() ? logWindowMessageHandler : recentLogMessageHandler);
        // the flow is up, and the worker has scanned and been heard, in the log window too with -l
        QTRY_VERIFY_WITH_TIMEOUT(in_state(sm_B->B1) && sm_A->isRunning(), 10000);
        const QString worker_said = QStringLiteral("\"SM_A: /sig_NoDevConn\"");
        QTRY_VERIFY_WITH_TIMEOUT(standard_error().contains(worker_said), 10000);
        if (log_option())
            QTRY_VERIFY_WITH_TIMEOUT(browser_text().contains(worker_said), 10000);
    }

    void ctrlLTogglesTheLogWindowFromBothWindows()
    {
        QVERIFY(!logWindow->dialog->isVisible());
        press_ctrl_l(mainWindow);
        QTRY_VERIFY(logWindow->dialog->isVisible());
        // beside the main window as far as the screen has room (this screen is narrower than both side by side)
        LogWindowDialog* dialog = logWindow->dialog;
        const QRect area = mainWindow->screen()->availableGeometry();
        const int frame_right = dialog->frameGeometry().right() - dialog->geometry().right();
        QVERIFY(area.contains(dialog->frameGeometry()));
        QCOMPARE(dialog->geometry().left(),
                 qMin(mainWindow->geometry().right(), area.right() - frame_right - dialog->width() + 1));
        QCOMPARE(dialog->geometry().top(), mainWindow->geometry().top());
        const QString shown = browser_text();

        press_ctrl_l(logWindow->dialog);
        QTRY_VERIFY(!logWindow->dialog->isVisible());

        press_ctrl_l(mainWindow);
        QTRY_VERIFY(logWindow->dialog->isVisible());
        QVERIFY(browser_text().startsWith(shown));
        press_ctrl_l(logWindow->dialog);
        QTRY_VERIFY(!logWindow->dialog->isVisible());
    }

    // Without -l, as the desktop entry starts the tool, the log window holds the recent log all the same: what
    // start-up and the window said, without the tracing that -l adds, and standard error keeps Qt's own format.
    void logWindowHoldsTheRecentLogAndEveryMessageWithTheOption()
    {
        const QString dialog = browser_text();
        const QString error = standard_error();
        QVERIFY2(dialog.startsWith("Will use real device (i.e. no option 'use_simulator'.)\n"), qPrintable(dialog));
        QVERIFY(dialog.contains("Result of execution test: status was ok and output: as expected"));
        QVERIFY(dialog.contains(QRegularExpression("^Status: ", QRegularExpression::MultilineOption)));
        if (!log_option()) {
            QVERIFY2(!dialog.contains("Debug: "), qPrintable(dialog));
            // Qt's default output: the bare message
            QVERIFY2(error.contains("\nWill use real device (i.e. no option 'use_simulator'.)\n"), qPrintable(error));
            QVERIFY(!error.contains(QRegularExpression("^Info: ", QRegularExpression::MultilineOption)));
            return;
        }
        QVERIFY(dialog.contains("Debug: \"SM_B: entered B1: No (DFU-SE) dev. conn.\""));
        QVERIFY(dialog.contains("Result of execution test: status was ok and output: as expected"));
        // from the worker thread
        QVERIFY(dialog.contains("Debug: \"SM_A: /sig_NoDevConn\""));
        QVERIFY(dialog.indexOf("Starting sm_A") < dialog.indexOf("Debug: \"SM_A: /sig_NoDevConn\""));
        QVERIFY2(error.contains(QRegularExpression(
                     "^Info: Will use real device \\(i\\.e\\. no option 'use_simulator'\\.\\) \\(.*:0, .*\\)$",
                     QRegularExpression::MultilineOption)),
                 qPrintable(error));
        QVERIFY(error.contains(
            QRegularExpression("^Debug: \"SM_A: /sig_NoDevConn\" \\(", QRegularExpression::MultilineOption)));
        QVERIFY(!error.contains(QRegularExpression("^Will use real device", QRegularExpression::MultilineOption)));
    }

    void escapeResetsTheHandlerAndStopsTheWorker()
    {
        const QString dialog_before = browser_text();
        QTest::keyClick(mainWindow, Qt::Key_Escape);
        QVERIFY(sm_A->isFinished());
        QTRY_VERIFY(!sm_B->isRunning());
        QVERIFY(mainWindow->isVisible());
        QCOMPARE(browser_text(), dialog_before);
        qInfo() << "after the reset";
        const QString error = standard_error();
        QVERIFY2(error.contains(QRegularExpression("^Msg-handler reset$", QRegularExpression::MultilineOption)),
                 qPrintable(error.right(2000)));
        QVERIFY(error.contains(QRegularExpression("^after the reset$", QRegularExpression::MultilineOption)));
        QVERIFY(!browser_text().contains("after the reset"));
        QVERIFY(!error.contains("Oops, SM_A not dead yet"));
    }
};

int main(int argc, char** argv)
{
    return e2e::run<tst_WindowsE2E>(argc, argv);
}
#include "tst_windows_e2e.moc"
