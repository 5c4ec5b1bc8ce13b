// The tray window's menu: the rebuild for each look, the two-second text refresh, activation,
// hovering and the web site's pages. GUI thread.
#include "MainWindow.h"

#include "LocalStorage.h"
#include "ServiceConfig.h"
#include "TrayIcon.h"
#include "TrayMenu.h"

#include <QCursor>
#include <QDebug>
#include <QDesktopServices>
#include <QHelpEvent>
#include <QTimer>
#include <QToolTip>
#include <QUrl>

#include <functional>
#include <utility>

namespace {

const char kNoStorage[] = "Problem with getting storage";

void setEntryText(QAction *action, const EntryText &text)
{
    action->setText(text.text);
    action->setToolTip(text.toolTip);
}

// Opens a page of the web site: the home address put in place of "%1" of the format.
void openWebSitePage(const QString &format)
{
    (void)QDesktopServices::openUrl(QUrl(format.arg(ServiceConfig::webSiteHome())));
}

// Calls back each time the menu's widget shows.
class MenuShowWatcher : public QObject
{
public:
    MenuShowWatcher(QMenu *menu, std::function<void()> shown) : QObject(menu), menu(menu), shown(std::move(shown)) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == menu && event->type() == QEvent::Show)
            shown();
        return false;
    }

private:
    QMenu *menu;
    std::function<void()> shown;
};

// Shows the tooltip of the entry under the pointer, a disabled one's too, which the menu never
// reports as hovered; nothing over a separator or the menu's margin.
class EntryToolTips : public QObject
{
public:
    explicit EntryToolTips(QMenu *menu) : QObject(menu), menu(menu) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != menu || event->type() != QEvent::ToolTip)
            return false;
        const auto *help = static_cast<QHelpEvent *>(event);
        QAction *action = menu->actionAt(help->pos());
        if (action && !action->isSeparator())
            QToolTip::showText(help->globalPos(), action->toolTip(), menu, menu->actionGeometry(action));
        else
            QToolTip::hideText();
        return true;
    }

private:
    QMenu *menu;
};

} // namespace

void MainWindow::installEntryToolTips()
{
    trayMenu.installEventFilter(new EntryToolTips(&trayMenu));
}

void MainWindow::watchMenuOpen()
{
    connect(&trayMenu, &QMenu::aboutToShow, this, [this] {
        // Whoever opens the menu now reads its current entries: the earlier ones are done with.
        dropRetiredMenus(false);
        panelOpened = true;
    });
    // The widget itself shows: the open is not a panel's.
    trayMenu.installEventFilter(new MenuShowWatcher(&trayMenu, [this] { panelOpened = false; }));
    connect(&trayMenu, &QMenu::aboutToHide, this, [this] {
        if (!menuRebuildPending)
            return;
        // From the loop: the choice made in the widget runs first.
        QTimer::singleShot(0, this, [this] {
            if (menuRebuildPending)
                trayMenuUpdate();
        });
    });
}

void MainWindow::retireMenuEntries()
{
    primaryAction = secondaryAction = modeAction = foldersAction = spaceAction = nullptr;
    // No panel has drawn the menu: nothing but the widget ever shows these entries.
    if (!panelOpened && !panelSeen) {
        windowEntries.clear();
        trayMenu.clear();
        return;
    }
    panelSeen = true;
    RetiredMenu retired;
    retired.opened = panelOpened;
    panelOpened = false;
    const QList<QAction *> actions = trayMenu.actions();
    for (QAction *action : actions) {
        if (!action->isVisible())
            continue;
        if (action->isSeparator()) {
            delete action;
            continue;
        }
        action->setVisible(false);
        retired.entries.append(action);
    }
    retiredMenus.append(retired);
    dropRetiredMenus(true);
}

void MainWindow::dropRetiredMenus(bool keepClickable)
{
    // Still clickable: the entries a panel opened last, which a panel that read them once
    // clicks, and the ones just replaced, which a panel that follows the changes may not have
    // read anew yet.
    qsizetype lastOpened = -1;
    for (qsizetype i = 0; i < retiredMenus.size(); ++i) {
        if (retiredMenus.at(i).opened)
            lastOpened = i;
    }
    QList<RetiredMenu> kept;
    for (qsizetype i = 0; i < retiredMenus.size(); ++i) {
        if (keepClickable && (i == lastOpened || i == retiredMenus.size() - 1)) {
            kept.append(retiredMenus.at(i));
            continue;
        }
        for (QAction *action : std::as_const(retiredMenus.at(i).entries)) {
            windowEntries.removeAll(action);
            delete action;
        }
    }
    retiredMenus = kept;
}

void MainWindow::trayMenuUpdate()
{
    switch (visualState) {
    case VISUAL_BACKING_UP:
        setTrayAnimation(true);
        break;
    case VISUAL_STOPPING:
        break;
    default:
        setTrayAnimation(false);
        if (trayIcon)
            trayIcon->setIcon(trayIconFor(visualState));
        break;
    }

    // Entries replaced under the pointer lose the click the user is making: the menu's shown
    // widget keeps its entries, and gets the new ones once it has closed and its choice has
    // run. A panel that draws the menu itself gets them at once, and its click for an entry
    // it read before still finds that entry.
    if (trayMenu.isVisible()) {
        menuRebuildPending = true;
        return;
    }
    menuRebuildPending = false;
    menuLook = visualState;

    updateTrayTimer.stop();
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    retireMenuEntries();
    if (!storage)
        qCritical() << kNoStorage;

    const MenuFacts facts = menuFacts(storage.data());

    for (const MenuEntry &entry : trayMenuEntries(visualState, facts)) {
        if (entry.separator) {
            trayMenu.addSeparator();
            continue;
        }
        QAction *action = trayMenu.addAction(entry.text);
        action->setEnabled(entry.enabled);
        if (!entry.toolTip.isEmpty())
            action->setToolTip(entry.toolTip);
        if (entry.enabled && opensWindow(entry.slot)) {
            windowEntries.append(action);
            action->setEnabled(!requestWaiting);
        }
        // A window opens from the loop once the menu's exec has returned: its requests would
        // otherwise wait inside that exec, and a click on the icon meanwhile would open the
        // same menu again inside its own exec.
        const Qt::ConnectionType opening = opensWindow(entry.slot) ? Qt::QueuedConnection : Qt::AutoConnection;
        switch (entry.slot) {
        case MenuSlot::None: break;
        case MenuSlot::LogIn: connect(action, &QAction::triggered, this, &MainWindow::logIn, opening); break;
        case MenuSlot::ForceBackup: connect(action, &QAction::triggered, this, &MainWindow::forceBackup); break;
        case MenuSlot::SkipNextBackup: connect(action, &QAction::triggered, this, &MainWindow::skipNextBackup); break;
        case MenuSlot::StopBackup:
            connect(action, &QAction::triggered, this, qOverload<>(&MainWindow::stopBackup));
            break;
        case MenuSlot::ChooseFolders:
            connect(action, &QAction::triggered, this, [this] { chooseFoldersToBackup(false); }, opening);
            break;
        case MenuSlot::ChangeOptions: connect(action, &QAction::triggered, this, &MainWindow::changeOptions); break;
        case MenuSlot::BuyMoreSpace: connect(action, &QAction::triggered, this, &MainWindow::buyMoreSpace); break;
        case MenuSlot::Restore:
            connect(action, &QAction::triggered, this, &MainWindow::restoreWindowTriggered, opening);
            break;
        case MenuSlot::Feedback:
            connect(action, &QAction::triggered, this, &MainWindow::websiteFeedbackTrigerred);
            break;
        case MenuSlot::Exit:
            connect(action, &QAction::triggered, this, &MainWindow::debugExitButton_clicked);
            break;
        }
        switch (entry.handle) {
        case MenuHandle::None: break;
        case MenuHandle::Primary: primaryAction = action; break;
        case MenuHandle::Secondary: secondaryAction = action; break;
        case MenuHandle::Mode: modeAction = action; break;
        case MenuHandle::Folders: foldersAction = action; break;
        case MenuHandle::Space: spaceAction = action; break;
        }
    }
    updateTrayTimer.start();
}

void MainWindow::setRequestWaiting(bool waiting)
{
    requestWaiting = waiting;
    for (QAction *action : std::as_const(windowEntries))
        action->setEnabled(!waiting);
}

MenuFacts MainWindow::menuFacts(LocalStorage *storage) const
{
    MenuFacts facts;
    facts.storageAvailable = storage != nullptr;
    if (storage) {
        facts.folderCount = int(storage->getDirectories().size());
        facts.hasSession = !storage->getSessionId().isEmpty();
        facts.lastBackupStatus = storage->getLastBackupStatus();
        facts.backupDelta = storage->getBackupDelta();
        facts.lastBackupTime = storage->getLastBackupTime();
        facts.nextBackupTime = storage->getNextBackupTime();
    }
    facts.now = now();
    facts.usedSpace = displayedUsedSpace;
    facts.totalSpace = displayedTotalSpace;
    facts.foundSize = filesFoundSizeCount;
    facts.uploadedSize = filesUploadSizeCount;
    facts.restoreWindowOpen = restoreWindowOpen;
    facts.windowVisible = isVisible();
    return facts;
}

void MainWindow::trayMenuUpdateActions()
{
    // The texts of the look the menu was made for: a menu open through a look change keeps it.
    if (menuLook == VISUAL_NO_SPACE || menuLook == VISUAL_OFFLINE || menuLook == VISUAL_LOGGED_OFF)
        return;
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const MenuFacts facts = menuFacts(storage.data());

    if (modeAction) {
        setEntryText(modeAction, modeEntryText(facts));
        modeAction->setEnabled(true);
    }
    if (foldersAction)
        setEntryText(foldersAction, foldersEntryText(facts, true));
    if (spaceAction) {
        spaceAction->setText(spaceEntryText(facts));
        spaceAction->setToolTip(spaceRefreshToolTip());
    }
    if (menuLook == VISUAL_OK && primaryAction && secondaryAction) {
        setEntryText(primaryAction, lastBackupEntryText(facts));
        setEntryText(secondaryAction, nextBackupEntryText(facts));
    } else if (menuLook == VISUAL_BACKING_UP && secondaryAction) {
        setEntryText(secondaryAction, progressEntryText(facts, true));
        secondaryAction->setEnabled(false);
    }
}

void MainWindow::showStoredMode()
{
    if (modeAction)
        setEntryText(modeAction, modeEntryText(menuFacts(LocalStorage::getInstance().data())));
}

void MainWindow::systrayActivated(QSystemTrayIcon::ActivationReason reason)
{
    if (reason != QSystemTrayIcon::Context && reason != QSystemTrayIcon::Trigger)
        return;
    if (updateTrayTimer.isActive())
        updateTrayTimer.start();
    if (!trayIcon)
        return;
    trayIcon->setContextMenu(&trayMenu);
    if (reason == QSystemTrayIcon::Trigger && trayIcon->contextMenu())
        trayIcon->contextMenu()->exec(QCursor::pos());
}

void MainWindow::trayMenuHovered(QAction *action)
{
    // Connected directly: the action is one of the menu's own, alive while it is hovered.
    if (action)
        trayMenu.setToolTip(action->toolTip());
}

void MainWindow::buyMoreSpace()
{
    openWebSitePage(tr("%1myaccount.html"));
}

void MainWindow::websiteFeedbackTrigerred()
{
    openWebSitePage(tr("%1?feedback"));
}
