// The two selection modes' marking of the directory tree.

#include "DirectoryItem.h"
#include "SelectionModeCustomPath.h"
#include "SelectionModeOriginalPath.h"

#include <QStandardItemModel>

namespace {
// The first-column child directory items of item.
QList<DirectoryItem *> childItems(DirectoryItem *item)
{
    QList<DirectoryItem *> out;
    for (int row = 0; row < item->rowCount(); ++row) {
        if (auto *child = dynamic_cast<DirectoryItem *>(item->child(row, 0)))
            out.append(child);
    }
    return out;
}

bool isSelected(const DirectoryItem *item)
{
    const int state = storedCheckState(item);
    return state == Qt::PartiallyChecked || state == Qt::Checked;
}
} // namespace

void SelectionModeOriginalPath::initSelection(DirectoryItem *)
{
}

void SelectionModeOriginalPath::markItems(DirectoryItem *item, bool selected)
{
    if (!item)
        return;
    item->setState(StateNormal);
    for (DirectoryItem *child : childItems(item)) {
        if (!selected || isSelected(child))
            markItems(child, false);
    }
}

void SelectionModeCustomPath::initSelection(DirectoryItem *item)
{
    if (!item || !item->model())
        return;
    auto *top = dynamic_cast<DirectoryItem *>(item->model()->item(0, 0));
    if (!top)
        return;
    markItems(top, false);
    DirectoryItem *root = findSelectionRoot(top);
    if (!root)
        return;
    if (!root->selectedContent.isEmpty() && root->checkedChildren.isEmpty()
        && root->partialChildren.isEmpty())
        return;
    markItems(root, true);
    root->setState(StateNormal);
}

void SelectionModeCustomPath::markItems(DirectoryItem *item, bool selected)
{
    if (!item)
        return;
    item->setState(selected ? StateChosen : StateNormal);
    for (DirectoryItem *child : childItems(item)) {
        if (!selected)
            markItems(child, false);
        else if (isSelected(child))
            markItems(child, true);
    }
}
