// UploadPump: one pass per engine cycle of the running state; engine worker thread.

#include "UploadPump.h"

#include "EngineText.h"
#include "EngineTiming.h"
#include "FileScannerThread.h"
#include "FilesUploadThreadPool.h"
#include "LocalStorage.h"
#include "NetworkThrottle.h"
#include "RunCounters.h"

#include <QDebug>
#include <QFileInfo>

namespace {

// Failed or changing files in a row after which no further file is started.
constexpr quint32 kMaxConsecutiveErrors = 10;

} // namespace

UploadPump::UploadPump(QSharedPointer<FilesUploadThreadPool> pool,
                       QSharedPointer<LocalStorage> storage, RunCounters &counters,
                       const EngineTiming &timing, EngineClock engineClock, Hooks hooks)
    : filesUploadThredPool(std::move(pool))
    , localStorage(std::move(storage))
    , counters(counters)
    , hooks(std::move(hooks))
    , poolBusyPauseMs(timing.poolBusyPauseMs)
    , uploadStartedPauseMs(timing.uploadStartedPauseMs)
    , openRetryFirstMs(timing.backupOpenRetryFirstMs)
    , openRetryMaxMs(timing.backupOpenRetryMaxMs)
    , clock(std::move(engineClock))
    , maxUploadThreads(quint32(filesUploadThredPool->maximumThreads()))
{
}

UploadPump::~UploadPump() = default;

// Lets pass skip a queued path that one of its own threads is still handling, so the same file is
// not uploaded twice at once.
bool UploadPump::isPathInFlight(const QString &path) const
{
    for (const QSharedPointer<FileScannerThread> &thread : uploadThreads) {
        if (uploadThreadPaths.value(thread.data()) == path)
            return true;
    }
    return false;
}

// Failed attempts are spaced by a doubling delay up to the maximum: with 1000 and 5000 ms the
// waits are 1000, 2000, 4000, 5000. A call that comes too early returns false without contacting
// the server; a success resets the delay.
bool UploadPump::openBackupSession(const QString &sessionId, Pass &result)
{
    if (nextOpenAttempt.isValid() && clock() < nextOpenAttempt)
        return false;
    const BackupOpenResult opened = filesUploadThredPool->openBackupSession(sessionId);
    if (!opened.success) {
        // Of the failures, only 412 makes the caller check the account status again.
        result.statusCheckNeeded = opened.status == 412;
        openRetryMs = openRetryMs == 0 ? openRetryFirstMs : qMin(openRetryMs * 2, openRetryMaxMs);
        nextOpenAttempt = clock().addMSecs(openRetryMs);
        return false;
    }
    backupSessionOpen = true;
    nextOpenAttempt = QDateTime();
    openRetryMs = 0;
    return true;
}

// One pass collects finished uploads, then starts at most one new file. The result tells the
// engine how long to pause, whether a status check is needed and whether the queue and the uploads
// are both used up.
UploadPump::Pass UploadPump::pass(const QString &sessionId)
{
    Pass result;
    if (!uploadThreads.isEmpty()) {
        // The session is opened only once an upload thread exists, so the first file starts a pass
        // earlier. Until opening succeeds, finished threads stay in the list uncounted and no
        // further file is started.
        if (!backupSessionOpen && !openBackupSession(sessionId, result))
            return result;

        // The index stays put after a removal, because takeAt moves the next thread into the same
        // position.
        for (int i = 0; i < uploadThreads.size();) {
            if (!uploadThreads.at(i)->isFinished()) {
                ++i;
                continue;
            }
            const QSharedPointer<FileScannerThread> thread = uploadThreads.takeAt(i);
            // The result is read from the thread, so it must be handled before the thread goes
            // back to the pool.
            handleFinishedThread(thread, uploadThreadPaths.take(thread.data()));
            filesUploadThredPool->releaseThread(thread);
        }

        if (quint32(uploadThreads.size()) >= maxUploadThreads)
            return result;
    }

    if (filesUploadThredPool->allThreadsBusy()) {
        result.pause = poolBusyPauseMs;
        qCritical() << "All upload threads are busy.";
        // Takes over the current throttle figure, so that a raised limit can free the pool for a
        // later pass.
        filesUploadThredPool->setMaxThreads(NetworkThrottle::uploadThreadCount());
        return result;
    }

    QString path;
    do {
        // Asked again on each round, since skipping paths in flight can take several takes from
        // the queue.
        if (hooks.endRequested())
            return result;
        bool marked = true;
        path = localStorage->getFileFromUploadCache(&marked);
        if (path.isEmpty()) {
            // An empty queue ends the run only when no upload is left; a running one may still put
            // its file back.
            result.done = uploadThreads.isEmpty();
            return result;
        }
        if (!marked) {
            // The queue would hand back the same file on every take: the run ends failed.
            qCritical() << "Upload queue cannot be updated, backup ends with file: " << path;
            // Counting the file as found without an upload keeps the run from being judged
            // complete.
            countQueuedLeftover(path);
            hooks.endRunEarly();
            return result;
        }
    } while (isPathInFlight(path));

    result.pause = uploadStartedPauseMs;
    qWarning() << "File to UPLOAD: " << path;
    // A path queued before this run's scan was not counted by it; without this, uploads could
    // exceed the files found.
    countQueuedLeftover(path);

    // Ten errors in a row still allow another start; the eleventh ends the run.
    if (counters.consecutiveErrors <= kMaxConsecutiveErrors) {
        startUpload(path, sessionId);
    } else {
        // The run ends; the path just taken stays out of the queue.
        hooks.endRunEarly();
    }
    return result;
}

void UploadPump::countQueuedLeftover(const QString &path)
{
    // The set makes repeated calls harmless: a path already found by the scan, or put back and
    // taken again, adds neither count nor size.
    if (counters.foundPaths.insert(path)) {
        counters.filesFoundCount.fetch_add(1);
        counters.filesFoundSize.fetch_add(quint64(qMax<qint64>(0, QFileInfo(path).size())));
    }
}

void UploadPump::startUpload(const QString &path, const QString &sessionId)
{
    maxUploadThreads = quint32(NetworkThrottle::uploadThreadCount());
    const QSharedPointer<FileScannerThread> thread = filesUploadThredPool->acquireThread();
    if (!thread) {
        qCritical() << "No upload thread available";
        // The path has already been taken from the queue, so it is put back for a later pass.
        localStorage->storeFileInUploadCache(path, false);
        return;
    }
    // Hooks and file must be in place before start, as the thread may run at once.
    hooks.wireThread(*thread);
    thread->setFile(path, sessionId);
    uploadThreads.append(thread);
    uploadThreadPaths.insert(thread.data(), path);
    thread->start(QThread::InheritPriority);
}

void UploadPump::showFileBalloon(const QString &text)
{
    if (fileWarningShown || !hooks.backupRunning())
        return;
    // Set only when a balloon is really shown, so one suppressed outside a running backup does not
    // use up the turn.
    fileWarningShown = true;
    hooks.fileBalloon(text);
}

void UploadPump::handleFinishedThread(const QSharedPointer<FileScannerThread> &thread,
                                      const QString &path)
{
    static const char kUnknownResult[] = "Unknown upload result";

    switch (thread->result()) {
    case UPLOAD_OK:
        // A file changed and uploaded again within the run counts once; a repeat would otherwise
        // hide a file that is missing.
        if (counters.uploadedPaths.insert(path))
            ++counters.filesUploadedCount;
        counters.consecutiveErrors = 0;
        break;
    case UPLOAD_ALREADY_STORED:
        if (counters.uploadedPaths.insert(path))
            ++counters.filesExcludedCount;
        counters.consecutiveErrors = 0;
        break;
    // Connection and space errors neither raise nor reset consecutiveErrors: ten failures, a
    // connection error and one more failure still make eleven.
    case UPLOAD_CONNECTION_ERROR:
        ++counters.connectionErrors;
        break;
    case UPLOAD_NO_SPACE:
        ++counters.noSpaceErrors;
        hooks.accountFull();
        break;
    case UPLOAD_FILE_CHANGING:
        ++counters.consecutiveErrors;
        // Waiting before the file is put back keeps it from being taken again at once while it is
        // still being written.
        hooks.waitForChangingFile();
        localStorage->storeFileInUploadCache(path, false);
        showFileBalloon(
            engineTr("File %1\nhas been changed during backup and will be backed up later.").arg(path));
        break;
    case UPLOAD_FAILED:
        ++counters.consecutiveErrors;
        qCritical() << kUnknownResult;
        showFileBalloon(engineTr("Torvaline couldn't backup file\n%1.").arg(path));
        break;
    default:
        ++counters.consecutiveErrors;
        qCritical() << kUnknownResult;
        break;
    }

    // Counted apart from the cases above, so one upload can add to both connectionErrors and
    // filesFailedCount.
    if (!thread->isSuccess()) {
        ++counters.filesFailedCount;
        qWarning() << "File upload failed!";
    }
    qDebug() << "Releasing upload thread " << thread->threadId();
}

// Returns finished threads to the pool without handleFinishedThread, so their results change no
// counter; running ones stay listed.
void UploadPump::releaseFinished()
{
    for (int i = 0; i < uploadThreads.size();) {
        if (uploadThreads.at(i)->isFinished()) {
            const QSharedPointer<FileScannerThread> thread = uploadThreads.takeAt(i);
            uploadThreadPaths.remove(thread.data());
            filesUploadThredPool->releaseThread(thread);
        } else {
            ++i;
        }
    }
}

void UploadPump::closeBackupSession(const QString &sessionId, bool succeeded, int timeLimitMs)
{
    // Cleared even when no session is open, so a delay from failed attempts does not hold up the
    // next opening.
    nextOpenAttempt = QDateTime();
    openRetryMs = 0;
    if (!backupSessionOpen)
        return;
    filesUploadThredPool->closeBackupSession(sessionId, succeeded, timeLimitMs);
    backupSessionOpen = false;
}

void UploadPump::clear()
{
    // Drops only the pump's own references; nothing is handed back to the pool or counted here.
    uploadThreads.clear();
    uploadThreadPaths.clear();
}
