#pragma once

#include <QString>
#include <QWidget>

class QLabel;

// The point and pixel sizes ("font-size:9pt") of a rich text multiplied by factor; any other text is returned as it
// is. A window scaled down to fit a small screen makes its texts smaller by the same factor as its geometry.
QString scaled_font_sizes(const QString& text, double factor);

// The status line: the line that tells the user what the tool sees and what to do next.
//
// Its texts, written for a window at the screen's own scale, are shown with their sizes times font_scale; text()
// gives them back as they were set. Assistive technology sees it as the window's status bar, named by its text as
// it reads, and is told of each change of text. A text that says "see Troubleshooting" links that word to the help
// page, at the section that tells of the text's case: a click, or Tab and Enter, opens it in the browser.
//
// The label that draws the text is its own: the text reaches it only through setText(), with its scaling, its link
// and its announcement. The line's font and style sheet are the label's.
class StatusLine : public QWidget
{
    Q_OBJECT
public:
    StatusLine(const QString& text, double font_scale, QWidget* parent);

    // help_section: the id of the help page's section the text's "see Troubleshooting" leads to; empty for none.
    void setText(const QString& text, const QString& help_section = QString());
    QString text() const { return unscaled; }
    // What the label draws: the text with its sizes scaled and its link, as markup.
    QString shownText() const;
    // The section the shown text links to; empty when it links to none (no such words, or no help page).
    QString helpSection() const { return linked_section; }
    // The text without its markup, as it is read out and logged.
    QString plainText() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    const double font_scale;

protected:
    void changeEvent(QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* label = nullptr;
    QString unscaled;
    QString linked_section;
};

// text with its words "see Troubleshooting" (in any letter case) made a link to href, as rich text; the text as it
// is when it has no such words.
QString with_help_link(const QString& text, const QString& href);
