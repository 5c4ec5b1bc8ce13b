// FilesRequest: the "files" listing of one directory (server path). GUI thread.
#pragma once

#include "Communication.h"

#include <QVariant>

#include <functional>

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
    // When set, the items of each try's reply go to takeItem as they are read (the reply's list
    // is then empty); restart runs before each try.
    std::function<void()> restart;
    std::function<bool(QVariant &&)> takeItem;

protected:
    ServerReply *send() override;
};
