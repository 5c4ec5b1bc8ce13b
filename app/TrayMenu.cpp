// The tray menu of each look and its text rules.
#include "TrayMenu.h"

#include <QCoreApplication>

#include <limits>

namespace {

// Turns a look and a set of facts into the tray menu, as a list of plain entries that touches no
// widget. trayMenuEntries has appendLookEntries put the look's own entries first, adds the shared
// mode, folders and space entries for looks that did not bring their own, and closes with restore,
// help and exit. The text functions depend only on their arguments, so the same facts give the
// same words. Translations are looked up in the "MainWindow" context, and texts filed under
// another context would stay untranslated.
QString tr(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

// Four hours in seconds, matching the tooltip of the regular mode.
const int kRegularDelta = 14400;
const int kLoginAgeDays = 30;
const char kRestoreOpen[] = "Close \"Restore\" window first.";
const char kNoSpace[] = "There is not enough space on your account. Each month you will get another 1GB for free. "
                        "Wait or remove one of your folders from backup.";

// Seconds from one time to another as the time-span rule takes them.
int secondsBetween(const QDateTime &from, const QDateTime &to)
{
    // The difference is a 64-bit number and is clamped, because plain narrowing could flip its
    // sign: a hundred years are over 3.1 billion seconds, more than an int holds. The result is
    // negative when the second time lies before the first, and formatTimeSpan turns that into an
    // empty text.
    const qint64 seconds = from.secsTo(to);
    if (seconds > std::numeric_limits<int>::max())
        return std::numeric_limits<int>::max();
    if (seconds < std::numeric_limits<int>::min())
        return std::numeric_limits<int>::min();
    return int(seconds);
}

// Takes kilobytes; progressEntryText, which has bytes, shifts them by 10 first.
QString sizeText(quint64 kilobytes)
{
    return formatSize(kilobytes, tr("MB"), tr("GB"));
}

// The handle lets later code find an entry without knowing its position, as trayMenuEntries does
// with the mode entry. Entries left at None cannot be found that way.
MenuEntry entry(const QString &text, const QString &toolTip, bool enabled, MenuSlot slot,
                MenuHandle handle = MenuHandle::None)
{
    MenuEntry e;
    e.text = text;
    e.toolTip = toolTip;
    e.enabled = enabled;
    e.slot = slot;
    e.handle = handle;
    return e;
}

MenuEntry separator()
{
    MenuEntry e;
    e.separator = true;
    return e;
}

// Always built enabled; for the stopping look trayMenuEntries disables it afterwards.
MenuEntry modeEntry(const MenuFacts &facts)
{
    const EntryText mode = modeEntryText(facts);
    return entry(mode.text, mode.toolTip, true, MenuSlot::ChangeOptions, MenuHandle::Mode);
}

MenuEntry foldersEntry(const MenuFacts &facts, bool enabled)
{
    const EntryText folders = foldersEntryText(facts, false);
    // A blocked entry also loses its slot, so it has no action to run whatever happens to its
    // enabled state.
    return entry(folders.text, folders.toolTip, enabled, enabled ? MenuSlot::ChooseFolders : MenuSlot::None,
                 MenuHandle::Folders);
}

// Adds only what is particular to the look; an unknown look adds nothing and still gets the shared
// entries. Except when logged off, the first two entries carry the Primary and Secondary handles,
// and a new look should keep that order.
void appendLookEntries(QList<MenuEntry> &menu, int look, const MenuFacts &facts)
{
    switch (look) {
    case VISUAL_LOGGED_OFF:
        menu << entry(tr("Log in or create account..."), loginToolTip(facts), true, MenuSlot::LogIn) << separator()
             << modeEntry(facts) << foldersEntry(facts, false) << separator();
        break;
    case VISUAL_OK: {
        const EntryText last = lastBackupEntryText(facts);
        const EntryText next = nextBackupEntryText(facts);
        menu << entry(last.text, last.toolTip, true, MenuSlot::ForceBackup, MenuHandle::Primary)
             << entry(next.text, next.toolTip, true, MenuSlot::SkipNextBackup, MenuHandle::Secondary);
        break;
    }
    case VISUAL_PROBLEM:
        // The interruption is tested before the folder count, so an interrupted backup offers a
        // retry even if no folder is left. The last branch takes both missing storage and an empty
        // folder list, and leads to the folder choice instead of a retry.
        if (facts.storageAvailable && facts.lastBackupStatus == LAST_BACKUP_INTERRUPTED)
            menu << entry(tr("Last backup interrupted - retry"),
                          tr("Last backup has been interrupted by you. See description below. Click to retry now."),
                          true, MenuSlot::ForceBackup, MenuHandle::Primary)
                 << entry(tr("Backup has been stopped successfully"), QString(), false, MenuSlot::None,
                          MenuHandle::Secondary);
        else if (facts.storageAvailable && facts.folderCount > 0)
            menu << entry(tr("Last backup failed - retry"),
                          tr("Last backup has failed. See description below. Click to retry now."), true,
                          MenuSlot::ForceBackup, MenuHandle::Primary)
                 << entry(tr("Not all files has been backed up."), QString(), false, MenuSlot::None,
                          MenuHandle::Secondary);
        else
            menu << entry(tr("No folders backed up - set"), tr("No folders backed up. Click here to add folders now."),
                          true, MenuSlot::ChooseFolders, MenuHandle::Primary)
                 << entry(tr("Select which folders to back up."), QString(), false, MenuSlot::None,
                          MenuHandle::Secondary);
        break;
    case VISUAL_OFFLINE:
        menu << entry(tr("Connection error"), tr("Connection error. See description below. Click to retry now."),
                      false, MenuSlot::None, MenuHandle::Primary)
             << entry(tr("Check your Internet connection"),
                      tr("Our Datacenter is unreacheable. Check your Internet connection."), false, MenuSlot::None,
                      MenuHandle::Secondary)
             << separator() << modeEntry(facts) << foldersEntry(facts, false) << separator();
        break;
    case VISUAL_BACKING_UP: {
        // The second entry only reports progress, so it is disabled and has no slot; stopping is
        // done through the first.
        const EntryText progress = progressEntryText(facts, false);
        menu << entry(tr("Backup in progress - stop"), tr("Backup in progress. Click to stop it now."), true,
                      MenuSlot::StopBackup, MenuHandle::Primary)
             << entry(progress.text, progress.toolTip, false, MenuSlot::None, MenuHandle::Secondary);
        break;
    }
    case VISUAL_STOPPING:
        // Neither entry has a slot: a stop already under way can be neither repeated nor taken
        // back from here.
        menu << entry(tr("Stopping backup..."), tr("Stopping backup. This may take a while."), false, MenuSlot::None,
                      MenuHandle::Primary)
             << entry(tr("Please wait"), QString(), false, MenuSlot::None, MenuHandle::Secondary);
        break;
    case VISUAL_NO_SPACE:
        // This look brings its own mode, folders and space entries. The folders entry stays
        // enabled because removing a folder is one of the remedies the tooltip names, and the
        // space entry gets that tooltip as well.
        menu << entry(tr("Last backup has failed - retry"), tr(kNoSpace), true, MenuSlot::ForceBackup,
                      MenuHandle::Primary)
             << entry(tr("Not enough space on your account"), tr(kNoSpace), false, MenuSlot::None,
                      MenuHandle::Secondary)
             << separator() << modeEntry(facts) << foldersEntry(facts, true)
             << entry(spaceEntryText(facts), tr(kNoSpace), true, MenuSlot::BuyMoreSpace, MenuHandle::Space)
             << separator();
        break;
    default:
        break;
    }
}

} // namespace

// A new slot answers false until it is added here.
bool opensWindow(MenuSlot slot)
{
    return slot == MenuSlot::LogIn || slot == MenuSlot::ChooseFolders || slot == MenuSlot::Restore;
}

QList<MenuEntry> trayMenuEntries(int look, const MenuFacts &facts)
{
    QList<MenuEntry> menu;
    appendLookEntries(menu, look, facts);

    // These looks have already placed their mode and folders entries, which would otherwise appear
    // twice. Logged off and offline thereby also go without a space entry.
    const bool ownEntriesOnly = look == VISUAL_LOGGED_OFF || look == VISUAL_OFFLINE || look == VISUAL_NO_SPACE;
    if (!ownEntriesOnly) {
        menu << separator() << modeEntry(facts);
        // Stopping is tested first, so its blocked folders entry keeps the usual tooltip even
        // while a restore window is open.
        if (look == VISUAL_STOPPING) {
            menu << foldersEntry(facts, false);
        } else if (facts.restoreWindowOpen) {
            // The text with the folder count stays; only the tooltip changes, to say which window
            // has to be closed first.
            MenuEntry folders = foldersEntry(facts, false);
            folders.toolTip = restoreOpenToolTip(false);
            menu << folders;
        } else {
            menu << foldersEntry(facts, true);
        }
        menu << entry(spaceEntryText(facts), QString(), true, MenuSlot::BuyMoreSpace, MenuHandle::Space)
             << separator();
        if (look == VISUAL_STOPPING) {
            // Found by its handle, so entries may be added or moved above without breaking this.
            for (MenuEntry &e : menu)
                if (e.handle == MenuHandle::Mode)
                    e.enabled = false;
        }
    }
    // The no-space look keeps the restore entry, as a full account does not prevent getting files
    // back.
    if (look != VISUAL_LOGGED_OFF && look != VISUAL_OFFLINE) {
        // The counterpart of the folders entry: each of the two windows blocks the menu entry that
        // would open the other.
        if (facts.windowVisible)
            menu << entry(tr("Restore..."), tr("Close \"Define folders to backup\" window first."), false,
                          MenuSlot::None);
        else
            menu << entry(tr("Restore..."), tr("Need to restore your files? Click here."), true, MenuSlot::Restore);
    }
    // In a menu text a single ampersand marks a shortcut key, so it is doubled to show as one.
    // Tooltips need no doubling.
    menu << entry(tr("Help && Feedback..."), tr("Need help or want to give us feedback? Click here."), true,
                  MenuSlot::Feedback)
         << entry(QStringLiteral("Exit"),
                  tr("Click to exit Torvaline. You could start it again at any time directly from your Start menu"),
                  true, MenuSlot::Exit);
    return menu;
}

EntryText foldersEntryText(const MenuFacts &facts, bool refresh)
{
    EntryText folders;
    // Without storage the folder count means nothing, so both texts are left as they start.
    if (!facts.storageAvailable)
        return folders;
    // Without a session the user has to log in before choosing folders, so the text says so. With
    // a session and no folders, it goes straight to the choice.
    if (facts.folderCount == 0 && !facts.hasSession) {
        folders = {refresh ? tr("No folders backed up - log in to set.") : tr("No folders backed up - log in to set"),
                   tr("Log in to Facebook then set folders to backup")};
    } else if (facts.folderCount == 0) {
        folders = {tr("No folders backed up - set"), tr("Select which folders to back up.")};
    } else if (facts.folderCount == 1) {
        folders = {tr("1 folder backed up - set..."), tr("Add & remove folders to back up")};
    } else {
        folders = {tr("%1 folders backed up - set...").arg(facts.folderCount), tr("Add & remove folders to back up")};
    }
    // Applies to a refresh only; while the menu is being built, trayMenuEntries sets this tooltip
    // itself.
    if (refresh && facts.restoreWindowOpen)
        folders.toolTip = restoreOpenToolTip(true);
    return folders;
}

QString spaceEntryText(const MenuFacts &facts)
{
    // Also guards the division in usedSpacePercent. With 262144 used of 1048576 the text is "256MB
    // used from 1.0GB (25%)" in English.
    if (facts.totalSpace == 0)
        return tr("Not enough space - get more...");
    return sizeText(quint64(facts.usedSpace)) + tr(" used from ") + sizeText(quint64(facts.totalSpace))
        + tr(" (%1%)").arg(usedSpacePercent(facts.usedSpace, facts.totalSpace));
}

EntryText lastBackupEntryText(const MenuFacts &facts)
{
    // The time is named only when it is known and at least a second in the past: 9000 seconds give
    // "Last backup 3 hours ago - backup now". After a clock set back the span is empty, and the
    // general text below is used.
    if (facts.storageAvailable && facts.lastBackupTime.isValid()) {
        const QString span = formatTimeSpan(secondsBetween(facts.lastBackupTime, facts.now));
        if (!span.isEmpty())
            return {tr("Last backup %1 ago - backup now").arg(span), tr("Last backup %1 ago - Click to backup now").arg(span)};
    }
    return {tr("Last backup OK - backup now"), tr("Last backup OK - backup now")};
}

EntryText nextBackupEntryText(const MenuFacts &facts)
{
    if (facts.storageAvailable && facts.nextBackupTime.isValid()) {
        // Counted from now to the planned time, the reverse of the last backup. An overdue backup
        // gives no span and falls back to the text without a time.
        const QString span = formatTimeSpan(secondsBetween(facts.now, facts.nextBackupTime));
        if (!span.isEmpty())
            return {tr("Next backup in %1 - skip").arg(span), tr("Click to skip the next backup (scheduled in %1).").arg(span)};
    }
    return {tr("Skip next backup"), tr("Click to skip the next backup")};
}

EntryText progressEntryText(const MenuFacts &facts, bool refresh)
{
    // Nothing found yet: this also keeps progressPercent from dividing by zero.
    if (facts.foundSize == 0)
        return {refresh ? QStringLiteral("Calculating...") : tr("Calculating..."),
                tr("Calculating size of your files to back up...")};
    // The sizes are shifted from bytes to kilobytes, but the share is taken from the bytes. With
    // 500 of 1000 bytes both shifted values are 0, while the share is still 50.
    return {sizeText(facts.uploadedSize >> 10) + tr(" of ") + sizeText(facts.foundSize >> 10) + tr(" done")
                + tr(" (%1%)").arg(progressPercent(facts.uploadedSize, facts.foundSize)),
            tr("Backup in progress...")};
}

EntryText modeEntryText(const MenuFacts &facts)
{
    // Only the exact interval counts as regular; any other value, or missing storage, is presented
    // as limited.
    if (facts.storageAvailable && facts.backupDelta == kRegularDelta)
        return {tr("Regular mode - switch"),
                tr("Backups every 4 hours, no CPU and transfer limit. Click to reduce to back up every 24 hours with "
                   "limited CPU and transfer usage.")};
    return {tr("Limited mode - switch"),
            tr("Backups every 24 hours, CPU and transfer limited. Click to go back to normal mode and back up every 4 "
               "hours without limitations.")};
}

QString loginToolTip(const MenuFacts &facts)
{
    // An unknown last backup counts as long ago. The limit itself is included: after a backup on 1
    // March at noon, the safety text appears from 31 March at noon.
    if (facts.storageAvailable
        && (!facts.lastBackupTime.isValid() || facts.now >= facts.lastBackupTime.addDays(kLoginAgeDays)))
        return tr("You haven't been using Torvaline for a while, log in again for safety reasons.");
    return tr("To use Torvaline, log in or create account through application");
}

QString spaceRefreshToolTip()
{
    return tr("Current space used on your account. This also includes all revisions of changed files.");
}

QString restoreOpenToolTip(bool translated)
{
    // Building the menu asks for the plain text and a refresh for the translated one, so the two
    // may differ in another language.
    return translated ? tr(kRestoreOpen) : QString::fromLatin1(kRestoreOpen);
}
