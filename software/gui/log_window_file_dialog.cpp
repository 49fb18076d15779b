#include "gui/log_window_file_dialog.h"

#include <QFileDialog>

#include <utility>

QString FileDialog::get_save_file_name(QWidget* parent, const QString& caption, const QString& proposed,
                                       const QString& filters)
{
    if (next_file_name) {
        const QString name = *next_file_name;
        next_file_name.reset();
        return name;
    }
    // What QFileDialog::getSaveFileName() does, with a dialog object in between: a dialog of this class (not of a
    // subclass) is the platform's own where the platform has one.
    QFileDialog dialog(parent, caption, proposed, filters);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    if (next_dialog_handler)
        std::exchange(next_dialog_handler, nullptr)(dialog);
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    return dialog.selectedFiles().value(0);
}

void FileDialog::set_next_file_name(const QString& name)
{
    next_file_name = name;
}

void FileDialog::set_next_dialog_handler(std::function<void(QFileDialog&)> handler)
{
    next_dialog_handler = std::move(handler);
}
