// The tray while the server accepts connections and never answers: the client program as a
// child on the test's Xvfb display with a tray host (trayer); the child clicks its tray icon
// and then "Exit" through the X server, as a user would. Test thread.
#include "AppTestSupport.h"
#include "DevServerFixture.h"
#include "SqliteLocalStorage.h"
#include "TestEnvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

class TrayServerHungTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void trayAnswersWhileServerHangs();

private:
    QStringList recorded() const;

    QProcess trayer;
    std::unique_ptr<TestEnvironment> env;
    QString recordPath;
};

void TrayServerHungTest::initTestCase()
{
    QVERIFY2(startTrayHost(trayer), "the tray host trayer did not start");
}

void TrayServerHungTest::cleanupTestCase()
{
    stopTrayHost(trayer);
}

QStringList TrayServerHungTest::recorded() const
{
    return recordedLines(recordPath);
}

void TrayServerHungTest::trayAnswersWhileServerHangs()
{
    env = std::make_unique<TestEnvironment>();
    DevServerFixture server;
    QVERIFY(server.isRunning());
    writeServiceConfig(*env, server);
    const AccountSession account = server.createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    const QString folder = env->makeDir(QStringLiteral("docs"));
    {
        QFile file(folder + QStringLiteral("/a.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("some text");
    }
    {
        QVERIFY(QDir().mkpath(env->dataDirectory()));
        SqliteLocalStorage storage;
        QVERIFY(storage.init(env->dataDirectory()));
        QVERIFY(storage.storeSessionId(account.sessionId));
        QVERIFY(storage.storeDataKey(account.dataKey));
        QVERIFY(storage.storeDirectories({folder}));
        // Backed up a day ago, the next backup far off: the client stays idle until asked.
        const QDateTime now = QDateTime::currentDateTime();
        QVERIFY(storage.storeLastBackupTime(now.addDays(-1)));
        QVERIFY(storage.storeNextBackupTime(now.addDays(1)));
    }

    recordPath = env->root() + QStringLiteral("/record.txt");
    const QString backup = env->root() + QStringLiteral("/backup");
    const QString go = env->root() + QStringLiteral("/go");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("tray"));
    extra.insert(QStringLiteral("TORVALINE_TEST_BACKUP"), backup);
    extra.insert(QStringLiteral("TORVALINE_TEST_GO"), go);
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("status known")), 60000);

    // From now on connections are taken and never answered. "Backup now": the upload waits
    // for its reply, and so does the next heartbeat (at most 30 s on).
    server.stopAnswering(true);
    QFile(backup).open(QIODevice::WriteOnly);
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("backup asked")), 30000);
    QTRY_VERIFY_WITH_TIMEOUT(server.heldConnections() >= 2, 90000);

    QFile(go).open(QIODevice::WriteOnly);
    const QRegularExpression shown(QStringLiteral("^menu shown after (\\d+) ms$"));
    QString shownLine;
    QTRY_VERIFY_WITH_TIMEOUT(!(shownLine = recorded().filter(shown).value(0)).isEmpty(), 60000);
    const int shownAfterMs = shown.match(shownLine).captured(1).toInt();
    qInfo("tray menu shown %d ms after the click", shownAfterMs);
    QVERIFY2(shownAfterMs <= 2000, qPrintable(shownLine));
    // The server still holds a request unanswered.
    QVERIFY(server.heldConnections() >= 1);

    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("exit clicked")), 30000);
    QVERIFY2(child->waitForFinished(10000), "the client still runs 10 s after Exit");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QCOMPARE(recorded().last(), QStringLiteral("log closed"));
    env.reset();
}

TORVALINE_TEST_GUILESS_MAIN(TrayServerHungTest)
#include "tst_trayserverhung.moc"
