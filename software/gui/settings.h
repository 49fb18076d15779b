#pragma once
#include "gui/background_picture.h"

#include "device/product_catalogue.h"

#include <QColor>
#include <QDebug>
#include <QJsonObject>
#include <QPoint>
#include <QString>
#include <QStringList>

#include <vector>

// The window's layout file read into plain records: label entries, marker circles, and the identity of the
// firmware the tool carries.
namespace Settings {

// One marker circle in layout pixels of the 665 x 517 window.
struct CircleData
{
    QString name; // only shown in diagnostics
    QPoint center{0, 0};
    int radius = 0;
    int pen_width = 0;
    QColor color; // invalid unless the file names one

    operator QString() const;
};

// One label entry. The defaults stay for every key the file leaves out.
struct LabelData
{
    QString id;
    QPoint position{-1, -1}; // applied only when both coordinates are above 0
    int size = -1;           // pixel size; only values above 0 take effect
    QString font;            // empty: the application font
    QString text;            // plain or rich text, possibly with %1 / %2
    bool create = true;
    bool white = true;

    operator QString() const;
};

struct GUI
{
    bool valid = false;
    std::vector<CircleData> circles;
    std::vector<LabelData> labels; // file order: the first match wins, widgets are made in this order

    GUI() = default;
    // Builds the layout from a JSON text; any text, even one that does not parse, gives a valid layout.
    explicit GUI(const QString& text);

    // The first entry with exactly this id (case-sensitive), or null after a warning. The pointer stays valid while
    // this record is neither changed nor destroyed.
    const LabelData* label(const QString& id) const;
    // A copy of that entry's text, or an empty one after the warning of label().
    QString text(const QString& id) const;

    operator QString() const;
};

// A layout text with its placeholders %1, %2, ... replaced in one pass by values that are data, never markup: what a
// unit says (its revision), or a name the tool picked for it. Each value's control characters are shown as \uXXXX
// (support_misc::visible_text) and its markup characters escaped; a plain text is made rich text first, so that a
// value can never turn it into markup. The result is rich text.
QString fill_in(const QString& text, const QStringList& values);

struct Settings
{
    GUI gui;
    QString desired_FW_name;
    Device::Type desired_FW_type = Device::Type::invalid;
    QString desired_FW_revision;
};

CircleData CircleData_factory(const QJsonObject& object);
LabelData LabelData_factory(const QJsonObject& object);

// Why text cannot be the window's layout: empty when it parses as a JSON object whose first entry of each id the
// window shows has a text: status_noDev (the status line, without which no window is made) and every id of `texts`
// (those the status line may show).
QString layout_fault(const QString& text, const QStringList& texts);

// The text of a layout file; throws the QString message of support_misc::load_text_file when it cannot be read.
QString load_settings_file(const QString& name);
GUI make_GUI(const QString& name);

QDebug operator<<(QDebug debug, const CircleData& circle);
QDebug operator<<(QDebug debug, const LabelData& label);
QDebug operator<<(QDebug debug, const GUI& gui);

} // namespace Settings
