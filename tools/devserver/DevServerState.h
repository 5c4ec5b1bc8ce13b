// The development server's stored state (accounts, computers, sessions, files, versions and
// blocks): answers requests through the route table, and is set up and read by tests. Called
// from the server thread and from tests; one mutex guards everything. With a state folder the
// blocks are files named by their SHA-1 and the rest lives in an SQLite index, each change
// written as it is made; without one everything stays in memory.
#pragma once

#include "DevRequest.h"
#include "DevStore.h"

#include <QList>
#include <QMutex>
#include <QString>
#include <QVariantMap>

class DevServerState
{
public:
    // Total space of a new account, in KiB (10 GiB).
    static constexpr qint64 DefaultTotalSpaceKiB = DevAccount::DefaultTotalSpaceKiB;

    // With a state folder the state is loaded from it (a state.json of an earlier server is
    // taken over once) and every change is written to it.
    explicit DevServerState(const QString &stateDir = QString());
    ~DevServerState();

    // Answers one request. baseUrl is "https://host:port/" of the server, used for the
    // update package location.
    DevHttpResponse handle(const RecordedRequest &request, const QString &baseUrl);

    // Direct set-up for tests and tools.
    AccountSession createAccount(const QString &email, const QString &password,
                                 const QString &computer, const QString &platform);
    // A new login session of an existing account for a computer (made when missing).
    QString openSession(const QString &email, const QString &computer, const QString &platform);
    void setTotalSpace(const QString &email, qint64 totalKiB);
    // Opens a backup session of the login session's account and computer under a given id (a
    // scripted "backup/open" answer can then name it).
    void openBackupSession(const QString &sessionId, const QString &backupSessionId);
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
    void openStateDir(const QString &stateDir);

    mutable QMutex m_mutex;
    DevStore m_store;
};
