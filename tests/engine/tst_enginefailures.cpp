// Backup runs against a scripted development server: failing writes, a full account, a refused
// session and a server that goes away. Runs on the test's GUI thread; the engine on its own.

#include "EngineTestSupport.h"

#include <QElapsedTimer>
#include <QtTest>

using namespace EngineTest;

class EngineFailuresTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void everyWriteFailingEndsRunAfterEleventhFile();
    void fullAccountStopsRunningBackup();
    void fullUploadStopsRunningBackup();
    void fullAccountPutsIdleEngineInNoSpace();
    void stopForUpdateInNoSpaceAnsweredOnce();
    void refusedSessionLogsOut_data();
    void refusedSessionLogsOut();
    void serverGoingAwayTurnsEngineOffline();
    void offlineEngineTakesControlRequests();
    void slowHeartbeatKeepsServerOnline();
    void slowServerCountsOnline_data();
    void slowServerCountsOnline();
    void lastFileRefusedVerdict_data();
    void lastFileRefusedVerdict();
    void queueThatCannotBeMarkedEndsRunFailed();
    void failedStatusAtDueTime_data();
    void failedStatusAtDueTime();
    void unansweredRunsArePaced();

private:
    // A backup folder of this many 100-byte files, and the client signed in with it; the
    // folder, or empty when a file could not be written.
    QString signInWithFiles(int count, int throughput = 86);
    // With a backup made a day ago and the next one due a minute ago.
    QString signInDueWithFiles(int count);
};

QString EngineFailuresTest::signInWithFiles(int count, int throughput)
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("/f%1.dat").arg(i, 2, 10, QLatin1Char('0'));
        if (!writeOldFile(root + name, pattern(100, i)))
            return QString();
    }
    client = signIn(*env, *server, {root}, throughput);
    return root;
}

QString EngineFailuresTest::signInDueWithFiles(int count)
{
    const QString root = signInWithFiles(count);
    if (root.isEmpty() || !client.storage->storeLastBackupTime(testClock->now().addDays(-1))
        || !client.storage->storeNextBackupTime(testClock->now().addSecs(-60)))
        return QString();
    return root;
}

void EngineFailuresTest::everyWriteFailingEndsRunAfterEleventhFile()
{
    // One upload thread, so the files fail one after another.
    const QString root = signInWithFiles(15, 75);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    server->setFault(QStringLiteral("write/quick"), Fault::answer(500));

    startEngine();
    QVERIFY(waitForRuns(1));

    // Eleven files tried three times each; the twelfth is taken from the queue but not started.
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 33);
    QCOMPARE(env->countLogged(QStringLiteral("File to UPLOAD: ")), 12);
    QVERIFY(!env->logged(root + QStringLiteral("/f12.dat")));
    QCOMPARE(env->countLogged(QStringLiteral("Unknown upload result")), 11);
    QVERIFY(!recorder->saw(STATE_STOPPING));

    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_NONE));
    const QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.at(0).result, QStringLiteral("error"));

    QTRY_COMPARE(events->shownBalloons.size(), 2);
    const QList<Balloon> shown = events->shownBalloons;
    QCOMPARE(shown.at(0).text,
             QStringLiteral("Torvaline couldn't backup file\n%1.").arg(root + QStringLiteral("/f00.dat")));
    QCOMPARE(shown.at(0).icon, QSystemTrayIcon::Warning);
    QCOMPARE(shown.at(0).action, ACTION_NONE);
    QCOMPARE(shown.at(1).text, QStringLiteral("Not all files has been backed up."));
    QCOMPARE(shown.at(1).icon, QSystemTrayIcon::Warning);
    QCOMPARE(shown.at(1).action, ACTION_NONE);
}

void EngineFailuresTest::fullAccountStopsRunningBackup()
{
    const QString root = signInWithFiles(40);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    // Slow uploads keep the run going while the account fills up.
    server->setFault(QStringLiteral("write/quick"), Fault::delay(100));

    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(server->files().size() >= 2, 20000);
    QCOMPARE(engine->backupState(), STATE_RUNNING);
    server->setTotalSpace(client.account.email, 1);
    engine->forceCheckStatus();

    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_NO_SPACE}));
    QVERIFY(env->logged(QStringLiteral("Backup force stop, cause: \"4\"")));
    // The no-space state passes no report.
    QVERIFY(!recorder->saw(STATE_FINISHED));
    QVERIFY(!recorder->saw(STATE_REPORTING));
    QCOMPARE(client.storage->getLastBackupState(), int(STATE_NO_SPACE));
    QVERIFY(server->files().size() < 40);

    // Room again: a successful status check sets the engine back to idle.
    server->setTotalSpace(client.account.email, DevServerState::DefaultTotalSpaceKiB);
    engine->forceCheckStatus();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    QCOMPARE(client.storage->getLastBackupState(), int(STATE_IDLE));
}

void EngineFailuresTest::fullUploadStopsRunningBackup()
{
    const QString root = signInWithFiles(3, 75);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    server->setFault(QStringLiteral("write/quick"), Fault::answer(403));

    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_NO_SPACE}));
    QVERIFY(env->logged(QStringLiteral("Backup force stop, cause: \"4\"")));
    QVERIFY(env->logged(QStringLiteral("No space for file: ")));
    // The stop comes with the first refused file: no second file is tried.
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 3);

    // A forced start leaves the no-space state.
    server->clearFaults();
    engine->forceBackupStart();
    QVERIFY(waitForRuns(1));
    QCOMPARE(server->files().size(), 3);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
}

void EngineFailuresTest::fullAccountPutsIdleEngineInNoSpace()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    // 0 used + one request of 5 blocks (320 KiB) reaches 300 KiB: full.
    server->setTotalSpace(client.account.email, 300);

    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    QVERIFY(recorder->sawInOrder({STATE_CHECK_LOGIN, STATE_IDLE, STATE_NO_SPACE}));
    QVERIFY(!recorder->saw(STATE_STOPPING));
    QCOMPARE(client.storage->getTotalDiskSpace(), qint64(300));
    QTRY_COMPARE(events->shownBalloons.size(), 1);
    const Balloon full = events->shownBalloons.first();
    QCOMPARE(full.text, QStringLiteral("No more space available on your backup account."));
    QCOMPARE(full.icon, QSystemTrayIcon::Warning);
    QCOMPARE(full.action, ACTION_BUY_SPACE);

    // Found full again soon after: no second balloon.
    const qsizetype statusResults = events->statuses.size();
    engine->forceCheckStatus();
    QTRY_VERIFY(events->statuses.size() > statusResults);
    QVERIFY(events->waitForCycles(2));
    QCOMPARE(events->statuses.last().totalSpace, quint64(300));
    QCOMPARE(events->shownBalloons.size(), 1);
    QCOMPARE(engine->backupState(), STATE_NO_SPACE);

    // 330 KiB leaves room for one request.
    server->setTotalSpace(client.account.email, 330);
    engine->forceCheckStatus();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
}

void EngineFailuresTest::stopForUpdateInNoSpaceAnsweredOnce()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    server->setTotalSpace(client.account.email, 300);
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);

    // The stop ends in the no-space state again, which passes no report: answered there, once.
    recorder->clear();
    engine->stopBackup(STOP_UPDATE);
    QTRY_COMPARE(events->stopsDone, 1);
    QTRY_COMPARE(engine->backupState(), STATE_NO_SPACE);
    QVERIFY(recorder->sawInOrder({STATE_STOPPING, STATE_NO_SPACE}));
    QVERIFY(client.storage->getBackupOnStartup());

    // A server that goes away does not answer it again.
    passOfflineBackToIdle();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(events->stopsDone, 1);
}

void EngineFailuresTest::refusedSessionLogsOut_data()
{
    QTest::addColumn<int>("lastBackupDaysAgo"); // -1: never backed up
    QTest::addColumn<QString>("balloon");

    QTest::newRow("recent backup")
        << 29
        << QStringLiteral("There is some mismatch between the server and the application, please be "
                          "sure you are using the latest version of the application");
    QTest::newRow("old backup")
        << 31 << QStringLiteral("You haven't been using Torvaline for a while, log in again.");
    QTest::newRow("never backed up") << -1 << QString();
}

void EngineFailuresTest::refusedSessionLogsOut()
{
    QFETCH(int, lastBackupDaysAgo);
    QFETCH(QString, balloon);

    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    if (lastBackupDaysAgo >= 0)
        client.storage->storeLastBackupTime(QDateTime::currentDateTime().addDays(-lastBackupDaysAgo));
    server->setFault(QStringLiteral("status"), Fault::answer(401));

    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(!events->loginRequests.isEmpty(), 20000);
    QCOMPARE(events->loginRequests.first(), LOGIN_REASON_NO_SESSION);
    QVERIFY(recorder->sawInOrder({STATE_CHECK_LOGIN, STATE_IDLE, STATE_CHECK_LOGIN}));
    QCOMPARE(engine->backupState(), STATE_CHECK_LOGIN);
    QVERIFY(client.storage->getSessionId().isEmpty());
    QCOMPARE(server->requestCount(QStringLiteral("status")), 1);

    // The logout's balloon was emitted before the login request, so it is here too.
    QList<Balloon> shown;
    for (const Balloon &b : std::as_const(events->shownBalloons)) {
        if (b.text != QStringLiteral("No folders to backup defined!"))
            shown.append(b);
    }
    if (balloon.isEmpty()) {
        QVERIFY(shown.isEmpty());
    } else {
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.at(0).text, balloon);
        QCOMPARE(shown.at(0).icon, QSystemTrayIcon::Warning);
        QCOMPARE(shown.at(0).action, ACTION_NONE);
    }
}

void EngineFailuresTest::serverGoingAwayTurnsEngineOffline()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);

    server->setFault(FaultScript::AnyPath, Fault::dropConnection());
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_OFFLINE, 20000);
    QTRY_COMPARE(client.storage->getLastBackupState(), int(STATE_OFFLINE));

    recorder->clear();
    server->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    QVERIFY(recorder->sawInOrder({STATE_CHECK_LOGIN, STATE_IDLE}));
    QCOMPARE(client.storage->getLastBackupState(), int(STATE_IDLE));
}

void EngineFailuresTest::offlineEngineTakesControlRequests()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    server->setFault(FaultScript::AnyPath, Fault::dropConnection());
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_OFFLINE, 20000);

    // A forced start changes the state at once; without the server the next cycle undoes it.
    const int starts = recorder->count(STATE_STARTING);
    engine->forceBackupStart();
    QCOMPARE(recorder->count(STATE_STARTING), starts + 1);
    QTRY_COMPARE(engine->backupState(), STATE_OFFLINE);

    // No cycle can carry out a stop while the server is away: a stop for an update is
    // answered at once.
    QCOMPARE(events->stopsDone, 0);
    engine->stopBackup(STOP_UPDATE);
    QTRY_COMPARE(events->stopsDone, 1);
    QVERIFY(client.storage->getBackupOnStartup());
    QCOMPARE(engine->backupState(), STATE_OFFLINE);

    server->clearFaults();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(events->stopsDone, 1);
}

void EngineFailuresTest::slowHeartbeatKeepsServerOnline()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    // A server that takes a few seconds over each heartbeat, against the client's own limits.
    server->setFault(QStringLiteral("heartbeat"), Fault::delay(3000));
    const EngineTiming production;
    EngineTiming timing = fastTiming();
    timing.heartbeatLimitMs = production.heartbeatLimitMs;
    startEngine(timing);
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 30000);
    // Four heartbeats answered in all, one after another: never offline meanwhile.
    QVERIFY(server->waitForRequests(5, QStringLiteral("heartbeat"), 60000));
    QVERIFY(!recorder->saw(STATE_OFFLINE));
}

void EngineFailuresTest::slowServerCountsOnline_data()
{
    QTest::addColumn<bool>("lateOneFirst"); // online first, then one heartbeat answered too late
    QTest::newRow("every heartbeat after 9 s") << false;
    QTest::newRow("one after 27 s, then every one after 9 s") << true;
}

void EngineFailuresTest::slowServerCountsOnline()
{
    QFETCH(bool, lateOneFirst);
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    const QString heartbeat = QStringLiteral("heartbeat");
    // The client's own limit; the intervals stay short, so heartbeats follow one another.
    EngineTiming timing = fastTiming();
    timing.heartbeatLimitMs = EngineTiming().heartbeatLimitMs;
    if (lateOneFirst) {
        startEngine(timing);
        QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 30000);
        server->addFault(heartbeat, Fault::delay(27000).repeat(1));
    }
    server->addFault(heartbeat, Fault::delay(9000));
    QElapsedTimer slow;
    slow.start();
    const int heartbeatsBefore = server->requestCount(heartbeat);
    if (lateOneFirst) {
        // The late one is cut at the limit.
        QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_OFFLINE, 60000);
    } else {
        startEngine(timing);
    }
    recorder->clear();
    const qsizetype statusesBefore = events->statuses.size();

    // Online from the first answer on: logged in, idle, and the account checked.
    QTRY_VERIFY_WITH_TIMEOUT(engine->backupState() == STATE_IDLE
                                 && events->statuses.size() > statusesBefore,
                             60000);
    QVERIFY(recorder->sawInOrder({STATE_CHECK_LOGIN, STATE_IDLE}));
    QVERIFY(events->statuses.last().success);
    // One heartbeat at a time: none is sent while another waits for its 9 s.
    const qint64 sent = server->requestCount(heartbeat) - heartbeatsBefore;
    QVERIFY2(sent <= slow.elapsed() / 9000 + 2, qPrintable(QString::number(sent)));
}

void EngineFailuresTest::lastFileRefusedVerdict_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("action");

    QTest::newRow("no space")
        << 403
        << QStringLiteral("You are running out of storage space. You can get more at "
                          "www.torvaline.com.\n2 files have been uploaded.")
        << int(ACTION_BUY_SPACE);
    QTest::newRow("connection")
        << 503 << QStringLiteral("Connection error occured. Please retry backup later.\n2 files have been uploaded.")
        << int(ACTION_NONE);
}

void EngineFailuresTest::lastFileRefusedVerdict()
{
    QFETCH(int, status);
    QFETCH(QString, text);
    QFETCH(int, action);

    const QString root = signInWithFiles(3, 75);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    // The first two files go up, the last one is refused on every try.
    server->addFault(QStringLiteral("write/quick"), Fault::delay(0).repeat(2));
    server->addFault(QStringLiteral("write/quick"), Fault::answer(status));

    startEngine();
    QVERIFY(waitForRuns(1));
    QCOMPARE(server->files().size(), 2);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INCOMPLETE));
    QTRY_VERIFY(!events->shownBalloons.isEmpty());
    const Balloon result = events->shownBalloons.last();
    QCOMPARE(result.text, text);
    QCOMPARE(result.icon, QSystemTrayIcon::Warning);
    QCOMPARE(int(result.action), action);
    const QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.at(0).result, QStringLiteral("error"));
}

void EngineFailuresTest::queueThatCannotBeMarkedEndsRunFailed()
{
    // As on a full disk: the cache refuses to mark a queued file as taken, so the queue would
    // hand back the same file on every take.
    const QString root = signInWithFiles(3, 75);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    QVERIFY(executeSql(env->dataDirectory() + QStringLiteral("/.cache"), R"(
        CREATE TRIGGER refuse_mark BEFORE UPDATE OF checked ON files WHEN NEW.checked = 1
            BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
    )"));
    // Nor can the run's end store the next backup time, which is due already.
    QVERIFY(client.storage->storeNextBackupTime(QDateTime::currentDateTime().addSecs(-3600)));
    QVERIFY(executeSql(env->dataDirectory() + QStringLiteral("/.config"), R"(
        CREATE TRIGGER refuse_next_insert BEFORE INSERT ON settings WHEN NEW.key = 'next_backup_time'
            BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
        CREATE TRIGGER refuse_next_update BEFORE UPDATE ON settings WHEN NEW.key = 'next_backup_time'
            BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END;
    )"));

    startEngine();
    QVERIFY(waitForRuns(1, 60000));
    const QString ended = QStringLiteral("Upload queue cannot be updated, backup ends with file: ");
    QCOMPARE(env->countLogged(ended), 1);
    QVERIFY(env->logged(ended, QtCriticalMsg));
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
    // Failed: nothing uploaded (incomplete when the scan was cut short as the run ended).
    const int verdict = client.storage->getLastBackupStatus();
    QVERIFY2(verdict == LAST_BACKUP_NONE || verdict == LAST_BACKUP_INCOMPLETE, qPrintable(QString::number(verdict)));
    QTRY_VERIFY(!events->shownBalloons.isEmpty());
    QCOMPARE(events->shownBalloons.last().text, QStringLiteral("Not all files has been backed up."));

    // Idle again, the next run not started at once: later cycles take nothing from the queue.
    QVERIFY(events->waitForCycles(20));
    QCOMPARE(engine->backupState(), STATE_IDLE);
    QCOMPARE(env->countLogged(ended), 1);

    // A forced run ends the same way, and the engine still ends when told to.
    engine->forceBackupStart();
    QVERIFY(waitForRuns(2, 60000));
    QCOMPARE(env->countLogged(ended), 2);
    engine->stopRunning();
    QTRY_VERIFY_WITH_TIMEOUT(!engine->isRunning(), 10000);
}

void EngineFailuresTest::failedStatusAtDueTime_data()
{
    QTest::addColumn<int>("status"); // the answer of the first two status requests
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("refused"); // the account was refused: the run counts as made

    QTest::newRow("503") << 503 << QByteArray() << false;
    QTest::newRow("no answer (500)") << 500 << QByteArray() << false;
    QTest::newRow("200 without body") << 200 << QByteArray("not json") << false;
    QTest::newRow("400") << 400 << QByteArray() << true;
    QTest::newRow("402") << 402 << QByteArray() << true;
    QTest::newRow("404") << 404 << QByteArray() << true;
}

void EngineFailuresTest::failedStatusAtDueTime()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(bool, refused);

    const QString root = signInDueWithFiles(5);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    const QDateTime lastBackup = client.storage->getLastBackupTime();
    const QDateTime due = client.storage->getNextBackupTime();
    // The check at the login and the one the due run makes fail; the next ones are answered.
    server->setFault(QStringLiteral("status"), Fault::answer(status, body).repeat(2));

    // What the tray reads each time the engine turns idle, and what the server holds then.
    struct Idle
    {
        int lastBackupStatus;
        QDateTime lastBackupTime;
        QDateTime nextBackupTime;
        qsizetype filesOnServer;
    };
    QMutex idleMutex;
    QList<Idle> idle;
    createEngine();
    connect(
        engine.get(), &MainThread::stateChanged, this,
        [&] {
            if (client.storage->getLastBackupState() != STATE_IDLE)
                return;
            const Idle seen{client.storage->getLastBackupStatus(), client.storage->getLastBackupTime(),
                            client.storage->getNextBackupTime(), server->files().size()};
            QMutexLocker lock(&idleMutex);
            idle.append(seen);
        },
        Qt::DirectConnection);
    engine->start();
    const auto idleSeen = [&] {
        QMutexLocker lock(&idleMutex);
        return idle;
    };

    if (refused) {
        // The run counts as made: its times are stored and nothing is tried again.
        QVERIFY(waitForRuns(1));
        QVERIFY(recorder->sawInOrder({STATE_STARTING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
        QTRY_COMPARE(idleSeen().size(), 2);
        const Idle after = idleSeen().at(1);
        QCOMPARE(after.lastBackupStatus, int(LAST_BACKUP_NONE));
        QVERIFY(after.lastBackupTime > lastBackup);
        QCOMPARE(after.nextBackupTime, after.lastBackupTime.addSecs(client.storage->getBackupDelta()));
        engine->forceCheckStatus();
        testClock->advance(EngineTiming().runRetryFirstSeconds + 1);
        QVERIFY(events->waitForCycles(20));
        QCOMPARE(recorder->count(STATE_STARTING), 1);
        QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
        QTRY_COMPARE(events->shownBalloons.size(), 1);
        QCOMPARE(events->shownBalloons.at(0).text, QStringLiteral("Not all files has been backed up."));
        return;
    }

    // Tried again once the server answers, on the engine's clock as it is: the files are there.
    QVERIFY(waitForRuns(2, 60000));
    for (int i = 0; i < 5; ++i) {
        const QString path = root + QStringLiteral("/f%1.dat").arg(i, 2, 10, QLatin1Char('0'));
        QCOMPARE(serverPlainText(*server, path, client.account.dataKey), pattern(100, i));
    }
    QVERIFY(recorder->sawInOrder({STATE_STARTING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE,
                                  STATE_STARTING, STATE_RUNNING, STATE_FINISHED, STATE_IDLE}));
    QTRY_COMPARE(idleSeen().size(), 3);
    const QList<Idle> seen = idleSeen();
    // The abandoned run stored no times and was not judged complete.
    QCOMPARE(seen.at(1).lastBackupStatus, int(LAST_BACKUP_NONE));
    QCOMPARE(seen.at(1).lastBackupTime, lastBackup);
    QCOMPARE(seen.at(1).nextBackupTime, due);
    QCOMPARE(seen.at(1).filesOnServer, 0);
    QCOMPARE(seen.at(2).lastBackupStatus, int(LAST_BACKUP_OK));
    QVERIFY(seen.at(2).lastBackupTime > lastBackup);
    for (const Idle &moment : seen)
        QVERIFY(moment.lastBackupStatus != LAST_BACKUP_OK || moment.filesOnServer == 5);

    // One balloon for each try.
    QTRY_COMPARE(events->shownBalloons.size(), 2);
    QCOMPARE(events->shownBalloons.at(0).text, QStringLiteral("Not all files has been backed up."));
    QCOMPARE(events->shownBalloons.at(1).text,
             QStringLiteral("Your files has been backed up.\n5 files have been uploaded."));
}

void EngineFailuresTest::unansweredRunsArePaced()
{
    const QString root = signInDueWithFiles(2);
    QVERIFY(!root.isEmpty());
    QVERIFY(client.account.ok);
    const QDateTime lastBackup = client.storage->getLastBackupTime();
    server->setFault(QStringLiteral("status"), Fault::answer(503));
    EngineTiming timing = fastTiming();
    timing.runRetryFirstSeconds = 100;
    timing.runRetryMaxSeconds = 250;
    startEngine(timing);
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(STATE_FINISHED), 1, 20000);

    // While the server keeps failing, each try waits twice as long as the one before, up to
    // the longest wait; the margin covers the real time the test takes.
    int tries = 1;
    for (int wait : {100, 200, 250, 250}) {
        testClock->advance(wait - 30);
        QVERIFY(events->waitForCycles(10));
        QCOMPARE(recorder->count(STATE_STARTING), tries);
        testClock->advance(31);
        ++tries;
        QTRY_COMPARE_WITH_TIMEOUT(recorder->count(STATE_FINISHED), tries, 20000);
        QCOMPARE(recorder->count(STATE_STARTING), tries);
    }
    QVERIFY(!recorder->saw(STATE_RUNNING));
    QCOMPARE(client.storage->getLastBackupTime(), lastBackup);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_NONE));
    QTRY_COMPARE(events->shownBalloons.size(), tries);
    for (const Balloon &balloon : std::as_const(events->shownBalloons))
        QCOMPARE(balloon.text, QStringLiteral("Not all files has been backed up."));

    // The server answers again: the run is made at once.
    server->clearFaults();
    QVERIFY(waitForRuns(tries + 1));
    QCOMPARE(server->files().size(), 2);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
    QVERIFY(client.storage->getLastBackupTime() > lastBackup);
}

TORVALINE_TEST_GUILESS_MAIN(EngineFailuresTest)
#include "tst_enginefailures.moc"
