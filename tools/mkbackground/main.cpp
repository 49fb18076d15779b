// mkbackground: paints the window's background picture of the unit.
//
// The window is 665 pixels wide and shows the 655-pixel picture stretched to fit, so
// everything here is placed in window coordinates and squeezed by wx(). Only shapes
// and gradients are painted, no text: the output must not depend on the fonts of the
// build machine (and text would need a window-system connection).

#include "gui/background_picture.h"

#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QTextStream>

#include <cmath>

namespace {

constexpr int picture_width = 655;
constexpr int picture_height = 517;
constexpr int window_width = Settings::layout_width;
constexpr int window_height = Settings::layout_height;
// A picture larger than the window at its largest is of no use to it, and one whose header claims far more
// (65000 x 65000) would take gigabytes to decode; the tool refuses both at start with the same rule.
constexpr int most_scale = Settings::most_window_scale;

qreal wx(qreal window_x)
{
    return window_x * picture_width / window_width;
}

QPointF at(qreal window_x, qreal y)
{
    return {wx(window_x), y};
}

QRectF box(qreal left, qreal top, qreal right, qreal bottom)
{
    return QRectF(at(left, top), at(right, bottom));
}

// Circles stay round in the window, so in the picture they are squeezed ellipses.
QRectF disc(qreal cx, qreal cy, qreal r)
{
    return QRectF(QPointF(wx(cx - r), cy - r), QPointF(wx(cx + r), cy + r));
}

void paint_backdrop(QPainter& p)
{
    QLinearGradient sky(0, 0, 0, picture_height);
    sky.setColorAt(0.0, QColor(0x22, 0x26, 0x2c));
    sky.setColorAt(1.0, QColor(0x13, 0x15, 0x18));
    p.fillRect(QRectF(0, 0, picture_width, picture_height), sky);

    // A faint glow behind the unit; weak enough that the label column stays dark.
    QRadialGradient glow(at(510, 262), 240);
    glow.setColorAt(0.0, QColor(0x3a, 0x40, 0x48, 150));
    glow.setColorAt(1.0, QColor(0x3a, 0x40, 0x48, 0));
    p.fillRect(QRectF(0, 0, picture_width, picture_height), glow);
}

void paint_body(QPainter& p)
{
    // Soft shadow on the "table".
    QRadialGradient shadow(at(512, 402), 130);
    shadow.setColorAt(0.0, QColor(0, 0, 0, 150));
    shadow.setColorAt(1.0, QColor(0, 0, 0, 0));
    p.save();
    p.translate(at(512, 402));
    p.scale(1.0, 0.12);
    p.translate(-at(512, 402));
    p.setPen(Qt::NoPen);
    p.setBrush(shadow);
    p.drawEllipse(at(512, 402), 140, 140);
    p.restore();

    const QRectF body = box(392, 122, 628, 396);
    QLinearGradient shell(body.topLeft(), body.bottomLeft());
    shell.setColorAt(0.0, QColor(0x55, 0x5b, 0x63));
    shell.setColorAt(0.5, QColor(0x43, 0x48, 0x4f));
    shell.setColorAt(1.0, QColor(0x32, 0x36, 0x3b));
    p.setPen(QPen(QColor(0x76, 0x7d, 0x86), 2.0));
    p.setBrush(shell);
    p.drawRoundedRect(body, 26, 26);

    // Inner edge highlight along the top.
    p.setPen(QPen(QColor(255, 255, 255, 40), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(body.adjusted(3, 3, -3, -3), 23, 23);
}

void paint_display(QPainter& p)
{
    const QRectF bezel = box(406, 138, 614, 228);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x0a, 0x0b, 0x0d));
    p.drawRoundedRect(bezel, 8, 8);

    const QRectF glass = bezel.adjusted(7, 7, -7, -7);
    QLinearGradient screen(glass.topLeft(), glass.bottomRight());
    screen.setColorAt(0.0, QColor(0x1a, 0x36, 0x4e));
    screen.setColorAt(1.0, QColor(0x0c, 0x1b, 0x29));
    p.setBrush(screen);
    p.drawRect(glass);

    // A few dim bars standing in for the unit's own screen.
    const QColor ink(0x5f, 0xa8, 0xd8, 170);
    p.setBrush(ink);
    p.drawRect(box(420, 152, 600, 154)); // header rule
    p.drawRect(box(578, 159, 596, 166)); // battery
    p.drawRect(box(596, 161, 598, 164));
    p.drawRect(box(420, 176, 540, 184));
    p.drawRect(box(420, 192, 505, 198));
    p.drawRect(box(420, 204, 560, 210));

    // Reflection across the upper half of the glass.
    QLinearGradient sheen(glass.topLeft(), QPointF(glass.left(), glass.center().y()));
    sheen.setColorAt(0.0, QColor(255, 255, 255, 28));
    sheen.setColorAt(1.0, QColor(255, 255, 255, 0));
    p.setBrush(sheen);
    p.drawRect(QRectF(glass.topLeft(), QPointF(glass.right(), glass.center().y())));
}

void paint_dial(QPainter& p, qreal cx, qreal cy)
{
    // Recess, knurled ring, and the push button in its middle.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1c, 0x1e, 0x21));
    p.drawEllipse(disc(cx, cy, 22));

    QRadialGradient ring(at(cx - 6, cy - 6), 30);
    ring.setColorAt(0.0, QColor(0xd4, 0xd8, 0xdc));
    ring.setColorAt(1.0, QColor(0x7a, 0x80, 0x87));
    p.setBrush(ring);
    p.drawEllipse(disc(cx, cy, 19));

    p.setPen(QPen(QColor(0x55, 0x5a, 0x60), 1.0));
    for (int i = 0; i < 40; ++i) {
        const qreal a = i * 2 * M_PI / 40;
        p.drawLine(at(cx + 15.5 * std::cos(a), cy + 15.5 * std::sin(a)),
                   at(cx + 19.0 * std::cos(a), cy + 19.0 * std::sin(a)));
    }

    QRadialGradient cap(at(cx - 3, cy - 3), 14);
    cap.setColorAt(0.0, QColor(0xe6, 0xe8, 0xea));
    cap.setColorAt(1.0, QColor(0x9c, 0xa2, 0xa8));
    p.setPen(QPen(QColor(0x60, 0x65, 0x6b), 1.0));
    p.setBrush(cap);
    p.drawEllipse(disc(cx, cy, 10));
}

void paint_test_button(QPainter& p, qreal cx, qreal cy)
{
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1c, 0x1e, 0x21));
    p.drawEllipse(disc(cx, cy, 11));

    QRadialGradient face(at(cx - 2, cy - 3), 12);
    face.setColorAt(0.0, QColor(0xb9, 0xbe, 0xc3));
    face.setColorAt(1.0, QColor(0x6e, 0x74, 0x7a));
    p.setPen(QPen(QColor(0x8d, 0x93, 0x99), 1.0));
    p.setBrush(face);
    p.drawEllipse(disc(cx, cy, 8));
}

void paint_details(QPainter& p)
{
    // Status LED.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x1c, 0x1e, 0x21));
    p.drawEllipse(disc(596, 258, 4.5));
    p.setBrush(QColor(0x3c, 0xb0, 0x5a));
    p.drawEllipse(disc(596, 258, 2.5));

    // Speaker grille.
    p.setBrush(QColor(0x24, 0x27, 0x2b));
    for (int row = 0; row < 5; ++row) {
        for (int col = 0; col < 12; ++col)
            p.drawEllipse(disc(450 + col * 11 + (row % 2) * 5.5, 306 + row * 11, 2.2));
    }

    // USB Type-C socket in the lower edge.
    p.setPen(QPen(QColor(0x8a, 0x90, 0x96), 1.0));
    p.setBrush(QColor(0x0e, 0x0f, 0x11));
    p.drawRoundedRect(box(496, 380, 526, 388), 3.5, 3.5);
}

void paint_status_band(QPainter& p)
{
    // The status line is black text on this band. The label at y 483 is two of the window font's lines high and
    // centres its one line of 9 pt text, so the text sits in about rows 496 to 508, descenders included; the band
    // keeps a few rows clear below them and stays off the window's lower edge.
    p.setPen(QPen(QColor(0xc4, 0xc8, 0xcc), 1.0));
    p.setBrush(QColor(0xe6, 0xe8, 0xeb));
    p.drawRoundedRect(box(25, 481, 640, 515), 6, 6);
}

QImage paint_background()
{
    QImage image(picture_width, picture_height, QImage::Format_RGB32);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    paint_backdrop(p);
    paint_body(p);
    paint_display(p);
    paint_dial(p, 424, 258);
    paint_test_button(p, 490, 258);
    paint_details(p);
    paint_status_band(p);
    p.end();
    return image;
}

int usage()
{
    QTextStream(stderr) << "usage: mkbackground OUT.jpg        paint the picture (the format follows the suffix)\n"
                           "       mkbackground --check IN.jpg check a picture for the window: a JPEG at most "
                        << most_scale * window_width << " x " << most_scale * window_height << " pixels\n";
    return 2;
}

} // namespace

int main(int argc, char* argv[])
{
    // Painting shapes into a QImage needs no window system, so no platform plugin is
    // loaded: the generator runs headless during the build.
    QCoreApplication app(argc, argv);

    const QStringList args = app.arguments();
    if (args.size() == 3 && args.at(1) == QLatin1String("--check")) {
        const QString fault = Settings::background_fault(args.at(2));
        if (fault.isEmpty())
            return 0;
        QTextStream(stderr) << "mkbackground: the background picture " << args.at(2) << ' ' << fault << '\n';
        return 1;
    }
    if (args.size() != 2 || args.at(1).startsWith('-'))
        return usage();
    QImageWriter writer(args.at(1));
    writer.setQuality(92);
    if (!writer.write(paint_background())) {
        QTextStream(stderr) << "mkbackground: cannot write " << args.at(1) << ": " << writer.errorString() << '\n';
        return 1;
    }
    return 0;
}
