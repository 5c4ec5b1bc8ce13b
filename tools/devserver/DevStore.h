// What the development server holds (accounts, computers, sessions, files, versions and blocks),
// the lookups over it and its changes. Each change of what persists goes to the index as it is
// made; used space and the files of each folder are kept up to date with every change. Not
// locked: DevServerState holds its mutex around every use.
#pragma once

#include "DevBlobStore.h"
#include "DevServerTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>
#include <QVariantMap>

#include <memory>

class DevIndex;

struct DevBlock
{
    QString hash;       // the plain SHA-1 the client named the block with
    QByteArray blob;    // id of the ciphertext in the blob store
    qint64 size = 0;    // ciphertext bytes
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
    QString owner; // the account's lower-case e-mail
    QString name;
    QString platform;
    QMap<QString, DevFile> files; // by server path; every file has a version
    QSet<QString> excludedDirs;
    QVariantMap config;
    // Kept with every stored and removed version:
    QHash<QString, QSet<QString>> leavesByDir; // folder -> names of the files directly in it
    QHash<QByteArray, int> blobUses;           // blob -> blocks of stored versions that use it
    qint64 usedBytes = 0;                      // each distinct blob once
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
    DevStore();
    ~DevStore();
    DevStore(const DevStore &) = delete;
    DevStore &operator=(const DevStore &) = delete;

    QMap<QString, DevAccount> accounts; // by lower-case e-mail
    QHash<QString, DevSession> sessions; // by session id
    QMap<QString, BackupSessionRecord> backupSessions;
    QMap<QString, DevWriteSession> writeSessions;
    QList<ErrorReportRecord> errorReports;
    QList<AdvertReaction> reactionLog;
    QMap<int, QString> adverts;
    DevUpdate update;
    DevBlobStore blobs;
    std::unique_ptr<DevIndex> index; // null: nothing persists

    DevAccount *accountOf(const QString &sessionId);
    DevComputer *computerOf(const QString &sessionId);
    DevComputer &ensureComputer(DevAccount &account, const QString &name, const QString &platform);
    // A new account with a fresh data key, stored under its e-mail.
    DevAccount &addAccount(const QString &email, const QString &password, const QString &userName,
                           const QString &accountType);
    // A new login session of the account for the computer; returns its id.
    QString addSession(const DevAccount &account, const QString &computer);
    void setTotalSpace(DevAccount &account, qint64 totalKiB);
    void setAdvertReaction(DevAccount &account, int id, int status);
    void setConfig(DevComputer &computer, const QVariantMap &config);
    void setFileExcluded(DevComputer &computer, const QString &path, bool excluded);
    void setDirExcluded(DevComputer &computer, const QString &dir, bool excluded);
    // Stores the bytes as a block; an empty blob id when they cannot be written.
    DevBlock storeBlock(const QString &hash, const QByteArray &ciphertext, quint32 sentInVersion = 0);
    // Stores a version; a number already taken (or 0) becomes the next free one.
    quint32 commitVersion(DevComputer &computer, const QString &path, DevVersion version);
    void removeFile(DevComputer &computer, const QString &path);
    // Forgets everything stored.
    void clear();

    // Counts a stored version in the computer's folders and used space (also when loading).
    static void countVersion(DevComputer &computer, const QString &path, const DevVersion &version);
    // Paths of the computer's files somewhere below the folder.
    static QStringList filesUnder(const DevComputer &computer, const QString &dir);
    // The folder part of a server path ("" at the top) and its last name.
    static QString parentOf(const QString &path);
    static QString leafOf(const QString &path);
    // Version `number` of the file, its latest when number is 0; null when there is none.
    static const DevVersion *findVersion(const DevComputer &computer, const QString &path, quint32 number);
    // Stored ciphertext bytes, each distinct block of a computer counted once.
    static qint64 usedBytes(const DevComputer &computer) { return computer.usedBytes; }
    static qint64 usedBytes(const DevAccount &account);
    static int fileCount(const DevAccount &account);
    // Whether a new file of `size` bytes still fits the account's space.
    static bool fits(const DevAccount &account, qint64 size);

    // A path the server stores files under: not empty, not absolute.
    static bool isServerPath(const QString &path);
    static bool isUnder(const QString &path, const QString &dir);

    static QString newId();
    static QString passwordHash(const QString &email, const QString &password);
};
