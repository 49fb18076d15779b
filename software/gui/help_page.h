#pragma once

#include <QString>
#include <QUrl>

#include <functional>

// The user's help page, help.html: what the tool does and what to do when the window tells of a problem. It is
// installed with the program and opened in the user's browser.
namespace help_page {

// The page as it lies relative to a program in exe_dir: the installed one (the documents below the prefix, or
// help\ beside the executable on Windows), else the build tree's. Empty when neither is there.
QString find(const QString& exe_dir);

// The page of this program, found from its executable's directory once; empty when it is not there.
QString path();
// Makes path() give page from now on (a test's own page, or an empty one for a program without it).
void use(const QString& page);

// The page at one of its sections (the id of an element in it); an empty URL when there is no page.
QUrl url(const QString& section);

// What opens a URL in the user's browser: QDesktopServices::openUrl, or what a test puts in its place.
using Opener = std::function<bool(const QUrl&)>;
void set_opener(Opener opener);

// Opens the page at section; false, logged, when there is no page or the desktop could not open it.
bool open(const QString& section);

} // namespace help_page
