// The backup settings sent to the server ("config/write"), on the caller's thread: the backup
// engine's worker.

#include "DownloadApplication.h"

#include "LocalStorage.h"
#include "StorageCommunication.h"
#include "StreamLog.h"

#include <QSharedPointer>
#include <QVariantMap>

// Gathers the backup settings from local storage into one map and sends them with the stored
// session id in a single request. The lists are flattened to joined strings first. It returns
// false when there is no storage to read or the request fails, and nothing is tried a second time
// here.
bool DownloadApplication::saveConfigurationToServer()
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    if (!storage || !communication)
        return false;

    const QString sessionId = storage->getSessionId();

    QVariantMap config;
    config.insert(QStringLiteral("directories"), storage->getDirectories().join(QLatin1Char(',')));
    config.insert(QStringLiteral("restore_paths"),
                  storage->getRestoreDestinationFolders().join(QLatin1Char(',')));
    // Extensions are joined with "|", unlike the comma of the two folder lists: tmp and log become
    // "tmp|log". An empty list still sends its key.
    config.insert(QStringLiteral("exclusions"), storage->getExcludedExtensions().join(QLatin1Char('|')));
    config.insert(QStringLiteral("cpu_usage"), storage->getCpuUsage());
    config.insert(QStringLiteral("throughput_value"), uint(storage->getNetworkThroughput()));
    config.insert(QStringLiteral("backup_delta"), uint(storage->getBackupDelta()));

    const RequestResult result = communication->writeConfig(sessionId, config);
    if (!result.success) {
        StreamLog::critical("Error while saving configuration");
        return false;
    }
    return true;
}
