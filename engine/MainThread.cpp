// The backup engine: start-up, slots and heartbeat (GUI thread), the worker loop with its state
// machine and the glue to its status check, advertisements, upload pump and run outcome (engine
// worker thread).

#include "MainThread.h"

#include "DownloadApplication.h"
#include "FileScannerThread.h"
#include "FilesUploadThreadPool.h"
#include "FolderScannerThread.h"
#include "LocalStorage.h"
#include "NetworkThrottle.h"
#include "RunOutcome.h"
#include "ServiceConfig.h"
#include "StatusCheck.h"
#include "StorageCommunication.h"

#include <QDeadlineTimer>
#include <QDebug>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>

// ---------------------------------------------------------------------------------------------
// Construction and control (GUI thread)

MainThread::MainThread(QObject *parent)
    : MainThread(EngineTiming(), parent)
{
}

MainThread::MainThread(const EngineTiming &engineTiming, QObject *parent)
    : QThread(parent)
    , timing(engineTiming)
    , sleepTime(engineTiming.startPauseMs)
    , runRetry(engineTiming.runRetryFirstSeconds, engineTiming.runRetryMaxSeconds)
{
    // No status check answered yet.
    lastStatus.status = 0;
    heartbeatThread = new QThread();
    heartbeatThread->setObjectName(QStringLiteral("heartbeat"));
    heartbeatTimer = new QTimer();
    // Started again by each heartbeat, for the next.
    heartbeatTimer->setSingleShot(true);
    heartbeatTimer->setInterval(timing.heartbeatFirstMs);
    heartbeatTimer->moveToThread(heartbeatThread);
    // Each runs on the heartbeat thread, where the timer lives.
    connect(heartbeatTimer, &QTimer::timeout, heartbeatTimer, [this] { checkServerHeartbeat(); });
    connect(heartbeatThread, &QThread::started, heartbeatTimer, [this] { heartbeatTimer->start(); });
    connect(this, &MainThread::stopRequested, heartbeatTimer, [this] {
        heartbeatTimer->stop();
        if (heartbeatCommunication)
            heartbeatCommunication->resetEvents();
    });
    // Emitted on the heartbeat thread as it ends: what lives there is released there.
    connect(
        heartbeatThread, &QThread::finished, heartbeatThread,
        [this] {
            heartbeatCommunication.reset();
            delete heartbeatTimer;
            heartbeatTimer = nullptr;
        },
        Qt::DirectConnection);
    heartbeatThread->start();
}

MainThread::~MainThread()
{
    if (isRunning()) {
        stopRunning();
        wait();
    }
    // The quit also ends a heartbeat's wait for the server.
    heartbeatThread->quit();
    heartbeatThread->wait();
    delete heartbeatThread;
}

void MainThread::setProbes(const EngineProbes &engineProbes)
{
    probes = engineProbes;
}

void MainThread::setClock(EngineClock engineClock)
{
    clock = std::move(engineClock);
}

void MainThread::stopRunning()
{
    running = false;
    wakeWorker();
    // Queued to the heartbeat thread and to the worker's requests.
    emit stopRequested();
}

void MainThread::wakeWorker()
{
    // Taken so that a waiter between its test of the flags and its wait cannot miss the wake.
    QMutexLocker lock(&pauseMutex);
    pauseCondition.wakeAll();
}

void MainThread::applicationExit()
{
    stopRunning();
}

void MainThread::forceBackupStart()
{
    qDebug() << "Backup force start";
    changeState(STATE_STARTING);
    wakeUp = true;
    wakeWorker();
}

void MainThread::stopBackup(BackupStopReason reason)
{
    static const char kSuspending[] = "Hibernating/suspending";

    QMutexLocker lock(&engineLock);
    const BackupState current = state.load();

    if (reason == STOP_SUSPEND) {
        if (suspended)
            return;
        qWarning() << kSuspending;
        suspended = true;
        resumed = false;
        if (current == STATE_STARTING || current == STATE_RUNNING)
            setBackupOnStartup(true);
    }

    if (current == STATE_CHECK_LOGIN || current == STATE_STOPPING || current == STATE_FINISHED
        || current == STATE_REPORTING) {
        // The report of a run that ended goes on, but without waiting on the server.
        if ((current == STATE_FINISHED || current == STATE_REPORTING)
            && (reason == STOP_USER || reason == STOP_SUSPEND || reason == STOP_UPDATE)) {
            reportCut = true;
            emit requestsCut(QPrivateSignal());
            wakeUp = true;
            wakeWorker();
        }
        if (reason == STOP_UPDATE) {
            // An update waits for stopBackupDone(): without a session nothing can stop, so answer
            // now; a stop already under way answers when it ends.
            if (current == STATE_CHECK_LOGIN)
                emit stopBackupDone();
            else
                stopDonePending = true;
        }
        return;
    }

    qDebug() << "Backup force stop, cause:" << QString::number(reason);

    switch (reason) {
    case STOP_USER:
    case STOP_NO_RESTART:
    case STOP_SUSPEND:
        restartAfterStop = false;
        break;
    case STOP_RESTART:
        restartAfterStop = true;
        break;
    case STOP_UPDATE:
        restartAfterStop = false;
        setBackupOnStartup(true);
        break;
    default:
        break;
    }

    if (reason == STOP_UPDATE && current == STATE_OFFLINE) {
        // Without the server no cycle runs, so the stop could never be reported.
        emit stopBackupDone();
    } else if (!(reason == STOP_SUSPEND && current != STATE_STARTING && current != STATE_RUNNING)) {
        stopReason = reason;
        // Answered once, wherever this stop ends.
        if (reason == STOP_UPDATE)
            stopDonePending = true;
        changeState(STATE_STOPPING);
        // The worker may wait on a server that does not answer.
        emit requestsCut(QPrivateSignal());
    }
    wakeUp = true;
    wakeWorker();
}

void MainThread::reactionOnAdvertisement(AdvertState advertReaction)
{
    advertisement.react(advertReaction);
}

void MainThread::configSave()
{
    configSaved = false;
}

void MainThread::forceCheckStatus()
{
    statusCheckNeeded = true;
}

void MainThread::forceResumeBackup()
{
    if (resumed)
        return;
    qWarning() << "Resuming from hibernate/suspend";
    resumed = true;
    suspended = false;
    if (isBackupOnStartup())
        forceBackupPending = true;
}

void MainThread::countUploadedData(quint64 dataSentSize)
{
    counters.addUploadedData(dataSentSize);
}

QSharedPointer<LocalStorage> MainThread::storage() const
{
    QMutexLocker lock(&engineLock);
    return localStorage;
}

void MainThread::setBackupOnStartup(bool enabled)
{
    const QSharedPointer<LocalStorage> store = storage();
    if (!store) {
        qWarning() << "Could not set startup backup in configuration";
        return;
    }
    store->storeBackupOnStartup(enabled);
}

bool MainThread::isBackupOnStartup()
{
    const QSharedPointer<LocalStorage> store = storage();
    return store ? store->getBackupOnStartup() : false;
}

// ---------------------------------------------------------------------------------------------
// Heartbeat (heartbeat thread)

void MainThread::checkServerHeartbeat()
{
    if (!running)
        return;
    if (!initialised) {
        qWarning() << "checkServerHeartbeat: Storage communication not yet ready";
        heartbeatTimer->start(timing.heartbeatNotReadyMs);
        return;
    }
    if (!heartbeatCommunication)
        heartbeatCommunication.reset(new StorageCommunication());
    // A server that does not answer within the limit counts as offline.
    heartbeatCommunication->setTimeLimit(timing.heartbeatLimitMs);
    QElapsedTimer took;
    took.start();
    const RequestResult result = heartbeatCommunication->heartbeat();
    if (!running)
        return;
    setServerOffline(!result.success);
    // One interval from this heartbeat's start; at once after one that outlasted it.
    const int interval = result.success ? timing.heartbeatOnlineMs : timing.heartbeatOfflineMs;
    heartbeatTimer->start(int(qMax<qint64>(0, interval - took.elapsed())));
}

void MainThread::setServerOffline(bool offline)
{
    if (serverOffline.exchange(offline) == offline)
        return;
    // The worker turns to the new state at once, without waiting on a server that went away.
    if (offline)
        emit requestsCut(QPrivateSignal());
    wakeUp = true;
    wakeWorker();
}

// ---------------------------------------------------------------------------------------------
// Worker start-up and loop (worker thread)

bool MainThread::initializeMainThreadMembers()
{
    {
        QMutexLocker lock(&engineLock);
        localStorage = LocalStorage::getInstance();
    }
    if (!localStorage) {
        qCritical() << "initializeMainThreadMembers could not get pointer to LocalStorage";
        return false;
    }

    const QDateTime now = clock();
    if (!localStorage->getNextBackupTime().isValid())
        localStorage->storeNextBackupTime(now.addSecs(localStorage->getBackupDelta()));
    if (localStorage->getLastBackupStatus() == LAST_BACKUP_INTERRUPTED)
        localStorage->storeLastBackupStatus(LAST_BACKUP_OK);

    state = STATE_OFFLINE;
    previousState = STATE_OFFLINE;
    lastBackupTime = localStorage->getLastBackupTime();
    const int maxUploadThreads = NetworkThrottle::uploadThreadCount();
    lastStatusCheck = clock();

    storageCommunication.reset(new StorageCommunication());
    if (!storageCommunication) {
        qCritical() << "initializeMainThreadMembers: could not get storageCommunication";
        return false;
    }
    watchRequest(storageCommunication.data());
    initialised = true;

    filesUploadThredPool.reset(new FilesUploadThreadPool(maxUploadThreads));
    if (!filesUploadThredPool) {
        qCritical() << "initializeMainThreadMembers: could not get filesUploadThredPool";
        return false;
    }
    filesUploadThredPool->setRequestHook(
        [this](StorageCommunication *communication) { watchRequest(communication); });
    filesUploadThredPool->setClock(clock);
    uploadPump.reset(new UploadPump(filesUploadThredPool, localStorage, counters, timing, clock,
                                    uploadPumpHooks()));

    counters.uploadSizeWarningShown = false;
    firstRun = lastBackupTime.isNull();

    switch (localStorage->takeAppUpdateStatus()) {
    case APP_UPDATE_FAILED:
        emit showSystrayMessage(tr("Torvaline update has failed to install!"),
                                QSystemTrayIcon::Critical, ACTION_NONE);
        break;
    case APP_UPDATE_SUCCEEDED:
        forceBackupPending = isBackupOnStartup();
        emit showSystrayMessage(tr("Torvaline successfully updated."),
                                QSystemTrayIcon::Information, ACTION_NONE);
        break;
    default:
        break;
    }
    return true;
}

UploadPump::Hooks MainThread::uploadPumpHooks()
{
    UploadPump::Hooks hooks;
    hooks.wireThread = [this](FileScannerThread &thread) {
        disconnect(&thread, &FileScannerThread::dataUploaded, nullptr, nullptr);
        disconnect(&thread, &FileScannerThread::forceCheckStatus, nullptr, nullptr);
        connect(&thread, &FileScannerThread::dataUploaded, this, &MainThread::countUploadedData,
                Qt::QueuedConnection);
        connect(&thread, &FileScannerThread::forceCheckStatus, this, &MainThread::forceCheckStatus,
                Qt::QueuedConnection);
    };
    hooks.backupRunning = [this] { return state == STATE_RUNNING; };
    hooks.accountFull = [this] {
        spaceExceeded = true;
        stopBackup(STOP_NO_RESTART);
    };
    hooks.endRunEarly = [this] {
        if (folderScanner && folderScanner->isRunning())
            folderScanner->stop();
        if (state == STATE_RUNNING)
            changeState(STATE_FINISHED);
    };
    hooks.waitForChangingFile = [this] { waitForChangingFile(); };
    hooks.fileBalloon = [this](const QString &text) {
        emit showSystrayMessage(text, QSystemTrayIcon::Warning, ACTION_NONE);
    };
    hooks.endRequested = [this] { return !running; };
    return hooks;
}

void MainThread::watchRequest(StorageCommunication *communication)
{
    // The object lives on this worker thread, so the reset reaches it queued, inside its wait.
    connect(this, &MainThread::stopRequested, communication, &StorageCommunication::resetEvents,
            Qt::QueuedConnection);
    if (!running)
        QMetaObject::invokeMethod(communication, &StorageCommunication::resetEvents,
                                  Qt::QueuedConnection);
    // Tested as the call arrives, so a call left from an earlier stop ends no later request.
    const auto cut = [this, communication] {
        if (requestsToCut())
            communication->resetEvents();
    };
    connect(this, &MainThread::requestsCut, communication, cut, Qt::QueuedConnection);
    if (requestsToCut())
        QMetaObject::invokeMethod(communication, cut, Qt::QueuedConnection);
}

bool MainThread::requestsToCut() const
{
    return state == STATE_STOPPING || serverOffline || reportCut;
}

void MainThread::run()
{
    if (!initializeMainThreadMembers()) {
        qCritical() << "MainThread initialization failed";
        return;
    }

    while (running) {
        backupCycle();
        emit updateFilesFoundAndUploadedCount(counters.filesFoundSize.load(),
                                              counters.uploadedData());
        pause();
        wakeUp = false;
    }

    if (folderScanner && folderScanner->isRunning())
        folderScanner->stop();
    filesUploadThredPool->stopAllThreads();
    filesUploadThredPool->waitForAllThreads();
    if (folderScanner)
        folderScanner->wait();

    // What this thread made is released on this thread.
    uploadPump.reset();
    folderScanner.reset();
    filesUploadThredPool.reset();
    storageCommunication.reset();
}

void MainThread::pause()
{
    QMutexLocker lock(&pauseMutex);
    const QDeadlineTimer deadline{qint64(sleepTime)};
    while (running && !wakeUp && !deadline.hasExpired()) {
        if (!pauseCondition.wait(&pauseMutex, deadline))
            break;
    }
}

void MainThread::waitForChangingFile()
{
    // The whole cycle waits; only the end of the engine cuts the wait short.
    QMutexLocker lock(&pauseMutex);
    const QDeadlineTimer deadline{qint64(timing.fileChangingWaitMs)};
    while (running && !deadline.hasExpired()) {
        if (!pauseCondition.wait(&pauseMutex, deadline))
            break;
    }
}

// ---------------------------------------------------------------------------------------------
// The cycle and the states (worker thread)

void MainThread::backupCycle()
{
    if (serverOffline) {
        QMutexLocker lock(&engineLock);
        if (state != STATE_OFFLINE)
            changeState(STATE_OFFLINE);
        // A run abandoned and not yet reported is dropped; runRetry still tries it again.
        startFailure = StartFailure::None;
        // A stop for an update cannot be reported while the server is away: answer it now.
        if (stopReason == STOP_UPDATE)
            stopReason = STOP_NONE;
        if (stopDonePending.exchange(false))
            emit stopBackupDone();
        return;
    }

    const BackupState begun = state.load();
    switch (begun) {
    case STATE_CHECK_LOGIN:
        sessionId = localStorage->getSessionId();
        if (sessionId.isEmpty()) {
            emit userNotLoggedIn(LOGIN_REASON_NO_SESSION);
            sleepTime = timing.noSessionPauseMs;
        } else {
            changeState(STATE_IDLE);
            statusCheckNeeded = true;
        }
        break;
    case STATE_IDLE:
        idleStep();
        break;
    case STATE_STARTING:
        sleepTime = timing.startingPauseMs;
        restartAfterStop = false;
        startingStep();
        break;
    case STATE_RUNNING:
        runningStep();
        break;
    case STATE_STOPPING:
        stoppingStep();
        break;
    case STATE_FINISHED:
        finishedStep();
        break;
    case STATE_REPORTING:
        reportingStep();
        break;
    case STATE_OFFLINE:
        sleepTime = timing.offlinePauseMs;
        changeState(STATE_CHECK_LOGIN);
        break;
    case STATE_NO_SPACE:
        directoriesToScan.clear();
        if (spaceAvailable)
            forceBackupStart();
        else
            sleepTime = timing.noSpacePauseMs;
        break;
    }

    // No new request once the engine is told to end.
    if (!running)
        return;
    const BackupState now = state.load();
    if (now == STATE_CHECK_LOGIN || now == STATE_OFFLINE)
        return;
    // Nothing could end a request made while a stop is carried out; the report asks for it.
    if (begun == STATE_STOPPING || now == STATE_STOPPING)
        return;
    if (statusCheckNeeded) {
        checkStatus();
    } else if (statusCheckDue(lastStatus, lastStatusCheck, clock(), timing.statusRecheckSeconds)) {
        statusCheckNeeded = true;
        checkStatus();
    }
}

void MainThread::changeState(BackupState newState)
{
    QMutexLocker lock(&engineLock);
    const BackupState oldState = state.load();
    if (newState == oldState)
        return;
    qDebug() << "changeState: from " << oldState << "to " << newState;
    if (localStorage)
        localStorage->storeLastBackupState(newState);
    emit stateChanged();
    previousState = oldState;
    state = newState;
    // A report that was cut is over (or was never made: the server went away, a run started).
    if (newState != STATE_FINISHED && newState != STATE_REPORTING)
        reportCut = false;
}

bool MainThread::advanceState(BackupState from, BackupState to)
{
    QMutexLocker lock(&engineLock);
    if (state.load() != from)
        return false;
    changeState(to);
    return true;
}

void MainThread::idleStep()
{
    if (!configSaved)
        configSaved = DownloadApplication::saveConfigurationToServer();

    if (updateAvailable) {
        emit applicationUpdateAvailable();
        updateAvailable = false;
        return;
    }

    processAdvertisement();

    if (firstRun) {
        firstRun = false;
        setBackupOnStartup(false);
        forceBackupPending = false;
        if (localStorage->getDirectories().isEmpty()) {
            emit showSystrayMessage(QStringLiteral("No folders to backup defined!"),
                                    QSystemTrayIcon::Information, ACTION_CHOOSE_FOLDERS);
        } else {
            forceBackupStart();
        }
        checkNextBackupTime();
    } else if (forceBackupPending) {
        qWarning() << "forcing backup after update or suspend/hibernate";
        forceBackupPending = false;
        setBackupOnStartup(false);
        forceBackupStart();
    } else if (runRetry.pending()) {
        // The schedule, still due, waits for the retry of the run the status check stopped.
        if (runRetry.due(clock(), lastStatus.success))
            forceBackupStart();
    } else {
        checkNextBackupTime();
    }
}

void MainThread::checkNextBackupTime()
{
    const QDateTime next = localStorage->getNextBackupTime();
    const QDateTime now = clock();
    if (heldNextBackupTime.isValid() && now < heldNextBackupTime)
        return;
    if (!next.isValid()) {
        localStorage->storeNextBackupTime(now.addSecs(localStorage->getBackupDelta()));
        return;
    }
    if (now < next)
        return;
    if (localStorage->getDirectories().isEmpty()) {
        if (!localStorage->storeNextBackupTime(next.addSecs(localStorage->getBackupDelta())))
            qCritical() << "could not set next backup time when no directories to check";
    } else {
        forceBackupStart();
    }
}

void MainThread::startingStep()
{
    if (statusStale(lastStatusCheck, clock(), timing.statusFreshSeconds)) {
        statusCheckNeeded = true;
        return;
    }
    if (!lastStatus.success) {
        if (advanceState(STATE_STARTING, STATE_STOPPING)) {
            // A refused account ends the run as made; a server that did not answer does not.
            if (statusRefused(lastStatus.status)) {
                startFailure = StartFailure::Refused;
                runRetry.clear();
            } else {
                startFailure = StartFailure::Unanswered;
                runRetry.abandoned(clock());
            }
        }
        return;
    }
    startFailure = StartFailure::None;
    runRetry.clear();
    if (probes.runStarting)
        probes.runStarting();
    if (directoriesToScan.isEmpty())
        directoriesToScan.append(localStorage->getDirectories());
    advanceState(STATE_STARTING, directoriesToScan.isEmpty() ? STATE_FINISHED : STATE_RUNNING);
}

void MainThread::runningStep()
{
    if (!directoriesToScan.isEmpty() && (!folderScanner || folderScanner->isFinished())) {
        const QString folder = directoriesToScan.takeFirst();
        folderScanner.reset(new FolderScannerThread(folder, &counters.filesFoundCount,
                                                    &counters.filesFoundSize, true,
                                                    lastBackupTime.isNull()));
        folderScanner->setRunPaths(&counters.foundPaths);
        folderScanner->setProbes(probes.scanStarting, probes.scanQueueing);
        folderScanner->start(QThread::InheritPriority);
    }

    // Read before the pass: a scan that queues its last files and ends during the pass leaves
    // them for the next cycle instead of ending the run with them queued.
    const bool scanningDone =
        directoriesToScan.isEmpty() && (!folderScanner || folderScanner->isFinished());
    const bool uploadsDone = processUploads();
    if (probes.uploadPassDone)
        probes.uploadPassDone(folderScanner.data());

    if (checkUploadSizeLimit())
        return;

    // Unconditional: when this pass's own uploads stopped the run (a full account) and nothing
    // is left, the run still ends in its report.
    if (scanningDone && uploadsDone)
        changeState(STATE_FINISHED);
    else
        sleepTime = timing.runningPauseMs;
}

void MainThread::stoppingStep()
{
    if (folderScanner && folderScanner->isRunning())
        folderScanner->stop();
    localStorage->resetUploadCache(false);
    if (filesUploadThredPool->isAnyThreadRunning())
        filesUploadThredPool->stopAllThreads();
    uploadPump->releaseFinished();

    // Polls the scan and the uploads as they end; a pause left by an earlier step (a failed
    // status check's) does not hold up the stop.
    sleepTime = timing.runningPauseMs;
    if (!filesUploadThredPool->isAnyThreadRunning()
        && (!folderScanner || !folderScanner->isRunning())) {
        // The report follows at once.
        sleepTime = 0;
        if (spaceExceeded) {
            changeState(STATE_NO_SPACE);
            spaceExceeded = false;
            spaceAvailable = false;
            // The no-space state passes no report; an update waiting for this stop is answered here.
            QMutexLocker lock(&engineLock);
            if (stopDonePending.exchange(false))
                emit stopBackupDone();
        } else if (previousState == STATE_IDLE) {
            changeState(STATE_REPORTING);
        } else {
            changeState(STATE_FINISHED);
        }
    }

    localStorage->resetUploadCache(false);
    resetCounters();
}

void MainThread::finishedStep()
{
    const BackupState before = previousState.load();
    // A run that a stop ended left found files unsent: it is no backup made, and the next run
    // stays when it was due. The user's own stop still moves the schedule on, or a run that was
    // due would start again at once. A suspend's run counts as done; the resume forces the next.
    const bool endedByStop = stopReason != STOP_NONE && stopReason != STOP_SUSPEND;
    if ((before == STATE_RUNNING || before == STATE_STOPPING)
        && startFailure != StartFailure::Unanswered) {
        const QDateTime now = clock();
        if (!endedByStop) {
            localStorage->storeLastBackupTime(now);
            lastBackupTime = now;
        }
        if (!endedByStop || stopReason == STOP_USER) {
            const QDateTime next = now.addSecs(localStorage->getBackupDelta());
            heldNextBackupTime = localStorage->storeNextBackupTime(next) ? QDateTime() : next;
        }
    }
    reportingStep();
}

void MainThread::reportingStep()
{
    // The close of a stopped run waits briefly, so that the stop ends promptly.
    uploadPump->closeBackupSession(sessionId,
                                   counters.filesUploadedCount >= counters.filesFoundCount.load(),
                                   stopReason != STOP_NONE ? timing.stoppedCloseLimitMs : 0);

    qWarning() << "Files found: " << counters.filesFoundCount.load()
               << ", files uploaded: " << counters.filesUploadedCount
               << ", files excluded: " << counters.filesExcludedCount;

    localStorage->vacuum();

    showBackupResultMessage(storeLastBackupStatus());

    directoriesToScan.clear();
    resetCounters();
    sleepTime = timing.reportPauseMs;

    {
        // Held so that a stop request for an update sees either this report or none.
        QMutexLocker lock(&engineLock);
        if (restartAfterStop) {
            qDebug() << "Backup forcing after it has been stopped";
            forceBackupStart();
        } else {
            changeState(STATE_IDLE);
        }
        if (stopDonePending.exchange(false))
            emit stopBackupDone();
        reportCut = false;
    }

    uploadPump->clearFileWarning();
    startFailure = StartFailure::None;
    if (stopReason != STOP_SUSPEND)
        statusCheckNeeded = true;
    stopReason = STOP_NONE;
}

void MainThread::resetCounters()
{
    counters.reset();
}

// ---------------------------------------------------------------------------------------------
// Status check (worker thread)

void MainThread::checkStatus()
{
    qDebug() << "Status check";
    statusCheckNeeded = false;

    if (sessionId.isEmpty()) {
        lastStatus.success = false;
        lastStatus.status = 401;
        logOut();
        return;
    }

    const Advertisement::Report advert = advertisement.report();
    const StatusResult reply =
        storageCommunication->getStatus(sessionId, advert.advertId, advert.advertState);
    // Cut short by a stop or by the loss of the server: no answer of the server's to keep.
    if (!reply.success && requestsToCut())
        return;
    advertisement.reported(advert, reply.status);

    lastStatus = keptStatus(lastStatus, reply);
    lastStatusCheck = clock();

    localStorage->storeUsedDiskSpace(lastStatus.usedSpace);
    localStorage->storeTotalDiskSpace(lastStatus.totalSpace);

    emit broadcastStatusResult(lastStatus);

    if (lastStatus.success) {
        updateAvailable = lastStatus.updateAvailable;
        if (qint64(lastStatus.totalSpace) <= 0)
            return;
        if (!accountFull(lastStatus, NetworkThrottle::blocksPerRequest())) {
            // Room again: an engine held back for lack of space goes back to idle.
            spaceAvailable = true;
            if (state == STATE_NO_SPACE)
                changeState(STATE_IDLE);
            return;
        }
        spaceExceeded = true;
        spaceAvailable = false;
        QMutexLocker lock(&engineLock);
        const BackupState current = state.load();
        if (current == STATE_STARTING || current == STATE_RUNNING) {
            stopBackup(STOP_NO_RESTART);
        } else {
            changeState(STATE_NO_SPACE);
            // A stop cut short here passes no report; an update waiting for it is answered now.
            if (current == STATE_STOPPING && stopDonePending.exchange(false))
                emit stopBackupDone();
        }
        lock.unlock();
        sleepTime = timing.accountFullPauseMs;
        if (noSpaceBalloonDue(lastNoSpaceBalloon, lastStatusCheck)) {
            lastNoSpaceBalloon = lastStatusCheck;
            emit showSystrayMessage(tr("No more space available on your backup account."),
                                    QSystemTrayIcon::Warning, ACTION_BUY_SPACE);
        }
        return;
    }

    switch (statusFailureAction(lastStatus.status)) {
    case StatusFailureAction::LogOut:
        logOut();
        break;
    case StatusFailureAction::CheckAgain:
        statusCheckNeeded = true;
        break;
    case StatusFailureAction::None:
        break;
    }
    sleepTime = timing.statusFailedPauseMs;
}

void MainThread::logOut()
{
    localStorage->storeSessionId(QString());
    const QString balloon = logoutBalloonText(localStorage->getLastBackupTime(), clock());
    if (!balloon.isEmpty())
        emit showSystrayMessage(balloon, QSystemTrayIcon::Warning, ACTION_NONE);
    changeState(STATE_CHECK_LOGIN);
    sleepTime = timing.statusFailedPauseMs;
}

bool MainThread::checkUploadSizeLimit()
{
    const UploadSizeVerdict verdict =
        uploadSizeVerdict(lastStatus, counters.uploadSizeWarningShown,
                          counters.filesFoundSize.load(), counters.uploadedData());
    if (!verdict.exceeded)
        return false;

    qWarning() << "Upload size exceed warning: " << verdict.foundKiB << "/" << lastStatus.totalSpace;
    emit showSystrayMessage(verdict.balloon, QSystemTrayIcon::Warning, ACTION_BUY_SPACE);
    counters.uploadSizeWarningShown = true;
    spaceExceeded = true;
    spaceAvailable = false;
    // The stop passes no report, and the next status check finds room again: without a new due
    // time the schedule would start the same run, and this stop, at once again. It waits for
    // the next scheduled backup or a forced one.
    localStorage->storeNextBackupTime(clock().addSecs(localStorage->getBackupDelta()));
    stopBackup(STOP_NO_RESTART);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Advertisements (worker thread)

void MainThread::processAdvertisement()
{
    const QString shown = advertisement.step(lastStatus.advertId, [this](int advertId) {
        return storageCommunication->getAdvert(sessionId, advertId);
    });
    if (!shown.isNull())
        emit showAdvertisement(shown);
}

// ---------------------------------------------------------------------------------------------
// Upload pump (worker thread)

bool MainThread::processUploads()
{
    const UploadPump::Pass pass = uploadPump->pass(sessionId);
    if (pass.statusCheckNeeded)
        statusCheckNeeded = true;
    if (pass.pause != 0)
        sleepTime = pass.pause;
    return pass.done;
}

// ---------------------------------------------------------------------------------------------
// Outcome of a run (worker thread)

RunFacts MainThread::runFacts() const
{
    RunFacts facts;
    facts.stopReason = stopReason.load();
    facts.filesFound = counters.filesFoundCount.load();
    facts.filesUploaded = counters.filesUploadedCount;
    facts.filesExcluded = counters.filesExcludedCount;
    facts.noSpaceErrors = counters.noSpaceErrors;
    facts.connectionErrors = counters.connectionErrors;
    facts.lastStatusSucceeded = lastStatus.success;
    // No reply has a status of 0.
    facts.statusAnswered = lastStatus.status != 0;
    facts.statusFailedAtStart = startFailure != StartFailure::None;
    facts.previousState = previousState.load();
    facts.scanningLeft = !directoriesToScan.isEmpty() || (folderScanner && !folderScanner->isFinished());
    facts.noFolders = localStorage->getDirectories().isEmpty();
    // A run that reached its report has been made, even one that a stop ended.
    facts.backedUpBefore = !lastBackupTime.isNull()
                           || ((facts.previousState == STATE_RUNNING || facts.previousState == STATE_STOPPING)
                               && startFailure != StartFailure::Unanswered);
    return facts;
}

bool MainThread::storeLastBackupStatus()
{
    return localStorage->storeLastBackupStatus(runVerdict(runFacts()));
}

void MainThread::showBackupResultMessage(bool verdictStored)
{
    // The stored verdict as read back; nothing to tell when it could not be stored.
    const std::optional<int> stored =
        verdictStored ? std::optional<int>(localStorage->getLastBackupStatus()) : std::nullopt;
    const ResultBalloon balloon = resultBalloon(runFacts(), stored, ServiceConfig::webSiteHost());
    if (balloon.shown)
        emit showSystrayMessage(balloon.text, balloon.icon, balloon.action);
}
