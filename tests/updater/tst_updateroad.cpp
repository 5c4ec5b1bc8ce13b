// The whole road of an update: the server offers a package, the engine announces it, the tray
// window prompts and the user installs now, the update thread downloads and unpacks it, the
// engine stops, the real updater starts the new (stub) client or falls back to the old one, and
// the next engine start shows the outcome. Test's main thread; engine and update thread
// workers on their own.

#include "Autostart.h"
#include "DesktopEntry.h"
#include "DownloadApplication.h"
#include "EngineTestSupport.h"
#include "MainWindow.h"
#include "ModalDriver.h"
#include "RecordingTrayIcon.h"
#include "TestPackage.h"
#include "UninstallEntry.h"
#include "UpdateDialog.h"
#include "UpdateThread.h"
#include "UpdaterTestSupport.h"

#include <QApplication>
#include <QPushButton>

using namespace EngineTest;
using namespace UpdaterTest;

namespace {

QByteArray programBytes(const char *path)
{
    QFile file(QString::fromLocal8Bit(path));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestUpdateRoad : public EngineTestCase
{
    Q_OBJECT

private slots:
    void road_data();
    void road();

private:
    QString folder(const QString &name) const { return env->dataDirectory() + QLatin1Char('/') + name; }
};

void TestUpdateRoad::road_data()
{
    QTest::addColumn<bool>("clientRuns");
    QTest::newRow("new client starts") << true;
    QTest::newRow("new client cannot start") << false;
}

void TestUpdateRoad::road()
{
    QFETCH(bool, clientRuns);

    client = signIn(*env, *server, {});
    QVERIFY(client.storage);
    // The running client's own program folder, named as the one this program runs from.
    const QString oldFolder = folder(QFileInfo(QCoreApplication::applicationDirPath()).fileName());
    const QString newFolder = folder(QStringLiteral("Torvaline-2.0-linux"));
    QVERIFY(installProgram(QStringLiteral(STUB_CLIENT), oldFolder, QStringLiteral("Torvaline")));

    // A client that cannot be run: its interpreter is missing.
    QList<PackageEntry> package{{"TorvalineUpdater", programBytes(UPDATER_PROGRAM), true},
                                {"Torvaline", clientRuns ? programBytes(STUB_CLIENT) : QByteArray("#!/nonexistent/sh\n"), true}};
    server->setUpdate(QStringLiteral("2.0"), buildZip(package));

    // The tray window, wired to the engine as the client's start-up wires it; the user installs
    // now while the folder choice page is open.
    createEngine();
    MainWindow window;
    RecordingTrayIcon tray;
    window.setTrayIcon(&tray);
    QList<int> exits;
    window.offer().setApplicationExit([&exits](int code) { exits << code; });
    connect(engine.get(), &MainThread::applicationUpdateAvailable, &window, &MainWindow::applicationUpdateAvailable,
            Qt::QueuedConnection);
    connect(&window, qOverload<BackupStopReason>(&MainWindow::stopBackup), engine.get(), &MainThread::stopBackup,
            Qt::QueuedConnection);
    connect(engine.get(), &MainThread::stopBackupDone, &window, &MainWindow::backupStopped, Qt::QueuedConnection);
    ModalDriver<UpdateDialog> prompts;
    prompts.then([](UpdateDialog *dialog) {
        dialog->findChild<QPushButton *>(QStringLiteral("installUpdateButton"))->click();
    });
    window.show();
    engine->start();

    QTRY_VERIFY_WITH_TIMEOUT(!exits.isEmpty(), 60000);
    QCOMPARE(exits, QList<int>{0});
    QCOMPARE(prompts.windowsSeen(), 1);
    QVERIFY(window.isHidden());
    // A later announcement may already have released the finished thread.
    QTRY_VERIFY_WITH_TIMEOUT(!window.offer().thread() || window.offer().thread()->isFinished(), 10000);
    QStringList shownBalloons;
    for (const RecordingTrayIcon::Balloon &balloon : tray.balloons)
        shownBalloons << balloon.message;
    QCOMPARE(shownBalloons, QStringList({"Application update available !",
                                         "Update is downloading...\nYou will be notified when it will be ready."}));
    QCOMPARE(events->stopsDone, 1);
    QVERIFY(client.storage->getBackupOnStartup());
    QVERIFY(QFileInfo::exists(newFolder + QStringLiteral("/Torvaline-2.0-linux.zip")));
    shutDown(engine.get());

    const QString oldClient = oldFolder + QStringLiteral("/Torvaline");
    const QString newClient = newFolder + QStringLiteral("/Torvaline");
    QString expectedBalloon;
    if (clientRuns) {
        QTRY_COMPARE_WITH_TIMEOUT(stubStarts(newFolder), QStringList{startedLine(newFolder)}, 30000);
        // Registration follows the start: the uninstall entry is its last step.
        QTRY_COMPARE_WITH_TIMEOUT(UninstallEntry::value(QStringLiteral("InstallLocation")).toString(), newClient,
                                  30000);
        QCOMPARE(Autostart::program(), newClient);
        QCOMPARE(DesktopEntry::execArguments(DownloadApplication::startMenuFolder() + QStringLiteral("/Torvaline.desktop")),
                 QStringList{newClient});
        QCOMPARE(stubStarts(oldFolder), QStringList());
        expectedBalloon = QStringLiteral("Torvaline successfully updated.");
    } else {
        QTRY_COMPARE_WITH_TIMEOUT(stubStarts(oldFolder), QStringList{startedLine(oldFolder)}, 30000);
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        expectedBalloon = QStringLiteral("Torvaline update has failed to install!");
    }

    // The next start of the client shows how it went.
    startEngine();
    QTRY_VERIFY_WITH_TIMEOUT(!events->shownBalloons.isEmpty(), 30000);
    const Balloon shown = events->shownBalloons.first();
    QCOMPARE(shown.text, expectedBalloon);
    QCOMPARE(shown.icon, clientRuns ? QSystemTrayIcon::Information : QSystemTrayIcon::Critical);
    QCOMPARE(client.storage->takeAppUpdateStatus(), int(APP_UPDATE_NONE));
}

TORVALINE_TEST_MAIN(TestUpdateRoad)
#include "tst_updateroad.moc"
