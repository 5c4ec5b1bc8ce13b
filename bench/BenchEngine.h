// Engine helpers shared by the benchmarks that drive the real backup engine; main thread.
#pragma once

#include "EngineTypes.h"
#include "LocalStorage.h"
#include "MainThread.h"

#include <QEventLoop>
#include <QObject>
#include <QSharedPointer>
#include <QThread>
#include <QTimer>

#include <atomic>

// Long enough for a first backup of several hundred thousand files.
constexpr int kRunWaitMs = 12 * 3600 * 1000;

// Waits in an event loop until the engine has finished this many runs and is idle; woken by
// the engine's state changes and stop reports, not by a timer.
inline bool waitForRuns(MainThread &engine, const std::atomic<int> &finished, int runs, int timeoutMs)
{
    const auto done = [&] { return finished.load() >= runs && engine.backupState() == STATE_IDLE; };
    if (done())
        return true;
    QEventLoop loop;
    const auto check = [&] {
        if (done())
            loop.quit();
    };
    QObject context;
    QObject::connect(&engine, &MainThread::stateChanged, &context, [&] {
        check();
        // The engine reports a change just before it stores the new state: look once more
        // shortly after, in case this check ran in between.
        QTimer::singleShot(10, &context, check);
    }, Qt::QueuedConnection);
    QObject::connect(&engine, &MainThread::stopBackupDone, &context, check, Qt::QueuedConnection);
    QObject::connect(&engine, &QThread::finished, &loop, &QEventLoop::quit);
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    deadline.start(timeoutMs);
    loop.exec();
    return done();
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
