// The development server's persistent index: an SQLite database in the state folder holding
// accounts, computers, files, versions, their blocks (by blob id) and login sessions. Each
// change is written as it is made, one row or a few; DevServerState wraps each request in one
// transaction. Caller holds the state's mutex.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVariantList>

struct sqlite3;
struct sqlite3_stmt;
struct DevAccount;
struct DevComputer;
struct DevSession;
struct DevStore;
struct DevVersion;

class DevIndex
{
public:
    ~DevIndex();

    // Opens (or makes) the database; false with a reason.
    bool open(const QString &file, QString *error);
    // Whether the database holds no account yet.
    bool isEmpty();
    // Reads everything into the store (accounts, computers, files with their counts, sessions).
    void load(DevStore *store);

    // Writes everything the store holds (an imported state).
    void putAll(const DevStore &store);

    void begin();
    void commit();

    void putAccount(const DevAccount &account);
    void putAdvertReaction(const QString &owner, int id, int status);
    void putComputer(const DevComputer &computer);
    void putExcludedDir(const DevComputer &computer, const QString &dir, bool excluded);
    void putFileExcluded(const DevComputer &computer, const QString &path, bool excluded);
    void putVersion(const DevComputer &computer, const QString &path, bool excluded, const DevVersion &version);
    void removeFile(const DevComputer &computer, const QString &path);
    void putSession(const QString &id, const DevSession &session);
    void clear();

private:
    // Runs one statement with the values bound in order (QString, QByteArray, integers, bool).
    bool run(const char *sql, const QVariantList &values = {});

    sqlite3 *m_db = nullptr;
    QHash<const char *, sqlite3_stmt *> m_statements; // prepared once, by the text's address
    int m_depth = 0;
};
