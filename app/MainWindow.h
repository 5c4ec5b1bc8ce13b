// MainWindow: the tray client's window. It drives the tray icon, its menu and balloons, hosts the
// folder choice page, holds the update offer and opens the restore window; its signals reach the
// backup engine. GUI thread only.
#pragma once

#include "EngineTypes.h"
#include "StorageResults.h"
#include "TrayLook.h"
#include "UpdateOffer.h"

#include <QDateTime>
#include <QMainWindow>
#include <QMenu>
#include <QStandardItemModel>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QTimer>

#include <functional>

class LocalStorage;
class QAction;
class RestoreDialog;
struct MenuFacts;
class TrayIcon;
namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit MainWindow(QWidget *parent = nullptr);
    ~MainWindow() override;

    // While a server request of this thread waits, the menu entries that open a window are greyed
    // and a balloon's click opens none: that window's requests would run inside the wait.
    void setRequestWaiting(bool waiting);

    // Takes the tray icon (not owned; it outlives the window), builds the first menu and connects
    // the icon's balloon clicks and the menu's hovering. A null icon is ignored.
    void setTrayIcon(TrayIcon *icon);

    // Seams for tests: the current local time used by every date rule of the window.
    void setClock(std::function<QDateTime()> clock);
    // How the restore window is made (a RestoreDialog without parent when none is set).
    void setRestoreWindowFactory(std::function<RestoreDialog *()> factory);
    QDateTime now() const;

    // What the window shows (tests).
    VisualState currentVisualState() const { return visualState; }
    QMenu *menu() { return &trayMenu; }
    Ui::MainWindow *form() const { return ui; }
    QStandardItemModel *folderModel() { return &directoriesModel; }
    UpdateOffer &offer() { return updateOffer; }
    bool isRestoreWindowOpen() const { return restoreWindowOpen; }
    TrayMessageAction pendingTrayMessageAction() const { return trayMessageAction; }
    StatusResult lastStatus() const { return lastStatusResult; }
    bool isAnimating() const { return animationTimer.isActive(); }
    const QTimer *menuRefreshTimer() const { return &updateTrayTimer; }

signals:
    void userNotLoggedIn(LoginDialogShowReason reason);
    void forceBackupStart();
    void stopBackup(BackupStopReason reason);
    void showMessageDialog(ServerReplyError code);
    // Only the relay of the engine's stopBackupDone().
    void backupStopped();
    void changeOptionsSignal();
    void configSave();
    void forceCheckStatus();

public slots:
    void systrayActivated(QSystemTrayIcon::ActivationReason reason);
    void showMessageInSystray(const QString &message, QSystemTrayIcon::MessageIcon type,
                              TrayMessageAction action = ACTION_NONE);
    void showAppDuplicateInfo(const QString &message);
    void applicationUpdateAvailable();
    void setLastResultStatus(StatusResult status);
    void stateChanged();
    void updateFilesFoundAndUploadedCount(quint64 filesFoundSizeCount, quint64 filesUploadSizeCount);
    void afterSuccessfulLogin();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;
    void changeEvent(QEvent *e) override;

private slots:
    void websiteFeedbackTrigerred();
    void restoreWindowTriggered();
    void changeOptions();
    void chooseFoldersToBackup(bool addDefaultFolder = false);
    void buyMoreSpace();
    void stopBackup();
    void forceBackup();
    void logIn();
    void skipNextBackup();
    void trayMenuUpdate();
    void trayMenuUpdateActions();
    void trayMenuHovered(QAction *action);
    void systrayMessageClicked();
    void on_addDirectory_clicked();
    void on_removeDirectory_clicked();
    void on_saveFoldersButton_clicked();
    void debugExitButton_clicked();
    void changeTrayIcon();
    void forceCheckStatusSlot();

private:
    // Tray look and animation.
    void updateVisualStatus(int state);
    void setTrayAnimation(bool animate);

    // Tray menu.
    // What the menu's texts depend on: the stored settings and the window's own figures.
    MenuFacts menuFacts(LocalStorage *storage) const;
    // The mode entry's text and tooltip for the stored backup interval, in any look.
    void showStoredMode();
    // Each entry of the menu shows its own tooltip, enabled or not; called once by the constructor.
    void installEntryToolTips();
    // Follows the menu's opening and closing; called once by the constructor.
    void watchMenuOpen();
    // Takes the entries out of the menu before a rebuild: deleted, or hidden and kept while a
    // panel may still click them.
    void retireMenuEntries();
    // Deletes the entries of earlier menus, all of them or all but the ones still kept.
    void dropRetiredMenus(bool keepClickable);

    // Folder choice page.
    void showFolderChoice(bool addDefaultFolder);
    bool removeDirsFromServer(const QStringList &directories);
    bool removeDirsFromLocalStorage(const QStringList &directories);

    // Update offer: connects updateOffer to the window; called once by the constructor.
    void connectUpdateOffer();

    int usedSpacePercent() const;

    Ui::MainWindow *ui;
    TrayIcon *trayIcon = nullptr;
    QStandardItemModel directoriesModel;
    // Update offer: prompt, update thread and postponement.
    UpdateOffer updateOffer;
    QMenu trayMenu;
    StatusResult lastStatusResult;
    qint64 displayedUsedSpace = 0;
    qint64 displayedTotalSpace = 0;
    VisualState visualState = VISUAL_OFFLINE;
    bool restoreWindowOpen = false;
    QTimer updateTrayTimer;
    quint64 filesFoundSizeCount = 0;
    quint64 filesUploadSizeCount = 0;
    QAction *primaryAction = nullptr;
    QAction *secondaryAction = nullptr;
    QAction *modeAction = nullptr;
    QAction *foldersAction = nullptr;
    QAction *spaceAction = nullptr;
    // The enabled entries that open a window: the current menu's and the kept earlier ones'.
    QList<QAction *> windowEntries;
    bool requestWaiting = false;
    // The look changed while the menu's widget was shown: its entries are made anew once it
    // has closed.
    bool menuRebuildPending = false;
    // The entries of earlier menus a panel that draws the menu itself (over D-Bus) may still
    // click, hidden: such a panel may send the click after a rebuild, and after it has
    // reported the menu closed. Kept until the menu opens again.
    struct RetiredMenu
    {
        QList<QAction *> entries;
        bool opened = false; // a panel opened the menu while these were its entries
    };
    QList<RetiredMenu> retiredMenus;
    // A panel opened the menu since its entries were made: its aboutToShow came without the
    // widget showing.
    bool panelOpened = false;
    // Some panel has opened the menu in this run.
    bool panelSeen = false;
    // The look the menu's entries were made for; the refresh keeps to its texts.
    VisualState menuLook = VISUAL_OFFLINE;
    // The folder page was closed with unsaved changes while no window could open (a request
    // waited): it asks again once one can.
    bool closeAfterWait = false;
    TrayMessageAction trayMessageAction = ACTION_NONE;
    bool animationFrame = false;
    QTimer animationTimer;
    std::function<QDateTime()> clock;
    std::function<RestoreDialog *()> restoreWindowFactory;
};
