// The tray and the windows' close while the restore window's listing or the login waits on a
// server that never answers or trickles its reply: the client program as a child on the
// test's Xvfb display with a tray host (trayer), clicked and closed through the X server.
// And "Exit" chosen in the menu of a panel that draws it itself, over D-Bus on a private
// session bus. Test thread.
#include "AppTestSupport.h"
#include "DevServerFixture.h"
#include "PathUtils.h"
#include "SessionBus.h"
#include "SqliteLocalStorage.h"
#include "TestEnvironment.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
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

// The watcher a panel owns: items register with it, and it tells them a host draws them.
class StatusNotifierWatcher : public QObject, protected QDBusContext
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
    Q_PROPERTY(bool IsStatusNotifierHostRegistered READ isStatusNotifierHostRegistered)
    Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ registeredStatusNotifierItems)
    Q_PROPERTY(int ProtocolVersion READ protocolVersion)

public:
    bool isStatusNotifierHostRegistered() const { return true; }
    QStringList registeredStatusNotifierItems() const { return items; }
    int protocolVersion() const { return 0; }

public slots:
    // An item names its service, or its object path on the calling connection.
    void RegisterStatusNotifierItem(const QString &serviceOrPath)
    {
        const QString service = serviceOrPath.startsWith(QLatin1Char('/')) ? message().service() : serviceOrPath;
        items << service;
        emit StatusNotifierItemRegistered(service);
    }
    void RegisterStatusNotifierHost(const QString &) {}

signals:
    void StatusNotifierItemRegistered(const QString &service);
    void StatusNotifierItemUnregistered(const QString &service);
    void StatusNotifierHostRegistered();

private:
    QStringList items;
};

// The id of the entry with this label in a com.canonical.dbusmenu layout, (ia{sv}av); -1 when none.
int menuEntryId(const QDBusArgument &layout, const QString &label)
{
    int id = -1;
    QVariantMap properties;
    layout.beginStructure();
    layout >> id >> properties;
    int found = properties.value(QStringLiteral("label")).toString() == label ? id : -1;
    layout.beginArray();
    while (!layout.atEnd()) {
        QDBusVariant child;
        layout >> child;
        const int inChild = menuEntryId(qvariant_cast<QDBusArgument>(child.variant()), label);
        if (found < 0)
            found = inChild;
    }
    layout.endArray();
    layout.endStructure();
    return found;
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
    void restoreListingUnderLogin_data();
    void restoreListingUnderLogin();
    void exitFromPanelDrawnMenu_data();
    void exitFromPanelDrawnMenu();

private:
    // An account whose session this computer holds, with a folder backed up a day ago.
    bool storeBackedUpAccount(TestEnvironment &env, const AccountSession &account);
    // The client pointed at the server, and such an account made there and stored.
    bool prepareBackedUpAccount(TestEnvironment &env, DevServerFixture &server, AccountSession *account);
    // The client as a child on the display, opening its window as the mode says.
    std::unique_ptr<QProcess> startClient(TestEnvironment &env, const QString &mode, const QString &action,
                                          bool lookChange = false,
                                          const QProcessEnvironment &more = QProcessEnvironment());
    QStringList recorded() const;
    // The number in the first recorded line of the form "<prefix><number> ms" (from the line
    // since on, when given); -1 when none.
    int recordedMs(const QString &prefix, const QString &since = QString()) const;
    // The recorded lines from the first that is since on; none while since is not recorded.
    QStringList recordedSince(const QString &since) const;

    QProcess trayer;
    QString recordPath;
    QString goPath;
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

QStringList TrayWindowWaitTest::recordedSince(const QString &since) const
{
    const QStringList lines = recorded();
    const qsizetype at = lines.indexOf(since);
    return at < 0 ? QStringList() : lines.mid(at);
}

int TrayWindowWaitTest::recordedMs(const QString &prefix, const QString &since) const
{
    const QRegularExpression line(QLatin1Char('^') + QRegularExpression::escape(prefix) + QStringLiteral("(\\d+) ms$"));
    const QString found = (since.isEmpty() ? recorded() : recordedSince(since)).filter(line).value(0);
    return found.isEmpty() ? -1 : line.match(found).captured(1).toInt();
}

bool TrayWindowWaitTest::storeBackedUpAccount(TestEnvironment &env, const AccountSession &account)
{
    const QString folder = env.makeDir(QStringLiteral("docs"));
    SqliteLocalStorage storage;
    // Backed up a day ago, the next backup far off: the engine stays idle.
    const QDateTime now = QDateTime::currentDateTime();
    return QDir().mkpath(env.dataDirectory()) && storage.init(env.dataDirectory())
           && storage.storeComputerName(account.computer) && storage.storeSessionId(account.sessionId) && storage.storeDataKey(account.dataKey)
           && storage.storeDirectories({folder}) && storage.storeLastBackupTime(now.addDays(-1))
           && storage.storeNextBackupTime(now.addDays(1));
}

bool TrayWindowWaitTest::prepareBackedUpAccount(TestEnvironment &env, DevServerFixture &server,
                                                AccountSession *account)
{
    writeServiceConfig(env, server);
    *account = server.createAccount(kEmail, QStringLiteral("secret"));
    return storeBackedUpAccount(env, *account);
}

std::unique_ptr<QProcess> TrayWindowWaitTest::startClient(TestEnvironment &env, const QString &mode,
                                                          const QString &action, bool lookChange,
                                                          const QProcessEnvironment &more)
{
    recordPath = env.root() + QStringLiteral("/record.txt");
    goPath = env.root() + QStringLiteral("/go");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), mode);
    extra.insert(QStringLiteral("TORVALINE_TEST_ACTION"), action);
    extra.insert(QStringLiteral("TORVALINE_TEST_EMAIL"), kEmail);
    extra.insert(QStringLiteral("TORVALINE_TEST_GO"), goPath);
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    if (lookChange)
        extra.insert(QStringLiteral("TORVALINE_TEST_LOOK_CHANGE"), QStringLiteral("1"));
    for (const QString &key : more.keys())
        extra.insert(key, more.value(key));
    return startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
}

void TrayWindowWaitTest::trayAndCloseWhileWindowWaits_data()
{
    QTest::addColumn<bool>("restore");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("trickle");
    QTest::addColumn<bool>("closeWindow");
    // The tray's look changes while the pointer rests on "Exit".
    QTest::addColumn<bool>("lookChange");
    const QString listing = QStringLiteral("directories");
    const QString computers = QStringLiteral("user/computers");
    const QString login = QStringLiteral("login");
    for (const QString &path : {listing, computers, login})
        for (const bool trickle : {false, true})
            for (const bool closeWindow : {false, true}) {
                if (path == computers && trickle)
                    continue;
                const char *name = path == listing ? "restore listing" : path == computers ? "restore computers list" : "login";
                QTest::addRow("%s, %s, %s", name, trickle ? "trickled" : "never answered",
                              closeWindow ? "window closed" : "tray exit")
                    << (path != login) << path << trickle << closeWindow << false;
            }
    for (const QString &path : {computers, login})
        QTest::addRow("%s, never answered, look changes under the pointer, tray exit",
                      path == computers ? "restore computers list" : "login")
            << (path != login) << path << false << false << true;
}

void TrayWindowWaitTest::trayAndCloseWhileWindowWaits()
{
    QFETCH(bool, restore);
    QFETCH(QString, path);
    QFETCH(bool, trickle);
    QFETCH(bool, closeWindow);
    QFETCH(bool, lookChange);

    auto env = std::make_unique<TestEnvironment>();
    DevServerFixture server;
    QVERIFY(server.isRunning());
    writeServiceConfig(*env, server);
    const AccountSession account = server.createAccount(kEmail, QStringLiteral("secret"));
    if (restore)
        QVERIFY(storeBackedUpAccount(*env, account));
    server.clearRequests();
    server.setFault(path, trickle ? trickledReply() : Fault::hangForever());

    auto child = startClient(*env, restore ? QStringLiteral("restore-wait") : QStringLiteral("login-wait"),
                             closeWindow ? QStringLiteral("close") : QStringLiteral("exit"), lookChange);
    QVERIFY(child->waitForStarted(30000));

    if (restore) {
        // "Restore..." chosen in the tray menu: the window shows at once, whatever the server does.
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("restore clicked")), 90000);
        QTRY_VERIFY_WITH_TIMEOUT(recordedMs(QStringLiteral("window shown after ")) >= 0, 30000);
        const int shownAfterMs = recordedMs(QStringLiteral("window shown after "));
        qInfo("restore window shown %d ms after the click", shownAfterMs);
        QVERIFY2(shownAfterMs <= 2000, qPrintable(QString::number(shownAfterMs)));
    }
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("window waiting")), 90000);
    QVERIFY(server.waitForRequests(1, path, 30000));
    QFile(goPath).open(QIODevice::WriteOnly);

    if (!closeWindow) {
        // The menu opened during the wait, not the one that chose "Restore...".
        const QString waiting = QStringLiteral("window waiting");
        QTRY_VERIFY_WITH_TIMEOUT(recordedMs(QStringLiteral("menu shown after "), waiting) >= 0, 60000);
        const int shownAfterMs = recordedMs(QStringLiteral("menu shown after "), waiting);
        qInfo("tray menu shown %d ms after the click", shownAfterMs);
        QVERIFY2(shownAfterMs <= 2000, qPrintable(QString::number(shownAfterMs)));
        // The entry that would open a window with requests of its own is greyed meanwhile. The
        // client records the menu's entries one line each after the menu line.
        const QString opening = restore ? QStringLiteral("Restore...") : QStringLiteral("Log in or create account...");
        QTRY_VERIFY2_WITH_TIMEOUT(recordedSince(waiting).contains(QStringLiteral("entry %1 disabled").arg(opening)),
                                  qPrintable(recorded().join(QLatin1String(" | "))), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("exit clicked")), 30000);
        if (lookChange)
            QVERIFY(recordedSince(waiting).contains(QStringLiteral("look changed")));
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

void TrayWindowWaitTest::restoreListingUnderLogin_data()
{
    QTest::addColumn<bool>("closeLogin");
    QTest::newRow("restore window closed") << false;
    QTest::newRow("login window closed, then the restore window") << true;
}

// The restore window's contents listing asked while the login window, opened above it, runs
// its loop: the listing's wait is the restore window's.
void TrayWindowWaitTest::restoreListingUnderLogin()
{
    QFETCH(bool, closeLogin);

    auto env = std::make_unique<TestEnvironment>();
    DevServerFixture server;
    QVERIFY(server.isRunning());
    AccountSession account;
    QVERIFY(prepareBackedUpAccount(*env, server, &account));
    // A tree to list: one file in the backed-up folder.
    QVERIFY(server.storeVersion(account.email, account.computer, toServerPath(env->home() + QStringLiteral("/docs/a.txt")), 5,
                                {{QStringLiteral("aa"), QByteArray(16, 'x')}}));
    const QString path = QStringLiteral("directories");
    server.clearRequests();
    // The first tree is listed; the listing asked under the login window is never answered.
    server.addFault(path, Fault::delay(0).repeat(1));
    server.addFault(path, Fault::hangForever());

    auto child = startClient(*env, QStringLiteral("restore-under-login"),
                             closeLogin ? QStringLiteral("close-login") : QStringLiteral("close"));
    QVERIFY(child->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("window waiting")), 90000);
    QVERIFY2(server.waitForRequests(2, path, 30000),
             qPrintable(recorded().join(QLatin1String(" | ")) + QStringLiteral(" / directories %1, files %2")
                            .arg(server.requestCount(QStringLiteral("directories")))
                            .arg(server.requestCount(path))));
    const QString error = QStringLiteral("Connection Error");
    const qsizetype errorsBefore = recorded().count(error);
    QFile(goPath).open(QIODevice::WriteOnly);

    QTRY_VERIFY_WITH_TIMEOUT(recordedMs(QStringLiteral("window closed after ")) >= 0, 60000);
    const int closedAfterMs = recordedMs(QStringLiteral("window closed after "));
    qInfo("restore window's listing ended %d ms after its close", closedAfterMs);
    QVERIFY2(closedAfterMs <= 10000, qPrintable(QString::number(closedAfterMs)));
    const QStringList lines = recorded();
    if (closeLogin) {
        // The listing outlived the login window's close and ended with its own window's.
        QVERIFY2(lines.contains(QStringLiteral("listing waits on")), qPrintable(lines.join(QLatin1String(" | "))));
        QVERIFY(lines.indexOf(QStringLiteral("login closed")) < lines.indexOf(QStringLiteral("listing waits on")));
    }
    QVERIFY(lines.indexOf(QStringLiteral("close sent")) < lines.indexOf(QStringLiteral("listing ended")));
    // No further try, and no error for the listing of the closed window.
    QCOMPARE(server.requestCount(path), 2);
    QCOMPARE(recorded().count(error), errorsBefore);
    QCOMPARE(child->state(), QProcess::Running);
    child->terminate();
    QVERIFY2(child->waitForFinished(15000), "the client did not end on SIGTERM");
    QCOMPARE(child->exitCode(), 0);
    env.reset();
}

void TrayWindowWaitTest::exitFromPanelDrawnMenu_data()
{
    // Which the panel sends first for the choice of "Exit": its click or the menu's close (a
    // panel whose popup is itself a QMenu hides it before the chosen action triggers).
    QTest::addColumn<bool>("clickedFirst");
    // The time between the two.
    QTest::addColumn<int>("gapMs");
    // The tray's look changes while the panel hovers "Exit".
    QTest::addColumn<bool>("lookChange");
    for (const bool clickedFirst : {true, false})
        for (const int gapMs : {0, 50, 500})
            for (const bool lookChange : {false, true})
                QTest::addRow("%s first, %d ms apart, %s", clickedFirst ? "clicked" : "closed", gapMs,
                              lookChange ? "look changes under the pointer" : "look unchanged")
                    << clickedFirst << gapMs << lookChange;
}

// A panel on the session bus draws the tray menu itself: Qt hands it the menu over
// com.canonical.dbusmenu and the menu's widget never shows. The panel reads the entries when it
// opens the menu and sends the click with the id it read then.
void TrayWindowWaitTest::exitFromPanelDrawnMenu()
{
    QFETCH(bool, clickedFirst);
    QFETCH(int, gapMs);
    QFETCH(bool, lookChange);

    auto env = std::make_unique<TestEnvironment>();
    DevServerFixture server;
    QVERIFY(server.isRunning());
    AccountSession account;
    QVERIFY(prepareBackedUpAccount(*env, server, &account));

    PrivateSessionBus sessionBus;
    const QString address = sessionBus.start(env->root());
    QVERIFY2(!address.isEmpty(), "no private session bus");
    const QString connectionName = QStringLiteral("panel %1").arg(QTest::currentDataTag());
    QDBusConnection bus = QDBusConnection::connectToBus(address, connectionName);
    const auto leaveBus = qScopeGuard([&] { QDBusConnection::disconnectFromBus(connectionName); });
    QVERIFY(bus.isConnected());
    StatusNotifierWatcher watcher;
    QVERIFY(bus.registerObject(QStringLiteral("/StatusNotifierWatcher"), &watcher,
                               QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties
                                   | QDBusConnection::ExportAllSignals));
    QVERIFY(bus.registerService(QStringLiteral("org.kde.StatusNotifierWatcher")));

    QProcessEnvironment onBus;
    onBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address);
    auto child = startClient(*env, QStringLiteral("panel"), QStringLiteral("exit"), lookChange, onBus);
    QVERIFY(child->waitForStarted(30000));

    // Qt chose the tray of the bus: the client's item registered with the watcher.
    QTRY_VERIFY_WITH_TIMEOUT(!watcher.registeredStatusNotifierItems().isEmpty(), 60000);
    const QString item = watcher.registeredStatusNotifierItems().constFirst();
    auto method = [&](const QString &path, const QString &interface, const QString &name, const QVariantList &arguments) {
        QDBusMessage message = QDBusMessage::createMethodCall(item, path, interface, name);
        message.setArguments(arguments);
        return message;
    };
    auto call = [&](const QString &path, const QString &interface, const QString &name, const QVariantList &arguments) {
        return bus.call(method(path, interface, name, arguments), QDBus::Block, 30000);
    };
    // Once the client has its account's status (its look then stays as it is unless the row
    // changes it), the panel opens the menu and reads it.
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("status known")), 60000);
    const QDBusMessage menuProperty = call(QStringLiteral("/StatusNotifierItem"),
                                           QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
                                           {QStringLiteral("org.kde.StatusNotifierItem"), QStringLiteral("Menu")});
    QVERIFY2(menuProperty.type() == QDBusMessage::ReplyMessage, qPrintable(menuProperty.errorMessage()));
    const QString menuPath =
        qvariant_cast<QDBusObjectPath>(qvariant_cast<QDBusVariant>(menuProperty.arguments().value(0)).variant()).path();
    QVERIFY2(menuPath.startsWith(QLatin1Char('/')) && menuPath != QLatin1String("/NO_DBUSMENU"), qPrintable(menuPath));

    const QString dbusMenu = QStringLiteral("com.canonical.dbusmenu");
    auto eventCall = [&](int id, const QString &what) {
        return method(menuPath, dbusMenu, QStringLiteral("Event"), {id, what, QVariant::fromValue(QDBusVariant(0)), 0u});
    };
    auto event = [&](int id, const QString &what) {
        return bus.call(eventCall(id, what), QDBus::Block, 30000).type() == QDBusMessage::ReplyMessage;
    };

    QElapsedTimer opened;
    opened.start();
    QVERIFY(call(menuPath, dbusMenu, QStringLiteral("AboutToShow"), {0}).type() == QDBusMessage::ReplyMessage);
    const QDBusMessage layout =
        call(menuPath, dbusMenu, QStringLiteral("GetLayout"), {0, -1, QStringList()});
    QVERIFY2(layout.type() == QDBusMessage::ReplyMessage && layout.arguments().size() == 2,
             qPrintable(layout.errorMessage()));
    const int exitId = menuEntryId(qvariant_cast<QDBusArgument>(layout.arguments().at(1)), QStringLiteral("Exit"));
    QVERIFY(exitId > 0);
    QVERIFY(event(0, QStringLiteral("opened")));

    // The pointer rests on "Exit"; the look may change meanwhile; the click comes 3 s after the opening.
    QVERIFY(event(exitId, QStringLiteral("hovered")));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("exit hovered")), 30000);
    if (lookChange)
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("look changed")), 30000);
    QTest::qWait(int(qMax<qint64>(0, 3000 - opened.elapsed())));
    // The client answers the click before the chosen entry runs; the close after the click
    // is not waited for: the client may be ending.
    if (clickedFirst) {
        QVERIFY(event(exitId, QStringLiteral("clicked")));
        QTest::qWait(gapMs);
        QVERIFY(bus.send(eventCall(0, QStringLiteral("closed"))));
    } else {
        QVERIFY(event(0, QStringLiteral("closed")));
        QTest::qWait(gapMs);
        QVERIFY(event(exitId, QStringLiteral("clicked")));
    }

    // Waited for with the loop running: the client's last calls to the watcher are answered.
    QTRY_VERIFY2_WITH_TIMEOUT(child->state() == QProcess::NotRunning, "the client still runs 10 s after Exit", 10000);
    QCOMPARE(recorded().contains(QStringLiteral("look changed")), lookChange);
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QCOMPARE(recorded().last(), QStringLiteral("log closed"));
    env.reset();
}

TORVALINE_TEST_GUILESS_MAIN(TrayWindowWaitTest)
#include "tst_traywindowwait.moc"
