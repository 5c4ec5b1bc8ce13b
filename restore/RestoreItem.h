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

    // The display text and sort key are the entry's name unless set otherwise: a row stores
    // neither (a large listing's rows would hold each name twice more).
    QVariant data(int role = Qt::UserRole + 1) const override;
    // A check state is kept in the item itself, not among its stored values, and a change of
    // it reaches the views unless a RestoreItemBatch holds it back.
    void setData(const QVariant &value, int role = Qt::UserRole + 1) override;
    // The icon shown while none is set (a resource name that outlives the item), stored once
    // for all rows rather than in each. A missing entry's red icon is shown the same way.
    void setDefaultIcon(const char *name);
    // A checkable, unchecked item with these flags, as prepared cells are, storing neither
    // until they change.
    void setCheckableByDefault(Qt::ItemFlags flags);

protected:
    // The red icon of the entry's type; false (logged by the caller) for another type.
    bool setMissingIcon();
    // The red icon's resource name for the entry's type; null for another type.
    const char *missingIconName() const;
    // Shows the icon of a resource name (that outlives the item) in place of any other.
    void setStateIcon(const char *name);
    // Tells the views of a change, or leaves that to the batch that holds it back.
    void announceChange();

    ItemState itemState = StateNormal;
    Entry *itemEntry = nullptr; // not owned
    bool markable = true;
    const char *defaultIcon = nullptr;
    Qt::ItemFlags defaultFlags;
    bool checkableByDefault = false;
    qint8 checkValue = Qt::Unchecked; // the check state, once set or checkable by default
    bool hasCheckValue = false;
    const char *stateIcon = nullptr;  // set by the marking; before the default icon
};

// While one lives (GUI thread), restore items tell the views of no check-state or icon change
// as it happens; the outermost one ends with one layout update of each model whose items
// changed, so that a change reaching many rows costs the views one pass over what they show
// (a few changes are told one by one instead).
class RestoreItemBatch
{
public:
    RestoreItemBatch();
    ~RestoreItemBatch();
    RestoreItemBatch(const RestoreItemBatch &) = delete;
    RestoreItemBatch &operator=(const RestoreItemBatch &) = delete;

    // True while one lives; the item's change is then told at its end. The items must live
    // as long as the batch.
    static bool holdsBack(QStandardItem *item);
};

// The state stored under Qt::CheckStateRole as an int; 0 when it is not a number.
int storedCheckState(const QStandardItem *item);

// The icon of a resource name, loaded once and shared by every row that shows it.
const QIcon &restoreIcon(const QString &name);
