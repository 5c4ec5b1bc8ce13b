// Tests of the UTC file-time helper against real files in a private folder. Test thread only.

#include "FileTimes.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

// Checks that a file's modification time comes back as seconds since the epoch in UTC, whatever
// time zone the process runs in. Each data row names a zone and an instant; the test stamps a real
// file with it, reads it back through the helper and through Qt's local-time route, and expects
// both to agree. A path with no file behind it must give zero.
class TestFileTimes : public QObject
{
    Q_OBJECT

private slots:
    void modificationSeconds_data();
    void modificationSeconds();
    void missingFileGivesZero();
};

void TestFileTimes::modificationSeconds_data()
{
    QTest::addColumn<QByteArray>("timeZone");
    QTest::addColumn<qint64>("seconds");
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    QTest::newRow("an hour ago, UTC") << QByteArray("UTC") << now - 3600;
    QTest::newRow("an hour ago, Berlin") << QByteArray("Europe/Berlin") << now - 3600;
    QTest::newRow("summer 2021, New York") << QByteArray("America/New_York") << qint64(1625000000);
    QTest::newRow("after 2038, Tokyo") << QByteArray("Asia/Tokyo") << qint64(4102444800);
}

void TestFileTimes::modificationSeconds()
{
    QFETCH(QByteArray, timeZone);
    QFETCH(qint64, seconds);
    TestEnvironment env;
    const QByteArray oldZone = qgetenv("TZ");
    qputenv("TZ", timeZone);
    const QString path = env.makeDir(QStringLiteral("files")) + QStringLiteral("/a.txt");
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x");
    // The byte is pushed out before the time is set; left in the buffer, it would be written at
    // close and move the modification time to now.
    QVERIFY(file.flush());
    QVERIFY(file.setFileTime(QDateTime::fromSecsSinceEpoch(seconds, Qt::UTC),
                             QFileDevice::FileModificationTime));
    file.close();

    // The leading :: is needed, since the test method of the same name hides the helper here.
    const qint64 read = ::modificationSeconds(path);
    const qint64 viaLocalTime = QFileInfo(path).lastModified().toSecsSinceEpoch();
    // Restored before the comparisons, because a failing QCOMPARE returns at once.
    qputenv("TZ", oldZone);
    QCOMPARE(read, seconds);
    QCOMPARE(read, viaLocalTime);
}

void TestFileTimes::missingFileGivesZero()
{
    TestEnvironment env;
    QCOMPARE(::modificationSeconds(env.root() + QStringLiteral("/no-such-file")), qint64(0));
}

TORVALINE_TEST_GUILESS_MAIN(TestFileTimes)

#include "tst_filetimes.moc"
