// Helpers of the engine tests: a signed-in client in the test's data folder, short engine
// timings, a clock the test moves, files with old modification times, the decrypted server copy
// of a file, what the engine tells the windows, and the base class holding a test's engine and
// server. Used on the test's (GUI) thread.
#pragma once

#include "DevServerFixture.h"
#include "DevServerState.h"
#include "FaultScript.h"
#include "EngineClock.h"
#include "EngineTiming.h"
#include "EngineTypes.h"
#include "FileCipher.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "MainThread.h"
#include "PathUtils.h"
#include "PlainKeyProtector.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QObject>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <atomic>
#include <memory>

#include <sqlite3.h>

namespace EngineTest {

// Statements on a second connection to a database of the storage, behind its back; the first
// column of each result row goes into rows.
inline bool executeSql(const QString &databaseFile, const char *sql, QStringList *rows = nullptr)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(databaseFile).constData(), &db, SQLITE_OPEN_READWRITE,
                        nullptr)
        != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    const auto collect = [](void *out, int, char **values, char **) {
        static_cast<QStringList *>(out)->append(QString::fromUtf8(values[0]));
        return 0;
    };
    const int rc = sqlite3_exec(db, sql, rows ? +collect : nullptr, rows, nullptr);
    sqlite3_close(db);
    return rc == SQLITE_OK;
}

// Intervals short enough for tests; the rules stay those of production.
inline EngineTiming fastTiming()
{
    EngineTiming t;
    t.heartbeatFirstMs = 20;
    t.heartbeatNotReadyMs = 20;
    t.heartbeatOnlineMs = 100;
    t.heartbeatOfflineMs = 50;
    t.startPauseMs = 10;
    t.noSessionPauseMs = 30;
    t.startingPauseMs = 10;
    t.runningPauseMs = 5;
    t.offlinePauseMs = 5;
    t.reportPauseMs = 30;
    t.noSpacePauseMs = 10;
    t.statusFailedPauseMs = 30;
    t.accountFullPauseMs = 30;
    t.poolBusyPauseMs = 10;
    t.uploadStartedPauseMs = 5;
    t.fileChangingWaitMs = 100;
    return t;
}

// Writes a file of the given bytes and dates it an hour back, so the upload worker takes it.
inline bool writeOldFile(const QString &path, const QByteArray &content, int ageSeconds = 3600)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    if (file.write(content) != content.size() || !file.flush())
        return false;
    const QDateTime when = QDateTime::currentDateTime().addSecs(-ageSeconds);
    return file.setFileTime(when, QFileDevice::FileModificationTime);
}

// The engine's clock in the tests: the system's time, moved on by what the test adds. Read by
// the engine's threads, moved by the test's.
class TestClock
{
public:
    EngineClock clock() const
    {
        return [this] { return now(); };
    }
    QDateTime now() const { return QDateTime::currentDateTime().addSecs(offsetSeconds.load()); }
    void advance(qint64 seconds) { offsetSeconds += seconds; }

private:
    std::atomic<qint64> offsetSeconds{0};
};

// The plain content of the latest version the server holds for a local file; null when none.
inline QByteArray serverPlainText(DevServerFixture &server, const QString &localPath,
                                  const QByteArray &dataKey)
{
    const QString serverPath = toServerPath(localPath);
    const StoredFile stored = server.file(serverPath);
    const StoredVersion *latest = stored.latest();
    if (!latest)
        return QByteArray();
    QByteArray data = latest->ciphertext();
    FileCipher cipher(dataKey, 0);
    cipher.init(FileCipher::pathIv(serverPath), 0);
    if (!cipher.decrypt(data, int(latest->size)))
        return QByteArray();
    return data.isNull() ? QByteArray("") : data;
}

// The signed-in client: local storage in the test's data folder, a server account whose
// session and data key are stored, the given folders backed up.
struct SignedInClient
{
    QSharedPointer<LocalStorage> storage;
    AccountSession account;
};

inline SignedInClient signIn(TestEnvironment &env, DevServerFixture &server,
                             const QStringList &folders, int throughput = 86)
{
    SignedInClient client;
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    client.storage = LocalStorage::getInstance();
    QDir().mkpath(env.dataDirectory());
    if (!client.storage->init(env.dataDirectory()))
        return SignedInClient();
    client.account = server.createAccount(QStringLiteral("ann@example.com"),
                                          QStringLiteral("secret"));
    client.storage->storeComputerName(QStringLiteral("test-pc"));
    client.storage->storeSessionId(client.account.sessionId);
    client.storage->storeDataKey(client.account.dataKey);
    client.storage->storeDirectories(folders);
    client.storage->storeNetworkThroughput(uint(throughput));
    return client;
}

// A balloon as the engine asked for it.
struct Balloon
{
    QString text;
    QSystemTrayIcon::MessageIcon icon;
    TrayMessageAction action;
};

// What the engine tells the windows, received queued on the test's thread as the windows
// receive it: the lists are only touched on this thread, in the order the engine emitted.
class EngineEvents : public QObject
{
public:
    struct Cycle
    {
        quint64 foundSize;
        quint64 uploadedSize;
    };

    explicit EngineEvents(MainThread *engine)
    {
        const auto queued = Qt::QueuedConnection;
        connect(
            engine, &MainThread::showSystrayMessage, this,
            [this](const QString &text, QSystemTrayIcon::MessageIcon icon, TrayMessageAction action) {
                shownBalloons.append({text, icon, action});
            },
            queued);
        connect(engine, &MainThread::stopBackupDone, this, [this] { ++stopsDone; }, queued);
        connect(
            engine, &MainThread::userNotLoggedIn, this,
            [this](LoginDialogShowReason reason) { loginRequests.append(reason); }, queued);
        connect(
            engine, &MainThread::showAdvertisement, this,
            [this](const QString &html) { adverts.append(html); }, queued);
        connect(engine, &MainThread::applicationUpdateAvailable, this, [this] { ++updates; }, queued);
        connect(
            engine, &MainThread::broadcastStatusResult, this,
            [this](const StatusResult &status) { statuses.append(status); }, queued);
        connect(
            engine, &MainThread::updateFilesFoundAndUploadedCount, this,
            [this](quint64 found, quint64 uploaded) { cycles.append({found, uploaded}); }, queued);
        // Counted as the worker emits it, so a test knows which cycles have ended.
        connect(
            engine, &MainThread::updateFilesFoundAndUploadedCount, this,
            [this] { ++cyclesEnded; }, Qt::DirectConnection);
    }

    // Waits until this many more cycles of the worker have ended after the call and all they
    // emitted has arrived here. With two or more, at least one whole cycle began after the call,
    // so what that cycle would do has been done. The deadline only bounds a failing test.
    bool waitForCycles(int count, int timeoutMs = 60000)
    {
        const int target = cyclesEnded.load() + count;
        QDeadlineTimer deadline(timeoutMs);
        while (cycles.size() < target) {
            if (deadline.hasExpired())
                return false;
            QTest::qWait(5);
        }
        return true;
    }

    QList<Balloon> shownBalloons;
    int stopsDone = 0;
    QList<LoginDialogShowReason> loginRequests;
    QStringList adverts;
    int updates = 0;
    QList<StatusResult> statuses;
    QList<Cycle> cycles;

private:
    std::atomic<int> cyclesEnded{0};
};

// Records every state the engine announces, read back from last_backup_state as the windows
// do; read in the emitting thread, right after the engine stored it.
class StateRecorder : public QObject
{
public:
    StateRecorder(MainThread *engine, QSharedPointer<LocalStorage> storage)
        : storage(std::move(storage))
    {
        connect(
            engine, &MainThread::stateChanged, this,
            [this] {
                const int stored = this->storage->getLastBackupState();
                QMutexLocker lock(&mutex);
                recorded.append(stored);
            },
            Qt::DirectConnection);
    }
    QList<int> states() const
    {
        QMutexLocker lock(&mutex);
        return recorded;
    }
    bool saw(int state) const { return states().contains(state); }
    int count(int state) const { return int(states().count(state)); }
    // Whether the states were announced in this order (others may lie between them).
    bool sawInOrder(const QList<int> &sequence) const
    {
        int at = 0;
        for (int s : states()) {
            if (at < sequence.size() && s == sequence.at(at))
                ++at;
        }
        return at == sequence.size();
    }
    void clear()
    {
        QMutexLocker lock(&mutex);
        recorded.clear();
    }

private:
    QSharedPointer<LocalStorage> storage;
    mutable QMutex mutex;
    QList<int> recorded;
};

// Ends the engine the way the client's shutdown does: stop, then wait for the worker.
inline void shutDown(MainThread *engine)
{
    if (!engine)
        return;
    engine->stopRunning();
    while (engine->isRunning())
        QTest::qWait(5);
}

// Base of the engine test classes: the environment and the development server of one test
// function, and the engine with its recorder and spies once the test makes one. Its slots set
// up and tear down every test function of a derived class.
class EngineTestCase : public QObject
{
    Q_OBJECT

protected slots:
    void initTestCase() { registerEngineMetaTypes(); }

    // A fresh environment, clock and server; a server that did not start fails the test.
    void init()
    {
        env.reset(new TestEnvironment);
        testClock.reset(new TestClock);
        server.reset(new DevServerFixture);
        QVERIFY(server->isRunning());
    }

    // Ends the engine as the client does, then drops everything, the environment last.
    void cleanup()
    {
        shutDown(engine.get());
        events.reset();
        recorder.reset();
        engine.reset();
        server.reset();
        testClock.reset();
        client = SignedInClient();
        env.reset();
    }

protected:
    // A new engine for the signed-in client on the test's clock, its states and what it tells
    // the windows recorded; not started, so a test may connect to it first.
    void createEngine(const EngineTiming &timing = fastTiming())
    {
        engine.reset(new MainThread(timing));
        engine->setClock(testClock->clock());
        recorder.reset(new StateRecorder(engine.get(), client.storage));
        events.reset(new EngineEvents(engine.get()));
    }

    void startEngine(const EngineTiming &timing = fastTiming())
    {
        createEngine(timing);
        engine->start();
    }

    // Waits until the engine has ended this many runs (through STATE_FINISHED) and is idle; the
    // deadline only bounds a failing test, so it is generous for a loaded machine.
    bool waitForRuns(int runs, int timeoutMs = 180000)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            if (recorder->count(STATE_FINISHED) >= runs && engine->backupState() == STATE_IDLE)
                return true;
            QTest::qWait(10);
        }
        return false;
    }

    // Takes the engine through a server that goes away and comes back, with room on the
    // account, until it is idle again.
    void passOfflineBackToIdle()
    {
        server->setFault(FaultScript::AnyPath, Fault::dropConnection());
        QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_OFFLINE, 20000);
        server->clearFaults();
        server->setTotalSpace(client.account.email, DevServerState::DefaultTotalSpaceKiB);
        QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<TestClock> testClock;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<MainThread> engine;
    std::unique_ptr<StateRecorder> recorder;
    std::unique_ptr<EngineEvents> events;
    SignedInClient client;
};

} // namespace EngineTest
