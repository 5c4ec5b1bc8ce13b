// The tray window and the message dialog hub against the real backup engine and the in-process
// development server: the tray's looks through a backup run and a stop, and the reaction to an
// advertisement reaching the server with the next status request.
#include "EngineTestSupport.h"
#include "MainWindow.h"
#include "MessageDialog.h"
#include "ModalDriver.h"
#include "RecordingTrayIcon.h"
#include "UrlCatcher.h"
#include "ui_MessageDialog.h"

#include <QAction>
#include <QApplication>
#include <QDeadlineTimer>
#include <QPushButton>
#include <QtTest>

#include <atomic>

using namespace EngineTest;

namespace {

QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

} // namespace

class TestTrayEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void backupRunAnimatesThenShowsOk();
    void stopShowsStoppingLook();
    void stopWhileFinishedRunClosesEndsTheWait();
    void advertisementReactionReachesServer_data();
    void advertisementReactionReachesServer();
    void hungServerShowsOfflineThenOk_data();
    void hungServerShowsOfflineThenOk();

private:
    // A signed-in client whose next backup is a day away.
    void signInIdle(const QStringList &folders);
    // The engine (its folder scans held until released), the window with the recording tray and
    // the hub, connected as the client's start-up connects them.
    void startClient(const EngineTiming &timing = fastTiming());

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    SignedInClient client;
    std::unique_ptr<RecordingTrayIcon> tray;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<MessageDialog> hub;
    std::unique_ptr<MainThread> engine;
    std::unique_ptr<StateRecorder> recorder;
    std::atomic<bool> holdScan{false};
};

void TestTrayEngine::initTestCase()
{
    registerEngineMetaTypes();
}

void TestTrayEngine::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    holdScan = false;
}

void TestTrayEngine::cleanup()
{
    holdScan = false;
    shutDown(engine.get());
    recorder.reset();
    engine.reset();
    hub.reset();
    window.reset();
    tray.reset();
    client = SignedInClient();
    server.reset();
    env.reset();
}

void TestTrayEngine::signInIdle(const QStringList &folders)
{
    client = signIn(*env, *server, folders);
    QVERIFY(client.account.ok);
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(client.storage->storeLastBackupTime(now.addDays(-1)));
    QVERIFY(client.storage->storeNextBackupTime(now.addDays(1)));
}

void TestTrayEngine::startClient(const EngineTiming &timing)
{
    engine = std::make_unique<MainThread>(timing);
    EngineProbes probes;
    probes.scanStarting = [this] {
        QDeadlineTimer deadline(120000);
        while (holdScan && !deadline.hasExpired())
            QThread::msleep(5);
    };
    engine->setProbes(probes);
    recorder = std::make_unique<StateRecorder>(engine.get(), client.storage);
    tray = std::make_unique<RecordingTrayIcon>();
    window = std::make_unique<MainWindow>();
    hub = std::make_unique<MessageDialog>();
    window->setTrayIcon(tray.get());

    MainThread *e = engine.get();
    MainWindow *w = window.get();
    MessageDialog *h = hub.get();
    QVERIFY(connect(e, &MainThread::showAdvertisement, h, &MessageDialog::showAdvertisement));
    QVERIFY(connect(h, &MessageDialog::reactionOnAdvertisement, e, &MainThread::reactionOnAdvertisement));
    QVERIFY(connect(w, &MainWindow::showMessageDialog, h, &MessageDialog::showMessageDialog));
    QVERIFY(connect(e, &MainThread::broadcastStatusResult, w, &MainWindow::setLastResultStatus));
    QVERIFY(connect(e, &MainThread::showSystrayMessage, w, &MainWindow::showMessageInSystray, Qt::QueuedConnection));
    QVERIFY(connect(w, qOverload<BackupStopReason>(&MainWindow::stopBackup), e, &MainThread::stopBackup,
                    Qt::QueuedConnection));
    QVERIFY(connect(w, &MainWindow::forceBackupStart, e, &MainThread::forceBackupStart, Qt::QueuedConnection));
    QVERIFY(connect(e, &MainThread::stateChanged, w, &MainWindow::stateChanged, Qt::QueuedConnection));
    QVERIFY(connect(e, &MainThread::updateFilesFoundAndUploadedCount, w,
                    &MainWindow::updateFilesFoundAndUploadedCount, Qt::QueuedConnection));
    QVERIFY(connect(w, &MainWindow::forceCheckStatus, e, &MainThread::forceCheckStatus, Qt::QueuedConnection));
    engine->start();
}

void TestTrayEngine::backupRunAnimatesThenShowsOk()
{
    const QString root = env->makeDir("backup");
    QVERIFY(writeOldFile(root + "/a.txt", pattern(5000, 1)));
    QVERIFY(writeOldFile(root + "/b.bin", pattern(70000, 2)));
    signInIdle({root});
    holdScan = true;
    startClient();

    // Signed in with folders, no run due and no finished run yet: the retry entry starts one.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_PROBLEM, 30000);
    entry(window->menu(), "Last backup failed - retry")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_BACKING_UP, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(tray->icons.contains(":/tray-workingA") && tray->icons.contains(":/tray-workingB"), 30000);
    QCOMPARE(window->menu()->actions().at(0)->text(), QStringLiteral("Backup in progress - stop"));
    holdScan = false;

    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_OK, 120000);
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-ok"));
    QVERIFY(!window->isAnimating());
    QVERIFY(server->file(toServerPath(root + "/b.bin")).latest());
    QVERIFY(window->menu()->actions().at(0)->text().startsWith("Last backup "));
    QVERIFY(window->menu()->actions().at(1)->text().startsWith("Next backup in "));
}

void TestTrayEngine::stopShowsStoppingLook()
{
    const QString root = env->makeDir("backup");
    QVERIFY(writeOldFile(root + "/a.txt", pattern(5000, 3)));
    signInIdle({root});
    holdScan = true;
    startClient();

    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_PROBLEM, 30000);
    entry(window->menu(), "Last backup failed - retry")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_BACKING_UP, 30000);

    entry(window->menu(), "Backup in progress - stop")->trigger();
    QCOMPARE(window->currentVisualState(), VISUAL_STOPPING);
    QCOMPARE(window->menu()->actions().at(0)->text(), QStringLiteral("Stopping backup..."));
    QVERIFY(!window->menu()->actions().at(0)->isEnabled());
    // The stop may reach a run that has not begun its scan, which passes the stopping state at once.
    QTRY_VERIFY_WITH_TIMEOUT(recorder->saw(STATE_STOPPING), 30000);
    holdScan = false;

    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_PROBLEM, 60000);
    QCOMPARE(window->menu()->actions().at(0)->text(), QStringLiteral("Last backup interrupted - retry"));
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-problem"));
    QVERIFY(!window->isAnimating());
}

void TestTrayEngine::stopWhileFinishedRunClosesEndsTheWait()
{
    const QString root = env->makeDir("backup");
    QVERIFY(writeOldFile(root + "/a.txt", pattern(5000, 4)));
    signInIdle({root});
    // The run ends by itself; its "backup/close" is never answered.
    server->setFault("backup/close", Fault::hangForever());
    holdScan = true;
    startClient();

    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_PROBLEM, 30000);
    entry(window->menu(), "Last backup failed - retry")->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_BACKING_UP, 30000);
    holdScan = false;
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount("backup/close") >= 1, 60000);
    QCOMPARE(engine->backupState(), STATE_FINISHED);
    // The finished run keeps the look of a backup in progress while it is reported.
    QCOMPARE(window->currentVisualState(), VISUAL_BACKING_UP);

    // The stop the menu offers meanwhile ends the wait: the run is reported at once.
    QAction *stop = entry(window->menu(), "Backup in progress - stop");
    QVERIFY(stop);
    QVERIFY(stop->isEnabled());
    stop->trigger();
    QCOMPARE(window->currentVisualState(), VISUAL_STOPPING);
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 5000);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_OK, 10000);
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-ok"));
    QVERIFY(!window->isAnimating());
    QVERIFY(server->file(toServerPath(root + "/a.txt")).latest());
    QCOMPARE(server->requestCount("backup/close"), 1);
}

void TestTrayEngine::advertisementReactionReachesServer_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("reaction");

    QTest::newRow("close button") << "close button" << int(ADVERT_CLOSED);
    QTest::newRow("escape") << "escape" << int(ADVERT_CLOSED);
    QTest::newRow("window closed") << "window closed" << int(ADVERT_CLOSED);
    QTest::newRow("link") << "link" << int(ADVERT_SEEN);
    QTest::newRow("a message meanwhile") << "message meanwhile" << int(ADVERT_CLOSED);
}

void TestTrayEngine::advertisementReactionReachesServer()
{
    QFETCH(QString, how);
    QFETCH(int, reaction);
    UrlCatcher urls;
    signInIdle({env->makeDir("backup")});
    const QString html = "<p>More space: <a href=\"https://www.torvaline.test/offer\">see the offer</a></p>";
    server->addAdvert(12, html);

    ModalDriver<MessageDialog> driver;
    QString shown;
    driver.then([&](MessageDialog *advert) {
        shown = advert->form()->messageLabel->text();
        if (how == "close button")
            advert->form()->buttonBox->button(QDialogButtonBox::Close)->click();
        else if (how == "escape")
            QTest::keyClick(advert, Qt::Key_Escape);
        else if (how == "window closed")
            advert->close();
        else if (how == "link")
            emit advert->form()->messageLabel->linkActivated("https://www.torvaline.test/offer");
        else
            QMetaObject::invokeMethod(window.get(), [this] { emit window->showMessageDialog(ServerReplyError(503)); },
                                      Qt::QueuedConnection);
    });
    if (how == "message meanwhile")
        driver.then([](MessageDialog *message) { message->reject(); });
    startClient();
    QSignalSpy reactions(hub.get(), &MessageDialog::reactionOnAdvertisement);

    QTRY_VERIFY_WITH_TIMEOUT(driver.done() && !hub->isAdvertShown() && !hub->isMessageShown(), 60000);
    QCOMPARE(shown, html);
    QCOMPARE(reactions.size(), 1);
    QCOMPARE(int(reactions.at(0).at(0).value<AdvertState>()), reaction);
    QCOMPARE(urls.opened.size(), how == "link" ? 1 : 0);

    // The next status request carries it.
    QMetaObject::invokeMethod(window.get(), "forceCheckStatusSlot");
    QTRY_VERIFY_WITH_TIMEOUT(!server->advertReactions().isEmpty(), 30000);
    const QList<AdvertReaction> reported = server->advertReactions();
    QCOMPARE(reported.size(), 1);
    QCOMPARE(reported.at(0).id, 12);
    QCOMPARE(reported.at(0).status, reaction);
}

void TestTrayEngine::hungServerShowsOfflineThenOk_data()
{
    QTest::addColumn<bool>("statusWaiting"); // the engine's own status request waits on the server too
    QTest::newRow("idle") << false;
    QTest::newRow("status request waiting") << true;
}

void TestTrayEngine::hungServerShowsOfflineThenOk()
{
    QFETCH(bool, statusWaiting);
    signInIdle({env->makeDir("backup")});
    QVERIFY(client.storage->storeLastBackupStatus(LAST_BACKUP_OK));
    // The client's own heartbeat intervals and limits: the window's two-second refresh is not
    // scaled, so smaller ones would leave the look too little room on a busy machine.
    const EngineTiming production;
    EngineTiming timing = fastTiming();
    timing.heartbeatOnlineMs = production.heartbeatOnlineMs;
    timing.heartbeatOfflineMs = production.heartbeatOfflineMs;
    timing.heartbeatLimitMs = production.heartbeatLimitMs;
    startClient(timing);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_OK, 30000);

    // From now on connections are taken and never answered.
    server->stopAnswering(true);
    if (statusWaiting) {
        QMetaObject::invokeMethod(window.get(), "forceCheckStatusSlot");
        QTRY_VERIFY(server->heldConnections() >= 1);
    }
    // Offline within a minute of the server falling silent.
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_OFFLINE, 60000);
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-offline"));

    // Fine again within 30 seconds of its return: the heartbeat waiting on a connection the
    // silent server took runs to its 25-s limit, the next one is answered.
    server->stopAnswering(false);
    QTRY_COMPARE_WITH_TIMEOUT(window->currentVisualState(), VISUAL_OK, 30000);
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-ok"));
}

TORVALINE_TEST_MAIN(TestTrayEngine)
#include "tst_trayengine.moc"
