// The rules of the status check, the logout and the upload-size check, as tables; pure
// functions, no server and no waiting.

#include "RunRetry.h"
#include "StatusCheck.h"

#include <QtTest>

namespace {

// Checks the decision functions behind the status check with fixed inputs: when to ask the server
// again, what to keep of a failed reply, how to react to a status code and when to show which
// balloon. Most tests come in pairs, a _data method that fills rows and a method of the same name
// that runs once for each row. Times are given as ages and subtracted from one fixed moment, and
// replies are built by one helper, so the rows state only what matters to the rule. RunRetry is
// the one object with state here, and its test depends on the order of calls.
constexpr quint64 kGiB = 1ULL << 30;
// One GiB is 2^20 KiB. The space figures of a status are in KiB while the found and uploaded sizes
// are in bytes, so the upload-size rows need both constants.
constexpr quint64 kGiBInKiB = 1ULL << 20;

// A fixed moment keeps the boundary rows exact, whatever the clock of the machine says. In UTC no
// daylight change can shift the day counts.
const QDateTime kNow = QDateTime(QDate(2026, 3, 10), QTime(12, 0), Qt::UTC);

// Fields that are not parameters, such as files, updateAvailable and advertId, keep the defaults
// of StatusResult; failedReplyKeepsFigures relies on this.
StatusResult reply(bool success, int status, quint64 usedKiB = 0, quint64 totalKiB = 0)
{
    StatusResult r;
    r.success = success;
    r.status = status;
    r.usedSpace = usedKiB;
    r.totalSpace = totalKiB;
    return r;
}

} // namespace

class TestStatusCheck : public QObject
{
    Q_OBJECT

private slots:
    void due_data();
    void due();
    void stale_data();
    void stale();
    void failedReplyKeepsFigures();
    void full_data();
    void full();
    void failureAction_data();
    void failureAction();
    void refused_data();
    void refused();
    void runRetry_data();
    void runRetry();
    void noSpaceBalloonInterval_data();
    void noSpaceBalloonInterval();
    void logoutBalloon_data();
    void logoutBalloon();
    void uploadSize_data();
    void uploadSize();
};

void TestStatusCheck::due_data()
{
    QTest::addColumn<StatusResult>("last");
    QTest::addColumn<int>("age"); // seconds since the last check
    QTest::addColumn<bool>("due");

    QTest::newRow("good, fresh") << reply(true, 200) << 599 << false;
    // The interval must be passed, not just reached: 600 s is not yet due, 601 s is.
    QTest::newRow("good, 600 s") << reply(true, 200) << 600 << false;
    QTest::newRow("good, 601 s") << reply(true, 200) << 601 << true;
    // After a failure the status decides whether the interval still counts. With 200, 404 and 503
    // a check is due after one second, while 400, 401, 402 and 499 are held back until the
    // interval has passed.
    QTest::newRow("failed 200 (no usable body)") << reply(false, 200) << 1 << true;
    QTest::newRow("failed 404") << reply(false, 404) << 1 << true;
    QTest::newRow("failed 503") << reply(false, 503) << 1 << true;
    QTest::newRow("failed 400") << reply(false, 400) << 1 << false;
    QTest::newRow("failed 402") << reply(false, 402) << 1 << false;
    QTest::newRow("failed 401") << reply(false, 401) << 1 << false;
    // 499 is asked for again by the check itself, not by this rule.
    QTest::newRow("failed 499") << reply(false, 499) << 1 << false;
    QTest::newRow("failed 400, 601 s") << reply(false, 400) << 601 << true;
}

void TestStatusCheck::due()
{
    QFETCH(StatusResult, last);
    QFETCH(int, age);
    QFETCH(bool, due);
    QCOMPARE(statusCheckDue(last, kNow.addSecs(-age), kNow, 600), due);
}

void TestStatusCheck::stale_data()
{
    QTest::addColumn<int>("age");
    QTest::addColumn<bool>("stale");
    QTest::newRow("299 s") << 299 << false;
    // Exactly 300 s still counts as fresh, the same strict comparison as for the 600 s interval.
    QTest::newRow("300 s") << 300 << false;
    QTest::newRow("301 s") << 301 << true;
}

void TestStatusCheck::stale()
{
    QFETCH(int, age);
    QFETCH(bool, stale);
    QCOMPARE(statusStale(kNow.addSecs(-age), kNow, 300), stale);
}

void TestStatusCheck::failedReplyKeepsFigures()
{
    StatusResult good = reply(true, 200, 1200, 5000);
    good.files = 7;
    good.updateAvailable = true;
    good.advertId = 12;

    // The failed reply carries 9 and 9 as its space figures, so a figure wrongly taken from it
    // would show. Only success and status may come from it; the rest must be that of the last good
    // reply.
    const StatusResult failed = keptStatus(good, reply(false, 503, 9, 9));
    QVERIFY(!failed.success);
    QCOMPARE(failed.status, 503);
    QCOMPARE(failed.files, quint32(7));
    QCOMPARE(failed.usedSpace, quint64(1200));
    QCOMPARE(failed.totalSpace, quint64(5000));
    QVERIFY(failed.updateAvailable);
    QCOMPARE(failed.advertId, 12);

    // A successful reply replaces everything, including what it leaves at the default: the update
    // flag falls back to false and the advert to 0 instead of lingering from the earlier status.
    const StatusResult next = keptStatus(failed, reply(true, 200, 10, 7000));
    QVERIFY(next.success);
    QCOMPARE(next.usedSpace, quint64(10));
    QCOMPARE(next.totalSpace, quint64(7000));
    QVERIFY(!next.updateAvailable);
    QCOMPARE(next.advertId, 0);
}

void TestStatusCheck::full_data()
{
    QTest::addColumn<quint64>("used");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<int>("blocksPerRequest");
    QTest::addColumn<bool>("full");

    // A block counts as 64 KiB and the account is full when the next request would reach the
    // total: 1000 + 1 * 64 = 1064 is full at 1064, but not at 1065.
    QTest::newRow("1000 + 64 reaches 1064") << quint64(1000) << quint64(1064) << 1 << true;
    QTest::newRow("1065 leaves room") << quint64(1000) << quint64(1065) << 1 << false;
    // A total of 0 must not read as a full account, although the used space is above it.
    QTest::newRow("no total") << quint64(1000) << quint64(0) << 1 << false;
    QTest::newRow("five blocks: 0 + 320 reaches 300") << quint64(0) << quint64(300) << 5 << true;
    QTest::newRow("five blocks: 330 leaves room") << quint64(0) << quint64(330) << 5 << false;
    QTest::newRow("used beyond total") << quint64(2000) << quint64(1000) << 1 << true;
}

void TestStatusCheck::full()
{
    QFETCH(quint64, used);
    QFETCH(quint64, total);
    QFETCH(int, blocksPerRequest);
    QFETCH(bool, full);
    QCOMPARE(accountFull(reply(true, 200, used, total), blocksPerRequest), full);
}

void TestStatusCheck::failureAction_data()
{
    QTest::addColumn<int>("status");
    // The enum values travel through the table as int, so the enum needs no metatype declaration
    // of its own.
    QTest::addColumn<int>("action");
    QTest::newRow("401") << 401 << int(StatusFailureAction::LogOut);
    QTest::newRow("499") << 499 << int(StatusFailureAction::CheckAgain);
    QTest::newRow("503") << 503 << int(StatusFailureAction::CheckAgain);
    QTest::newRow("200") << 200 << int(StatusFailureAction::None);
    QTest::newRow("400") << 400 << int(StatusFailureAction::None);
    QTest::newRow("404") << 404 << int(StatusFailureAction::None);
}

void TestStatusCheck::failureAction()
{
    QFETCH(int, status);
    QFETCH(int, action);
    QCOMPARE(int(statusFailureAction(status)), action);
}

void TestStatusCheck::noSpaceBalloonInterval_data()
{
    QTest::addColumn<int>("sinceLast"); // -1: never shown
    QTest::addColumn<bool>("due");
    QTest::newRow("never shown") << -1 << true;
    QTest::newRow("299 s ago") << 299 << false;
    // Here the limit itself is enough: 300 s ago is due, unlike the stale rule, where 300 s is
    // still within the limit.
    QTest::newRow("300 s ago") << 300 << true;
}

void TestStatusCheck::noSpaceBalloonInterval()
{
    QFETCH(int, sinceLast);
    QFETCH(bool, due);
    // An invalid QDateTime stands for a balloon that has not been shown yet, and that must count
    // as due.
    const QDateTime last = sinceLast < 0 ? QDateTime() : kNow.addSecs(-sinceLast);
    QCOMPARE(noSpaceBalloonDue(last, kNow), due);
}

void TestStatusCheck::logoutBalloon_data()
{
    QTest::addColumn<int>("daysAgo"); // -1: never backed up
    QTest::addColumn<QString>("text");

    const QString mismatch = QStringLiteral(
        "There is some mismatch between the server and the application, please be sure you are "
        "using the latest version of the application");
    const QString again = QStringLiteral("You haven't been using Torvaline for a while, log in again.");
    QTest::newRow("29 days") << 29 << mismatch;
    // The text changes at exactly 30 days. Without any backup there is no text at all, so the
    // caller gets an empty string.
    QTest::newRow("30 days") << 30 << again;
    QTest::newRow("31 days") << 31 << again;
    QTest::newRow("never") << -1 << QString();
}

void TestStatusCheck::logoutBalloon()
{
    QFETCH(int, daysAgo);
    QFETCH(QString, text);
    const QDateTime last = daysAgo < 0 ? QDateTime() : kNow.addDays(-daysAgo);
    QCOMPARE(logoutBalloonText(last, kNow), text);
}

void TestStatusCheck::uploadSize_data()
{
    QTest::addColumn<StatusResult>("status");
    QTest::addColumn<bool>("shownBefore");
    QTest::addColumn<quint64>("found");    // bytes
    QTest::addColumn<quint64>("uploaded"); // bytes
    QTest::addColumn<QString>("balloon");  // empty: no warning

    const StatusResult tenGiBFiveFree = reply(true, 200, 5 * kGiBInKiB, 10 * kGiBInKiB);
    // What counts is the data still to go: 10 - 4 = 6 GiB against 5 GiB free gives a warning,
    // while with 6 uploaded the remaining 4 GiB fit. The text still names the full 10 GB found.
    QTest::newRow("5 GiB free, 10 found, 4 uploaded")
        << tenGiBFiveFree << false << 10 * kGiB << 4 * kGiB
        << QStringLiteral("Backup diskspace limit may be exceeded!\nTorvaline found 10.00 GB of "
                          "data to check (and upload if not on server).\nYou have 5.00GB space "
                          "left on your account.");
    QTest::newRow("5 GiB free, 10 found, 6 uploaded")
        << tenGiBFiveFree << false << 10 * kGiB << 6 * kGiB << QString();
    // Data that exactly fills the free space, 5 GiB into 5 GiB, is not yet too much.
    QTest::newRow("5 GiB free, 5 found") << tenGiBFiveFree << false << 5 * kGiB << quint64(0)
                                          << QString();
    QTest::newRow("already shown this run")
        << tenGiBFiveFree << true << 10 * kGiB << quint64(0) << QString();
    QTest::newRow("status failed") << reply(false, 503, 5 * kGiBInKiB, 10 * kGiBInKiB) << false
                                   << 10 * kGiB << quint64(0) << QString();
    QTest::newRow("no total") << reply(true, 200, 0, 0) << false << 10 * kGiB << quint64(0)
                              << QString();
    // 10 - 11 GiB is below zero, which an unsigned figure cannot hold; the expected result is no
    // warning.
    QTest::newRow("used beyond total") << reply(true, 200, 11 * kGiBInKiB, 10 * kGiBInKiB) << false
                                       << 10 * kGiB << quint64(0) << QString();
}

void TestStatusCheck::uploadSize()
{
    QFETCH(StatusResult, status);
    QFETCH(bool, shownBefore);
    QFETCH(quint64, found);
    QFETCH(quint64, uploaded);
    QFETCH(QString, balloon);

    const UploadSizeVerdict verdict = uploadSizeVerdict(status, shownBefore, found, uploaded);
    // An empty balloon in the row also means that the limit is not exceeded, so flag and text are
    // checked against the same column.
    QCOMPARE(verdict.exceeded, !balloon.isEmpty());
    QCOMPARE(verdict.balloon, balloon);
    if (verdict.exceeded)
        QCOMPARE(verdict.foundKiB, found / 1024);
}

void TestStatusCheck::refused_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("refused");
    for (int status : {400, 401, 402, 403, 404, 409, 410, 412, 416, 417})
        QTest::newRow(qPrintable(QString::number(status))) << status << true;
    QTest::newRow("503") << 503 << false;
    // 499 lies in the 4xx range but is not a refusal, so testing for the range alone would fail
    // this row.
    QTest::newRow("499 (no answer)") << 499 << false;
    QTest::newRow("200 (no usable body)") << 200 << false;
    QTest::newRow("0 (no check yet)") << 0 << false;
}

void TestStatusCheck::refused()
{
    QFETCH(int, status);
    QFETCH(bool, refused);
    QCOMPARE(statusRefused(status), refused);
}

void TestStatusCheck::runRetry_data()
{
    QTest::addColumn<int>("abandoned"); // runs abandoned in a row, one second apart
    QTest::addColumn<int>("delay");     // the wait after the last of them
    QTest::newRow("none") << 0 << 0;
    QTest::newRow("first") << 1 << 180;
    QTest::newRow("second") << 2 << 360;
    // The wait doubles from 180 s with each abandoned run: the fifth gives 180 * 16 = 2880. The
    // sixth would give 5760 and is cut to the maximum of 3600.
    QTest::newRow("fifth") << 5 << 2880;
    QTest::newRow("sixth, capped") << 6 << 3600;
    QTest::newRow("tenth, capped") << 10 << 3600;
}

void TestStatusCheck::runRetry()
{
    QFETCH(int, abandoned);
    QFETCH(int, delay);

    RunRetry retry(180, 3600);
    QDateTime at = kNow;
    for (int i = 0; i < abandoned; ++i) {
        // After the loop this holds the time of the last abandoned run, and the wait is counted
        // from there, not from the first.
        at = at.addSecs(1);
        retry.abandoned(at);
    }
    QCOMPARE(retry.pending(), abandoned > 0);
    QCOMPARE(retry.delaySeconds(), delay);
    QCOMPARE(retry.due(at.addSecs(delay - 1), false), false);
    // The wait ends at exactly the delay. In the row without abandoned runs the delay is 0, yet
    // nothing may be due, because no try is pending.
    QCOMPARE(retry.due(at.addSecs(delay), false), abandoned > 0);
    // A status check that succeeds brings the try forward.
    QCOMPARE(retry.due(at, true), abandoned > 0);

    retry.clear();
    QVERIFY(!retry.pending());
    // Neither a wait that is over nor a successful check may bring back a try that was cleared.
    QVERIFY(!retry.due(at.addSecs(delay + 1), true));
    // After a clear the waits start again from the first.
    retry.abandoned(at);
    QCOMPARE(retry.delaySeconds(), 180);
}

QTEST_GUILESS_MAIN(TestStatusCheck)
#include "tst_statuscheck.moc"
