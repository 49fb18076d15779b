/*
 * Registers the embedded font files with Qt and makes their family the application font.
 * setup_fonts() drives the sequence; when no family name comes back it warns and leaves the
 * application font as it was.
 */
#include "gui/fonts.h"

#include <QApplication>
#include <QDebug>
#include <QFont>
#include <QFontDatabase>
#include <QStringList>

namespace support {

QString quorvel_font_name;

QString load_font(const QString& path)
{
    const int id = QFontDatabase::addApplicationFont(path);
    if (id < 0)
        qWarning() << "Unable to load font from " << path;
    // After a failed load the list is empty, and value(0) then gives an empty string where
    // indexing would be out of range.
    return QFontDatabase::applicationFontFamilies(id).value(0);
}

QString load_quorvel_fonts()
{
    static bool attempted = false;
    if (!attempted) {
        // Set before loading, so a failed attempt is not repeated either.
        attempted = true;
        quorvel_font_name = load_font(QStringLiteral(":resources/QuorvelSans-Regular.otf"));
        // The bold face joins the same family; its name adds nothing.
        load_font(QStringLiteral(":resources/QuorvelSans-Bold.otf"));
    }
    return quorvel_font_name;
}

void set_default_font(const QString& family)
{
    if (family.isEmpty())
        return;
    QApplication::setFont(QFont(family, 11, -1, false));
}

void setup_fonts()
{
    quorvel_font_name = load_quorvel_fonts();
    if (quorvel_font_name.isEmpty()) {
        qWarning() << "Unable to load/set the Quorvel font as default";
        return;
    }
    set_default_font(quorvel_font_name);
    qInfo() << "Load/set default font:" << quorvel_font_name;
}

} // namespace support
