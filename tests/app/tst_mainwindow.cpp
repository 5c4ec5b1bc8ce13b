// The tray window over the real local storage, with a recording tray icon: its look from the
// stored engine state, the animation, the menu and its refresh, balloons and their clicks, the
// web pages and the forwarding slots.
#include "LocalStorage.h"
#include "MainWindow.h"
#include "PathUtils.h"
#include "RecordingTrayIcon.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"
#include "UrlCatcher.h"
#include "ui_MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QEventLoop>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Checks that the tray window turns stored engine values into the right icon, menu entries and
// signals. Each test starts with a fresh environment and storage from init, writes values into the
// storage, and builds a window with makeWindow before or after that. Stored values reach the
// window only when it is told to look, through stateChanged or setLastResultStatus, or when its
// own timed refresh comes round. The tests then read the icon list, the menu texts and the spies.
// Tests that wait with QTRY macros depend on a timer or a queued call inside the window.
const QString kHome = QStringLiteral("https://www.torvaline.test/");

// Finds the first action whose text matches exactly, mnemonic markup included, so the help entry
// is looked up as "Help && Feedback...". Gives null when nothing matches, for instance after the
// text was rewritten by a refresh.
QAction *entry(QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions())
        if (action->text() == text)
            return action;
    return nullptr;
}

// Flattens the menu into its texts in order, with "-" for a separator, so that one comparison
// covers wording, order and grouping. Whether an entry is enabled or visible does not show here
// and is checked apart.
QStringList texts(QMenu *menu)
{
    QStringList out;
    for (QAction *action : menu->actions())
        out << (action->isSeparator() ? QStringLiteral("-") : action->text());
    return out;
}

} // namespace

class TestMainWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void startsOffline();
    void titleAndFolderList();
    void lookFromStoredState_data();
    void lookFromStoredState();
    void sameLookRebuildsOnce();
    void animationRunsWhileBackingUp();
    void stopEntryShowsStoppingLookFirst();
    void entriesReachTheirSlots_data();
    void entriesReachTheirSlots();
    void refreshKeepsTextsCurrent();
    void stoppingModeEntryComesBackWithRefresh();
    void modeEntryShowsStoredModeInEveryLook_data();
    void modeEntryShowsStoredModeInEveryLook();
    void statusResultKeepsShownSpace();
    void loginToolTipUsesClock();
    void balloonDurations_data();
    void balloonDurations();
    void balloonClosesOpenMenu();
    void balloonClickRunsNewestActionOnce();
    void duplicateStart();
    void activation_data();
    void activation();
    void triggerPopsMenuUp();
    void panelReadEntriesRunUntilNextOpen();
    void hoverShowsToolTip();
    void webPages();
    void exitEndsLoop();
    void escapeHidesAndRebuilds();
    void noTrayIcon();

private:
    // A window over the current storage, given the recording tray icon whose activation reaches it.
    void makeWindow();
    // Writes the three values the look is derived from. It does not notify the window: with a
    // window already made, stateChanged or setLastResultStatus has to follow.
    void setStored(int state, int lastStatus, const QStringList &folders);

    // Declared in the order they depend on each other, so that destruction in reverse takes the
    // window first and the environment last, the same order cleanup uses.
    std::unique_ptr<TestEnvironment> env;
    QSharedPointer<LocalStorage> storage;
    std::unique_ptr<RecordingTrayIcon> tray;
    std::unique_ptr<MainWindow> window;
};

void TestMainWindow::initTestCase()
{
    // Runs once, ahead of every test: the spies hand enum arguments back out of QVariants, which
    // needs their types known to Qt's meta-type system.
    registerEngineMetaTypes();
}

void TestMainWindow::init()
{
    // The environment comes before the storage, which is opened in the data directory only once
    // the environment is in place.
    env = std::make_unique<TestEnvironment>();
    storage = LocalStorage::getInstance();
    QVERIFY(storage->init(getDataDirectory()));
    // These addresses are set through static calls and outlive a single test, so cleanup puts the
    // built-in ones back. The pages opened by the tests are compared with addresses built on
    // kHome.
    ServiceConfig::setWebAddresses(kHome, QStringLiteral("https://www.facebook.test"),
                                   QStringLiteral("https://graph.facebook.test/"), QStringLiteral("1"));
}

void TestMainWindow::cleanup()
{
    // The window was given a bare pointer to the tray icon and reads the storage, so it goes
    // before both of them. The environment goes last.
    window.reset();
    tray.reset();
    storage.reset();
    ServiceConfig::resetToBuiltIn();
    env.reset();
}

void TestMainWindow::makeWindow()
{
    tray = std::make_unique<RecordingTrayIcon>();
    window = std::make_unique<MainWindow>();
    // The window gets a plain pointer and the fixture keeps ownership, so the icon has to live as
    // long as the window does.
    window->setTrayIcon(tray.get());
    // As the client's start-up wires them.
    connect(tray.get(), &TrayIcon::activated, window.get(), &MainWindow::systrayActivated);
}

void TestMainWindow::setStored(int state, int lastStatus, const QStringList &folders)
{
    QVERIFY(storage->storeDirectories(folders));
    QVERIFY(storage->storeLastBackupStatus(lastStatus));
    QVERIFY(storage->storeLastBackupState(state));
}

// Nothing is stored beforehand, so this pins the look a window has before any engine state or
// server answer reaches it.
void TestMainWindow::startsOffline()
{
    makeWindow();
    QCOMPARE(window->currentVisualState(), VISUAL_OFFLINE);
    // Exactly one icon: handing over the tray icon shows the current look once, and nothing has
    // replaced it since.
    QCOMPARE(tray->icons, QStringList{":/tray-offline"});
    QCOMPARE(tray->contextMenu(), window->menu());
    QCOMPARE(texts(window->menu()), (QStringList{"Connection error", "Check your Internet connection", "-",
                                                 "Limited mode - switch", "No folders backed up - log in to set", "-",
                                                 "Help && Feedback...", "Exit"}));
    QVERIFY(!entry(window->menu(), "Connection error")->isEnabled());
    QVERIFY(!entry(window->menu(), "No folders backed up - log in to set")->isEnabled());
    QVERIFY(!window->isVisible());
    QCOMPARE(window->lastStatus().status, 0);
    QVERIFY(!window->lastStatus().success);
}

void TestMainWindow::titleAndFolderList()
{
    QVERIFY(storage->storeComputerName("test-pc"));
    QVERIFY(storage->storeDirectories({"/data/A", "/data/B", "/data/C"}));
    makeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Torvaline Backup: test-pc"));
    QStandardItemModel *model = window->folderModel();
    QCOMPARE(model->rowCount(), 3);
    // The page lists the folders in the reverse of the stored order: A, B, C in the storage gives
    // C in row 0 and A in row 2.
    QCOMPARE(model->index(0, 0).data().toString(), QStringLiteral("/data/C"));
    QCOMPARE(model->index(2, 0).data().toString(), QStringLiteral("/data/A"));
    QCOMPARE(window->form()->directoriesList->model(), model);
    // Filling the list from the storage does not count as a change to save, so the button stays
    // disabled.
    QVERIFY(!window->form()->saveFoldersButton->isEnabled());

    QEvent languageChange(QEvent::LanguageChange);
    // sendEvent delivers at once, so the title can be read on the next line. The retranslated
    // title is the bare one, without the computer name.
    QApplication::sendEvent(window.get(), &languageChange);
    QCOMPARE(window->windowTitle(), QStringLiteral("Torvaline Backup"));
}

// The states and statuses are the raw stored numbers. A lastStatus of -1 is a marker of this table
// alone: the test then stores no status at all.
void TestMainWindow::lookFromStoredState_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("lastStatus");
    QTest::addColumn<int>("folders");
    QTest::addColumn<bool>("checkSucceeded");
    QTest::addColumn<int>("look");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QString>("firstEntry");

    QTest::newRow("idle, ok, two folders") << 2 << 1 << 2 << false << int(VISUAL_OK) << ":/tray-ok"
                                           << "Last backup OK - backup now";
    // A good last backup is not enough for the OK look: with no folder chosen the window reports a
    // problem and its first entry leads to the folders.
    QTest::newRow("idle, ok, no folder") << 2 << 1 << 0 << true << int(VISUAL_PROBLEM) << ":/tray-problem"
                                         << "No folders backed up - set";
    QTest::newRow("idle, status missing") << 2 << -1 << 2 << true << int(VISUAL_PROBLEM) << ":/tray-problem"
                                          << "Last backup failed - retry";
    // The interrupted status wins over the empty folder list: with no folders the first entry
    // still offers the retry.
    QTest::newRow("idle, interrupted") << 2 << 4 << 0 << false << int(VISUAL_PROBLEM) << ":/tray-problem"
                                       << "Last backup interrupted - retry";
    // This row and the next differ only in the result of the server check. With status 0 stored, a
    // successful check gives the problem look and a failed one gives the offline look.
    QTest::newRow("idle, none, check ok") << 2 << 0 << 2 << true << int(VISUAL_PROBLEM) << ":/tray-problem"
                                          << "Last backup failed - retry";
    QTest::newRow("idle, none, no check") << 2 << 0 << 2 << false << int(VISUAL_OFFLINE) << ":/tray-offline"
                                          << "Connection error";
    QTest::newRow("reporting, ok") << 7 << 1 << 1 << false << int(VISUAL_OK) << ":/tray-ok"
                                   << "Last backup OK - backup now";
    QTest::newRow("check login") << 1 << 1 << 1 << false << int(VISUAL_LOGGED_OFF) << ":/tray-loggedoff"
                                 << "Log in or create account...";
    // The icon is still the offline one although the look has changed, because the working frames
    // arrive with the animation timer.
    QTest::newRow("running") << 4 << 1 << 1 << false << int(VISUAL_BACKING_UP) << ":/tray-offline"
                             << "Backup in progress - stop";
    QTest::newRow("no space") << 9 << 1 << 1 << false << int(VISUAL_NO_SPACE) << ":/tray-problem"
                              << "Last backup has failed - retry";
    // States 6 and 10 bring no look of their own. The window keeps the one it started with, which
    // is offline, even though the check succeeded.
    QTest::newRow("finished leaves the look") << 6 << 1 << 1 << true << int(VISUAL_OFFLINE) << ":/tray-offline"
                                              << "Connection error";
    QTest::newRow("ten leaves the look") << 10 << 1 << 1 << true << int(VISUAL_OFFLINE) << ":/tray-offline"
                                         << "Connection error";
}

void TestMainWindow::lookFromStoredState()
{
    QFETCH(int, state);
    QFETCH(int, lastStatus);
    QFETCH(int, folders);
    QFETCH(bool, checkSucceeded);
    QStringList paths;
    // Only the number of folders matters to the look, so the paths are made up: 2 gives /data/0
    // and /data/1.
    for (int i = 0; i < folders; ++i)
        paths << QStringLiteral("/data/%1").arg(i);
    QVERIFY(storage->storeSessionId("session"));
    if (lastStatus >= 0)
        setStored(state, lastStatus, paths);
    else {
        // setStored would write a status, so the row with the missing one stores folders and state
        // by hand and leaves the status unset.
        QVERIFY(storage->storeDirectories(paths));
        QVERIFY(storage->storeLastBackupState(state));
    }
    makeWindow();
    StatusResult result;
    result.success = checkSucceeded;
    result.status = checkSucceeded ? 200 : 499;
    window->setLastResultStatus(result); // also derives the look from the stored state
    QTEST(int(window->currentVisualState()), "look");
    QTEST(tray->currentIcon(), "icon");
    QTEST(window->menu()->actions().first()->text(), "firstEntry");
}

// Starting and running share one look, so moving between them must leave the menu alone. An open
// menu would otherwise lose its entries under the pointer.
void TestMainWindow::sameLookRebuildsOnce()
{
    makeWindow();
    setStored(STATE_STARTING, 1, {"/data/a"});
    window->stateChanged();
    QCOMPARE(window->currentVisualState(), VISUAL_BACKING_UP);
    // QPointer turns null when its action is deleted, which tells a rebuilt menu from one whose
    // texts merely stayed equal. The menu is never opened in this test;
    // panelReadEntriesRunUntilNextOpen covers entries that outlive a rebuild.
    QPointer<QAction> first = window->menu()->actions().first();
    QVERIFY(storage->storeLastBackupState(STATE_RUNNING));
    window->stateChanged();
    QVERIFY(first); // the same menu: not rebuilt
    QVERIFY(storage->storeLastBackupState(STATE_IDLE));
    window->stateChanged();
    QCOMPARE(window->currentVisualState(), VISUAL_OK);
    QVERIFY(!first); // rebuilt: the old entries are gone
}

void TestMainWindow::animationRunsWhileBackingUp()
{
    makeWindow();
    setStored(STATE_RUNNING, 1, {"/data/a"});
    window->stateChanged();
    QVERIFY(window->isAnimating());
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-offline")); // the first frame comes with the first tick
    // Four icons are the offline one from makeWindow plus three timer frames, so positions 1 to 3
    // hold A, B, A.
    QTRY_VERIFY(tray->icons.size() >= 4);
    QCOMPARE(tray->icons.mid(1, 3), (QStringList{":/tray-workingA", ":/tray-workingB", ":/tray-workingA"}));

    // Stopping keeps the animation going, in its rhythm.
    QVERIFY(storage->storeLastBackupState(STATE_STOPPING));
    window->stateChanged();
    QCOMPARE(window->currentVisualState(), VISUAL_STOPPING);
    QVERIFY(window->isAnimating());
    // Counted after the switch to stopping, so the wait ends only with a frame drawn in that look.
    const int shown = int(tray->icons.size());
    QTRY_VERIFY(tray->icons.size() > shown);
    // No events are processed between this line and the switch to idle below, so no further tick
    // can come in and this is truly the last frame shown.
    const QString lastFrame = tray->currentIcon();

    // Any other look stops it and shows its own image at once.
    QVERIFY(storage->storeLastBackupState(STATE_IDLE));
    window->stateChanged();
    QVERIFY(!window->isAnimating());
    QCOMPARE(tray->currentIcon(), QStringLiteral(":/tray-ok"));

    // A new run goes on with the other frame.
    QVERIFY(storage->storeLastBackupState(STATE_RUNNING));
    window->stateChanged();
    // Taken after stateChanged, so the icon at this index is the first one a tick brings. If the
    // earlier run ended on workingA it has to be workingB: the frame position survives the pause.
    const int before = int(tray->icons.size());
    QTRY_VERIFY(tray->icons.size() > before);
    QCOMPARE(tray->icons.at(before),
             lastFrame == ":/tray-workingA" ? QStringLiteral(":/tray-workingB") : QStringLiteral(":/tray-workingA"));
}

void TestMainWindow::stopEntryShowsStoppingLookFirst()
{
    makeWindow();
    setStored(STATE_RUNNING, 1, {"/data/a"});
    window->stateChanged();
    // The slot runs directly inside the emission and notes the look at that moment. Had the signal
    // gone out before the look changed, the list would hold VISUAL_BACKING_UP.
    QList<int> looksAtEmission;
    connect(window.get(), qOverload<BackupStopReason>(&MainWindow::stopBackup), this,
            [&](BackupStopReason reason) {
                QCOMPARE(reason, STOP_USER);
                looksAtEmission << window->currentVisualState();
            });
    entry(window->menu(), "Backup in progress - stop")->trigger();
    // Nothing in this test stores STATE_STOPPING, so the stopping look follows from the click
    // alone and does not wait for the engine.
    QCOMPARE(looksAtEmission, QList<int>{VISUAL_STOPPING});
    QCOMPARE(texts(window->menu()).mid(0, 2), (QStringList{"Stopping backup...", "Please wait"}));
    QVERIFY(window->isAnimating());
}

// The outcome names the one effect a row expects: "backup", "login" or "folder page". The test
// also checks that the other two stay away.
void TestMainWindow::entriesReachTheirSlots_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("lastStatus");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("entry");
    QTest::addColumn<QString>("outcome");

    QTest::newRow("backup now") << 2 << 1 << QStringList{"/data/a"} << "Last backup OK - backup now" << "backup";
    QTest::newRow("retry") << 2 << 2 << QStringList{"/data/a"} << "Last backup failed - retry" << "backup";
    QTest::newRow("retry after a stop") << 2 << 4 << QStringList{"/data/a"} << "Last backup interrupted - retry"
                                        << "backup";
    QTest::newRow("no space retry") << 9 << 1 << QStringList{"/data/a"} << "Last backup has failed - retry"
                                    << "backup";
    QTest::newRow("log in") << 1 << 1 << QStringList{} << "Log in or create account..." << "login";
    QTest::newRow("no folders") << 2 << 1 << QStringList{} << "No folders backed up - set" << "folder page";
    QTest::newRow("folders entry") << 2 << 1 << QStringList{"/data/a"} << "1 folder backed up - set..."
                                   << "folder page";
}

void TestMainWindow::entriesReachTheirSlots()
{
    QFETCH(int, state);
    QFETCH(int, lastStatus);
    QFETCH(QStringList, folders);
    QFETCH(QString, entry);
    QFETCH(QString, outcome);
    QVERIFY(storage->storeSessionId("session"));
    setStored(state, lastStatus, folders);
    makeWindow();
    window->stateChanged();
    QSignalSpy backup(window.get(), &MainWindow::forceBackupStart);
    QSignalSpy login(window.get(), &MainWindow::userNotLoggedIn);
    // The fetched column named entry hides the helper function here, hence the global qualifier.
    QAction *action = ::entry(window->menu(), entry);
    QVERIFY(action);
    QVERIFY(action->isEnabled());
    action->trigger();
    // An entry that opens a window does so from a queued call.
    QCoreApplication::sendPostedEvents(window.get(), QEvent::MetaCall);
    QCOMPARE(backup.size(), outcome == "backup" ? 1 : 0);
    QCOMPARE(login.size(), outcome == "login" ? 1 : 0);
    if (outcome == "login")
        QCOMPARE(login.at(0).at(0).value<LoginDialogShowReason>(), LOGIN_REASON_USER);
    QCOMPARE(window->isVisible(), outcome == "folder page");
}

// The clock is frozen at now so that the hours cannot tip over during the wait. A last backup 9000
// seconds ago is 2.5 hours and shows as 3; a next backup 5 * 3600 seconds ahead shows as 5.
void TestMainWindow::refreshKeepsTextsCurrent()
{
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(storage->storeSessionId("session"));
    QVERIFY(storage->storeNextBackupTime(now.addSecs(5 * 3600)));
    QVERIFY(storage->storeLastBackupTime(now.addSecs(-9000)));
    setStored(STATE_IDLE, 1, {"/data/a", "/data/b"});
    makeWindow();
    window->setClock([now] { return now; });
    StatusResult result;
    result.success = true;
    // The figures are in kilobytes: 10485760 / 1048576 is 10GB, 3355443 / 1048576 is about 3.2GB,
    // and the share of the two is 32%.
    result.usedSpace = 3355443;
    result.totalSpace = 10485760;
    window->setLastResultStatus(result);
    QCOMPARE(window->currentVisualState(), VISUAL_OK);
    QCOMPARE(texts(window->menu()),
             (QStringList{"Last backup 3 hours ago - backup now", "Next backup in 5 hours - skip", "-",
                          "Limited mode - switch", "2 folders backed up - set...", "3.2GB used from 10GB (32%)", "-",
                          "Restore...", "Help && Feedback...", "Exit"}));
    // Held as a pointer because the tooltip is read again after the refresh, from the same action.
    // Until then QAction falls back to the entry's text as its tooltip.
    QAction *space = entry(window->menu(), "3.2GB used from 10GB (32%)");
    QCOMPARE(space->toolTip(), space->text()); // no tooltip of its own until the refresh

    // The refresh rewrites the texts in the same entries.
    QVERIFY(storage->storeNextBackupTime(now.addSecs(9 * 3600)));
    // No stateChanged follows these writes, so the new texts can come only from the timed refresh.
    // A delta of 14400 seconds turns the mode entry to "Regular mode".
    QVERIFY(storage->storeBackupDelta(14400));
    QVERIFY(storage->storeDirectories({"/data/a"}));
    QPointer<QAction> next = window->menu()->actions().at(1);
    // Waits for the first changed text only. The checks after it run without a wait, so one
    // refresh has to bring all the texts up to date together.
    QTRY_COMPARE_WITH_TIMEOUT(next->text(), QStringLiteral("Next backup in 9 hours - skip"), 10000);
    QCOMPARE(next->toolTip(), QStringLiteral("Click to skip the next backup (scheduled in 9 hours)."));
    QCOMPARE(window->menu()->actions().at(3)->text(), QStringLiteral("Regular mode - switch"));
    QCOMPARE(window->menu()->actions().at(4)->text(), QStringLiteral("1 folder backed up - set..."));
    QCOMPARE(space->toolTip(),
             QStringLiteral("Current space used on your account. This also includes all revisions of changed files."));
}

// The stopping look starts with both the mode and the folders entry disabled, and the refresh
// gives back only the mode entry.
void TestMainWindow::stoppingModeEntryComesBackWithRefresh()
{
    setStored(STATE_STOPPING, 1, {"/data/a"});
    makeWindow();
    window->stateChanged();
    QAction *mode = entry(window->menu(), "Limited mode - switch");
    QAction *folders = entry(window->menu(), "1 folder backed up - set...");
    QVERIFY(!mode->isEnabled());
    QTRY_VERIFY_WITH_TIMEOUT(mode->isEnabled(), 10000);
    // Read after the mode entry came back, so the refresh has certainly run and left the folders
    // entry disabled on purpose.
    QVERIFY(!folders->isEnabled());
}

// Each row leads to a different look, and the mode entry has to behave the same in all of them,
// including those where a backup cannot run.
void TestMainWindow::modeEntryShowsStoredModeInEveryLook_data()
{
    QTest::addColumn<int>("state");
    QTest::addColumn<int>("lastStatus");
    QTest::addColumn<int>("look");
    QTest::newRow("ok") << int(STATE_IDLE) << int(LAST_BACKUP_OK) << int(VISUAL_OK);
    QTest::newRow("problem") << int(STATE_IDLE) << int(LAST_BACKUP_INCOMPLETE) << int(VISUAL_PROBLEM);
    QTest::newRow("logged off") << int(STATE_CHECK_LOGIN) << int(LAST_BACKUP_OK) << int(VISUAL_LOGGED_OFF);
    QTest::newRow("backing up") << int(STATE_RUNNING) << int(LAST_BACKUP_OK) << int(VISUAL_BACKING_UP);
    QTest::newRow("no space") << int(STATE_NO_SPACE) << int(LAST_BACKUP_OK) << int(VISUAL_NO_SPACE);
    QTest::newRow("offline") << int(STATE_OFFLINE) << int(LAST_BACKUP_OK) << int(VISUAL_OFFLINE);
}

void TestMainWindow::modeEntryShowsStoredModeInEveryLook()
{
    QFETCH(int, state);
    QFETCH(int, lastStatus);
    QFETCH(int, look);
    QVERIFY(storage->storeSessionId("session"));
    setStored(state, lastStatus, {"/data/a"});
    makeWindow();
    StatusResult result;
    // A successful check keeps the rows apart: the offline look here comes from the stored
    // STATE_OFFLINE and not from a failed request.
    result.success = true;
    result.status = 200;
    window->setLastResultStatus(result);
    QCOMPARE(int(window->currentVisualState()), look);

    // Each switch shows the mode now stored, at once; so the next click switches back.
    const QString regular = QStringLiteral("Regular mode - switch");
    const QString limited = QStringLiteral("Limited mode - switch");
    // The entry names the mode now in force, and a click moves to the other one: from limited at
    // 86400 seconds (24 hours) to regular at 14400 (4 hours) and back.
    QPointer<QAction> mode = entry(window->menu(), limited);
    QVERIFY(mode);
    mode->trigger();
    QCOMPARE(storage->getBackupDelta(), 14400);
    // The click must not rebuild the menu: the same action survives and only its text and tooltip
    // are rewritten.
    QVERIFY(mode);
    QCOMPARE(mode->text(), regular);
    QVERIFY(mode->toolTip().startsWith(QStringLiteral("Backups every 4 hours")));
    mode->trigger();
    QCOMPARE(storage->getBackupDelta(), 86400);
    QCOMPARE(mode->text(), limited);
    QVERIFY(mode->toolTip().startsWith(QStringLiteral("Backups every 24 hours")));
}

void TestMainWindow::statusResultKeepsShownSpace()
{
    setStored(STATE_IDLE, 1, {"/data/a"});
    makeWindow();
    StatusResult result;
    result.success = true;
    // In kilobytes: 524288 is 512MB and 1048576 is 1.0GB, so half is used.
    result.usedSpace = 524288;
    result.totalSpace = 1048576;
    window->setLastResultStatus(result);
    QVERIFY(entry(window->menu(), "512MB used from 1.0GB (50%)"));

    // A failed check keeps the figures; a negative figure is ignored on its own.
    result.success = false;
    result.status = 503;
    // As an unsigned value this is the largest possible number, and the window takes it as -1. The
    // total therefore stays at 1.0GB while the used figure in the same result is accepted, giving
    // 100%.
    result.totalSpace = quint64(-1);
    result.usedSpace = 1048576;
    window->setLastResultStatus(result);
    QCOMPARE(window->lastStatus().status, 503);
    QCOMPARE(window->currentVisualState(), VISUAL_OK);
    // Fetched by position, since its text is about to change: two status lines, a separator, the
    // mode and the folders come before it. The new figures appear with the next refresh.
    QAction *space = window->menu()->actions().at(5);
    QTRY_COMPARE_WITH_TIMEOUT(space->text(), QStringLiteral("1.0GB used from 1.0GB (100%)"), 10000);
}

// Pins the border at exactly 30 days since the last backup: one second short still gives the
// ordinary login tooltip, and the full 30 days give the one about a long absence.
void TestMainWindow::loginToolTipUsesClock()
{
    const QDateTime last(QDate(2026, 1, 5), QTime(9, 30));
    QVERIFY(storage->storeLastBackupTime(last));
    setStored(STATE_CHECK_LOGIN, 1, {});
    makeWindow();
    window->setClock([last] { return last.addDays(30).addSecs(-1); });
    window->stateChanged();
    QCOMPARE(window->menu()->actions().first()->toolTip(),
             QStringLiteral("To use Torvaline, log in or create account through application"));
    window->setClock([last] { return last.addDays(30); });
    // Calling stateChanged again would not do, since an unchanged look keeps its menu. Escape
    // rebuilds it in any case, and the tooltip is worked out anew from the moved clock.
    QTest::keyClick(window.get(), Qt::Key_Escape); // rebuilds the menu
    QCOMPARE(window->menu()->actions().first()->toolTip(),
             QStringLiteral("You haven't been using Torvaline for a while, log in again for safety reasons."));
}

// Durations are in milliseconds: a critical balloon stays twice as long as the others.
void TestMainWindow::balloonDurations_data()
{
    QTest::addColumn<int>("icon");
    QTest::addColumn<int>("duration");
    QTest::newRow("no icon") << int(QSystemTrayIcon::NoIcon) << 5000;
    QTest::newRow("information") << int(QSystemTrayIcon::Information) << 5000;
    QTest::newRow("warning") << int(QSystemTrayIcon::Warning) << 5000;
    QTest::newRow("critical") << int(QSystemTrayIcon::Critical) << 10000;
}

void TestMainWindow::balloonDurations()
{
    QFETCH(int, icon);
    makeWindow();
    window->showMessageInSystray("Files are waiting", QSystemTrayIcon::MessageIcon(icon));
    QCOMPARE(tray->balloons.size(), 1);
    QCOMPARE(tray->balloons.at(0).title, QStringLiteral("Torvaline Backup"));
    QCOMPARE(tray->balloons.at(0).message, QStringLiteral("Files are waiting"));
    QCOMPARE(int(tray->balloons.at(0).icon), icon);
    QTEST(tray->balloons.at(0).millisecondsTimeout, "duration");
}

void TestMainWindow::balloonClosesOpenMenu()
{
    makeWindow();
    // popup returns at once, unlike exec, so the test can go on while the menu is open.
    window->menu()->popup(QPoint(20, 20));
    QTRY_VERIFY(window->menu()->isVisible());
    window->showMessageInSystray("Backup finished", QSystemTrayIcon::Information, ACTION_NONE);
    // Checked with no event processing in between: the menu has to be closed by the time the call
    // returns.
    QVERIFY(!window->menu()->isVisible());
    QCOMPARE(tray->balloons.size(), 1);
}

// At most one action is pending. A new balloon replaces it, even with none, and a click uses it
// up.
void TestMainWindow::balloonClickRunsNewestActionOnce()
{
    UrlCatcher urls;
    makeWindow();
    QSignalSpy login(window.get(), &MainWindow::userNotLoggedIn);

    window->showMessageInSystray("Log in", QSystemTrayIcon::Information, ACTION_LOGIN);
    emit tray->messageClicked();
    // The action runs from a queued call, so the click has returned before the login signal
    // appears.
    QTRY_COMPARE(login.size(), 1);
    QCOMPARE(login.at(0).at(0).value<LoginDialogShowReason>(), LOGIN_REASON_USER);
    QCOMPARE(window->pendingTrayMessageAction(), ACTION_NONE);

    // A second click, and a click on an older balloon whose action a newer one replaced, do nothing;
    // the buy-space click queued after them shows they were handled.
    emit tray->messageClicked();
    window->showMessageInSystray("Choose", QSystemTrayIcon::Warning, ACTION_CHOOSE_FOLDERS);
    // Carries no action and so clears the folder choice set by the balloon before it. The click
    // that follows must not open the folder page, which the last check confirms.
    window->showMessageInSystray("Plain", QSystemTrayIcon::Information);
    emit tray->messageClicked();
    window->showMessageInSystray("Space", QSystemTrayIcon::Critical, ACTION_BUY_SPACE);
    emit tray->messageClicked();
    QTRY_COMPARE(urls.opened.size(), 1);
    QCOMPARE(urls.opened.at(0), QUrl(kHome + "myaccount.html"));
    QCOMPARE(login.size(), 1);
    QVERIFY(!window->isVisible());
}

// The message is matched with its case: the lower-case word is logged as a critical error and
// shows nothing, while the upper-case one shows the balloon and adds no log entry.
void TestMainWindow::duplicateStart()
{
    makeWindow();
    window->showAppDuplicateInfo("duplicate");
    QVERIFY(tray->balloons.isEmpty());
    QVERIFY(env->logged("SingleApplicationError", QtCriticalMsg));
    window->showAppDuplicateInfo("DUPLICATE");
    QCOMPARE(tray->balloons.size(), 1);
    QCOMPARE(tray->balloons.at(0).message, QStringLiteral("Torvaline is already running."));
    QCOMPARE(tray->balloons.at(0).icon, QSystemTrayIcon::Information);
    QCOMPARE(env->countLogged("SingleApplicationError"), 1);
}

// Trigger is not in this table because it blocks until the menu closes; triggerPopsMenuUp covers
// it.
void TestMainWindow::activation_data()
{
    QTest::addColumn<int>("reason");
    QTest::addColumn<bool>("handled");
    QTest::newRow("unknown") << int(QSystemTrayIcon::Unknown) << false;
    QTest::newRow("double click") << int(QSystemTrayIcon::DoubleClick) << false;
    QTest::newRow("middle click") << int(QSystemTrayIcon::MiddleClick) << false;
    QTest::newRow("context") << int(QSystemTrayIcon::Context) << true;
}

void TestMainWindow::activation()
{
    QFETCH(int, reason);
    QFETCH(bool, handled);
    makeWindow();
    // Takes away the menu that makeWindow attached, so that finding it there again proves the
    // activation set it.
    tray->setContextMenu(nullptr);
    emit tray->activated(QSystemTrayIcon::ActivationReason(reason));
    QCOMPARE(tray->contextMenu(), handled ? window->menu() : nullptr);
    QVERIFY(!window->menu()->isVisible());
}

void TestMainWindow::triggerPopsMenuUp()
{
    makeWindow();
    bool shown = false;
    // The emission below does not return while the menu is open, so something inside the menu's
    // own event loop has to close it. The timer looks every 10 ms and hides the menu once it is
    // visible; without it the test would hang.
    QTimer closer;
    connect(&closer, &QTimer::timeout, this, [&] {
        if (!window->menu()->isVisible())
            return;
        shown = true;
        window->menu()->hide();
    });
    closer.start(10);
    emit tray->activated(QSystemTrayIcon::Trigger); // returns when the menu closes
    QVERIFY(shown);
}

void TestMainWindow::hoverShowsToolTip()
{
    setStored(STATE_STOPPING, 1, {"/data/a"});
    makeWindow();
    window->stateChanged();
    // The signal is emitted by hand, with no pointer involved. The menu takes over the tooltip of
    // the hovered action, which for "Please wait" is just its text, and a null action leaves the
    // last one standing.
    emit window->menu()->hovered(entry(window->menu(), "Stopping backup..."));
    QCOMPARE(window->menu()->toolTip(), QStringLiteral("Stopping backup. This may take a while."));
    emit window->menu()->hovered(entry(window->menu(), "Please wait"));
    QCOMPARE(window->menu()->toolTip(), QStringLiteral("Please wait"));
    emit window->menu()->hovered(nullptr);
    QCOMPARE(window->menu()->toolTip(), QStringLiteral("Please wait"));
}

void TestMainWindow::webPages()
{
    UrlCatcher urls;
    setStored(STATE_IDLE, 1, {"/data/a"});
    makeWindow();
    window->stateChanged();
    entry(window->menu(), "Help && Feedback...")->trigger();
    entry(window->menu(), "Not enough space - get more...")->trigger();
    QCOMPARE(urls.opened, (QList<QUrl>{QUrl(kHome + "?feedback"), QUrl(kHome + "myaccount.html")}));
}

void TestMainWindow::exitEndsLoop()
{
    makeWindow();
    QEventLoop loop;
    // Fires only once the loop is running, since ending a loop that has not started would have no
    // effect.
    QTimer::singleShot(0, this, [&] { entry(window->menu(), "Exit")->trigger(); });
    // A fallback so that a failing exit entry ends the test after 20 seconds. The code 7 tells
    // this from the 0 of a regular exit.
    QTimer::singleShot(20000, &loop, [&] { loop.exit(7); });
    QCOMPARE(loop.exec(), 0);
}

// A panel that draws the menu itself reads its entries as it opens it (the menu's aboutToShow,
// its widget never shown) and may send the click for one of them after the look has changed:
// that entry still runs, hidden, until the menu opens again. Of the menus made meanwhile only
// the one just replaced is kept.
void TestMainWindow::panelReadEntriesRunUntilNextOpen()
{
    setStored(STATE_OFFLINE, LAST_BACKUP_OK, {env->makeDir(QStringLiteral("docs"))});
    makeWindow();
    QMenu *menu = window->menu();
    // Stands for the panel opening the menu: the signal alone marks the current entries as read,
    // with no widget shown.
    emit menu->aboutToShow();
    QPointer<QAction> mode = entry(menu, QStringLiteral("Limited mode - switch"));
    QVERIFY(mode);

    // The server comes and goes under the open menu, and is back at the end.
    for (int i = 0; i <= 10; ++i) {
        // Even steps store idle and odd ones offline, so all eleven steps change the look and
        // rebuild the menu, and step 10 ends on idle.
        QVERIFY(storage->storeLastBackupState(i % 2 ? STATE_OFFLINE : STATE_IDLE));
        window->stateChanged();
    }
    QCOMPARE(window->currentVisualState(), VISUAL_OK);
    QStringList shown;
    int hidden = 0;
    for (QAction *action : menu->actions()) {
        if (action->isVisible())
            shown << (action->isSeparator() ? QStringLiteral("-") : action->text());
        else
            ++hidden;
    }
    // The panel reads the idle look's entries.
    QCOMPARE(shown.mid(2), (QStringList{"-", "Limited mode - switch", "1 folder backed up - set...",
                                        "Not enough space - get more...", "-", "Restore...", "Help && Feedback...", "Exit"}));
    // Kept: the six entries of the offline menu the panel opened and the six of the offline
    // menu just replaced.
    QCOMPARE(hidden, 6 + 6);

    // The panel's click for the entry it read.
    QVERIFY(mode && !mode->isVisible());
    mode->trigger();
    // The new delta shows that the hidden entry still reached its slot and switched the mode.
    QCOMPARE(storage->getBackupDelta(), 14400);

    // The next open reads the current entries; the earlier ones are gone.
    emit menu->aboutToShow();
    QVERIFY(!mode);
    for (QAction *action : menu->actions())
        QVERIFY(action->isVisible());
}

void TestMainWindow::escapeHidesAndRebuilds()
{
    setStored(STATE_IDLE, 1, {"/data/a"});
    makeWindow();
    window->stateChanged();
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    // An ordinary key comes first, to show that it is Escape and not just any key that hides the
    // window.
    QTest::keyClick(window.get(), Qt::Key_A);
    QVERIFY(window->isVisible());
    // Stored without telling the window, so the count of three below can come only from the
    // rebuild that Escape causes, and it is there without a wait.
    QVERIFY(storage->storeDirectories({"/data/a", "/data/b", "/data/c"}));
    QTest::keyClick(window.get(), Qt::Key_Escape);
    QVERIFY(!window->isVisible());
    QAction *restore = entry(window->menu(), "Restore...");
    QVERIFY(restore->isEnabled());
    QVERIFY(entry(window->menu(), "3 folders backed up - set..."));
}

// Does without makeWindow, which would attach an icon. Every path that normally touches the tray
// has to get by without one.
void TestMainWindow::noTrayIcon()
{
    window = std::make_unique<MainWindow>();
    window->setTrayIcon(nullptr);
    window->showMessageInSystray("Log in", QSystemTrayIcon::Information, ACTION_LOGIN);
    // The action is remembered although no balloon could be shown for it.
    QCOMPARE(window->pendingTrayMessageAction(), ACTION_LOGIN);
    // Has to return at once: no timer closes a menu here, so a menu popping up would block the
    // test.
    window->systrayActivated(QSystemTrayIcon::Trigger);
    setStored(STATE_RUNNING, 1, {"/data/a"});
    window->stateChanged();
    QCOMPARE(window->currentVisualState(), VISUAL_BACKING_UP);
}

TORVALINE_TEST_MAIN(TestMainWindow)
#include "tst_mainwindow.moc"
