// RestoreItem: restore marking and icon of a row that stands for a server entry.

#include "RestoreItem.h"

#include "Entry.h"

#include <QDebug>
#include <QHash>
#include <QIcon>

namespace {
const char kNotFileOrFolder[] =
    "[RestoreDirectoryItem] RestoreItem::setState(ItemState state):  Entry type is not a file/folder.";
}

const QIcon &restoreIcon(const QString &name)
{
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
    if (QStandardItem::data(Qt::DecorationRole).isValid())
        setIcon(restoreIcon(QString::fromLatin1(icon)));
    return true;
}

void RestoreItem::setState(ItemState state)
{
    itemState = state;
    if (state == StateMissing) {
        if (!setMissingIcon())
            qWarning() << kNotFileOrFolder;
    } else if (state == StateNormal && !markable) {
        itemState = StateMissing;
        if (!setMissingIcon())
            qWarning() << kNotFileOrFolder;
    }
}

QVariant RestoreItem::data(int role) const
{
    QVariant stored = QStandardItem::data(role);
    if (stored.isValid() || !itemEntry)
        return stored;
    if (role == Qt::DisplayRole || role == Qt::EditRole || role == Qt::UserRole)
        return itemEntry->name();
    if (role == Qt::DecorationRole) {
        const char *icon = itemState == StateMissing ? missingIconName() : defaultIcon;
        return icon ? QVariant(restoreIcon(QString::fromLatin1(icon))) : stored;
    }
    if (checkableByDefault && role == Qt::CheckStateRole)
        return int(Qt::Unchecked);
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
