#include "gui/fonts.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QtTest>

class TestFonts : public QObject {
    Q_OBJECT
private slots:
    void missing_file_gives_empty_name();
    void embedded_fonts_load_once_and_become_default();
    void empty_family_leaves_the_font();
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
    QCOMPARE(QFontDatabase::applicationFontFamilies(1).value(0), name);  // bold joins the family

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

QTEST_MAIN(TestFonts)
#include "tst_fonts.moc"
