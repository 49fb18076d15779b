/*
 * Shows rich or plain status text at a reduced font size while keeping the text as it was set.
 * Setting a text stores the original first and then hands the label a copy with scaled sizes. The
 * spoken name is derived from the stored original, so scaling never affects it. Constructing the
 * first line also registers the factory through which Qt obtains the accessible object.
 */
#include "gui/status_line.h"

#include <QAccessible>
#include <QAccessibleWidget>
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

StatusLine::StatusLine(const QString& text, double font_scale_, QWidget* parent)
    : QLabel(parent)
    , font_scale(font_scale_)
{
    static const bool factory_installed = [] {
        QAccessible::installFactory(status_line_accessible);
        return true;
    }();
    Q_UNUSED(factory_installed)
    setAccessibleDescription(QStringLiteral("What the tool sees of the unit, and what to do next"));
    setText(text);
}

void StatusLine::setText(const QString& text)
{
    // Must come before the label's update, since a reader told of the change may ask for the name
    // at once, and that is built from this field.
    unscaled = text;
    // QLabel tells assistive technology of the new name, since the line has no fixed one.
    QLabel::setText(scaled_font_sizes(text, font_scale));
}

QString StatusLine::plainText() const
{
    const QString plain =
        Qt::mightBeRichText(unscaled) ? QTextDocumentFragment::fromHtml(unscaled).toPlainText() : unscaled;
    // Line breaks and runs of spaces become single spaces, so the result is one line.
    return plain.simplified();
}
