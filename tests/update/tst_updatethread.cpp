// The update thread against the development server: the package check, download into a new
// program folder, the stop request, the updater start with its fall-backs, and the thread's
// end in every case. Runs on the test's main thread; the thread's worker on its own.

#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "EngineTypes.h"
#include "RecordingProcessLauncher.h"
#include "ServiceConfig.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "TestPackage.h"
#include "UpdateThread.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Runs an UpdateThread against the local development server and checks the points where it can
// end. The thread asks for the announcement, compares versions, downloads and unpacks the package,
// then emits stopBackup and waits; only onBackupStopped lets it start the updater, whose result
// decides between an application exit and a balloon. Tests set the announced package first, start
// the thread and then judge it by request counts, recorded starts, logged messages and the folders
// in the data location. Each test gets a new environment, server and launcher from init.
Q_DECLARE_METATYPE(QSystemTrayIcon::MessageIcon)
Q_DECLARE_METATYPE(QList<PackageEntry>)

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
        // No test passes the launcher to a thread, yet updater starts are recorded in it, so it
        // has to exist before onBackupStopped is called.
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
    void newerVersion_data();
    void newerVersion();
    void downloadsAndHandsOver();
    void earlierDownloadReplaced();
    void swapLeftoversRemoved();
    void earlierDownloadKeptOnFailure_data();
    void earlierDownloadKeptOnFailure();
    void updaterRefused_data();
    void updaterRefused();
    void incompletePackage_data();
    void incompletePackage();
    void runningVersionRefused_data();
    void runningVersionRefused();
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
    // A package holding both programs.
    void offerComplete() { offer({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}}); }
    QStringList messages() const { return env->messageTexts(); }
    // Runs the thread to its end after one fetch of the package that failed: no stop request.
    void runToFailedDownload(UpdateThread &thread)
    {
        // Connected before the start, so no emission can be missed. The count is read only after
        // wait has returned, when the thread can emit nothing more.
        QSignalSpy stops(&thread, &UpdateThread::stopBackup);
        thread.start();
        QVERIFY(thread.wait(QDeadlineTimer(60000)));
        QCOMPARE(stops.size(), 0);
        QCOMPARE(server->requestCount(QStringLiteral("download/Torvaline-2.0-linux.zip")), 1);
        QCOMPARE(messages().last(), QStringLiteral("Problem with download. "));
    }
    // An earlier attempt's folder of the offered version, with one file.
    void makeEarlierFolder()
    {
        QVERIFY(QDir().mkpath(newFolder()));
        QFile stale(newFolder() + QStringLiteral("/stale"));
        QVERIFY(stale.open(QIODevice::WriteOnly));
        QVERIFY(stale.write("earlier") == 7);
    }
    // What lies in the data folder besides the databases and the log: program folders and
    // any staging folder left behind.
    QStringList dataFolders() const
    {
        // Staging folders begin with a dot, so without QDir::Hidden a forgotten one would go
        // unnoticed. The list comes sorted by name, which the comparisons rely on.
        return QDir(env->dataDirectory()).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot);
    }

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
    // Port and query play no part; only the last path segment has to match the version.
    QTest::newRow("three parts") << "2.0.17" << "https://h:8443/d/Torvaline-2.0.17-linux.zip?x=1" << true;
    // The file name matches the version in this row and the next, so the refusal comes from the
    // version text itself.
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
    // Ties the two helpers together: for 2.0.17 the folder name plus .zip gives
    // Torvaline-2.0.17-linux.zip, the same as the path's file name once the query is dropped.
    if (accepted)
        QCOMPARE(DownloadApplication::programFolderName(version) + QStringLiteral(".zip"),
                 QFileInfo(QUrl(location).path()).fileName());
}

void TestUpdateThread::newerVersion_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("than");
    QTest::addColumn<bool>("newer");

    QTest::newRow("major") << "2.0" << "1.0.1655" << true;
    QTest::newRow("same") << "1.0.1655" << "1.0.1655" << false;
    QTest::newRow("older") << "1.0.1654" << "1.0.1655" << false;
    // Parts compare as numbers: 10000 is above 1655, though as text its second digit 0 would sort
    // below 6.
    QTest::newRow("numbers, not text") << "1.0.10000" << "1.0.1655" << true;
    // The reverse case: 999 is below 1655, while as text the 9 sorts above the 1.
    QTest::newRow("text would say newer") << "1.0.999" << "1.0.1655" << false;
    // A part that one side lacks counts as zero, so 1.0.1655.0 equals 1.0.1655 and 1.0.1655.1 is
    // newer.
    QTest::newRow("trailing zero part") << "1.0.1655.0" << "1.0.1655" << false;
    QTest::newRow("one more part") << "1.0.1655.1" << "1.0.1655" << true;
    QTest::newRow("fewer parts") << "1.1" << "1.0.1655" << true;
    QTest::newRow("leading zeros") << "1.0.01655" << "1.0.1655" << false;
    // The first part overflows a 64-bit integer and still has to rank above 1, so a comparison
    // through toLongLong, which returns 0 on overflow, would fail here.
    QTest::newRow("beyond 64 bits") << "99999999999999999999999.0" << "1.0.1655" << true;
    // An empty or partly non-numeric version counts as not newer, even where its first part, as in
    // 2.x, is higher.
    QTest::newRow("empty") << "" << "1.0.1655" << false;
    QTest::newRow("not numbers") << "2.x" << "1.0.1655" << false;
}

void TestUpdateThread::newerVersion()
{
    QFETCH(QString, version);
    QFETCH(QString, than);
    QFETCH(bool, newer);
    QCOMPARE(DownloadApplication::isNewerVersion(version, than), newer);
}

void TestUpdateThread::startAndWaitForStop(UpdateThread &thread)
{
    QList<BackupStopReason> stops;
    // Lives on the test's thread, so the queued slot runs in the event loop that the QTRY macro
    // turns, and stops is touched by one thread only. Declared after stops, it is destroyed first,
    // which ends the connection before the list goes; the UpdateThread outlives this call.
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
    offerComplete();
    UpdateThread thread;
    QList<int> exits;
    // Records the exit code, so that a successful hand-over does not end the test program.
    thread.setApplicationExit([&exits](int code) { exits << code; });
    QSignalSpy balloons(&thread, &UpdateThread::showMessageInSystray);
    startAndWaitForStop(thread);

    QVERIFY(QFileInfo(newFolder() + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(QFileInfo::exists(newFolder() + QStringLiteral("/Torvaline-2.0-linux.zip")));
    QCOMPARE(server->lastRequest(QStringLiteral("update")).method, QByteArray("GET"));
    QVERIFY(server->lastRequest(QStringLiteral("update")).header("User-Agent").startsWith("TorvalineClient/"));

    // Scripted before the stop report, because the report is what leads to the updater's start.
    // The result shows up again as 42 in the expected messages.
    launcher->scriptShellResult(ProcessLauncher::ShellStarted);
    thread.onBackupStopped();
    QVERIFY(thread.wait(10000));
    // A second stop report starts nothing more.
    thread.onBackupStopped();
    QCOMPARE(exits, QList<int>{0});
    QCOMPARE(balloons.size(), 0);
    QCOMPARE(launcher->starts().size(), 1);
    const RecordingProcessLauncher::Start start = launcher->starts().first();
    QCOMPARE(start.verb, QStringLiteral("open"));
    QCOMPARE(start.program, newFolder() + QStringLiteral("/TorvalineUpdater"));
    // The updater gets folder names, not paths: first the folder the running program sits in, then
    // the new one.
    QCOMPARE(start.arguments,
             QStringList({QFileInfo(QCoreApplication::applicationDirPath()).fileName(), "Torvaline-2.0-linux"}));
    QCOMPARE(messages(), QStringList({"Downloading new update. ", "New version ' \"2.0\" ' downloaded. ",
                                      "Update result:  42 ", "Stopping Application. ", "Stopping Updater. "}));
}

void TestUpdateThread::earlierDownloadReplaced()
{
    // A folder of the same version left by an earlier attempt is replaced, not written into.
    makeEarlierFolder();
    offerComplete();
    // The thread is still waiting when the test returns, so its destructor has to end it;
    // releasedWhileWaiting tests just that.
    UpdateThread thread;
    startAndWaitForStop(thread);
    QVERIFY(QFileInfo(newFolder() + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(!QFileInfo::exists(newFolder() + QStringLiteral("/stale")));
    QCOMPARE(dataFolders(), QStringList{QFileInfo(newFolder()).fileName()});
}

void TestUpdateThread::swapLeftoversRemoved()
{
    // What earlier updates and installs cut short left beside their program folders: the
    // folders they were filling and the old ones they had moved aside.
    const QStringList leftovers{".Torvaline-2.0-linux.new", "..Torvaline-2.0-linux.new-Ab12Cd",
                                ".Torvaline-1.9-linux-Qw34Er", "Torvaline-1.9-linux.old", "Torvaline-1.9-linux.old2"};
    for (const QString &name : leftovers) {
        // Each leftover holds a subfolder and a file, so removing it takes a recursive delete; a
        // plain rmdir fails on a folder with content.
        QVERIFY(QDir().mkpath(env->dataDirectory() + QLatin1Char('/') + name + QStringLiteral("/lib")));
        QFile file(env->dataDirectory() + QLatin1Char('/') + name + QStringLiteral("/Torvaline"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    // An ordinary program folder of another version, which the clean-up must not mistake for a
    // leftover despite the common start of the name.
    QVERIFY(QDir().mkpath(env->dataDirectory() + QStringLiteral("/Torvaline-1.9-linux")));
    offerComplete();
    UpdateThread thread;
    startAndWaitForStop(thread);
    QVERIFY(QFileInfo(newFolder() + QStringLiteral("/Torvaline")).isExecutable());
    QCOMPARE(dataFolders(), QStringList({"Torvaline-1.9-linux", "Torvaline-2.0-linux"}));
}

void TestUpdateThread::earlierDownloadKeptOnFailure_data()
{
    QTest::addColumn<QByteArray>("package");
    QTest::addColumn<int>("flipAt");
    QTest::addColumn<QString>("line");

    const QByteArray complete = buildZip({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}});
    QByteArray flipped = complete;
    // Byte 40 is inverted just as the server's fault does it on the way, for instance 0x41 to
    // 0xBE, so the hash of this copy is the received one in the expected line.
    flipped[40] = char(~flipped.at(40));
    QTest::newRow("hash differs") << complete << 40
                                  << QStringLiteral("Package SHA-1 differs from the announced one; announced, "
                                                    "received: \"%1\" \"%2\" ")
                                         .arg(sha1Hex(complete), sha1Hex(flipped));
    QTest::newRow("not an archive") << QByteArray("not an archive") << -1 << QStringLiteral("Unpacking failed ");
    // The %1 is left for the folder, which the test fills in: Qt Test calls the data function
    // before init, when env does not exist yet.
    QTest::newRow("no updater") << buildZip({{"Torvaline", "client", true}}) << -1
                                << QStringLiteral("Update package lacks the client or the updater: \"%1\" ");
}

void TestUpdateThread::earlierDownloadKeptOnFailure()
{
    // A failed download of the version takes nothing of the folder an earlier attempt left.
    QFETCH(QByteArray, package);
    QFETCH(int, flipAt);
    QFETCH(QString, line);
    makeEarlierFolder();
    server->setUpdate(QStringLiteral("2.0"), package);
    if (flipAt >= 0)
        server->setFault(QStringLiteral("download/Torvaline-2.0-linux.zip"), Fault::flipByte(flipAt));
    UpdateThread thread;
    runToFailedDownload(thread);
    QVERIFY2(messages().contains(QString(line).replace(QStringLiteral("%1"), newFolder())), qPrintable(messages().join('|')));
    QCOMPARE(QDir(newFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{"stale"});
    QCOMPARE(dataFolders(), QStringList{QFileInfo(newFolder()).fileName()});
}

void TestUpdateThread::updaterRefused_data()
{
    QTest::addColumn<int>("first");
    QTest::addColumn<QStringList>("verbs");
    QTest::addColumn<QStringList>("lines");

    // Result 5 is the one row with a second attempt, through the verb runas; 2 and 32 end after
    // open.
    QTest::newRow("access denied, then raised rights refused")
        << 5 << QStringList{"open", "runas"} << QStringList{"Update result:  5 ", "Update result sec:  5 "};
    QTest::newRow("file not found") << 2 << QStringList{"open"} << QStringList{"Update result:  2 "};
    // 32 still counts as a refusal, whereas the 42 of the successful run counts as a start;
    // ShellExecute likewise reports success by values above 32.
    QTest::newRow("limit") << 32 << QStringList{"open"} << QStringList{"Update result:  32 "};
}

void TestUpdateThread::updaterRefused()
{
    QFETCH(int, first);
    QFETCH(QStringList, verbs);
    QFETCH(QStringList, lines);

    offerComplete();
    UpdateThread thread;
    QList<int> exits;
    thread.setApplicationExit([&exits](int code) { exits << code; });
    QSignalSpy balloons(&thread, &UpdateThread::showMessageInSystray);
    startAndWaitForStop(thread);
    // Drops the download's lines, so the comparison at the end begins with the updater's first
    // result.
    env->clearMessages();

    launcher->scriptShellResult(first);
    // Answers the attempt with runas; rows that stop after open leave it unused.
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
    // These two lines close the log in each row, after the result lines from the table.
    lines << QStringLiteral("TorvalineUpdater doesn't work this time :( path:  \"%1\" ").arg(newFolder())
          << QStringLiteral("Stopping Updater. ");
    QCOMPARE(messages(), lines);
}

void TestUpdateThread::incompletePackage_data()
{
    QTest::addColumn<QList<PackageEntry>>("entries");
    QTest::newRow("no updater") << QList<PackageEntry>{{"Torvaline", "client", true}};
    QTest::newRow("no client") << QList<PackageEntry>{{"TorvalineUpdater", "#!/bin/sh\n", true}};
    // Both files are present here; the execute permission alone decides.
    QTest::newRow("client not executable")
        << QList<PackageEntry>{{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", false}};
    QTest::newRow("updater not executable")
        << QList<PackageEntry>{{"TorvalineUpdater", "#!/bin/sh\n", false}, {"Torvaline", "client", true}};
}

void TestUpdateThread::incompletePackage()
{
    // The engine is not stopped for a folder that could not take over.
    QFETCH(QList<PackageEntry>, entries);
    offer(entries);
    UpdateThread thread;
    runToFailedDownload(thread);
    QVERIFY(!QFileInfo::exists(newFolder()));
    QVERIFY(env->logged(QStringLiteral("Update package lacks the client or the updater:"), QtCriticalMsg));
    // The thread never asked for a stop, so this report must not lead to a start.
    thread.onBackupStopped();
    QCOMPARE(launcher->starts().size(), 0);
}

void TestUpdateThread::runningVersionRefused_data()
{
    QTest::addColumn<QString>("version");
    // Equal versions are refused too: the zip would unpack into the very folder the client runs
    // from.
    QTest::newRow("the running version") << ServiceConfig::clientVersion();
    QTest::newRow("an older one") << QStringLiteral("1.0.1000");
}

void TestUpdateThread::runningVersionRefused()
{
    // The running client's own program folder, named after its version.
    QFETCH(QString, version);
    const QString running = env->dataDirectory() + QLatin1Char('/') + DownloadApplication::programFolderName(version);
    const QString client = running + QStringLiteral("/Torvaline");
    QDir().mkpath(running);
    // Exit code 7 marks this script, so the start at the end shows that the old client ran and not
    // the package's file.
    const QByteArray program = "#!/bin/sh\nexit 7\n";
    {
        // Closed at the end of this block, before the permissions and the start: Linux refuses to
        // execute a file still open for writing.
        QFile file(client);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(program);
    }
    QVERIFY(QFile::setPermissions(client, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    server->setUpdate(version, buildZip({{"TorvalineUpdater", "u", true}, {"Torvaline", "other", true}}));

    UpdateThread thread;
    QSignalSpy stops(&thread, &UpdateThread::stopBackup);
    thread.start();
    QVERIFY(thread.wait(QDeadlineTimer(60000)));
    QCOMPARE(stops.size(), 0);
    QCOMPARE(server->requestCount(QStringLiteral("update")), 1);
    // The announcement was read but the zip not requested, so the refusal comes before the
    // download.
    QCOMPARE(server->requestCount(QStringLiteral("download/") + QFileInfo(running).fileName() + QStringLiteral(".zip")), 0);
    QCOMPARE(messages().size(), 1);
    QVERIFY2(messages().first().startsWith(QStringLiteral("Update refused, version not newer than the running one:")),
             qPrintable(messages().first()));
    QFile file(client);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), program);
    // Hidden entries are included, so an archive or staging remains inside the folder would show.
    QCOMPARE(QDir(running).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{"Torvaline"});
    // The client still starts.
    QCOMPARE(QProcess::execute(client, {}), 7);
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
    // A stop report the thread did not ask for starts nothing.
    thread.onBackupStopped();
    QCOMPARE(launcher->starts().size(), 0);
    // The report has to be dropped before the updater is looked for, so this line must not appear
    // either.
    QVERIFY(!env->logged(QStringLiteral("Updater doesn't exist.")));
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
    // The archive must not stay behind under the final folder.
    QVERIFY(!QFileInfo::exists(newFolder() + QStringLiteral("/Torvaline-2.0-linux.zip")));
}

void TestUpdateThread::releasedWhileWaiting()
{
    offerComplete();
    // On the heap, so that reset picks the moment of destruction.
    auto thread = std::make_unique<UpdateThread>();
    startAndWaitForStop(*thread);
    // Qt aborts the program when a QThread is destroyed while running, so the destructor has to
    // wake the waiting thread and join it. Being released is not a stop report: no updater starts.
    thread.reset();
    QCOMPARE(launcher->starts().size(), 0);
}

void TestUpdateThread::releasedWhileServerHangs()
{
    offerComplete();
    server->stopAnswering(true);
    auto thread = std::make_unique<UpdateThread>();
    thread->start();
    // Waits until the server holds a connection; released earlier, the thread might not have
    // reached the network wait this test is about.
    QTRY_VERIFY_WITH_TIMEOUT(server->heldConnections() > 0, 20000);
    thread.reset();
    // Answering resumes only after the release, so the thread cannot have been freed by a late
    // reply.
    server->stopAnswering(false);
    QCOMPARE(launcher->starts().size(), 0);
}

TORVALINE_TEST_MAIN(TestUpdateThread)
#include "tst_updatethread.moc"
