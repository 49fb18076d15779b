/*
 * Checks a circle widget's placement, its painting and its creation from layout records. The
 * geometry tests expect a square of side twice the radius around the centre, in the parent's
 * coordinates. The painting tests render a parentless widget into an image and probe single
 * pixels, where alpha tells ring from empty space. The last test hands records to add_circles and
 * finds the resulting widgets through their parent.
 */
#include "gui/circle.h"

#include <QImage>
#include <QtTest>

Q_DECLARE_METATYPE(QRect)

namespace {

// Paints only the circle itself onto a transparent image, as it lies over the background.
QImage painted(Circle& circle)
{
    QImage image(circle.size(), QImage::Format_ARGB32);
    // A new QImage holds uninitialised pixels, so the alpha 0 checks depend on this fill.
    image.fill(Qt::transparent);
    // Empty flags drop the default DrawWindowBackground, which could paint behind the ring and
    // hide its clear corners and hollow middle.
    circle.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    return image;
}

} // namespace

class TestCircle : public QObject
{
    Q_OBJECT
private slots:
    void geometry_data();
    void geometry();
    void set_center_moves_the_widget();
    void full_width_ring_is_a_disc();
    void thin_ring_is_hollow();
    void add_circles_from_layout_records();
};

void TestCircle::geometry_data()
{
    QTest::addColumn<QPoint>("center");
    QTest::addColumn<int>("radius");
    QTest::addColumn<QRect>("rect");
    // Left is 490 - 15 = 475, top is 258 - 15 = 243, and each side is 2 * 15 = 30.
    QTest::newRow("shipped on button") << QPoint(490, 258) << 15 << QRect(475, 243, 30, 30);
    QTest::newRow("shipped select button") << QPoint(424, 258) << 13 << QRect(411, 245, 26, 26);
    QTest::newRow("radius 0") << QPoint(10, 20) << 0 << QRect(10, 20, 0, 0);
    // The position may go negative (3 - 10 = -7); the rectangle is not clipped to the parent.
    QTest::newRow("partly outside the parent") << QPoint(3, 4) << 10 << QRect(-7, -6, 20, 20);
}

void TestCircle::geometry()
{
    QFETCH(QPoint, center);
    QFETCH(int, radius);
    QWidget parent;
    Circle circle(Circle::Data{center, radius, radius, QColor(0xff, 0x40, 0x40, 0x60)}, &parent);
    QTEST(circle.geometry(), "rect");
    QCOMPARE(circle.sizePolicy().horizontalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(circle.sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
    QCOMPARE(circle.backgroundRole(), QPalette::Base);
}

void TestCircle::set_center_moves_the_widget()
{
    QWidget parent;
    Circle circle(Circle::Data{QPoint(50, 50), 5, 2, Qt::red}, &parent);
    circle.setCenter(QPoint(100, 30));
    QCOMPARE(circle.center, QPoint(100, 30));
    QCOMPARE(circle.geometry(), QRect(95, 25, 10, 10));
    // Writing the field is followed by setup() before the geometry is compared: 100 - 8 = 92, 30 -
    // 8 = 22, side 16.
    circle.radius = 8;
    circle.setup();
    QCOMPARE(circle.geometry(), QRect(92, 22, 16, 16));
}

void TestCircle::full_width_ring_is_a_disc()
{
    Circle circle(Circle::Data{QPoint(15, 15), 15, 15, QColor(0xff, 0x40, 0x40, 0x60)}, nullptr);
    const QImage image = painted(circle);
    // The ring closes into a disc of the translucent red; only the antialiased pinhole at the very centre is lighter
    const QColor middle = QColor::fromRgba(image.pixel(15, 11));
    // Alpha equals the pen's own only where the translucent colour was laid down once; overlapping
    // strokes would raise it.
    QCOMPARE(middle.alpha(), 0x60);
    QVERIFY(middle.red() > 0xf0 && middle.green() < 0x50 && middle.blue() < 0x50);
    QCOMPARE(QColor::fromRgba(image.pixel(19, 15)).alpha(), 0x60);
    QCOMPARE(QColor::fromRgba(image.pixel(15, 1)).alpha(), 0x60); // reaches the border
    QCOMPARE(QColor::fromRgba(image.pixel(0, 0)).alpha(), 0);     // corners stay clear
    QCOMPARE(QColor::fromRgba(image.pixel(29, 29)).alpha(), 0);
}

void TestCircle::thin_ring_is_hollow()
{
    Circle circle(Circle::Data{QPoint(20, 20), 20, 4, QColor(0, 0, 255)}, nullptr);
    const QImage image = painted(circle);
    QCOMPARE(QColor::fromRgba(image.pixel(20, 20)).alpha(), 0);
    // Radius 20 with pen 4 leaves a band from 16 to 20 around the middle; this pixel and the next
    // lie about 18.5 out.
    QCOMPARE(QColor::fromRgba(image.pixel(20, 1)), QColor(0, 0, 255));
    QCOMPARE(QColor::fromRgba(image.pixel(38, 20)), QColor(0, 0, 255));
}

void TestCircle::add_circles_from_layout_records()
{
    // Children made after their parent is shown stay hidden unless shown themselves
    QWidget parent;
    parent.show();
    // Declared after the parent, so it is destroyed first and the parent never deletes a stack
    // object.
    Circle hidden(Circle::Data{QPoint(5, 5), 5, 5, Qt::red}, &parent);
    QVERIFY(!hidden.isVisible());
    Settings::CircleData a;
    a.name = QStringLiteral("a");
    a.center = QPoint(490, 258);
    a.radius = 15;
    a.pen_width = 15;
    a.color = QColor(1, 2, 3, 4);
    Settings::CircleData b = a;
    b.center = QPoint(424, 258);
    b.radius = 13;
    b.pen_width = 5;
    add_circles(std::vector<Settings::CircleData>{a, b}, &parent);

    QList<Circle*> circles = parent.findChildren<Circle*>();
    // findChildren also returns the hidden circle made above; the rest follow in the order of
    // their records.
    circles.removeAll(&hidden);
    QCOMPARE(circles.size(), 2);
    QCOMPARE(circles[0]->geometry(), QRect(475, 243, 30, 30));
    QCOMPARE(circles[1]->geometry(), QRect(411, 245, 26, 26));
    QCOMPARE(circles[1]->pen_width, 5);
    QCOMPARE(circles[0]->color, QColor(1, 2, 3, 4));
    QVERIFY(circles[0]->isVisible());
    QVERIFY(circles[1]->isVisible());
}

QTEST_MAIN(TestCircle)
#include "tst_circle.moc"
