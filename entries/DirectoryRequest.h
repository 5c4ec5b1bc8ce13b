// DirectoryRequest: the "directories" listing of one computer's backup. GUI thread.
#pragma once

#include "Communication.h"

class DirectoryRequest : public Communication
{
public:
    DirectoryRequest(const QString &sessionId, const QString &name, const QString &platform,
                     int showExcluded);

    QString sessionId;
    QString name;
    QString platform;
    int showExcluded = 0;

protected:
    ServerReply *send() override;
};
