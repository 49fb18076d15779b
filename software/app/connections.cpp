#include "app/connections.h"

#include "app/log_window.h"
#include "app/log_window_dialog.h"
#include "app/process_objects.h"
#include "control/sm_a.h"
#include "control/sm_b.h"
#include "gui/install_button.h"
#include "gui/main_window.h"
#include "gui/progress_bar.h"

#include <QApplication>
#include <QDebug>
#include <QLabel>
#include <QShortcut>
#include <QTimer>

namespace {

QString status_text(const QString& id)
{
    return settings.gui.text(id);
}

QString product_name()
{
    return sm_B->device_info.OTP.product_name();
}

QString revision_text()
{
    const QString& revision = sm_B->device_info.FW_revision;
    if (!revision.isEmpty())
        return status_text(QStringLiteral("status_devRev")).arg(product_name()).arg(revision);
    return status_text(QStringLiteral("status_devRevUnknown")).arg(product_name());
}

void reset_message_handler()
{
    qInstallMessageHandler(nullptr);
    qInfo() << "Msg-handler reset";
}

void stop_worker()
{
    qInfo() << "Trying to stop sm_A";
    sm_A->do_stop();
    if (!sm_A->wait(1000)) {
        qWarning() << "Oops, SM_A not dead yet";
        sm_A->terminate();
        sm_A->wait();
    }
}

void show_no_device()
{
    mainWindow->statusLabel->setText(status_text(QStringLiteral("status_noDev")));
    mainWindow->progressBar->setFormat(QStringLiteral("This text should not be visible!"));
    mainWindow->progressBar->hide();
}

void show_match()
{
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->setValue(bar->maximum());
    bar->setFormat(QStringLiteral("Done. Disconnect USB cable."));
    mainWindow->statusLabel->setText(revision_text());
}

void show_difference()
{
    mainWindow->statusLabel->setText(revision_text());
    ProgressBar* bar = mainWindow->progressBar;
    bar->timer->stop();
    bar->setValue(bar->minimum());
    bar->setFormat(QStringLiteral("FW differs"));
    bar->hide();
}

void toggle_log_window()
{
    logWindow->toggle_visibility(mainWindow ? mainWindow.data() : nullptr);
}

} // namespace

void add_connections(QApplication* application)
{
    MainWindow* window = mainWindow;

    QObject::connect(window, &MainWindow::finished, window, reset_message_handler, Qt::DirectConnection);
    QObject::connect(window, &MainWindow::finished, sm_B, &QStateMachine::stop);
    QObject::connect(window, &MainWindow::finished, window, stop_worker, Qt::DirectConnection);
    QObject::connect(sm_B, &QState::finished, application, &QCoreApplication::quit);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, &MainWindow::disableDownload);
    QObject::connect(sm_B, &SM_B::sig_UpgradePossible, window, &MainWindow::enableDownload);
    QObject::connect(
        sm_B, &SM_B::sig_DeviceConnected, sm_B,
        [] { mainWindow->statusLabel->setText(status_text(QStringLiteral("status_devConn")).arg(product_name())); },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_DifferingRevision, sm_B, [] { mainWindow->statusLabel->setText(revision_text()); },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_UpgradeImpossible, window, show_no_device);
    QObject::connect(window->installButton, &QPushButton::clicked, sm_B, &SM_B::do_download);
    QObject::connect(
        sm_B, &SM_B::sig_DoDownload, sm_B,
        [] { mainWindow->progressBar->startAutoProgress(QStringLiteral("Upgrading firmware"), 100.0); },
        Qt::DirectConnection);
    QObject::connect(
        sm_B, &SM_B::sig_UploadingVerifying, sm_B,
        [] { mainWindow->progressBar->startAutoProgress(QStringLiteral("Uploading & verifying"), 0.5); },
        Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_FwMatches, sm_B, show_match, Qt::DirectConnection);
    QObject::connect(sm_B, &SM_B::sig_FwDiffers, sm_B, show_difference, Qt::DirectConnection);

    const QKeySequence toggle_keys(Qt::CTRL | Qt::Key_L);
    auto* main_shortcut = new QShortcut(toggle_keys, window);
    main_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(main_shortcut, &QShortcut::activated, main_shortcut, toggle_log_window, Qt::DirectConnection);
    auto* log_shortcut = new QShortcut(toggle_keys, logWindow->dialog);
    log_shortcut->setContext(Qt::WindowShortcut);
    QObject::connect(log_shortcut, &QShortcut::activated, log_shortcut, toggle_log_window, Qt::DirectConnection);
}
