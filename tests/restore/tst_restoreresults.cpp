// Retry bookkeeping of a restore and the result window: pure tables, no server. Test (GUI)
// thread.

#include "DownloadStateMonitor.h"
#include "RestoreDetails.h"
#include "TestEnvironment.h"
#include "ui_RestoreDetails.h"

#include <QApplication>
#include <QSignalSpy>
#include <QtTest>

// Feeds failures into a DownloadStateMonitor with a limit of three tries per path and ten failed
// paths, then checks the answers and what RestoreDetails makes of the same table. The monitor
// holds one record per path, so the tests tell repeated failures of one path apart from failures
// of new paths. Each test builds its own monitor, and the dialog tests fill it before the dialog
// is made, because the dialog receives errors() in its constructor.
class RestoreResultsTest : public QObject
{
    Q_OBJECT

private slots:
    void retriesThenGivesUp();
    void errorLimit();
    void placedPathLeaves();
    void details_data();
    void details();
    void detailsToggle();
};

namespace {
DownloadErrorRecord *record(const QString &path, const QString &reason = QStringLiteral("r"))
{
    return new DownloadErrorRecord {path, reason, 0};
}
} // namespace

void RestoreResultsTest::retriesThenGivesUp()
{
    // With three tries, failures one and two of "a" answer Retry and the third answers NextFile.
    // The table keeps a single entry whose count rises to 3 and whose reason is the latest one.
    DownloadStateMonitor monitor(3, 10);
    QCOMPARE(monitor.registerError(record("a", "first")), Retry);
    QCOMPARE(monitor.errors().value("a")->retryCount, 1);
    QCOMPARE(monitor.registerError(record("a", "second")), Retry);
    QCOMPARE(monitor.registerError(record("a", "third")), NextFile);
    QCOMPARE(monitor.errors().size(), 1);
    QCOMPARE(monitor.errors().value("a")->reason, QStringLiteral("third"));
    QCOMPARE(monitor.errors().value("a")->retryCount, 3);
}

void RestoreResultsTest::errorLimit()
{
    DownloadStateMonitor monitor(3, 10);
    QSignalSpy limit(&monitor, &DownloadStateMonitor::errorLimitReached);
    for (int i = 0; i < 9; ++i)
        QCOMPARE(monitor.registerError(record(QString::number(i))), Retry);
    // A second failure of a known path is the tenth failure overall but still only the ninth path,
    // so the limit is not reached. The next new path makes ten and raises the signal once.
    QCOMPARE(monitor.registerError(record("3")), Retry);
    QCOMPARE(monitor.errors().size(), 9);
    QCOMPARE(limit.count(), 0);
    QCOMPARE(monitor.registerError(record("tenth")), LimitReached);
    QCOMPARE(limit.count(), 1);
}

void RestoreResultsTest::placedPathLeaves()
{
    DownloadStateMonitor monitor(3, 10);
    monitor.registerError(record("a"));
    // A path that was placed after an earlier failure must drop out, or the result window would
    // list it as failed.
    monitor.removePath("a");
    QVERIFY(monitor.errors().isEmpty());
}

void RestoreResultsTest::details_data()
{
    QTest::addColumn<int>("failed");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("message");
    QTest::newRow("none") << 0 << "Restore successful" << "Successfully restored selected files.";
    QTest::newRow("one") << 1 << "Restore failed"
                         << "One file failed to restore. It is still selected, you can retry restoring. "
                            "\n\nClick \"Details\" for more information";
    QTest::newRow("two") << 2 << "Restore failed"
                         << "2 files failed to restore. They are still selected, you can retry restoring. "
                            "\n\nClick \"Details\" for more information";
}

void RestoreResultsTest::details()
{
    QFETCH(int, failed);
    QFETCH(QString, title);
    QFETCH(QString, message);
    DownloadStateMonitor monitor(3, 10);
    // Registered in reverse order on purpose: with two failures the window must list a.txt first,
    // sorted by path. Two names are enough, as failed is at most 2.
    const QStringList paths = {"home/b.txt", "home/a.txt"};
    for (int i = 0; i < failed; ++i)
        monitor.registerError(record(paths.at(i), QStringLiteral("reason %1").arg(i)));
    RestoreDetails dialog(monitor.errors());
    QCOMPARE(dialog.windowTitle(), title);
    QCOMPARE(dialog.form()->messageLabel->text(), message);
    QCOMPARE(dialog.size(), QSize(320, 135));
    if (failed == 0) {
        // isHidden() works here although the dialog is never shown; isVisible() would be false for
        // every child.
        QVERIFY(dialog.form()->detailsButton->isHidden());
        QCOMPARE(dialog.form()->okButton->pos(), QPoint(220, 100));
        QVERIFY(dialog.form()->errMsgBrowser->toPlainText().isEmpty());
    } else {
        QCOMPARE(dialog.form()->okButton->pos(), QPoint(140, 100));
        QString expected = QStringLiteral("File: home/b.txt\nReason: reason 0\n");
        if (failed == 2)
            expected = QStringLiteral("File: home/a.txt\nReason: reason 1\n\nFile: home/b.txt\nReason: reason 0\n");
        QCOMPARE(dialog.form()->errMsgBrowser->toPlainText(), expected);
    }
}

void RestoreResultsTest::detailsToggle()
{
    DownloadStateMonitor monitor(3, 10);
    monitor.registerError(record("x"));
    RestoreDetails dialog(monitor.errors());
    // The slot is called directly. Opening adds 160 pixels of height, 135 to 295, and a second
    // call must bring back both size and label.
    dialog.on_detailsButton_clicked();
    QCOMPARE(dialog.size(), QSize(320, 295));
    QCOMPARE(dialog.form()->detailsButton->text(), QStringLiteral("Details <<"));
    dialog.on_detailsButton_clicked();
    QCOMPARE(dialog.size(), QSize(320, 135));
    QCOMPARE(dialog.form()->detailsButton->text(), QStringLiteral("Details >>"));
}

TORVALINE_TEST_MAIN(RestoreResultsTest)
#include "tst_restoreresults.moc"
