// The backup engine: start-up, slots and heartbeat (GUI thread), the worker loop with its state
// machine, status check, advertisements, upload pump and run outcome (engine worker thread).

#include "MainThread.h"

#include "DownloadApplication.h"
#include "FileScannerThread.h"
#include "FilesUploadThreadPool.h"
#include "FolderScannerThread.h"
#include "LocalStorage.h"
#include "NetworkThrottle.h"
#include "RunOutcome.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"

#include <QDebug>
#include <QFileInfo>
#include <QMetaObject>
#include <QMutexLocker>
#include <QTimer>

namespace {

// The web site's host name as the balloons show it.

const qint64 kLogoutBalloonDays = 30;
// The full-account balloon is shown at most once in this many seconds.
const qint64 kNoSpaceBalloonSeconds = 300;

bool isFailedStatusToRepeat(int status)
{
    return status == 200 || status == 404 || status == 503;
}

} // namespace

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
{
    lastStatus.status = 0;
    heartbeatTimer = new QTimer();
    heartbeatTimer->setInterval(timing.heartbeatFirstMs);
    connect(heartbeatTimer, &QTimer::timeout, this, &MainThread::checkServerHeartbeat);
    heartbeatTimer->start();
}

MainThread::~MainThread()
{
    if (isRunning()) {
        stopRunning();
        wait();
    }
    delete heartbeatTimer;
}

void MainThread::setProbes(const EngineProbes &engineProbes)
{
    probes = engineProbes;
}

void MainThread::stopRunning()
{
    heartbeatTimer->stop();
    running = false;
    if (heartbeatCommunication)
        heartbeatCommunication->resetEvents();
    emit stopRequested();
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
        changeState(STATE_STOPPING);
    }
    wakeUp = true;
}

void MainThread::reactionOnAdvertisement(AdvertState advertReaction)
{
    if (advertReaction == ADVERT_SEEN || advertReaction == ADVERT_CLOSED
        || advertReaction == ADVERT_UNSEEN)
        advertState = advertReaction;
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
    QMutexLocker lock(&uploadedDataMutex);
    uploadedDataSize += dataSentSize;
}

quint64 MainThread::currentUploadedDataSize()
{
    QMutexLocker lock(&uploadedDataMutex);
    return uploadedDataSize;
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
// Heartbeat (GUI thread)

void MainThread::checkServerHeartbeat()
{
    if (!initialised) {
        qWarning() << "checkServerHeartbeat: Storage communication not yet ready";
        heartbeatTimer->setInterval(timing.heartbeatNotReadyMs);
        return;
    }
    // A heartbeat that waits for its reply lets the timer fire again inside its wait.
    if (heartbeatInProgress)
        return;
    heartbeatInProgress = true;
    if (!heartbeatCommunication)
        heartbeatCommunication.reset(new StorageCommunication());
    const RequestResult result = heartbeatCommunication->heartbeat();
    heartbeatInProgress = false;
    if (!running)
        return;
    if (result.success) {
        serverOffline = false;
        heartbeatTimer->setInterval(timing.heartbeatOnlineMs);
    } else {
        serverOffline = true;
        heartbeatTimer->setInterval(timing.heartbeatOfflineMs);
    }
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

    const QDateTime now = QDateTime::currentDateTime();
    if (!localStorage->getNextBackupTime().isValid())
        localStorage->storeNextBackupTime(now.addSecs(localStorage->getBackupDelta()));
    if (localStorage->getLastBackupStatus() == LAST_BACKUP_INTERRUPTED)
        localStorage->storeLastBackupStatus(LAST_BACKUP_OK);

    state = STATE_OFFLINE;
    previousState = STATE_OFFLINE;
    lastBackupTime = localStorage->getLastBackupTime();
    maxUploadThreads = NetworkThrottle::uploadThreadCount();
    lastStatusCheck = QDateTime::currentDateTime();

    storageCommunication.reset(new StorageCommunication());
    if (!storageCommunication) {
        qCritical() << "initializeMainThreadMembers: could not get storageCommunication";
        return false;
    }
    watchRequest(storageCommunication.data());
    initialised = true;

    filesUploadThredPool.reset(new FilesUploadThreadPool(int(maxUploadThreads)));
    if (!filesUploadThredPool) {
        qCritical() << "initializeMainThreadMembers: could not get filesUploadThredPool";
        return false;
    }
    filesUploadThredPool->setRequestHook(
        [this](StorageCommunication *communication) { watchRequest(communication); });

    uploadSizeWarningShown = false;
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

void MainThread::watchRequest(StorageCommunication *communication)
{
    // The object lives on this worker thread, so the reset reaches it queued, inside its wait.
    connect(this, &MainThread::stopRequested, communication, &StorageCommunication::resetEvents,
            Qt::QueuedConnection);
    if (!running)
        QMetaObject::invokeMethod(communication, &StorageCommunication::resetEvents,
                                  Qt::QueuedConnection);
}

void MainThread::run()
{
    if (!initializeMainThreadMembers()) {
        qCritical() << "MainThread initialization failed";
        return;
    }

    while (running) {
        backupCycle();
        emit updateFilesFoundAndUploadedCount(filesFoundSize.load(), currentUploadedDataSize());
        pause();
        wakeUp = false;
    }

    if (folderScanner && folderScanner->isRunning())
        folderScanner->stop();
    filesUploadThredPool->stopAllThreads();
    while (filesUploadThredPool->isAnyThreadRunning())
        QThread::usleep(200);
    if (folderScanner && folderScanner->isRunning()) {
        while (folderScanner->isRunning())
            QThread::usleep(100);
        QThread::usleep(100);
    }

    // What this thread made is released on this thread.
    uploadThreads.clear();
    uploadThreadPaths.clear();
    folderScanner.reset();
    filesUploadThredPool.reset();
    storageCommunication.reset();
}

void MainThread::pause()
{
    if (!running || sleepTime == 0 || wakeUp)
        return;
    quint64 slept = 0;
    const int step = qMax(1, timing.sleepStepMs);
    for (;;) {
        QThread::msleep(step);
        slept += step;
        if (!running || slept >= sleepTime || wakeUp)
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
        // A stop for an update cannot be reported while the server is away: answer it now.
        if (stopDonePending || stopReason == STOP_UPDATE) {
            stopDonePending = false;
            if (stopReason == STOP_UPDATE)
                stopReason = STOP_NONE;
            emit stopBackupDone();
        }
        return;
    }

    switch (state.load()) {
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
    if (statusCheckNeeded) {
        checkStatus();
    } else if (lastStatusCheck.addSecs(timing.statusRecheckSeconds) < QDateTime::currentDateTime()
               || (!lastStatus.success && isFailedStatusToRepeat(lastStatus.status))) {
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
    } else {
        checkNextBackupTime();
    }
}

void MainThread::checkNextBackupTime()
{
    const QDateTime next = localStorage->getNextBackupTime();
    const QDateTime now = QDateTime::currentDateTime();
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
    if (lastStatusCheck.addSecs(timing.statusFreshSeconds) < QDateTime::currentDateTime()) {
        statusCheckNeeded = true;
        return;
    }
    if (!lastStatus.success) {
        changeState(STATE_STOPPING);
        return;
    }
    if (directoriesToScan.isEmpty())
        directoriesToScan.append(localStorage->getDirectories());
    changeState(directoriesToScan.isEmpty() ? STATE_FINISHED : STATE_RUNNING);
}

void MainThread::runningStep()
{
    if (!directoriesToScan.isEmpty() && (!folderScanner || folderScanner->isFinished())) {
        const QString folder = directoriesToScan.takeFirst();
        folderScanner.reset(new FolderScannerThread(folder, &filesFoundCount, &filesFoundSize,
                                                    true, lastBackupTime.isNull()));
        folderScanner->setRunPaths(&foundPaths);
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

    for (int i = 0; i < uploadThreads.size();) {
        if (uploadThreads.at(i)->isFinished()) {
            const QSharedPointer<FileScannerThread> thread = uploadThreads.takeAt(i);
            uploadThreadPaths.remove(thread.data());
            filesUploadThredPool->releaseThread(thread);
        } else {
            ++i;
        }
    }

    if (!filesUploadThredPool->isAnyThreadRunning()
        && (!folderScanner || !folderScanner->isRunning())) {
        if (spaceExceeded) {
            changeState(STATE_NO_SPACE);
            spaceExceeded = false;
            spaceAvailable = false;
            // The no-space state passes no report; an update waiting for this stop is answered here.
            QMutexLocker lock(&engineLock);
            if (stopReason == STOP_UPDATE || stopDonePending) {
                stopDonePending = false;
                emit stopBackupDone();
            }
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
    if (before == STATE_RUNNING || before == STATE_STOPPING) {
        const QDateTime now = QDateTime::currentDateTime();
        localStorage->storeLastBackupTime(now);
        localStorage->storeNextBackupTime(now.addSecs(localStorage->getBackupDelta()));
        lastBackupTime = now;
    }
    reportingStep();
}

void MainThread::reportingStep()
{
    if (backupSessionOpen) {
        filesUploadThredPool->closeBackupSession(sessionId,
                                                 filesUploadedCount >= filesFoundCount.load());
        backupSessionOpen = false;
    }

    qWarning() << "Files found: " << filesFoundCount.load()
               << ", files uploaded: " << filesUploadedCount
               << ", files excluded: " << filesExcludedCount;

    localStorage->vacuum();

    if (storeLastBackupStatus())
        showBackupResultMessage();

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
        if (stopReason == STOP_UPDATE || stopDonePending) {
            stopDonePending = false;
            emit stopBackupDone();
        }
    }

    fileWarningShown = false;
    if (stopReason != STOP_SUSPEND)
        statusCheckNeeded = true;
    stopReason = STOP_NONE;
}

void MainThread::resetCounters()
{
    consecutiveErrors = 0;
    filesFoundCount = 0;
    filesFoundSize = 0;
    filesUploadedCount = 0;
    {
        QMutexLocker lock(&uploadedDataMutex);
        uploadedDataSize = 0;
    }
    filesFailedCount = 0;
    filesExcludedCount = 0;
    noSpaceErrors = 0;
    connectionErrors = 0;
    uploadSizeWarningShown = false;
    foundPaths.clear();
    uploadedPaths.clear();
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

    const AdvertState advert = advertState.load();
    StatusResult reply;
    if (advert == ADVERT_SEEN || advert == ADVERT_CLOSED || advert == ADVERT_UNSEEN) {
        reply = storageCommunication->getStatus(sessionId, advertId, advert);
        if (reply.status == 200)
            advertId = 0;
    } else {
        reply = storageCommunication->getStatus(sessionId, 0, 0);
    }

    if (reply.success) {
        lastStatus = reply;
    } else {
        lastStatus.success = false;
        lastStatus.status = reply.status;
    }
    lastStatusCheck = QDateTime::currentDateTime();

    localStorage->storeUsedDiskSpace(lastStatus.usedSpace);
    localStorage->storeTotalDiskSpace(lastStatus.totalSpace);

    emit broadcastStatusResult(lastStatus);

    if (lastStatus.success) {
        updateAvailable = lastStatus.updateAvailable;
        if (qint64(lastStatus.totalSpace) <= 0)
            return;
        const quint64 oneRequestKiB = quint64(NetworkThrottle::blocksPerRequest()) * 64;
        if (lastStatus.usedSpace + oneRequestKiB < lastStatus.totalSpace) {
            // Room again: an engine held back for lack of space goes back to idle.
            spaceAvailable = true;
            if (state == STATE_NO_SPACE)
                changeState(STATE_IDLE);
            return;
        }
        spaceExceeded = true;
        spaceAvailable = false;
        const BackupState current = state.load();
        if (current == STATE_STARTING || current == STATE_RUNNING)
            stopBackup(STOP_NO_RESTART);
        else
            changeState(STATE_NO_SPACE);
        sleepTime = timing.accountFullPauseMs;
        if (!lastNoSpaceBalloon.isValid()
            || lastNoSpaceBalloon.addSecs(kNoSpaceBalloonSeconds) <= lastStatusCheck) {
            lastNoSpaceBalloon = lastStatusCheck;
            emit showSystrayMessage(tr("No more space available on your backup account."),
                                    QSystemTrayIcon::Warning, ACTION_BUY_SPACE);
        }
        return;
    }

    if (lastStatus.status == 401)
        logOut();
    else if (lastStatus.status == 499 || lastStatus.status == 503)
        statusCheckNeeded = true;
    sleepTime = timing.statusFailedPauseMs;
}

void MainThread::logOut()
{
    localStorage->storeSessionId(QString());
    const QDateTime last = localStorage->getLastBackupTime();
    if (last.isValid()) {
        if (QDateTime::currentDateTime() < last.addDays(kLogoutBalloonDays)) {
            emit showSystrayMessage(
                tr("There is some mismatch between the server and the application, please be sure "
                   "you are using the latest version of the application"),
                QSystemTrayIcon::Warning, ACTION_NONE);
        } else {
            emit showSystrayMessage(tr("You haven't been using Torvaline for a while, log in again."),
                                    QSystemTrayIcon::Warning, ACTION_NONE);
        }
    }
    changeState(STATE_CHECK_LOGIN);
    sleepTime = timing.statusFailedPauseMs;
}

bool MainThread::checkUploadSizeLimit()
{
    if (!lastStatus.success || qint64(lastStatus.totalSpace) <= 0 || uploadSizeWarningShown
        || lastStatus.usedSpace > lastStatus.totalSpace)
        return false;

    const quint64 freeKiB = lastStatus.totalSpace - lastStatus.usedSpace;
    const quint64 foundSize = filesFoundSize.load();
    const quint64 foundKiB = foundSize / 1024;
    const quint64 uploadedKiB = currentUploadedDataSize() / 1024;
    if (!(freeKiB < foundKiB && qint64(freeKiB) <= qint64(foundKiB) - qint64(uploadedKiB)))
        return false;

    qWarning() << "Upload size exceed warning: " << foundKiB << "/" << lastStatus.totalSpace;
    const QString foundGb = QString::number(double(foundSize) / double(1ULL << 30), 'f', 2);
    const QString freeGb = QString::number(double(freeKiB) / double(1ULL << 20), 'f', 2);
    emit showSystrayMessage(QStringLiteral("Backup diskspace limit may be exceeded!\nTorvaline found ")
                                + foundGb
                                + QStringLiteral(" GB of data to check (and upload if not on server)."
                                                 "\nYou have ")
                                + freeGb + QStringLiteral("GB space left on your account."),
                            QSystemTrayIcon::Warning, ACTION_BUY_SPACE);
    uploadSizeWarningShown = true;
    spaceExceeded = true;
    spaceAvailable = false;
    stopBackup(STOP_NO_RESTART);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Advertisements (worker thread)

void MainThread::readAdvertisement()
{
    advertContent = storageCommunication->getAdvert(sessionId, advertId);
    if (advertContent.isEmpty()) {
        ++advertReadErrors;
        qWarning() << "Error during reading advertisement from server, err num " << advertReadErrors;
    }
}

void MainThread::processAdvertisement()
{
    switch (advertState.load()) {
    case ADVERT_NONE:
        if (advertId != 0) {
            advertReadErrors = 0;
            advertContent.clear();
            advertState = ADVERT_AVAILABLE;
        } else if (lastStatus.advertId != 0) {
            advertId = lastStatus.advertId;
            lastStatus.advertId = 0;
        }
        break;
    case ADVERT_AVAILABLE:
        if (advertId == 0) {
            qWarning() << "advertId is 0 in ADVERT_AVAILABLE state";
            advertState = ADVERT_NONE;
        } else if (!advertContent.isEmpty()) {
            advertState = ADVERT_UNSEEN;
        } else if (advertReadErrors < 3) {
            readAdvertisement();
        } else {
            advertId = 0;
            advertState = ADVERT_NONE;
        }
        break;
    case ADVERT_UNSEEN:
        if (advertId == 0 || advertContent.isEmpty()) {
            qWarning() << "advertId is 0 or advertContent is empty in ADVERT_UNSEEN state";
            advertState = ADVERT_NONE;
        } else {
            advertState = ADVERT_SHOWN;
            emit showAdvertisement(advertContent);
        }
        break;
    case ADVERT_SHOWN:
        break;
    case ADVERT_SEEN:
        if (advertId == 0) {
            qWarning() << "Advertisement seen by user";
            advertState = ADVERT_NONE;
        } else if (!advertContent.isEmpty()) {
            advertContent.clear();
        }
        break;
    case ADVERT_CLOSED:
        if (advertId == 0) {
            qWarning() << "Advertisement closed by user";
            advertState = ADVERT_NONE;
        }
        break;
    }
}

// ---------------------------------------------------------------------------------------------
// Upload pump (worker thread)

bool MainThread::isPathInFlight(const QString &path) const
{
    for (const QSharedPointer<FileScannerThread> &thread : uploadThreads) {
        if (uploadThreadPaths.value(thread.data()) == path)
            return true;
    }
    return false;
}

bool MainThread::processUploads()
{
    if (!uploadThreads.isEmpty()) {
        if (!backupSessionOpen) {
            const BackupOpenResult opened = filesUploadThredPool->openBackupSession(sessionId);
            if (!opened.success) {
                if (opened.status == 412)
                    statusCheckNeeded = true;
                return false;
            }
            backupSessionOpen = true;
        }

        for (int i = 0; i < uploadThreads.size();) {
            if (!uploadThreads.at(i)->isFinished()) {
                ++i;
                continue;
            }
            const QSharedPointer<FileScannerThread> thread = uploadThreads.takeAt(i);
            handleFinishedThread(thread, uploadThreadPaths.take(thread.data()));
            filesUploadThredPool->releaseThread(thread);
        }

        if (quint32(uploadThreads.size()) >= maxUploadThreads)
            return false;
    }

    if (filesUploadThredPool->allThreadsBusy()) {
        sleepTime = timing.poolBusyPauseMs;
        qCritical() << "All upload threads are busy.";
        filesUploadThredPool->setMaxThreads(NetworkThrottle::uploadThreadCount());
        return false;
    }

    QString path;
    do {
        path = localStorage->getFileFromUploadCache();
        if (path.isEmpty())
            return uploadThreads.isEmpty();
    } while (isPathInFlight(path));

    sleepTime = timing.uploadStartedPauseMs;
    qWarning() << "File to UPLOAD: " << path;
    // Queued before this run (an earlier process ended mid-run): counted here, once.
    if (foundPaths.insert(path)) {
        filesFoundCount.fetch_add(1);
        filesFoundSize.fetch_add(quint64(qMax<qint64>(0, QFileInfo(path).size())));
    }

    if (consecutiveErrors <= 10) {
        maxUploadThreads = quint32(NetworkThrottle::uploadThreadCount());
        const QSharedPointer<FileScannerThread> thread = filesUploadThredPool->acquireThread();
        if (!thread) {
            qCritical() << "No upload thread available";
            localStorage->storeFileInUploadCache(path, false);
        } else {
            disconnect(thread.data(), &FileScannerThread::dataUploaded, nullptr, nullptr);
            disconnect(thread.data(), &FileScannerThread::forceCheckStatus, nullptr, nullptr);
            connect(thread.data(), &FileScannerThread::dataUploaded, this,
                    &MainThread::countUploadedData, Qt::QueuedConnection);
            connect(thread.data(), &FileScannerThread::forceCheckStatus, this,
                    &MainThread::forceCheckStatus, Qt::QueuedConnection);
            thread->setFile(path, sessionId);
            uploadThreads.append(thread);
            uploadThreadPaths.insert(thread.data(), path);
            thread->start(QThread::InheritPriority);
        }
    } else {
        // Too many failed files in a row: the run ends; the path just taken stays out of the queue.
        if (folderScanner && folderScanner->isRunning())
            folderScanner->stop();
        if (state == STATE_RUNNING)
            changeState(STATE_FINISHED);
    }
    return false;
}

void MainThread::handleFinishedThread(const QSharedPointer<FileScannerThread> &thread,
                                      const QString &path)
{
    static const char kUnknownResult[] = "Unknown upload result";

    switch (thread->result()) {
    case UPLOAD_OK:
        if (uploadedPaths.insert(path))
            ++filesUploadedCount;
        consecutiveErrors = 0;
        break;
    case UPLOAD_ALREADY_STORED:
        if (uploadedPaths.insert(path))
            ++filesExcludedCount;
        consecutiveErrors = 0;
        break;
    case UPLOAD_CONNECTION_ERROR:
        ++connectionErrors;
        break;
    case UPLOAD_NO_SPACE:
        ++noSpaceErrors;
        spaceExceeded = true;
        stopBackup(STOP_NO_RESTART);
        break;
    case UPLOAD_FILE_CHANGING:
        ++consecutiveErrors;
        waitForChangingFile();
        localStorage->storeFileInUploadCache(path, false);
        if (!fileWarningShown && state == STATE_RUNNING) {
            fileWarningShown = true;
            emit showSystrayMessage(
                tr("File %1\nhas been changed during backup and will be backed up later.").arg(path),
                QSystemTrayIcon::Warning, ACTION_NONE);
        }
        break;
    case UPLOAD_FAILED:
        ++consecutiveErrors;
        qCritical() << kUnknownResult;
        if (!fileWarningShown && state == STATE_RUNNING) {
            fileWarningShown = true;
            emit showSystrayMessage(tr("Torvaline couldn't backup file\n%1.").arg(path),
                                    QSystemTrayIcon::Warning, ACTION_NONE);
        }
        break;
    default:
        ++consecutiveErrors;
        qCritical() << kUnknownResult;
        break;
    }

    if (!thread->isSuccess()) {
        ++filesFailedCount;
        qWarning() << "File upload failed!";
    }
    qDebug() << "Releasing upload thread " << thread->threadId();
}

void MainThread::waitForChangingFile()
{
    // The whole cycle waits; only the end of the engine cuts the wait short.
    const int step = qMax(1, timing.sleepStepMs);
    for (int waited = 0; waited < timing.fileChangingWaitMs && running; waited += step)
        QThread::msleep(qMin(step, timing.fileChangingWaitMs - waited));
}

// ---------------------------------------------------------------------------------------------
// Outcome of a run (worker thread)

RunFacts MainThread::runFacts() const
{
    RunFacts facts;
    facts.stopReason = stopReason.load();
    facts.filesFound = filesFoundCount.load();
    facts.filesUploaded = filesUploadedCount;
    facts.filesExcluded = filesExcludedCount;
    facts.noSpaceErrors = noSpaceErrors;
    facts.connectionErrors = connectionErrors;
    facts.lastStatusSucceeded = lastStatus.success;
    facts.previousState = previousState.load();
    facts.scanningLeft = !directoriesToScan.isEmpty() || (folderScanner && !folderScanner->isFinished());
    facts.noFolders = localStorage->getDirectories().isEmpty();
    facts.backedUpBefore = !lastBackupTime.isNull();
    return facts;
}

bool MainThread::storeLastBackupStatus()
{
    return localStorage->storeLastBackupStatus(runVerdict(runFacts()));
}

void MainThread::showBackupResultMessage()
{
    const ResultBalloon balloon =
        resultBalloon(runFacts(), localStorage->getLastBackupStatus(), ServiceConfig::webSiteHost());
    if (balloon.shown)
        emit showSystrayMessage(balloon.text, balloon.icon, balloon.action);
}
