/*
 * Checks how JSON layout text becomes labels and circles, how entries are looked up and printed,
 * and how unusable layouts and background pictures are reported. Most tests build a GUI straight
 * from a string, so one key or fault can be varied at a time; the shipped_ tests load the layout
 * from the resources and pin its ids, texts, positions and order, so an edit to that layout can
 * call for an edit here. Values are often compared through the QString conversion of a label or
 * circle, which makes that printed form part of what is tested. The slots share no state and each
 * builds its own objects, so they can run in any order or alone.
 */
#include "broken_files.h"
#include "file_io.h"
#include "gui/settings.h"
#include "log_capture.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

#include <climits>

using Settings::CircleData;
using Settings::GUI;
using Settings::LabelData;

Q_DECLARE_METATYPE(QPoint)

namespace {

// Holds the opening that shipped_status_texts demands, line feed included. shipped_labels_data
// spells out the same opening in a local of its own, so a new style for the status line has to be
// entered in both.
const QString status_span = QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\n");

// Wraps one JSON object as the only element of the labels array: "{}" becomes {"labels": [{}]}. A
// single arg() call does not scan the text it inserts, so a "%1" or "%2" inside the object reaches
// the parser unchanged, which the placeholder row of text_forms_data depends on.
GUI one_label(const QString& object)
{
    return GUI(QStringLiteral("{\"labels\": [%1]}").arg(object));
}

} // namespace

// QtTest finds tests through the private slots. A slot ending in _data is not run as a test but
// supplies the rows for the slot with the same name before the suffix, so the two must be renamed
// together.
class TestSettings : public QObject
{
    Q_OBJECT
private slots:
    void shipped_labels_data();
    void shipped_labels();
    void shipped_status_texts();
    void shipped_circles();
    void shipped_raw_line_feeds_are_kept();

    void label_keys_data();
    void label_keys();
    void circle_keys_data();
    void circle_keys();
    void documents_without_content_data();
    void documents_without_content();
    void non_object_elements_keep_their_place();
    void raw_and_escaped_line_feeds_are_equal();

    void lookup_returns_first_of_duplicates();
    void lookup_is_case_sensitive();
    void a_missing_text_is_empty();
    void unreadable_file_throws();
    void layout_faults_data();
    void layout_faults();
    void background_faults_data();
    void background_faults();

    void text_forms_data();
    void text_forms();
    void gui_text_forms();
    void debug_stream_quoting();
};

// Expects the first eleven entries by their place from the front (0 to 10) and the last three by
// their place from the end. The status texts between them are checked only by pattern, in
// shipped_status_texts, so new ones can be added there without touching this table.
void TestSettings::shipped_labels_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<bool>("create");

    const QString status = QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\n");
    int i = 0;
    // Each call takes the next index, so the order of the calls is the expected order in the
    // layout. A row inserted among the first eleven shifts those after it, and the start index 11
    // in shipped_status_texts must then move as well.
    auto row = [&i](const char* id, const QString& text, QPoint position, bool create) {
        QTest::newRow(id) << i++ << QString::fromLatin1(id) << text << position << create;
    };
    row("2",
        QStringLiteral("<span style=\"font-size:20pt\">\n<span style=\"color:#FFFFFF; font-weight:bold;\">Firmware "
                       "upgrade</span>\n<br>\n<span style=\"font-weight:bold\">%1</span>\n</span>"),
        {37, 32}, true);
    row("4", QStringLiteral("<span style=\"font-size:20pt\">\nFirmware version:\n<br>\n%1</span>"), {400, 32}, true);
    row("5", QStringLiteral("Follow the steps below\nto upgrade your product."), {37, 270}, true);
    row("7a", QStringLiteral("1. Turn off the device"), {37, 320}, true);
    row("7b",
        QStringLiteral(
            "2. Hold the CENTER DIAL button\n    under the display while\n    pushing the TEST button\n    for "
            "1 second"),
        {37, 350}, true);
    row("9", QStringLiteral("3. Connect USB cable"), {37, 428}, true);
    // The point (-1,-1) is also what a label gets when its object has no position, see
    // label_keys_data.
    row("8b2", QStringLiteral("4. Click here to start upgrade"), {-1, -1}, false);
    row("status_noDev", status + QStringLiteral("The USB cable must have a 'Type-C' plug and a 'Type A' plug.</span>"),
        {37, 483}, true);
    row("status_devConn", status + QStringLiteral("Connected to an %1.</span>"), {-1, -1}, false);
    row("status_devRev", status + QStringLiteral("Connected to an %1 with firmware version %2</span>"), {-1, -1},
        false);
    row("status_devRevUnknown", status + QStringLiteral("Connected to an %1 with unknown firmware version.</span>"),
        {-1, -1}, false);
    // The status line's other texts lie between (shipped_status_texts); these three end the list.
    i = -3;
    // These rows get the indices -3, -2 and -1, which shipped_labels counts back from the end of
    // the list.
    row("app_name", QString(), {480, 387}, false);
    row("sim_mode", QStringLiteral("Simulator mode"), {480, 407}, false);
    row("debug_mode", QStringLiteral("Debug mode"), {480, 427}, false);
}

void TestSettings::shipped_labels()
{
    QFETCH(int, index);
    QFETCH(QString, id);
    QFETCH(QString, text);
    QFETCH(QPoint, position);
    QFETCH(bool, create);

    const GUI gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(gui.valid);
    // Eleven entries at the front and three at the end make 14, so more than 14 means at least one
    // status text lies between. It also keeps the two groups from overlapping and the subtraction
    // below from wrapping.
    QVERIFY(gui.labels.size() > 14);
    // A negative index counts from the end: with 20 labels, -3 gives 20 - 3 = 17, the third from
    // last. The negation comes before the cast because size_t is unsigned.
    const LabelData& l = gui.labels.at(index >= 0 ? std::size_t(index) : gui.labels.size() - std::size_t(-index));
    QCOMPARE(l.id, id);
    QCOMPARE(l.text, text);
    QCOMPARE(l.position, position);
    QCOMPARE(l.create, create);
    // No shipped entry sets these
    QCOMPARE(l.size, -1);
    QVERIFY(l.font.isEmpty());
    QCOMPARE(l.white, true);
}

void TestSettings::shipped_status_texts()
{
    // Those of the status line after its first four, written as they are: black, 9 points, a line feed after the
    // opening span, never shown on their own
    const GUI gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    QSet<QString> ids;
    // Starts after the eleven entries listed in shipped_labels_data and stops before the last
    // three. Written as i + 3 < size, since size - 3 would wrap to a huge number for a list of
    // fewer than three.
    for (std::size_t i = 11; i + 3 < gui.labels.size(); ++i) {
        const LabelData& l = gui.labels[i];
        QVERIFY2(l.id.startsWith(QLatin1String("status_")), qPrintable(l.id));
        QVERIFY2(!ids.contains(l.id), qPrintable(l.id));
        ids << l.id;
        QVERIFY2(l.text.startsWith(status_span) && l.text.endsWith(QLatin1String("</span>")), qPrintable(l.text));
        // The 7 is the length of "</span>", so more than 20 characters must stand between the
        // opening and the closing tag. An entry with only the markup would pass the check above
        // but fail here.
        QVERIFY2(l.text.size() > status_span.size() + 7 + 20, qPrintable(l.id));
        // The one line feed allowed is the one that ends status_span, so the message itself has
        // none.
        QCOMPARE(l.text.count(QLatin1Char('\n')), 1);
        QCOMPARE(l.position, QPoint(-1, -1));
        QVERIFY(!l.create);
    }
    // Without an entry in the range the loop would check nothing and the test would pass; this
    // makes that case fail.
    QVERIFY(!ids.isEmpty());
}

void TestSettings::shipped_circles()
{
    const GUI gui = Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"));
    QCOMPARE(gui.circles.size(), std::size_t(2));
    QCOMPARE(QString(gui.circles[0]), QStringLiteral("Circle 'On button': (490,258), r=15, w=15, color=#60ff4040"));
    QCOMPARE(QString(gui.circles[1]), QStringLiteral("Circle 'Select button': (424,258), r=13, w=13, color=#60ff4040"));
    // The printed form puts alpha first (#60ff4040), while this constructor takes it last, so 0x60
    // moves from the front to the end.
    QCOMPARE(gui.circles[0].color, QColor(0xff, 0x40, 0x40, 0x60));
}

void TestSettings::shipped_raw_line_feeds_are_kept()
{
    // The shipped file breaks rich texts over physical lines; those breaks must survive as line feeds.
    QFile file(QStringLiteral(":resources/settings_GUI.json"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    // Looks at the bytes before parsing. In this literal \n is a real line feed in the file, while
    // \\n is the two characters of a JSON escape, so the entry mixes both kinds. Strict JSON has
    // no raw line feed inside a string, so a stricter parser would reject the shipped layout.
    QVERIFY(bytes.contains("<span style=\\\"font-size:20pt\\\">\nFirmware version:\\n<br>\n%1</span>"));
    const GUI gui(QString::fromUtf8(bytes));
    // Two of the three are raw breaks and one comes from the escape, so losing either kind changes
    // the count.
    QCOMPARE(gui.text(QStringLiteral("4")).count(QLatin1Char('\n')), 3);
    QCOMPARE(gui.text(QStringLiteral("2")).count(QLatin1Char('\n')), 4);
}

void TestSettings::label_keys_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QPoint>("position");
    QTest::addColumn<int>("size");
    QTest::addColumn<QString>("font");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("white");

    // Marks the default position, not an empty QPoint, which would be (0,0).
    const QPoint none(-1, -1);
    // Gives the defaults that the other rows vary: position (-1,-1), size -1, empty strings, and
    // both flags true.
    QTest::newRow("empty object") << "{}" << QString() << none << -1 << QString() << QString() << true << true;
    QTest::newRow("all keys") << R"({"id":"x","position":{"x":3,"y":4},"size":12,"font":"Serif","text":"t",
                                    "create":false,"white":false})"
                              << "x" << QPoint(3, 4) << 12 << "Serif"
                              << "t" << false << false;
    // The default true holds only while the key is absent. Once it is there, anything but a JSON
    // true counts as false, so 0 and the string "true" both switch it off; white follows the same
    // rule below.
    QTest::newRow("create 0") << R"({"create":0})" << QString() << none << -1 << QString() << QString() << false
                              << true;
    QTest::newRow("create \"true\"") << R"({"create":"true"})" << QString() << none << -1 << QString() << QString()
                                     << false << true;
    QTest::newRow("create true") << R"({"create":true})" << QString() << none << -1 << QString() << QString() << true
                                 << true;
    QTest::newRow("white 1") << R"({"white":1})" << QString() << none << -1 << QString() << QString() << true << false;
    QTest::newRow("white \"true\"") << R"({"white":"true"})" << QString() << none << -1 << QString() << QString()
                                    << true << false;
    // Each coordinate falls back to -1 by itself, so a position can be half set.
    QTest::newRow("position x only") << R"({"position":{"x":37}})" << QString() << QPoint(37, -1) << -1 << QString()
                                     << QString() << true << true;
    QTest::newRow("position y only") << R"({"position":{"y":9}})" << QString() << QPoint(-1, 9) << -1 << QString()
                                     << QString() << true << true;
    QTest::newRow("position not an object")
        << R"({"position":[1,2]})" << QString() << none << -1 << QString() << QString() << true << true;
    // A coordinate that is there but no number becomes 0, not the -1 of a missing one; 6.9 loses
    // its fraction and becomes 6.
    QTest::newRow("position coordinate not a number") << R"({"position":{"x":"5","y":6.9}})" << QString()
                                                      << QPoint(0, 6) << -1 << QString() << QString() << true << true;
    QTest::newRow("negative coordinate truncates toward zero")
        << R"({"position":{"x":-2.7,"y":1}})" << QString() << QPoint(-2, 1) << -1 << QString() << QString() << true
        << true;
    QTest::newRow("size truncated") << R"({"size":12.9})" << QString() << none << 12 << QString() << QString() << true
                                    << true;
    // As with coordinates, a mistyped size gives 0 while a missing one gives -1, so the two cases
    // stay apart.
    QTest::newRow("size as string") << R"({"size":"12"})" << QString() << none << 0 << QString() << QString() << true
                                    << true;
    // The value is limited to the range of int. Converting a double of 1e12 to int without such a
    // limit is undefined in C++.
    QTest::newRow("size beyond int") << R"({"size":1e12})" << QString() << none << INT_MAX << QString() << QString()
                                     << true << true;
    QTest::newRow("text as number") << R"({"text":42})" << QString() << none << -1 << QString() << QString() << true
                                    << true;
    QTest::newRow("id as number") << R"({"id":7})" << QString() << none << -1 << QString() << QString() << true << true;
    QTest::newRow("font as bool") << R"({"font":true})" << QString() << none << -1 << QString() << QString() << true
                                  << true;
    QTest::newRow("unknown keys ignored")
        << R"({"colour":"red","text":"a"})" << QString() << none << -1 << QString() << "a" << true << true;
    QTest::newRow("text keeps every character")
        << R"({"text":"  a\tb \u00e9 <b>x</b>"})" << QString() << none << -1 << QString()
        << QString::fromUtf8("  a\tb \xc3\xa9 <b>x</b>") << true << true;
}

void TestSettings::label_keys()
{
    QFETCH(QString, object);
    const GUI gui = one_label(object);
    QVERIFY(gui.valid);
    QCOMPARE(gui.labels.size(), std::size_t(1));
    const LabelData& l = gui.labels.front();
    QTEST(l.id, "id");
    QTEST(l.position, "position");
    QTEST(l.size, "size");
    QTEST(l.font, "font");
    QTEST(l.text, "text");
    QTEST(l.create, "create");
    QTEST(l.white, "white");
}

void TestSettings::circle_keys_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("form");

    // A missing centre is (0,0), unlike the (-1,-1) of a label. The colour is unset here, yet
    // prints as #ff000000, the same as opaque black; only isValid() tells them apart, as
    // non_object_elements_keep_their_place does.
    QTest::newRow("empty object") << "{}"
                                  << "Circle '': (0,0), r=0, w=0, color=#ff000000";
    QTest::newRow("all keys") << R"({"name":"n","center":{"x":4.9,"y":-3.2},"radius":7,"pen_width":2,
                                    "color":"#80102030"})"
                              << "Circle 'n': (4,-3), r=7, w=2, color=#80102030";
    QTest::newRow("rgb short form") << R"({"color":"#f00"})"
                                    << "Circle '': (0,0), r=0, w=0, color=#ffff0000";
    QTest::newRow("named colour") << R"({"color":"blue"})"
                                  << "Circle '': (0,0), r=0, w=0, color=#ff0000ff";
    QTest::newRow("partial centre") << R"({"center":{"y":5}})"
                                    << "Circle '': (0,5), r=0, w=0, color=#ff000000";
    QTest::newRow("mistyped values") << R"({"name":1,"center":"c","radius":"9","pen_width":null,"color":3})"
                                     << "Circle '': (0,0), r=0, w=0, color=#ff000000";
    // Guards how the form is put together: with chained arg() calls, the "%2" brought in by the
    // name would be replaced by the next value.
    QTest::newRow("name with placeholder") << R"({"name":"a%2b","radius":1})"
                                           << "Circle 'a%2b': (0,0), r=1, w=0, color=#ff000000";
}

void TestSettings::circle_keys()
{
    QFETCH(QString, object);
    const GUI gui(QStringLiteral("{\"circles\": [%1]}").arg(object));
    QCOMPARE(gui.circles.size(), std::size_t(1));
    QTEST(QString(gui.circles.front()), "form");
}

void TestSettings::documents_without_content_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << "";
    QTest::newRow("not JSON") << "labels: [1, 2]";
    // The label is complete, but the array and the outer object are not closed. Nothing is
    // salvaged from a text that fails to parse.
    QTest::newRow("truncated") << R"({"labels": [{"id": "a", "text": "x"})";
    QTest::newRow("top level array") << R"([{"id": "a"}])";
    QTest::newRow("members not arrays") << R"({"labels": {"id": "a"}, "circles": 3})";
    QTest::newRow("other members only") << R"({"label": [{"id": "a"}]})";
}

void TestSettings::documents_without_content()
{
    QFETCH(QString, text);
    const GUI gui(text);
    // A GUI made from text is valid even if the text held nothing usable, so valid does not mean
    // the JSON was good. The reason for a bad layout comes from Settings::layout_fault; only the
    // GUI built without text is seen to be invalid, in gui_text_forms.
    QVERIFY(gui.valid);
    QVERIFY(gui.labels.empty());
    QVERIFY(gui.circles.empty());
}

// An element that is no object becomes an entry with default values instead of being skipped, so
// the index of an entry equals its place in the JSON array.
void TestSettings::non_object_elements_keep_their_place()
{
    const GUI gui(QStringLiteral(R"({"labels": [5, {"id": "b"}, "x"], "circles": [null, {"radius": 3}]})"));
    QCOMPARE(gui.labels.size(), std::size_t(3));
    QVERIFY(gui.labels[0].id.isNull());
    QCOMPARE(gui.labels[0].position, QPoint(-1, -1));
    QCOMPARE(gui.labels[0].create, true);
    QCOMPARE(gui.labels[1].id, QStringLiteral("b"));
    QVERIFY(gui.labels[2].text.isEmpty());
    QCOMPARE(gui.circles.size(), std::size_t(2));
    QCOMPARE(gui.circles[0].radius, 0);
    QVERIFY(!gui.circles[0].color.isValid());
    QCOMPARE(gui.circles[1].radius, 3);
}

void TestSettings::raw_and_escaped_line_feeds_are_equal()
{
    const GUI raw(QStringLiteral("{\"labels\": [{\"id\": \"r\", \"text\": \"<span>\nline two\n\n  three</span>\"}]}"));
    // In this raw literal \n stays a backslash and an n for the parser to decode, whereas the
    // ordinary literal above already holds real line feeds.
    const GUI escaped(QStringLiteral(R"({"labels": [{"id": "r", "text": "<span>\nline two\n\n  three</span>"}]})"));
    QCOMPARE(raw.labels.size(), std::size_t(1));
    QCOMPARE(raw.labels[0].text, QStringLiteral("<span>\nline two\n\n  three</span>"));
    QCOMPARE(QString(raw.labels[0]), QString(escaped.labels[0]));
}

void TestSettings::lookup_returns_first_of_duplicates()
{
    const GUI gui(QStringLiteral(R"({"labels": [{"id": "a", "text": "first"}, {"id": "a", "text": "second"}]})"));
    QCOMPARE(gui.labels.size(), std::size_t(2));
    const LabelData* l = gui.label(QStringLiteral("a"));
    QVERIFY(l);
    // Compares addresses, not contents: label() points into gui.labels and hands out no copy. The
    // pointer is good only while that GUI lives and its list is not changed.
    QCOMPARE(l, &gui.labels[0]);
    QCOMPARE(gui.text(QStringLiteral("a")), QStringLiteral("first"));
}

void TestSettings::lookup_is_case_sensitive()
{
    const GUI gui(QStringLiteral(R"({"labels": [{"id": "status_noDev", "text": "x"}]})"));
    // Must come before the call that warns. The text has to match exactly, quotes included, and
    // the test also fails if the warning does not come, so this checks the message as well as
    // silencing it.
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"status_nodev\" found");
    QVERIFY(!gui.label(QStringLiteral("status_nodev")));
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"STATUS_NODEV\" found");
    QVERIFY(gui.text(QStringLiteral("STATUS_NODEV")).isEmpty());
    QCOMPARE(gui.text(QStringLiteral("status_noDev")), QStringLiteral("x"));
}

void TestSettings::a_missing_text_is_empty()
{
    // The status line's texts are the layout file's alone: a file without one has no text for it
    const GUI older(QStringLiteral(R"({"labels": [{"id": "status_noDev", "text": "x"}]})"));
    QTest::ignoreMessage(QtWarningMsg, "No matching label with id \"status_writing\" found");
    QVERIFY(older.text(QStringLiteral("status_writing")).isEmpty());
    QVERIFY(!Settings::make_GUI(QStringLiteral(":resources/settings_GUI.json"))
                 .text(QStringLiteral("status_writing"))
                 .isEmpty());
}

void TestSettings::unreadable_file_throws()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString missing = dir.filePath(QStringLiteral("missing.json"));
    try {
        Settings::make_GUI(missing);
        QFAIL("no exception for a missing file");
    } catch (const QString& message) {
        QCOMPARE(message, QStringLiteral("Couldn't open file: %1").arg(missing));
    }

    // A readable file is read from disk as well as from the resources
    const QString path = dir.filePath(QStringLiteral("layout.json"));
    QVERIFY(file_io::write_file(path, R"({"labels": [{"id": "status_noDev", "text": "ok"}]})"));
    QCOMPARE(Settings::make_GUI(path).text(QStringLiteral("status_noDev")), QStringLiteral("ok"));
}

namespace {

// Encodes a plain grey picture in memory and returns the whole JPEG, so the size tests need no
// picture files of their own.
QByteArray jpeg_of_size(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    // A new QImage has uninitialised pixels, so it is filled before being encoded.
    image.fill(Qt::darkGray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPG");
    return bytes;
}
} // namespace

// A layout the window cannot be made from is told, with why, before any window is made.
void TestSettings::layout_faults_data()
{
    // Each row holds a layout, the further ids that must have a text, and the expected fault; an
    // empty fault means the layout is accepted. An expected fault ending in a space is only the
    // beginning of the message, see layout_faults.
    QTest::addColumn<QByteArray>("text");
    // the texts the status line shows besides status_noDev, the caller's to name
    QTest::addColumn<QStringList>("texts");
    QTest::addColumn<QString>("fault");
    const QByteArray shipped = file_io::read_file(QStringLiteral(":resources/settings_GUI.json"));
    const QStringList none;
    QTest::newRow("the shipped layout") << shipped << none << QString();
    // Cuts five characters into a message, so the text ends inside a string. The offset in the
    // message moves with the shipped layout, hence the open end.
    QTest::newRow("cut short") << shipped.left(shipped.indexOf("Restarting the unit") + 5) << none
                               << "does not parse (unterminated string at offset ";
    QTest::newRow("cut short between entries")
        << shipped.left(shipped.indexOf("\"circles\"")) << none << "does not parse (unterminated object at offset ";
    QTest::newRow("empty") << QByteArray() << none << "does not parse (illegal value at offset 0)";
    QTest::newRow("an array") << QByteArray("[1, 2]") << none << "is not a JSON object";
    QTest::newRow("no status line") << QByteArray(R"({"labels": [{"id": "status_nodev", "text": "x"}]})") << none
                                    << "has no status_noDev entry";
    QTest::newRow("an empty status line") << QByteArray(R"({"labels": [{"id": "status_noDev", "text": ""}]})") << none
                                          << "has an empty status_noDev text";
    // The second entry has a text but does not help: the first of two equal ids is the one that
    // counts, as in lookup_returns_first_of_duplicates.
    QTest::newRow("the first status line counts")
        << QByteArray(R"({"labels": [{"id": "status_noDev"}, {"id": "status_noDev", "text": "x"}]})") << none
        << "has an empty status_noDev text";

    // One id is present in the entries below and the other varies, so each fault can only be about
    // "b".
    const QStringList texts{QStringLiteral("status_devConn"), QStringLiteral("b")};
    const QByteArray own = R"({"id": "status_noDev", "text": "x"}, {"id": "status_devConn", "text": "y"})";
    // Puts further entries behind the two good ones. The argument brings its own leading comma, so
    // that an empty one still gives valid JSON.
    auto labels = [&own](const QByteArray& more) { return "{\"labels\": [" + own + more + "]}"; };
    QTest::newRow("every text there") << labels(R"(, {"id": "b", "text": "z"})") << texts << QString();
    QTest::newRow("a text missing") << labels("") << texts << "has no b entry";
    QTest::newRow("a text empty") << labels(R"(, {"id": "b", "text": ""})") << texts << "has an empty b text";
    QTest::newRow("a text without its key") << labels(R"(, {"id": "b"})") << texts << "has an empty b text";
    // Both status_noDev and status_devConn are absent here; the fault names status_noDev, which
    // shows that it is checked before the ids in the list.
    QTest::newRow("the status line before the others")
        << QByteArray(R"({"labels": [{"id": "b", "text": "z"}]})") << texts << "has no status_noDev entry";
}

void TestSettings::layout_faults()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, fault);
    // where the parser's offset depends on the shipped file, the fault is the words before it
    QFETCH(QStringList, texts);
    const QString found = Settings::layout_fault(QString::fromUtf8(text), texts);
    if (fault.endsWith(' '))
        QVERIFY2(found.startsWith(fault), qPrintable(found));
    else
        QCOMPARE(found, fault);
}

// The picture is looked at before it is decoded: a header that claims more than the window needs is refused as it is.
void TestSettings::background_faults_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("fault");
    const QByteArray shipped = file_io::read_file(QStringLiteral(":resources/background.jpg"));
    // The limits are the window size times 4: 665 x 517 gives 2660 x 2068.
    const QString larger = QStringLiteral("is %1 x %2 pixels, larger than the window needs (at most 2660 x 2068)");
    QTest::newRow("the shipped picture") << shipped << QString();
    QTest::newRow("as large as the window at scale 4") << jpeg_of_size(2660, 2068) << QString();
    // Decoded at 4 bytes per pixel, 65000 x 65000 would take about 16.9 GB, so the size must be
    // judged from the header alone.
    QTest::newRow("a header that claims 65000 x 65000")
        << broken_files::with_claimed_size(shipped, 65000, 65000) << larger.arg(65000).arg(65000);
    // Only 4 rows high and so very small in area, yet refused: the width is held to its own limit,
    // not the number of pixels to a total.
    QTest::newRow("one column too wide") << jpeg_of_size(2661, 4) << larger.arg(2661).arg(4);
    // Half of the file still has a readable header with an acceptable size, so only the lacking
    // end marker gives it away. The next row cuts so early that no picture is recognised at all.
    QTest::newRow("cut short") << shipped.left(shipped.size() / 2) << "is cut short (it lacks the JPEG end marker)";
    QTest::newRow("cut short in its header") << shipped.left(64) << "is not a picture (";
    QTest::newRow("no picture") << QByteArray("{}") << "is not a picture (";
}

void TestSettings::background_faults()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QString, fault);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("background.jpg"));
    QVERIFY(file_io::write_file(path, bytes));
    // Qt's words for why a file is no picture vary; the fault is the words before them
    const QString found = Settings::background_fault(path);
    if (fault.endsWith('('))
        QVERIFY2(found.startsWith(fault), qPrintable(found));
    else
        QCOMPARE(found, fault);
}

// Pins the printed form of a label: id, position, the flags that differ from their default in
// braces, font and size, then the text. With both flags off, not-white stands before no-create.
void TestSettings::text_forms_data()
{
    QTest::addColumn<QString>("object");
    QTest::addColumn<QString>("form");
    QTest::newRow("defaults") << "{}"
                              << "Label '': (-1,-1) {} font='':-1: ''";
    QTest::newRow("no-create") << R"({"id":"8b2","create":false,"text":"go"})"
                               << "Label '8b2': (-1,-1) {no-create} font='':-1: 'go'";
    QTest::newRow("not-white") << R"({"id":"a","white":false,"position":{"x":1,"y":2}})"
                               << "Label 'a': (1,2) {not-white} font='':-1: ''";
    QTest::newRow("neither") << R"({"id":"a","white":false,"create":false,"font":"Mono","size":9})"
                             << "Label 'a': (-1,-1) {not-white no-create} font='Mono':9: ''";
    // Ids and texts may hold placeholders for later use, such as the "%1" of the shipped status
    // texts, so building the form must not fill them in.
    QTest::newRow("placeholders in values stay") << R"({"id":"%2","text":"%1 of %9"})"
                                                 << "Label '%2': (-1,-1) {} font='':-1: '%1 of %9'";
}

void TestSettings::text_forms()
{
    QFETCH(QString, object);
    const GUI gui = one_label(object);
    QTEST(QString(gui.labels.front()), "form");
}

void TestSettings::gui_text_forms()
{
    QCOMPARE(QString(GUI()), QStringLiteral("GUI settings:\n\tInvalid\n"));
    const GUI gui(QStringLiteral(R"({"labels": [{"id": "a"}], "circles": [{"name": "c"}]})"));
    // Circles are printed before labels, though the JSON above lists the labels first.
    QCOMPARE(QString(gui), QStringLiteral("GUI settings:\n\tCircle 'c': (0,0), r=0, w=0, color=#ff000000\n"
                                          "\tLabel 'a': (-1,-1) {} font='':-1: ''\n"));
    // An empty text gives a valid GUI without entries, so only the heading is left; the GUI built
    // without text prints "Invalid" instead.
    QCOMPARE(QString(GUI(QString())), QStringLiteral("GUI settings:\n"));
}

void TestSettings::debug_stream_quoting()
{
    const GUI gui(QStringLiteral(R"({"labels": [{"id": "a"}], "circles": [{"name": "c"}]})"));
    QString out;
    QDebug(&out) << gui;
    // When writing to a string, QDebug keeps the blank it puts after an item, hence the trailing
    // space in all three results. Quoting would also turn the line feeds and tabs of this form
    // into escapes.
    QCOMPARE(out, QString(gui) + QLatin1Char(' ')); // unquoted, whatever the stream's setting

    out.clear();
    QDebug(&out) << gui.labels[0];
    QCOMPARE(out, QStringLiteral("\"Label 'a': (-1,-1) {} font='':-1: ''\" "));
    out.clear();
    // A label or circle follows the quoting of the stream, so noquote() is what removes the quotes
    // seen with the label above.
    QDebug(&out).noquote() << gui.circles[0];
    QCOMPARE(out, QStringLiteral("Circle 'c': (0,0), r=0, w=0, color=#ff000000 "));
}

// Runs without a GUI application and so needs no display; QImage and QColor work that way. A test
// that needs a widget or a QPixmap would require QTEST_MAIN.
QTEST_GUILESS_MAIN(TestSettings)
#include "tst_settings.moc"
