// SelectionModeOriginalPath: restore to the place each entry was backed up from. GUI thread.
#pragma once

#include "SelectionModeInterface.h"

class SelectionModeOriginalPath : public SelectionModeInterface
{
public:
    void initSelection(DirectoryItem *item) override;
    void markItems(DirectoryItem *item, bool selected) override;
};
