// DirectoryModel: recursive build of the directory tree and re-marking on a mode change.

#include "DirectoryModel.h"

#include "Directory.h"
#include "DirectoryItem.h"
#include "SelectionModeInterface.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QIcon>

DirectoryModel::DirectoryModel() = default;

DirectoryModel::~DirectoryModel()
{
    // The base deletes the rows, rootItem among them.
    rootItem = nullptr;
}

void DirectoryModel::setRootEntry(Directory *root)
{
    rootEntry = root;
    fill();
}

void DirectoryModel::clear()
{
    QStandardItemModel::clear();
    rootItem = nullptr;
}

void DirectoryModel::setSelectionMode(int id)
{
    RestoreEntryModel::setSelectionMode(id);
    if (!rootItem || !rootItem->entry() || !mode)
        return;
    DirectoryItem *selectionRoot = mode->findSelectionRoot(rootItem);
    if (!selectionRoot)
        return;
    if (!selectionRoot->checkedChildren.isEmpty() || !selectionRoot->partialChildren.isEmpty())
        mode->markItems(selectionRoot, true);
    selectionRoot->setState(StateNormal);
}

void DirectoryModel::fill()
{
    if (rootItem) {
        // Rows own their items: removing the row deletes the previous top item.
        const QModelIndex index = indexFromItem(rootItem);
        if (index.isValid())
            removeRow(index.row());
        else
            delete rootItem;
        rootItem = nullptr;
    }
    if (!rootEntry)
        return;
    rootItem = new DirectoryItem(rootEntry->name(), rootEntry);
    prepareCheckableItem(rootItem);
    rootItem->setIcon(QFileIconProvider().icon(QFileIconProvider::Computer));
    appendRow(rootItem);
    currentPath.clear();
    appendDirectoryItems(rootItem);
    currentPath.clear();
}

void DirectoryModel::appendDirectoryItems(DirectoryItem *parentItem)
{
    QCoreApplication::processEvents();
    const QString kept = currentPath;
    const Directory *dir = parentItem->directory();
    if (!dir)
        return;
    for (Directory *subdir : dir->subdirs) {
        auto *item = new DirectoryItem(subdir->name(), subdir);
        parentItem->appendRow(item);
        prepareCheckableItem(item);
        item->setIcon(restoreIcon(QStringLiteral(":icon-folder")));
        currentPath += QLatin1Char('/') + subdir->name();
        item->setMarkable(checkLocalPath(currentPath, item));
        appendDirectoryItems(item);
        currentPath = kept;
    }
    parentItem->sortChildren(0, Qt::AscendingOrder);
}
