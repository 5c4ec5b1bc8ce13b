// VersionRequest: the "versions" listing of one file (server path). GUI thread.
#pragma once

#include "Communication.h"

class VersionRequest : public Communication
{
public:
    VersionRequest(const QString &sessionId, const QString &path, const QString &name,
                   const QString &platform);

    QString sessionId;
    QString path;
    QString name;
    QString platform;

protected:
    ServerReply *send() override;
};
