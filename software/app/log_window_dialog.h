#pragma once

#include <QDialog>
#include <QString>
#include <QtGlobal>

class QCloseEvent;
class QKeyEvent;
class QPushButton;
class QTextBrowser;

// The log dialog: every captured message as a line of plain text, with buttons to clear, save and hide it.
class LogWindowDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LogWindowDialog(QWidget* parent);

    QTextBrowser* browser = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* hide_button = nullptr;

    // Scrolls to the newest line and follows the lines to come, until the user scrolls up.
    void showNewest();

    // Writes the standard-error line of one message; nothing for a level outside the table.
    static void write_standard_error_line(QtMsgType type, const QMessageLogContext& context, const QString& msg);

public slots:
    // Appends the dialog line and writes the standard-error line; a fatal message then aborts.
    void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);

private slots:
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void appendLine(const QString& line);

    // Whether the view stays on the newest line; true while it is scrolled to the end.
    bool following = true;
};
