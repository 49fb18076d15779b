/*
 * Looks for the help page on disk, remembers the answer for the process and passes its URL to a
 * replaceable opener. The remembered page and the opener are plain statics, so calls that change
 * them must not overlap others from another thread.
 */
#include "gui/help_page.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>

#include <optional>
#include <utility>

#if !defined(QUORVEL_HELP_INSTALLED_PAGE) || !defined(QUORVEL_HELP_BUILD_PAGE)
#error "QUORVEL_HELP_INSTALLED_PAGE and QUORVEL_HELP_BUILD_PAGE must name the help page"
#endif

namespace help_page {

namespace {

// Unset means not looked for yet; an empty string is an answer too, no page, and stops path() from
// searching again.
std::optional<QString>& chosen()
{
    static std::optional<QString> page;
    return page;
}

Opener& opener()
{
    static Opener open_url = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return open_url;
}

} // namespace

QString find(const QString& exe_dir)
{
    const QDir own(exe_dir);
    for (const char* relative : {QUORVEL_HELP_INSTALLED_PAGE, QUORVEL_HELP_BUILD_PAGE}) {
        const QString page = QDir::cleanPath(own.filePath(QString::fromUtf8(relative)));
        if (QFileInfo(page).isFile())
            return page;
    }
    return QString();
}

QString path()
{
    // The first search needs the application object for its directory; a use() before it skips
    // both search and log line.
    if (!chosen()) {
        chosen() = find(QCoreApplication::applicationDirPath());
        if (chosen()->isEmpty())
            qWarning() << "The help page is not installed beside the program: the window links to nothing";
        else
            qInfo() << "Help page:" << *chosen();
    }
    return *chosen();
}

void use(const QString& page)
{
    chosen() = page;
}

QUrl url(const QString& section)
{
    const QString page = path();
    if (page.isEmpty())
        return QUrl();
    // fromLocalFile() keeps a '#' in the file's path from being read as the start of the fragment.
    QUrl url = QUrl::fromLocalFile(page);
    if (!section.isEmpty())
        url.setFragment(section);
    return url;
}

void set_opener(Opener open_url)
{
    opener() = std::move(open_url);
}

bool open(const QString& section)
{
    const QUrl page = url(section);
    if (page.isEmpty()) {
        qWarning() << "There is no help page to open";
        return false;
    }
    qInfo() << "Opening the help page" << page.toString();
    if (!opener()(page)) {
        qWarning() << "The desktop could not open" << page.toString();
        return false;
    }
    return true;
}

} // namespace help_page
