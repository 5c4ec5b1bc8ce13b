// FilesUploadThreadPool: keeps the upload workers of the backup engine for reuse, caps their
// number and holds the run's backup session id. Used only on the engine's worker thread.
#pragma once

#include "EngineClock.h"
#include "StorageResults.h"

#include <QList>
#include <QMutex>
#include <QSharedPointer>
#include <QString>

#include <functional>

class FileScannerThread;
class StorageCommunication;

class FilesUploadThreadPool
{
public:
    // Called with each server client the pool makes for a request, before the request, so the
    // owner can end the request's wait from another thread.
    using RequestHook = std::function<void(StorageCommunication *)>;

    explicit FilesUploadThreadPool(int maxThreads);
    // Stops and waits for any worker still running, so no running thread is destroyed.
    ~FilesUploadThreadPool();

    FilesUploadThreadPool(const FilesUploadThreadPool &) = delete;
    FilesUploadThreadPool &operator=(const FilesUploadThreadPool &) = delete;

    void setMaxThreads(int maxThreads);
    bool allThreadsBusy() const;
    bool isAnyThreadRunning() const;
    void stopAllThreads();
    // Returns once no handed-out thread runs.
    void waitForAllThreads();

    BackupOpenResult openBackupSession(const QString &sessionId);
    // timeLimitMs > 0: the close waits at most this long for its answer.
    void closeBackupSession(const QString &sessionId, bool succeeded, int timeLimitMs = 0);

    QSharedPointer<FileScannerThread> acquireThread();
    void releaseThread(const QSharedPointer<FileScannerThread> &thread);

    void setRequestHook(RequestHook hook);
    // The clock of the workers the pool makes from now on.
    void setClock(EngineClock clock);

    // For the engine and tests.
    QString currentBackupSessionId() const { return backupSessionId; }
    int maximumThreads() const { return maxThreads; }
    int keptThreadCount() const { return usedThreads.size() + freeThreads.size(); }

private:
    QList<QSharedPointer<FileScannerThread>> usedThreads;
    QList<QSharedPointer<FileScannerThread>> freeThreads;
    QMutex mutex;
    int maxThreads;
    QString backupSessionId;
    RequestHook requestHook;
    EngineClock clock = systemClock();
};
