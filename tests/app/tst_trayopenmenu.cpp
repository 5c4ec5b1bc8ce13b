// The tray menu while it is open and the look changes: the tray window over the real local
// storage, its icon on a tray host (trayer) on the test's Xvfb display, the menu opened with a
// right click through the X server as a user's. GUI thread.
#include "AppTestSupport.h"
#include "LocalStorage.h"
#include "MainWindow.h"
#include "PathUtils.h"
#include "TestEnvironment.h"
#include "TrayIcon.h"
#include "XPointer.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QProcess>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QtTest>

#include <memory>

namespace {

// The menu's texts top to bottom, "-" for a separator.
QStringList texts(QMenu *menu)
{
    QStringList out;
    for (QAction *action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

const QStringList kOfflineMenu = {
    QStringLiteral("Connection error"), QStringLiteral("Check your Internet connection"), QStringLiteral("-"),
    QStringLiteral("Limited mode - switch"), QStringLiteral("1 folder backed up - set..."), QStringLiteral("-"),
    QStringLiteral("Help && Feedback..."), QStringLiteral("Exit")};

// The idle look's menu with the last backup as long ago as given.
QStringList okMenu(const QString &lastBackupAgo)
{
    return {QStringLiteral("Last backup %1 ago - backup now").arg(lastBackupAgo),
            QStringLiteral("Next backup in 24 hours - skip"),
            QStringLiteral("-"),
            QStringLiteral("Limited mode - switch"),
            QStringLiteral("1 folder backed up - set..."),
            QStringLiteral("Not enough space - get more..."),
            QStringLiteral("-"),
            QStringLiteral("Restore..."),
            QStringLiteral("Help && Feedback..."),
            QStringLiteral("Exit")};
}

} // namespace

class TrayOpenMenuTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void openMenuKeepsItsLook_data();
    void openMenuKeepsItsLook();

private:
    QProcess trayer;
    XPointer pointer;
    std::unique_ptr<TestEnvironment> env;
    QSharedPointer<LocalStorage> storage;
    std::unique_ptr<QSystemTrayIcon> trayIcon;
    std::unique_ptr<SystemTrayIcon> trayPort;
    std::unique_ptr<MainWindow> window;
};

void TrayOpenMenuTest::initTestCase()
{
    registerEngineMetaTypes();
    QVERIFY2(pointer.open(), "no X display with the XTest extension");
    QVERIFY2(startTrayHost(trayer), "the tray host trayer did not start");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
}

void TrayOpenMenuTest::cleanupTestCase()
{
    stopTrayHost(trayer);
}

void TrayOpenMenuTest::init()
{
    env = std::make_unique<TestEnvironment>();
    storage = LocalStorage::getInstance();
    QVERIFY(storage->init(getDataDirectory()));
    QVERIFY(storage->storeDirectories({env->makeDir(QStringLiteral("docs"))}));
    QVERIFY(storage->storeSessionId(QStringLiteral("0123456789abcdef0123456789abcdef")));
    QVERIFY(storage->storeLastBackupStatus(LAST_BACKUP_OK));
}

void TrayOpenMenuTest::cleanup()
{
    window.reset();
    trayPort.reset();
    trayIcon.reset();
    storage.reset();
    env.reset();
}

void TrayOpenMenuTest::openMenuKeepsItsLook_data()
{
    QTest::addColumn<int>("openedIn");   // the engine state stored when the menu opens
    QTest::addColumn<int>("changedTo");  // the one stored while it is open
    QTest::addColumn<int>("newLook");
    QTest::addColumn<int>("secondsPassed"); // while it is open
    QTest::addColumn<QStringList>("whileOpen"); // after the refresh has run twice
    QTest::addColumn<QStringList>("afterClose");
    QTest::newRow("offline menu open, the server back") << int(STATE_OFFLINE) << int(STATE_IDLE) << int(VISUAL_OK) << 0
                                                        << kOfflineMenu << okMenu(QStringLiteral("1 minute"));
    // The idle look's own texts still refresh.
    QTest::newRow("idle menu open, the server gone") << int(STATE_IDLE) << int(STATE_OFFLINE) << int(VISUAL_OFFLINE)
                                                     << 120 << okMenu(QStringLiteral("3 minutes")) << kOfflineMenu;
}

void TrayOpenMenuTest::openMenuKeepsItsLook()
{
    QFETCH(int, openedIn);
    QFETCH(int, changedTo);
    QFETCH(int, newLook);
    QFETCH(int, secondsPassed);
    QFETCH(QStringList, whileOpen);
    QFETCH(QStringList, afterClose);

    // A clock of the test's: the texts do not move with the machine's time.
    const QDateTime start = QDateTime::currentDateTime();
    auto passed = std::make_shared<qint64>(0);
    QVERIFY(storage->storeLastBackupTime(start.addSecs(-60)));
    QVERIFY(storage->storeNextBackupTime(start.addSecs(86400 - 30)));
    QVERIFY(storage->storeLastBackupState(openedIn));

    trayIcon = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/tray-icon")));
    trayIcon->show();
    trayPort = std::make_unique<SystemTrayIcon>(trayIcon.get());
    window = std::make_unique<MainWindow>();
    window->setClock([start, passed] { return start.addSecs(*passed); });
    window->setTrayIcon(trayPort.get());
    connect(trayPort.get(), &TrayIcon::activated, window.get(), &MainWindow::systrayActivated);
    window->stateChanged();
    // The tray host, at the top right, has embedded the icon.
    QTRY_VERIFY_WITH_TIMEOUT(!trayIcon->geometry().isEmpty() && trayIcon->geometry().x() > 0, 30000);
    QMenu *menu = window->menu();

    // A right click on the icon opens the menu, as the desktop's tray shows it.
    pointer.click(trayIcon->geometry().center(), 3);
    QTRY_VERIFY_WITH_TIMEOUT(menu->isVisible(), 30000);

    *passed = secondsPassed;
    QVERIFY(storage->storeLastBackupState(changedTo));
    window->stateChanged();
    QCOMPARE(int(window->currentVisualState()), newLook);
    // Two refreshes later: the first has run, from the loop, before the second is due.
    QSignalSpy refreshes(window->menuRefreshTimer(), &QTimer::timeout);
    QTRY_VERIFY_WITH_TIMEOUT(refreshes.count() >= 2, 30000);
    QVERIFY(menu->isVisible());
    QCOMPARE(texts(menu), whileOpen);

    // A click beside the menu closes it; then the new look's entries.
    pointer.click(QPoint(40, 600));
    QTRY_VERIFY_WITH_TIMEOUT(!menu->isVisible(), 30000);
    QTRY_COMPARE_WITH_TIMEOUT(texts(menu), afterClose, 30000);
}

TORVALINE_TEST_MAIN(TrayOpenMenuTest)
#include "tst_trayopenmenu.moc"
