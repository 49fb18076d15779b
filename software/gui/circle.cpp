/*
 * Draws a ring in a fixed square widget of twice the radius. Callers think in centres while Qt
 * places widgets by their top left corner; place() converts, and both setup() and setCenter() go
 * through it.
 */
#include "gui/circle.h"

#include <QPainter>
#include <QPen>

Circle::Circle(Data data_, QWidget* parent)
    : QWidget(parent)
    , center(data_.center)
    , radius(data_.radius)
    , pen_width(data_.pen_width)
    , color(data_.color)
{
    setup();
}

void Circle::setup()
{
    setBackgroundRole(QPalette::Base);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setFixedSize(2 * radius, 2 * radius);
    place();
}

void Circle::setCenter(QPoint p)
{
    center = p;
    place();
}

void Circle::place()
{
    move(center.x() - radius, center.y() - radius);
}

void Circle::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.setPen(QPen(QBrush(color), static_cast<qreal>(pen_width), Qt::SolidLine, Qt::SquareCap, Qt::BevelJoin));
    // The pen straddles the ellipse's outline, so the outline runs half a pen inside the border.
    const int half = pen_width / 2;
    // With radius 20 and pen 6, half is 3 and inner 17: the outline runs from 3 to 37, and the
    // stroke fills 0 to 40 without being clipped.
    const int inner = radius - half;
    painter.drawEllipse(QRect(radius - inner, radius - inner, 2 * inner, 2 * inner));
}

void add_circles(const std::vector<Settings::CircleData>& circles, QWidget* parent)
{
    std::vector<Circle::Data> data;
    data.reserve(circles.size());
    for (const Settings::CircleData& c : circles)
        data.push_back(Circle::Data{c.center, c.radius, c.pen_width, c.color});
    add_circles(data, parent);
}

void add_circles(const std::vector<Circle::Data>& circles, QWidget* parent)
{
    // The parent owns each circle and deletes it.
    for (const Circle::Data& d : circles)
        (new Circle(d, parent))->show();
}
