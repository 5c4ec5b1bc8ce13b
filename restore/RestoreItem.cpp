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

bool RestoreItem::setMissingIcon()
{
    const int type = itemEntry ? itemEntry->type() : -1;
    if (type == Entry::DirectoryType)
        setIcon(restoreIcon(QStringLiteral(":icon-folder_red")));
    else if (type == Entry::FileType)
        setIcon(restoreIcon(QStringLiteral(":icon-file_red")));
    else
        return false;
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

ItemState RestoreItem::state() const { return itemState; }
void RestoreItem::setEntry(Entry *entry) { itemEntry = entry; }
Entry *RestoreItem::entry() const { return itemEntry; }
void RestoreItem::setMarkable(bool markable) { this->markable = markable; }
bool RestoreItem::isMarkable() const { return markable; }
