// The update thread against the development server: the package check, download into a new
// program folder, the stop request, the updater start with its fall-backs, and the thread's
// end in every case. Runs on the test's main thread; the thread's worker on its own.

#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "EngineTypes.h"
#include "RecordingProcessLauncher.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "TestPackage.h"
#include "UpdateThread.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <memory>

Q_DECLARE_METATYPE(QSystemTrayIcon::MessageIcon)

class TestUpdateThread : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerEngineMetaTypes(); }
    void init()
    {
        env = std::make_unique<TestEnvironment>();
        server = std::make_unique<DevServerFixture>();
        QVERIFY(server->isRunning());
        launcher = std::make_unique<RecordingProcessLauncher>();
    }
    void cleanup()
    {
        launcher.reset();
        server.reset();
        env.reset();
    }

    void acceptableUpdate_data();
    void acceptableUpdate();
    void downloadsAndHandsOver();
    void updaterRefused_data();
    void updaterRefused();
    void noUpdaterInPackage();
    void checkFails();
    void packageRefused();
    void downloadFails();
    void releasedWhileWaiting();
    void releasedWhileServerHangs();

private:
    // Starts a thread on the offered package and waits for its stop request; the thread goes
    // on running, so its stop requests are received queued on the test's thread.
    void startAndWaitForStop(UpdateThread &thread);
    QString newFolder() const { return env->dataDirectory() + QStringLiteral("/Torvaline-2.0-linux"); }
    void offer(const QList<PackageEntry> &entries, const QString &fileName = QString())
    {
        server->setUpdate(QStringLiteral("2.0"), buildZip(entries), fileName);
    }
    QStringList messages() const { return env->messageTexts(); }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<RecordingProcessLauncher> launcher;
};

void TestUpdateThread::acceptableUpdate_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("location");
    QTest::addColumn<bool>("accepted");

    QTest::newRow("named after its folder") << "2.0" << "https://h/download/Torvaline-2.0-linux.zip" << true;
    QTest::newRow("three parts") << "2.0.17" << "https://h:8443/d/Torvaline-2.0.17-linux.zip?x=1" << true;
    QTest::newRow("blank in version") << "2.0 -x" << "https://h/Torvaline-2.0 -x-linux.zip" << false;
    QTest::newRow("empty version") << "" << "https://h/Torvaline--linux.zip" << false;
    QTest::newRow("path in version") << "../2" << "https://h/Torvaline-../2-linux.zip" << false;
    QTest::newRow("plain http") << "2.0" << "http://h/Torvaline-2.0-linux.zip" << false;
    QTest::newRow("other file name") << "2.0" << "https://h/other.zip" << false;
    QTest::newRow("other version's file") << "2.0" << "https://h/Torvaline-1.9-linux.zip" << false;
    QTest::newRow("other platform") << "2.0" << "https://h/Torvaline-2.0-windows.zip" << false;
    QTest::newRow("only an extension") << "2.0" << "https://h/.zip" << false;
    QTest::newRow("ends in /") << "2.0" << "https://h/Torvaline-2.0-linux.zip/" << false;
}

void TestUpdateThread::acceptableUpdate()
{
    QFETCH(QString, version);
    QFETCH(QString, location);
    QFETCH(bool, accepted);
    QCOMPARE(DownloadApplication::isAcceptablePackage(version, QUrl(location)), accepted);
    if (accepted)
        QCOMPARE(DownloadApplication::programFolderName(version) + QStringLiteral(".zip"),
                 QFileInfo(QUrl(location).path()).fileName());
}

void TestUpdateThread::startAndWaitForStop(UpdateThread &thread)
{
    QList<BackupStopReason> stops;
    QObject receiver;
    connect(&thread, &UpdateThread::stopBackup, &receiver,
            [&stops](BackupStopReason reason) { stops.append(reason); }, Qt::QueuedConnection);
    thread.start();
    QTRY_COMPARE_WITH_TIMEOUT(stops.size(), 1, 60000);
    QCOMPARE(stops.first(), STOP_UPDATE);
    QVERIFY(thread.isRunning());
}

void TestUpdateThread::downloadsAndHandsOver()
{
    offer({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}});
    UpdateThread thread;
    QList<int> exits;
    thread.setApplicationExit([&exits](int code) { exits << code; });
    QSignalSpy balloons(&thread, &UpdateThread::showMessageInSystray);
    startAndWaitForStop(thread);

    QVERIFY(QFileInfo(newFolder() + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(QFileInfo::exists(newFolder() + QStringLiteral("/Torvaline-2.0-linux.zip")));
    QCOMPARE(server->lastRequest(QStringLiteral("update")).method, QByteArray("GET"));
    QVERIFY(server->lastRequest(QStringLiteral("update")).header("User-Agent").startsWith("TorvalineClient/"));

    launcher->scriptShellResult(ProcessLauncher::ShellStarted);
    thread.onBackupStopped();
    QVERIFY(thread.wait(10000));
    QCOMPARE(exits, QList<int>{0});
    QCOMPARE(balloons.size(), 0);
    QCOMPARE(launcher->starts().size(), 1);
    const RecordingProcessLauncher::Start start = launcher->starts().first();
    QCOMPARE(start.verb, QStringLiteral("open"));
    QCOMPARE(start.program, newFolder() + QStringLiteral("/TorvalineUpdater"));
    QCOMPARE(start.arguments,
             QStringList({QFileInfo(QCoreApplication::applicationDirPath()).fileName(), "Torvaline-2.0-linux"}));
    QCOMPARE(messages(), QStringList({"Downloading new update. ", "New version ' \"2.0\" ' downloaded. ",
                                      "Update result:  42 ", "Stopping Application. ", "Stopping Updater. "}));
}

void TestUpdateThread::updaterRefused_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<QStringList>("verbs");
    QTest::addColumn<QStringList>("lines");

    QTest::newRow("access denied, then raised rights refused")
        << 5 << QStringList{"open", "runas"} << QStringList{"Update result:  5 ", "Update result sec:  5 "};
    QTest::newRow("file not found") << 2 << QStringList{"open"} << QStringList{"Update result:  2 "};
    QTest::newRow("limit") << 32 << QStringList{"open"} << QStringList{"Update result:  32 "};
}

void TestUpdateThread::updaterRefused()
{
    QFETCH(int, first);
    QFETCH(QStringList, verbs);
    QFETCH(QStringList, lines);

    offer({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}});
    UpdateThread thread;
    QList<int> exits;
    thread.setApplicationExit([&exits](int code) { exits << code; });
    QSignalSpy balloons(&thread, &UpdateThread::showMessageInSystray);
    startAndWaitForStop(thread);
    env->clearMessages();

    launcher->scriptShellResult(first);
    launcher->scriptShellResult(ProcessLauncher::ShellAccessDenied);
    thread.onBackupStopped();
    QVERIFY(thread.wait(10000));
    QVERIFY(exits.isEmpty());
    QStringList seenVerbs;
    for (const auto &start : launcher->starts()) {
        seenVerbs << start.verb;
        QCOMPARE(start.arguments.size(), 2);
    }
    QCOMPARE(seenVerbs, verbs);
    QCOMPARE(balloons.size(), 1);
    QCOMPARE(balloons.first().at(0).toString(), QStringLiteral("Failed to apply update"));
    QCOMPARE(balloons.first().at(1).value<QSystemTrayIcon::MessageIcon>(), QSystemTrayIcon::Information);
    QCOMPARE(balloons.first().at(2).value<TrayMessageAction>(), ACTION_NONE);
    lines << QStringLiteral("TorvalineUpdater doesn't work this time :( path:  \"%1\" ").arg(newFolder())
          << QStringLiteral("Stopping Updater. ");
    QCOMPARE(messages(), lines);
}

void TestUpdateThread::noUpdaterInPackage()
{
    offer({{"Torvaline", "client", true}});
    UpdateThread thread;
    QSignalSpy balloons(&thread, &UpdateThread::showMessageInSystray);
    startAndWaitForStop(thread);
    env->clearMessages();

    thread.onBackupStopped();
    QVERIFY(thread.wait(10000));
    QCOMPARE(launcher->starts().size(), 0);
    QCOMPARE(balloons.size(), 0);
    QCOMPARE(messages(), QStringList({"Updater doesn't exist. ", "Stopping Updater. "}));
    QCOMPARE(env->messages().first().type, QtCriticalMsg);
}

void TestUpdateThread::checkFails()
{
    // No package offered: the server answers 404.
    UpdateThread thread;
    QSignalSpy stops(&thread, &UpdateThread::stopBackup);
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCOMPARE(stops.size(), 0);
    QCOMPARE(messages().last(), QStringLiteral("Response error. "));
    QCOMPARE(env->messages().last().type, QtCriticalMsg);
}

void TestUpdateThread::packageRefused()
{
    // A package not named after the announced version's folder is not fetched at all.
    offer({{"TorvalineUpdater", "u", true}}, QStringLiteral("other.zip"));
    UpdateThread thread;
    QSignalSpy stops(&thread, &UpdateThread::stopBackup);
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCOMPARE(stops.size(), 0);
    QCOMPARE(server->requestCount(QStringLiteral("download/other.zip")), 0);
    QCOMPARE(QDir(env->dataDirectory()).entryList(QDir::Dirs | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(messages().size(), 1);
    QVERIFY(messages().first().startsWith(QStringLiteral("Update package refused: \"2.0\" \"https://127.0.0.1:")));
}

void TestUpdateThread::downloadFails()
{
    server->setUpdate(QStringLiteral("2.0"), "not an archive");
    UpdateThread thread;
    QSignalSpy stops(&thread, &UpdateThread::stopBackup);
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCOMPARE(stops.size(), 0);
    QVERIFY(env->logged(QStringLiteral("Unpacking failed"), QtCriticalMsg));
    QCOMPARE(messages().last(), QStringLiteral("Problem with download. "));
    QVERIFY(!QFileInfo::exists(newFolder() + QStringLiteral("/Torvaline-2.0-linux.zip")));
}

void TestUpdateThread::releasedWhileWaiting()
{
    offer({{"TorvalineUpdater", "u", true}});
    auto thread = std::make_unique<UpdateThread>();
    startAndWaitForStop(*thread);
    thread.reset();
    QCOMPARE(launcher->starts().size(), 0);
}

void TestUpdateThread::releasedWhileServerHangs()
{
    offer({{"TorvalineUpdater", "u", true}});
    server->stopAnswering(true);
    auto thread = std::make_unique<UpdateThread>();
    thread->start();
    QTRY_VERIFY_WITH_TIMEOUT(server->heldConnections() > 0, 20000);
    thread.reset();
    server->stopAnswering(false);
    QCOMPARE(launcher->starts().size(), 0);
}

TORVALINE_TEST_MAIN(TestUpdateThread)
#include "tst_updatethread.moc"
