// The folder choice page of the tray window, the removal of dropped folders from the server and
// the cache, the backup mode and skipping a backup. GUI thread.
#include "MainWindow.h"

#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "StorageCommunication.h"
#include "StreamLog.h"
#include "WindowLoop.h"
#include "ui_MainWindow.h"

#include <QCloseEvent>
#include <QDebug>
#include <QFileDialog>
#include <QVariantMap>

#include <utility>

namespace {

// The page's message boxes are shown untranslated.
const char kSelectionErrorTitle[] = "Entry selection error";
// "%1" takes the chosen path in on_addDirectory_clicked.
const char kSelectionErrorText[] = "Selected entry \"%1\"\nis already on backup list.";
const char kRemovalErrorTitle[] = "Entry removal error";
const char kRemovalErrorText[] = "Select at least one entry from list.";
const char kRemovalTitle[] = "Entry removal";
const char kRemovalText[] =
    "Folder will be removed from backup list and server disk space.\n Are you sure want to delete?";
const char kSaveTitle[] = "Directories list save";
const char kServerRemovalFailed[] = "Directories list failed to remove from server! Try again.";
const char kSaveFailed[] = "Directories list failed to save ! Try again.";
const char kUnsavedChanges[] = "There are some unsaved changes.\nDo you want to save?";

// QT_TRANSLATE_NOOP only marks the text for extraction. The lookup happens later in setHeading,
// through MainWindow::tr, so the context named here must stay "MainWindow" for a translation to be
// found.
const char kEmptyHeading[] = QT_TRANSLATE_NOOP("MainWindow",
                                               "Please set folders to backup. Torvaline can't help you without it.");
const char kListedHeading[] = QT_TRANSLATE_NOOP("MainWindow", "Choose which folders should be backed up:");
const char kEmptyHeadingStyle[] = "QLabel\n{\n    font-size: 18px;\n}";
const char kListedHeadingStyle[] = "QLabel\n{\n    font-size: 12px;\n}";
const char kNoFolders[] = QT_TRANSLATE_NOOP("MainWindow", "No folders to backup!\nUse application menu and add some.");

const char kSelectedEntry[] = "Selected entry: ";
const char kNoStorageRemove[] = "on_removeDirectory_clicked: pointer to local storage is Null";
const char kNoStorageSave[] = "on_saveFoldersButton_clicked: pointer to local storage is Null";
const char kNoStorageServerRemoval[] = "removeDirsFromServer: pointer to local storage is Null";
const char kDirectoryNotFound[] = "Directory not found: ";
const char kRemoveDirectoryError[] = "Remove directory error for path: ";
const char kRemoveFileError[] = "removeDirsFromServer remove file error for path: ";
const char kNoStorageLocalRemoval[] = "Local Storage is empty";
const char kNoStorageOptions[] = "Storage error while options change.";
const char kNoStorageSkip[] = "MainWindow::skipNextBackup could not get pointer to local storage";
const char kSkipStoreFailed[] = "MainWindow::skipNextBackup could not set next backup time";

const char kDirectoriesFilter[] = "Directories";

// The two backup modes: interval, upload pacing, CPU pauses and the first backup after a switch.
struct BackupMode
{
    // Seconds between backups: changeOptions stores it and skipNextBackup adds the stored value
    // with addSecs. It also tells the modes apart, as changeOptions compares the stored delta with
    // the regular one, so the two modes must keep different deltas.
    uint delta;
    uint throughput;
    int cpuUsage;
    int firstBackupSeconds;
};
// 14400 seconds are 4 hours, both for the interval and for the first backup after the switch.
const BackupMode kRegularMode {14400, 85, 0, 14400};
// The first backup of the limited mode comes one minute short of a day.
const BackupMode kLimitedMode {86400, 75, 1, 86340};

const int kRemoved = 200;
// Counts as success in removeDirsFromServer: a folder the server does not have needs no removal.
const int kNotOnServer = 404;

void setHeading(QLabel *label, bool listEmpty)
{
    label->setText(MainWindow::tr(listEmpty ? kEmptyHeading : kListedHeading));
    label->setStyleSheet(QLatin1String(listEmpty ? kEmptyHeadingStyle : kListedHeadingStyle));
}

// New rows go on top.
void prependFolder(QStandardItemModel &model, const QString &path)
{
    model.insertRow(0);
    model.setData(model.index(0, 0), path, Qt::EditRole);
}

// Gives the list as the page shows it, unsaved additions included. This is also the order in which
// it gets stored.
QStringList rowsTopToBottom(const QStandardItemModel &model)
{
    QStringList paths;
    for (int row = 0; row < model.rowCount(); ++row)
        paths << model.index(row, 0).data().toString();
    return paths;
}

// A chosen folder that is a listed folder or lies inside one; plain, case-sensitive comparison.
bool isOnList(const QString &chosen, const QStringList &listed)
{
    // Taken by value, because the slash is added to the copy and not to the caller's list.
    for (QString folder : listed) {
        // The closing slash makes the prefix test stop at a whole folder name: without it
        // "/home/anna" would count as lying inside "/home/ann". A root such as "/" already ends
        // with one and gets no second.
        if (!folder.endsWith(QLatin1Char('/')))
            folder += QLatin1Char('/');
        // The first test finds folders inside a listed one, the second the listed folder itself
        // when chosen without its slash. A parent passes: with "/home/ann" listed, "/home" can
        // still be added.
        if (chosen.startsWith(folder) || chosen + QLatin1Char('/') == folder)
            return true;
    }
    return false;
}

// The first member of a reply element, names ascending, whose value is the status; null when none.
QString memberWithStatus(const QVariantMap &element, int status)
{
    for (auto it = element.cbegin(); it != element.cend(); ++it) {
        if (it.value().toInt() == status)
            return it.key();
    }
    // Callers tell "no such status" by isNull().
    return QString();
}

void showBox(QWidget *parent, QMessageBox::Icon icon, const char *title, const char *text)
{
    Prompter::instance()->ask(parent, icon, QLatin1String(title), QLatin1String(text), QMessageBox::Ok);
}

} // namespace

void MainWindow::chooseFoldersToBackup(bool addDefaultFolder)
{
    showFolderChoice(addDefaultFolder);
}

void MainWindow::afterSuccessfulLogin()
{
    openWhenNoWaitRuns(this, [this] {
        // Fetched inside the callback, which may run later, so the folder list is judged as it is
        // at that moment.
        QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
        if (storage && storage->getDirectories().isEmpty())
            showFolderChoice(true);
    });
}

void MainWindow::showFolderChoice(bool addDefaultFolder)
{
    // One window at a time: the menu blocks this page while the restore window is open, and so
    // does every other way to it (a balloon, a first login).
    if (restoreWindowOpen)
        return;
    // Missing storage is treated like an empty folder list, so the page still opens.
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QStringList stored = storage ? storage->getDirectories() : QStringList();
    // The rows are built afresh on every opening, which also discards changes left unsaved at the
    // last close.
    directoriesModel.removeRows(0, directoriesModel.rowCount());
    if (stored.isEmpty() && !addDefaultFolder) {
        setHeading(ui->foldersLabel, true);
        ui->saveFoldersButton->setEnabled(false);
    } else if (stored.isEmpty()) {
        setHeading(ui->foldersLabel, false);
        const QString desktop = getStorageLocation(QStandardPaths::DesktopLocation);
        if (!desktop.isEmpty())
            prependFolder(directoriesModel, desktop);
        // The suggested desktop folder is not stored yet. An enabled Save button is what
        // closeEvent takes as the sign of unsaved changes, so closing now brings up the question.
        ui->saveFoldersButton->setEnabled(true);
    } else {
        setHeading(ui->foldersLabel, false);
        // Each folder goes on top of the one before, so a stored list A, B shows as B, A.
        for (const QString &folder : stored)
            prependFolder(directoriesModel, folder);
        ui->saveFoldersButton->setEnabled(false);
    }
    // A save turns these two buttons off and leaves them off when it succeeds, so each opening has
    // to turn them on again.
    ui->addDirectory->setEnabled(true);
    ui->removeDirectory->setEnabled(true);
    show();
    // Keeps at most the active flag, which clears the minimized, maximized and full-screen states:
    // a minimized page comes back at normal size.
    setWindowState(windowState() & Qt::WindowActive);
    activateWindow();
    raise();
    // Comes after show(), because menuFacts reads isVisible() for the rebuilt menu.
    trayMenuUpdate();
}

void MainWindow::on_addDirectory_clicked()
{
    QStringList selected;
    {
        // Made for this addition and gone when it closes, with its file-system model, watcher
        // and completer: kept, they would go on watching every folder browsed.
        QFileDialog directoryDialog;
        directoryDialog.setAcceptMode(QFileDialog::AcceptOpen);
        directoryDialog.setViewMode(QFileDialog::List);
        directoryDialog.setFileMode(QFileDialog::Directory);
        directoryDialog.setNameFilters({QLatin1String(kDirectoriesFilter)});
        directoryDialog.update();
        selected = Prompter::instance()->runFileDialog(directoryDialog);
    }
    if (selected.isEmpty())
        return;
    const QString chosen = selected.first();
    StreamLog::debug(kSelectedEntry, chosen);
    // Compared with the rows on the page, not with the stored list, so a folder added a moment ago
    // and not yet saved is also refused.
    if (isOnList(chosen, rowsTopToBottom(directoriesModel))) {
        Prompter::instance()->ask(this, QMessageBox::Warning, QLatin1String(kSelectionErrorTitle),
                                  QString::fromLatin1(kSelectionErrorText).arg(chosen), QMessageBox::Ok);
        return;
    }
    prependFolder(directoriesModel, chosen);
    ui->saveFoldersButton->setEnabled(true);
}

void MainWindow::on_removeDirectory_clicked()
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kNoStorageRemove;
        return;
    }
    const QModelIndexList selected = ui->directoriesList->selectionModel()->selectedRows(0);
    if (selected.isEmpty()) {
        showBox(this, QMessageBox::Information, kRemovalErrorTitle, kRemovalErrorText);
        return;
    }
    // A folder added on this page and never saved goes without a question.
    if (storage->getDirectories().contains(selected.first().data().toString())) {
        const QMessageBox::StandardButton answer =
            Prompter::instance()->ask(this, QMessageBox::Information, QLatin1String(kRemovalTitle),
                                      QLatin1String(kRemovalText), QMessageBox::Yes | QMessageBox::No);
        // Closing the box without a choice also leaves the list as it is.
        if (answer != QMessageBox::Yes)
            return;
    }
    // Each removal shifts the rows below it. With rows 1 and 3 selected, removing row 1 turns row
    // 3 into row 2; a persistent index follows that move where a plain one would point at the
    // wrong folder.
    QList<QPersistentModelIndex> rows(selected.cbegin(), selected.cend());
    for (const QPersistentModelIndex &row : std::as_const(rows))
        directoriesModel.removeRow(row.row());
    // Only the page has changed so far. The server and the cache lose the folder when
    // on_saveFoldersButton_clicked finds it missing from the new list.
    ui->saveFoldersButton->setEnabled(true);
}

void MainWindow::on_saveFoldersButton_clicked()
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kNoStorageSave;
        return;
    }
    const QStringList newList = rowsTopToBottom(directoriesModel);
    const QStringList oldList = storage->getDirectories();
    // No edits while the server request waits: newList is already taken, and a later change to the
    // rows would not be in it.
    ui->saveFoldersButton->setEnabled(false);
    ui->addDirectory->setEnabled(false);
    ui->removeDirectory->setEnabled(false);
    setHeading(ui->foldersLabel, newList.isEmpty());

    // The page stays open with the user's list; only saving can be tried again.
    auto failed = [this] { ui->saveFoldersButton->setEnabled(true); };

    // Folders in the stored list but not on the page: with A, B, C stored and A, C, D shown, only
    // B is dropped.
    QStringList dropped;
    for (const QString &folder : oldList) {
        if (!newList.contains(folder))
            dropped << folder;
    }
    if (!dropped.isEmpty()) {
        // The server comes first and the new list is stored last. After a failure the old list is
        // still stored, so the next save works out the same dropped folders and tries them again.
        if (!removeDirsFromServer(dropped)) {
            showBox(this, QMessageBox::Critical, kSaveTitle, kServerRemovalFailed);
            return failed();
        }
        if (!removeDirsFromLocalStorage(dropped))
            return failed();
        emit forceCheckStatus();
    }
    // When both lists are empty there is nothing to store and no backup to start or stop; the page
    // just closes.
    if (!oldList.isEmpty() || !newList.isEmpty()) {
        if (!storage->storeDirectories(newList)) {
            showBox(this, QMessageBox::Critical, kSaveTitle, kSaveFailed);
            return failed();
        }
        // Sent only once the new list is stored. A running backup is then stopped, with a restart
        // if folders remain; otherwise a backup is started, or the user is told that there are no
        // folders.
        emit configSave();
        if (visualState == VISUAL_BACKING_UP)
            emit stopBackup(newList.isEmpty() ? STOP_NO_RESTART : STOP_RESTART);
        else if (newList.isEmpty())
            showMessageInSystray(tr(kNoFolders), QSystemTrayIcon::Warning, ACTION_CHOOSE_FOLDERS);
        else
            emit forceBackupStart();
    }
    // hide() sends no close event, so the unsaved-changes question of closeEvent is not asked
    // here.
    hide();
    stateChanged();
}

void MainWindow::closeEvent(QCloseEvent *event)
{
    if (ui->saveFoldersButton->isEnabled()) {
        // Saving now would start a request inside the one that waits: the page keeps its rows
        // and asks once that wait is over.
        if (!mayOpenWindow()) {
            // Only the first close attempt during a wait queues the callback; further ones find
            // the flag set and are just ignored. The callback clears the flag before it calls
            // close(), so that the new closeEvent can queue again if need be.
            if (!std::exchange(closeAfterWait, true)) {
                openWhenNoWaitRuns(this, [this] {
                    closeAfterWait = false;
                    if (isVisible())
                        close();
                });
            }
            event->ignore();
            return;
        }
        const QMessageBox::StandardButton answer =
            Prompter::instance()->ask(this, QMessageBox::Information, QLatin1String(kSaveTitle),
                                      QLatin1String(kUnsavedChanges), QMessageBox::Yes | QMessageBox::No);
        if (answer == QMessageBox::Yes) {
            // The save decides whether the page goes: it hides the window on success and leaves it
            // open for another try on failure.
            event->ignore();
            on_saveFoldersButton_clicked();
            return;
        }
    }
    // Hidden before the rebuild, so that the menu offers "Restore..." again.
    hide();
    trayMenuUpdate();
    event->accept();
}

bool MainWindow::removeDirsFromServer(const QStringList &directories)
{
    // An empty request is reported as a failure; the save calls this only with at least one
    // dropped folder.
    if (directories.isEmpty())
        return false;
    QVariantList serverPaths;
    for (const QString &directory : directories)
        serverPaths << toServerPath(directory);
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qWarning() << kNoStorageServerRemoval;
        return false;
    }
    QVariantList outDirs;
    QVariantList outFiles;
    {
        StorageCommunication communication;
        if (!communication.removeBackup(storage->getSessionId(), serverPaths, QVariantList(), false, outDirs,
                                        outFiles)
                 .success)
            return false;
    }
    // From here one bad element is enough for a false result, but the loops go on so that each
    // problem gets logged.
    bool result = true;
    for (const QVariant &value : std::as_const(outDirs)) {
        const QVariantMap element = value.toMap();
        // Looked for first, so an element holding both 200 and 404 counts as removed. An element
        // {"/a": 404} gives a warning and still succeeds; {"/a": 500} fails the whole removal.
        if (!memberWithStatus(element, kRemoved).isNull())
            continue;
        const QString missing = memberWithStatus(element, kNotOnServer);
        if (!missing.isNull()) {
            StreamLog::warning(kDirectoryNotFound, missing);
            continue;
        }
        qCritical() << kRemoveDirectoryError << element;
        result = false;
    }
    // Any element in the file list makes the removal fail, whatever its status.
    for (const QVariant &value : std::as_const(outFiles)) {
        qCritical() << kRemoveFileError << value.toMap();
        result = false;
    }
    return result;
}

bool MainWindow::removeDirsFromLocalStorage(const QStringList &directories)
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qWarning() << kNoStorageLocalRemoval;
        return false;
    }
    bool result = true;
    // The call stands before "&&" so that each folder is tried even after an earlier failure. The
    // other way round, the first false would skip the rest.
    for (const QString &directory : directories)
        result = storage->removeDirectory(directory) && result;
    return result;
}

void MainWindow::changeOptions()
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kNoStorageOptions;
        return;
    }
    // A toggle: a stored delta of 14400 switches to the limited mode, and any other value, an
    // unknown one included, goes to the regular mode.
    const BackupMode &mode =
        storage->getBackupDelta() == int(kRegularMode.delta) ? kLimitedMode : kRegularMode;
    storage->storeBackupDelta(mode.delta);
    storage->storeNetworkThroughput(mode.throughput);
    storage->storeCpuUsage(mode.cpuUsage);
    // Counted from the switch, not from the last backup: at 12:00 the regular mode gives 16:00 and
    // the limited mode 11:59 the next day.
    storage->storeNextBackupTime(now().addSecs(mode.firstBackupSeconds));
    trayMenuUpdateActions();
    // The refresh leaves the offline, logged-off and no-space looks alone; the entry shows the
    // stored mode in every look.
    showStoredMode();
    emit changeOptionsSignal();
}

void MainWindow::skipNextBackup()
{
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qCritical() << kNoStorageSkip;
        return;
    }
    const QDateTime next = storage->getNextBackupTime();
    // Without a valid planned time the skip counts from now.
    const QDateTime from = next.isValid() ? next : now();
    // Moves the planned time on by one interval: 18:00 with a delta of 14400 becomes 22:00, and a
    // second skip makes it 02:00.
    if (!storage->storeNextBackupTime(from.addSecs(storage->getBackupDelta()))) {
        qCritical() << kSkipStoreFailed;
        return;
    }
    trayMenuUpdateActions();
}
