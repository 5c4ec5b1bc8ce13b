// SelectionModeCustomPath: restore into a folder the user chose; the directories that go there
// show the green mark. GUI thread.
#pragma once

#include "SelectionModeInterface.h"

class SelectionModeCustomPath : public SelectionModeInterface
{
public:
    void initSelection(DirectoryItem *item) override;
    void markItems(DirectoryItem *item, bool selected) override;
};
