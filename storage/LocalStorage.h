// LocalStorage: the interface of the client's local state (settings, backed-up folder list,
// upload cache of files and block hashes). One process-wide instance, shared by all threads.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QSharedPointer>
#include <QString>
#include <QStringList>

// Gives the client one abstract store for its settings and upload cache, so that callers such as
// NetworkThrottle need not know the class behind it. getInstance() builds a SqliteLocalStorage
// under a mutex on the first call and hands out that same object afterwards; it does not call
// init(), so the data folder has to be passed in separately. The mutex guards only the creation,
// so calls made on the object from several threads rely on the implementation for their locking.
class LocalStorage
{
public:
    // The process's instance, created on the first call; later calls return copies of it.
    static QSharedPointer<LocalStorage> getInstance();

    // getInstance() keeps a reference of its own in a static, so dropping the last caller's copy
    // does not destroy the instance.
    virtual ~LocalStorage() = default;

    virtual bool init(const QString& dataDir) = 0;
    virtual QStringList getDirectories() = 0;
    virtual bool storeDirectories(const QStringList& paths) = 0;
    virtual QString getComputerName() = 0;
    virtual bool storeComputerName(const QString& name) = 0;
    virtual bool storeSessionId(const QString& sessionId) = 0;
    virtual QString getSessionId() = 0;
    // The next queued path, marked as taken; *marked (when given) is false when the mark could
    // not be stored, so the same path would come back.
    virtual QString getFileFromUploadCache(bool *marked = nullptr) = 0;
    virtual bool storeFileInUploadCache(const QString& path, bool checked) = 0;
    virtual bool updateCheckedForFileInUploadCache(const QString& path, bool checked) = 0;
    virtual bool removeFileFromUploadCache(const QString& path) = 0;
    virtual bool storeDirectoryInUploadCache(const QString& path) = 0;
    virtual bool storeFileDate(const QString& path, const QDateTime& date) = 0;
    virtual QDateTime getFileDate(const QString& path) = 0;
    // The path and blockId together name one hash; removeFileBlock() and getFileBlock() need the
    // same pair.
    virtual bool storeFileBlock(const QString& path, uint blockId, const QString& hash) = 0;
    virtual bool removeFileBlock(const QString& path, uint blockId) = 0;
    virtual QString getFileBlock(const QString& path, uint blockId) = 0;
    virtual QDateTime getLastBackupTime() = 0;
    virtual bool storeLastBackupTime(const QDateTime& time) = 0;
    virtual QDateTime getNextBackupTime() = 0;
    virtual bool storeNextBackupTime(const QDateTime& time) = 0;
    virtual int getBackupDelta() = 0;
    virtual bool storeBackupDelta(uint delta) = 0;
    // NetworkThrottle sorts this value into bands that begin at 16, 56, 74, 83 and 86, and asks
    // for two upload threads from 81 on. So 82 means two threads, one block per request and 500 ms
    // per block, while 83 means two blocks at 250 ms each. Anything below 16, negatives included,
    // gets the slowest band.
    virtual int getNetworkThroughput() = 0;
    virtual bool storeNetworkThroughput(uint throughput) = 0;
    virtual int getCpuUsage() = 0;
    virtual bool storeCpuUsage(int usage) = 0;
    virtual int getLastBackupStatus() = 0;
    virtual bool storeLastBackupStatus(int status) = 0;
    virtual int getLastBackupState() = 0;
    virtual bool storeLastBackupState(int state) = 0;
    virtual int getFileVersion(const QString& path) = 0;
    virtual bool storeFileVersion(const QString& path, uint version) = 0;
    virtual bool storeDataKey(const QByteArray& key) = 0;
    virtual QByteArray getDataKey() = 0;
    virtual bool vacuum() = 0;
    virtual QString getDateTimeFormat() = 0;
    virtual bool resetUploadCache(bool removeAll) = 0;
    virtual QStringList getExcludedExtensions() = 0;
    virtual bool storeExcludedExtenstions(const QStringList& extensions) = 0;
    virtual int takeAppUpdateStatus() = 0;
    virtual bool storeAppUpdateStatus(int status) = 0;
    virtual bool storeLastRestoreDirectory(const QString& path) = 0;
    virtual QString getLastRestoreDirectory() = 0;
    virtual bool storeRestoreDestinationFolder(const QString& path) = 0;
    virtual QStringList getRestoreDestinationFolders() = 0;
    virtual bool storeBackupOnStartup(bool enabled) = 0;
    virtual bool getBackupOnStartup() = 0;
    virtual bool removeDirectory(const QString& path) = 0;
    virtual bool storeTotalDiskSpace(quint64 space) = 0;
    virtual bool storeUsedDiskSpace(quint64 space) = 0;
    // Signed, though storeTotalDiskSpace() takes a quint64: a negative result would become a huge
    // size if assigned to an unsigned variable.
    virtual qint64 getTotalDiskSpace() = 0;
    virtual qint64 getUsedDiskSpace() = 0;
    virtual bool storeSupplierType(int type) = 0;
    virtual int getSupplierType() = 0;
};
