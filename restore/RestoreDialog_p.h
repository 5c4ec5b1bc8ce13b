// What the restore window's files share inside the library. GUI thread.
#pragma once

#include "RestoreDialog.h"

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
