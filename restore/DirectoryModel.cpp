// DirectoryModel: build of the directory tree and re-marking on a mode change.

#include "DirectoryModel.h"

#include "Directory.h"
#include "DirectoryItem.h"
#include "SelectionModeInterface.h"
#include "TreeWalk.h"

#include <QCoreApplication>
#include <QFileIconProvider>
#include <QIcon>

#include <algorithm>

namespace {

const char kFolderIcon[] = ":icon-folder";

// A directory's subdirectories in the order the tree shows them: by name, as a stable
// case-sensitive sort of the rows by their text puts them.
QList<Directory *> sortedSubdirs(const Directory *dir)
{
    QList<Directory *> out = dir ? dir->subdirs : QList<Directory *>();
    std::stable_sort(out.begin(), out.end(), [](const Directory *a, const Directory *b) {
        return a->name().compare(b->name(), Qt::CaseSensitive) < 0;
    });
    return out;
}

// Deletes a tree of items that belongs to no model from its leaves up: deleting or taking an
// item walks every item below it, which over a deep chain adds up to the square of its depth.
void deleteTree(QStandardItem *top)
{
    QStandardItem *at = top;
    while (at) {
        const int last = at->rowCount() - 1;
        if (last < 0) {
            if (at == top) {
                delete top;
                return;
            }
            at = at->parent(); // a leaf: its parent takes its row next
            continue;
        }
        QStandardItem *deeper = nullptr;
        for (int column = 0; column < at->columnCount() && !deeper; ++column) {
            QStandardItem *cell = at->child(last, column);
            if (cell && cell->hasChildren())
                deeper = cell;
        }
        if (deeper)
            at = deeper;
        else
            qDeleteAll(at->takeRow(last));
    }
}

} // namespace

DirectoryModel::DirectoryModel() = default;

DirectoryModel::~DirectoryModel()
{
    removeTree();
}

void DirectoryModel::deleteTopRow(int row)
{
    // Out of the model in one removal the views see, then deleted from the leaves up.
    const QList<QStandardItem *> cells = takeRow(row);
    for (QStandardItem *cell : cells) {
        if (cell)
            deleteTree(cell);
    }
}

void DirectoryModel::removeTree()
{
    while (rowCount() > 0)
        deleteTopRow(rowCount() - 1);
    rootItem = nullptr;
}

void DirectoryModel::setRootEntry(Directory *root)
{
    rootEntry = root;
    fill();
}

void DirectoryModel::clear()
{
    removeTree();
    QStandardItemModel::clear();
}

void DirectoryModel::setSelectionMode(int id)
{
    RestoreEntryModel::setSelectionMode(id);
    if (!rootItem || !rootItem->entry() || !mode)
        return;
    const RestoreItemBatch batch;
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
        const QModelIndex index = indexFromItem(rootItem);
        if (index.isValid())
            deleteTopRow(index.row());
        else
            deleteTree(rootItem);
        rootItem = nullptr;
    }
    if (!rootEntry)
        return;
    auto *top = new DirectoryItem(rootEntry->name(), rootEntry);
    rootItem = top;
    prepareCheckableItem(top);
    top->setIcon(QFileIconProvider().icon(QFileIconProvider::Computer));
    // Built apart from the model, which then takes the whole tree in one insertion: the views
    // see no row before the tree is complete.
    currentPath.clear();
    appendDirectoryItems(top);
    currentPath.clear();
    if (rootItem != top) {
        delete top; // the model was cleared meanwhile
        return;
    }
    appendRow(top);
}

void DirectoryModel::appendDirectoryItems(DirectoryItem *parentItem)
{
    // Depth first; currentPath grows by a name going down and is cut back going up, so no level
    // copies it: a level keeps its length.
    const auto open = [this] {
        QCoreApplication::processEvents();
        return currentPath.size();
    };
    DepthFirstWalk<DirectoryItem *, QList<Directory *>, qsizetype> walk;
    walk.children = [](DirectoryItem *item) { return sortedSubdirs(item->directory()); };
    walk.enter = [&](Directory *subdir, DirectoryItem *parent, qsizetype pathLength,
                     qsizetype &itemPathLength) {
        currentPath.truncate(pathLength);
        auto *item = new DirectoryItem(subdir->name(), subdir);
        parent->appendRow(item);
        item->setCheckableByDefault(itemFlags);
        item->setDefaultIcon(kFolderIcon);
        currentPath += QLatin1Char('/') + subdir->name();
        item->setMarkable(parent->isMarkable() ? checkLocalPath(currentPath, item)
                                               : markMissing(item));
        itemPathLength = open();
        return item;
    };
    walk.run(parentItem, open());
}

QList<QStandardItem *> DirectoryModel::findDirectoryItems(const QString &text) const
{
    QList<QStandardItem *> found;
    DepthFirstWalk<QStandardItem *, ChildRows<QStandardItem>> walk;
    walk.children = [](QStandardItem *item) { return ChildRows<QStandardItem>(item); };
    walk.enter = [&](QStandardItem *item, QStandardItem *) {
        if (item->text() == text)
            found.append(item);
        return item->hasChildren() ? item : nullptr;
    };
    walk.run(invisibleRootItem());
    return found;
}
