#include "gui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

// Without the embedded font bundle: both faces fail, the application keeps its font, a second call tries nothing.
// (Outside any namespace: the bundle's clean-up function is declared where the macro stands.)
static int child_without_fonts()
{
    Q_CLEANUP_RESOURCE(fonts);
    const QFont before = QApplication::font();
    support::setup_fonts();
    std::fprintf(stderr, "second call\n");
    const QString again = support::load_quorvel_fonts();
    std::fprintf(stderr, "name '%s' unchanged %d\n", qPrintable(again), int(QApplication::font() == before));
    return 0;
}

class TestFonts : public QObject
{
    Q_OBJECT
private slots:
    void missing_file_gives_empty_name();
    void embedded_fonts_load_once_and_become_default();
    void empty_family_leaves_the_font();
    void missing_font_files_leave_the_default();
};

void TestFonts::missing_file_gives_empty_name()
{
    QTest::ignoreMessage(QtWarningMsg, "Unable to load font from  \":resources/no-such-font.otf\"");
    QVERIFY(support::load_font(QStringLiteral(":resources/no-such-font.otf")).isEmpty());
}

void TestFonts::embedded_fonts_load_once_and_become_default()
{
    QVERIFY(support::quorvel_font_name.isEmpty());
    const QString name = support::load_quorvel_fonts();
    QVERIFY(!name.isEmpty());
    QCOMPARE(support::quorvel_font_name, name);
    QCOMPARE(support::load_quorvel_fonts(), name);

    QTest::ignoreMessage(QtInfoMsg, QStringLiteral("Load/set default font: \"%1\"").arg(name).toUtf8().constData());
    support::setup_fonts();
    QCOMPARE(support::quorvel_font_name, name);

    // Font ids are handed out in sequence: the next file added gets id 2 only if the two faces were added once
    const int probe = QFontDatabase::addApplicationFont(QStringLiteral(":resources/QuorvelSans-Regular.otf"));
    QCOMPARE(probe, 2);
    QCOMPARE(QFontDatabase::applicationFontFamilies(0).value(0), name);
    QCOMPARE(QFontDatabase::applicationFontFamilies(1).value(0), name); // bold joins the family

    const QFont font = QApplication::font();
    QCOMPARE(font.family(), name);
    QCOMPARE(font.pointSize(), 11);
    QCOMPARE(font.italic(), false);
    QCOMPARE(font.weight(), int(QFont::Normal));

    // Widgets made afterwards really get the embedded face, not a substitute
    QLabel label(QStringLiteral("text"));
    QCOMPARE(QFontInfo(label.font()).family(), name);
    QCOMPARE(QFontInfo(label.font()).pointSize(), 11);
}

void TestFonts::empty_family_leaves_the_font()
{
    const QFont before = QApplication::font();
    support::set_default_font(QString());
    QCOMPARE(QApplication::font(), before);
}

void TestFonts::missing_font_files_leave_the_default()
{
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    QTemporaryDir runtime; // keeps Qt's note about a missing runtime directory out of the output
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("QT_MESSAGE_PATTERN"), QStringLiteral("%{type}: %{message}"));
    child.setProcessEnvironment(env);
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--child-without-fonts")});
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    QCOMPARE(QString::fromLocal8Bit(child.readAllStandardError()),
             QStringLiteral("warning: Unable to load font from  \":resources/QuorvelSans-Regular.otf\"\n"
                            "warning: Unable to load font from  \":resources/QuorvelSans-Bold.otf\"\n"
                            "warning: Unable to load/set the Quorvel font as default\n"
                            "second call\n"
                            "name '' unchanged 1\n"));
}

int main(int argc, char** argv)
{
    if (argc == 2 && QByteArray(argv[1]) == "--child-without-fonts") {
        QApplication app(argc, argv);
        return child_without_fonts();
    }
    QApplication app(argc, argv);
    TestFonts test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_fonts.moc"
