#include "gui/status_line.h"

#include "gui/help_page.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QEvent>
#include <QLabel>
#include <QRegularExpression>
#include <QTextDocument>
#include <QTextDocumentFragment>

namespace {

// What assistive technology reads of the status line: a status bar whose name is the text it shows, as for Qt's own
// status bar.
class StatusLineAccessible : public QAccessibleWidget
{
public:
    explicit StatusLineAccessible(StatusLine* line)
        : QAccessibleWidget(line, QAccessible::StatusBar)
    { }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return static_cast<const StatusLine*>(widget())->plainText();
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.readOnly = true;
        return s;
    }

    // One object that reads its text: the label that draws it is not read out again.
    int childCount() const override { return 0; }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
};

QAccessibleInterface* status_line_accessible(const QString& class_name, QObject* object)
{
    // Qt also asks with the names of base classes, so a subclass matches here too; null passes the
    // object on to other factories.
    if (class_name == QLatin1String("StatusLine"))
        return new StatusLineAccessible(static_cast<StatusLine*>(object));
    return nullptr;
}

} // namespace

QString scaled_font_sizes(const QString& text, double factor)
{
    if (factor == 1.0 || !Qt::mightBeRichText(text))
        return text;
    static const QRegularExpression size(QStringLiteral("(font-size\\s*:\\s*)([0-9]+(?:\\.[0-9]+)?)(\\s*(?:pt|px))"));
    QString scaled;
    int done = 0;
    QRegularExpressionMatchIterator it = size.globalMatch(text);
    while (it.hasNext()) {
        const QRegularExpressionMatch m = it.next();
        // Copies up to the number and resumes right after it, so the unit travels with the next
        // piece: "font-size:9pt" times 0.75 becomes "font-size:6.75pt".
        scaled += text.midRef(done, m.capturedStart(2) - done);
        scaled += QString::number(m.captured(2).toDouble() * factor, 'f', 2);
        done = m.capturedEnd(2);
    }
    scaled += text.midRef(done);
    return scaled;
}

QString with_help_link(const QString& text, const QString& href)
{
    static const QRegularExpression words(QStringLiteral("\\b(see\\s+)(Troubleshooting)\\b"),
                                          QRegularExpression::CaseInsensitiveOption);
    const bool rich = Qt::mightBeRichText(text);
    const QString markup = rich ? text : text.toHtmlEscaped();
    const QRegularExpressionMatch m = words.match(markup);
    if (!m.hasMatch())
        return text;
    QString linked = markup;
    linked.replace(m.capturedStart(2), m.capturedLength(2),
                   QStringLiteral("<a href=\"%1\">%2</a>").arg(href.toHtmlEscaped(), m.captured(2)));
    // A plain text that has become markup keeps its line breaks
    if (!rich)
        linked = QStringLiteral("<span style=\"white-space:pre-wrap\">%1</span>").arg(linked);
    return linked;
}

StatusLine::StatusLine(const QString& text, double font_scale_, QWidget* parent)
    : QWidget(parent)
    , font_scale(font_scale_)
    , label(new QLabel(this))
{
    static const bool factory_installed = [] {
        QAccessible::installFactory(status_line_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed)
    setAccessibleDescription(QStringLiteral("What the tool sees of the unit, and what to do next"));
    // The line's focus is the label's, which follows its link by the keyboard.
    setFocusProxy(label);
    label->setOpenExternalLinks(false);
    connect(label, &QLabel::linkActivated, this, [](const QString& section) { help_page::open(section); });
    // Looked for once, as the window is made: the log says from the start which page the links open
    help_page::path();
    setText(text);
}

void StatusLine::setText(const QString& text, const QString& help_section)
{
    unscaled = text;
    linked_section.clear();
    QString shown = text;
    if (!help_section.isEmpty() && !help_page::path().isEmpty()) {
        shown = with_help_link(text, help_section);
        if (shown != text)
            linked_section = help_section;
    }
    // Only a link takes the keyboard's focus (Tab reaches it, Enter follows it): the line without one leaves the
    // focus to the install button. A link that goes while it has the focus hands it on, to the button when that is
    // enabled.
    const bool had_focus = hasFocus();
    label->setTextInteractionFlags(linked_section.isEmpty() ? Qt::TextInteractionFlags(Qt::NoTextInteraction)
                                                            : Qt::TextInteractionFlags(Qt::LinksAccessibleByMouse |
                                                                                       Qt::LinksAccessibleByKeyboard));
    setFocusPolicy(label->focusPolicy());
    const QString scaled = scaled_font_sizes(shown, font_scale);
    if (scaled != label->text()) {
        label->setText(scaled);
        // The line has no fixed name: each new text is its new name.
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
    if (had_focus && linked_section.isEmpty()) {
        focusNextPrevChild(true);
        if (label->hasFocus())
            label->clearFocus();
    }
}

QString StatusLine::shownText() const
{
    return label->text();
}

QSize StatusLine::sizeHint() const
{
    return label->sizeHint();
}

QSize StatusLine::minimumSizeHint() const
{
    return label->minimumSizeHint();
}

void StatusLine::changeEvent(QEvent* event)
{
    // A style sheet is in force in the window, so the label takes no font from the line by itself.
    if (event->type() == QEvent::FontChange)
        label->setFont(font());
    QWidget::changeEvent(event);
}

void StatusLine::resizeEvent(QResizeEvent* event)
{
    label->setGeometry(rect());
    QWidget::resizeEvent(event);
}

QString StatusLine::plainText() const
{
    const QString plain =
        Qt::mightBeRichText(unscaled) ? QTextDocumentFragment::fromHtml(unscaled).toPlainText() : unscaled;
    // Line breaks and runs of spaces become single spaces, so the result is one line.
    return plain.simplified();
}
