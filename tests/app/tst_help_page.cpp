// The help page and the way to it: the page the build puts beside the program shows only what it holds and has a
// section for every text of the window that points to it; a status text that says "see Troubleshooting" links to
// it, and the link, followed with the keyboard as a user without a mouse follows it, opens the page at that section.
#include "app/status_keeper.h"
#include "gui/help_page.h"
#include "gui/settings.h"
#include "gui/status_line.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextDocument>
#include <QUrl>
#include <QtTest>

#include <vector>

namespace {

QString page_text()
{
    QFile file(help_page::path());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QStringList captures(const QString& text, const QString& pattern)
{
    QStringList found;
    QRegularExpressionMatchIterator it = QRegularExpression(pattern).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured(1);
    return found;
}

Settings::GUI shipped_layout()
{
    return Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
}

} // namespace

class TestHelpPage : public QObject
{
    Q_OBJECT

    std::vector<QUrl> opened;
    QString build_page;

private slots:
    void initTestCase()
    {
        build_page = help_page::path();
        QVERIFY2(!build_page.isEmpty(), "the build tree holds no help page beside the program");
        help_page::set_opener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
    }

    void init()
    {
        opened.clear();
        help_page::use(build_page);
    }

    void pageShowsWhatItHolds()
    {
        const QString text = page_text();
        QVERIFY(text.contains(QLatin1String("<title>")));
        const QStringList pictures = captures(text, QStringLiteral("src=\"([^\"]+)\""));
        QVERIFY(pictures.size() >= 10);
        const QFileInfo page(build_page);
        for (const QString& picture : pictures)
            QVERIFY2(QFileInfo(page.dir().filePath(picture)).isFile(), qPrintable(picture));
        const QStringList ids = captures(text, QStringLiteral("\\bid=\"([^\"]+)\""));
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()).size(), ids.size());
        for (const QString& target : captures(text, QStringLiteral("href=\"#([^\"]*)\"")))
            QVERIFY2(ids.contains(target), qPrintable(target));
    }

    // Every text of the layout that sends the user to Troubleshooting lands in a section of the page, and the texts
    // of the unit without a driver and of the unit that does not open each in their own
    void everyTextThatPointsThereHasItsSection()
    {
        const QStringList ids = captures(page_text(), QStringLiteral("\\bid=\"([^\"]+)\""));
        int pointing = 0;
        for (const Settings::LabelData& label : shipped_layout().labels) {
            if (!label.id.startsWith(QLatin1String("status_")) || with_help_link(label.text, "x") == label.text)
                continue;
            ++pointing;
            const QString section = StatusKeeper::help_section(label.id);
            QVERIFY2(ids.contains(section), qPrintable(label.id + " -> " + section));
        }
        QVERIFY(pointing >= 2);
        QCOMPARE(StatusKeeper::help_section(QStringLiteral("status_noDriver")), QStringLiteral("no-driver"));
        QCOMPARE(StatusKeeper::help_section(QStringLiteral("status_accessDenied")), QStringLiteral("access-denied"));
        QVERIFY(page_text().contains(QLatin1String("0483")) && page_text().contains(QLatin1String("DF11")));
        QVERIFY(page_text().contains(QLatin1String("STM32 BOOTLOADER")));
    }

    void linksTheWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("section");
        QTest::addColumn<bool>("linked");

        const Settings::GUI layout = shipped_layout();
        QTest::newRow("layout's no-driver text") << layout.text("status_noDriver") << "no-driver" << true;
        QTest::newRow("layout's access text") << layout.text("status_accessDenied") << "access-denied" << true;
        QTest::newRow("plain text") << "Bind WinUSB to it: see Troubleshooting."
                                    << "no-driver" << true;
        QTest::newRow("plain text with markup characters") << "A <b> & \"see troubleshooting\""
                                                           << "troubleshooting" << true;
        QTest::newRow("no such words") << layout.text("status_severalUnits") << "troubleshooting" << false;
        QTest::newRow("the word alone") << "Troubleshooting"
                                        << "troubleshooting" << false;
        QTest::newRow("no section") << layout.text("status_noDriver") << "" << false;
    }
    void linksTheWords()
    {
        QFETCH(QString, text);
        QFETCH(QString, section);
        QFETCH(bool, linked);
        StatusLine line(QString(), 1.25, nullptr);
        line.setText(text, section);
        QCOMPARE(line.text(), text);
        QCOMPARE(line.helpSection(), linked ? section : QString());
        const QString shown = line.shownText();
        QCOMPARE(shown.contains(QStringLiteral("<a href=\"%1\">").arg(section)), linked);
        // What is read out and logged is the text's words, link or not
        StatusLine unlinked(text, 1.25, nullptr);
        QCOMPARE(line.plainText(), unlinked.plainText());
        if (linked) {
            QTextDocument document;
            document.setHtml(shown);
            QCOMPARE(document.toPlainText().simplified(), line.plainText());
        }
    }

    void keyboardOpensThePageAtTheSection()
    {
        QWidget window;
        StatusLine* line = new StatusLine(QString(), 1.0, &window);
        line->setText(shipped_layout().text("status_noDriver"), QStringLiteral("no-driver"));
        line->adjustSize();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        line->setFocus(Qt::TabFocusReason);
        QVERIFY(line->hasFocus());
        // the keys reach the line's focus, as the keyboard's do
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Return);
        QCOMPARE(opened.size(), size_t(1));
        const QUrl url = opened.front();
        QCOMPARE(url.fragment(), QStringLiteral("no-driver"));
        QVERIFY(url.isLocalFile());
        QCOMPARE(QFileInfo(url.toLocalFile()).canonicalFilePath(), QFileInfo(build_page).canonicalFilePath());
    }

    // The line takes the focus only while it shows a link, and a link that goes hands the focus on to the window's
    // next control, as the install button would have it
    void linkThatGoesHandsOnTheFocus()
    {
        QWidget window;
        StatusLine* line = new StatusLine(QString(), 1.0, &window);
        QPushButton* button = new QPushButton(QStringLiteral("Install"), &window);
        button->move(0, 40);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QCOMPARE(line->focusPolicy(), Qt::NoFocus);
        line->setText(shipped_layout().text("status_accessDenied"), QStringLiteral("access-denied"));
        QVERIFY(line->focusPolicy() & Qt::TabFocus);
        line->setFocus(Qt::TabFocusReason);
        QVERIFY(line->hasFocus());
        line->setText(shipped_layout().text("status_severalUnits"), QStringLiteral("troubleshooting"));
        QCOMPARE(line->focusPolicy(), Qt::NoFocus);
        QVERIFY(!line->hasFocus());
        QCOMPARE(QApplication::focusWidget(), static_cast<QWidget*>(button));
    }

    // The keeper links the texts the layout writes with the words, at their case's section; a unit whose revision
    // says them gets no link
    void keeperLinksTheLayoutsWordsOnly()
    {
        const Settings::GUI layout = shipped_layout();
        StatusLine line(QString(), 1.0, nullptr);
        StatusKeeper keeper(&line, &layout, StatusRules(QStringLiteral("M4"), QStringLiteral("1.4.2")), nullptr);
        keeper.report(Problem::no_driver);
        QCOMPARE(line.helpSection(), QStringLiteral("no-driver"));
        keeper.report(Problem::access_denied);
        QCOMPARE(line.helpSection(), QStringLiteral("access-denied"));
        keeper.report(Problem::none);
        keeper.accept(StatusRules::Unit{QStringLiteral("3276365C3436"), QStringLiteral("M4"), true,
                                        QStringLiteral("see Troubleshooting")});
        keeper.enter(StatusRules::Step::upgradable);
        QVERIFY2(line.plainText().contains(QLatin1String("see Troubleshooting")), qPrintable(line.plainText()));
        QCOMPARE(line.helpSection(), QString());
    }

    // A program whose page is not installed links to nothing and opens nothing
    void withoutThePageNothingLinks()
    {
        QTemporaryDir elsewhere;
        QCOMPARE(help_page::find(elsewhere.path()), QString());
        help_page::use(QString());
        StatusLine line(QString(), 1.0, nullptr);
        line.setText(shipped_layout().text("status_noDriver"), QStringLiteral("no-driver"));
        QCOMPARE(line.helpSection(), QString());
        QVERIFY(!line.shownText().contains(QLatin1String("<a ")));
        QVERIFY(!help_page::open(QStringLiteral("no-driver")));
        QVERIFY(opened.empty());
    }

    void desktopThatCannotOpenIsAFailure()
    {
        help_page::set_opener([](const QUrl&) { return false; });
        const bool ok = help_page::open(QStringLiteral("troubleshooting"));
        help_page::set_opener([this](const QUrl& url) {
            opened.push_back(url);
            return true;
        });
        QVERIFY(!ok);
    }
};

QTEST_MAIN(TestHelpPage)
#include "tst_help_page.moc"
