// The development server's stored state (accounts, computers, sessions, files, versions and
// blocks) and the request handlers over it. Called from the server thread and from tests;
// one mutex guards everything.
#pragma once

#include "DevServerTypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QSharedPointer>
#include <QString>
#include <QVariantMap>

// An answer of the state to one request.
struct DevHttpResponse
{
    int status = 200;
    QByteArray body;
    QByteArray contentType = "application/json";
};

class DevServerState
{
public:
    // Total space of a new account, in KiB (10 GiB).
    static constexpr qint64 DefaultTotalSpaceKiB = 10 * 1024 * 1024;

    // With a state folder the state is loaded from it and written back after every change.
    explicit DevServerState(const QString &stateDir = QString());

    // Answers one request. baseUrl is "https://host:port/" of the server, used for the
    // update package location.
    DevHttpResponse handle(const RecordedRequest &request, const QString &baseUrl);

    // Direct set-up for tests and tools.
    AccountSession createAccount(const QString &email, const QString &password,
                                 const QString &computer, const QString &platform);
    // A new login session of an existing account for a computer (made when missing).
    QString openSession(const QString &email, const QString &computer, const QString &platform);
    void setTotalSpace(const QString &email, qint64 totalKiB);
    // Offers a client package through "update"; empty fileName = "Torvaline-<version>-linux.zip".
    void setUpdate(const QString &version, const QByteArray &package, const QString &fileName);
    void clearUpdate();
    void addAdvert(int id, const QString &html);
    // Stores a new version of a file directly; blocks = (plain SHA-1 hex, ciphertext) for
    // block 1, 2, ... Returns the version number, 0 when the account is unknown.
    quint32 storeVersion(const QString &email, const QString &computer, const QString &path,
                         qint64 size, const QList<QPair<QString, QByteArray>> &blocks);
    void setExcluded(const QString &email, const QString &computer, const QString &path, bool excluded);
    void setConfig(const QString &email, const QString &computer, const QVariantMap &config);
    void reset();

    // Snapshots of what the server holds.
    QList<StoredFile> files() const;
    // The file at a server path (of the account and computer when given); an empty record
    // (no versions) when there is none.
    StoredFile file(const QString &path, const QString &email = QString(),
                    const QString &computer = QString()) const;
    QList<BackupSessionRecord> backupSessions() const;
    QList<WriteSessionRecord> writeSessions() const;
    QList<ErrorReportRecord> errorReports() const;
    QList<AdvertReaction> advertReactions() const;
    QList<ComputerRecord> computers() const;
    QVariantMap config(const QString &email, const QString &computer) const;
    qint64 usedSpaceBytes(const QString &email) const;

private:
    struct Block
    {
        QString hash;
        QSharedPointer<const QByteArray> data;
        quint32 sentInVersion = 0;
    };
    struct Version
    {
        quint32 number = 0;
        qint64 size = 0;
        qint64 date = 0;
        QString method;
        QString backupSessionId;
        QMap<quint32, Block> blocks;
    };
    struct File
    {
        bool excluded = false;
        QMap<quint32, Version> versions;
    };
    struct Computer
    {
        QString name;
        QString platform;
        QMap<QString, File> files; // by server path
        QSet<QString> excludedDirs;
        QVariantMap config;
    };
    struct Account
    {
        QString email;
        QString userName;
        QString password;
        QString accountType;
        QByteArray dataKey;
        qint64 totalSpaceKiB = DefaultTotalSpaceKiB;
        QMap<QString, Computer> computers; // by name
        QMap<int, int> advertReactions;    // advert id -> last status
    };
    struct Session
    {
        QString email;
        QString computer;
    };
    struct WriteSession
    {
        WriteSessionRecord record;
        QMap<quint32, Block> blocks;
    };
    struct Update
    {
        QString version;
        QByteArray package;
        QString fileName;
    };
    struct Context;

    DevHttpResponse dispatch(Context &ctx);
    DevHttpResponse handleLogin(Context &ctx);
    DevHttpResponse handleRegister(Context &ctx);
    DevHttpResponse handleComputers(Context &ctx);
    DevHttpResponse handleStatus(Context &ctx);
    DevHttpResponse handleAdvert(Context &ctx);
    DevHttpResponse handleUpdate(Context &ctx);
    DevHttpResponse handleDownload(Context &ctx);
    DevHttpResponse handleConfigRead(Context &ctx);
    DevHttpResponse handleConfigWrite(Context &ctx);
    DevHttpResponse handleReportError(Context &ctx);
    DevHttpResponse handleBackupOpen(Context &ctx);
    DevHttpResponse handleBackupClose(Context &ctx);
    DevHttpResponse handleWriteOpen(Context &ctx);
    DevHttpResponse handleWriteBlock(Context &ctx);
    DevHttpResponse handleWriteQuick(Context &ctx);
    DevHttpResponse handleWriteClose(Context &ctx);
    DevHttpResponse handleDirectories(Context &ctx);
    DevHttpResponse handleFiles(Context &ctx);
    DevHttpResponse handleVersions(Context &ctx);
    DevHttpResponse handleHashList(Context &ctx);
    DevHttpResponse handleReadFile(Context &ctx);
    DevHttpResponse handleRemove(Context &ctx, bool remove, bool exclude);

    Account *accountOf(const QString &sessionId);
    Computer *computerOf(const QString &sessionId);
    Computer *targetComputer(Context &ctx, int &status);
    Computer &ensureComputer(Account &account, const QString &name, const QString &platform);
    const Version *findVersion(const Computer &computer, const QString &path, quint32 number) const;
    qint64 usedBytesLocked(const Account &account) const;
    qint64 usedBytesLocked(const Computer &computer) const;
    quint32 commitVersion(Computer &computer, const QString &path, Version version);
    void persistLocked();
    void loadFromDisk();
    QString newId();

    mutable QMutex m_mutex;
    QString m_stateDir;
    QMap<QString, Account> m_accounts;   // by lower-case e-mail
    QHash<QString, Session> m_sessions;  // by session id
    QMap<QString, BackupSessionRecord> m_backupSessions;
    QMap<QString, WriteSession> m_writeSessions;
    QList<ErrorReportRecord> m_errorReports;
    QList<AdvertReaction> m_reactionLog;
    QMap<int, QString> m_adverts;
    Update m_update;
};
