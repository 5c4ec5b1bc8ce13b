// The restore window's waits in the wired client against the development server: the login
// window, the advertisement, the update prompt and the message dialog asked for while the
// window's listing waits, and the step a restore runs later after a file it gave up. The
// restore window is opened as the tray's entry does, by a queued call to the tray window, and
// driven through its views. GUI thread; the engine's worker on its own.

#include "ClientTestSupport.h"
#include "DevServerFixture.h"
#include "DirectoryModel.h"
#include "EngineTestSupport.h"
#include "PathUtils.h"
#include "RestoreDialog.h"
#include "ScriptedPrompter.h"
#include "StorageCommunication.h"
#include "WindowLoop.h"
#include "ui_RestoreDialog.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QStandardItem>
#include <QTimer>
#include <QTreeView>
#include <QtTest>

#include <memory>

using namespace ClientTest;
using namespace EngineTest;

namespace {

const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("secret");
const QString kFiles = QStringLiteral("files");
const QString kHashList = QStringLiteral("read/hashlist");
const QString kReadFile = QStringLiteral("read/file");
const QString kLogin = QStringLiteral("login");

RestoreDialog *shownRestoreWindow()
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<RestoreDialog *>(widget); dialog && dialog->isVisible())
            return dialog;
    return nullptr;
}

// The openings of the client's top-level windows, with what was going on at each.
class WindowShows : public QObject
{
public:
    struct Show
    {
        QString className;
        QString title;
        bool listingOver = false;
        bool restoreWindowRunning = false;
    };

    // listingOver and restoreWindowRunning tell the state at an opening.
    WindowShows(std::function<bool()> listingOver, std::function<bool()> restoreWindowRunning)
        : listingOver(std::move(listingOver)), restoreWindowRunning(std::move(restoreWindowRunning))
    {
        qApp->installEventFilter(this);
    }

    QList<Show> of(const char *className, const QString &title) const
    {
        QList<Show> found;
        for (const Show &show : shows)
            if (show.className == QLatin1String(className) && show.title == title)
                found << show;
        return found;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow())
            shows.append({QLatin1String(watched->metaObject()->className()),
                          static_cast<QWidget *>(watched)->windowTitle(), listingOver(), restoreWindowRunning()});
        return false;
    }

private:
    std::function<bool()> listingOver;
    std::function<bool()> restoreWindowRunning;
    QList<Show> shows;
};

// The shown top-level window of the class with the title; null when none.
QWidget *shownWindow(const char *className, const QString &title)
{
    for (QWidget *widget : QApplication::topLevelWidgets())
        if (widget->isVisible() && widget->inherits(className) && widget->windowTitle() == title)
            return widget;
    return nullptr;
}

// Counts the openings of a window.
class ShowCounter : public QObject
{
public:
    explicit ShowCounter(QWidget *window) { window->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Show)
            ++count;
        return false;
    }
};

} // namespace

class WindowWaitsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void loginAskedWhileListingWaits_data();
    void loginAskedWhileListingWaits();
    void closingEndsTheHashListAfterAGivenUpFile();
    void windowAskedWhileListingWaits_data();
    void windowAskedWhileListingWaits();
    void keptLoginDroppedOnceTheSessionCameBack();

private:
    MainWindow *window() const { return running->objects.mainWindow.get(); }
    LoginDialog *login() const { return running->loginWindow(); }
    // The restore window, opened as the tray's entry opens it, once its tree is in and no
    // request of it waits.
    Script::Step openRestoreWindow(QPointer<RestoreDialog> &restoreWindow);
    // Clicks the folder's row in the restore window's tree as a user does, from a call of its
    // own: done() runs once the click's handling, its listing included, has returned.
    void clickFolder(RestoreDialog *restoreWindow, const QString &name, std::function<void()> done = {});
    // The folder "docs" clicked with its listing's answer held by the server; done() runs
    // once the click's handling has returned.
    Script::Step holdListing(QPointer<RestoreDialog> &restoreWindow, std::function<void()> done);
    bool listingHeld() const { return hold->held() == 1 && QApplication::overrideCursor(); }
    // Runs the steps; one that gets stuck closes the windows, so the nested loops end, and
    // the test fails with the step it waited for.
    void runScript(const QList<Script::Step> &steps);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    // Holds the answers of a test; released before the server stops.
    std::shared_ptr<FaultGate> hold;
    std::unique_ptr<ScriptedPrompter> prompter;
    std::unique_ptr<RunningClient> running;
    SignedInClient client;
    QString docs;
};

void WindowWaitsTest::initTestCase()
{
    registerEngineMetaTypes();
}

void WindowWaitsTest::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    prompter = std::make_unique<ScriptedPrompter>();
    docs = env->makeDir(QStringLiteral("docs"));
    client = signIn(*env, *server, {docs});
    QVERIFY(client.storage);
    // Backed up a day ago, the next backup far off.
    const QDateTime now = QDateTime::currentDateTime();
    QVERIFY(client.storage->storeLastBackupTime(now.addDays(-1)));
    QVERIFY(client.storage->storeNextBackupTime(now.addDays(1)));
    for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("b.txt")})
        QVERIFY(server->storeVersion(client.account.email, client.account.computer,
                                     toServerPath(docs + QLatin1Char('/') + name), 5,
                                     {{QStringLiteral("aa"), QByteArray(16, 'x')}}));
    running = std::make_unique<RunningClient>();
    QVERIFY(running->start());
    // "Restore..." opens the window only once the account's status is known.
    QTRY_VERIFY_WITH_TIMEOUT(window()->lastStatus().success, 60000);
    server->clearRequests();
    hold = std::make_shared<FaultGate>();
}

void WindowWaitsTest::cleanup()
{
    if (hold)
        hold->release();
    running.reset();
    StorageCommunication::setStallTimeoutForTesting(0);
    prompter.reset();
    client = SignedInClient();
    server.reset();
    env.reset();
}

Script::Step WindowWaitsTest::openRestoreWindow(QPointer<RestoreDialog> &restoreWindow)
{
    QMetaObject::invokeMethod(window(), "restoreWindowTriggered", Qt::QueuedConnection);
    return {"the restore window's tree",
            [&restoreWindow] {
                return (restoreWindow = shownRestoreWindow()) && restoreWindow->isTreeReady()
                       && !QApplication::overrideCursor();
            },
            [] {}};
}

void WindowWaitsTest::clickFolder(RestoreDialog *restoreWindow, const QString &name, std::function<void()> done)
{
    const QList<QStandardItem *> found =
        restoreWindow->directories()->findItems(name, Qt::MatchExactly | Qt::MatchRecursive, 0);
    QVERIFY(!found.isEmpty());
    QTreeView *view = restoreWindow->form()->directoriesView;
    // Scrolled to, its parents expanded.
    view->scrollTo(found.first()->index());
    const QPoint at = view->visualRect(found.first()->index()).center();
    QTimer::singleShot(0, restoreWindow, [view, at, done] {
        QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, at);
        if (done)
            done();
    });
}

Script::Step WindowWaitsTest::holdListing(QPointer<RestoreDialog> &restoreWindow, std::function<void()> done)
{
    return {"the listing of the folder asked", [] { return true; },
            [this, &restoreWindow, done] {
                server->setFault(kFiles, Fault().heldBy(hold));
                clickFolder(restoreWindow, QStringLiteral("docs"), done);
            }};
}

void WindowWaitsTest::runScript(const QList<Script::Step> &steps)
{
    const QString stuckAt = runSteps(steps, [this] {
        if (login()->isVisible())
            login()->close();
        if (RestoreDialog *open = shownRestoreWindow())
            open->close();
    });
    QVERIFY2(stuckAt.isEmpty(), qPrintable(QStringLiteral("no ") + stuckAt + QStringLiteral(" within 90 s")));
}

void WindowWaitsTest::loginAskedWhileListingWaits_data()
{
    QTest::addColumn<bool>("statusRefused");
    QTest::newRow("the engine's signal") << false;
    QTest::newRow("the engine's status check answered 401") << true;
}

// The folder's listing waits on a server that holds it when the engine asks for the login
// window, twice: the window opens only once the listing is over, and closing the restore
// window ends the listing.
void WindowWaitsTest::loginAskedWhileListingWaits()
{
    QFETCH(bool, statusRefused);

    ShowCounter loginShown(login());
    // Reached after the login window's own queued call of the same signal.
    QObject context;
    int asked = 0;
    connect(running->objects.engine.get(), &MainThread::userNotLoggedIn, &context, [&asked] { ++asked; },
            Qt::QueuedConnection);

    QPointer<RestoreDialog> restoreWindow;
    bool loginOpenWhenAsked = true;
    QElapsedTimer closeSent;
    qint64 listingEndedAfterMs = -1;
    int filesWhenEnded = -1;
    int loginsWhenEnded = -1;
    bool loginOpenWhenEnded = true;
    bool loggedIn = false;
    runScript({
        openRestoreWindow(restoreWindow),
        {"the listing of the folder asked",
         [] { return true; },
         [&] {
             server->setFault(kFiles, Fault::hangForever());
             clickFolder(restoreWindow, QStringLiteral("docs"), [&] {
                 listingEndedAfterMs = closeSent.isValid() ? closeSent.elapsed() : -1;
                 filesWhenEnded = server->requestCount(kFiles);
                 loginsWhenEnded = server->requestCount(kLogin);
                 loginOpenWhenEnded = login()->isVisible();
             });
         }},
        {"the listing waiting",
         [&] { return server->requestCount(kFiles) == 1 && QApplication::overrideCursor(); },
         [&] {
             if (statusRefused) {
                 server->setFault(QStringLiteral("status"), Fault::answer(401).repeat(1));
                 emit window()->forceCheckStatus();
             } else {
                 // As the engine asks: once no session is stored.
                 QVERIFY(client.storage->storeSessionId(QString()));
                 emit running->objects.engine->userNotLoggedIn(LOGIN_REASON_NO_SESSION);
                 emit running->objects.engine->userNotLoggedIn(LOGIN_REASON_NO_SESSION);
             }
         }},
        {"the login asked twice",
         [&] { return asked >= 2; },
         [&] {
             loginOpenWhenAsked = login()->isVisible();
             closeSent.start();
             restoreWindow->close();
         }},
        {"the listing over",
         [&] { return filesWhenEnded >= 0 || closeSent.elapsed() > 15000; },
         [&] {
             // A login window open inside the wait holds it: the user logs in there, which
             // closes it.
             if (filesWhenEnded < 0 && login()->isVisible())
                 QTimer::singleShot(0, login(), [&] { logIn(login(), kEmail, kPassword); });
         }},
        // Once one opened inside the wait, the checks below tell.
        {"the login window after the listing",
         [&] { return login()->isVisible() || loginOpenWhenAsked; },
         [&] {
             if (!loginOpenWhenAsked)
                 QTimer::singleShot(0, login(), [&] { logIn(login(), kEmail, kPassword); });
         }},
        {"the login done",
         [&] {
             return loginOpenWhenAsked || (!login()->isVisible() && !client.storage->getSessionId().isEmpty());
         },
         [&] { loggedIn = !loginOpenWhenAsked; }},
    });
    if (QTest::currentTestFailed())
        return;

    qInfo("listing ended %lld ms after the close", listingEndedAfterMs);
    QVERIFY2(listingEndedAfterMs >= 0 && listingEndedAfterMs <= 10000,
             qPrintable(QString::number(listingEndedAfterMs)));
    QVERIFY2(!loginOpenWhenAsked, "the login window opened inside the listing's wait");
    QVERIFY(!loginOpenWhenEnded);
    // No request of the GUI thread began while the listing waited.
    QCOMPARE(filesWhenEnded, 1);
    QCOMPARE(loginsWhenEnded, 0);
    QTRY_VERIFY(!window()->isRestoreWindowOpen());
    // Opened once, after the wait, and it logged in.
    QVERIFY(loggedIn);
    QCOMPARE(loginShown.count, 1);
    QCOMPARE(server->requestCount(kLogin), 1);
    QCOMPARE(server->requestCount(kFiles), 1);
}

// The folder's first file fails on every try and is given up; the second one's hash list,
// asked by the step that runs later, is held by the server when the window is closed.
void WindowWaitsTest::closingEndsTheHashListAfterAGivenUpFile()
{
    // Without the close, the held wait would end only at the stall limit.
    StorageCommunication::setStallTimeoutForTesting(30000);
    server->setFault(kReadFile, Fault::answer(500));
    server->addFault(kHashList, Fault::delay(0).repeat(3));
    server->addFault(kHashList, Fault::hangForever());

    QPointer<RestoreDialog> restoreWindow;
    QElapsedTimer closeSent;
    qint64 closedAfterMs = -1;
    bool listed = false;
    runScript({
        openRestoreWindow(restoreWindow),
        {"the folder listed", [] { return true; },
         [&] { clickFolder(restoreWindow, QStringLiteral("docs"), [&] { listed = true; }); }},
        {"the folder ticked", [&] { return listed && !QApplication::overrideCursor(); },
         [&] {
             // The clicked row is the current one: the space key ticks it.
             QTest::keyClick(restoreWindow->form()->directoriesView, Qt::Key_Space);
             QTimer::singleShot(0, restoreWindow, [&] {
                 QTest::mouseClick(restoreWindow->form()->restoreButton, Qt::LeftButton);
             });
         }},
        {"the second file's hash list held",
         [&] {
             return restoreWindow->isRestoring()
                    && restoreWindow->form()->restoreFileName->text().endsWith(QLatin1String("/b.txt"))
                    && server->requestCount(kHashList) == 4;
         },
         [&] {
             closeSent.start();
             restoreWindow->close();
         }},
        {"the restore window's run over", [&] { return !window()->isRestoreWindowOpen(); },
         [&] { closedAfterMs = closeSent.elapsed(); }},
    });
    if (QTest::currentTestFailed())
        return;

    qInfo("restore window's run over %lld ms after its close", closedAfterMs);
    QVERIFY2(closedAfterMs <= 10000, qPrintable(QString::number(closedAfterMs)));
    // The first file: three tries, each with its hash list; the second: its held hash list, and
    // nothing more once the window was closed.
    QCOMPARE(server->requestCount(kReadFile), 3);
    QCOMPARE(server->requestCount(kHashList), 4);
    QVERIFY(!env->logged(QStringLiteral("Incorrect hashListResult")));
}

void WindowWaitsTest::windowAskedWhileListingWaits_data()
{
    QTest::addColumn<QString>("which");
    QTest::newRow("the advertisement the status reply offers") << "advertisement";
    QTest::newRow("the update prompt of the version the status reply offers") << "update prompt";
    QTest::newRow("the tray window's message for a reply code") << "message";
}

// The folder's listing is held by the server when the window is asked for, as the engine or
// the tray window asks: it opens only once the listing is over, closing the restore window ends
// the listing, and the window opens once, after the restore window's run.
void WindowWaitsTest::windowAskedWhileListingWaits()
{
    QFETCH(QString, which);
    const bool advertisement = which == QLatin1String("advertisement");
    const bool update = which == QLatin1String("update prompt");
    const char *className = update ? "UpdateDialog" : "MessageDialog";
    const QString title = update ? QStringLiteral("Torvaline Update")
                          : advertisement ? QStringLiteral("Announcement from Torvaline")
                                          : QStringLiteral("Torvaline Message");
    MessageDialog *hub = running->objects.messageDialog.get();
    QSignalSpy reactions(hub, &MessageDialog::reactionOnAdvertisement);

    QPointer<RestoreDialog> restoreWindow;
    bool asked = false;
    bool openWhenAsked = true;
    QElapsedTimer closeSent;
    qint64 listingEndedAfterMs = -1;
    int filesWhenEnded = -1;
    WindowShows shows([&] { return listingEndedAfterMs >= 0; }, [this] { return window()->isRestoreWindowOpen(); });
    // Reached after the window's own handling of the same signal.
    QObject context;
    if (advertisement)
        connect(running->objects.engine.get(), &MainThread::showAdvertisement, &context, [&] { asked = true; },
                Qt::QueuedConnection);
    if (update)
        connect(running->objects.engine.get(), &MainThread::applicationUpdateAvailable, &context,
                [&] { asked = true; }, Qt::QueuedConnection);
    runScript({
        openRestoreWindow(restoreWindow),
        holdListing(restoreWindow, [&] {
            listingEndedAfterMs = closeSent.isValid() ? closeSent.elapsed() : 0;
            filesWhenEnded = server->requestCount(kFiles);
        }),
        {"the listing waiting", [this] { return listingHeld(); },
         [&] {
             if (advertisement) {
                 server->addAdvert(7, QStringLiteral("<p>More space for less</p>"));
                 emit window()->forceCheckStatus();
             } else if (update) {
                 server->setUpdate(QStringLiteral("2.0"), QByteArray("package"));
                 emit window()->forceCheckStatus();
             } else {
                 // As the tray window's restore entry emits it, from the loop.
                 QTimer::singleShot(0, window(), [&] {
                     asked = true;
                     emit window()->showMessageDialog(ServerReplyError(417));
                 });
             }
         }},
        {"the window asked",
         [&] { return asked; },
         [&] {
             openWhenAsked = shownWindow(className, title) != nullptr;
             closeSent.start();
             restoreWindow->close();
         }},
        {"the listing over",
         [&] { return listingEndedAfterMs >= 0 || closeSent.elapsed() > 15000; },
         [&] {
             // A window open inside the wait holds it: closed, the loops can end.
             if (listingEndedAfterMs < 0) {
                 if (QWidget *held = shownWindow(className, title))
                     QTimer::singleShot(0, held, [held] {
                         if (auto *postpone = held->findChild<QPushButton *>(QStringLiteral("postponeUpdateButton")))
                             postpone->click();
                         else
                             held->close();
                     });
             }
         }},
        {"the window after the listing",
         [&] { return shownWindow(className, title) || openWhenAsked; },
         [&] {
             QWidget *shown = shownWindow(className, title);
             if (!shown)
                 return;
             // Answered as a user does.
             QTimer::singleShot(0, shown, [shown] {
                 if (auto *postpone = shown->findChild<QPushButton *>(QStringLiteral("postponeUpdateButton")))
                     postpone->click();
                 else
                     shown->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Close)->click();
             });
         }},
        {"the window answered",
         [&] {
             return !shownWindow(className, title) && !hub->isAdvertShown() && !hub->isMessageShown()
                    && !window()->isRestoreWindowOpen();
         },
         [] {}},
    });
    if (QTest::currentTestFailed())
        return;

    qInfo("listing ended %lld ms after the close", listingEndedAfterMs);
    QVERIFY2(!openWhenAsked, "the window opened inside the listing's wait");
    QVERIFY2(listingEndedAfterMs >= 0 && listingEndedAfterMs <= 10000, qPrintable(QString::number(listingEndedAfterMs)));
    QCOMPARE(filesWhenEnded, 1);
    const QList<WindowShows::Show> opened = shows.of(className, title);
    QCOMPARE(opened.size(), 1);
    QVERIFY2(opened.first().listingOver, "the window opened inside the listing's wait");
    // Not inside the closed restore window's loop either, which would hold its run.
    QVERIFY(!opened.first().restoreWindowRunning);
    if (advertisement) {
        QCOMPARE(reactions.size(), 1);
        QCOMPARE(int(reactions.at(0).at(0).value<AdvertState>()), int(ADVERT_CLOSED));
    } else {
        QCOMPARE(reactions.size(), 0);
    }
    if (update)
        QCOMPARE(window()->offer().postponeSeconds(), 600);
    QCOMPARE(server->requestCount(kFiles), 1);
}

// The login window asked for while the listing waits, as the engine asks once no session is
// stored; the session comes back before the listing ends: the window does not open.
void WindowWaitsTest::keptLoginDroppedOnceTheSessionCameBack()
{
    ShowCounter loginShown(login());
    QObject context;
    int asked = 0;
    connect(running->objects.engine.get(), &MainThread::userNotLoggedIn, &context, [&asked] { ++asked; },
            Qt::QueuedConnection);
    const QString session = client.storage->getSessionId();

    QPointer<RestoreDialog> restoreWindow;
    bool listingEnded = false;
    bool loginOpenWhenAsked = true;
    bool afterKept = false;
    runScript({
        openRestoreWindow(restoreWindow),
        holdListing(restoreWindow, [&] { listingEnded = true; }),
        {"the listing waiting", [this] { return listingHeld(); },
         [&] {
             QVERIFY(client.storage->storeSessionId(QString()));
             emit running->objects.engine->userNotLoggedIn(LOGIN_REASON_NO_SESSION);
         }},
        {"the login asked",
         [&] { return asked == 1; },
         [&] {
             loginOpenWhenAsked = login()->isVisible();
             // As another login of the client stores it.
             QVERIFY(client.storage->storeSessionId(session));
             hold->release();
         }},
        {"the listing over", [&] { return listingEnded; },
         [&] {
             // Runs after the openings kept before it.
             openWhenNoWaitRuns(&context, [&] { afterKept = true; });
         }},
        {"the openings kept run", [&] { return afterKept; },
         [&] {
             // One opened would hold the restore window's loop.
             if (login()->isVisible())
                 login()->close();
             restoreWindow->close();
         }},
        {"the restore window's run over", [&] { return !window()->isRestoreWindowOpen(); }, [] {}},
    });
    if (QTest::currentTestFailed())
        return;

    QVERIFY(!loginOpenWhenAsked);
    QCOMPARE(loginShown.count, 0);
    QVERIFY(!login()->isVisible());
    QCOMPARE(server->requestCount(kLogin), 0);
    // The folder's listing came in.
    QCOMPARE(server->requestCount(kFiles), 1);
}

TORVALINE_CLIENT_TEST_MAIN(WindowWaitsTest)
#include "tst_windowwaits.moc"
