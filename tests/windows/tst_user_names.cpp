// The whole upgrade, in simulator mode, for a user whose name is outside the system's code page: the program (its own
// main, with the driver's hand on the window) starts with TEMP and TMP in a directory named in Polish or Chinese, as
// such a user's profile gives them, reads the unit, writes it, reads it back and shows "Done", and its standard error
// names the working directory in UTF-8. The simulator's dfu-util.exe, like the real one, takes its arguments in the
// system's code page.
#include "file_io.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <windows.h>

namespace {

const QString driver = QStringLiteral(QUORVEL_DRIVER_EXE);
const QString simulator = QStringLiteral(QUORVEL_SIMULATOR_DIR "/dfu-util_simulator.exe");

// Whether the system's ANSI code page, which a program's narrow argv is in, holds every letter of text
bool code_page_holds(const QString& text)
{
    const std::wstring wide = text.toStdWString();
    BOOL lossy = FALSE;
    ::WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.c_str(), static_cast<int>(wide.size()), nullptr, 0,
                          nullptr, &lossy);
    return !lossy;
}

} // namespace

class tst_UserNames : public QObject
{
    Q_OBJECT

private slots:
    void upgradesToDone_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("outside");
        // the simulator's units in the user's own profile too (%LOCALAPPDATA%), as a user who names none has them
        QTest::addColumn<bool>("units_in_profile");
        QTest::newRow("Polish") << QStringLiteral("\u0141\u00f3d\u017a") << true << false;
        QTest::newRow("Chinese") << QStringLiteral("\u7528\u6237") << true << false;
        QTest::newRow("Chinese, the units in the profile") << QStringLiteral("\u7528\u6237") << true << true;
        QTest::newRow("Spanish, inside the Western code page") << QStringLiteral("Jos\u00e9") << false << false;
    }
    void upgradesToDone()
    {
        QFETCH(QString, name);
        QFETCH(bool, outside);
        QFETCH(bool, units_in_profile);
        if (outside && code_page_holds(name))
            QSKIP("this system's code page holds these letters");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString temp = dir.filePath(name);
        QVERIFY(QDir().mkpath(temp));
        const QString profile = dir.filePath(name + "/AppData/Local");
        const QString state = units_in_profile ? profile + "/quorvel-simulator" : dir.path() + "/units";
        QVERIFY(QDir().mkpath(profile));
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("LOCALAPPDATA", QDir::toNativeSeparators(profile));
        if (units_in_profile)
            environment.remove("VUNIT_STATE_DIR");
        else
            environment.insert("VUNIT_STATE_DIR", QDir::toNativeSeparators(state));
        QProcess loading;
        loading.setProcessEnvironment(environment);
        loading.start(simulator, {"--dfu-util-command", "setup_prepared_config", "upgradable"});
        QVERIFY(loading.waitForFinished(60000));
        QCOMPARE(loading.exitCode(), 0);

        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("QUORVEL_DRIVER_WAITS", "short");
        environment.insert("QUORVEL_DRIVER_CLICK_ON", "B2");
        environment.insert("QUORVEL_DRIVER_CLOSE_ON", "B6");
        environment.insert("VUNIT_TIMING", "fast");
        for (const char* variable : {"TMP", "TEMP"})
            environment.insert(variable, QDir::toNativeSeparators(temp));
        QProcess tool;
        tool.setProcessEnvironment(environment);
        tool.setProcessChannelMode(QProcess::SeparateChannels);
        tool.start(driver, {"-s"});
        QVERIFY(tool.waitForStarted(60000));
        // a broken program ends or stays; an upgrade over the fast unit takes seconds
        const bool ended = tool.waitForFinished(180000);
        const QByteArray seen = tool.readAllStandardError();
        QVERIFY2(ended, seen.constData());
        QCOMPARE(tool.exitStatus(), QProcess::NormalExit);
        QVERIFY2(tool.exitCode() == 0, seen.constData());
        const QString log = QString::fromUtf8(seen);
        // the working directory was made in the user's TEMP and is named as it is, and the flow reached "Done"
        QVERIFY2(log.contains(QDir::fromNativeSeparators(temp) + "/upgrade_"), seen.constData());
        QVERIFY2(log.contains("\"SM_A: /sig_FwUploadedMatches\""), seen.constData());
        QVERIFY2(log.contains("entered B6"), seen.constData());
        QVERIFY2(!log.contains("Exit with"), seen.constData());
        QVERIFY(file_io::read_file(state + "/unit-1/flash.bin")
                    .startsWith(file_io::read_file(QUORVEL_EMBED_DIR "/firmware.bin")));
        QCOMPARE(QDir(temp).entryList({"upgrade_*"}, QDir::AllEntries | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(tst_UserNames)
#include "tst_user_names.moc"
