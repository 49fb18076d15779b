// Runs the real background generator and checks that the picture keeps the window's
// text readable where the layout puts it, and shows the controls under their markers.

#include "broken_files.h"
#include "file_io.h"

#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRect>
#include <QTemporaryDir>
#include <QtTest>

using file_io::read_file;
using file_io::write_file;

namespace {

// The 655-pixel picture is stretched over the 665-pixel window.
int picture_x(int window_x)
{
    // Multiplying before dividing matters, because 655 / 665 alone is 0 in integers. The result is
    // cut down: window column 424 gives 277720 / 665 = 417.
    return window_x * 655 / 665;
}

// Scales the columns only, since window and picture are both 517 rows high. A QRect built from two
// points includes both corners, so the right column and the bottom row are sampled too.
QRect picture_rect(int left, int top, int right, int bottom)
{
    return QRect(QPoint(picture_x(left), top), QPoint(picture_x(right), bottom));
}

// The start values are the wrong way round so that the first pixel replaces both. An area without
// pixels would keep them and pass either bound in text_areas, so the area has to hold pixels.
struct Lightness
{
    int min = 255;
    int max = 0;
    double mean = 0;
};

// Reads every pixel of the area, which must lie inside the image. The bounds are inclusive because
// QRect's bottom() and right() name the last row and column.
Lightness lightness(const QImage& image, const QRect& area)
{
    Lightness l;
    qint64 sum = 0;
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const int v = qGray(image.pixel(x, y));
            l.min = qMin(l.min, v);
            l.max = qMax(l.max, v);
            sum += v;
            ++n;
        }
    }
    l.mean = n ? double(sum) / n : 0;
    return l;
}

// A run that cannot start or takes over 30 seconds counts as failed. The exit status is tested
// before the exit code, which means nothing after a crash.
bool generate(const QString& out)
{
    QProcess process;
    process.start(QStringLiteral(QUORVEL_MKBACKGROUND), {out});
    return process.waitForFinished(30000) && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

// Encodes a plain grey picture in memory. A failed save is not reported here; it leaves the bytes
// empty, which check() refuses for every row but "empty".
QByteArray picture_bytes(int width, int height, const char* format)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGray);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

} // namespace

class tst_mkbackground : public QObject
{
    Q_OBJECT

private:
    // Holds background.jpg from initTestCase() on; check_data() and deterministic() read that file
    // again.
    QTemporaryDir dir;
    QImage picture;

private slots:
    void initTestCase()
    {
        QVERIFY(dir.isValid());
        const QString out = dir.filePath("background.jpg");
        QVERIFY(generate(out));
        QVERIFY(read_file(out).startsWith("\xFF\xD8\xFF")); // a JPEG, whatever the suffix handling
        QVERIFY(picture.load(out));
    }

    // The factor in picture_x() and the unscaled rows in the tests below depend on exactly this
    // size.
    void size() { QCOMPARE(picture.size(), QSize(655, 517)); }

    // The build checks the picture it embeds: a JPEG no larger than the window at four times its layout size
    // (665 x 517), read from its header before anything is decoded.
    void check_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("fault");

        const QByteArray painted = read_file(dir.filePath("background.jpg"));
        QTest::newRow("the painted picture") << painted << QString();
        // The limit itself, 4 * 665 by 4 * 517, must pass. The rows for 2661 and 2069 exceed it by
        // one in one direction and stay at 10 in the other, so a single dimension is to blame.
        QTest::newRow("as large as the window at scale 4") << picture_bytes(2660, 2068, "JPG") << QString();
        QTest::newRow("a header that claims 65000 x 65000")
            << broken_files::with_claimed_size(painted, 65000, 65000)
            << "is 65000 x 65000 pixels, larger than the window needs (at most 2660 x 2068)";
        QTest::newRow("one column too wide")
            << picture_bytes(2661, 10, "JPG")
            << "is 2661 x 10 pixels, larger than the window needs (at most 2660 x 2068)";
        QTest::newRow("one row too high") << picture_bytes(10, 2069, "JPG")
                                          << "is 10 x 2069 pixels, larger than the window needs (at most 2660 x 2068)";
        QTest::newRow("a PNG picture") << picture_bytes(655, 517, "PNG") << "is a png picture, not a JPEG one";
        // Two cuts, two messages: 100 bytes are too few to be recognised as a picture, while half
        // the file keeps its header and lacks just the end marker.
        QTest::newRow("cut short in its header") << painted.left(100) << "is not a picture";
        QTest::newRow("cut short in its data")
            << painted.left(painted.size() / 2) << "is cut short (it lacks the JPEG end marker)";
        QTest::newRow("no picture") << QByteArray("{\"labels\": []}") << "is not a picture";
        QTest::newRow("empty") << QByteArray() << "is not a picture";
    }

    void check()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, fault);
        // Stops a failed encoding or an unreadable background.jpg from passing as a test of bad
        // input.
        QVERIFY(!bytes.isEmpty() || QTest::currentDataTag() == QLatin1String("empty"));
        const QString path = dir.filePath(QStringLiteral("check.jpg"));
        QVERIFY(write_file(path, bytes));
        QProcess process;
        process.start(QStringLiteral(QUORVEL_MKBACKGROUND), {"--check", path});
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        const QString error = QString::fromLocal8Bit(process.readAllStandardError());
        // The refusal has to be exit code 1 itself, and an accepted picture must also leave
        // standard error empty.
        QCOMPARE(process.exitCode(), fault.isEmpty() ? 0 : 1);
        if (fault.isEmpty())
            QCOMPARE(error, QString());
        else
            QVERIFY2(error.contains("mkbackground: the background picture " + path + " " + fault), qPrintable(error));
    }

    void deterministic()
    {
        const QString again = dir.filePath("again.jpg");
        QVERIFY(generate(again));
        QVERIFY(read_file(again) == read_file(dir.filePath("background.jpg")));
    }

    // Light-grey (175) and white text sits on dark areas; the black status line on a light band.
    void text_areas_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<bool>("dark");
        QTest::newRow("instruction column") << picture_rect(30, 25, 380, 470) << true;
        QTest::newRow("heading and version") << picture_rect(30, 25, 640, 110) << true;
        QTest::newRow("mode labels right of the button") << picture_rect(470, 402, 640, 468) << true;
        // the status line's text, descenders included, with a few rows to spare
        QTest::newRow("status band") << picture_rect(30, 490, 634, 512) << false;
    }

    void text_areas()
    {
        QFETCH(QRect, area);
        QFETCH(bool, dark);
        // One pixel decides: the brightest in a dark area, the darkest in a light one. With 89 as
        // the highest value allowed, grey text at 175 keeps at least 86 levels of distance.
        const Lightness l = lightness(picture, area);
        if (dark)
            QVERIFY2(l.max < 90, qPrintable(QStringLiteral("brightest %1").arg(l.max)));
        else
            QVERIFY2(l.min > 200, qPrintable(QStringLiteral("darkest %1").arg(l.min)));
    }

    // The dial and the TEST button stand out from the device body right under the
    // circles the layout paints at (424, 258) and (490, 258).
    void controls_under_markers_data()
    {
        QTest::addColumn<int>("x");
        QTest::addColumn<int>("y");
        QTest::newRow("centre dial") << 424 << 258;
        QTest::newRow("TEST button") << 490 << 258;
    }

    void controls_under_markers()
    {
        QFETCH(int, x);
        QFETCH(int, y);
        // Samples 7 x 7 pixels centred on the marker: for the dial at 424, columns 414 to 420 and
        // rows 255 to 261. The means are compared, so single odd pixels do not decide.
        const Lightness control = lightness(picture, QRect(picture_x(x) - 3, y - 3, 7, 7));
        // The device body is sampled straight below the control, in rows 288 to 294 for a marker
        // at row 258.
        const Lightness body = lightness(picture, QRect(picture_x(x) - 3, y + 30, 7, 7));
        const Lightness backdrop = lightness(picture, QRect(picture_x(200) - 3, y - 3, 7, 7));
        QVERIFY2(control.mean > body.mean + 40,
                 qPrintable(QStringLiteral("control %1, body %2").arg(control.mean).arg(body.mean)));
        QVERIFY2(body.mean > backdrop.mean + 10,
                 qPrintable(QStringLiteral("body %1, backdrop %2").arg(body.mean).arg(backdrop.mean)));
    }
};

// No window is opened, so a QCoreApplication is enough and the test needs no display.
QTEST_GUILESS_MAIN(tst_mkbackground)
#include "tst_mkbackground.moc"
