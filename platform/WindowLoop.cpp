// Window-modal event loops. GUI thread.
#include "WindowLoop.h"

#include <QDialog>

int execBesideOtherWindows(QDialog &dialog)
{
    // exec() makes a window that is not modal application-modal, which blocks the tray icon.
    dialog.setWindowModality(Qt::WindowModal);
    return dialog.exec();
}
