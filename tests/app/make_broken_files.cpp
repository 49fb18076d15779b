// Writes the embedded layout file and background picture into a directory, one of them damaged:
//   make_broken_files layout|text|picture LAYOUT PICTURE OUT_DIR
// layout: the layout file cut off in its middle; text: the layout file without the status line's text
// "status_writing"; picture: the picture with a header that claims 65000 x 65000 pixels.
#include "broken_files.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

namespace {

QByteArray read_all(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool write_all(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return !bytes.isEmpty() && file.open(QIODevice::WriteOnly | QIODevice::Truncate) &&
           file.write(bytes) == bytes.size() && file.flush();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList args = application.arguments();
    const QStringList damages{QStringLiteral("layout"), QStringLiteral("text"), QStringLiteral("picture")};
    if (args.size() != 5 || !damages.contains(args[1])) {
        qWarning("usage: make_broken_files layout|text|picture LAYOUT PICTURE OUT_DIR");
        return 2;
    }
    QByteArray layout = read_all(args[2]);
    QByteArray picture = read_all(args[3]);
    if (args[1] == QLatin1String("layout")) {
        layout.truncate(layout.size() / 2);
    } else if (args[1] == QLatin1String("text")) {
        // The entry, from its opening brace to the one after its text's closing quote, and the line's end
        const int entry = layout.indexOf(R"({"id": "status_writing")");
        const int end = layout.indexOf("\"},", entry);
        if (entry < 0 || end < 0) {
            qWarning("make_broken_files: the layout has no status_writing entry");
            return 1;
        }
        layout.remove(entry, end + 3 - entry);
    } else {
        picture = broken_files::with_claimed_size(picture, 65000, 65000);
    }
    const QDir out(args[4]);
    if (!QDir().mkpath(out.path()) || !write_all(out.filePath("settings_GUI.json"), layout) ||
        !write_all(out.filePath("background.jpg"), picture)) {
        qWarning("make_broken_files: cannot write the files");
        return 1;
    }
    return 0;
}
