// TorvalineUpdater: started by the client from the new program folder with the old and the new
// program folder names. One pass on the main thread; no window, no event loop.

#include "Updater.h"
#include "UpdaterLog.h"

#include <QCoreApplication>

int main(int argc, char *argv[])
{
    UpdaterLog::install();
    QCoreApplication app(argc, argv);
    return runUpdater(app.arguments());
}
