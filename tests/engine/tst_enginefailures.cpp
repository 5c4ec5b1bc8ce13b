// Backup runs against a scripted development server: failing writes, a full account, a refused
// session and a server that goes away. Runs on the test's GUI thread; the engine on its own.

#include "EngineTestSupport.h"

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
    void lastFileRefusedVerdict_data();
    void lastFileRefusedVerdict();
    void queueThatCannotBeMarkedEndsRunFailed();

private:
    // A backup folder of this many 100-byte files, and the client signed in with it; the
    // folder, or empty when a file could not be written.
    QString signInWithFiles(int count, int throughput = 86);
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

TORVALINE_TEST_GUILESS_MAIN(EngineFailuresTest)
#include "tst_enginefailures.moc"
