// The tray window's update offer and the launch of the restore window. GUI thread.
#include "MainWindow.h"

#include "RestoreDialog.h"

#include "StreamLog.h"
#include "WindowLoop.h"

#include <exception>
#include <memory>

namespace {

const char kRestoreException[] = "Restore dialog exception: ";

} // namespace

void MainWindow::connectUpdateOffer()
{
    // The offer queues what comes from its update thread; these relays run in its own call.
    updateOffer.setClock([this] { return now(); });
    connect(&updateOffer, &UpdateOffer::showMessageInSystray, this, &MainWindow::showMessageInSystray);
    connect(&updateOffer, &UpdateOffer::stopBackup, this, qOverload<BackupStopReason>(&MainWindow::stopBackup));
    connect(this, &MainWindow::backupStopped, &updateOffer, &UpdateOffer::backupStopped);
    connect(&updateOffer, &UpdateOffer::updateAccepted, this, &QWidget::hide);
}

void MainWindow::applicationUpdateAvailable()
{
    updateOffer.applicationUpdateAvailable();
}

void MainWindow::setRestoreWindowFactory(std::function<RestoreDialog *()> factory)
{
    restoreWindowFactory = std::move(factory);
}

void MainWindow::restoreWindowTriggered()
{
    if (!lastStatusResult.success) {
        emit showMessageDialog(ServerReplyError(lastStatusResult.status));
        emit forceCheckStatus();
        // A restore window that is still open keeps its flag, so no second one opens.
        return;
    }
    if (restoreWindowOpen)
        return;
    if (!mayOpenWindow()) {
        openWhenNoWaitRuns(this, [this] { restoreWindowTriggered(); });
        return;
    }

    std::unique_ptr<RestoreDialog> restoreDialog;
    try {
        restoreDialog.reset(restoreWindowFactory ? restoreWindowFactory() : new RestoreDialog(nullptr));
        connect(restoreDialog.get(), &RestoreDialog::forceCheckStatus, this, &MainWindow::forceCheckStatusSlot,
                Qt::QueuedConnection);
        // The menu is rebuilt once the window is gone, also after a failure while it ran.
        connect(restoreDialog.get(), &QObject::destroyed, this, &MainWindow::trayMenuUpdate, Qt::QueuedConnection);
        restoreWindowOpen = true;
        trayMenuUpdate();
        // Beside the tray: its menu shows the folders entry blocked while this window is open.
        execBesideOtherWindows(*restoreDialog);
        restoreDialog.reset();
        restoreWindowOpen = false;
    } catch (const std::exception &exception) {
        restoreDialog.reset();
        StreamLog::critical(kRestoreException, exception.what());
        restoreWindowOpen = false;
    }
}
