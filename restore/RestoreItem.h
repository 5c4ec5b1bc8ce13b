// RestoreItem: a row of the restore views that stands for a server entry, with its restore
// marking (icon) and whether its place exists on this computer. GUI thread.
#pragma once

#include <QIcon>
#include <QStandardItem>

class Entry;

enum ItemState {
    StateMissing = 0, // the entry's place does not exist here: no restore to the original place
    StateChosen = 1,  // goes to the folder the user chose
    StateNormal = 2,
};

class RestoreItem : public QStandardItem
{
public:
    RestoreItem() = default;

    virtual void setState(ItemState state);
    virtual ItemState state() const;
    virtual void setEntry(Entry *entry);
    virtual Entry *entry() const;
    virtual void setMarkable(bool markable);
    virtual bool isMarkable() const;

protected:
    // The red icon of the entry's type; false (logged by the caller) for another type.
    bool setMissingIcon();

    ItemState itemState = StateNormal;
    Entry *itemEntry = nullptr; // not owned
    bool markable = true;
};

// The state stored under Qt::CheckStateRole as an int; 0 when it is not a number.
int storedCheckState(const QStandardItem *item);

// The icon of a resource name, loaded once and shared by every row that shows it.
const QIcon &restoreIcon(const QString &name);
