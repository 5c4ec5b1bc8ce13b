// FilesRequest: the "files" listing of one directory (server path). GUI thread.
#pragma once

#include "Communication.h"

class FilesRequest : public Communication
{
public:
    FilesRequest(const QString &sessionId, const QString &path, const QString &name,
                 const QString &platform, int showExcluded);

    QString sessionId;
    QString path;
    QString name;
    QString platform;
    int showExcluded = 0;

protected:
    ServerReply *send() override;
};
