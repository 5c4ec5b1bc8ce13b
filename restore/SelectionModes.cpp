// The two selection modes' marking of the directory tree.

#include "DirectoryItem.h"
#include "SelectionModeCustomPath.h"
#include "SelectionModeOriginalPath.h"
#include "TreeWalk.h"

#include <QStandardItemModel>

namespace {
// The first-column child directory items of item.
QList<DirectoryItem *> childItems(DirectoryItem *item)
{
    QList<DirectoryItem *> out;
    for (int row = 0; row < item->rowCount(); ++row) {
        // The cast also yields null for an empty cell or a row of another item type, and both are
        // skipped.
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

// Marks item with its flag and then, depth first in row order, each child directory item that
// follow lets in with the flag follow gives it.
template <typename Mark, typename Follow>
void markDown(DirectoryItem *item, bool selected, Mark mark, Follow follow)
{
    // The walk starts with the children, so item itself is marked here without being put to
    // follow.
    mark(item, selected);
    DepthFirstWalk<DirectoryItem *, QList<DirectoryItem *>, bool> walk;
    walk.children = childItems;
    walk.enter = [&](DirectoryItem *child, DirectoryItem *, bool parentSelected,
                     bool &childSelected) -> DirectoryItem * {
        // A child turned away stays unmarked, and nothing below it is visited.
        if (!follow(child, parentSelected, childSelected))
            return nullptr;
        mark(child, childSelected);
        return child;
    };
    walk.run(item, selected);
}
} // namespace

void SelectionModeOriginalPath::initSelection(DirectoryItem *)
{
}

void SelectionModeOriginalPath::markItems(DirectoryItem *item, bool selected)
{
    if (!item)
        return;
    markDown(
        item, selected, [](DirectoryItem *at, bool) { at->setState(StateNormal); },
        [](DirectoryItem *child, bool parentSelected, bool &childSelected) {
            // The flag narrows only the first level: with selected true, unselected direct
            // children are skipped, but below the others every directory is visited.
            childSelected = false;
            return !parentSelected || isSelected(child);
        });
}

void SelectionModeCustomPath::initSelection(DirectoryItem *item)
{
    if (!item || !item->model())
        return;
    auto *top = dynamic_cast<DirectoryItem *>(item->model()->item(0, 0));
    if (!top)
        return;
    // With false, every directory item is visited whether selected or not, which takes the marks
    // of the previous selection away before new ones are set.
    markItems(top, false);
    DirectoryItem *root = findSelectionRoot(top);
    if (!root)
        return;
    // When only files of the root itself are selected, no subdirectory needs the mark.
    if (!root->selectedContent.isEmpty() && root->checkedChildren.isEmpty()
        && root->partialChildren.isEmpty())
        return;
    markItems(root, true);
    // Has to follow markItems, which gives the root StateChosen as well; only the selected
    // directories below it keep that state.
    root->setState(StateNormal);
}

void SelectionModeCustomPath::markItems(DirectoryItem *item, bool selected)
{
    if (!item)
        return;
    markDown(
        item, selected,
        [](DirectoryItem *at, bool chosen) { at->setState(chosen ? StateChosen : StateNormal); },
        [](DirectoryItem *child, bool parentSelected, bool &childSelected) {
            // Passed down unchanged, so true reaches selected directories only, at any depth, and
            // false reaches all of them.
            childSelected = parentSelected;
            return !parentSelected || isSelected(child);
        });
}
