// RestoreItem: restore marking and icon of a row that stands for a server entry.

#include "RestoreItem.h"

#include "Entry.h"

#include <QDebug>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QPointer>
#include <QStandardItemModel>

#include <utility>

namespace {
const char kNotFileOrFolder[] =
    "[RestoreDirectoryItem] RestoreItem::setState(ItemState state):  Entry type is not a file/folder.";

// Number of batches alive. A nested batch only raises and lowers it, and whatever the lists below
// collected is told when it falls back to 0.
int batchDepth = 0;
// Up to this many changes held back reach the views one by one at the batch's end: a click on
// one row changes a few rows, and a layout update would lay out every row shown.
constexpr qsizetype kItemUpdates = 64;
// Raw pointers to the items of the first kItemUpdates changes. An item that changes twice stands
// here twice and counts twice.
QList<QStandardItem *> batchItems;
qsizetype batchChanges = 0;
QList<QPointer<QStandardItemModel>> batchModels;
} // namespace

RestoreItemBatch::RestoreItemBatch()
{
    ++batchDepth;
}

RestoreItemBatch::~RestoreItemBatch()
{
    if (--batchDepth > 0)
        return;
    // Everything is moved out before the first signal, so a slot that opens a batch of its own
    // starts from empty lists and cannot alter the ones looped over here.
    const QList<QStandardItem *> items = std::exchange(batchItems, {});
    const QList<QPointer<QStandardItemModel>> models = std::exchange(batchModels, {});
    const bool few = std::exchange(batchChanges, 0) <= kItemUpdates;
    if (few) {
        for (QStandardItem *item : items) {
            // An item taken out of its model during the batch has no view left to tell.
            if (QStandardItemModel *model = item->model()) {
                const QModelIndex index = item->index();
                emit model->dataChanged(index, index);
            }
        }
        return;
    }
    for (const QPointer<QStandardItemModel> &model : models) {
        if (!model)
            continue;
        emit model->layoutAboutToBeChanged();
        emit model->layoutChanged();
    }
}

bool RestoreItemBatch::holdsBack(QStandardItem *item)
{
    if (batchDepth == 0)
        return false;
    QStandardItemModel *model = item->model();
    // An item outside any model has no view to tell, so its change passes as held back without
    // being recorded.
    if (!model)
        return true;
    // The count runs on past the limit while the list stops growing, which tells the destructor
    // that the list is incomplete: 64 changes are told singly, 65 by layout updates.
    if (++batchChanges <= kItemUpdates)
        batchItems.append(item);
    if ((batchModels.isEmpty() || batchModels.last() != model) && !batchModels.contains(model))
        batchModels.append(model);
    return true;
}

const QIcon &restoreIcon(const QString &name)
{
    // The returned reference points into this hash, where a later insertion may move the values.
    // Copy the icon before asking for another name, as data() does with its QVariant.
    static QHash<QString, QIcon> icons;
    auto it = icons.find(name);
    if (it == icons.end())
        it = icons.insert(name, QIcon(name));
    return it.value();
}

int storedCheckState(const QStandardItem *item)
{
    bool ok = false;
    const int value = item->data(Qt::CheckStateRole).toInt(&ok);
    return ok ? value : 0;
}

const char *RestoreItem::missingIconName() const
{
    const int type = itemEntry ? itemEntry->type() : -1;
    if (type == Entry::DirectoryType)
        return ":icon-folder_red";
    if (type == Entry::FileType)
        return ":icon-file_red";
    return nullptr;
}

bool RestoreItem::setMissingIcon()
{
    const char *icon = missingIconName();
    if (!icon)
        return false;
    // Without an icon of its own the item shows the red one for its state (data).
    if (stateIcon || QStandardItem::data(Qt::DecorationRole).isValid())
        setStateIcon(icon);
    return true;
}

void RestoreItem::setStateIcon(const char *name)
{
    // data() prefers a stored decoration, which would hide the state icon if it stayed.
    if (QStandardItem::data(Qt::DecorationRole).isValid())
        QStandardItem::setData(QVariant(), Qt::DecorationRole);
    // Compares addresses, not texts, which is why names are expected to be lasting literals.
    if (stateIcon == name)
        return;
    stateIcon = name;
    announceChange();
}

void RestoreItem::announceChange()
{
    if (!RestoreItemBatch::holdsBack(this))
        emitDataChanged();
}

void RestoreItem::setData(const QVariant &value, int role)
{
    bool ok = false;
    const int state = value.toInt(&ok);
    if (role != Qt::CheckStateRole || !ok) {
        QStandardItem::setData(value, role);
        return;
    }
    // data() looks at the stored values first, so an old one there would hide checkValue.
    if (QStandardItem::data(role).isValid())
        QStandardItem::setData(QVariant(), role);
    // hasCheckValue is tested too: a first setting to 0 equals the initial checkValue but still
    // has to be recorded and announced.
    if (hasCheckValue && checkValue == state)
        return;
    checkValue = qint8(state);
    hasCheckValue = true;
    announceChange();
}

void RestoreItem::setState(ItemState state)
{
    // Assigned before the marking because data() derives the red icon from it when no state icon
    // is set.
    itemState = state;
    if (state == StateMissing) {
        if (!setMissingIcon())
            qWarning() << kNotFileOrFolder;
    } else if (state == StateNormal && !markable) {
        // A row that is not markable cannot become normal: asked for StateNormal, it reports
        // StateMissing. StateChosen is kept even for such a row.
        itemState = StateMissing;
        if (!setMissingIcon())
            qWarning() << kNotFileOrFolder;
    }
}

QVariant RestoreItem::data(int role) const
{
    QVariant stored = QStandardItem::data(role);
    if (!stored.isValid() && role == Qt::CheckStateRole && (hasCheckValue || checkableByDefault))
        return int(checkValue);
    // Without an entry the default icon and default flags below are not reported either; only the
    // check state above does without one.
    if (stored.isValid() || !itemEntry)
        return stored;
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::UserRole)
        return itemEntry->name();
    if (role == Qt::DecorationRole) {
        // The state icon comes first, then the red icon of a missing entry, then the default. A
        // missing entry that is neither file nor folder shows none, not the default.
        const char *icon = stateIcon ? stateIcon
                                     : (itemState == StateMissing ? missingIconName() : defaultIcon);
        return icon ? QVariant(restoreIcon(QString::fromLatin1(icon))) : stored;
    }
    if (checkableByDefault && role == Qt::UserRole - 1) // where QStandardItem keeps its flags
        return int(defaultFlags);
    return stored;
}

ItemState RestoreItem::state() const { return itemState; }
void RestoreItem::setEntry(Entry *entry) { itemEntry = entry; }
Entry *RestoreItem::entry() const { return itemEntry; }
void RestoreItem::setDefaultIcon(const char *name) { defaultIcon = name; }

void RestoreItem::setCheckableByDefault(Qt::ItemFlags flags)
{
    defaultFlags = flags | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable;
    checkableByDefault = true;
}

void RestoreItem::setMarkable(bool markable) { this->markable = markable; }
bool RestoreItem::isMarkable() const { return markable; }
