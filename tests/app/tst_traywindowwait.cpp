// The tray and the windows' close while the restore window's listing or the login waits on a
// server that never answers or trickles its reply: the client program as a child on the
// test's Xvfb display with a tray host (trayer), clicked and closed through the X server.
// Test thread.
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

namespace {

const QString kEmail = QStringLiteral("ann@example.com");

// A reply of many bytes, paced a little above the rate at which a JSON reply's time grows.
Fault trickledReply()
{
    QByteArray body = "[";
    body += QByteArray("0,").repeated(4 * 1024 * 1024);
    body += "0]";
    Fault fault = Fault::pace(17 * 1024);
    fault.status = 200;
    fault.body = body;
    return fault;
}

} // namespace

class TrayWindowWaitTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void trayAndCloseWhileWindowWaits_data();
    void trayAndCloseWhileWindowWaits();

private:
    QStringList recorded() const;
    // The number in the first recorded line of the form "<prefix><number> ms"; -1 when none.
    int recordedMs(const QString &prefix) const;

    QProcess trayer;
    QString recordPath;
};

void TrayWindowWaitTest::initTestCase()
{
    QVERIFY2(startTrayHost(trayer), "the tray host trayer did not start");
}

void TrayWindowWaitTest::cleanupTestCase()
{
    stopTrayHost(trayer);
}

QStringList TrayWindowWaitTest::recorded() const
{
    return recordedLines(recordPath);
}

int TrayWindowWaitTest::recordedMs(const QString &prefix) const
{
    const QRegularExpression line(QLatin1Char('^') + QRegularExpression::escape(prefix) + QStringLiteral("(\\d+) ms$"));
    const QString found = recorded().filter(line).value(0);
    return found.isEmpty() ? -1 : line.match(found).captured(1).toInt();
}

void TrayWindowWaitTest::trayAndCloseWhileWindowWaits_data()
{
    QTest::addColumn<bool>("restore");
    QTest::addColumn<bool>("trickle");
    QTest::addColumn<bool>("closeWindow");
    for (const bool restore : {true, false})
        for (const bool trickle : {false, true})
            for (const bool closeWindow : {false, true})
                QTest::addRow("%s, %s, %s", restore ? "restore listing" : "login",
                              trickle ? "trickled" : "never answered", closeWindow ? "window closed" : "tray exit")
                    << restore << trickle << closeWindow;
}

void TrayWindowWaitTest::trayAndCloseWhileWindowWaits()
{
    QFETCH(bool, restore);
    QFETCH(bool, trickle);
    QFETCH(bool, closeWindow);

    auto env = std::make_unique<TestEnvironment>();
    DevServerFixture server;
    QVERIFY(server.isRunning());
    writeServiceConfig(*env, server);
    const AccountSession account = server.createAccount(kEmail, QStringLiteral("secret"));
    if (restore) {
        const QString folder = env->makeDir(QStringLiteral("docs"));
        QVERIFY(QDir().mkpath(env->dataDirectory()));
        SqliteLocalStorage storage;
        QVERIFY(storage.init(env->dataDirectory()));
        QVERIFY(storage.storeSessionId(account.sessionId));
        QVERIFY(storage.storeDataKey(account.dataKey));
        QVERIFY(storage.storeDirectories({folder}));
        // Backed up a day ago, the next backup far off: the engine stays idle.
        const QDateTime now = QDateTime::currentDateTime();
        QVERIFY(storage.storeLastBackupTime(now.addDays(-1)));
        QVERIFY(storage.storeNextBackupTime(now.addDays(1)));
    }
    const QString path = restore ? QStringLiteral("directories") : QStringLiteral("login");
    server.clearRequests();
    server.setFault(path, trickle ? trickledReply() : Fault::hangForever());

    recordPath = env->root() + QStringLiteral("/record.txt");
    const QString go = env->root() + QStringLiteral("/go");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), restore ? QStringLiteral("restore-wait") : QStringLiteral("login-wait"));
    extra.insert(QStringLiteral("TORVALINE_TEST_ACTION"), closeWindow ? QStringLiteral("close") : QStringLiteral("exit"));
    extra.insert(QStringLiteral("TORVALINE_TEST_EMAIL"), kEmail);
    extra.insert(QStringLiteral("TORVALINE_TEST_GO"), go);
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));

    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("window waiting")), 90000);
    QVERIFY(server.waitForRequests(1, path, 30000));
    QFile(go).open(QIODevice::WriteOnly);

    if (!closeWindow) {
        QTRY_VERIFY_WITH_TIMEOUT(recordedMs(QStringLiteral("menu shown after ")) >= 0, 60000);
        const int shownAfterMs = recordedMs(QStringLiteral("menu shown after "));
        qInfo("tray menu shown %d ms after the click", shownAfterMs);
        QVERIFY2(shownAfterMs <= 2000, qPrintable(QString::number(shownAfterMs)));
        // The entry that would open a window with requests of its own is greyed meanwhile.
        const QString opening = restore ? QStringLiteral("Restore...") : QStringLiteral("Log in or create account...");
        QVERIFY2(recorded().contains(QStringLiteral("entry %1 disabled").arg(opening)),
                 qPrintable(recorded().join(QLatin1String(" | "))));
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("exit clicked")), 30000);
        QVERIFY2(child->waitForFinished(10000), "the client still runs 10 s after Exit");
        QCOMPARE(child->exitStatus(), QProcess::NormalExit);
        QCOMPARE(child->exitCode(), 0);
        QCOMPARE(recorded().last(), QStringLiteral("log closed"));
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("close sent")), 30000);
        // Generous: the window's own limit is what the child measured.
        QTRY_VERIFY_WITH_TIMEOUT(recordedMs(QStringLiteral("window closed after ")) >= 0, 60000);
        const int closedAfterMs = recordedMs(QStringLiteral("window closed after "));
        qInfo("window closed %d ms after the close", closedAfterMs);
        QVERIFY2(closedAfterMs <= 10000, qPrintable(QString::number(closedAfterMs)));
        // The closed window tried its request no further, and the client runs on.
        QCOMPARE(server.requestCount(path), 1);
        QCOMPARE(child->state(), QProcess::Running);
        child->terminate();
        QVERIFY2(child->waitForFinished(15000), "the client did not end on SIGTERM");
        QCOMPARE(child->exitCode(), 0);
    }
    env.reset();
}

TORVALINE_TEST_GUILESS_MAIN(TrayWindowWaitTest)
#include "tst_traywindowwait.moc"
