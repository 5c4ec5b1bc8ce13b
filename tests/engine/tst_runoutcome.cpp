// The verdict of a run and its result balloon, as one table of the runs a user meets; pure
// functions, no server and no waiting.

#include "RunOutcome.h"

#include <QtTest>

// The data table carries these two types as whole columns, and QtTest stores and fetches a column
// through its metatype. The declarations have to stand at global scope, ahead of the addColumn and
// QFETCH calls that use them.
Q_DECLARE_METATYPE(RunFacts)
Q_DECLARE_METATYPE(LastBackupStatus)

namespace {

// Passed to resultBalloon for the no-space text. The expected text of the "account full" row
// spells the same host out, so the two have to change together.
const QString kHost = QStringLiteral("www.torvaline.test");

// Folders present, status fine, the run went through the running state, scanning done.
RunFacts run(quint64 found, quint64 uploaded, quint64 excluded = 0)
{
    // The baseline is a run with nothing against it; a row then changes only the facts it is
    // about. The counts need not add up: run(4, 3) leaves one file unaccounted for, which is how a
    // row describes an incomplete run.
    RunFacts f;
    f.filesFound = found;
    f.filesUploaded = uploaded;
    f.filesExcluded = excluded;
    f.lastStatusSucceeded = true;
    f.previousState = STATE_RUNNING;
    f.backedUpBefore = true;
    return f;
}

// Takes the facts by value, so a caller's own copy stays as it was. The previous state is
// overwritten with STATE_STOPPING; a row that needs a stop reason together with STATE_RUNNING has
// to set the reason itself, as userRunning does.
RunFacts stopped(BackupStopReason reason, RunFacts f = run(0, 0))
{
    f.stopReason = reason;
    f.previousState = STATE_STOPPING;
    return f;
}

} // namespace

class TestRunOutcome : public QObject
{
    Q_OBJECT

private slots:
    void outcome_data();
    void outcome();
};

void TestRunOutcome::outcome_data()
{
    // The order here is the order of the << values in every row, and each type must match its
    // QFETCH in outcome() exactly. Icon and action are plain ints, so rows without a balloon can
    // put 0 there; those zeros are never compared.
    QTest::addColumn<RunFacts>("facts");
    QTest::addColumn<bool>("stored"); // the verdict could be stored
    QTest::addColumn<LastBackupStatus>("verdict");
    QTest::addColumn<QString>("text"); // empty: no balloon
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("action");

    const int warning = QSystemTrayIcon::Warning;
    const int information = QSystemTrayIcon::Information;
    const QString done = QStringLiteral("Your files has been backed up.");
    const QString notAll = QStringLiteral("Not all files has been backed up.");

    QTest::newRow("nothing new found") << run(0, 0) << true << LAST_BACKUP_OK << QString() << 0 << 0;
    QTest::newRow("three found, all already stored")
        << run(3, 0, 3) << true << LAST_BACKUP_OK << QString() << 0 << 0;
    // Uploaded and excluded files together account for the found ones: 2 + 1 = 3, hence a complete
    // backup. The text counts the two uploads only.
    QTest::newRow("three found, two uploaded, one stored")
        << run(3, 2, 1) << true << LAST_BACKUP_OK << done + QStringLiteral("\n2 files have been uploaded.")
        << information << int(ACTION_NONE);
    QTest::newRow("one found and uploaded")
        << run(1, 1) << true << LAST_BACKUP_OK << done + QStringLiteral("\n1 file has been uploaded.")
        << information << int(ACTION_NONE);

    // Three of five files are missing, but the no-space error decides the text and the action: the
    // general "not all files" message gives way to the offer of more space.
    RunFacts full = run(5, 2);
    full.noSpaceErrors = 1;
    QTest::newRow("five found, two uploaded, account full")
        << full << true << LAST_BACKUP_INCOMPLETE
        << QStringLiteral("You are running out of storage space. You can get more at "
                          "www.torvaline.test.\n2 files have been uploaded.")
        << warning << int(ACTION_BUY_SPACE);

    RunFacts connection = run(4, 1);
    connection.connectionErrors = 2;
    QTest::newRow("connection errors")
        << connection << true << LAST_BACKUP_INCOMPLETE
        << QStringLiteral("Connection error occured. Please retry backup later.\n"
                          "1 file has been uploaded.")
        << warning << int(ACTION_NONE);
    // With nothing uploaded the verdict is NONE instead of INCOMPLETE, and the text has no line
    // with a count.
    QTest::newRow("found, none uploaded") << run(2, 0) << true << LAST_BACKUP_NONE << notAll << warning
                                          << int(ACTION_NONE);
    QTest::newRow("found more than uploaded")
        << run(4, 3) << true << LAST_BACKUP_INCOMPLETE << notAll + QStringLiteral("\n3 files have been uploaded.")
        << warning << int(ACTION_NONE);

    QTest::newRow("stopped by the user while idle")
        << stopped(STOP_USER) << true << LAST_BACKUP_INTERRUPTED
        << QStringLiteral("Backup has been interrupted by you.") << warning << int(ACTION_NONE);
    RunFacts userRunning = run(6, 4);
    userRunning.stopReason = STOP_USER;
    QTest::newRow("stopped by the user while running, no count")
        << userRunning << true << LAST_BACKUP_INTERRUPTED
        << QStringLiteral("Backup has been interrupted by you.") << warning << int(ACTION_NONE);
    // Two of the three files are still missing, yet the suspend makes this neither incomplete nor
    // worth a balloon.
    QTest::newRow("stopped by a suspend") << stopped(STOP_SUSPEND, run(3, 1)) << true << LAST_BACKUP_OK
                                          << QString() << 0 << 0;
    QTest::newRow("stop, restart") << stopped(STOP_RESTART) << true << LAST_BACKUP_OK << QString() << 0 << 0;
    QTest::newRow("stop, update") << stopped(STOP_UPDATE) << true << LAST_BACKUP_OK << QString() << 0 << 0;
    QTest::newRow("stop, no restart")
        << stopped(STOP_NO_RESTART) << true << LAST_BACKUP_OK << QString() << 0 << 0;

    // STOP_NONE with STATE_STOPPING describes a run that was abandoned without a stop being asked
    // for. The counts are 0 and 0, as in "nothing new found", so the failed status alone turns OK
    // into NONE.
    RunFacts statusFailed = stopped(STOP_NONE);
    statusFailed.lastStatusSucceeded = false;
    QTest::newRow("status before the run failed")
        << statusFailed << true << LAST_BACKUP_NONE << notAll << warning << int(ACTION_NONE);
    // A check answered before the report does not make the abandoned run a backup.
    RunFacts abandoned = stopped(STOP_NONE);
    abandoned.statusFailedAtStart = true;
    QTest::newRow("status before the run failed, answered since")
        << abandoned << true << LAST_BACKUP_NONE << notAll << warning << int(ACTION_NONE);
    // A stop while idle before any status check was answered (the check after start-up cut by
    // the stop) is judged as with a fine status.
    RunFacts neverAnswered = stopped(STOP_UPDATE);
    neverAnswered.lastStatusSucceeded = false;
    neverAnswered.statusAnswered = false;
    QTest::newRow("stop, update, no status answered yet")
        << neverAnswered << true << LAST_BACKUP_OK << QString() << 0 << 0;
    // Unlike the abandoned runs above, this one has uploads to show: 2 of 5 give INCOMPLETE, with
    // the count in the text.
    RunFacts statusFailedLater = run(5, 2);
    statusFailedLater.lastStatusSucceeded = false;
    QTest::newRow("status failed after uploads")
        << statusFailedLater << true << LAST_BACKUP_INCOMPLETE
        << notAll + QStringLiteral("\n2 files have been uploaded.") << warning << int(ACTION_NONE);

    RunFacts noFolders = run(0, 0);
    noFolders.noFolders = true;
    QTest::newRow("no folders, backed up before")
        << noFolders << true << LAST_BACKUP_NONE
        << QStringLiteral("No folders to backup!\nUse application menu and add some.") << warning
        << int(ACTION_CHOOSE_FOLDERS);
    // The row above holds its own copy of the facts, so the variable can be changed for the next
    // one. The verdict stays NONE; only the balloon depends on an earlier backup.
    noFolders.backedUpBefore = false;
    QTest::newRow("no folders, never backed up") << noFolders << true << LAST_BACKUP_NONE << QString() << 0 << 0;
    // The counts match, 2 of 2, so only the missing folders keep this from being OK. The text is
    // the general one with a count, without the request to choose folders.
    RunFacts foldersGone = run(2, 2);
    foldersGone.noFolders = true;
    QTest::newRow("all accounted for, folder list emptied meanwhile")
        << foldersGone << true << LAST_BACKUP_NONE << notAll + QStringLiteral("\n2 files have been uploaded.")
        << warning << int(ACTION_NONE);

    // The same facts as "one found and uploaded", which does show a balloon: a verdict that could
    // not be stored silences it.
    QTest::newRow("verdict not stored") << run(1, 1) << false << LAST_BACKUP_OK << QString() << 0
                                        << 0;

    RunFacts endedEarly = run(20, 9);
    endedEarly.scanningLeft = true;
    QTest::newRow("ended by failed files, folders waiting")
        << endedEarly << true << LAST_BACKUP_INCOMPLETE
        << notAll + QStringLiteral("\n9 files have been uploaded.") << warning << int(ACTION_NONE);
    // Here the counts match, so the unfinished scan alone lowers the verdict; in the row before, 9
    // of 20 would be incomplete anyway.
    RunFacts allButScanning = run(3, 3);
    allButScanning.scanningLeft = true;
    QTest::newRow("everything uploaded, a scan unfinished")
        << allButScanning << true << LAST_BACKUP_INCOMPLETE
        << notAll + QStringLiteral("\n3 files have been uploaded.") << warning << int(ACTION_NONE);
    RunFacts scanLeftFromIdle = run(3, 3);
    scanLeftFromIdle.scanningLeft = true;
    scanLeftFromIdle.previousState = STATE_IDLE;
    QTest::newRow("unfinished scan counts only after running or stopping")
        << scanLeftFromIdle << true << LAST_BACKUP_OK << done + QStringLiteral("\n3 files have been uploaded.")
        << information << int(ACTION_NONE);
}

void TestRunOutcome::outcome()
{
    QFETCH(RunFacts, facts);
    QFETCH(bool, stored);
    QFETCH(LastBackupStatus, verdict);
    QFETCH(QString, text);
    QFETCH(int, icon);
    QFETCH(int, action);

    // Checked first, because a mismatch ends the row here. The expected verdict handed to
    // resultBalloon below is therefore also the one runVerdict gave.
    QCOMPARE(runVerdict(facts), verdict);
    // An empty optional stands for a verdict that could not be stored.
    const ResultBalloon balloon =
        resultBalloon(facts, stored ? std::optional<int>(verdict) : std::nullopt, kHost);
    // An empty expected text means no balloon; text, icon and action are then left unchecked.
    QCOMPARE(balloon.shown, !text.isEmpty());
    if (balloon.shown) {
        QCOMPARE(balloon.text, text);
        QCOMPARE(int(balloon.icon), icon);
        QCOMPARE(int(balloon.action), action);
    }
}

// No GUI application is needed: of QSystemTrayIcon only the icon values are used, and no tray icon
// is created.
QTEST_GUILESS_MAIN(TestRunOutcome)
#include "tst_runoutcome.moc"
