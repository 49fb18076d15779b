#pragma once

#include "dfu/support_misc.h"
#include "gui/settings.h"

#include <QMainWindow>

class InstallButton;
class ProgressBar;
class QKeyEvent;
class QLabel;

// The one fixed-size window: background picture, the layout's labels, install button, progress bar and circles.
// All geometry is given for a 665 x 517 window and multiplied by `scale`.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(const Settings::Settings* settings_, QWidget* parent);

    // Sizes the window, centres it on the default screen 50 layout pixels lower, and places button and bar.
    void setupGeometry();

    // After a stop nothing may start a write any more: the install button is disabled for good, and neither the key
    // A nor enableDownload() changes that.
    void lockDownload();

    // 1.0 on macOS; elsewhere the logical horizontal resolution relative to 96 dpi.
    static double scale_for(support_misc::Platform platform, double logical_dpi_x);

    const Settings::Settings* settings = nullptr; // not owned
    QLabel* statusLabel = nullptr;
    bool downloadMode = false;
    bool downloadLocked = false;
    double scale = 1.0;
    InstallButton* installButton = nullptr;
    ProgressBar* progressBar = nullptr;

signals:
    void finished();
    void downloadModeChanged();

public slots:
    // Each emits downloadModeChanged(), also when the mode stays the same; none does anything once locked.
    void enableDownload();
    void disableDownload();
    void toggleDownload();
    void updateDownloadMode();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

// Builds and shows the complete window, or ends the program when the layout has no "status_noDev" text.
MainWindow* MainWindow_factory(const Settings::Settings* settings, QWidget* parent, bool simulator);

// Shows the window and makes a label per layout entry, plus the install button's caption.
void add_labels(const Settings::Settings* settings, MainWindow* window, bool simulator);
