#pragma once

#include <QLabel>
#include <QString>

// The point and pixel sizes ("font-size:9pt") of a rich text multiplied by factor; any other text is returned as it
// is. A window scaled down to fit a small screen makes its texts smaller by the same factor as its geometry.
QString scaled_font_sizes(const QString& text, double factor);

// The status line: the label that tells the user what the tool sees and what to do next.
//
// Its texts, written for a window at the screen's own scale, are shown with their sizes times font_scale; text()
// gives them back as they were set. Assistive technology sees it as the window's status bar, named by its text as
// it reads, and is told of each change of text.
class StatusLine : public QLabel
{
    Q_OBJECT
public:
    StatusLine(const QString& text, double font_scale, QWidget* parent);

    void setText(const QString& text);
    QString text() const { return unscaled; }
    // The text without its markup, as it is read out and logged.
    QString plainText() const;

    const double font_scale;

private:
    QString unscaled;
};
