// The tray icon and its menu while a client window is open: the wired client under Xvfb with a
// tray host (trayer), driven with pointer clicks through the X server as a user's. The restore
// window is opened from the menu, then the menu is opened again through the icon; its entries
// show the states of an open restore window and act. GUI thread; the engine's worker on its own.

#include "ClientObjects.h"
#include "ClientTestSupport.h"
#include "EngineTestSupport.h"
#include "MainWindow.h"
#include "RestoreDialog.h"
#include "TorvalineApplication.h"
#include "TrayIcon.h"
#include "XPointer.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QToolTip>
#include <QtTest>

#include <functional>
#include <memory>

using namespace EngineTest;
using ClientTest::runSteps;
using ClientTest::Script;

namespace {

const QString kFoldersBlocked = QStringLiteral("Close \"Restore\" window first.");

RestoreDialog *shownRestoreWindow(int *count = nullptr)
{
    RestoreDialog *found = nullptr;
    int shown = 0;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *dialog = qobject_cast<RestoreDialog *>(widget); dialog && dialog->isVisible()) {
            found = dialog;
            ++shown;
        }
    }
    if (count)
        *count = shown;
    return found;
}

QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// One entry as the test reads it: text, enabled or not, and the tooltip it shows.
QString describe(QAction *action)
{
    if (action->isSeparator())
        return QStringLiteral("-");
    return action->text() + (action->isEnabled() ? QStringLiteral(" | on | ") : QStringLiteral(" | off | "))
           + action->toolTip();
}

// The tooltip on screen: its text, and its window; null when none is shown.
QWidget *shownToolTip()
{
    if (!QToolTip::isVisible())
        return nullptr;
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->objectName() == QLatin1String("qtooltip_label") && widget->isVisible())
            return widget;
    return nullptr;
}

} // namespace

class TrayWindowsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void trayMenuWorksWhileRestoreWindowIsOpen();
    void disabledEntryShowsItsOwnToolTip();

private:
    QPoint iconCentre() const { return trayIcon->geometry().center(); }
    QPoint entryCentre(QAction *action) const
    {
        QMenu *menu = window()->menu();
        return menu->mapToGlobal(menu->actionGeometry(action).center());
    }
    MainWindow *window() const { return objects.mainWindow.get(); }
    // The menu is open and has been on screen a moment (it takes no click while it appears).
    bool menuSettled();
    void saveScreen(const QRect &area, const QString &name);
    // The first steps of a script: the menu opened, "Restore..." chosen, the menu opened again
    // over the restore window.
    QList<Script::Step> openMenuOverRestoreWindow(QPointer<RestoreDialog> &restoreWindow);
    // Runs the steps; one that gets stuck closes what was opened, so the nested loops end and it
    // fails with the step it waited for.
    void runScript(const QList<Script::Step> &steps);

    QProcess trayer;
    XPointer pointer;
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    SignedInClient client;
    std::unique_ptr<QSystemTrayIcon> trayIcon;
    std::unique_ptr<SystemTrayIcon> trayPort;
    ClientObjects objects;
    QElapsedTimer menuShownFor;
};

void TrayWindowsTest::initTestCase()
{
    registerEngineMetaTypes();
    QVERIFY2(pointer.open(), "no X display with the XTest extension");
    trayer.start(QStringLiteral("trayer"), {QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"),
                                            QStringLiteral("right"), QStringLiteral("--widthtype"),
                                            QStringLiteral("request"), QStringLiteral("--height"),
                                            QStringLiteral("24")});
    QVERIFY2(trayer.waitForStarted(30000), "the tray host trayer did not start");
    QTRY_VERIFY_WITH_TIMEOUT(QSystemTrayIcon::isSystemTrayAvailable(), 30000);
}

void TrayWindowsTest::cleanupTestCase()
{
    trayer.terminate();
    trayer.waitForFinished(10000);
}

void TrayWindowsTest::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    // A client backed up a day ago, its next backup far off: the engine stays idle.
    client = signIn(*env, *server, {env->makeDir(QStringLiteral("docs"))});
    QVERIFY(client.storage);
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(client.storage->storeLastBackupTime(now.addDays(-1)));
    QVERIFY(client.storage->storeNextBackupTime(now.addDays(1)));
    QVERIFY(client.storage->storeLastBackupStatus(LAST_BACKUP_OK));

    trayIcon = std::make_unique<QSystemTrayIcon>(QIcon(QStringLiteral(":/tray-icon")));
    trayIcon->show();
    trayPort = std::make_unique<SystemTrayIcon>(trayIcon.get());
    auto *application = qobject_cast<TorvalineApplication *>(QCoreApplication::instance());
    QVERIFY(startClientObjects(objects, *application, trayPort.get()));
    // The tray host has embedded the icon.
    QTRY_VERIFY_WITH_TIMEOUT(trayIcon->geometry().isValid() && !trayIcon->geometry().isEmpty(), 30000);
}

void TrayWindowsTest::cleanup()
{
    stopClientObjects(objects);
    destroyClientObjects(objects);
    trayPort.reset();
    trayIcon.reset();
    client = SignedInClient();
    server.reset();
    env.reset();
}

bool TrayWindowsTest::menuSettled()
{
    if (!window()->menu()->isVisible()) {
        menuShownFor.invalidate();
        return false;
    }
    if (!menuShownFor.isValid())
        menuShownFor.start();
    return menuShownFor.elapsed() >= 400;
}

void TrayWindowsTest::saveScreen(const QRect &area, const QString &name)
{
    const QString dir = qEnvironmentVariable("TORVALINE_TRAY_SCREENSHOTS", QDir::currentPath());
    const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
    QPixmap screen = QGuiApplication::primaryScreen()->grabWindow(0);
    QVERIFY(screen.copy(area).save(path));
    qInfo("screenshot: %s", qPrintable(path));
}

QList<Script::Step> TrayWindowsTest::openMenuOverRestoreWindow(QPointer<RestoreDialog> &restoreWindow)
{
    return {
        {"the tray icon", [] { return true; }, [this] { pointer.click(iconCentre()); }},
        {"the menu", [this] { return menuSettled(); },
         [this] { pointer.click(entryCentre(entry(window()->menu(), QStringLiteral("Restore...")))); }},
        // The restore window is open; the tray icon is clicked again.
        {"the restore window",
         [this, &restoreWindow] { return (restoreWindow = shownRestoreWindow()) && !window()->menu()->isVisible(); },
         [this] { QTimer::singleShot(500, this, [this] { pointer.click(iconCentre()); }); }},
    };
}

void TrayWindowsTest::runScript(const QList<Script::Step> &steps)
{
    const QString stuckAt = runSteps(steps, [this] {
        window()->menu()->hide();
        if (RestoreDialog *open = shownRestoreWindow())
            open->reject();
    });
    QVERIFY2(stuckAt.isEmpty(), qPrintable(QStringLiteral("no ") + stuckAt + QStringLiteral(" within 90 s")));
}

void TrayWindowsTest::trayMenuWorksWhileRestoreWindowIsOpen()
{
    // The account's status is known and the look is the idle one: "Restore..." is offered.
    QTRY_VERIFY_WITH_TIMEOUT(window()->lastStatus().success && window()->currentVisualState() == VISUAL_OK, 60000);
    QTRY_VERIFY(entry(window()->menu(), QStringLiteral("Restore...")));

    QStringList entriesWhileOpen;
    QPointer<RestoreDialog> restoreWindow;
    int restoreWindowsAfterSecondChoice = -1;
    bool secondChoiceHandled = false;
    int deltaAfterModeChoice = 0;
    const int deltaBefore = client.storage->getBackupDelta();

    runScript(openMenuOverRestoreWindow(restoreWindow) + QList<Script::Step> {
        {"the menu over the restore window", [&] { return menuSettled(); },
         [&] {
             for (QAction *action : window()->menu()->actions())
                 entriesWhileOpen << describe(action);
             saveScreen(QGuiApplication::primaryScreen()->geometry(), QStringLiteral("tray-menu-restore-open"));
             const QRect menuArea = trayIcon->geometry().united(window()->menu()->geometry()).adjusted(-30, -10, 30, 30);
             saveScreen(menuArea, QStringLiteral("tray-menu-restore-open-close-up"));
             // The mode entry acts.
             pointer.click(entryCentre(window()->menu()->actions().at(3)));
         }},
        {"the mode switched", [&] { return !window()->menu()->isVisible() && client.storage->getBackupDelta() != deltaBefore; },
         [&] {
             deltaAfterModeChoice = client.storage->getBackupDelta();
             pointer.click(iconCentre());
         }},
        {"the menu once more", [&] { return menuSettled(); },
         [&] {
             QAction *restore = entry(window()->menu(), QStringLiteral("Restore..."));
             // Connected after the window's own slot: runs once that has returned.
             connect(restore, &QAction::triggered, this, [&] {
                 shownRestoreWindow(&restoreWindowsAfterSecondChoice);
                 secondChoiceHandled = true;
             });
             pointer.click(entryCentre(restore));
         }},
        {"the second choice", [&] { return secondChoiceHandled; }, [&] { restoreWindow->reject(); }},
        {"the restore window closed", [&] { return !restoreWindow && !window()->isRestoreWindowOpen(); }, [] {}},
    });
    if (QTest::currentTestFailed())
        return;

    // The menu as the Parts give it for an open restore window: the folders entry blocked.
    QCOMPARE(entriesWhileOpen.size(), 10);
    QVERIFY2(entriesWhileOpen.at(0).startsWith(QLatin1String("Last backup ")), qPrintable(entriesWhileOpen.at(0)));
    QVERIFY2(entriesWhileOpen.at(0).contains(QLatin1String(" | on | ")), qPrintable(entriesWhileOpen.at(0)));
    QVERIFY2(entriesWhileOpen.at(1).startsWith(QLatin1String("Next backup in ")), qPrintable(entriesWhileOpen.at(1)));
    QCOMPARE(entriesWhileOpen.at(2), QStringLiteral("-"));
    QVERIFY2(entriesWhileOpen.at(3).startsWith(QLatin1String("Limited mode - switch | on | ")),
             qPrintable(entriesWhileOpen.at(3)));
    QCOMPARE(entriesWhileOpen.at(4), QStringLiteral("1 folder backed up - set... | off | ") + kFoldersBlocked);
    QVERIFY2(entriesWhileOpen.at(5).contains(QLatin1String(" used from ")), qPrintable(entriesWhileOpen.at(5)));
    QCOMPARE(entriesWhileOpen.at(6), QStringLiteral("-"));
    QCOMPARE(entriesWhileOpen.at(7), QStringLiteral("Restore... | on | Need to restore your files? Click here."));
    QVERIFY2(entriesWhileOpen.at(8).startsWith(QLatin1String("Help && Feedback... | on | ")), qPrintable(entriesWhileOpen.at(8)));
    QVERIFY2(entriesWhileOpen.at(9).startsWith(QLatin1String("Exit | on | ")), qPrintable(entriesWhileOpen.at(9)));
    // Its entries act: the mode switched; a second "Restore..." opened nothing.
    QCOMPARE(deltaAfterModeChoice, 14400);
    QCOMPARE(restoreWindowsAfterSecondChoice, 1);
    // Once the restore window is gone the rebuild offers the folders again.
    QTRY_VERIFY(entry(window()->menu(), QStringLiteral("1 folder backed up - set...")));
    QTRY_VERIFY(entry(window()->menu(), QStringLiteral("1 folder backed up - set..."))->isEnabled());
}

void TrayWindowsTest::disabledEntryShowsItsOwnToolTip()
{
    QTRY_VERIFY_WITH_TIMEOUT(window()->lastStatus().success && window()->currentVisualState() == VISUAL_OK, 60000);
    QTRY_VERIFY(entry(window()->menu(), QStringLiteral("Restore...")));

    QPointer<RestoreDialog> restoreWindow;
    QString exitToolTip;
    QString foldersEntryState;
    QString shownOverFolders;
    auto showing = [](const QString &text) { return shownToolTip() && QToolTip::text() == text; };
    QAction *folders = nullptr;
    runScript(openMenuOverRestoreWindow(restoreWindow) + QList<Script::Step> {
        // An enabled entry is hovered first: its tooltip is the one a greyed entry must not inherit.
        {"the menu over the restore window", [&] { return menuSettled(); },
         [&] {
             QAction *exit = entry(window()->menu(), QStringLiteral("Exit"));
             exitToolTip = exit->toolTip();
             pointer.moveTo(entryCentre(exit));
         }},
        {"the tooltip of \"Exit\"", [&] { return showing(exitToolTip); },
         [&] {
             folders = window()->menu()->actions().at(4);
             foldersEntryState = describe(folders);
             pointer.moveTo(entryCentre(folders));
         }},
        {"the greyed folders entry's own tooltip", [&] { return showing(kFoldersBlocked); },
         [&] {
             shownOverFolders = QToolTip::text();
             const QRect area = window()->menu()->geometry().united(shownToolTip()->geometry()).adjusted(-20, -20, 20, 20);
             saveScreen(area, QStringLiteral("tray-menu-greyed-folders-tooltip"));
             window()->menu()->hide();
             restoreWindow->reject();
         }},
        {"the restore window closed", [&] { return !restoreWindow && !window()->isRestoreWindowOpen(); }, [] {}},
    });
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(foldersEntryState, QStringLiteral("1 folder backed up - set... | off | ") + kFoldersBlocked);
    QCOMPARE(shownOverFolders, kFoldersBlocked);
}

TORVALINE_CLIENT_TEST_MAIN(TrayWindowsTest)
#include "tst_traywindows.moc"
