/*
 * Turns the layout's JSON text into plain records and fills in texts with values. A file name goes
 * through load_settings_file() to the GUI constructor, which hands each element of the two arrays
 * to a factory; mistyped numbers become 0 and missing arrays empty there, so a faulty layout
 * raises no error. layout_fault() is the strict counterpart: it parses the same text itself and
 * puts the first fault it meets into words. fill_in() needs none of the records and works on
 * whatever text it is given.
 */
#include "gui/settings.h"

#include "support/support_misc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTextDocument>

#include <algorithm>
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
    // Both int limits are exact as doubles, so the cast below sees only values strictly between
    // them: 12.9 gives 12, -12.9 gives -12, 1e10 the maximum.
    if (d >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (d <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(d);
}

QJsonArray array_member(const QJsonObject& object, const QString& key)
{
    return object.value(key).toArray(); // absent or not an array: empty
}

} // namespace

// No key is tested for presence: an absent one reads as an empty string or 0, which are the
// record's defaults anyway.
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

// Each key is tested first, because the defaults (-1, true) differ from what an absent key would
// read as. A key that is present with the wrong type does replace the default: a size given as a
// string becomes 0.
LabelData LabelData_factory(const QJsonObject& object)
{
    LabelData label;
    if (object.contains(QStringLiteral("id")))
        label.id = object.value(QStringLiteral("id")).toString();
    if (object.contains(QStringLiteral("position"))) {
        const QJsonValue position = object.value(QStringLiteral("position"));
        // The coordinates are taken one by one: a position with only x = 20 gives (20, -1).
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
        label.create = object.value(QStringLiteral("create")).toBool(); // only a JSON true counts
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
    // Tells a layout built from a text, even an empty one, from a default-constructed GUI.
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

// An entry with an empty text gives the same result as a missing id; only the warning tells them
// apart.
QString GUI::text(const QString& id) const
{
    const LabelData* l = label(id);
    return l ? l->text : QString();
}

QString fill_in(const QString& text, const QStringList& values)
{
    // A plain text keeps its words, spaces and line feeds as they are; only markup characters are escaped.
    const QString rich = Qt::mightBeRichText(text) ? text
                                                   : QStringLiteral("<span style=\"white-space:pre\">") +
                                                         text.toHtmlEscaped() + QStringLiteral("</span>");
    // One pass: a value that holds "%2" stays as it is.
    static const QRegularExpression placeholder(QStringLiteral("%(\\d{1,2})"));
    QString filled;
    // End of the last placeholder replaced; what follows it in rich has not been copied yet.
    int done = 0;
    auto it = placeholder.globalMatch(rich);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const int n = match.captured(1).toInt();
        // A number without a value stays in the text: done does not move, so the next copy
        // includes it. With two values, "%3 of %1" skips %3, then copies the six characters "%3 of
        // " before the first value.
        if (n < 1 || n > values.size())
            continue;
        filled += rich.mid(done, match.capturedStart() - done);
        filled += support_misc::visible_text(values.at(n - 1)).toHtmlEscaped();
        done = match.capturedEnd();
    }
    return filled + rich.mid(done);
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
    // The braces list only departures from the defaults: empty when both flags are true,
    // "not-white no-create" when both are false.
    return QStringLiteral("Label '%1': (%2,%3) {%4%5%6} font='%7':%8: '%9'")
        .arg(id, QString::number(position.x()), QString::number(position.y()),
             white ? QString() : QStringLiteral("not-white"), (!white && !create) ? QStringLiteral(" ") : QString(),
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

QString layout_fault(const QString& text, const QStringList& texts)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("does not parse (%1 at offset %2)").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("is not a JSON object");
    // Built only after the checks above, since the constructor would turn a broken text or a
    // top-level array into an empty layout without saying why.
    const GUI gui(text);
    QStringList needed{QStringLiteral("status_noDev")};
    needed << texts;
    // Searches the entries directly, as label() would log a warning for a missing id that is
    // reported here anyway.
    for (const QString& id : needed) {
        // The first entry is the one every lookup finds.
        auto entry = std::find_if(gui.labels.begin(), gui.labels.end(),
                                  [&id](const LabelData& label) { return label.id == id; });
        if (entry == gui.labels.end())
            return QStringLiteral("has no %1 entry").arg(id);
        // A later entry with the same id and a text does not help, since lookups stop at the
        // first.
        if (entry->text.isEmpty())
            return QStringLiteral("has an empty %1 text").arg(id);
    }
    return QString();
}

QString load_settings_file(const QString& name)
{
    return support_misc::load_text_file(support_misc::maybe_use_file_instead_of_resource(name));
}

// An unreadable file throws, but one that does not parse comes back as a valid layout without
// entries.
GUI make_GUI(const QString& name)
{
    return GUI(load_settings_file(name));
}

QDebug operator<<(QDebug debug, const CircleData& circle)
{
    // QDebug by default quotes a string and escapes its line feeds, so a label's text of several
    // lines stays on one line of the log.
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
    return support_misc::write_unquoted(debug, QString(gui));
}

} // namespace Settings
