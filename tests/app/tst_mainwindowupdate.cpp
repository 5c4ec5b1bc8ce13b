// The tray window's update offer and restore launch: the update prompt answered as a user would,
// postponements on the window's clock, an accepted update handed over through the window to the
// real engine, and the restore window opened from the tray menu against the development server.
// GUI thread; the engine's and the update thread's workers on their own.

#include "EngineTestSupport.h"
#include "MainWindow.h"
#include "ModalDriver.h"
#include "RecordingProcessLauncher.h"
#include "RecordingTrayIcon.h"
#include "RestoreDialog.h"
#include "TestPackage.h"
#include "UpdateDialog.h"
#include "UpdateThread.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QtTest>

#include <memory>
#include <stdexcept>

using namespace EngineTest;

namespace {

const QString kAvailable = QStringLiteral("Application update available !");
const QString kDownloading = QStringLiteral("Update is downloading...\nYou will be notified when it will be ready.");
const QString kFoldersBlocked = QStringLiteral("Close \"Restore\" window first.");

// Answers the update prompt: the period named (empty: install now), then its button.
void answerPrompt(UpdateDialog *dialog, const QString &period)
{
    if (period.isEmpty()) {
        dialog->findChild<QPushButton *>(QStringLiteral("installUpdateButton"))->click();
        return;
    }
    auto *periods = dialog->findChild<QComboBox *>(QStringLiteral("updateTimeSelectionBox"));
    periods->setCurrentIndex(periods->findText(period));
    dialog->findChild<QPushButton *>(QStringLiteral("postponeUpdateButton"))->click();
}

// The restore windows on screen.
int restoreWindowsShown()
{
    int shown = 0;
    const QWidgetList widgets = QApplication::topLevelWidgets();
    for (QWidget *widget : widgets)
        shown += qobject_cast<RestoreDialog *>(widget) && widget->isVisible() ? 1 : 0;
    return shown;
}

// A restore window that fails as it starts to run, after the given look at the tray.
class FailingRestoreDialog : public RestoreDialog
{
public:
    explicit FailingRestoreDialog(std::function<void()> seen) : seen(std::move(seen)) {}
    int exec() override
    {
        seen();
        throw std::runtime_error("tree too deep");
    }

private:
    std::function<void()> seen;
};

} // namespace

class TestMainWindowUpdate : public EngineTestCase
{
    Q_OBJECT

private slots:
    void cleanup();

    void postponement_data();
    void postponement();
    void acceptedUpdateHandedOver();
    void quitWhilePromptOpen();
    void noSpaceStopStartsUpdaterOnce();
    void restoreWithoutGoodStatus_data();
    void restoreWithoutGoodStatus();
    void restoreWindowFromMenu();
    void failedCheckWhileRestoreWindowOpen();
    void restoreWindowException_data();
    void restoreWindowException();

private:
    // The window of the signed-in client, on the test's clock, with a recording tray icon.
    void makeWindow(const QStringList &folders = {});
    // A new window on the same client, as at the next start.
    void openWindow();
    QAction *menuEntry(const QString &text) const;
    // The engine wired to the window as the client's start-up wires them, then started.
    void startWiredEngine();
    QStringList balloonTexts() const;
    // The enabled "Restore..." entry of the tray menu, or null.
    QAction *restoreEntry() const;
    // The texts of the menu's disabled entries; a restore window adds the folders entry.
    QStringList disabledEntries() const;
    bool foldersBlocked() const;
    // The idle look of a signed-in client whose last status check succeeded.
    void showIdleLook();
    void triggerRestore() { QMetaObject::invokeMethod(window.get(), "restoreWindowTriggered"); }
    StatusResult status(bool success, int code) const
    {
        StatusResult result;
        result.success = success;
        result.status = code;
        return result;
    }

    std::unique_ptr<MainWindow> window;
    std::unique_ptr<RecordingTrayIcon> tray;
    QDateTime now;
};

void TestMainWindowUpdate::cleanup()
{
    // The engine ends before the window it talks to.
    shutDown(engine.get());
    window.reset();
    tray.reset();
    EngineTestCase::cleanup();
}

void TestMainWindowUpdate::makeWindow(const QStringList &folders)
{
    client = signIn(*env, *server, folders);
    QVERIFY(client.storage);
    now = QDateTime(QDate(2026, 12, 16), QTime(1, 0), Qt::UTC);
    openWindow();
}

void TestMainWindowUpdate::openWindow()
{
    window.reset();
    tray.reset();
    window = std::make_unique<MainWindow>();
    window->setClock([this] { return now; });
    tray = std::make_unique<RecordingTrayIcon>();
    window->setTrayIcon(tray.get());
}

void TestMainWindowUpdate::startWiredEngine()
{
    createEngine();
    MainThread *e = engine.get();
    MainWindow *w = window.get();
    connect(e, &MainThread::broadcastStatusResult, w, &MainWindow::setLastResultStatus);
    connect(e, &MainThread::stopBackupDone, w, &MainWindow::backupStopped, Qt::QueuedConnection);
    connect(e, &MainThread::showSystrayMessage, w, &MainWindow::showMessageInSystray, Qt::QueuedConnection);
    connect(w, qOverload<BackupStopReason>(&MainWindow::stopBackup), e, &MainThread::stopBackup,
            Qt::QueuedConnection);
    connect(e, &MainThread::applicationUpdateAvailable, w, &MainWindow::applicationUpdateAvailable,
            Qt::QueuedConnection);
    connect(e, &MainThread::stateChanged, w, &MainWindow::stateChanged, Qt::QueuedConnection);
    connect(w, &MainWindow::forceCheckStatus, e, &MainThread::forceCheckStatus, Qt::QueuedConnection);
    engine->start();
}

QStringList TestMainWindowUpdate::balloonTexts() const
{
    QStringList texts;
    for (const RecordingTrayIcon::Balloon &balloon : tray->balloons)
        texts << balloon.message;
    return texts;
}

QAction *TestMainWindowUpdate::menuEntry(const QString &text) const
{
    for (QAction *action : window->menu()->actions()) {
        if (action->text() == text && action->isEnabled())
            return action;
    }
    return nullptr;
}

QAction *TestMainWindowUpdate::restoreEntry() const
{
    return menuEntry(QStringLiteral("Restore..."));
}

QStringList TestMainWindowUpdate::disabledEntries() const
{
    QStringList texts;
    for (QAction *action : window->menu()->actions()) {
        if (!action->isSeparator() && !action->isEnabled())
            texts << action->text();
    }
    return texts;
}

bool TestMainWindowUpdate::foldersBlocked() const
{
    for (QAction *action : window->menu()->actions()) {
        if (action->toolTip() == kFoldersBlocked && !action->isEnabled())
            return true;
    }
    return false;
}

void TestMainWindowUpdate::showIdleLook()
{
    QVERIFY(client.storage->storeLastBackupState(STATE_IDLE));
    window->setLastResultStatus(status(true, 200));
    QVERIFY(restoreEntry());
    QVERIFY(!foldersBlocked());
}

void TestMainWindowUpdate::postponement_data()
{
    QTest::addColumn<QString>("period");
    QTest::addColumn<int>("seconds");

    QTest::newRow("10 minutes") << "10 minutes" << 600;
    QTest::newRow("2 hours") << "2 hours" << 7200;
    QTest::newRow("4 hours") << "4 hours" << 14400;
    QTest::newRow("on next computer start") << "on next computer start" << -1;
}

void TestMainWindowUpdate::postponement()
{
    QFETCH(QString, period);
    QFETCH(int, seconds);

    makeWindow();
    window->show();
    ModalDriver<UpdateDialog> prompts;
    for (int i = 0; i < 2; ++i)
        prompts.then([&period](UpdateDialog *dialog) { answerPrompt(dialog, period); });
    window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), 1);
    QVERIFY(window->isVisible());
    QVERIFY(!window->offer().thread());
    QCOMPARE(window->offer().postponeSeconds(), seconds);
    QCOMPARE(balloonTexts(), QStringList{kAvailable});
    QCOMPARE(tray->balloons.first().title, QStringLiteral("Torvaline Backup"));
    QCOMPARE(tray->balloons.first().icon, QSystemTrayIcon::Information);
    QVERIFY(env->messageTexts().contains(QStringLiteral("Update postponed :  %1  secs ").arg(seconds)));

    // Within the period an announcement asks nothing; the first one after it asks again.
    now = now.addSecs(seconds > 0 ? seconds : 30 * 86400);
    window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), 1);
    now = now.addSecs(1);
    window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), seconds > 0 ? 2 : 1);
    QCOMPARE(server->requestCount(QStringLiteral("update")), 0);
}

void TestMainWindowUpdate::acceptedUpdateHandedOver()
{
    // The updater cannot be started: the thread's balloon reaches the tray and the client stays.
    RecordingProcessLauncher launcher;
    launcher.scriptShellResult(2);
    server->setUpdate(QStringLiteral("2.0"),
                      buildZip({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}}));
    makeWindow();
    QList<int> exits;
    window->offer().setApplicationExit([&exits](int code) { exits << code; });
    window->show();
    bool visibleAtPrompt = false;
    ModalDriver<UpdateDialog> prompts;
    prompts.then([this, &visibleAtPrompt](UpdateDialog *dialog) {
        visibleAtPrompt = window->isVisible();
        answerPrompt(dialog, QString());
    });
    startWiredEngine();

    QTRY_VERIFY_WITH_TIMEOUT(balloonTexts().contains(kDownloading), 30000);
    // The engine's own balloons may come between: the prompt's event loop runs queued calls.
    QCOMPARE(balloonTexts().count(kAvailable), 1);
    QCOMPARE(balloonTexts().count(kDownloading), 1);
    QVERIFY(balloonTexts().indexOf(kAvailable) < balloonTexts().indexOf(kDownloading));
    QVERIFY(visibleAtPrompt);
    QVERIFY(window->isHidden());
    QVERIFY(window->offer().thread());

    QTRY_VERIFY_WITH_TIMEOUT(balloonTexts().contains(QStringLiteral("Failed to apply update")), 60000);
    QCOMPARE(events->stopsDone, 1);
    QCOMPARE(launcher.starts().size(), 1);
    QCOMPARE(launcher.starts().first().program,
             env->dataDirectory() + QStringLiteral("/Torvaline-2.0-linux/TorvalineUpdater"));
    QTRY_VERIFY_WITH_TIMEOUT(!window->offer().thread() || window->offer().thread()->isFinished(), 10000);
    QVERIFY(exits.isEmpty());
    QCOMPARE(prompts.windowsSeen(), 1);
    QVERIFY(env->messageTexts().contains(QStringLiteral("Stopping Updater. ")));
}

void TestMainWindowUpdate::quitWhilePromptOpen()
{
    // The tray menu's "Exit" while the prompt is open ends every event loop, the prompt's too.
    RecordingProcessLauncher launcher;
    server->setUpdate(QStringLiteral("2.0"),
                      buildZip({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}}));
    makeWindow();
    ModalDriver<UpdateDialog> prompts;
    prompts.then([this](UpdateDialog *) { menuEntry(QStringLiteral("Exit"))->trigger(); });
    QTimer::singleShot(0, window.get(), [this] { window->applicationUpdateAvailable(); });
    QCOMPARE(QCoreApplication::exec(), 0);

    QCOMPARE(prompts.windowsSeen(), 1);
    QVERIFY(!window->offer().thread());
    QCOMPARE(window->offer().postponeSeconds(), -1);
    QCOMPARE(balloonTexts(), QStringList{kAvailable});
    now = now.addDays(30);
    window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), 1);
    QCOMPARE(server->requestCount(QStringLiteral("update")), 0);
    QCOMPARE(launcher.starts().size(), 0);

    // The next start offers the update again.
    openWindow();
    prompts.then([](UpdateDialog *dialog) { answerPrompt(dialog, QStringLiteral("10 minutes")); });
    window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), 2);
    QCOMPARE(window->offer().postponeSeconds(), 600);
}

void TestMainWindowUpdate::noSpaceStopStartsUpdaterOnce()
{
    // The engine stops for the update from the no-space state, back into it; later the server
    // goes away. The updater cannot be started: the client stays.
    RecordingProcessLauncher launcher;
    launcher.scriptShellResult(2);
    launcher.scriptShellResult(2);
    server->setUpdate(QStringLiteral("2.0"),
                      buildZip({{"TorvalineUpdater", "#!/bin/sh\n", true}, {"Torvaline", "client", true}}));
    makeWindow();
    server->setTotalSpace(client.account.email, 300);
    QList<int> exits;
    window->offer().setApplicationExit([&exits](int code) { exits << code; });
    ModalDriver<UpdateDialog> prompts;
    prompts.then([](UpdateDialog *dialog) { answerPrompt(dialog, QString()); });
    startWiredEngine();
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_NO_SPACE, 20000);
    // The engine announces only while idle.
    if (prompts.windowsSeen() == 0)
        window->applicationUpdateAvailable();
    QCOMPARE(prompts.windowsSeen(), 1);

    QTRY_VERIFY_WITH_TIMEOUT(balloonTexts().contains(QStringLiteral("Failed to apply update")), 60000);
    QCOMPARE(launcher.starts().size(), 1);
    QCOMPARE(events->stopsDone, 1);
    QCOMPARE(engine->backupState(), STATE_NO_SPACE);

    passOfflineBackToIdle();
    if (QTest::currentTestFailed())
        return;
    QVERIFY(events->waitForCycles(3));
    QCOMPARE(events->stopsDone, 1);
    QCOMPARE(launcher.starts().size(), 1);
    QVERIFY(exits.isEmpty());
}

void TestMainWindowUpdate::restoreWithoutGoodStatus_data()
{
    QTest::addColumn<bool>("withEngine");
    QTest::addColumn<int>("code");

    QTest::newRow("no status result yet") << false << 0;
    QTest::newRow("status check failed") << true << 503;
}

void TestMainWindowUpdate::restoreWithoutGoodStatus()
{
    QFETCH(bool, withEngine);
    QFETCH(int, code);

    makeWindow();
    if (withEngine) {
        server->setFault(QStringLiteral("status"), Fault::answer(code));
        startWiredEngine();
        QTRY_VERIFY_WITH_TIMEOUT(window->lastStatus().status == code, 30000);
        QVERIFY(!window->lastStatus().success);
    }
    QSignalSpy messages(window.get(), &MainWindow::showMessageDialog);
    QSignalSpy checks(window.get(), &MainWindow::forceCheckStatus);
    const int statusRequests = server->requestCount(QStringLiteral("status"));
    ModalDriver<RestoreDialog> restoreWindows;
    restoreWindows.then([](RestoreDialog *dialog) { dialog->reject(); });

    triggerRestore();
    QCOMPARE(messages.size(), 1);
    QCOMPARE(int(messages.first().first().value<ServerReplyError>()), code);
    QCOMPARE(checks.size(), 1);
    QVERIFY(!window->isRestoreWindowOpen());
    QCOMPARE(restoreWindowsShown(), 0);
    if (withEngine)
        QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) > statusRequests, 30000);
    QCOMPARE(restoreWindows.windowsSeen(), 0);
}

void TestMainWindowUpdate::restoreWindowFromMenu()
{
    makeWindow();
    startWiredEngine();
    QTRY_VERIFY_WITH_TIMEOUT(window->lastStatus().success, 30000);
    QTRY_VERIFY_WITH_TIMEOUT(restoreEntry(), 30000);
    QSignalSpy checks(window.get(), &MainWindow::forceCheckStatus);

    const QStringList disabledBefore = disabledEntries();
    QPointer<RestoreDialog> opened;
    bool flagWhileOpen = false;
    bool blockedWhileOpen = false;
    int windowsAfterSecondRequest = 0;
    ModalDriver<RestoreDialog> restoreWindows;
    restoreWindows.then([&](RestoreDialog *dialog) {
        opened = dialog;
        flagWhileOpen = window->isRestoreWindowOpen();
        blockedWhileOpen = foldersBlocked() && disabledEntries().size() == disabledBefore.size() + 1;
        // Acts from the window's own event loop, where a second window would be driven too.
        QTimer::singleShot(0, dialog, [&, dialog] {
            // A second request while it runs opens nothing.
            restoreEntry()->trigger();
            QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
            windowsAfterSecondRequest = restoreWindowsShown();
            // A removal in the window asks for a status check; the window closes once it came.
            connect(window.get(), &MainWindow::forceCheckStatus, dialog, &QDialog::reject);
            emit dialog->forceCheckStatus();
            QTimer::singleShot(60000, dialog, &QDialog::reject); // bounds a failing test
        });
    });
    restoreWindows.then([](RestoreDialog *dialog) { dialog->reject(); });
    const int statusRequests = server->requestCount(QStringLiteral("status"));

    restoreEntry()->trigger();
    // The entry opens the window from a queued call.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QCOMPARE(restoreWindows.windowsSeen(), 1);
    QVERIFY(flagWhileOpen);
    QVERIFY(blockedWhileOpen);
    QCOMPARE(windowsAfterSecondRequest, 1);
    QCOMPARE(checks.size(), 1);
    QVERIFY(!opened);
    QVERIFY(!window->isRestoreWindowOpen());
    // The rebuild queued by the window's end enables the folders entry again.
    QTRY_COMPARE(disabledEntries(), disabledBefore);
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("status")) > statusRequests, 30000);
}

void TestMainWindowUpdate::failedCheckWhileRestoreWindowOpen()
{
    makeWindow({env->makeDir(QStringLiteral("docs"))});
    showIdleLook();
    QSignalSpy messages(window.get(), &MainWindow::showMessageDialog);
    bool flagAfterFailure = false;
    int windows = 0;
    ModalDriver<RestoreDialog> restoreWindows;
    restoreWindows.then([&](RestoreDialog *dialog) {
        QTimer::singleShot(0, dialog, [&, dialog] {
            // The account check fails while the window is open: "Restore..." shows the failure,
            // and the open window still counts when the next check succeeds.
            window->setLastResultStatus(status(false, 503));
            triggerRestore();
            flagAfterFailure = window->isRestoreWindowOpen();
            window->setLastResultStatus(status(true, 200));
            triggerRestore();
            windows = restoreWindowsShown();
            dialog->reject();
        });
    });
    restoreWindows.then([](RestoreDialog *dialog) { dialog->reject(); });

    restoreEntry()->trigger();
    // The entry opens the window from a queued call.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QCOMPARE(restoreWindows.windowsSeen(), 1);
    QCOMPARE(messages.size(), 1);
    QCOMPARE(int(messages.first().first().value<ServerReplyError>()), 503);
    QVERIFY(flagAfterFailure);
    QCOMPARE(windows, 1);
    QVERIFY(!window->isRestoreWindowOpen());
}

void TestMainWindowUpdate::restoreWindowException_data()
{
    QTest::addColumn<bool>("whileBuilt");
    QTest::newRow("while built") << true;
    QTest::newRow("while it runs") << false;
}

void TestMainWindowUpdate::restoreWindowException()
{
    QFETCH(bool, whileBuilt);

    makeWindow({env->makeDir(QStringLiteral("docs"))});
    showIdleLook();
    const QStringList disabledBefore = disabledEntries();
    QPointer<RestoreDialog> made;
    bool blockedWhileRunning = false;
    window->setRestoreWindowFactory([&]() -> RestoreDialog * {
        if (whileBuilt)
            throw std::runtime_error("tree too deep");
        made = new FailingRestoreDialog([&] { blockedWhileRunning = foldersBlocked(); });
        return made;
    });
    env->clearMessages();

    restoreEntry()->trigger();
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QVERIFY(!window->isRestoreWindowOpen());
    QVERIFY(!made);
    QCOMPARE(env->messageTexts(), QStringList{"Restore dialog exception:  tree too deep "});
    QCOMPARE(env->messages().first().type, QtCriticalMsg);
    QCOMPARE(blockedWhileRunning, !whileBuilt);
    QTRY_COMPARE(disabledEntries(), disabledBefore);

    // The client goes on: the next request opens the real window.
    window->setRestoreWindowFactory({});
    ModalDriver<RestoreDialog> restoreWindows;
    restoreWindows.then([](RestoreDialog *dialog) { dialog->reject(); });
    restoreEntry()->trigger();
    // The entry opens the window from a queued call.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QCOMPARE(restoreWindows.windowsSeen(), 1);
}

TORVALINE_TEST_MAIN(TestMainWindowUpdate)
#include "tst_mainwindowupdate.moc"
