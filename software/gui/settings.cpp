#include "gui/settings.h"

#include "dfu/support_misc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <cmath>
#include <limits>

namespace Settings {

namespace {

// Numbers become integers by truncation; a non-number counts as 0. Values beyond the int range are clamped, since
// converting them would be undefined.
int to_int(const QJsonValue& value)
{
    if (!value.isDouble())
        return 0;
    const double d = std::trunc(value.toDouble());
    if (d >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (d <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

QJsonArray array_member(const QJsonObject& object, const QString& key)
{
    return object.value(key).toArray();  // absent or not an array: empty
}

}  // namespace

CircleData CircleData_factory(const QJsonObject& object)
{
    CircleData circle;
    circle.name = object.value(QStringLiteral("name")).toString();
    const QJsonObject center = object.value(QStringLiteral("center")).toObject();
    circle.center = QPoint(to_int(center.value(QStringLiteral("x"))), to_int(center.value(QStringLiteral("y"))));
    circle.radius = to_int(object.value(QStringLiteral("radius")));
    circle.pen_width = to_int(object.value(QStringLiteral("pen_width")));
    const QString color = object.value(QStringLiteral("color")).toString();
    if (QColor::isValidColor(color))
        circle.color.setNamedColor(color);
    return circle;
}

LabelData LabelData_factory(const QJsonObject& object)
{
    LabelData label;
    if (object.contains(QStringLiteral("id")))
        label.id = object.value(QStringLiteral("id")).toString();
    if (object.contains(QStringLiteral("position"))) {
        const QJsonValue position = object.value(QStringLiteral("position"));
        if (position.isObject()) {
            const QJsonObject p = position.toObject();
            if (p.contains(QStringLiteral("x")))
                label.position.setX(to_int(p.value(QStringLiteral("x"))));
            if (p.contains(QStringLiteral("y")))
                label.position.setY(to_int(p.value(QStringLiteral("y"))));
        }
    }
    if (object.contains(QStringLiteral("size")))
        label.size = to_int(object.value(QStringLiteral("size")));
    if (object.contains(QStringLiteral("font")))
        label.font = object.value(QStringLiteral("font")).toString();
    if (object.contains(QStringLiteral("create")))
        label.create = object.value(QStringLiteral("create")).toBool();  // only a JSON true counts
    if (object.contains(QStringLiteral("white")))
        label.white = object.value(QStringLiteral("white")).toBool();
    if (object.contains(QStringLiteral("text")))
        label.text = object.value(QStringLiteral("text")).toString();
    return label;
}

GUI::GUI(const QString& text)
{
    // Qt's parser keeps raw line feeds inside strings, which the shipped file relies on. A parse error leaves an
    // empty document and therefore an empty layout.
    const QJsonObject top = QJsonDocument::fromJson(text.toUtf8()).object();
    for (const QJsonValue element : array_member(top, QStringLiteral("circles")))
        circles.push_back(CircleData_factory(element.toObject()));
    for (const QJsonValue element : array_member(top, QStringLiteral("labels")))
        labels.push_back(LabelData_factory(element.toObject()));
    valid = true;
}

const LabelData* GUI::label(const QString& id) const
{
    for (const LabelData& l : labels) {
        if (l.id == id)
            return &l;
    }
    qWarning() << "No matching label with id" << id << "found";
    return nullptr;
}

QString GUI::text(const QString& id) const
{
    const LabelData* l = label(id);
    return l ? l->text : QString();
}

CircleData::operator QString() const
{
    // One substitution pass, so a name holding "%2" stays as it is.
    return QStringLiteral("Circle '%1': (%2,%3), r=%4, w=%5, color=%6")
        .arg(name, QString::number(center.x()), QString::number(center.y()), QString::number(radius),
             QString::number(pen_width), color.name(QColor::HexArgb));
}

LabelData::operator QString() const
{
    return QStringLiteral("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id, QString::number(position.x()), QString::number(position.y()),
             white ? QString() : QStringLiteral("not-white"),
             (!white && !create) ? QStringLiteral(" ") : QString(),
             create ? QString() : QStringLiteral("no-create"), font, QString::number(size), text);
}

GUI::operator QString() const
{
    QString out = QStringLiteral("GUI settings:\n");
    if (!valid)
        return out + QStringLiteral("\tInvalid\n");
    for (const CircleData& c : circles)
        out += QLatin1Char('\t') + QString(c) + QLatin1Char('\n');
    for (const LabelData& l : labels)
        out += QLatin1Char('\t') + QString(l) + QLatin1Char('\n');
    return out;
}

QString load_settings_file(const QString& name)
{
    return support_misc::load_text_file(support_misc::maybe_use_file_instead_of_resource(name));
}

GUI make_GUI(const QString& name)
{
    return GUI(load_settings_file(name));
}

QDebug operator<<(QDebug debug, const CircleData& circle)
{
    debug << QString(circle);
    return debug;
}

QDebug operator<<(QDebug debug, const LabelData& label)
{
    debug << QString(label);
    return debug;
}

QDebug operator<<(QDebug debug, const GUI& gui)
{
    QDebugStateSaver saver(debug);
    debug.noquote() << QString(gui);
    return debug;
}

}  // namespace Settings
