// What the restore window's files share inside the library. GUI thread.
#pragma once

#include "RestoreDialog.h"

#include "ContentModel.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"

// Marks the window busy for one load or action; a computer switch asked for meanwhile runs
// once the last scope has ended.
class BusyScope
{
public:
    explicit BusyScope(RestoreDialog *dialog) : dialog(dialog) { ++dialog->busyDepth; }
    ~BusyScope() { dialog->leaveBusy(); }

private:
    RestoreDialog *dialog;
};

// A contents list of its own for a walk over the window's tree (the restore's list, the
// removal's), starting at start: the folders it fetches are freed once read, all but the one
// the window shows, whose rows are the window's list's again once the walk is done.
class ScratchContents
{
public:
    ScratchContents(RestoreDialog *dialog, DirectoryItem *start)
        : shown(dialog->contentModel->shownDirectory()), windowContents(dialog->contentModel)
    {
        scratch.setSelectionModes(&dialog->selectionModes);
        scratch.setSelectionMode(dialog->directoryModel->selectionModeId());
        scratch.setReleasesLeftFolders(0, shown);
        scratch.setDirectory(start, dialog->computerName, dialog->platform, false);
    }
    ~ScratchContents()
    {
        scratch.leaveDirectory();
        if (shown)
            shown->contentRoot = windowContents->invisibleRootItem();
    }
    ScratchContents(const ScratchContents &) = delete;
    ScratchContents &operator=(const ScratchContents &) = delete;

    ContentModel *model() { return &scratch; }

private:
    ContentModel scratch;
    DirectoryItem *shown;
    ContentModel *windowContents;
};
