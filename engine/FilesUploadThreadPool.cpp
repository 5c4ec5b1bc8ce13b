// Upload thread pool of the backup engine; all operations run on the engine's worker thread.

#include "FilesUploadThreadPool.h"

#include "FileScannerThread.h"
#include "StorageCommunication.h"

#include <QDebug>
#include <QMutexLocker>

// Upload workers move between two lists here: acquireThread() puts one into usedThreads, either
// reused from freeThreads or newly made, and releaseThread() takes it out again and keeps it while
// the cap allows. A backup session has to be opened before workers are acquired, because each is
// given the session id held at that moment. Stopping only asks the handed-out workers to end, so a
// wait has to follow before they are known to be done.
FilesUploadThreadPool::FilesUploadThreadPool(int maxThreads)
    : maxThreads(maxThreads)
{
}

FilesUploadThreadPool::~FilesUploadThreadPool()
{
    stopAllThreads();
    for (const QSharedPointer<FileScannerThread> &thread : std::as_const(usedThreads))
        thread->wait();
    // Free workers got no stop above; wait() returns at once for a thread that is not running.
    for (const QSharedPointer<FileScannerThread> &thread : std::as_const(freeThreads))
        thread->wait();
}

// Ends no worker: after a cut from 4 to 2 with 4 handed out, the surplus goes as releaseThread()
// declines to keep it.
void FilesUploadThreadPool::setMaxThreads(int value)
{
    maxThreads = value;
}

bool FilesUploadThreadPool::allThreadsBusy() const
{
    // Matches acquireThread(), which hands out a kept worker before it looks at the cap: with a
    // cap of 4, 3 used and 1 free is not busy.
    return usedThreads.size() + freeThreads.size() >= maxThreads && freeThreads.isEmpty();
}

bool FilesUploadThreadPool::isAnyThreadRunning() const
{
    for (const QSharedPointer<FileScannerThread> &thread : usedThreads) {
        if (thread->isRunning())
            return true;
    }
    return false;
}

void FilesUploadThreadPool::stopAllThreads()
{
    QMutexLocker lock(&mutex);
    for (const QSharedPointer<FileScannerThread> &thread : std::as_const(usedThreads))
        thread->stop();
}

void FilesUploadThreadPool::waitForAllThreads()
{
    // Waiting on a copy keeps the mutex free, so stopAllThreads() can still take it meanwhile; the
    // copied pointers also keep the workers alive.
    QList<QSharedPointer<FileScannerThread>> running;
    {
        QMutexLocker lock(&mutex);
        running = usedThreads;
    }
    for (const QSharedPointer<FileScannerThread> &thread : std::as_const(running))
        thread->wait();
}

BackupOpenResult FilesUploadThreadPool::openBackupSession(const QString &sessionId)
{
    QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    if (requestHook)
        requestHook(communication.data());
    const BackupOpenResult result = communication->openBackup(sessionId);
    communication.reset();
    // A failed open leaves the id as it was; if that is empty, closeBackupSession() later sends
    // nothing.
    if (result.success)
        backupSessionId = result.backupSessionId;
    return result;
}

void FilesUploadThreadPool::closeBackupSession(const QString &sessionId, bool succeeded,
                                               int timeLimitMs)
{
    if (backupSessionId.isEmpty())
        return;
    QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    communication->setTimeLimit(timeLimitMs);
    if (requestHook)
        requestHook(communication.data());
    communication->closeBackup(sessionId, backupSessionId, succeeded);
    communication.reset();
    // Cleared whatever the answer was, so a second close returns early instead of repeating the
    // request.
    backupSessionId.clear();
}

QSharedPointer<FileScannerThread> FilesUploadThreadPool::acquireThread()
{
    QMutexLocker lock(&mutex);
    if (!freeThreads.isEmpty()) {
        QSharedPointer<FileScannerThread> thread = freeThreads.takeFirst();
        // A kept worker may still carry the id of an earlier session.
        thread->setBackupSessionId(backupSessionId);
        usedThreads.append(thread);
        return thread;
    }
    if (usedThreads.size() < maxThreads) {
        QSharedPointer<FileScannerThread> thread(new FileScannerThread());
        thread->setClock(clock);
        thread->setBackupSessionId(backupSessionId);
        usedThreads.append(thread);
        return thread;
    }
    qDebug() << "Used threads: " << usedThreads.size() << ", free threads: " << freeThreads.size();
    // Null means the cap is reached, so callers must check the pointer before using it.
    return QSharedPointer<FileScannerThread>();
}

void FilesUploadThreadPool::releaseThread(const QSharedPointer<FileScannerThread> &thread)
{
    QMutexLocker lock(&mutex);
    usedThreads.removeAll(thread);
    if (usedThreads.size() + freeThreads.size() < maxThreads)
        freeThreads.append(thread);
}

void FilesUploadThreadPool::setRequestHook(RequestHook hook)
{
    requestHook = std::move(hook);
}

void FilesUploadThreadPool::setClock(EngineClock workerClock)
{
    clock = std::move(workerClock);
}
