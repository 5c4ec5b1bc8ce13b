// ContentItem: the name cell of a row of the content list (subdirectory, file or older
// version); its selection lives in the owning directory item. GUI thread.
#pragma once

#include "RestoreItem.h"

class DirectoryItem;

class ContentItem : public RestoreItem
{
public:
    ContentItem(Entry *entry, DirectoryItem *owner);

    // Records the row's entry in the owner's selection and checks the row.
    void select();
    // Drops the row's entry from the owner's selection.
    void deselect();

    DirectoryItem *owner; // not owned
};
