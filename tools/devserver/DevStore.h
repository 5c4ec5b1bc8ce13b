// What the development server holds (accounts, computers, sessions, files, versions and blocks)
// and the lookups over it. Not locked: DevServerState holds its mutex around every use.
#pragma once

#include "DevServerTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

struct DevBlock
{
    QString hash;
    QSharedPointer<const QByteArray> data;
    quint32 sentInVersion = 0;
};

struct DevVersion
{
    quint32 number = 0;
    qint64 size = 0;
    qint64 date = 0;
    QString method;
    QString backupSessionId;
    QMap<quint32, DevBlock> blocks;
};

struct DevFile
{
    bool excluded = false;
    QMap<quint32, DevVersion> versions;
};

struct DevComputer
{
    QString name;
    QString platform;
    QMap<QString, DevFile> files; // by server path
    QSet<QString> excludedDirs;
    QVariantMap config;
};

struct DevAccount
{
    // Total space of a new account, in KiB (10 GiB).
    static constexpr qint64 DefaultTotalSpaceKiB = 10 * 1024 * 1024;

    QString email;
    QString userName;
    QString password; // passwordHash() of e-mail and password
    QString accountType;
    QByteArray dataKey;
    qint64 totalSpaceKiB = DefaultTotalSpaceKiB;
    QMap<QString, DevComputer> computers; // by name
    QMap<int, int> advertReactions;       // advert id -> last status
};

struct DevSession
{
    QString email;
    QString computer;
};

struct DevWriteSession
{
    WriteSessionRecord record;
    QMap<quint32, DevBlock> blocks;
};

struct DevUpdate
{
    QString version;
    QByteArray package;
    QString fileName;
};

struct DevStore
{
    QMap<QString, DevAccount> accounts; // by lower-case e-mail
    QHash<QString, DevSession> sessions; // by session id
    QMap<QString, BackupSessionRecord> backupSessions;
    QMap<QString, DevWriteSession> writeSessions;
    QList<ErrorReportRecord> errorReports;
    QList<AdvertReaction> reactionLog;
    QMap<int, QString> adverts;
    DevUpdate update;

    DevAccount *accountOf(const QString &sessionId);
    DevComputer *computerOf(const QString &sessionId);
    DevComputer &ensureComputer(DevAccount &account, const QString &name, const QString &platform);
    // A new account with a fresh data key, stored under its e-mail.
    DevAccount &addAccount(const QString &email, const QString &password, const QString &userName,
                           const QString &accountType);
    // A new login session of the account for the computer; returns its id.
    QString addSession(const DevAccount &account, const QString &computer);
    // Stores a version; a number already taken (or 0) becomes the next free one.
    static quint32 commitVersion(DevComputer &computer, const QString &path, DevVersion version);
    // Version `number` of the file, its latest when number is 0; null when there is none.
    static const DevVersion *findVersion(const DevComputer &computer, const QString &path, quint32 number);
    // Stored ciphertext bytes, each distinct block counted once.
    static qint64 usedBytes(const DevComputer &computer);
    static qint64 usedBytes(const DevAccount &account);
    // Whether a new file of `size` bytes still fits the account's space.
    static bool fits(const DevAccount &account, qint64 size);

    // A path the server stores files under: not empty, not absolute.
    static bool isServerPath(const QString &path);
    static bool isUnder(const QString &path, const QString &dir);

    static QString newId();
    static QString passwordHash(const QString &email, const QString &password);
};
