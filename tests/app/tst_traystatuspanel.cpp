// The tray menu on a real panel's status tray: xfce4-panel with its status tray plugin on the
// test's Xvfb display and a private session bus, the client program as a child whose item the
// panel draws, and the panel's menu opened and chosen from with the pointer and the keyboard
// through the X server (xdotool), as a user does. The panel reads the menu over D-Bus and
// never tells the client that its menu closed. Test thread.
#include "AppTestSupport.h"
#include "DevServerFixture.h"
#include "EngineTypes.h"
#include "PathUtils.h"
#include "SessionBus.h"
#include "SqliteLocalStorage.h"
#include "TestEnvironment.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>

#include <memory>

namespace {

const QString kEmail = QStringLiteral("ann@example.com");
const QString kWatcher = QStringLiteral("org.kde.StatusNotifierWatcher");
// The panel along the top of the screen, its status tray the only plugin: the client's icon
// is the tray's first, at the panel's left end.
const int kPanelSize = 32;
const QString kIconAt = QStringLiteral("%1 %1").arg(kPanelSize / 2 - 4);

// One panel with the status tray plugin, as xfconfd reads it from the configuration folder.
bool writePanelConfig(const QString &configHome)
{
    const QString folder = configHome + QStringLiteral("/xfce4/xfconf/xfce-perchannel-xml");
    QFile file(folder + QStringLiteral("/xfce4-panel.xml"));
    if (!QDir().mkpath(folder) || !file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray config = QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                                         "<channel name=\"xfce4-panel\" version=\"1.0\">\n"
                                         "  <property name=\"configver\" type=\"int\" value=\"2\"/>\n"
                                         "  <property name=\"panels\" type=\"array\">\n"
                                         "    <value type=\"int\" value=\"1\"/>\n"
                                         "    <property name=\"panel-1\" type=\"empty\">\n"
                                         "      <property name=\"position\" type=\"string\" value=\"p=6;x=0;y=0\"/>\n"
                                         "      <property name=\"length\" type=\"uint\" value=\"100\"/>\n"
                                         "      <property name=\"position-locked\" type=\"bool\" value=\"true\"/>\n"
                                         "      <property name=\"size\" type=\"uint\" value=\"")
                                + QByteArray::number(kPanelSize)
                                + "\"/>\n"
                                  "      <property name=\"plugin-ids\" type=\"array\">\n"
                                  "        <value type=\"int\" value=\"1\"/>\n"
                                  "      </property>\n"
                                  "    </property>\n"
                                  "  </property>\n"
                                  "  <property name=\"plugins\" type=\"empty\">\n"
                                  "    <property name=\"plugin-1\" type=\"string\" value=\"systray\"/>\n"
                                  "  </property>\n"
                                  "</channel>\n";
    return file.write(config) == config.size();
}

// The one service the panel asks the bus to start: xfconfd, its settings store, as the
// system's service file names it.
QString writeServiceFolder(const QString &root)
{
    const QString folder = root + QStringLiteral("/bus-services");
    const QString name = QStringLiteral("/org.xfce.Xfconf.service");
    const QString system = QStandardPaths::locate(QStandardPaths::GenericDataLocation, QStringLiteral("dbus-1/services") + name);
    const QString fallback = QStringLiteral("/usr/share/dbus-1/services") + name;
    if (!QDir().mkpath(folder) || !QFile::copy(system.isEmpty() ? fallback : system, folder + name))
        return QString();
    return folder;
}

// xdotool with these arguments, as a user's pointer or keys; true when it ran.
bool xdotool(const QStringList &arguments)
{
    return QProcess::execute(QStringLiteral("xdotool"), arguments) == 0;
}

} // namespace

class TrayStatusPanelTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void nextOpenShowsTheLook_data();
    void nextOpenShowsTheLook();
    void leftClickBeforeFirstAnswer_data();
    void leftClickBeforeFirstAnswer();

private:
    // The account, the panel and the client started (the server's faults set first); true
    // once the panel's tray holds the client's item.
    bool startPanelAndClient();
    QStringList recorded() const { return recordedLines(recordPath); }
    // Opens the panel's menu with a right click on the icon, again while the client has not
    // seen the open (the icon may not be drawn yet); true once it has.
    bool openPanelMenu();
    // The entry the open menu runs for the keys: "chosen <text>", empty when none ran.
    QString chooseWithKeys(const QStringList &keys);
    // Opens the panel's menu and chooses with the keys; opened again while the menu lost them
    // (its entries made anew as it opened). "chosen <text>", empty when none ran.
    QString chooseInPanelMenu(const QStringList &keys);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<PrivateSessionBus> sessionBus;
    QString busAddress;
    QProcess panel;
    std::unique_ptr<QProcess> client;
    QString recordPath;
};

void TrayStatusPanelTest::initTestCase()
{
    for (const char *program : {"xfce4-panel", "xdotool", "dbus-daemon"})
        QVERIFY2(!QStandardPaths::findExecutable(QString::fromLatin1(program)).isEmpty(), program);
}

void TrayStatusPanelTest::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    recordPath = env->root() + QStringLiteral("/record.txt");
}

void TrayStatusPanelTest::cleanup()
{
    if (client && client->state() != QProcess::NotRunning) {
        client->terminate();
        if (!client->waitForFinished(15000))
            client->kill();
        client->waitForFinished(5000);
    }
    client.reset();
    if (panel.state() != QProcess::NotRunning) {
        panel.terminate();
        if (!panel.waitForFinished(15000))
            panel.kill();
        panel.waitForFinished(5000);
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("test"));
    sessionBus.reset();
    server.reset();
    env.reset();
}

bool TrayStatusPanelTest::startPanelAndClient()
{
    writeServiceConfig(*env, *server);
    const AccountSession account = server->createAccount(kEmail, QStringLiteral("secret"));
    SqliteLocalStorage storage;
    const QString folder = env->makeDir(QStringLiteral("docs"));
    const QDateTime now = QDateTime::currentDateTime();
    // Backed up a day ago, the next backup far off: the engine stays idle.
    if (!QDir().mkpath(env->dataDirectory()) || !storage.init(env->dataDirectory())
        || !storage.storeComputerName(account.computer) || !storage.storeSessionId(account.sessionId)
        || !storage.storeDataKey(account.dataKey) || !storage.storeDirectories({folder})
        || !storage.storeLastBackupStatus(LAST_BACKUP_OK) || !storage.storeLastBackupTime(now.addDays(-1))
        || !storage.storeNextBackupTime(now.addDays(1)))
        return false;

    // xfconfd, started by the bus, reads the panel's settings from the test's configuration folder.
    const QString services = writeServiceFolder(env->root());
    if (services.isEmpty() || !writePanelConfig(env->configHome()))
        return false;
    sessionBus = std::make_unique<PrivateSessionBus>();
    busAddress = sessionBus->start(env->root(), services);
    if (busAddress.isEmpty())
        return false;
    QDBusConnection bus = QDBusConnection::connectToBus(busAddress, QStringLiteral("test"));
    if (!bus.isConnected())
        return false;

    QProcessEnvironment onBus = QProcessEnvironment::systemEnvironment();
    onBus.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    // No accessibility bus to look for, no session manager.
    onBus.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("1"));
    onBus.remove(QStringLiteral("SESSION_MANAGER"));
    panel.setProcessEnvironment(onBus);
    panel.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    panel.setStandardOutputFile(env->root() + QStringLiteral("/panel.log"));
    // No window manager runs on the test's display.
    panel.start(QStringLiteral("xfce4-panel"), {QStringLiteral("--disable-wm-check")});
    if (!panel.waitForStarted(30000))
        return false;
    // The status tray owns the watcher once it runs.
    if (!QTest::qWaitFor([&] { return bus.interface()->isServiceRegistered(kWatcher).value(); }, 60000))
        return false;

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), busAddress);
    extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("status-tray"));
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    client = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    if (!client->waitForStarted(30000))
        return false;
    // Qt chose the panel's tray: the client's item registered with the panel's watcher.
    auto items = [&] {
        QDBusMessage get = QDBusMessage::createMethodCall(kWatcher, QStringLiteral("/StatusNotifierWatcher"),
                                                          QStringLiteral("org.freedesktop.DBus.Properties"),
                                                          QStringLiteral("Get"));
        get.setArguments({kWatcher, QStringLiteral("RegisteredStatusNotifierItems")});
        const QDBusMessage reply = bus.call(get, QDBus::Block, 30000);
        return qvariant_cast<QDBusVariant>(reply.arguments().value(0)).variant().toStringList();
    };
    return QTest::qWaitFor([&] { return !items().isEmpty(); }, 60000);
}

bool TrayStatusPanelTest::openPanelMenu()
{
    const qsizetype before = recorded().count(QStringLiteral("menu opened"));
    for (int attempt = 0; attempt < 10; ++attempt) {
        if (!xdotool({QStringLiteral("mousemove"), kIconAt.section(QLatin1Char(' '), 0, 0),
                      kIconAt.section(QLatin1Char(' '), 1, 1), QStringLiteral("click"), QStringLiteral("3")}))
            return false;
        QElapsedTimer waited;
        waited.start();
        while (waited.elapsed() < 5000) {
            if (recorded().count(QStringLiteral("menu opened")) > before) {
                // The panel shows its menu as it asks the client; the menu takes the keys once it is up.
                QTest::qWait(500);
                return true;
            }
            QTest::qWait(50);
        }
    }
    return false;
}

QString TrayStatusPanelTest::chooseWithKeys(const QStringList &keys)
{
    const QStringList before = recorded().filter(QRegularExpression(QStringLiteral("^chosen ")));
    if (!xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("100")} + keys))
        return QString();
    QString found;
    const bool ran = QTest::qWaitFor(
        [&] {
            const QStringList chosen = recorded().filter(QRegularExpression(QStringLiteral("^chosen ")));
            if (chosen.size() > before.size())
                found = chosen.last();
            return !found.isEmpty();
        },
        5000);
    return ran ? found : QString();
}

QString TrayStatusPanelTest::chooseInPanelMenu(const QStringList &keys)
{
    for (int attempt = 0; attempt < 5; ++attempt) {
        if (!openPanelMenu())
            return QString();
        const QString chosen = chooseWithKeys(keys);
        if (!chosen.isEmpty())
            return chosen;
        xdotool({QStringLiteral("key"), QStringLiteral("Escape")});
    }
    return QString();
}

void TrayStatusPanelTest::nextOpenShowsTheLook_data()
{
    // Where the server's first answer comes: the tray's look turns from offline to idle.
    QTest::addColumn<bool>("underOpenMenu");
    QTest::newRow("look changed after the first open") << false;
    QTest::newRow("look changed under the open menu") << true;
}

// The panel draws the menu from the entries it read over D-Bus; the look changed after an
// open must be there at the next open. The keys choose the first entry that takes a click
// ("Down", "Return") and, at a later open, the last ("Up", "Return": "Exit").
void TrayStatusPanelTest::nextOpenShowsTheLook()
{
    QFETCH(bool, underOpenMenu);

    // The server unavailable: the client shows the offline look once its first heartbeat
    // failed, and tries again 5 s later.
    const QString heartbeat = QStringLiteral("heartbeat");
    server->setFault(heartbeat, Fault::answer(503));
    QVERIFY2(startPanelAndClient(), qPrintable(recorded().join(QLatin1String(" | "))));
    QVERIFY(server->waitForRequests(2, heartbeat, 60000));
    QCOMPARE(recorded().filter(QRegularExpression(QStringLiteral("^look "))).last(), QStringLiteral("look 4"));

    // The first open: the offline look. The server comes back after it or while it is open:
    // the idle look.
    QVERIFY(openPanelMenu());
    if (!underOpenMenu)
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));
    server->clearFaults();
    QTRY_VERIFY2_WITH_TIMEOUT(recorded().contains(QStringLiteral("look 2")), qPrintable(recorded().join(QLatin1String(" | "))),
                              60000);
    if (underOpenMenu)
        QVERIFY(xdotool({QStringLiteral("key"), QStringLiteral("Escape")}));

    // The next open shows the idle look: its first entry backs up now.
    const QString chosen = chooseInPanelMenu({QStringLiteral("Down"), QStringLiteral("Return")});
    QVERIFY2(chosen.startsWith(QLatin1String("chosen Last backup ")) && chosen.endsWith(QLatin1String(" - backup now")),
             qPrintable(chosen + QStringLiteral(" / ") + recorded().join(QLatin1String(" | "))));

    // And "Exit" at the open after it ends the client.
    QCOMPARE(chooseInPanelMenu({QStringLiteral("Up"), QStringLiteral("Return")}), QStringLiteral("chosen Exit"));
    QVERIFY2(client->waitForFinished(10000), "the client still runs 10 s after Exit");
    QCOMPARE(client->exitStatus(), QProcess::NormalExit);
    QCOMPARE(client->exitCode(), 0);
    QCOMPARE(recorded().last(), QStringLiteral("log closed"));
}

void TrayStatusPanelTest::leftClickBeforeFirstAnswer_data()
{
    // The requests whose answers the server holds: the first one the client waits on.
    QTest::addColumn<QStringList>("held");
    QTest::newRow("heartbeat and status held") << QStringList{QStringLiteral("heartbeat"), QStringLiteral("status")};
    QTest::newRow("status held") << QStringList{QStringLiteral("status")};
}

// The panel sends Activate for a left click: the client pops its menu up at the pointer, also
// while it still waits for the server's first answer.
void TrayStatusPanelTest::leftClickBeforeFirstAnswer()
{
    QFETCH(QStringList, held);

    auto gate = std::make_shared<FaultGate>();
    const auto release = qScopeGuard([&] { gate->release(); });
    for (const QString &path : held)
        server->setFault(path, Fault().heldBy(gate));
    QVERIFY2(startPanelAndClient(), qPrintable(recorded().join(QLatin1String(" | "))));
    QVERIFY(server->waitForRequests(1, held.constFirst(), 60000));

    // The icon may not be drawn yet when the item has registered: clicked again until the
    // client's menu shows.
    bool shown = false;
    for (int attempt = 0; attempt < 10 && !shown; ++attempt) {
        QVERIFY(xdotool({QStringLiteral("mousemove"), kIconAt.section(QLatin1Char(' '), 0, 0),
                         kIconAt.section(QLatin1Char(' '), 1, 1), QStringLiteral("click"), QStringLiteral("1")}));
        shown = QTest::qWaitFor([&] { return recorded().contains(QStringLiteral("menu shown")); }, 5000);
    }
    QVERIFY2(shown, qPrintable(recorded().join(QLatin1String(" | "))));
    // Still before the first answer.
    QCOMPARE(gate->held() > 0, true);

    // "Exit" in that menu ends the client.
    QCOMPARE(chooseWithKeys({QStringLiteral("Up"), QStringLiteral("Return")}), QStringLiteral("chosen Exit"));
    QVERIFY2(client->waitForFinished(10000), "the client still runs 10 s after Exit");
    QCOMPARE(client->exitCode(), 0);
}

TORVALINE_TEST_GUILESS_MAIN(TrayStatusPanelTest)
#include "tst_traystatuspanel.moc"
