#pragma once

#include "gui/log_window_file_dialog.h"

#include <QDialog>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QtGlobal>

#include <functional>
#include <memory>

class QCloseEvent;
class QIODevice;
class QKeyEvent;
class QPushButton;
class QTextBrowser;

// The log dialog: the recent messages as lines of plain text, with buttons to clear, save and hide it.
class LogWindowDialog : public QDialog
{
    Q_OBJECT
public:
    explicit LogWindowDialog(QWidget* parent);

    QTextBrowser* browser = nullptr;
    QPushButton* clear_button = nullptr;
    QPushButton* save_button = nullptr;
    QPushButton* hide_button = nullptr;

    // The lines kept, about 30 MB at most: a day of use fits in, the debug lines of a day's polling too, and the
    // memory the window takes stays bounded however long the tool runs. Older lines are dropped, a tenth of the
    // limit at a time, and the first line says so.
    int line_limit = 30000;

    // Where "save output" asks for the file name.
    FileDialog file_dialog;
    // What a save writes into, for the file name chosen; by default a QSaveFile, which replaces the file only once
    // the whole log is in it. A test hands in a device of its own.
    std::function<std::unique_ptr<QIODevice>(const QString& name)> save_target;

    // What the window tells of the upgrade (the bar's text while it is shown, then the status line), written as the
    // last lines of a saved log; none by default.
    std::function<QStringList()> verdict;
    // The time a line is written at; a test sets its own.
    std::function<QTime()> clock = [] { return QTime::currentTime(); };

    // A saved log: each line with the time it was written, the outcome last, and a newline at the end of every line.
    QString saved_text() const;

    // Scrolls to the newest line and follows the lines to come, until the user scrolls up.
    void showNewest();

    // Writes the standard-error line of one message; nothing for a level outside the table.
    static void write_standard_error_line(QtMsgType type, const QMessageLogContext& context, const QString& msg);

    // The text with every character that is not printable written as an escape ("\n", "\u001B"), as Qt writes
    // quoted strings: escape sequences from a unit or from dfu-util never reach a terminal, nor a saved log, raw.
    // With `keep_lines`, line breaks and tabs stay as they are.
    static QString escaped(const QString& text, bool keep_lines = false);

public slots:
    // Appends the dialog line and writes the standard-error line; a fatal message then aborts.
    void outputMessage(QtMsgType type, const QMessageLogContext& context, const QString& msg);
    // Appends the dialog line only: the message's standard-error line is written elsewhere.
    void keepMessage(QtMsgType type, const QString& msg);

private slots:
    void save();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    // Whether a message of this level has a dialog line.
    static bool has_dialog_line(QtMsgType type);
    void appendLine(const QString& line);
    void drop_oldest_lines();
    bool save_to(const QString& name);

    // Whether the view stays on the newest line; true while it is scrolled to the end.
    bool following = true;
    // Lines dropped from the top since the log was last cleared.
    qint64 dropped = 0;
};
