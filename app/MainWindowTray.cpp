// The tray window's look (icon, animation, visual state) and its balloons. GUI thread.
#include "MainWindow.h"

#include "LocalStorage.h"
#include "TorvalineApplication.h"
#include "TrayIcon.h"

#include <QDebug>

namespace {

// Keeps the tray window's look and balloons in step with the backup. The stored backup state and a
// few facts from the storage go through visualStateFor, and the menu is rebuilt only when the
// resulting look differs from the current one. Balloons share a single pending action: showing one
// records it, and a click takes it and runs it.
const char kBalloonTitle[] = "Torvaline Backup";
const char kAlreadyRunning[] = "Torvaline is already running.";
const char kSingleApplicationError[] = "SingleApplicationError";
const char kFrameA[] = ":/tray-workingA";
const char kFrameB[] = ":/tray-workingB";
const int kAnimationIntervalMs = 500;
const int kCriticalBalloonMs = 10000;
const int kBalloonMs = 5000;

} // namespace

void MainWindow::setTrayIcon(TrayIcon *icon)
{
    if (!icon)
        return;
    trayIcon = icon;
    trayMenuUpdate();
    trayIcon->setContextMenu(&trayMenu);
    connect(&trayMenu, &QMenu::hovered, this, &MainWindow::trayMenuHovered);
    // Queued, so the click is handled from the event loop after the icon's signal has returned,
    // and a window opened by the action does not run inside that signal.
    connect(trayIcon, &TrayIcon::messageClicked, this, &MainWindow::systrayMessageClicked, Qt::QueuedConnection);
}

void MainWindow::stateChanged()
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (storage)
        updateVisualStatus(storage->getLastBackupState());
}

void MainWindow::updateVisualStatus(int state)
{
    qDebug() << "updateVisualStatus state:" << state;
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    LookInputs inputs;
    // Without storage the inputs keep their defaults: unknown last status and no folders.
    inputs.storageAvailable = !storage.isNull();
    if (storage) {
        inputs.lastBackupStatus = storage->getLastBackupStatus();
        inputs.hasFolders = !storage->getDirectories().isEmpty();
    }
    inputs.lastStatusSucceeded = lastStatusResult.success;
    VisualState look;
    // A state without a look of its own leaves the current look alone. An unchanged look ends here
    // too, which spares the menu a rebuild.
    if (!visualStateFor(state, inputs, &look) || look == visualState)
        return;
    visualState = look;
    trayMenuUpdate();
    trayMenu.adjustSize();
    trayMenu.update();
}

void MainWindow::setTrayAnimation(bool animate)
{
    if (!animate) {
        animationTimer.stop();
        return;
    }
    // Starting a running QTimer begins its interval anew, so calls closer together than 500 ms
    // would keep the frame from ever changing.
    if (!animationTimer.isActive())
        animationTimer.start(kAnimationIntervalMs);
}

void MainWindow::changeTrayIcon()
{
    if (trayIcon)
        trayIcon->setIcon(QLatin1String(animationFrame ? kFrameB : kFrameA));
    animationFrame = !animationFrame;
}

void MainWindow::showMessageInSystray(const QString &message, QSystemTrayIcon::MessageIcon type,
                                      TrayMessageAction action)
{
    // Stored before the icon is tested: the newest message replaces the older action even when no
    // balloon can appear.
    trayMessageAction = action;
    if (!trayIcon)
        return;
    if (QMenu *menu = trayIcon->contextMenu())
        menu->hide();
    trayIcon->showMessage(QLatin1String(kBalloonTitle), message, type,
                          type == QSystemTrayIcon::Critical ? kCriticalBalloonMs : kBalloonMs);
}

void MainWindow::systrayMessageClicked()
{
    // Taken and cleared first, so a further click, also one arriving while the action runs, finds
    // ACTION_NONE.
    const TrayMessageAction action = trayMessageAction;
    trayMessageAction = ACTION_NONE;
    // Login and folder choice are dropped here, not postponed, since the action is already
    // cleared. Buying space goes ahead even during a request.
    if (requestWaiting && (action == ACTION_LOGIN || action == ACTION_CHOOSE_FOLDERS))
        return;
    switch (action) {
    case ACTION_LOGIN:
        logIn();
        break;
    case ACTION_CHOOSE_FOLDERS:
        showFolderChoice(false);
        break;
    case ACTION_BUY_SPACE:
        buyMoreSpace();
        break;
    default:
        break;
    }
}

void MainWindow::showAppDuplicateInfo(const QString &message)
{
    if (message == QLatin1String(kDuplicateMessage))
        showMessageInSystray(QLatin1String(kAlreadyRunning), QSystemTrayIcon::Information, ACTION_NONE);
    else
        qCritical() << kSingleApplicationError;
}
