// UploadPump: during a run, moves files from the upload queue of the local cache to upload
// workers, opens the run's backup session, harvests finished workers and counts their outcomes.
// Used only on the engine's worker thread; what it needs of the engine comes through its hooks.
#pragma once

#include "EngineClock.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QtGlobal>

#include <functional>

class FileScannerThread;
class FilesUploadThreadPool;
struct EngineTiming;
class LocalStorage;
struct RunCounters;

class UploadPump
{
public:
    struct Hooks
    {
        // Connects a worker's signals to the engine, before it is started.
        std::function<void(FileScannerThread &)> wireThread;
        // Whether the engine is in its running state (the per-file balloons are shown only then).
        std::function<bool()> backupRunning;
        // An upload found the account full: the engine stops the run.
        std::function<void()> accountFull;
        // Too many failed files in a row: the engine ends the run.
        std::function<void()> endRunEarly;
        // The whole cycle waits before a file that was still changing is queued again.
        std::function<void()> waitForChangingFile;
        // The run's one per-file balloon.
        std::function<void(const QString &text)> fileBalloon;
        // The engine is told to end: a pass takes nothing more from the queue.
        std::function<bool()> endRequested;
    };

    // What one pass tells the engine.
    struct Pass
    {
        // The upload queue is empty and no upload of the run is in flight.
        bool done = false;
        // "backup/open" was answered 412.
        bool statusCheckNeeded = false;
        // The pause the pass asks for (ms); 0 leaves the engine's pause as it is.
        quint32 pause = 0;
    };

    // The engine's limit for uploads in flight starts at the pool's; the clock paces the
    // retries of "backup/open".
    UploadPump(QSharedPointer<FilesUploadThreadPool> pool, QSharedPointer<LocalStorage> storage,
               RunCounters &counters, const EngineTiming &timing, EngineClock clock, Hooks hooks);
    ~UploadPump();

    UploadPump(const UploadPump &) = delete;
    UploadPump &operator=(const UploadPump &) = delete;

    Pass pass(const QString &sessionId);

    // Gives every finished worker back to the pool without counting it (a stopping run).
    void releaseFinished();
    // Closes the run's backup session on the server, if one was opened; the next run tries
    // "backup/open" without waiting. timeLimitMs > 0: the close waits at most this long.
    void closeBackupSession(const QString &sessionId, bool succeeded, int timeLimitMs = 0);
    // A new run may show its per-file balloon again.
    void clearFileWarning() { fileWarningShown = false; }
    // Lets go of the workers in flight (the engine's end, after they have finished).
    void clear();

private:
    bool isPathInFlight(const QString &path) const;
    // Sends "backup/open" unless a failed one asks to wait; true once the session is open.
    bool openBackupSession(const QString &sessionId, Pass &result);
    // Counts a file taken from the queue that no scan of this run counted (left queued by an
    // earlier process that ended mid-run).
    void countQueuedLeftover(const QString &path);
    void startUpload(const QString &path, const QString &sessionId);
    void handleFinishedThread(const QSharedPointer<FileScannerThread> &thread, const QString &path);
    void showFileBalloon(const QString &text);

    QSharedPointer<FilesUploadThreadPool> filesUploadThredPool;
    QSharedPointer<LocalStorage> localStorage;
    RunCounters &counters;
    Hooks hooks;
    const quint32 poolBusyPauseMs;
    const quint32 uploadStartedPauseMs;
    const int openRetryFirstMs;
    const int openRetryMaxMs;
    EngineClock clock;

    // The run's workers in flight, in the order they were started, and the file each was given.
    QList<QSharedPointer<FileScannerThread>> uploadThreads;
    QHash<const FileScannerThread *, QString> uploadThreadPaths;
    quint32 maxUploadThreads = 1;
    bool backupSessionOpen = false;
    // After a failed "backup/open": no new one before this time; the wait after the next failure.
    QDateTime nextOpenAttempt;
    int openRetryMs = 0;
    bool fileWarningShown = false;
};
