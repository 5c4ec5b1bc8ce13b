// SqliteLocalStorage: LocalStorage over two SQLite files (".config" and ".cache") in the data
// directory. Used from every thread; the connections run in SQLite's serialized mode.
#pragma once

#include "LocalStorage.h"

#include <QHash>
#include <QList>
#include <QMutex>

#include <initializer_list>

struct sqlite3;
struct sqlite3_stmt;

class SqliteLocalStorage : public LocalStorage
{
public:
    SqliteLocalStorage();
    ~SqliteLocalStorage() override;

    SqliteLocalStorage(const SqliteLocalStorage &) = delete;
    SqliteLocalStorage &operator=(const SqliteLocalStorage &) = delete;

    bool init(const QString &dataDir) override;
    QStringList getDirectories() override;
    bool storeDirectories(const QStringList &paths) override;
    QString getComputerName() override;
    bool storeComputerName(const QString &name) override;
    bool storeSessionId(const QString &sessionId) override;
    QString getSessionId() override;
    QString getFileFromUploadCache(bool *marked = nullptr) override;
    bool storeFileInUploadCache(const QString &path, bool checked) override;
    bool updateCheckedForFileInUploadCache(const QString &path, bool checked) override;
    bool removeFileFromUploadCache(const QString &path) override;
    bool storeDirectoryInUploadCache(const QString &path) override;
    bool storeFileDate(const QString &path, const QDateTime &date) override;
    QDateTime getFileDate(const QString &path) override;
    bool storeFileBlock(const QString &path, uint blockId, const QString &hash) override;
    bool removeFileBlock(const QString &path, uint blockId) override;
    QString getFileBlock(const QString &path, uint blockId) override;
    QDateTime getLastBackupTime() override;
    bool storeLastBackupTime(const QDateTime &time) override;
    QDateTime getNextBackupTime() override;
    bool storeNextBackupTime(const QDateTime &time) override;
    int getBackupDelta() override;
    bool storeBackupDelta(uint delta) override;
    int getNetworkThroughput() override;
    bool storeNetworkThroughput(uint throughput) override;
    int getCpuUsage() override;
    bool storeCpuUsage(int usage) override;
    int getLastBackupStatus() override;
    bool storeLastBackupStatus(int status) override;
    int getLastBackupState() override;
    bool storeLastBackupState(int state) override;
    int getFileVersion(const QString &path) override;
    bool storeFileVersion(const QString &path, uint version) override;
    bool storeDataKey(const QByteArray &key) override;
    QByteArray getDataKey() override;
    bool vacuum() override;
    QString getDateTimeFormat() override;
    bool resetUploadCache(bool removeAll) override;
    QStringList getExcludedExtensions() override;
    bool storeExcludedExtenstions(const QStringList &extensions) override;
    int takeAppUpdateStatus() override;
    bool storeAppUpdateStatus(int status) override;
    bool storeLastRestoreDirectory(const QString &path) override;
    QString getLastRestoreDirectory() override;
    bool storeRestoreDestinationFolder(const QString &path) override;
    QStringList getRestoreDestinationFolders() override;
    bool storeBackupOnStartup(bool enabled) override;
    bool getBackupOnStartup() override;
    bool removeDirectory(const QString &path) override;
    bool storeTotalDiskSpace(quint64 space) override;
    bool storeUsedDiskSpace(quint64 space) override;
    qint64 getTotalDiskSpace() override;
    qint64 getUsedDiskSpace() override;
    bool storeSupplierType(int type) override;
    int getSupplierType() override;

private:
    // A value bound to the next parameter of a statement: a text or an integer.
    struct SqlValue
    {
        SqlValue(const QString &value) : text(&value) {}
        SqlValue(qint64 value) : number(value) {}
        const QString *text = nullptr;
        qint64 number = 0;
    };
    using SqlValues = std::initializer_list<SqlValue>;

    // A statement taken from the cache (or newly prepared) for one operation on one thread.
    struct Prepared
    {
        sqlite3_stmt *statement = nullptr;
        sqlite3 *db = nullptr;
        const QString *sql = nullptr;
    };

    bool finalizeStatement(sqlite3_stmt *statement, sqlite3 *db, bool ignoreConstraint);
    bool execQuery(sqlite3 *db, const QString &sql);
    int getConfigInt(const QString &key);
    qint64 getConfigInt64(const QString &key);
    QString getConfigString(const QString &key);
    uint getCacheFileId(const QString &path);

    // Statements stay prepared between calls, per connection and text. One in use is out of
    // the cache, so two threads never share a statement; sqlite3_reset stands in for
    // sqlite3_finalize and reports the same result.
    int prepareCached(sqlite3 *db, const QString &sql, Prepared *prepared);
    // Resets the statement and returns it to the cache; the result as finalizeStatement gives it.
    bool releaseStatement(const Prepared &prepared, bool ignoreConstraint);
    bool checkFinalizeResult(int rc, sqlite3 *db, bool ignoreConstraint);
    int bindValues(sqlite3_stmt *statement, SqlValues values);
    void dropCachedStatements();

    // Prepare, bind the values, step once expecting done, finalize.
    bool writeValues(sqlite3 *db, const QString &sql, SqlValues values, const char *operation);
    bool writeText(sqlite3 *db, const QString &sql, const QString &value, const char *operation);
    bool storeConfigValue(const QString &key, const QString &value);
    bool storeConfigText(const QString &sql, const QString &value, const char *operation);
    QDateTime getConfigTime(const QString &key);
    qint64 getConfigSpace(const QString &key);
    // Reads the first column of the first row as text, binding the values; false when there
    // is no row or a step or finalize failed. logOddStep logs a step that gave neither a row
    // nor done.
    bool readText(sqlite3 *db, const QString &sql, SqlValues values, const char *operation,
                  QString *result, const char *prepareError = nullptr, bool logOddStep = false);

    sqlite3 *configDb = nullptr;
    sqlite3 *cacheDb = nullptr;
    QString configPath;

    QMutex statementMutex;
    QHash<QString, QList<sqlite3_stmt *>> configStatements;
    QHash<QString, QList<sqlite3_stmt *>> cacheStatements;
};
