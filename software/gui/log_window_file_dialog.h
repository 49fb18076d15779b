#pragma once

#include <QString>

#include <functional>
#include <optional>

class QFileDialog;
class QWidget;

// The save-file dialog of the log window. A test sets the next answer, and no dialog is shown; or it is handed the
// next dialog before it shows, to read what the dialog asks and to queue the dialog's answer.
class FileDialog
{
public:
    // The platform's save-file dialog, offering `proposed` (a path: its directory and its file name); the name
    // chosen, or an empty one when the user cancels.
    QString get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed,
                               const QString& filters);

    // The next call answers `name` at once (an empty name: as if the user cancelled).
    void set_next_file_name(const QString& name);
    // The next call hands its dialog to `handler` before the dialog shows.
    void set_next_dialog_handler(std::function<void(QFileDialog&)> handler);

private:
    std::optional<QString> next_file_name;
    std::function<void(QFileDialog&)> next_dialog_handler;
};
