// Result records of the backup-server requests, returned by value (the listing replies on the heap).
// Plain data; copied freely between threads.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QtGlobal>

// Status values: 200 success, a kept HTTP status (400, 401, 402, 403, 404, 409, 410, 412, 416,
// 417, 503), 499 any other failure. A failed certificate check or a reply that is not JSON keeps
// 200 with success false, so test success first.
struct RequestResult
{
    bool success = false;
    int status = 200;
};

struct StatusResult
{
    bool success = false;
    int status = 200;
    quint32 files = 0;
    quint64 usedSpace = 0;  // KiB
    quint64 totalSpace = 0; // KiB
    bool updateAvailable = false;
    int advertId = 0;
};

struct LoginResult
{
    bool success = false;
    int httpStatus = 200;
    QString sessionId;
    QByteArray key; // the user's data key; secret, never logged
};

struct ComputerInfo
{
    QString name;
    QString platform;
    QString usedSpace; // as the server sends it
};

struct UpdateInfo
{
    bool success = false;
    int status = 200;
    QUrl location;
    QByteArray hash;
    QString version;
};

struct BackupOpenResult
{
    bool success = false;
    int status = 200;
    QString backupSessionId;
};

struct WriteOpenResult
{
    bool success = false;
    int status = 200;
    QString writeSessionId;
    quint32 version = 0;
};

struct WriteResult
{
    bool success = false;
    int status = 200;
    quint32 version = 0;
};

// Reply of "directories", "files" and "versions": the whole parsed JSON reply.
struct ServerReply
{
    bool success = false;
    int status = 200;
    QVariant data;
};

struct BlockHashEntry
{
    quint32 blockId = 0;
    QString blockHash;
};

struct HashListResult
{
    bool success = false;
    int status = 200;
    QList<BlockHashEntry> blocks;
};

Q_DECLARE_METATYPE(RequestResult)
Q_DECLARE_METATYPE(StatusResult)
Q_DECLARE_METATYPE(LoginResult)
Q_DECLARE_METATYPE(ComputerInfo)
Q_DECLARE_METATYPE(UpdateInfo)
Q_DECLARE_METATYPE(BackupOpenResult)
Q_DECLARE_METATYPE(WriteOpenResult)
Q_DECLARE_METATYPE(WriteResult)
