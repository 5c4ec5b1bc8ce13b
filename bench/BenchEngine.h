// Engine helpers shared by the benchmarks that drive the real backup engine; main thread.
#pragma once

#include "EngineTypes.h"
#include "LocalStorage.h"
#include "MainThread.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QSharedPointer>
#include <QThread>

#include <atomic>

// Long enough for a first backup of several hundred thousand files.
constexpr int kRunWaitMs = 12 * 3600 * 1000;

// Waits, serving the event loop, until the engine has finished this many runs and is idle.
inline bool waitForRuns(MainThread &engine, const std::atomic<int> &finished, int runs, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        if (finished.load() >= runs && engine.backupState() == STATE_IDLE)
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return false;
}

// Counts into finished every run the engine ends, as the stored last backup state shows it.
inline void countFinishedRuns(MainThread &engine, const QSharedPointer<LocalStorage> &storage,
                              std::atomic<int> &finished)
{
    QObject::connect(
        &engine, &MainThread::stateChanged, &engine,
        [storage, &finished] {
            if (storage->getLastBackupState() == STATE_FINISHED)
                ++finished;
        },
        Qt::DirectConnection);
}
