#include "gui/settings.h"

#include "support/support_misc.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QTextDocument>

#include <cmath>
#include <limits>
#include <utility>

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
    return object.value(key).toArray(); // absent or not an array: empty
}

} // namespace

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
    valid = true;
}

const LabelData* GUI::find(const QString& id) const
{
    for (const LabelData& l : labels) {
        if (l.id == id)
            return &l;
    }
    return nullptr;
}

const LabelData* GUI::label(const QString& id) const
{
    const LabelData* l = find(id);
    if (!l)
        qWarning() << "No matching label with id" << id << "found";
    return l;
}

QString GUI::text(const QString& id) const
{
    if (const LabelData* l = find(id))
        return l->text;
    const QString fallback = default_text(id);
    if (fallback.isNull()) {
        label(id); // for its warning
        return QString();
    }
    qDebug() << "Layout has no text" << id << "- using the built-in one";
    return fallback;
}

namespace {

// Texts added after layout files were already in use: an older file without them keeps working. In the order of the
// shipped file.
const std::vector<std::pair<QString, QString>>& built_in_texts()
{
    static const std::vector<std::pair<QString, QString>> texts{
        {QStringLiteral("status_finishingWrite"),
         QStringLiteral("Finishing the firmware write. Do not unplug the unit.")},
        {QStringLiteral("status_stopped"), QStringLiteral("Stopped. Close the window and start the tool again.")},
        {QStringLiteral("status_otherProduct"), QStringLiteral("This unit is a %1. This tool upgrades %2 units only.")},
        {QStringLiteral("status_blankOTP"),
         QStringLiteral("This unit has no product identity and cannot be upgraded with this tool.")},
        {QStringLiteral("status_writeFailed"),
         QStringLiteral("The firmware write failed. Reconnect the unit in DFU mode and try again.")},
        {QStringLiteral("status_verifyDiffers"),
         QStringLiteral("The firmware in the unit does not match. Click to write it again.")},
        {QStringLiteral("status_restarting"), QStringLiteral("Restarting the unit...")},
        {QStringLiteral("status_accessDenied"),
         QStringLiteral("Cannot open the unit. If no other program uses it, this computer may not allow it: see "
                        "Troubleshooting.")},
        {QStringLiteral("status_openFails"),
         QStringLiteral("A unit is connected, but opening it fails. Connect it again; the log (Ctrl+L) says more.")},
        {QStringLiteral("status_noDriver"),
         QStringLiteral("The unit has no USB driver. Bind WinUSB to it: see Troubleshooting.")},
        {QStringLiteral("status_severalUnits"), QStringLiteral("Several units are connected. Connect only one.")},
        {QStringLiteral("status_helperFails"),
         QStringLiteral("The tool cannot run its USB helper. See the log (Ctrl+L).")},
        {QStringLiteral("status_unsafeTmp"),
         QStringLiteral(
             "The temporary directory is not safe from other users, so the tool runs nothing. See the log (Ctrl+L).")},
        {QStringLiteral("status_filesFailed"),
         QStringLiteral("The tool could not prepare its files in the temporary directory. See the log (Ctrl+L).")},
        {QStringLiteral("status_noexecTmp"), QStringLiteral("The temporary directory does not allow running programs. "
                                                            "Start the tool with TMPDIR set to one that does.")},
        {QStringLiteral("status_readProtected"),
         QStringLiteral("This unit is read-protected and cannot be upgraded with this tool.")},
        {QStringLiteral("status_busy"),
         QStringLiteral(
             "The unit is in use by another program. Close that program; the tool carries on when the unit is free.")},
        {QStringLiteral("status_writing"), QStringLiteral("Writing the firmware. Do not unplug the unit.")},
        {QStringLiteral("status_notWritten"),
         QStringLiteral(
             "The unit was disconnected before the write: nothing was written. Connect it and click again.")},
        {QStringLiteral("status_newerRevision"),
         QStringLiteral("This unit runs %1, newer than the %2 this tool carries. Click to install %2 anyway.")},
        {QStringLiteral("status_otherRevision"),
         QStringLiteral("This unit runs %1, not the %2 this tool carries. Click to install %2.")},
        {QStringLiteral("status_unknownProduct"),
         QStringLiteral("This unit is not an %1: its product type is unknown. Disconnect it.")},
        {QStringLiteral("status_noSerial"),
         QStringLiteral("This unit has no serial number, so it is not in DFU mode. Redo steps 1 to 3.")},
        {QStringLiteral("status_notAnswering"),
         QStringLiteral("The unit does not answer. Unplug it, put it in DFU mode again and reconnect it.")},
        {QStringLiteral("status_writeSlow"),
         QStringLiteral("The write is taking longer than it should. Do not unplug the unit.")},
        {QStringLiteral("status_unidentifiedUnit"), QStringLiteral("Connected to a unit without product identity.")},
        {QStringLiteral("status_notReadBack"),
         QStringLiteral(
             "The unit could not be read back: its firmware is not checked. Reconnect it, or click to write it "
             "again.")},
        {QStringLiteral("status_severalAfterWrite"),
         QStringLiteral("The write ended, but several units are connected: the written one is not checked yet. Connect "
                        "only it.")},
    };
    return texts;
}

} // namespace

QString default_text(const QString& id)
{
    for (const auto& [text_id, text] : built_in_texts()) {
        // Styled as the status texts of the shipped layout.
        if (text_id == id)
            return QStringLiteral("<span style=\"color:#000000; font-size:9pt\">\n") + text + QStringLiteral("</span>");
    }
    return QString();
}

QStringList default_text_ids()
{
    QStringList ids;
    for (const auto& entry : built_in_texts())
        ids << entry.first;
    return ids;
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
    int done = 0;
    auto it = placeholder.globalMatch(rich);
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        const int n = match.captured(1).toInt();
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

QString layout_fault(const QString& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &error);
    if (error.error != QJsonParseError::NoError)
        return QStringLiteral("does not parse (%1 at offset %2)").arg(error.errorString()).arg(error.offset);
    if (!document.isObject())
        return QStringLiteral("is not a JSON object");
    const GUI gui(text);
    for (const LabelData& label : gui.labels) {
        if (label.id == QLatin1String("status_noDev"))
            return label.text.isEmpty() ? QStringLiteral("has an empty status_noDev text") : QString();
    }
    return QStringLiteral("has no status_noDev entry");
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
    return support_misc::write_unquoted(debug, QString(gui));
}

} // namespace Settings
