// DirectoryRequest: one "directories" try.

#include "DirectoryRequest.h"

#include "StorageCommunication.h"

// Keeps the arguments of one listing so that execute() can repeat the same request; each send()
// uses its own StorageCommunication and passes the reply on to execute().
DirectoryRequest::DirectoryRequest(const QString &sessionId, const QString &name,
                                   const QString &platform, int showExcluded)
    : sessionId(sessionId)
    , name(name)
    , platform(platform)
    , showExcluded(showExcluded)
{
}

ServerReply *DirectoryRequest::send()
{
    StorageCommunication communication;
    return communication.getDirectories(sessionId, name, platform, showExcluded != 0);
}
