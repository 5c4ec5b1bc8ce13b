// VersionRequest: one "versions" try.

#include "VersionRequest.h"

#include "StorageCommunication.h"

VersionRequest::VersionRequest(const QString &sessionId, const QString &path,
                               const QString &name, const QString &platform)
    : sessionId(sessionId)
    , path(path)
    , name(name)
    , platform(platform)
{
}

ServerReply *VersionRequest::send()
{
    StorageCommunication communication;
    return communication.getVersions(sessionId, path, name, platform);
}
