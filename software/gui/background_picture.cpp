/*
 * Tests a picture file in order of cost: format and size from the header, then the last two bytes,
 * then a full decode. The first fault found is returned as the rest of a sentence that the caller
 * begins with the file.
 */
#include "gui/background_picture.h"

#include <QByteArray>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QSize>

namespace Settings {

QString background_fault(const QString& path)
{
    // 4 x 665 by 4 x 517, so at most 2660 x 2068 pixels.
    const QSize most(most_window_scale * layout_width, most_window_scale * layout_height);
    QImageReader reader(path);
    // The content decides, so a PNG named .jpg is reported as PNG.
    reader.setDecideFormatFromContent(true);
    const QSize size = reader.size();
    if (!reader.canRead() || !size.isValid())
        return QStringLiteral("is not a picture (%1)").arg(reader.errorString());
    if (reader.format() != "jpeg")
        return QStringLiteral("is a %1 picture, not a JPEG one").arg(QString::fromLatin1(reader.format()));
    if (size.width() > most.width() || size.height() > most.height())
        return QStringLiteral("is %1 x %2 pixels, larger than the window needs (at most %3 x %4)")
            .arg(size.width())
            .arg(size.height())
            .arg(most.width())
            .arg(most.height());
    // libjpeg fills a picture cut short with grey and only warns; its end marker tells.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(file.size() - 2) || file.read(2) != QByteArray("\xFF\xD9", 2))
        return QStringLiteral("is cut short (it lacks the JPEG end marker)");
    if (reader.read().isNull())
        return QStringLiteral("does not decode (%1)").arg(reader.errorString());
    return QString();
}

} // namespace Settings
