// The tray menu of each look and the texts of its changing entries, as pure functions of what
// the window and the local storage know. Texts are translated in the context "MainWindow". Any thread.
#pragma once

#include "TrayLook.h"

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

// What an entry does when chosen.
enum class MenuSlot { None, LogIn, ForceBackup, SkipNextBackup, StopBackup, ChooseFolders, ChangeOptions,
                      BuyMoreSpace, Restore, Feedback, Exit };
// Which of the window's entry handles an entry is.
enum class MenuHandle { None, Primary, Secondary, Mode, Folders, Space };

struct MenuEntry
{
    bool separator = false;
    QString text;
    QString toolTip;
    bool enabled = true;
    MenuSlot slot = MenuSlot::None;
    MenuHandle handle = MenuHandle::None;
};

// Everything the menu's texts depend on.
struct MenuFacts
{
    bool storageAvailable = true;
    int folderCount = 0;
    bool hasSession = false;
    int lastBackupStatus = LAST_BACKUP_UNKNOWN;
    int backupDelta = 86400;
    QDateTime lastBackupTime;
    QDateTime nextBackupTime;
    QDateTime now;
    qint64 usedSpace = 0;  // kilobytes
    qint64 totalSpace = 0; // kilobytes; 0 when not known
    quint64 foundSize = 0;    // bytes
    quint64 uploadedSize = 0; // bytes
    bool restoreWindowOpen = false;
    bool windowVisible = false;
};

struct EntryText
{
    QString text;
    QString toolTip;
};

// Whether an entry with this slot opens a window, whose server requests would run inside a
// request's wait in progress.
bool opensWindow(MenuSlot slot);

// The whole menu of a look, top to bottom (a look outside 1 to 7 gets only the common tail).
QList<MenuEntry> trayMenuEntries(int look, const MenuFacts &facts);

// The text rules. The rebuild and the refresh differ in a few texts; refresh selects the latter.
EntryText foldersEntryText(const MenuFacts &facts, bool refresh);
QString spaceEntryText(const MenuFacts &facts);
EntryText lastBackupEntryText(const MenuFacts &facts);
EntryText nextBackupEntryText(const MenuFacts &facts);
EntryText progressEntryText(const MenuFacts &facts, bool refresh);
EntryText modeEntryText(const MenuFacts &facts);
QString loginToolTip(const MenuFacts &facts);
// The tooltip of the space entry as the refresh sets it.
QString spaceRefreshToolTip();
// The folders tooltip while the restore window is open, translated (the rebuild uses it untranslated).
QString restoreOpenToolTip(bool translated);
Q_DECLARE_METATYPE(MenuFacts)
