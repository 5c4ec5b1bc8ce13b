// A test stand-in for the client program: the real start-up with scripted answers to its message
// boxes and a recorded error report, or a process that logs and then dies of a fatal message.
//   appchild client [client arguments...]   TORVALINE_TEST_ANSWERS: yes|cancel|none (box closed)
//                                            TORVALINE_TEST_RECORD: file that gets one line per box
//                                            title and "error report" when the report is shown,
//                                            "engine started" when the engine's worker starts and
//                                            "login window <page>" each time the login window opens
//                                            TORVALINE_TEST_FAIL_CONNECTIONS: comma-separated numbers
//                                            of the client's connections to leave unmade
//                                            TORVALINE_TEST_OPEN: update|folders|restore opens that
//                                            window once the client runs; with it every window
//                                            shown is recorded ("shown <class>"), the worker logs
//                                            "engine worker ended" as its last line and, after the
//                                            end, "log closed" or "log open" is recorded
//                                            TORVALINE_TEST_RESTORE_TO: with "restore", a folder:
//                                            once the window's tree is ready everything is checked
//                                            and restored there ("restore started"); "body
//                                            arriving" once the progress bar moves
//                                            TORVALINE_TEST_OPEN=restore-folder: opens the restore
//                                            window, clicks the top folder TORVALINE_TEST_FOLDER
//                                            once the tree is shown ("tree shown <ms> <peak rise
//                                            kB>" from the window's showing) and records "rows shown <rows>
//                                            <ms> <peak rise kB>" (ms from the click to its rows
//                                            painted; the peak reset just before the click and
//                                            read 1.5 s after the rows were painted);
//                                            with TORVALINE_TEST_ASK=advert|update|message|login
//                                            the window is asked for once the folder's listing
//                                            waits, as the engine or the tray window asks
//                                            ("<what> asked" before the call, "<what> ask
//                                            returned" after it)
//                                            TORVALINE_TEST_OPEN=tray: records "status known" once the
//                                            window has the account's status, starts a backup once
//                                            the file TORVALINE_TEST_BACKUP exists ("backup asked");
//                                            once the file TORVALINE_TEST_GO exists, clicks the tray icon through
//                                            the X server, records "menu shown after <ms> ms" once
//                                            the menu is up, then clicks "Exit" ("exit clicked")
//                                            TORVALINE_TEST_OPEN=restore-wait|login-wait|
//                                            restore-under-login: opens the restore window
//                                            through the tray menu (or logs in as
//                                            TORVALINE_TEST_EMAIL in the login window, or reloads
//                                            the restore window's tree under the login window),
//                                            records "window waiting" while its request waits;
//                                            once TORVALINE_TEST_GO exists,
//                                            TORVALINE_TEST_ACTION=exit clicks the tray and
//                                            "Exit", close closes the window as a window manager
//                                            does ("window closed after <ms> ms"), close-login
//                                            closes the login window first; with
//                                            TORVALINE_TEST_LOOK_CHANGE set the tray's look
//                                            changes while "Exit" is hovered ("look changed")
//                                            TORVALINE_TEST_OPEN=panel: for a panel that draws
//                                            the tray menu itself over D-Bus: records "status
//                                            known" once the window has the account's status,
//                                            "exit hovered" once it hovers "Exit"; with
//                                            TORVALINE_TEST_LOOK_CHANGE set the look changes
//                                            300 ms into that hover ("look changed")
//                                            TORVALINE_TEST_OPEN=status-tray: for a panel's
//                                            status tray: records "look <n>" at start and at
//                                            each change of the tray's look, "menu opened" at
//                                            each opening of the menu, "menu shown" when its
//                                            own widget shows, "chosen <text>" for an entry run
//                                            TORVALINE_TEST_OPEN=programs: once the client runs,
//                                            starts TORVALINE_TEST_PROGRAM through the program
//                                            launcher (argument "launcher") and the shell's "open"
//                                            (argument "shell"), opens the feedback page through
//                                            the desktop, then records "programs started"
//                                            TORVALINE_TEST_STUCK_WORKER=1: the engine's worker never
//                                            ends
//                                            TORVALINE_TEST_CRASH_REPORT=decline: the crash report
//                                            dialog itself is shown, answered "Don't Send" with
//                                            "Restart Torvaline" unticked ("crash report declined")
//   appchild fatal <text>                   logs a warning, then a fatal message with the text
//   appchild exit-warning <text>            logs a warning with the text from an exit handler
//                                            that runs once the program's objects are gone
#include "ClientLog.h"
#include "ClientObjects.h"
#include "ClientStartup.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "ErrorReportDialog.h"
#include "ErrorReporting.h"
#include "FreedHeap.h"
#include "LocalStorage.h"
#include "LoginDialog.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDialog.h"
#include "ProcessLauncher.h"
#include "RestoreDialog.h"
#include "ScriptedPrompter.h"
#include "XPointer.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QMenu>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QComboBox>
#include <QLineEdit>
#include <QProgressBar>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTreeView>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

void record(const QString &line)
{
    QFile file(qEnvironmentVariable("TORVALINE_TEST_RECORD"));
    if (file.fileName().isEmpty() || !file.open(QIODevice::Append))
        return;
    file.write(line.toUtf8() + '\n');
}

class RecordingPrompter : public ScriptedPrompter
{
public:
    using ScriptedPrompter::ask;
    PromptAnswer ask(QWidget *parent, const PromptRequest &request) override
    {
        record(request.title);
        return ScriptedPrompter::ask(parent, request);
    }
};

// Records each opening of the login window with the page it shows.
class LoginWindowWatcher : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show) {
            auto *tabs = static_cast<QWidget *>(watched)->findChild<QTabWidget *>(QStringLiteral("tabWidget"));
            record(QStringLiteral("login window %1").arg(tabs ? tabs->currentIndex() : -1));
        }
        return false;
    }
};

// Records every window the client shows, by class.
class ShownWindowWatcher : public QObject
{
public:
    using QObject::QObject;
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType() && static_cast<QWidget *>(watched)->isWindow())
            record(QStringLiteral("shown %1").arg(QLatin1String(watched->metaObject()->className())));
        return false;
    }
};

// Whether this process still holds the client log open.
bool logFileOpen()
{
    const QString log = QFileInfo(logFilePath()).canonicalFilePath();
    const QDir fds(QStringLiteral("/proc/self/fd"));
    for (const QString &fd : fds.entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot))
        if (QFileInfo(fds.filePath(fd)).symLinkTarget() == log)
            return true;
    return false;
}

// Clicks the tray icon through the X server, records "menu shown after <ms> ms" once the menu
// is up with "entry <text> disabled" for each disabled entry, then rests the pointer on the
// entry for half a second and clicks it as a user does ("<what> clicked"). One step per call,
// from a poll; isDone() once the entry was clicked.
class TrayEntryClicker
{
public:
    TrayEntryClicker(std::shared_ptr<XPointer> pointer, MainWindow *window, const QString &entry = QStringLiteral("Exit"),
                     const QString &what = QStringLiteral("exit"))
        : pointer(std::move(pointer)), window(window), entry(entry), what(what)
    {
    }

    bool isDone() const { return done; }

    // Run once while the pointer rests on the entry, before the click.
    void whileHovered(std::function<void()> call) { hoverCall = std::move(call); }

    void step()
    {
        auto *icon = qApp->findChild<QSystemTrayIcon *>();
        QMenu *menu = window->menu();
        if (done)
            return;
        if (!clicked.isValid()) {
            if (!icon || icon->geometry().isEmpty())
                return;
            clicked.start();
            pointer->click(icon->geometry().center());
        } else if (!shown.isValid()) {
            if (!menu->isVisible())
                return;
            shown.start();
            record(QStringLiteral("menu shown after %1 ms").arg(clicked.elapsed()));
            for (QAction *action : menu->actions())
                if (!action->isSeparator() && !action->isEnabled())
                    record(QStringLiteral("entry %1 disabled").arg(action->text()));
        } else if (!hovered.isValid()) {
            // The menu takes no click while it appears.
            if (shown.elapsed() < 400)
                return;
            for (QAction *action : menu->actions()) {
                if (action->text() != entry)
                    continue;
                at = menu->mapToGlobal(menu->actionGeometry(action).center());
                hovered.start();
                pointer->moveTo(at);
            }
        } else if (hoverCall && hovered.elapsed() >= 250) {
            std::exchange(hoverCall, nullptr)();
        } else if (hovered.elapsed() >= 500) {
            done = true;
            record(QStringLiteral("%1 clicked").arg(what));
            pointer->click(at);
        }
    }

private:
    std::shared_ptr<XPointer> pointer;
    MainWindow *window;
    QString entry;
    QString what;
    QElapsedTimer clicked;
    QElapsedTimer shown;
    QElapsedTimer hovered;
    QPoint at;
    bool done = false;
    std::function<void()> hoverCall;
};

std::shared_ptr<XPointer> openPointer()
{
    auto pointer = std::make_shared<XPointer>();
    if (!pointer->open()) {
        record(QStringLiteral("no X pointer"));
        return nullptr;
    }
    return pointer;
}

// The engine's state changes the tray's look: to offline, or from offline to no space.
void changeLook(MainWindow *window)
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    storage->storeLastBackupState(window->currentVisualState() == VISUAL_OFFLINE ? STATE_NO_SPACE : STATE_OFFLINE);
    window->stateChanged();
    record(QStringLiteral("look changed"));
}

// A panel that draws the menu itself reports its hovering over D-Bus: "exit hovered" once it
// hovers "Exit", and with TORVALINE_TEST_LOOK_CHANGE the look changes 300 ms later. "status
// known" once the window has the account's status.
void watchPanelHover(MainWindow *window)
{
    const bool lookChange = qEnvironmentVariableIsSet("TORVALINE_TEST_LOOK_CHANGE");
    auto *poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, window, [window, poll] {
        if (!window->lastStatus().success)
            return;
        poll->stop();
        record(QStringLiteral("status known"));
    });
    poll->start(20);
    auto hovered = std::make_shared<bool>(false);
    QObject::connect(window->menu(), &QMenu::hovered, window, [=](QAction *action) {
        if (*hovered || action->text() != QLatin1String("Exit"))
            return;
        *hovered = true;
        record(QStringLiteral("exit hovered"));
        if (lookChange)
            QTimer::singleShot(300, window, [window] { changeLook(window); });
    });
}

// For a panel's status tray: records "look <n>" for the tray's look at start and at each
// change, "menu opened" at each opening of the menu (the panel's or the widget's), "menu
// shown" each time the menu's own widget shows and "chosen <text>" for each entry that runs.
void watchStatusTray(MainWindow *window)
{
    QMenu *menu = window->menu();
    QObject::connect(menu, &QMenu::aboutToShow, window, [] { record(QStringLiteral("menu opened")); });
    QObject::connect(menu, &QMenu::triggered, window,
                     [](QAction *action) { record(QStringLiteral("chosen ") + action->text()); });
    auto look = std::make_shared<int>(-1);
    auto widgetShown = std::make_shared<bool>(false);
    auto *poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        if (*look != int(window->currentVisualState())) {
            *look = int(window->currentVisualState());
            record(QStringLiteral("look %1").arg(*look));
        }
        if (*widgetShown != menu->isVisible()) {
            *widgetShown = menu->isVisible();
            if (*widgetShown)
                record(QStringLiteral("menu shown"));
        }
    });
    poll->start(20);
}

// Clicks the tray icon as a user would once the test says so, then "Exit" in the menu.
void clickTrayThenExit(MainWindow *window)
{
    auto pointer = openPointer();
    if (!pointer)
        return;
    auto clicker = std::make_shared<TrayEntryClicker>(pointer, window);
    auto *poll = new QTimer(window);
    auto statusKnown = std::make_shared<bool>(false);
    auto backupAsked = std::make_shared<bool>(false);
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        if (!*statusKnown && window->lastStatus().success) {
            *statusKnown = true;
            record(QStringLiteral("status known"));
        }
        if (!*backupAsked && QFile::exists(qEnvironmentVariable("TORVALINE_TEST_BACKUP"))) {
            *backupAsked = true;
            record(QStringLiteral("backup asked"));
            emit window->forceBackupStart();
        }
        if (QFile::exists(qEnvironmentVariable("TORVALINE_TEST_GO")))
            clicker->step();
    });
    poll->start(20);
}

// The restore window while it is open; null otherwise.
RestoreDialog *openRestoreWindow()
{
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<RestoreDialog *>(w))
            return dialog;
    return nullptr;
}

// With "login-wait": logs in as TORVALINE_TEST_EMAIL once the login window shows ("login
// clicked", "login attempt ended" once the click has returned). With "restore-wait" the
// restore window is opened through the tray menu once the status is known ("restore clicked",
// "window shown after <ms> ms" once it shows). With "restore-under-login" it is opened as with
// "restore"; once its first tree load has ended ("tree loaded") the login window opens above
// it as after a logout, and once that shows the restore window loads its tree again from a
// call of its own ("listing asked", "listing ended" once that call has returned, then "listing
// failed" when it shows no tree). Either way
// "window waiting" once the window is up with the wait cursor (its last request asked); once
// TORVALINE_TEST_GO exists, TORVALINE_TEST_ACTION=exit clicks the tray and "Exit" as "tray"
// does, close asks the window to close as a window manager does ("close sent", then "window
// closed after <ms> ms" once it is hidden and its wait over), close-login (under the login)
// closes the login window ("login closed"; "listing waits on" when the restore window's wait
// outlives it), then the restore window as close does.
void actWhileWindowWaits(ClientObjects &objects, const QByteArray &mode)
{
    auto pointer = openPointer();
    if (!pointer)
        return;
    const bool restore = mode != "login-wait";
    const bool underLogin = mode == "restore-under-login";
    MainWindow *window = objects.mainWindow.get();
    LoginDialog *login = objects.loginWindow.get();
    auto clicker = std::make_shared<TrayEntryClicker>(pointer, window);
    if (qEnvironmentVariableIsSet("TORVALINE_TEST_LOOK_CHANGE"))
        clicker->whileHovered([window] { changeLook(window); });
    auto restoreClicker =
        std::make_shared<TrayEntryClicker>(pointer, window, QStringLiteral("Restore..."), QStringLiteral("restore"));
    auto *poll = new QTimer(window);
    auto waiting = std::make_shared<bool>(false);
    auto loginClicked = std::make_shared<bool>(false);
    auto attemptEnded = std::make_shared<bool>(false);
    auto restoreShown = std::make_shared<bool>(false);
    auto treeLoaded = std::make_shared<bool>(false);
    auto loginOpened = std::make_shared<bool>(false);
    auto listingAsked = std::make_shared<bool>(false);
    auto listingEnded = std::make_shared<bool>(false);
    auto loginClosedTicks = std::make_shared<int>(-1);
    auto restoreClicked = std::make_shared<QElapsedTimer>();
    auto closeSent = std::make_shared<QElapsedTimer>();
    const QByteArray action = qgetenv("TORVALINE_TEST_ACTION");
    const bool closing = action == "close" || action == "close-login";
    auto closingLogin = std::make_shared<bool>(action == "close-login");
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        RestoreDialog *restoreWindow = openRestoreWindow();
        QWidget *dialog = restore ? static_cast<QWidget *>(restoreWindow) : login;
        if (mode == "restore-wait" && !restoreClicker->isDone()) {
            if (window->lastStatus().success)
                restoreClicker->step();
            if (restoreClicker->isDone())
                restoreClicked->start();
            return;
        }
        if (mode == "restore-wait" && !*restoreShown && restoreWindow && restoreWindow->isVisible()) {
            *restoreShown = true;
            record(QStringLiteral("window shown after %1 ms").arg(restoreClicked->elapsed()));
        }
        if (underLogin && restoreWindow && !*treeLoaded) {
            *treeLoaded = true;
            // Queued: the login opens from the restore window's loop, as the engine's call does.
            QObject::connect(restoreWindow, &RestoreDialog::treeLoaded, login, [login, loginOpened] {
                if (*loginOpened)
                    return;
                *loginOpened = true;
                record(QStringLiteral("tree loaded"));
                login->startLogIn(LOGIN_REASON_NO_SESSION);
            }, Qt::QueuedConnection);
        }
        if (underLogin && !*listingAsked && restoreWindow && login->isVisible()) {
            *listingAsked = true;
            QTimer::singleShot(0, restoreWindow, [restoreWindow, listingEnded] {
                record(QStringLiteral("listing asked"));
                restoreWindow->restoreTreeReady();
                *listingEnded = true;
                record(QStringLiteral("listing ended"));
                if (!restoreWindow->isTreeReady())
                    record(QStringLiteral("listing failed"));
            });
            return;
        }
        if (!restore && !*loginClicked && login->isVisible()) {
            *loginClicked = true;
            login->findChild<QLineEdit *>(QStringLiteral("emailLineEdit"))->setText(qEnvironmentVariable("TORVALINE_TEST_EMAIL"));
            login->findChild<QLineEdit *>(QStringLiteral("passwordLineEdit"))->setText(QStringLiteral("secret"));
            record(QStringLiteral("login clicked"));
            // From a call of its own: the click returns only when the attempt is over.
            QTimer::singleShot(0, login, [login, attemptEnded] {
                login->findChild<QPushButton *>(QStringLiteral("loginPushButton"))->click();
                *attemptEnded = true;
                record(QStringLiteral("login attempt ended"));
            });
            return;
        }
        if (!*waiting && dialog && dialog->isVisible() && QApplication::overrideCursor()
            && (!underLogin || (*listingAsked && !*listingEnded))) {
            *waiting = true;
            record(QStringLiteral("window waiting"));
        }
        if (!*waiting || !QFile::exists(qEnvironmentVariable("TORVALINE_TEST_GO")))
            return;
        if (!closing) {
            clicker->step();
        } else if (*closingLogin) {
            if (*loginClosedTicks < 0) {
                *loginClosedTicks = 0;
                pointer->askToClose(login->winId());
            } else if (!login->isVisible() && ++*loginClosedTicks == 1) {
                record(QStringLiteral("login closed"));
            } else if (*loginClosedTicks >= 3) {
                // Three polls later the wait it ended would be over.
                *closingLogin = false;
                if (!*listingEnded)
                    record(QStringLiteral("listing waits on"));
            }
        } else if (!closeSent->isValid()) {
            closeSent->start();
            record(QStringLiteral("close sent"));
            pointer->askToClose(dialog->winId());
        } else if (underLogin ? (!dialog || !dialog->isVisible()) && *listingEnded
                   : restore  ? !window->isRestoreWindowOpen() && !dialog
                              : !login->isVisible() && *attemptEnded) {
            poll->stop();
            record(QStringLiteral("window closed after %1 ms").arg(closeSent->elapsed()));
        }
    });
    poll->start(20);
}

// Restores everything the restore window lists into folder once its first tree load has
// ended; records "body arriving" once the progress bar moves.
class RestoreStarter : public QObject
{
public:
    RestoreStarter(const QString &folder, QObject *parent) : QObject(parent), folder(folder) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<RestoreDialog *>(watched);
        if (!dialog || event->type() != QEvent::Show || watching)
            return false;
        watching = true;
        // Queued: the restore runs from the window's loop, not inside the tree load.
        connect(dialog, &RestoreDialog::treeLoaded, dialog, [this, dialog] { restoreAll(dialog); },
                Qt::QueuedConnection);
        return false;
    }

private:
    void restoreAll(RestoreDialog *dialog)
    {
        if (started || !dialog->directories()->root())
            return;
        started = true;
        DirectoryItem *root = dialog->directories()->root();
        dialog->directories()->setData(root->index(), Qt::Checked, Qt::CheckStateRole);
        dialog->findChild<QRadioButton *>(QStringLiteral("pathChosenButton"))->setChecked(true);
        dialog->findChild<QComboBox *>(QStringLiteral("pathWhereToRestoreCombo"))->setEditText(folder);
        QPointer<QProgressBar> progress = dialog->findChild<QProgressBar *>(QStringLiteral("progressBar"));
        auto *poll = new QTimer(dialog);
        connect(poll, &QTimer::timeout, dialog, [poll, progress] {
            if (!progress || progress->value() <= 0)
                return;
            poll->stop();
            record(QStringLiteral("body arriving"));
        });
        poll->start(20);
        record(QStringLiteral("restore started"));
        dialog->on_restoreButton_clicked();
    }

    QString folder;
    bool watching = false;
    bool started = false;
};

// A field of this process's status in kB ("VmHWM:", "VmRSS:").
qint64 statusKb(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

bool g_folderClicked = false;

// Asks for a window once the clicked folder's listing waits, from a timer, as the engine's
// queued signals and the tray window reach the windows.
void askWhileListingWaits(ClientObjects &objects, const QByteArray &what)
{
    MainWindow *window = objects.mainWindow.get();
    MessageDialog *hub = objects.messageDialog.get();
    LoginDialog *login = objects.loginWindow.get();
    auto *poll = new QTimer(window);
    QObject::connect(poll, &QTimer::timeout, window, [=] {
        if (!g_folderClicked || !QApplication::overrideCursor())
            return;
        poll->stop();
        record(QString::fromLatin1(what) + QStringLiteral(" asked"));
        if (what == "advert")
            hub->showAdvertisement(QStringLiteral("<p>More space for less</p>"));
        else if (what == "update")
            window->applicationUpdateAvailable();
        else if (what == "message")
            emit window->showMessageDialog(ServerReplyError(417));
        else if (what == "login")
            login->startLogIn(LOGIN_REASON_USER);
        record(QString::fromLatin1(what) + QStringLiteral(" ask returned"));
    });
    poll->start(20);
}

// Clicks a top folder of the restore window as a user does once the tree is shown, and
// records how long its rows took to show and how far they raised the peak.
class FolderClicker : public QObject
{
public:
    FolderClicker(const QString &folder, QObject *parent) : QObject(parent), folder(folder) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        auto *dialog = qobject_cast<RestoreDialog *>(watched);
        if (!dialog || event->type() != QEvent::Show || watching)
            return false;
        watching = true;
        resetPeak();
        const qint64 before = statusKb("VmHWM:");
        shown.start();
        connect(dialog, &RestoreDialog::treeLoaded, dialog, [this, before] {
            record(QStringLiteral("tree shown %1 %2").arg(shown.elapsed()).arg(statusKb("VmHWM:") - before));
        });
        connect(dialog, &RestoreDialog::treeLoaded, dialog, [this, dialog] { click(dialog); },
                Qt::QueuedConnection);
        return false;
    }

private:
    static void resetPeak()
    {
        QFile refs(QStringLiteral("/proc/self/clear_refs"));
        if (refs.open(QIODevice::WriteOnly))
            refs.write("5");
    }

    void click(RestoreDialog *dialog)
    {
        DirectoryItem *root = dialog->directories()->root();
        if (clicked || !root)
            return;
        auto *view = dialog->findChild<QTreeView *>(QStringLiteral("directoriesView"));
        auto *contents = dialog->findChild<QTreeView *>(QStringLiteral("directoryContentsView"));
        QModelIndex target;
        for (int row = 0; row < root->rowCount(); ++row) {
            if (root->child(row, 0)->text() == folder)
                target = root->child(row, 0)->index();
        }
        if (!target.isValid()) {
            record(QStringLiteral("no folder ") + folder);
            return;
        }
        clicked = true;
        g_folderClicked = true;
        view->scrollTo(target);
        QCoreApplication::processEvents();
        const QPoint at = view->visualRect(target).center();
        // The peak from here on: what the folder's rows cost.
        resetPeak();
        const qint64 before = statusKb("VmHWM:");
        QElapsedTimer wall;
        wall.start();
        QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, at);
        contents->viewport()->repaint();
        const int rows = contents->model() ? contents->model()->rowCount() : 0;
        const qint64 ms = wall.elapsed();
        // What the views do once the rows are in counts too: measured after a settling time.
        QTimer::singleShot(1500, dialog, [rows, ms, before] {
            record(QStringLiteral("rows shown %1 %2 %3").arg(rows).arg(ms).arg(statusKb("VmHWM:") - before));
        });
    }

    QString folder;
    QElapsedTimer shown;
    bool watching = false;
    bool clicked = false;
};

// Opens the named window from the running client's loop.
void openWindowOnceRunning(ClientObjects &objects, const QByteArray &which)
{
    MainWindow *window = objects.mainWindow.get();
    if (which == "update") {
        QMetaObject::invokeMethod(window, &MainWindow::applicationUpdateAvailable, Qt::QueuedConnection);
    } else if (which == "folders") {
        // As after a first login: the page opens with the Desktop folder, not yet saved.
        QMetaObject::invokeMethod(window, &MainWindow::afterSuccessfulLogin, Qt::QueuedConnection);
    } else if (which == "restore") {
        // "Restore..." once the window knows the account's status.
        auto *poll = new QTimer(window);
        QObject::connect(poll, &QTimer::timeout, window, [window, poll] {
            if (!window->lastStatus().success)
                return;
            poll->stop();
            QMetaObject::invokeMethod(window, "restoreWindowTriggered", Qt::QueuedConnection);
        });
        poll->start(50);
        const QString folder = qEnvironmentVariable("TORVALINE_TEST_RESTORE_TO");
        if (!folder.isEmpty())
            qApp->installEventFilter(new RestoreStarter(folder, qApp));
    } else if (which == "restore-folder") {
        openWindowOnceRunning(objects, "restore");
        qApp->installEventFilter(new FolderClicker(qEnvironmentVariable("TORVALINE_TEST_FOLDER"), qApp));
        const QByteArray ask = qgetenv("TORVALINE_TEST_ASK");
        if (!ask.isEmpty())
            askWhileListingWaits(objects, ask);
    } else if (which == "tray") {
        clickTrayThenExit(window);
    } else if (which == "panel") {
        watchPanelHover(window);
    } else if (which == "status-tray") {
        watchStatusTray(window);
    } else if (which == "restore-under-login") {
        openWindowOnceRunning(objects, "restore");
        actWhileWindowWaits(objects, which);
    } else if (which == "restore-wait" || which == "login-wait") {
        actWhileWindowWaits(objects, which);
    } else if (which == "programs") {
        QTimer::singleShot(0, window, [window] {
            // As the error report's restart and the update's hand-over start theirs, and as the
            // tray menu opens a page of the web site.
            const QString program = qEnvironmentVariable("TORVALINE_TEST_PROGRAM");
            ProcessLauncher *launcher = ProcessLauncher::instance();
            launcher->startDetached(program, {QStringLiteral("launcher")}, QString());
            launcher->shellExecute(QStringLiteral("open"), program, {QStringLiteral("shell")});
            QMetaObject::invokeMethod(window, "websiteFeedbackTrigerred", Qt::DirectConnection);
            record(QStringLiteral("programs started"));
        });
    }
}

// Answers the crash report dialog as a user who neither sends it nor restarts.
void declineCrashReport()
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *dialog = qobject_cast<ErrorReportDialog *>(w);
            if (!dialog || !dialog->isVisible())
                continue;
            timer->stop();
            timer->deleteLater();
            record(QStringLiteral("crash report declined"));
            dialog->findChild<QCheckBox *>(QStringLiteral("restartChckBox"))->setChecked(false);
            dialog->findChild<QPushButton *>(QStringLiteral("closeBtn"))->click();
            return;
        }
    });
    timer->start(20);
}

// Runs as the client's application object is made, before the start offers the report.
void watchCrashReport()
{
    if (qgetenv("TORVALINE_TEST_CRASH_REPORT") == "decline")
        declineCrashReport();
}
Q_COREAPP_STARTUP_FUNCTION(watchCrashReport)

void watchClientObjects()
{
    QList<int> failing;
    const QStringList numbers = qEnvironmentVariable("TORVALINE_TEST_FAIL_CONNECTIONS").split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &number : numbers)
        failing << number.toInt();
    setFailingConnections(failing);
    setClientObjectsHook([](ClientObjects &objects) {
        QObject::connect(objects.engine.get(), &QThread::started, [] { record(QStringLiteral("engine started")); });
        if (qgetenv("TORVALINE_TEST_STUCK_WORKER") == "1") {
            // Runs on the worker as it starts: it never gets to its loop, nor to its end.
            QObject::connect(
                objects.engine.get(), &QThread::started, objects.engine.get(),
                [] {
                    for (;;)
                        QThread::sleep(1);
                },
                Qt::DirectConnection);
        }
        objects.loginWindow->installEventFilter(new LoginWindowWatcher(objects.loginWindow.get()));
        const QByteArray open = qgetenv("TORVALINE_TEST_OPEN");
        if (open.isEmpty())
            return;
        qApp->installEventFilter(new ShownWindowWatcher(qApp));
        // Late on purpose: a shutdown that does not wait for the worker closes the log first.
        QObject::connect(
            objects.engine.get(), &QThread::finished, objects.engine.get(), [] {
                QThread::msleep(300);
                qWarning() << "engine worker ended";
            },
            Qt::DirectConnection);
        openWindowOnceRunning(objects, open);
    });
}

} // namespace

namespace {

const char *g_exitWarning = nullptr;

void warnAtExit()
{
    if (!g_exitWarning)
        return;
    reuseFreedHeap();
    qWarning("%s", g_exitWarning);
}

// Runs before the program's objects are made, so the exit handler runs after they are gone.
__attribute__((constructor(101))) void registerExitWarning()
{
    std::atexit(warnAtExit);
}

} // namespace

int main(int argc, char *argv[])
{
    if (argc >= 3 && (std::strcmp(argv[1], "fatal") == 0 || std::strcmp(argv[1], "exit-warning") == 0)) {
        QCoreApplication application(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Torvaline"));
        computeUtcOffset();
        qInstallMessageHandler(logMessageHandler);
        qWarning() << "before the end";
        if (std::strcmp(argv[1], "fatal") == 0)
            qFatal("%s", argv[2]);
        g_exitWarning = argv[2];
        return 0;
    }
    if (argc < 2 || std::strcmp(argv[1], "client") != 0)
        return 2;

    RecordingPrompter prompter;
    const QByteArray answer = qgetenv("TORVALINE_TEST_ANSWERS");
    if (answer == "yes")
        prompter.answer(QMessageBox::Yes);
    else if (answer == "cancel")
        prompter.answer(QMessageBox::Cancel);
    if (qgetenv("TORVALINE_TEST_CRASH_REPORT") != "decline")
        setErrorReportPresenter([](QWidget *, const QString &) { record(QStringLiteral("error report")); });
    watchClientObjects();

    std::vector<char *> arguments{argv[0]};
    for (int i = 2; i < argc; ++i)
        arguments.push_back(argv[i]);
    arguments.push_back(nullptr);
    const int exitCode = runClient(int(arguments.size()) - 1, arguments.data());
    if (!qEnvironmentVariableIsEmpty("TORVALINE_TEST_OPEN"))
        record(logFileOpen() ? QStringLiteral("log open") : QStringLiteral("log closed"));
    return exitCode;
}
