#pragma once

#include "gui/settings.h"
#include "gui/status_line.h"

#include <QMainWindow>
#include <QMargins>
#include <QRect>

class InstallButton;
class ProgressBar;
class QKeyEvent;

// The one fixed-size window: background picture, the layout's labels, install button, progress bar and circles.
// All geometry is given for a 665 x 517 window and multiplied by `scale`.
class MainWindow : public QMainWindow
{
    Q_OBJECT
public:
    MainWindow(const Settings::Settings* settings_, QWidget* parent);

    // Chooses the scale for the screen the window is on and the window's frame, as far as the platform has made the
    // frame known (on most, once the window is shown); true when that changed the scale. Everything placed at a scale
    // comes after the last call.
    bool fitToScreen();

    // A font of factor times the size, in points or in pixels.
    static QFont scaled_font(QFont font, double factor);

    // Sizes the window, places it in its screen's available area (centred, and 50 layout pixels lower where
    // that still fits), and places button and bar.
    void setupGeometry();

    // After a stop nothing may start a write any more: the install button is disabled for good, and neither the key
    // A nor enableDownload() changes that.
    void lockDownload();

    // The scale at which the window, its frame included, fits the available area of a screen: the wanted one where
    // it fits, else the largest that fits, so that the status line and the install button are always on the screen.
    static double fitting_scale(const QRect& available, const QMargins& frame, double wanted);
    // The size of the window's client area at a scale.
    static QSize window_size(double scale);
    // The client area at a scale: centred in the available area less the frame, 50 layout pixels lower where that
    // still fits. A window too large for that area (its frame became known after it was scaled) keeps at least its
    // client area inside the available one.
    static QRect placed_geometry(const QRect& available, const QMargins& frame, double scale);

    const Settings::Settings* settings = nullptr; // not owned
    StatusLine* statusLabel = nullptr;
    bool downloadMode = false;
    bool downloadLocked = false;
    double scale = 1.0;
    // Below 1 when the window was scaled down to fit its screen: the texts, sized for the screen's resolution, are
    // made smaller by the same factor as the geometry.
    double font_scale = 1.0;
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
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // While the progress bar covers the install button, the button takes neither keys nor clicks; a button that had
    // the focus gets it back once it can be used again.
    void coverInstallButton(bool covered);
    bool buttonCovered = false;
    bool refocusButton = false;
};

// Builds and shows the complete window, or ends the program when the layout has no "status_noDev" text.
MainWindow* MainWindow_factory(const Settings::Settings* settings, QWidget* parent, bool simulator);

// Shows the window and makes a label per layout entry, plus the install button's caption.
void add_labels(const Settings::Settings* settings, MainWindow* window, bool simulator);
