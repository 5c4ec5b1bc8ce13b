// FilesRequest: one "files" try.

#include "FilesRequest.h"

#include "StorageCommunication.h"

FilesRequest::FilesRequest(const QString &sessionId, const QString &path, const QString &name,
                           const QString &platform, int showExcluded)
    : sessionId(sessionId)
    , path(path)
    , name(name)
    , platform(platform)
    , showExcluded(showExcluded)
{
}

ServerReply *FilesRequest::send()
{
    StorageCommunication communication;
    if (takeItem) {
        if (restart)
            restart();
        communication.setListItemReader(takeItem);
    }
    return communication.getFiles(sessionId, path, name, platform, showExcluded != 0);
}
