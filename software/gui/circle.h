#pragma once

#include "gui/settings.h"

#include <QColor>
#include <QPoint>
#include <QWidget>

#include <vector>

class QPaintEvent;

// A translucent ring over the background picture that points at a button of the unit. A ring as wide as its
// radius looks like a filled disc.
class Circle : public QWidget
{
    Q_OBJECT
public:
    struct Data
    {
        QPoint center; // in the parent's coordinates
        int radius = 0;
        int pen_width = 0;
        QColor color;
    };

    // Places the widget around the centre; the caller shows it.
    Circle(Data data_, QWidget* parent);

    void setup();
    void setCenter(QPoint p);

    QPoint center;
    int radius = 0;
    int pen_width = 0;
    QColor color;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void place();
};

// One shown circle per record, in order, as children of parent.
void add_circles(const std::vector<Settings::CircleData>& circles, QWidget* parent);
void add_circles(const std::vector<Circle::Data>& circles, QWidget* parent);
