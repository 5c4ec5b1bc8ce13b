// The client's long-lived objects and their connections: what a failed connection logs, the
// meta types, the main window's place, the worker's start and the order of the shutdown; the
// real start-up ending with 1 when a connection fails. GUI thread.

#include "AppTestSupport.h"
#include "ClientTestSupport.h"

#include "EngineTypes.h"
#include "LocalStorage.h"
#include "StorageResults.h"

#include <QGuiApplication>
#include <QMetaType>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>

using namespace ClientTest;

namespace {

// The failure text of each connection, by its number.
const QMap<int, QString> kFailureTexts{
    {1, "Could not connect duplicate instance handling."},
    {2, "Could not connect tray icon activation"},
    {3, "Could not connect login dialog"},
    {4, "Could not connect login dialog"},
    {5, "Could not connect message dialog (advert) for main thread"},
    {6, "Could not connect main thread for message dialog (advert)"},
    {7, "Could not connect message dialog for main window"},
    {8, "Could not connect main window for message dialog"},
    {9, "Could not connect stop backup done signal"},
    {10, "Could not connect system tray message"},
    {11, "Could not connect system tray message"},
    {12, "Could not connect stop backup signal"},
    {13, "Could not connect directory changed signal"},
    {14, "Could not connect application update signal"},
    {15, "Could not connect config save signal"},
    {16, "Could not connect state changed signal"},
    {17, "Could not connect after login signal signal"},
    {18, "Could not connect updateFilesFoundAndUploadedCount signal"},
    {19, "Could not connect force check status signal"},
    {20, "Could not connect exit signal."},
    {21, "Could not connect suspend signal."},
    {22, "Could not connect resume signal."},
};

QStringList criticalTexts(const TestEnvironment &env)
{
    QStringList texts;
    for (const LoggedMessage &m : env.messages())
        if (m.type == QtCriticalMsg)
            texts << m.text;
    return texts;
}

TorvalineApplication *application()
{
    return qobject_cast<TorvalineApplication *>(QCoreApplication::instance());
}

} // namespace

class ClientWiringTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void failedConnectionsAreLoggedOnce_data();
    void failedConnectionsAreLoggedOnce();
    void wiredClientRunsTheEngine();
    void shutdownEndsTheWorkerFirst();
    void failedConnectionEndsTheProgramWithOne();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    QSharedPointer<LocalStorage> storage;
};

void ClientWiringTest::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    QVERIFY(QDir().mkpath(env->dataDirectory()));
    storage = LocalStorage::getInstance();
    QVERIFY(storage->init(env->dataDirectory()));
}

void ClientWiringTest::cleanup()
{
    setFailingConnections({});
    storage.reset();
    server.reset();
    env.reset();
}

void ClientWiringTest::failedConnectionsAreLoggedOnce_data()
{
    QTest::addColumn<QList<int>>("failing");
    QTest::addColumn<QStringList>("logged");
    for (auto it = kFailureTexts.cbegin(); it != kFailureTexts.cend(); ++it)
        QTest::addRow("connection %d", it.key()) << QList<int>{it.key()} << QStringList{it.value()};
    QTest::newRow("both login dialog connections")
        << QList<int>{3, 4} << QStringList{kFailureTexts[3]};
    QTest::newRow("both balloon connections") << QList<int>{10, 11} << QStringList{kFailureTexts[10]};
    // Every later connection is still tried.
    QTest::newRow("first and last") << QList<int>{1, 22} << QStringList{kFailureTexts[1], kFailureTexts[22]};
    QTest::newRow("a pair among others")
        << QList<int>{2, 4, 11, 10, 19} << QStringList{kFailureTexts[2], kFailureTexts[4], kFailureTexts[10],
                                                        kFailureTexts[19]};
}

void ClientWiringTest::failedConnectionsAreLoggedOnce()
{
    QFETCH(QList<int>, failing);
    QFETCH(QStringList, logged);
    setFailingConnections(failing);
    env->clearMessages();
    RunningClient client;
    QVERIFY(!client.start());
    QCOMPARE(criticalTexts(*env), logged);
    // The worker was never started.
    QVERIFY(!client.objects.engine->isRunning());
    QVERIFY(!client.objects.engine->isFinished());
}

void ClientWiringTest::wiredClientRunsTheEngine()
{
    env->clearMessages();
    RunningClient client;
    QVERIFY(client.start());
    QVERIFY(client.objects.engine->isRunning());
    QCOMPARE(criticalTexts(*env), QStringList());

    // The six types that cross threads are known by these names.
    QCOMPARE(QMetaType::fromName("LoginDialogShowReason"), QMetaType::fromType<LoginDialogShowReason>());
    QCOMPARE(QMetaType::fromName("ServerReplyError"), QMetaType::fromType<ServerReplyError>());
    QCOMPARE(QMetaType::fromName("StatusResult"), QMetaType::fromType<StatusResult>());
    QCOMPARE(QMetaType::fromName("QSystemTrayIcon::MessageIcon"), QMetaType::fromType<QSystemTrayIcon::MessageIcon>());
    QCOMPARE(QMetaType::fromName("TrayMessageAction"), QMetaType::fromType<TrayMessageAction>());
    QCOMPARE(QMetaType::fromName("BackupStopReason"), QMetaType::fromType<BackupStopReason>());

    // The main window: the tray icon with its menu, the activation window, the screen's middle.
    MainWindow *window = client.objects.mainWindow.get();
    QCOMPARE(client.trayIcon->contextMenu(), window->menu());
    QCOMPARE(application()->activationWindow(), window);
    const QSize screen = QGuiApplication::primaryScreen()->geometry().size();
    QCOMPARE(window->pos(), QPoint(screen.width() / 2 - window->width() / 2, screen.height() / 2 - window->height() / 2));

    // A later start's message reaches the window at once, and brings it back when minimised.
    window->showMinimized();
    QTRY_VERIFY(window->windowState() & Qt::WindowMinimized);
    emit application()->messageReceived(QStringLiteral("DUPLICATE"));
    QVERIFY(!(window->windowState() & Qt::WindowMinimized));
    window->hide();
    QCOMPARE(client.trayIcon->balloons.size(), 1);
    QCOMPARE(client.trayIcon->balloons.last().message, QStringLiteral("Torvaline is already running."));
    // The engine's status reaches the window at once when sent from the GUI thread.
    StatusResult status;
    status.success = true;
    status.status = 200;
    status.usedSpace = 1234;
    emit client.objects.engine->broadcastStatusResult(status);
    QCOMPARE(window->lastStatus().usedSpace, status.usedSpace);

    // Queued: balloons of the engine and of the login window come later, through the event loop.
    emit client.objects.engine->showSystrayMessage(QStringLiteral("from the engine"), QSystemTrayIcon::Warning,
                                                    ACTION_CHOOSE_FOLDERS);
    emit client.loginWindow()->showSystrayMessage(QStringLiteral("from the login window"),
                                                   QSystemTrayIcon::Information, ACTION_LOGIN);
    QCOMPARE(client.trayIcon->balloons.size(), 1);
    QTRY_COMPARE(client.trayIcon->balloons.size(), 3);
    QCOMPARE(client.trayIcon->balloons.at(1).message, QStringLiteral("from the engine"));
    QCOMPARE(client.trayIcon->balloons.at(2).message, QStringLiteral("from the login window"));
    QCOMPARE(window->pendingTrayMessageAction(), ACTION_LOGIN);

    // The engine's end of a stop reaches the window's relay later.
    QSignalSpy stopped(window, &MainWindow::backupStopped);
    emit client.objects.engine->stopBackupDone();
    QCOMPARE(stopped.count(), 0);
    QTRY_COMPARE(stopped.count(), 1);

    // The main window's login request reaches the login window later, through the event loop.
    LoginDialog *login = client.loginWindow();
    WhenLoginWindowShown shown(login, [] {});
    emit window->userNotLoggedIn(LOGIN_REASON_USER);
    QVERIFY(!login->isShown());
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 30000);
}

void ClientWiringTest::shutdownEndsTheWorkerFirst()
{
    RunningClient client;
    QVERIFY(client.start());
    MainThread *engine = client.objects.engine.get();
    // The worker's own end takes a while: a shutdown that stops waiting before it has emitted
    // finished() returns in between.
    connect(
        engine, &QThread::finished, engine, [] { QThread::msleep(300); }, Qt::DirectConnection);
    QSignalSpy finished(engine, &QThread::finished);
    stopClientObjects(client.objects);
    // Returns only once the worker has ended; the objects are still there.
    QVERIFY(engine->isFinished());
    QCOMPARE(finished.count(), 1);
    QVERIFY(client.objects.loginWindow);
    destroyClientObjects(client.objects);
    QVERIFY(!client.objects.engine);
    QVERIFY(!client.objects.loginWindow);
}

void ClientWiringTest::failedConnectionEndsTheProgramWithOne()
{
    // A stored session: a started worker would check the account's status.
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("pass-word1"));
    QVERIFY(storage->storeSessionId(account.sessionId));
    writeServiceConfig(*env, *server);
    const QString record = env->root() + QStringLiteral("/record.txt");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), record);
    extra.insert(QStringLiteral("TORVALINE_TEST_FAIL_CONNECTIONS"), QStringLiteral("10,11"));
    auto program = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(program->waitForFinished(60000));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 1);

    const QStringList lines = logTexts(env->dataDirectory() + QStringLiteral("/application.log"));
    QCOMPARE(lines.filter(QStringLiteral("CRITICAL: ")),
             QStringList{QStringLiteral("CRITICAL: Could not connect system tray message ")});
    // The error report was shown; the worker never started, so no status check was made.
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts), QStringList{"error report"});
    QCOMPARE(server->requestCount(QStringLiteral("status")), 0);
}

TORVALINE_CLIENT_TEST_MAIN(ClientWiringTest)

#include "tst_clientwiring.moc"
