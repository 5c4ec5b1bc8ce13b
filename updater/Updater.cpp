// The updater's switch-over from the old to the new program folder. Main thread only.

#include "Updater.h"

#include "DownloadApplication.h"
#include "LocalStorage.h"
#include "StreamLog.h"

#include <QFileInfo>
#include <QSharedPointer>
#include <QStandardPaths>

namespace {

const int kUpdateFailed = 0;
const int kUpdateSucceeded = 1;
const char kClientName[] = "Torvaline";

} // namespace

int runUpdater(const QStringList &arguments)
{
    StreamLog::debug("Starting Torvaline updater");
    // The program name counts as the first argument, so two folder names make three.
    if (arguments.size() != 3) {
        StreamLog::debug("Wrong number of arguments.");
        return 1;
    }
    return performUpdate({arguments.at(1), arguments.at(2)}) ? 1 : 0;
}

// Success is recorded before the start, so the new client cannot run ahead of the record; a failed
// start overwrites it. Without a storage object the switch-over goes on unrecorded.
bool performUpdate(const UpdateArgs &args)
{
    StreamLog::debug("Torvaline is not running, update can proceed");
    const QString base =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Torvaline/");
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (storage)
        storage->init(base);

    // With base "/d/Torvaline/" and oldDir "A" this is "/d/Torvaline/A/Torvaline".
    const QString oldClient = base + args.oldDir + QLatin1Char('/') + QLatin1String(kClientName);
    const QString newClient = base + args.newDir + QLatin1Char('/') + QLatin1String(kClientName);
    StreamLog::debug("Running ", newClient);
    if (storage)
        storage->storeAppUpdateStatus(kUpdateSucceeded);

    // Autostart and shortcuts move only after the new client has started, so a fallback leaves
    // them untouched here.
    if (startApplication(newClient)) {
        DownloadApplication::addAutostart(newClient);
        DownloadApplication::createShortcuts(newClient);
        return true;
    }
    if (storage)
        storage->storeAppUpdateStatus(kUpdateFailed);
    StreamLog::debug("[UPDATE ERROR] Couldn't run the new application.");
    StreamLog::debug("Running old ", oldClient);
    // Its result does not change the outcome: the update has failed either way.
    startApplication(oldClient);
    return false;
}

bool startApplication(const QString &exePath)
{
    const QFileInfo info(exePath);
    // Splits "/d/A/Torvaline" into the folder "/d/A" and the name "/Torvaline", with the slash
    // kept on the name.
    return DownloadApplication::startProgram(info.path(), QLatin1Char('/') + info.fileName());
}
