// RestoreDialog: the removal of the ticked folders and files from the backup, and from the
// upload cache. GUI thread.

#include "RestoreDialog.h"
#include "RestoreDialog_p.h"

#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EntryContainer.h"
#include "File.h"
#include "LocalPathMapper.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "StorageCommunication.h"
#include "StorageResults.h"
#include "ui_RestoreDialog.h"

#include <QDebug>

#include <utility>

namespace {

// Turns the ticks in the directory tree into one removal request to the server, then drops the
// same paths from the local upload cache. After the user confirms, a recursive walk of the tree
// fills two lists shared by the methods here, dirsToRemove and filesToRemove. The lists are
// thinned so that nothing inside a listed folder is named twice, and are then sent together. The
// cache steps read the thinned lists, so they have to follow the request and run only when it
// succeeds. If the walk fails, nothing is sent.
const char kRemoving[] = "Removing in progress...";
const char kRemoveNotListed[] = "Nothing removed: a folder's file list could not be fetched";
const char kNothingToRemove[] = "No new files/directories were added to remove.";
const char kRemovedDirectory[] = "Removed directory: ";
const char kRemovedFile[] = "Removed file: ";
const char kRemoveDirectoryError[] = "Remove directory error for path: ";
const char kRemoveFileError[] = "Remove file error for path: ";
const char kNoStorageFiles[] = "Removing files from cache failed, local storage is empty";
const char kNoStorageFolders[] = "Removing folders from cache failed, local storage is empty";

// Whether a removal reply element holds a non-empty path with the status 200.
bool removalDone(const QVariant &element)
{
    // The element maps paths to statuses. One entry with a non-empty path and 200 is enough, and
    // an empty map or a value that is no map counts as not done.
    const QVariantMap map = element.toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        if (!it.key().isEmpty() && it.value().toInt() == 200)
            return true;
    }
    return false;
}

// The slash keeps siblings with a common prefix apart: "/a/bc" is not inside "/a/b", while
// "/a/b/c" and "/a/b" itself are.
bool liesInside(const QString &path, const QString &dir)
{
    return path == dir || path.startsWith(dir + QLatin1Char('/'));
}

} // namespace

void RestoreDialog::on_removeButton_clicked()
{
    // Taken before root is read, because the walk keeps pointers into the tree across server
    // requests that run nested event loops.
    BusyScope busy(this);
    dirsToRemove.clear();
    filesToRemove.clear();
    DirectoryItem *root = directoryModel ? directoryModel->root() : nullptr;
    // Without a model root is null and this check is passed over; the lists then stay empty and
    // the slot ends at the nothing-to-remove exit.
    if (root && root->selectedContent.isEmpty() && root->checkedChildren.isEmpty()
        && root->partialChildren.isEmpty()) {
        Prompter::instance()->ask(nullptr, QMessageBox::NoIcon, QString(),
                                  tr("Please select files or folders to remove."), QMessageBox::Ok);
        return;
    }
    if (Prompter::instance()->ask(this, QMessageBox::Warning, tr("REMOVE"),
                                  tr("Do you really want to remove selected items?"),
                                  QMessageBox::Yes | QMessageBox::No, QMessageBox::No)
        != QMessageBox::Yes)
        return;

    // From here on each way out has to hide the overlay and unlock the window again.
    showOverlay(QString::fromLatin1(kRemoving));
    lockUi();
    bool collected = true;
    if (root) {
        ScratchContents scratch(this, nullptr);
        collected = collectItemsToRemove(root, scratch.model());
    }
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QString sessionId = storage ? storage->getSessionId() : QString();
    if (!collected) {
        // Less than the window shows would be removed.
        qWarning() << kRemoveNotListed;
        dirsToRemove.clear();
        filesToRemove.clear();
        hideOverlay();
        unlockUi();
        return;
    }
    if (dirsToRemove.isEmpty() && filesToRemove.isEmpty()) {
        qWarning() << kNothingToRemove;
        hideOverlay();
        unlockUi();
        return;
    }

    // Each folder is compared with those already kept, so "/a", "/a/b", "/ab" becomes "/a", "/ab",
    // and a repeated path is kept once.
    QVariantList dirs;
    for (const QVariant &dir : std::as_const(dirsToRemove)) {
        bool inside = false;
        for (const QVariant &kept : std::as_const(dirs))
            inside = inside || liesInside(dir.toString(), kept.toString());
        if (!inside)
            dirs.append(dir);
    }
    dirsToRemove = dirs;
    // Removing a folder covers its files, so with "/a" listed, "/a/x.txt" is dropped and
    // "/b/y.txt" stays.
    if (!dirsToRemove.isEmpty() && !filesToRemove.isEmpty()) {
        QVariantList files;
        for (const QVariant &file : std::as_const(filesToRemove)) {
            bool inside = false;
            for (const QVariant &dir : std::as_const(dirsToRemove))
                inside = inside || liesInside(file.toString(), dir.toString());
            if (!inside)
                files.append(file);
        }
        filesToRemove = files;
    }

    QVariantList outDirs;
    QVariantList outFiles;
    RequestResult result;
    {
        StorageCommunication communication;
        result = communication.removeBackup(sessionId, dirsToRemove, filesToRemove, false, outDirs,
                                            outFiles);
    }
    // Success speaks for the request as a whole. Single paths can still have been refused, which
    // the reply elements tell and which is only logged.
    if (result.success) {
        removeFilesFromCache();
        removeDirectoriesFromCache();
        for (const QVariant &element : std::as_const(outDirs)) {
            if (!removalDone(element))
                qCritical() << kRemoveDirectoryError << element;
        }
        for (const QVariant &element : std::as_const(outFiles)) {
            if (!removalDone(element))
                qCritical() << kRemoveFileError << element;
        }
        ui->removeButton->setEnabled(false);
        emit forceCheckStatus();
    }
    hideOverlay();
    unlockUi();
    // Reached after a failed request too; root and the items under it are not used past this
    // point.
    reloadTree();
    updateComputersList();
}

// Handles the children of item and recurses into them. On false the lists may be partly filled, so
// the caller has to discard them.
bool RestoreDialog::collectItemsToRemove(DirectoryItem *item, ContentModel *scratch)
{
    // The union is a set of its own: a folder in both sets is visited once, and changes to the
    // item's sets during the loop do not disturb it.
    const QSet<DirectoryItem *> candidates = item->checkedChildren + item->partialChildren;
    for (DirectoryItem *candidate : candidates) {
        const QString path = toServerPath(EntryContainer::path(candidate->entry()));
        // One path stands for the whole subtree, so the walk does not go below such a folder.
        if (candidate->userChecked && storedCheckState(candidate) == Qt::Checked) {
            dirsToRemove.append(path);
            qDebug() << kRemovedDirectory << path;
            candidate->userChecked = false;
            continue;
        }
        // Its own files are checked as a whole but not loaded: the listing names them.
        if (candidate->selectAllPending) {
            // Has to come before the file branches below, which read the candidate's files and
            // selection.
            scratch->clear();
            if (!scratch->setDirectory(candidate, QString(), QString(), false))
                return false;
        }
        if (candidate->filesReleased) {
            // Its files are not in memory: the selection names them.
            const QString dirPath = toServerPath(EntryContainer::path(candidate->entry()));
            QStringList names;
            for (auto it = candidate->selectedContent.cbegin(); it != candidate->selectedContent.cend(); ++it) {
                // Only keys whose second part is 0 count, the same test the branch for loaded
                // files makes.
                if (it.key().second == 0)
                    names.append(it.key().first);
            }
            names.sort();
            for (const QString &name : std::as_const(names)) {
                const QString filePath = dirPath + QLatin1Char('/') + name;
                filesToRemove.append(filePath);
                qDebug() << kRemovedFile << filePath;
            }
        } else if (const Directory *dir = candidate->directory()) {
            for (const File *file : dir->files) {
                if (!candidate->selectedContent.contains(qMakePair(file->name(), 0)))
                    continue;
                const QString filePath = toServerPath(EntryContainer::path(file));
                filesToRemove.append(filePath);
                qDebug() << kRemovedFile << filePath;
            }
        }
        // Subfolders carry their own ticks, so they are walked even when this folder has no files
        // to name.
        if (!collectItemsToRemove(candidate, scratch))
            return false;
    }
    return true;
}

void RestoreDialog::removeFilesFromCache()
{
    // The cache keys files by their local path.
    forgetLocally(filesToRemove, kNoStorageFiles, &LocalStorage::removeFileFromUploadCache);
}

void RestoreDialog::removeDirectoriesFromCache()
{
    forgetLocally(dirsToRemove, kNoStorageFolders, &LocalStorage::removeDirectory);
}

// The member pointer lets files and folders share the path conversion and the storage check. An
// empty list returns before storage is looked up, so no warning is logged when there was nothing
// to forget.
void RestoreDialog::forgetLocally(const QVariantList &paths, const char *noStorage,
                                  bool (LocalStorage::*remove)(const QString &))
{
    if (paths.isEmpty())
        return;
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage) {
        qWarning() << noStorage;
        return;
    }
    for (const QVariant &path : paths)
        ((*storage).*remove)(LocalPathMapper::localPath(path.toString()));
}
