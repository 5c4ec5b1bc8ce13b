// DirectoryItem: three-state check computation and its propagation through the tree.

#include "DirectoryItem.h"

#include "ContentItem.h"
#include "Directory.h"
#include "File.h"
#include "TreeWalk.h"
#include "Version.h"

#include <QDebug>
#include <QIcon>

namespace {
// Works out whether a directory row is unchecked, partially checked or checked, and carries
// changes through the tree. An item compares its sets of checked and partial children and its
// selected files with what the directory holds. updateCheckState() stores the result and
// applyCheckState() enters it into the parent's sets, from which the parent works out its own
// state, so the sets must be updated before the parent is recomputed. A check set on a row goes
// down to subdirectories and files, while a change of the file selection goes up. Files that are
// not in memory are represented by selectAllPending and a remembered count.
const char kNotFileOrFolder[] =
    "[RestoreDirectoryItem] DirectoryItem::setState(ItemState state):  Entry type is not a file/folder.";

// A row under a content root that stands for an entry (every row but "..").
ContentItem *contentRow(QStandardItem *root, int row)
{
    return dynamic_cast<ContentItem *>(root->child(row, 0));
}
} // namespace

DirectoryItem::DirectoryItem(const QString &name, Entry *entry)
{
    setEntry(entry);
    // Written after setEntry(), so the given name is what the row ends up with when the entry is
    // null or has another name.
    if (!entry || entry->name() != name) {
        setText(name);
        setData(name, Qt::UserRole);
    }
}

Directory *DirectoryItem::directory() const
{
    return (itemEntry && itemEntry->type() == Entry::DirectoryType)
               ? static_cast<Directory *>(itemEntry)
               : nullptr;
}

DirectoryItem *DirectoryItem::parentDirectoryItem() const
{
    // Null for a top-level item, which is where the climb in propagateCheckState() ends.
    return dynamic_cast<DirectoryItem *>(parent());
}

void DirectoryItem::setState(ItemState state)
{
    itemState = state;
    const int type = itemEntry ? itemEntry->type() : -1;
    if (state == StateChosen) {
        if (type == Entry::DirectoryType)
            setStateIcon(":icon-folder_green");
        else if (type == Entry::FileType)
            setStateIcon(":icon-file_green");
        else
            qWarning() << kNotFileOrFolder;
        return;
    }
    if (state == StateNormal && type == Entry::DirectoryType)
        setStateIcon(":icon-folder");
    RestoreItem::setState(state);
}

int DirectoryItem::fileCount() const
{
    if (filesReleased)
        return releasedFileCount;
    const Directory *dir = directory();
    return dir ? int(dir->files.size()) : 0;
}

void DirectoryItem::releaseFiles()
{
    Directory *dir = directory();
    if (!dir || !filesLoaded || filesReleased || dir->files.isEmpty())
        return;
    // Counted before the files are destroyed, as fileCount() answers from this number afterwards.
    // filesLoaded stays true, so computeCheckState() still treats the directory as listed.
    releasedFileCount = int(dir->files.size());
    filesReleased = true;
    dir->releaseFiles();
}

void DirectoryItem::selectWholeIfAllSelected()
{
    // With 4 released files, 3 selected ones change nothing; with 4, the keys of version 0 give
    // way to selectAllPending, while keys of older versions stay.
    if (!filesReleased || releasedFileCount == 0 || selectedContent.fileCount() < releasedFileCount)
        return;
    selectedContent.removeFiles();
    selectAllPending = true;
}

int DirectoryItem::computeCheckState()
{
    const Directory *dir = directory();
    const int subdirs = dir ? int(dir->subdirs.size()) : 0;
    const int fileCount = this->fileCount();
    const int c = int(checkedChildren.size());
    const int p = int(partialChildren.size());
    // Released files checked as a whole are all selected once they are shown again.
    const bool allPending = filesReleased && selectAllPending;
    // The files' own keys may have been dropped by selectWholeIfAllSelected(), so the remembered
    // count stands in for them: with 5 released files pending and 2 older versions in the
    // selection, k and f are both 5.
    const int k = allPending ? qMax(int(selectedContent.size()), fileCount)
                             : int(selectedContent.size());
    // Every version-0 key names one of the directory's own files.
    const int f = allPending ? fileCount : selectedContent.fileCount();
    // With neither subdirectories nor a listing there are no counts to compare, so the answer is
    // partial and the files are left pending.
    if (subdirs == 0 && !filesLoaded) {
        selectAllPending = true;
        return Qt::PartiallyChecked;
    }
    // Of 3 files, none selected gives Unchecked, 2 give PartiallyChecked and 3 give Checked. One
    // older version alone gives PartiallyChecked, as it counts in k but not in f. An empty listing
    // with nothing selected is Unchecked.
    if (subdirs == 0)
        return k == 0 ? Qt::Unchecked : (f == fileCount ? Qt::Checked : Qt::PartiallyChecked);
    // Without a listing the result is never Checked. An unchecked item turns partial; a checked
    // one with 2 of 3 children still checked turns partial too, and with no child left in either
    // set it turns Unchecked.
    if (!filesLoaded) {
        if (storedCheckState(this) == Qt::Unchecked)
            return Qt::PartiallyChecked;
        return c + p > 0 ? Qt::PartiallyChecked : Qt::Unchecked;
    }
    if (c == subdirs && f == fileCount)
        return Qt::Checked;
    return c + p + k > 0 ? Qt::PartiallyChecked : Qt::Unchecked;
}

bool DirectoryItem::updateCheckState()
{
    const int computed = computeCheckState();
    // An equal state is not stored again, and the false returned here is what stops
    // propagateCheckState() from climbing further.
    if (computed == storedCheckState(this))
        return false;
    setData(computed, Qt::CheckStateRole);
    return true;
}

bool DirectoryItem::enterParentSets(int state)
{
    DirectoryItem *parentItem = parentDirectoryItem();
    if (state == Qt::PartiallyChecked) {
        if (parentItem) {
            // Inserting into one set goes with removal from the other, so a child is in at most
            // one of them and c + p does not count it twice.
            parentItem->partialChildren.insert(this);
            parentItem->checkedChildren.remove(this);
        }
    } else if (state == Qt::Checked) {
        if (parentItem) {
            parentItem->partialChildren.remove(this);
            parentItem->checkedChildren.insert(this);
        }
    } else if (state == Qt::Unchecked) {
        if (parentItem) {
            parentItem->partialChildren.remove(this);
            parentItem->checkedChildren.remove(this);
        }
    } else {
        return false;
    }
    return true;
}

void DirectoryItem::applyToOwnContent(int state)
{
    if (state == Qt::Checked) {
        if (!filesLoaded || filesReleased) {
            // There are no file objects to take names from, so the wish is kept as a flag, which
            // computeCheckState() counts as every file selected while the files are released.
            selectAllPending = true;
        } else if (!contentRoot || contentRoot->rowCount() == 0) {
            if (const Directory *dir = directory()) {
                for (const File *file : dir->files) {
                    const auto key = qMakePair(file->name(), 0);
                    // A file that is already selected keeps the date and size stored with its key.
                    if (!selectedContent.contains(key))
                        selectedContent.insert(key, qMakePair(file->date, file->size));
                }
            }
        } else {
            selectedContent.reserve(selectedContent.size() + contentRoot->rowCount());
            for (int row = 0; row < contentRoot->rowCount(); ++row) {
                if (ContentItem *item = contentRow(contentRoot, row))
                    item->select();
            }
        }
    } else if (state == Qt::Unchecked) {
        if (!filesLoaded || filesReleased) {
            selectAllPending = false;
        } else if (contentRoot && contentRoot->rowCount() > 0) {
            for (int row = 0; row < contentRoot->rowCount(); ++row) {
                if (ContentItem *item = contentRow(contentRoot, row))
                    item->setData(Qt::Unchecked, Qt::CheckStateRole);
            }
        }
        // Also drops the keys of older versions. It comes after the rows are unchecked, so the
        // selection ends up empty whatever the row changes did to it.
        selectedContent.clear();
    }
}

void DirectoryItem::applyCheckState(bool down)
{
    // Each item of the subtree in turn: its parent's sets, then its children in row order (each
    // set to the state first), then its own content once its children are done. Rows are read
    // as the walk steps, since a change of check state reaches the model's listeners.
    const auto carriesDown = [down](DirectoryItem *item, int &state) {
        bool ok = false;
        const int stored = item->data(Qt::CheckStateRole).toInt(&ok);
        state = ok ? stored : int(Qt::Unchecked);
        // A partial state enters the parent's sets but stops there: it stands for a mix further
        // down, which carrying it on would overwrite.
        return item->enterParentSets(state) && down
               && (state == Qt::Checked || state == Qt::Unchecked);
    };
    int state = Qt::Unchecked;
    if (!carriesDown(this, state))
        return;
    DepthFirstWalk<DirectoryItem *, ChildRows<DirectoryItem>, int> walk;
    walk.children = [](DirectoryItem *item) { return ChildRows<DirectoryItem>(item); };
    walk.enter = [&carriesDown](DirectoryItem *child, DirectoryItem *, int parentState,
                                int &childState) -> DirectoryItem * {
        // Stored before carriesDown() is called, because that reads the state back from the item.
        child->setData(parentState, Qt::CheckStateRole);
        return carriesDown(child, childState) ? child : nullptr;
    };
    walk.leave = [](DirectoryItem *item, int itemState, int *) {
        item->applyToOwnContent(itemState);
    };
    walk.run(this, state);
}

void DirectoryItem::propagateCheckState(bool down, bool up)
{
    applyCheckState(down);
    if (!up)
        return;
    // Up through the ancestors as far as their state changes.
    for (DirectoryItem *item = this;;) {
        DirectoryItem *parentItem = item->parentDirectoryItem();
        if (!parentItem || !parentItem->updateCheckState())
            break;
        // Passing false leaves the ancestor's other children and files as they are. It just enters
        // the new state into the next parent's sets, which the next round recomputes.
        parentItem->applyCheckState(false);
        item = parentItem;
    }
}

void DirectoryItem::addSelection(const QString &name, int version, qint64 size,
                                 const QString &date)
{
    selectedContent.insert(qMakePair(name, version), qMakePair(date, size));
    if (updateCheckState())
        propagateCheckState(false, true);
}

void DirectoryItem::removeContent(Entry *entry)
{
    if (entry && entry->type() == Entry::FileType) {
        selectedContent.remove(qMakePair(entry->name(), 0));
    } else if (entry && entry->type() == Entry::VersionType) {
        const Version *version = static_cast<const Version *>(entry);
        selectedContent.remove(qMakePair(version->name(), version->version));
    }
    // Runs even when nothing was removed; if the computed state is the stored one, nothing further
    // happens.
    if (updateCheckState())
        propagateCheckState(false, true);
}
