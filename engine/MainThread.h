// MainThread: the backup scheduler and state machine. The object lives in the GUI thread (its
// slots run there); run() executes on the worker thread, and the heartbeat timer with its
// requests on a thread of its own, so that a server that does not answer never holds up the GUI.
#pragma once

#include "Advertisement.h"
#include "EngineClock.h"
#include "EngineProbes.h"
#include "EngineTiming.h"
#include "EngineTypes.h"
#include "RunCounters.h"
#include "RunOutcome.h"
#include "RunPaths.h"
#include "RunRetry.h"
#include "StorageResults.h"
#include "UploadPump.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QRecursiveMutex>
#include <QSharedPointer>
#include <QString>
#include <QStringList>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWaitCondition>

#include <atomic>
#include <memory>

class FileScannerThread;
class FilesUploadThreadPool;
class FolderScannerThread;
class LocalStorage;
class QTimer;
class StorageCommunication;

class MainThread : public QThread
{
    Q_OBJECT

public:
    explicit MainThread(QObject *parent = nullptr);
    // The same engine with other intervals and pauses (tests).
    explicit MainThread(const EngineTiming &timing, QObject *parent = nullptr);
    // Stops and waits for a worker that still runs, so no running thread is destroyed.
    ~MainThread() override;

    // Stops the heartbeat and ends the worker loop and the waits of both for the server; called
    // on the GUI thread.
    void stopRunning();

    // Calls at fixed points of a run (tests); set before start().
    void setProbes(const EngineProbes &probes);
    // The time the engine and its upload workers go by (tests move it); set before start().
    void setClock(EngineClock clock);

    // The current state (also stored in last_backup_state once it changes).
    BackupState backupState() const { return state.load(); }

public slots:
    void applicationExit();
    void forceBackupStart();
    void stopBackup(BackupStopReason reason);
    void reactionOnAdvertisement(AdvertState advertReaction);
    void configSave();
    void forceCheckStatus();
    void forceResumeBackup();

signals:
    void userNotLoggedIn(LoginDialogShowReason reason);
    void showSystrayMessage(const QString &message, QSystemTrayIcon::MessageIcon icon,
                            TrayMessageAction action);
    void applicationUpdateAvailable();
    void stopBackupDone();
    void broadcastStatusResult(StatusResult result);
    void showAdvertisement(const QString &advertisementContent);
    void stateChanged();
    void updateFilesFoundAndUploadedCount(quint64 filesFoundSizeCount, quint64 filesUploadSizeCount);

    // Ends the waits of the worker's server requests; emitted by stopRunning.
    void stopRequested();
    // Ends the waits of the worker's own requests while a stop is under way or the server is
    // counted offline; emitted when either begins.
    void requestsCut(QPrivateSignal);

protected:
    void run() override;

private slots:
    void countUploadedData(quint64 dataSentSize);
    void checkServerHeartbeat();

private:
    // Cycle and states.
    void backupCycle();
    void changeState(BackupState newState);
    // The worker's own step: changes the state only while it is still `from`, so a stop or start
    // that a slot made meanwhile is not overwritten.
    bool advanceState(BackupState from, BackupState to);
    void checkNextBackupTime();
    void resetCounters();
    void idleStep();
    void startingStep();
    void runningStep();
    void stoppingStep();
    void finishedStep();
    void reportingStep();
    void pause();
    // Ends the worker's pause (and its wait for a changing file) once wakeUp or running changed.
    void wakeWorker();
    void waitForChangingFile();

    // Start-up and control.
    bool initializeMainThreadMembers();
    void setBackupOnStartup(bool enabled);
    bool isBackupOnStartup();
    QSharedPointer<LocalStorage> storage() const;
    UploadPump::Hooks uploadPumpHooks();

    // Status check and heartbeat.
    // Sets serverOffline from the heartbeat's thread; a change wakes the worker.
    void setServerOffline(bool offline);
    void checkStatus();
    void logOut();
    bool checkUploadSizeLimit();

    // Advertisements.
    void processAdvertisement();

    // Upload pump.
    bool processUploads();

    // Outcome.
    RunFacts runFacts() const;
    bool storeLastBackupStatus();
    void showBackupResultMessage(bool verdictStored);

    void watchRequest(StorageCommunication *communication);
    // A stop is under way (or came during a report) or the server is counted offline: a
    // waiting request of the worker is of no more use.
    bool requestsToCut() const;

    const EngineTiming timing;
    EngineClock clock = systemClock();
    EngineProbes probes;
    RunCounters counters;
    Advertisement advertisement;
    std::unique_ptr<UploadPump> uploadPump;

    std::atomic<bool> running{true};
    std::atomic<bool> wakeUp{false};
    QSharedPointer<FilesUploadThreadPool> filesUploadThredPool;
    QSharedPointer<LocalStorage> localStorage;
    QSharedPointer<FolderScannerThread> folderScanner;
    QStringList directoriesToScan;
    QDateTime lastStatusCheck;
    bool updateAvailable = false;
    quint32 sleepTime;
    StatusResult lastStatus;
    std::atomic<bool> configSaved{true};
    QSharedPointer<StorageCommunication> storageCommunication;
    QSharedPointer<StorageCommunication> heartbeatCommunication;
    std::atomic<bool> initialised{false};
    QString sessionId;
    QDateTime lastBackupTime;
    // The next backup time that a run's end could not store (a full disk): the schedule keeps it
    // instead of starting the next run at once.
    QDateTime heldNextBackupTime;
    std::atomic<bool> forceBackupPending{false};
    std::atomic<BackupStopReason> stopReason{STOP_NONE};
    std::atomic<bool> restartAfterStop{false};
    std::atomic<bool> serverOffline{true};
    QTimer *heartbeatTimer = nullptr;
    // Runs the heartbeat timer's event loop; heartbeatTimer and heartbeatCommunication live there.
    QThread *heartbeatThread = nullptr;
    std::atomic<bool> statusCheckNeeded{false};
    std::atomic<bool> spaceAvailable{false};
    std::atomic<bool> spaceExceeded{false};
    bool firstRun = false;
    // Why the run in hand was abandoned before its scan: its status check was refused (the run
    // counts as made), or got no answer (it stores no times, and runRetry tries it again).
    enum class StartFailure { None, Refused, Unanswered };
    StartFailure startFailure = StartFailure::None;
    RunRetry runRetry;
    std::atomic<bool> suspended{false};
    std::atomic<bool> resumed{true};
    std::atomic<BackupState> state{STATE_OFFLINE};
    std::atomic<BackupState> previousState{STATE_OFFLINE};

    // Serialises changeState and the state tests of the slots that decide on a change.
    mutable QRecursiveMutex engineLock;
    // A stop for an update that came while another stop was already under way: answered by
    // the report (or the no-space state) that ends that stop.
    std::atomic<bool> stopDonePending{false};
    // A stop came while a run that had ended was being reported: the report's requests are cut.
    std::atomic<bool> reportCut{false};
    // When the status check last showed the full-account balloon.
    QDateTime lastNoSpaceBalloon;
    // The worker's pauses wait on this condition, woken by wakeWorker.
    QMutex pauseMutex;
    QWaitCondition pauseCondition;
};
