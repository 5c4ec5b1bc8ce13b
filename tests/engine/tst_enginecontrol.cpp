// The engine's control paths against the development server: stop reasons, suspend and resume,
// the update outcome at start, the schedule, advertisements, the configuration upload, a file
// that is still changing, the upload thread limit and a prompt shutdown. GUI thread.

#include "EngineTestSupport.h"

#include <QtTest>

using namespace EngineTest;

// Each case prepares an account and its storage, then drives the engine through its public calls
// and watches three sides: the recorder for the states passed, the events object for what the
// engine announced, and the server for the requests received. The usual order is sign in, store
// settings and faults, start the engine, wait for STATE_IDLE, then act. Delayed or hanging answers
// hold the worker at a known point, so a stop meets it there and not by luck. Time limits measured
// in minutes or days are passed by moving testClock.
class EngineControlTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void defaultTimingIsProduction();
    void metaTypesAreRegistered();
    void stopWhileIdle_data();
    void stopWhileIdle();
    void stopForUpdateWithoutSessionIsAnswered();
    void stopForUpdateDuringStopIsAnsweredOnce();
    void suspendDuringRunAndResume();
    void suspendWhileIdleChangesNothing();
    void stopDuringRunKeepsTheSchedule_data();
    void stopDuringRunKeepsTheSchedule();
    void updateOutcomeAtStart_data();
    void updateOutcomeAtStart();
    void dueScheduleWithoutFoldersMovesOn();
    void dueScheduleStartsRun();
    void advertisementShownAndReactionReported();
    void configSaveSendsSettings();
    void changingFileWaitsAndIsQueuedAgain();
    void uploadThreadLimit_data();
    void uploadThreadLimit();
    void userStopEndsHungUpload();
    void userStopWhileRunStartsIsKept();
    void stopEndsHungRequest_data();
    void stopEndsHungRequest();
    void shutdownEndsWaitingRequest_data();
    void shutdownEndsWaitingRequest();
    void heartbeatWaitsForInitialisation();
    void statusFailureRepeats_data();
    void statusFailureRepeats();
    void statusRecheckedAfterInterval();
    void statusBroadcastKeepsFigures();
    void staleStatusCheckedBeforeRun_data();
    void staleStatusCheckedBeforeRun();
    void updateAnnouncedOncePerStatus();
    void advertisementGivenUpAfterThreeFailedFetches();
    void uploadSizeLimitStopsRun();
    void uploadSizeStopWaitsForTheSchedule();

private:
    // A signed-in client that backed up before and is not due: the engine sits idle.
    void signInIdle(const QStringList &folders, int throughput = 86);
    // Signed in with one folder of 3200 KiB to back up and 2000 KiB free on the account: more
    // than one upload request needs, less than the data found.
    void signInAboveSizeLimit();
    // Signed in idle with a folder of that many small files whose uploads the server slows
    // down; a forced run of it is uploading.
    void startSlowRun(int files);
};

// The last backup lies a day back and the next a day ahead, so a run seen later was asked for by
// the test. Call this before the engine starts; a case that needs another due time stores it
// afterwards and so replaces this one.
void EngineControlTest::signInIdle(const QStringList &folders, int throughput)
{
    client = signIn(*env, *server, folders, throughput);
    // Cases that move testClock by 301 or 601 seconds stay far inside this day, so the move makes
    // a status old without making a run due.
    const QDateTime now = QDateTime::currentDateTime();
    client.storage->storeLastBackupTime(now.addDays(-1));
    client.storage->storeNextBackupTime(now.addDays(1));
}

void EngineControlTest::signInAboveSizeLimit()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < 4; ++i)
        QVERIFY(writeOldFile(root + QStringLiteral("/big%1.bin").arg(i), pattern(800 * 1024, i)));
    signInIdle({root});
    // The four files of 800 KiB add up to 3200 KiB against 2000 free. The limit is thus passed by
    // the sum, while a single file would still fit.
    server->setTotalSpace(client.account.email, 2000);
}

void EngineControlTest::startSlowRun(int files)
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < files; ++i)
        QVERIFY(writeOldFile(root + QStringLiteral("/f%1.dat").arg(i), pattern(50, i)));
    signInIdle({root});
    // The default throughput of 86 allows two uploads at a time. With 30 files and 100 ms for an
    // answer, the run needs about 15 rounds, or 1.5 seconds, which leaves time to stop it halfway.
    server->setFault(QStringLiteral("write/quick"), Fault::delay(100));
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();
    // A received upload proves that the run is past its start, and the state check after it proves
    // that the run has not ended yet. Callers can therefore stop it at once.
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/quick")) >= 1, 20000);
    QCOMPARE(engine->backupState(), STATE_RUNNING);
}

void EngineControlTest::defaultTimingIsProduction()
{
    // The other cases run with fastTiming() or a changed copy of it. This one pins the defaults,
    // so that a value shortened for tests cannot slip into them.
    const EngineTiming t;
    QCOMPARE(t.heartbeatFirstMs, 1000);
    QCOMPARE(t.heartbeatNotReadyMs, 500);
    QCOMPARE(t.heartbeatOnlineMs, 30000);
    QCOMPARE(t.heartbeatOfflineMs, 5000);
    QCOMPARE(t.heartbeatLimitMs, 25000);
    // The cases below step the clock by 301 and 601 seconds, just past these two values: the first
    // makes a status too old for a run to rely on, the second makes the idle engine ask again.
    QCOMPARE(t.statusFreshSeconds, 300);
    QCOMPARE(t.statusRecheckSeconds, 600);
    QCOMPARE(t.startPauseMs, 1000u);
    QCOMPARE(t.noSessionPauseMs, 2000u);
    QCOMPARE(t.startingPauseMs, 500u);
    QCOMPARE(t.runningPauseMs, 100u);
    QCOMPARE(t.offlinePauseMs, 100u);
    QCOMPARE(t.reportPauseMs, 5000u);
    QCOMPARE(t.noSpacePauseMs, 500u);
    QCOMPARE(t.statusFailedPauseMs, 5000u);
    QCOMPARE(t.accountFullPauseMs, 10000u);
    QCOMPARE(t.poolBusyPauseMs, 3000u);
    QCOMPARE(t.uploadStartedPauseMs, 100u);
    QCOMPARE(t.backupOpenRetryFirstMs, 1000);
    QCOMPARE(t.backupOpenRetryMaxMs, 30000);
    QCOMPARE(t.stoppedCloseLimitMs, 3000);
    QCOMPARE(t.fileChangingWaitMs, 15000);
    QCOMPARE(t.runRetryFirstSeconds, 180);
    QCOMPARE(t.runRetryMaxSeconds, 3600);
}

void EngineControlTest::metaTypesAreRegistered()
{
    // fromName() finds a type only once it has been registered under that exact text. Queued
    // signals between threads need the type information to copy their arguments.
    for (const char *name : {"LoginDialogShowReason", "ServerReplyError", "StatusResult",
                             "QSystemTrayIcon::MessageIcon", "TrayMessageAction", "BackupStopReason"}) {
        QVERIFY2(QMetaType::fromName(name).isValid(), name);
    }
    // A valid name could still stand for another type, so two of them are also compared with the
    // type known at compile time.
    QCOMPARE(QMetaType::fromName("BackupStopReason"), QMetaType::fromType<BackupStopReason>());
    QCOMPARE(QMetaType::fromName("StatusResult"), QMetaType::fromType<StatusResult>());
}

void EngineControlTest::stopWhileIdle_data()
{
    // The rows fix what each reason leaves behind. The user's stop sets the interrupted verdict
    // and shows a balloon, the update's stop is answered with stopsDone, the restart leads to a
    // new run, and "no restart" ends quietly.
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("balloon");
    QTest::addColumn<bool>("stopDone");
    QTest::addColumn<bool>("restart");
    // The first status check is held by the server until the stop has cut it; the verdict
    // stored before (OK) is left as it is.
    QTest::addColumn<bool>("statusHeld");

    const QString interrupted = QStringLiteral("Backup has been interrupted by you.");
    QTest::newRow("user") << int(STOP_USER) << int(LAST_BACKUP_INTERRUPTED) << interrupted << false
                          << false << false;
    QTest::newRow("update") << int(STOP_UPDATE) << int(LAST_BACKUP_OK) << QString() << true << false
                            << false;
    QTest::newRow("no restart") << int(STOP_NO_RESTART) << int(LAST_BACKUP_OK) << QString() << false
                                << false << false;
    QTest::newRow("restart") << int(STOP_RESTART) << int(LAST_BACKUP_OK) << QString() << false << true
                             << false;
    QTest::newRow("user, status held") << int(STOP_USER) << int(LAST_BACKUP_INTERRUPTED)
                                       << interrupted << false << false << true;
    QTest::newRow("update, status held") << int(STOP_UPDATE) << int(LAST_BACKUP_OK) << QString()
                                         << true << false << true;
    QTest::newRow("no restart, status held") << int(STOP_NO_RESTART) << int(LAST_BACKUP_OK)
                                             << QString() << false << false << true;
}

void EngineControlTest::stopWhileIdle()
{
    QFETCH(int, reason);
    QFETCH(int, status);
    QFETCH(QString, balloon);
    QFETCH(bool, stopDone);
    QFETCH(bool, restart);
    QFETCH(bool, statusHeld);

    const QString root = env->makeDir(QStringLiteral("backup"));
    QVERIFY(writeOldFile(root + QStringLiteral("/a.txt"), pattern(10, 1)));
    signInIdle({root});
    // Read before the engine starts, as the mark that tells later whether a run was made: a
    // restart must move this time, and the other reasons must leave it alone.
    const QDateTime lastBackup = client.storage->getLastBackupTime();
    if (statusHeld) {
        QVERIFY(client.storage->storeLastBackupStatus(LAST_BACKUP_OK));
        // One status request hangs and later ones are answered normally, so the cycles awaited at
        // the end of the case can go on.
        server->addFault(QStringLiteral("status"), Fault::hangForever().repeat(1));
    }
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    if (statusHeld) {
        // The server holds the check that follows the login.
        QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) >= 1, 20000);
        // The request has reached the server but no result has been announced, so the worker is
        // waiting inside the check when the stop is made. The state is STATE_IDLE all the same.
        QVERIFY(events->statuses.isEmpty());
    } else {
        // The engine has the reply of the check that follows the login.
        QTRY_VERIFY_WITH_TIMEOUT(!events->statuses.isEmpty(), 20000);
        QVERIFY(events->statuses.first().success);
    }
    // Clear after the engine has settled and before the stop. Otherwise the states of the start
    // would stand in front of STATE_STOPPING, and the exact list compared below would not match.
    recorder->clear();

    // The slot changes the state at once (the worker may already be past it when we look).
    engine->stopBackup(BackupStopReason(reason));
    QCOMPARE(recorder->states().value(0), int(STATE_STOPPING));

    if (restart) {
        QVERIFY(waitForRuns(1));
        // A restart passes through the same stop and report as the other reasons, and goes from
        // there straight into a new run. Its upload and its newer backup time show that the run
        // was a full one.
        QVERIFY(recorder->sawInOrder({STATE_STOPPING, STATE_REPORTING, STATE_STARTING,
                                      STATE_RUNNING, STATE_FINISHED, STATE_IDLE}));
        QVERIFY(client.storage->getLastBackupTime() > lastBackup);
        QVERIFY(server->file(toServerPath(root + QStringLiteral("/a.txt"))).latest());
    } else {
        // stopBackup() has already left STATE_IDLE when it returns, so this wait cannot be
        // satisfied by the idle state from before the stop.
        QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
        QCOMPARE(recorder->states(), (QList<int>{STATE_STOPPING, STATE_REPORTING, STATE_IDLE}));
        QCOMPARE(client.storage->getLastBackupTime(), lastBackup);
        QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
    }
    QCOMPARE(client.storage->getLastBackupStatus(), status);
    // What the report emitted has arrived once the cycles after it have ended.
    QVERIFY(events->waitForCycles(2));
    QCOMPARE(events->stopsDone, stopDone ? 1 : 0);
    // The update's stop alone leaves the flag for the next start, where a successful update turns
    // it into a forced run; see updateOutcomeAtStart().
    QCOMPARE(client.storage->getBackupOnStartup(), reason == STOP_UPDATE);

    const QList<Balloon> shown = events->shownBalloons;
    if (balloon.isEmpty()) {
        // The run made by a restart may show balloons of its own, so silence is demanded of the
        // other reasons only.
        QVERIFY(shown.isEmpty() || restart);
    } else {
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.at(0).text, balloon);
        QCOMPARE(shown.at(0).icon, QSystemTrayIcon::Warning);
        QCOMPARE(shown.at(0).action, ACTION_NONE);
    }
}

void EngineControlTest::stopForUpdateWithoutSessionIsAnswered()
{
    client = signIn(*env, *server, {});
    // With the session emptied before the start, the engine asks for a login and stays in
    // STATE_CHECK_LOGIN.
    client.storage->storeSessionId(QString());
    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(!events->loginRequests.isEmpty(), 20000);
    QCOMPARE(engine->backupState(), STATE_CHECK_LOGIN);

    // There is no backup to stop here, yet an update's stop must still be answered, or a caller
    // waiting for stopsDone would wait for good. The state stays as it was.
    engine->stopBackup(STOP_UPDATE);
    QTRY_COMPARE(events->stopsDone, 1);
    QCOMPARE(engine->backupState(), STATE_CHECK_LOGIN);
    // Three further cycles give the worker the chance to answer again, which it must not do.
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(events->stopsDone, 1);
}

void EngineControlTest::stopForUpdateDuringStopIsAnsweredOnce()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);

    engine->stopBackup(STOP_USER);
    // Made right after the user's stop, before the test thread waits for anything. The first
    // reason keeps the verdict, interrupted, while the second adds its one answer.
    engine->stopBackup(STOP_UPDATE);
    QTRY_COMPARE(events->stopsDone, 1);
    QTRY_COMPARE(engine->backupState(), STATE_IDLE);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INTERRUPTED));
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(events->stopsDone, 1);
}

void EngineControlTest::suspendDuringRunAndResume()
{
    startSlowRun(30);
    // Makes the next check count: STATE_STOPPING seen after this line can come only from the
    // suspend.
    QVERIFY(!recorder->saw(STATE_STOPPING));
    engine->stopBackup(STOP_SUSPEND);
    QVERIFY(recorder->saw(STATE_STOPPING));
    // The flag must be in storage as soon as stopBackup() returns. It is read here without waiting
    // for the run to end.
    QVERIFY(client.storage->getBackupOnStartup());
    QCOMPARE(env->countLogged(QStringLiteral("Hibernating/suspending")), 1);
    // A second suspend before the resume is ignored.
    engine->stopBackup(STOP_SUSPEND);
    QCOMPARE(env->countLogged(QStringLiteral("Hibernating/suspending")), 1);

    QVERIFY(waitForRuns(1));
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
    // A suspend is no interruption by the user: the verdict stays OK and no balloon is shown,
    // although part of the files is still missing.
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
    QVERIFY(events->waitForCycles(2));
    QVERIFY(events->shownBalloons.isEmpty());
    // Fewer than 30 files proves that the suspend really cut the run, so the resumed run has
    // something left to send.
    QVERIFY(server->files().size() < 30);

    // The second run needs no delay, since nothing has to meet it halfway.
    server->clearFaults();
    engine->forceResumeBackup();
    QVERIFY(env->logged(QStringLiteral("Resuming from hibernate/suspend")));
    QVERIFY(waitForRuns(2));
    QVERIFY(env->logged(QStringLiteral("forcing backup after update or suspend/hibernate")));
    // The forced run uses the flag up. Left set, it would ask for the same run again.
    QVERIFY(!client.storage->getBackupOnStartup());
    QCOMPARE(server->files().size(), 30);
}

void EngineControlTest::stopDuringRunKeepsTheSchedule_data()
{
    // lastKept and nextKept tell whether the stored times of the last and the next backup are
    // unchanged after the stop.
    QTest::addColumn<int>("reason");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("lastKept");
    QTest::addColumn<bool>("nextKept");
    // The run's due time has passed while it ran, as for a scheduled run.
    QTest::addColumn<bool>("duePassed");
    // An update and "no restart" keep both times, as if the cut run had not been made, so the
    // remaining files go up when the old due time comes.
    QTest::newRow("update") << int(STOP_UPDATE) << int(LAST_BACKUP_OK) << true << true << false;
    QTest::newRow("no restart") << int(STOP_NO_RESTART) << int(LAST_BACKUP_OK) << true << true << false;
    // The user's stop holds until the next interval: a kept due time would start the run again.
    QTest::newRow("user") << int(STOP_USER) << int(LAST_BACKUP_INTERRUPTED) << true << false << false;
    QTest::newRow("user, run was due") << int(STOP_USER) << int(LAST_BACKUP_INTERRUPTED) << true << false
                                       << true;
    // A suspend's run counts as done; the resume forces the next one.
    QTest::newRow("suspend") << int(STOP_SUSPEND) << int(LAST_BACKUP_OK) << false << false << false;
}

void EngineControlTest::stopDuringRunKeepsTheSchedule()
{
    QFETCH(int, reason);
    QFETCH(int, status);
    QFETCH(bool, lastKept);
    QFETCH(bool, nextKept);
    QFETCH(bool, duePassed);
    const int files = 30;
    startSlowRun(files);
    // Stored while the run is already going. Set before the start, a passed due time would make
    // the schedule start the run, and not the test.
    if (duePassed)
        QVERIFY(client.storage->storeNextBackupTime(testClock->now().addSecs(-1)));
    // Both times are read after the due time may have been changed and before the stop, so they
    // are the values the stop must keep or replace.
    const QDateTime lastBackup = client.storage->getLastBackupTime();
    const QDateTime due = client.storage->getNextBackupTime();

    engine->stopBackup(BackupStopReason(reason));
    QVERIFY(waitForRuns(1, 60000));
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
    QCOMPARE(client.storage->getLastBackupStatus(), status);
    // Some files must be left over, or the later check that they are sent, or stay behind, would
    // prove nothing.
    QVERIFY(server->files().size() < files);
    if (lastKept)
        QCOMPARE(client.storage->getLastBackupTime(), lastBackup);
    else
        QVERIFY(client.storage->getLastBackupTime() > lastBackup);
    if (!nextKept) {
        QVERIFY(client.storage->getNextBackupTime() > testClock->now());
        // With the old due time still a day ahead, no second run could have started anyway. The
        // cycles below say something only when that time had passed.
        if (!duePassed)
            return;
        // No run follows the stop; the files wait for the next interval.
        server->clearFaults();
        QVERIFY(events->waitForCycles(3));
        QCOMPARE(recorder->count(STATE_FINISHED), 1);
        return;
    }
    QCOMPARE(client.storage->getNextBackupTime(), due);

    // Nothing runs before the run is due; once it is, the files left behind are sent.
    server->clearFaults();
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(recorder->count(STATE_FINISHED), 1);
    // Moves the clock about a day, to two seconds past the due time. secsTo() drops fractions of a
    // second, so the addition makes sure the time has really passed.
    testClock->advance(testClock->now().secsTo(due) + 2);
    QVERIFY(waitForRuns(2));
    QCOMPARE(server->files().size(), files);
    // The real clock is still about a day short of due, so this holds only if the engine takes the
    // time of the run from testClock.
    QVERIFY(client.storage->getLastBackupTime() >= due);
    QVERIFY(client.storage->getNextBackupTime() > testClock->now());
}

void EngineControlTest::suspendWhileIdleChangesNothing()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);

    // A resume without a suspend is ignored.
    engine->forceResumeBackup();
    QVERIFY(!env->logged(QStringLiteral("Resuming from hibernate/suspend")));

    recorder->clear();
    // With no run to cut, the suspend is logged but changes no state.
    engine->stopBackup(STOP_SUSPEND);
    QVERIFY(env->logged(QStringLiteral("Hibernating/suspending")));
    QVERIFY(events->waitForCycles(3));
    QVERIFY(recorder->states().isEmpty());
    QCOMPARE(engine->backupState(), STATE_IDLE);
    // In contrast to a suspend during a run, nothing was interrupted, so no run is noted for
    // later.
    QVERIFY(!client.storage->getBackupOnStartup());

    // This resume has a suspend before it and is therefore accepted, but without the stored flag
    // it forces nothing.
    engine->forceResumeBackup();
    QVERIFY(env->logged(QStringLiteral("Resuming from hibernate/suspend")));
    QVERIFY(events->waitForCycles(3));
    QVERIFY(!env->logged(QStringLiteral("forcing backup after update or suspend/hibernate")));
    QVERIFY(recorder->states().isEmpty());
}

void EngineControlTest::updateOutcomeAtStart_data()
{
    QTest::addColumn<int>("updateStatus");
    QTest::addColumn<bool>("backupOnStartup");
    QTest::addColumn<QString>("balloon");
    QTest::addColumn<int>("icon");
    QTest::addColumn<bool>("forcedRun");

    // The flag is set here too, yet a failed update does not start a run.
    QTest::newRow("failed") << int(APP_UPDATE_FAILED) << true
                            << QStringLiteral("Torvaline update has failed to install!")
                            << int(QSystemTrayIcon::Critical) << false;
    QTest::newRow("succeeded, interrupted run")
        << int(APP_UPDATE_SUCCEEDED) << true << QStringLiteral("Torvaline successfully updated.")
        << int(QSystemTrayIcon::Information) << true;
    QTest::newRow("succeeded") << int(APP_UPDATE_SUCCEEDED) << false
                               << QStringLiteral("Torvaline successfully updated.")
                               << int(QSystemTrayIcon::Information) << false;
    // The flag alone is not enough at start: without a successful update no run follows. The icon
    // 0 is a filler, since it is not compared when no balloon is expected.
    QTest::newRow("none") << int(APP_UPDATE_NONE) << true << QString() << 0 << false;
}

void EngineControlTest::updateOutcomeAtStart()
{
    QFETCH(int, updateStatus);
    QFETCH(bool, backupOnStartup);
    QFETCH(QString, balloon);
    QFETCH(int, icon);
    QFETCH(bool, forcedRun);

    signInIdle({env->makeDir(QStringLiteral("backup"))});
    // The engine handles these three values while it starts, so they must be in storage before
    // startEngine().
    client.storage->storeAppUpdateStatus(updateStatus);
    client.storage->storeBackupOnStartup(backupOnStartup);
    client.storage->storeLastBackupStatus(LAST_BACKUP_INTERRUPTED);
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);

    // The interrupted verdict of the last session counts as complete from now on.
    QVERIFY(client.storage->getLastBackupStatus() != LAST_BACKUP_INTERRUPTED);
    // The engine has taken the outcome out of storage. Left there, it would be announced again at
    // the next start.
    QCOMPARE(client.storage->takeAppUpdateStatus(), int(APP_UPDATE_NONE));

    if (forcedRun) {
        QVERIFY(waitForRuns(1));
        QVERIFY(env->logged(QStringLiteral("forcing backup after update or suspend/hibernate")));
        QVERIFY(!client.storage->getBackupOnStartup());
    } else {
        QVERIFY(events->waitForCycles(3));
        // Reaching STATE_STARTING would be the first sign of a run, so its absence after three
        // cycles is enough.
        QVERIFY(!recorder->saw(STATE_STARTING));
    }

    const QList<Balloon> shown = events->shownBalloons;
    if (balloon.isEmpty()) {
        QVERIFY(shown.isEmpty());
    } else {
        QVERIFY(!shown.isEmpty());
        // The outcome must be the first balloon. A forced run may add others after it.
        QCOMPARE(shown.at(0).text, balloon);
        QCOMPARE(int(shown.at(0).icon), icon);
        QCOMPARE(shown.at(0).action, ACTION_NONE);
    }
}

void EngineControlTest::dueScheduleWithoutFoldersMovesOn()
{
    signInIdle({});
    client.storage->storeBackupDelta(100);
    // With a delta of 100 and a due time 250 seconds back, one step leaves it 150 seconds behind
    // the clock, two steps 50 behind, and the third puts it 50 ahead. That is why the result is
    // due plus 300.
    const QDateTime due = testClock->now().addSecs(-250);
    client.storage->storeNextBackupTime(due);
    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(client.storage->getNextBackupTime() > testClock->now(), 20000);
    // One backup_delta per idle cycle, counted from the old due time.
    QCOMPARE(client.storage->getNextBackupTime().toSecsSinceEpoch(), due.addSecs(300).toSecsSinceEpoch());
    // Without folders there is nothing to back up, so the due time moves on without a run being
    // started.
    QVERIFY(!recorder->saw(STATE_STARTING));
}

void EngineControlTest::dueScheduleStartsRun()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    QVERIFY(writeOldFile(root + QStringLiteral("/a.txt"), pattern(10, 1)));
    signInIdle({root});
    client.storage->storeBackupDelta(7200);
    client.storage->storeNextBackupTime(testClock->now().addSecs(-5));
    startEngine();
    QVERIFY(waitForRuns(1));
    QVERIFY(server->file(toServerPath(root + QStringLiteral("/a.txt"))).latest());
    const qint64 ahead = testClock->now().secsTo(client.storage->getNextBackupTime());
    // A next time counted from the old due time would be about 7195 seconds ahead, one counted
    // from the run 7200. Both fit, and the lower bound leaves 100 seconds for the run itself.
    QVERIFY2(ahead > 7100 && ahead <= 7200, QByteArray::number(ahead));
}

void EngineControlTest::advertisementShownAndReactionReported()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    const QString html = QStringLiteral("<p>An <a href=\"https://example.com\">offer</a></p>");
    server->addAdvert(12, html);
    startEngine();

    // The message dialog could not show it: the engine offers it again.
    QTRY_COMPARE_WITH_TIMEOUT(events->adverts.size(), 1, 20000);
    QCOMPARE(events->adverts.at(0), html);
    engine->reactionOnAdvertisement(ADVERT_UNSEEN);
    QTRY_COMPARE(events->adverts.size(), 2);
    QCOMPARE(events->adverts.at(1), html);

    // Values the dialog never sends are ignored; the user closes it.
    engine->reactionOnAdvertisement(ADVERT_SHOWN);
    engine->reactionOnAdvertisement(ADVERT_CLOSED);
    engine->forceCheckStatus();
    // Wait for this log line before reading the server's list: the list is read once, with no wait
    // of its own.
    QTRY_VERIFY(env->logged(QStringLiteral("Advertisement closed by user")));
    bool reported = false;
    // The order and number of the reactions do not matter, as long as one of them is the closing
    // of advertisement 12.
    for (const AdvertReaction &r : server->advertReactions())
        reported = reported || (r.id == 12 && r.status == ADVERT_CLOSED);
    QVERIFY(reported);
    QVERIFY(events->waitForCycles(3));
    // Once closed by the user, the advertisement is not offered again.
    QCOMPARE(events->adverts.size(), 2);
}

void EngineControlTest::configSaveSendsSettings()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    signInIdle({root}, 85);
    client.storage->storeExcludedExtenstions({QStringLiteral("tmp"), QStringLiteral("bak")});
    client.storage->storeCpuUsage(0);
    client.storage->storeBackupDelta(14400);
    // The first two uploads are refused and the third is stored, which makes three requests and
    // two logged errors.
    server->setFault(QStringLiteral("config/write"), Fault::answer(500).repeat(2));
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    // Nothing is sent until the configuration changed.
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(server->requestCount(QStringLiteral("config/write")), 0);

    engine->configSave();
    // Failed uploads are tried again in later idle cycles.
    QTRY_COMPARE(server->requestCount(QStringLiteral("config/write")), 3);
    QCOMPARE(env->countLogged(QStringLiteral("Error while saving configuration")), 2);
    // The server's stored copy is read here, not a request, so it shows what the third and
    // accepted upload left there.
    const QVariantMap config = server->config(client.account.email, client.account.computer);
    QCOMPARE(config.value(QStringLiteral("directories")).toString(), root);
    QCOMPARE(config.value(QStringLiteral("exclusions")).toString(), QStringLiteral("tmp|bak"));
    QCOMPARE(config.value(QStringLiteral("cpu_usage")).toInt(), 0);
    QCOMPARE(config.value(QStringLiteral("throughput_value")).toInt(), 85);
    QCOMPARE(config.value(QStringLiteral("backup_delta")).toInt(), 14400);
    QVERIFY(events->waitForCycles(3));
    // After a success the change counts as sent, and three more cycles add no request.
    QCOMPARE(server->requestCount(QStringLiteral("config/write")), 3);
}

void EngineControlTest::changingFileWaitsAndIsQueuedAgain()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    const QString path = root + QStringLiteral("/busy.txt");
    // The last argument, left out in the other cases, gives the file a fresh modification time, so
    // the engine takes it as still being written.
    QVERIFY(writeOldFile(path, pattern(20, 1), 0));
    signInIdle({root});
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();

    QTRY_VERIFY_WITH_TIMEOUT(!events->shownBalloons.isEmpty(), 20000);
    const Balloon first = events->shownBalloons.first();
    QCOMPARE(first.text,
             QStringLiteral("File %1\nhas been changed during backup and will be backed up later.").arg(path));
    QCOMPARE(first.icon, QSystemTrayIcon::Warning);
    QCOMPARE(first.action, ACTION_NONE);
    // The balloon comes before any upload: the changing file is held back, not sent and then
    // repeated.
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);

    // The writer is done: the queued file goes up on a later try of the same run.
    QFile file(path);
    // Setting a file's time needs it open for writing. The content is not touched; the time goes
    // an hour back, so the file now looks finished.
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(-3600),
                             QFileDevice::FileModificationTime));
    file.close();
    QVERIFY(waitForRuns(1));
    // The server's copy is turned back into plain text with the account's data key and must equal
    // what was written at first.
    QCOMPARE(serverPlainText(*server, path, client.account.dataKey), pattern(20, 1));
    // A single STATE_STARTING proves that the file went up within the first run and did not need a
    // second one.
    QCOMPARE(recorder->count(STATE_STARTING), 1);
    // One balloon per run, however often the file was found changing.
    int changing = 0;
    // as_const keeps the loop from detaching the shared Qt list. Counting by the "File " prefix
    // leaves balloons about other matters out.
    for (const Balloon &b : std::as_const(events->shownBalloons))
        changing += b.text.startsWith(QStringLiteral("File ")) ? 1 : 0;
    QCOMPARE(changing, 1);
}

void EngineControlTest::uploadThreadLimit_data()
{
    QTest::addColumn<int>("throughput");
    QTest::addColumn<int>("threads");
    // The step from one to two uploads lies between 80 and 81; the rows 75 and 86 show that it
    // holds further away on both sides.
    QTest::newRow("75") << 75 << 1;
    QTest::newRow("80") << 80 << 1;
    QTest::newRow("81") << 81 << 2;
    QTest::newRow("86") << 86 << 2;
}

void EngineControlTest::uploadThreadLimit()
{
    QFETCH(int, throughput);
    QFETCH(int, threads);

    // Six files are more than either limit, so a further upload would have work to do if the limit
    // did not hold it back.
    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < 6; ++i)
        QVERIFY(writeOldFile(root + QStringLiteral("/f%1.dat").arg(i), pattern(50, i)));
    signInIdle({root}, throughput);
    // Every upload waits for its answer, so the uploads in flight are the requests received.
    server->setFault(QStringLiteral("write/quick"), Fault::hangForever());
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/quick")), threads, 20000);
    // Later passes of the pump start no further upload.
    QVERIFY(events->waitForCycles(5));
    // The run is still going and waits for its hanging uploads, so the unchanged count is due to
    // the limit and not to an early end.
    QCOMPARE(engine->backupState(), STATE_RUNNING);
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), threads);
}

void EngineControlTest::userStopEndsHungUpload()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < 4; ++i)
        QVERIFY(writeOldFile(root + QStringLiteral("/f%1.dat").arg(i), pattern(50, i)));
    signInIdle({root});
    server->setFault(QStringLiteral("write/quick"), Fault::hangForever());
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();
    // Both uploads that this throughput allows must be hanging before the stop, or the stop could
    // meet a worker that is not waiting yet.
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/quick")), 2, 20000);

    engine->stopBackup(STOP_USER);
    // The stop ends the waiting uploads (the hung requests alone would last the client's
    // 120-second stall limit); the run is reported as interrupted.
    QVERIFY(waitForRuns(1, 60000));
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INTERRUPTED));
    // Four files were waiting, but the stop lets no new upload begin in place of the two it ended.
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 2);
    QVERIFY(server->files().isEmpty());
}

void EngineControlTest::userStopWhileRunStartsIsKept()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    QVERIFY(writeOldFile(root + QStringLiteral("/a.dat"), pattern(50, 1)));
    signInIdle({root});
    // The engine is created without being started, because the probe has to be in place before the
    // worker runs.
    createEngine();
    // The worker stops where a starting run would go on to scan, until the stop has been made.
    std::atomic<bool> reached{false};
    // Atomic because two threads share the flags: the worker sets reached and reads released, the
    // test thread does the opposite.
    std::atomic<bool> released{false};
    EngineProbes probes;
    probes.runStarting = [&] {
        reached = true;
        QDeadlineTimer deadline(60000);
        while (!released && !deadline.hasExpired())
            QThread::msleep(2);
    };
    engine->setProbes(probes);
    engine->start();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();
    QTRY_VERIFY_WITH_TIMEOUT(reached, 20000);

    engine->stopBackup(STOP_USER);
    // The worker is still held in the probe, so stopBackup() itself must have changed the state on
    // the calling thread.
    QCOMPARE(engine->backupState(), STATE_STOPPING);
    // Released after the stop, the worker finds STATE_STOPPING and must not write STATE_RUNNING
    // over it; otherwise the user's stop would be lost.
    released = true;

    // The stop holds: the run ends interrupted without scanning or sending anything.
    QVERIFY(waitForRuns(1, 60000));
    QVERIFY(!recorder->saw(STATE_RUNNING));
    QVERIFY(recorder->sawInOrder({STATE_STARTING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INTERRUPTED));
    QVERIFY(server->files().isEmpty());
}

void EngineControlTest::stopEndsHungRequest_data()
{
    QTest::addColumn<QString>("hungPath"); // never answered (after a first "status")
    // "run", "start" (the check before a run), "idle", "after a failure" (idle, the check before
    // failed) or "finished" (the close of a run that ended by itself)
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("reason");

    const QString open = QStringLiteral("backup/open");
    const QString status = QStringLiteral("status");
    QTest::newRow("backup session, user") << open << "run" << int(STOP_USER);
    QTest::newRow("backup session, update") << open << "run" << int(STOP_UPDATE);
    QTest::newRow("backup session, suspend") << open << "run" << int(STOP_SUSPEND);
    QTest::newRow("status before the run, user") << status << "start" << int(STOP_USER);
    QTest::newRow("status while idle, update") << status << "idle" << int(STOP_UPDATE);
    // Here the stop itself leads to the hanging request: it ends the slow run, and the closing of
    // the backup session that follows is never answered.
    QTest::newRow("closing the backup session, user") << QStringLiteral("backup/close") << "run"
                                                      << int(STOP_USER);
    const QString close = QStringLiteral("backup/close");
    QTest::newRow("closing a finished run, user") << close << "finished" << int(STOP_USER);
    QTest::newRow("closing a finished run, update") << close << "finished" << int(STOP_UPDATE);
    QTest::newRow("closing a finished run, suspend") << close << "finished" << int(STOP_SUSPEND);
    QTest::newRow("status after a failed one, user") << status << "after a failure" << int(STOP_USER);
    QTest::newRow("status after a failed one, update") << status << "after a failure"
                                                       << int(STOP_UPDATE);
}

void EngineControlTest::stopEndsHungRequest()
{
    QFETCH(QString, hungPath);
    QFETCH(QString, when);
    QFETCH(int, reason);

    const QString root = env->makeDir(QStringLiteral("backup"));
    for (int i = 0; i < 3; ++i)
        QVERIFY(writeOldFile(root + QStringLiteral("/f%1.dat").arg(i), pattern(50, i)));
    // One upload at a time.
    signInIdle({root}, 75);
    const bool closing = hungPath == QLatin1String("backup/close");
    const bool finished = when == QLatin1String("finished");
    const bool afterFailure = when == QLatin1String("after a failure");
    EngineTiming timing = fastTiming();
    // The finished rows hang on "backup/close" as well, so closing is also true for them. This
    // branch has to be asked first, or their uploads would be slowed.
    if (finished) {
        // The run uploads everything and ends by itself.
    } else if (closing) {
        // Slow uploads keep the run going with its backup session open.
        server->setFault(QStringLiteral("write/quick"), Fault::delay(300));
    } else if (afterFailure) {
        // The check after the login fails; the next one, a long pause later, is never answered.
        timing.statusFailedPauseMs = 10000;
        // Faults added for one path take effect in the order they were added: the first check gets
        // the 503, and those after it hang.
        server->addFault(QStringLiteral("status"), Fault::answer(503).repeat(1));
        server->addFault(QStringLiteral("status"), Fault::hangForever());
    } else {
        // "status" is never answered after the first check, nor is "backup/open".
        server->addFault(QStringLiteral("status"), Fault::delay(0).repeat(1));
        // The delay of 0 added before this one lets the check after the login through as usual, so
        // the engine becomes idle with a good status.
        server->addFault(QStringLiteral("status"), Fault::hangForever());
    }
    // "status" has been given its faults above; the other paths hang from their first request.
    if (hungPath != QLatin1String("status"))
        server->setFault(hungPath, Fault::hangForever());
    startEngine(timing);
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) >= 1, 20000);

    if (finished) {
        engine->forceBackupStart();
        QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(hungPath) >= 1, 20000);
        // Nothing was left to upload when the engine began to close the session, so the state is
        // already STATE_FINISHED while the close hangs.
        QCOMPARE(engine->backupState(), STATE_FINISHED);
        QVERIFY(recorder->sawInOrder({STATE_STARTING, STATE_RUNNING, STATE_FINISHED}));
        QVERIFY(!recorder->saw(STATE_STOPPING));
    } else if (afterFailure) {
        QTRY_VERIFY_WITH_TIMEOUT(!events->statuses.isEmpty(), 20000);
        QCOMPARE(events->statuses.first().status, 503);
        // The second check follows after the pause of 10 seconds set above, hence the longer
        // limit.
        QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(hungPath) >= 2, 60000);
    } else if (when == QLatin1String("run")) {
        engine->forceBackupStart();
        // With one upload at a time, a second request means that the first one was answered. The
        // session is therefore open and in use.
        if (closing)
            QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/quick")) >= 2, 20000);
        else
            QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(hungPath) >= 1, 20000);
        QCOMPARE(engine->backupState(), STATE_RUNNING);
    } else {
        // The check a run makes first when the last one is old, or one asked for while idle.
        if (when == QLatin1String("start")) {
            // One second past the 300 for which a status counts as fresh, so the run asks for a
            // new one before it starts.
            testClock->advance(301);
            engine->forceBackupStart();
        } else {
            engine->forceCheckStatus();
        }
        // Two requests: the answered check after the login and the one now hanging.
        QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(hungPath) >= 2, 20000);
    }

    // Cleared so that the STATE_IDLE awaited below has to be entered after the stop. The recorder
    // has already seen one from the start.
    recorder->clear();
    const qsizetype statusesBefore = events->statuses.size();
    engine->stopBackup(BackupStopReason(reason));
    // The stop ends the waiting request: the run ends well before the client's own limits, and
    // an update has its answer as soon. A finished run is only reported.
    const QList<int> ending = finished ? QList<int>{STATE_IDLE} : QList<int>{STATE_STOPPING, STATE_IDLE};
    QTRY_VERIFY_WITH_TIMEOUT(recorder->sawInOrder(ending) && engine->backupState() == STATE_IDLE
                                 && (reason != STOP_UPDATE || events->stopsDone == 1),
                             5000);
    if (finished) {
        // The run had ended: it is judged as made, whatever the stop.
        QVERIFY(!recorder->saw(STATE_STOPPING));
        // The hanging close does not spoil the verdict: the files are all on the server, so the
        // run counts as OK even for a user's stop.
        QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
        for (int i = 0; i < 3; ++i)
            QVERIFY(server->file(toServerPath(root + QStringLiteral("/f%1.dat").arg(i))).latest());
        // Requests after the report are not cut: the next status check is answered.
        QTRY_VERIFY_WITH_TIMEOUT(events->statuses.size() > statusesBefore, 20000);
        QVERIFY(events->statuses.last().success);
    } else if (reason == STOP_USER) {
        QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INTERRUPTED));
    }
    // The close cut by the stop is not tried a second time.
    if (closing)
        QCOMPARE(server->requestCount(hungPath), 1);
}

void EngineControlTest::shutdownEndsWaitingRequest_data()
{
    QTest::addColumn<QString>("hungPath");
    // The rows hang the worker in the three requests it can be waiting for around a first run: the
    // upload, the status check and the opening of the backup session.
    QTest::newRow("upload") << QStringLiteral("write/quick");
    QTest::newRow("status") << QStringLiteral("status");
    QTest::newRow("backup session") << QStringLiteral("backup/open");
}

void EngineControlTest::shutdownEndsWaitingRequest()
{
    QFETCH(QString, hungPath);

    const QString root = env->makeDir(QStringLiteral("backup"));
    QVERIFY(writeOldFile(root + QStringLiteral("/a.dat"), pattern(50, 1)));
    // Signed in without a last or next backup time, unlike the idle cases, so the first run starts
    // by itself and reaches the hanging request without being forced.
    client = signIn(*env, *server, {root});
    server->setFault(hungPath, Fault::hangForever());
    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(hungPath) >= 1, 20000);

    engine->stopRunning();
    // Well before the client's own 120-second stall limit: the stop ended the wait.
    QTRY_VERIFY_WITH_TIMEOUT(!engine->isRunning(), 60000);
    // isRunning() would be false for a thread that never started as well; isFinished() shows that
    // it ran and ended.
    QVERIFY(engine->isFinished());
}

void EngineControlTest::heartbeatWaitsForInitialisation()
{
    client = signIn(*env, *server, {});
    // The worker is not started, so the engine never becomes ready.
    engine.reset(new MainThread(fastTiming()));
    // The heartbeat works from the test's thread, whose events this wait handles. Two messages
    // show that it tries again after finding the engine not ready.
    QTRY_VERIFY(env->countLogged(QStringLiteral(
                    "checkServerHeartbeat: Storage communication not yet ready"))
                >= 2);
    QCOMPARE(server->requestCount(QStringLiteral("heartbeat")), 0);
    QCOMPARE(engine->backupState(), STATE_OFFLINE);
}

void EngineControlTest::statusFailureRepeats_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("repeated");
    // A 400 or 402 is taken as the server's final word and is not asked again until something else
    // calls for a check. The other rows are failures that may pass, so the engine repeats the
    // request by itself.
    QTest::newRow("400") << 400 << false;
    QTest::newRow("402") << 402 << false;
    QTest::newRow("404") << 404 << true;
    QTest::newRow("503") << 503 << true;
    QTest::newRow("500 (499)") << 500 << true;
    // A reply with status 200 whose body is not JSON counts as a failure like the others.
    QTest::newRow("200 without body") << 200 << true;
}

void EngineControlTest::statusFailureRepeats()
{
    QFETCH(int, status);
    QFETCH(bool, repeated);

    signInIdle({env->makeDir(QStringLiteral("backup"))});
    server->setFault(QStringLiteral("status"),
                     Fault::answer(status, status == 200 ? QByteArray("not json") : QByteArray()));
    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) >= 1, 20000);
    if (repeated) {
        // Four requests are the first one and at least three repeats, so the engine does not stop
        // after a single new try.
        QTRY_VERIFY(server->requestCount(QStringLiteral("status")) >= 4);
    } else {
        QVERIFY(events->waitForCycles(5));
        QCOMPARE(server->requestCount(QStringLiteral("status")), 1);
    }
    // A failed check, repeated or not, leaves the engine idle and does not put it into another
    // state.
    QCOMPARE(engine->backupState(), STATE_IDLE);
}

void EngineControlTest::statusRecheckedAfterInterval()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(events->statuses.size(), 1, 20000);
    QVERIFY(events->waitForCycles(3));
    // testClock has not been moved, so the first result still holds and three idle cycles ask for
    // nothing.
    QCOMPARE(server->requestCount(QStringLiteral("status")), 1);

    // 600 seconds later the cycle asks again, once.
    testClock->advance(601);
    QTRY_COMPARE_WITH_TIMEOUT(events->statuses.size(), 2, 20000);
    // The second check starts the interval anew. If it did not, these cycles would send a request
    // each.
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(server->requestCount(QStringLiteral("status")), 2);
}

void EngineControlTest::statusBroadcastKeepsFigures()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    server->setTotalSpace(client.account.email, 5000);
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(events->statuses.size(), 1, 20000);
    const StatusResult good = events->statuses.at(0);
    QVERIFY(good.success);
    QCOMPARE(good.totalSpace, quint64(5000));

    // 402 is an answer the engine does not repeat by itself, so the count of results grows by
    // exactly one for each forced check.
    server->setFault(QStringLiteral("status"), Fault::answer(402).repeat(1));
    // The server's figure changes while its answer is a refusal, so the 5000 in the failed result
    // can only be the one kept from before.
    server->setTotalSpace(client.account.email, 7000);
    engine->forceCheckStatus();
    QTRY_COMPARE(events->statuses.size(), 2);
    const StatusResult failed = events->statuses.at(1);
    QVERIFY(!failed.success);
    QCOMPARE(failed.status, 402);
    QCOMPARE(failed.totalSpace, quint64(5000));
    QCOMPARE(client.storage->getTotalDiskSpace(), qint64(5000));

    // The fault applied once and is used up: this check succeeds and brings the new 7000 to both
    // the result and the storage.
    engine->forceCheckStatus();
    QTRY_COMPARE(events->statuses.size(), 3);
    QCOMPARE(events->statuses.at(2).totalSpace, quint64(7000));
    QCOMPARE(client.storage->getTotalDiskSpace(), qint64(7000));
}

void EngineControlTest::staleStatusCheckedBeforeRun_data()
{
    QTest::addColumn<bool>("stale");
    QTest::newRow("fresh status") << false;
    QTest::newRow("stale status") << true;
}

void EngineControlTest::staleStatusCheckedBeforeRun()
{
    QFETCH(bool, stale);

    const QString root = env->makeDir(QStringLiteral("backup"));
    QVERIFY(writeOldFile(root + QStringLiteral("/a.txt"), pattern(10, 1)));
    signInIdle({root});
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(events->statuses.size(), 1, 20000);
    // From now on the server refuses status requests.
    server->setFault(QStringLiteral("status"), Fault::answer(400));
    // More than 300 seconds since the last check, less than 600.
    if (stale)
        testClock->advance(301);
    // Drops the states of the start, so that the list compared in the stale case holds the run
    // alone.
    recorder->clear();
    engine->forceBackupStart();
    QVERIFY(waitForRuns(1));

    if (stale) {
        // The check made first fails, and the run is abandoned.
        QVERIFY(server->requestCount(QStringLiteral("status")) >= 2);
        // The exact list shows that STATE_RUNNING was never entered: the failed check leads from
        // the start straight to the stop.
        QCOMPARE(recorder->states(),
                 (QList<int>{STATE_STARTING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
        QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
        // An abandoned run is neither OK nor interrupted by the user, so its verdict is
        // LAST_BACKUP_NONE.
        QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_NONE));
        QTRY_VERIFY(!events->shownBalloons.isEmpty());
        QCOMPARE(events->shownBalloons.last().text, QStringLiteral("Not all files has been backed up."));
    } else {
        QVERIFY(recorder->sawInOrder({STATE_STARTING, STATE_RUNNING, STATE_FINISHED}));
        QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 1);
        QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
        // No status request came between the start and the upload.
        QStringList order;
        for (const RecordedRequest &r : server->requests()) {
            if (r.path == QLatin1String("status") || r.path == QLatin1String("write/quick"))
                order.append(r.path);
        }
        // The first status belongs to the login. A check made by the run would stand at index 1 in
        // place of the upload. value() gives an empty string past the end, so a missing entry
        // fails the comparison and does not crash.
        QCOMPARE(order.value(0), QStringLiteral("status"));
        QCOMPARE(order.value(1), QStringLiteral("write/quick"));
    }
}

void EngineControlTest::updateAnnouncedOncePerStatus()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    server->setUpdate(QStringLiteral("9.9.9"), QByteArray("package"));
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(events->updates, 1, 20000);
    QVERIFY(events->waitForCycles(3));
    // Idle cycles do not repeat the announcement; a new status reply does, as the forced check
    // shows.
    QCOMPARE(events->updates, 1);
    engine->forceCheckStatus();
    QTRY_COMPARE(events->updates, 2);
}

void EngineControlTest::advertisementGivenUpAfterThreeFailedFetches()
{
    signInIdle({env->makeDir(QStringLiteral("backup"))});
    server->addAdvert(7, QStringLiteral("<p>never fetched</p>"));
    server->setFault(QStringLiteral("advert"), Fault::answer(404));
    startEngine();
    // The server sees a fetch before the engine has its answer: wait for the third warning.
    QTRY_VERIFY_WITH_TIMEOUT(env->logged(QStringLiteral(
                                 "Error during reading advertisement from server, err num  3")),
                             20000);
    for (int n = 1; n <= 2; ++n) {
        // The text has to match down to the two spaces before the number. The first two warnings
        // need no wait, as the third has already been logged.
        QVERIFY(env->logged(
            QStringLiteral("Error during reading advertisement from server, err num  %1").arg(n)));
    }
    // The next idle steps give it up and fetch no more.
    QVERIFY(events->waitForCycles(5));
    // After the third failure the advertisement is dropped, so five more cycles leave the count at
    // three.
    QCOMPARE(server->requestCount(QStringLiteral("advert")), 3);
    QCOMPARE(env->countLogged(QStringLiteral("Error during reading advertisement from server")), 3);
    QVERIFY(events->adverts.isEmpty());
}

void EngineControlTest::uploadSizeLimitStopsRun()
{
    signInAboveSizeLimit();
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 20000);
    engine->forceBackupStart();

    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    // The run does begin: the limit is noticed while it is going, and it passes through
    // STATE_STOPPING before it rests in STATE_NO_SPACE.
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_NO_SPACE}));
    QVERIFY(env->logged(QStringLiteral("Upload size exceed warning: ")));
    QTRY_VERIFY(!events->shownBalloons.isEmpty());
    const Balloon warning = events->shownBalloons.first();
    // Both figures round to nothing in gigabytes: 3200 KiB is about 0.003 GB and 2000 KiB about
    // 0.002 GB, so each is shown as 0.00.
    QCOMPARE(warning.text,
             QStringLiteral("Backup diskspace limit may be exceeded!\nTorvaline found 0.00 GB of data "
                            "to check (and upload if not on server).\nYou have 0.00GB space left on "
                            "your account."));
    QCOMPARE(warning.icon, QSystemTrayIcon::Warning);
    QCOMPARE(warning.action, ACTION_BUY_SPACE);
    // The engine stays in STATE_NO_SPACE for further cycles and must not repeat the warning in
    // them.
    QVERIFY(events->waitForCycles(2));
    QCOMPARE(events->shownBalloons.size(), 1);
}

void EngineControlTest::uploadSizeStopWaitsForTheSchedule()
{
    signInAboveSizeLimit();
    // The scheduled backup is due.
    QVERIFY(client.storage->storeNextBackupTime(QDateTime::currentDateTime().addSecs(-60)));
    startEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    QCOMPARE(recorder->count(STATE_RUNNING), 1);
    QTRY_COMPARE(events->shownBalloons.size(), 1);

    // The next status check finds room (the account is not full): the engine goes back to idle
    // and waits for the schedule instead of starting the same run again.
    const int checks = server->requestCount(QStringLiteral("status"));
    // One second past the 600 after which a status is asked for again. The due time now lies even
    // further back, so it would start a run if it had been kept.
    testClock->advance(601);
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) > checks, 20000);
    QVERIFY(events->waitForCycles(5));
    QCOMPARE(recorder->count(STATE_RUNNING), 1);
    QCOMPARE(events->shownBalloons.size(), 1);
    QCOMPARE(engine->backupState(), STATE_IDLE);
    // The stopped run has moved the due time into the future. Without that, the return to
    // STATE_IDLE would lead to the same run and the same warning over and over.
    QVERIFY(client.storage->getNextBackupTime() > testClock->now());

    // "Backup now" runs it again: it is stopped again, with its own one balloon.
    engine->forceBackupStart();
    // The state is counted, not just read, so the first stay in STATE_NO_SPACE cannot be taken for
    // the second.
    QTRY_COMPARE_WITH_TIMEOUT(recorder->count(STATE_NO_SPACE), 2, 20000);
    QVERIFY(events->waitForCycles(2));
    QCOMPARE(recorder->count(STATE_RUNNING), 2);
    QCOMPARE(events->shownBalloons.size(), 2);
    // Neither the folder nor the free space has changed, so the second warning reads the same as
    // the first.
    QCOMPARE(events->shownBalloons.last().text, events->shownBalloons.first().text);
}

TORVALINE_TEST_GUILESS_MAIN(EngineControlTest)
#include "tst_enginecontrol.moc"
