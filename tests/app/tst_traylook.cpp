// Tray look and menu text rules as tables. Test thread.
#include "TrayLook.h"

#include <QTest>

// Checks the rules that turn a numeric backup state and raw amounts into a tray look, an icon path
// and short texts for sizes, time spans and percentages. Qt Test runs each test slot once per row
// of the table filled by the slot of the same name plus _data, and the slot reads the row back by
// column name and type. Rows share no state, so their order does not matter. VisualState is
// registered as a meta type first, because the tables hold it as a column value.
Q_DECLARE_METATYPE(VisualState)

class TrayLookTest : public QObject
{
    Q_OBJECT

private slots:
    void lookFromState_data();
    void lookFromState();
    void iconOfLook_data();
    void iconOfLook();
    void sizes_data();
    void sizes();
    void timeSpans_data();
    void timeSpans();
    void spacePercent_data();
    void spacePercent();
    void progress_data();
    void progress();
};

// For state 2 the other inputs decide. Missing storage gives a problem even with status 1 and
// folders present, status 1 is ok only with folders, and 2, 3 and 4 are problems. With status 0
// the last status check decides: succeeded gives a problem, failed gives offline.
void TrayLookTest::lookFromState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<bool>("storage");
    QTest::addColumn<int>("lastStatus");
    QTest::addColumn<bool>("folders");
    QTest::addColumn<bool>("statusOk");
    QTest::addColumn<bool>("changes");
    QTest::addColumn<VisualState>("look");
    QTest::newRow("check login") << 1 << true << 1 << true << true << true << VISUAL_LOGGED_OFF;
    QTest::newRow("idle, ok, folders") << 2 << true << 1 << true << false << true << VISUAL_OK;
    QTest::newRow("idle, ok, no folder") << 2 << true << 1 << false << true << true << VISUAL_PROBLEM;
    QTest::newRow("idle, status missing") << 2 << true << 3 << true << true << true << VISUAL_PROBLEM;
    QTest::newRow("idle, incomplete") << 2 << true << 2 << true << false << true << VISUAL_PROBLEM;
    QTest::newRow("idle, interrupted") << 2 << true << 4 << false << false << true << VISUAL_PROBLEM;
    QTest::newRow("idle, none, check ok") << 2 << true << 0 << true << true << true << VISUAL_PROBLEM;
    QTest::newRow("idle, none, check failed") << 2 << true << 0 << true << false << true << VISUAL_OFFLINE;
    QTest::newRow("idle, unknown value") << 2 << true << 9 << true << false << true << VISUAL_OFFLINE;
    QTest::newRow("idle, no storage") << 2 << false << 1 << true << true << true << VISUAL_PROBLEM;
    QTest::newRow("reporting, ok") << 7 << true << 1 << true << false << true << VISUAL_OK;
    QTest::newRow("starting") << 3 << true << 1 << true << true << true << VISUAL_BACKING_UP;
    QTest::newRow("running") << 4 << true << 1 << true << true << true << VISUAL_BACKING_UP;
    QTest::newRow("stopping") << 5 << true << 1 << true << true << true << VISUAL_STOPPING;
    QTest::newRow("offline") << 8 << true << 1 << true << true << true << VISUAL_OFFLINE;
    QTest::newRow("no space") << 9 << true << 1 << true << true << true << VISUAL_NO_SPACE;
    QTest::newRow("finished") << 6 << true << 1 << true << true << false << VISUAL_OFFLINE;
    QTest::newRow("zero") << 0 << true << 1 << true << true << false << VISUAL_OFFLINE;
    QTest::newRow("ten") << 10 << true << 1 << true << true << false << VISUAL_OFFLINE;
    QTest::newRow("negative") << -1 << true << 1 << true << true << false << VISUAL_OFFLINE;
}

void TrayLookTest::lookFromState()
{
    QFETCH(int, state);
    QFETCH(bool, storage);
    QFETCH(int, lastStatus);
    QFETCH(bool, folders);
    QFETCH(bool, statusOk);
    QFETCH(bool, changes);
    QFETCH(VisualState, look);
    LookInputs inputs;
    inputs.storageAvailable = storage;
    inputs.lastBackupStatus = lastStatus;
    inputs.hasFolders = folders;
    inputs.lastStatusSucceeded = statusOk;
    // Start value that the rows with changes false (states 6, 0, 10 and -1) expect to find again
    // after the call. Starting from another look would make those rows fail.
    VisualState result = VISUAL_OFFLINE;
    QCOMPARE(visualStateFor(state, inputs, &result), changes);
    QCOMPARE(result, look);
}

void TrayLookTest::iconOfLook_data()
{
    QTest::addColumn<VisualState>("look");
    QTest::addColumn<QString>("icon");
    QTest::newRow("logged off") << VISUAL_LOGGED_OFF << ":/tray-loggedoff";
    QTest::newRow("ok") << VISUAL_OK << ":/tray-ok";
    QTest::newRow("problem") << VISUAL_PROBLEM << ":/tray-problem";
    QTest::newRow("offline") << VISUAL_OFFLINE << ":/tray-offline";
    QTest::newRow("backing up") << VISUAL_BACKING_UP << "";
    QTest::newRow("stopping") << VISUAL_STOPPING << "";
    // Running out of space is a look of its own but shares the icon of a problem, so a look cannot
    // be told from its icon.
    QTest::newRow("no space") << VISUAL_NO_SPACE << ":/tray-problem";
}

void TrayLookTest::iconOfLook()
{
    QFETCH(VisualState, look);
    QFETCH(QString, icon);
    QCOMPARE(trayIconFor(look), icon);
}

void TrayLookTest::sizes_data()
{
    QTest::addColumn<quint64>("kilobytes");
    QTest::addColumn<QString>("text");
    QTest::newRow("0") << quint64(0) << "0.0MB";
    // Below 10 MB one decimal is shown and exact halves go to the even digit: 256 / 1024 = 0.25
    // gives 0.2, while 768 / 1024 = 0.75 gives 0.8.
    QTest::newRow("256") << quint64(256) << "0.2MB";
    QTest::newRow("768") << quint64(768) << "0.8MB";
    QTest::newRow("1023") << quint64(1023) << "1.0MB";
    QTest::newRow("10239") << quint64(10239) << "10.0MB";
    // From 10240 KB on the decimal is dropped, while one KB less still reads 10.0MB. Halves now
    // round up: 10751 / 1024 is just under 10.5 and gives 10, 10752 / 1024 is 10.5 and gives 11.
    QTest::newRow("10240") << quint64(10240) << "10MB";
    QTest::newRow("10751") << quint64(10751) << "10MB";
    QTest::newRow("10752") << quint64(10752) << "11MB";
    QTest::newRow("1023487") << quint64(1023487) << "999MB";
    // GB starts where the rounded MB would reach 1000: 1023488 / 1024 = 999.5. Divided by 1048576
    // the same amount is 0.976, shown as 1.0GB.
    QTest::newRow("1023488") << quint64(1023488) << "1.0GB";
    QTest::newRow("1023999") << quint64(1023999) << "1.0GB";
    QTest::newRow("1024000") << quint64(1024000) << "1.0GB";
    QTest::newRow("1.5 GB") << quint64(1572864) << "1.5GB";
    QTest::newRow("10382131") << quint64(10382131) << "9.9GB";
    QTest::newRow("10382132") << quint64(10382132) << "10GB";
    QTest::newRow("10485759") << quint64(10485759) << "10GB";
    QTest::newRow("10 GB") << quint64(10485760) << "10GB";
    QTest::newRow("11 GB") << quint64(11534336) << "11GB";
    QTest::newRow("100 GB") << quint64(104857600) << "100GB";
}

void TrayLookTest::sizes()
{
    QFETCH(quint64, kilobytes);
    QFETCH(QString, text);
    QCOMPARE(formatSize(kilobytes), text);
}

void TrayLookTest::timeSpans_data()
{
    QTest::addColumn<int>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("-5") << -5 << "";
    QTest::newRow("0") << 0 << "";
    QTest::newRow("1") << 1 << "less than minute";
    QTest::newRow("59") << 59 << "less than minute";
    QTest::newRow("60") << 60 << "1 minute";
    QTest::newRow("89") << 89 << "1 minute";
    // Minutes round to the nearest: 89 / 60 = 1.48 gives 1, 90 / 60 = 1.5 gives 2. So 3570
    // seconds, 59.5 minutes, already read 60 minutes.
    QTest::newRow("90") << 90 << "2 minutes";
    QTest::newRow("119") << 119 << "2 minutes";
    QTest::newRow("120") << 120 << "2 minutes";
    QTest::newRow("3570") << 3570 << "60 minutes";
    QTest::newRow("3599") << 3599 << "60 minutes";
    // 3600 to 7199 share one text without a number. Counted hours start at 7200 and round too, so
    // 9000 / 3600 = 2.5 gives 3.
    QTest::newRow("3600") << 3600 << "more than hour";
    QTest::newRow("7199") << 7199 << "more than hour";
    QTest::newRow("7200") << 7200 << "2 hours";
    QTest::newRow("9000") << 9000 << "3 hours";
    QTest::newRow("86399") << 86399 << "24 hours";
    QTest::newRow("86400") << 86400 << "one day";
    QTest::newRow("172799") << 172799 << "one day";
    QTest::newRow("172800") << 172800 << "2 days";
    QTest::newRow("215999") << 215999 << "2 days";
    QTest::newRow("216000") << 216000 << "3 days";
    QTest::newRow("259199") << 259199 << "3 days";
}

void TrayLookTest::timeSpans()
{
    QFETCH(int, seconds);
    QFETCH(QString, text);
    QCOMPARE(formatTimeSpan(seconds), text);
}

void TrayLookTest::spacePercent_data()
{
    QTest::addColumn<qint64>("used");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<int>("percent");
    QTest::newRow("nothing of 10 GB") << qint64(0) << qint64(10485760) << 0;
    QTest::newRow("half") << qint64(5242880) << qint64(10485760) << 50;
    QTest::newRow("nothing of 1000 KB") << qint64(0) << qint64(1000) << 51;
    // 20000 of 10000 KB would be 200 percent and is capped at 100. progressPercent() has no such
    // cap: 3000 of 1000 gives 300.
    QTest::newRow("more than total") << qint64(20000) << qint64(10000) << 100;
    QTest::newRow("3.2 of 10 GB") << qint64(3355443) << qint64(10485760) << 32;
}

void TrayLookTest::spacePercent()
{
    QFETCH(qint64, used);
    QFETCH(qint64, total);
    QFETCH(int, percent);
    QCOMPARE(usedSpacePercent(used, total), percent);
}

void TrayLookTest::progress_data()
{
    QTest::addColumn<quint64>("uploaded");
    QTest::addColumn<quint64>("found");
    QTest::addColumn<quint32>("percent");
    QTest::newRow("none") << quint64(0) << quint64(1000) << quint32(0);
    QTest::newRow("truncated") << quint64(999) << quint64(1000) << quint32(99);
    // 125829120 * 100 / 1610612736 = 7.8, cut to 7. With rounding, the row above would show 100
    // percent before the last byte is uploaded.
    QTest::newRow("120 MB of 1.5 GB") << quint64(125829120) << quint64(1610612736) << quint32(7);
    QTest::newRow("over 100") << quint64(3000) << quint64(1000) << quint32(300);
}

void TrayLookTest::progress()
{
    QFETCH(quint64, uploaded);
    QFETCH(quint64, found);
    QFETCH(quint32, percent);
    QCOMPARE(progressPercent(uploaded, found), percent);
}

// A QCoreApplication without a GUI is enough, since icons are compared by path and not drawn.
QTEST_GUILESS_MAIN(TrayLookTest)
#include "tst_traylook.moc"
