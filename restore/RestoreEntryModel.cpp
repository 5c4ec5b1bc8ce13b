// RestoreEntryModel: check-state handling shared by the directory and content models.

#include "RestoreEntryModel.h"

#include "ContentItem.h"
#include "DirectoryItem.h"
#include "LocalPathMapper.h"
#include "SelectionModeInterface.h"

// Turns a check click in either restore list into changes of the items' own bookkeeping. setData()
// stores the new state, lets the folder or content item carry it on, runs the active selection
// mode over the folder concerned and then reports selectionChanged(). The map of modes is shared
// and not owned, and must be handed over before a mode is picked by its id. The other methods
// prepare cells and mark items missing.
RestoreEntryModel::RestoreEntryModel()
    : QStandardItemModel(nullptr)
{
}

void RestoreEntryModel::setSelectionModes(QMap<int, SelectionModeInterface *> *modes)
{
    this->modes = modes;
}

void RestoreEntryModel::setSelectionMode(int id)
{
    // An unknown id, or no map yet, leaves mode null while modeId still takes the number;
    // setData() then skips the mode.
    mode = modes ? modes->value(id, nullptr) : nullptr;
    modeId = id;
}

bool RestoreEntryModel::setData(const QModelIndex &index, const QVariant &value, int role)
{
    // Compared before the write: a repeated value starts no walk and no selectionChanged().
    if (role != Qt::CheckStateRole || storedCheckState(itemFromIndex(index)) == value.toInt())
        return QStandardItemModel::setData(index, value, role);

    const bool result = QStandardItemModel::setData(index, value, role);
    QStandardItem *item = itemFromIndex(index);
    if (modelType() == DirectoryModelType) {
        DirectoryItem *dirItem = dynamic_cast<DirectoryItem *>(item);
        if (!dirItem)
            return result;
        {
            // The rows the walks reach reach the views as one update at the end.
            RestoreItemBatch batch;
            dirItem->propagateCheckState(true, true);
            if (value.toInt() == Qt::Checked) {
                dirItem->userChecked = true;
                dirItem->setData(Qt::Checked, Qt::CheckStateRole);
            } else {
                dirItem->userChecked = false;
            }
            if (mode)
                mode->initSelection(dirItem);
        }
        emit dataChanged(index, index);
    } else {
        ContentItem *contentItem = dynamic_cast<ContentItem *>(item);
        if (!contentItem)
            return result;
        RestoreItemBatch batch;
        // A partial state is stored, but neither selects nor deselects.
        if (value.toInt() == Qt::Checked)
            contentItem->select();
        else if (value.toInt() == Qt::Unchecked)
            contentItem->deselect();
        if (mode)
            mode->initSelection(contentItem->owner);
    }
    emit selectionChanged();
    return result;
}

void RestoreEntryModel::prepareItem(QStandardItem *item) const
{
    item->setFlags(itemFlags);
    item->setData(int(Qt::AlignRight), Qt::TextAlignmentRole);
}

void RestoreEntryModel::prepareCheckableItem(QStandardItem *item) const
{
    item->setFlags(itemFlags | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
    item->setCheckable(true);
    item->setAutoTristate(false);
    item->setUserTristate(false);
    // The flags above already make the item checkable, so setCheckable() adds no state, and views
    // draw no box without one. Set on the item itself, it bypasses this model's setData() and its
    // walks.
    item->setData(Qt::Unchecked, Qt::CheckStateRole);
}

bool RestoreEntryModel::checkLocalPath(const QString &path, RestoreItem *item) const
{
    // No drive letters here: every path is looked up on disk.
    if (LocalPathMapper::exists(path))
        return true;
    return markMissing(item);
}

bool RestoreEntryModel::markMissing(RestoreItem *item)
{
    item->setState(StateMissing);
    return false;
}
