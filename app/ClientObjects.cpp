// Making, wiring and ending the client's long-lived objects. GUI thread.
#include "ClientObjects.h"

#include "EngineTypes.h"
#include "LoginDialog.h"
#include "MainThread.h"
#include "MainWindow.h"
#include "MessageDialog.h"
#include "StorageCommunication.h"
#include "StorageResults.h"
#include "TorvalineApplication.h"
#include "TrayIcon.h"
#include "WaitInputFilter.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QSystemTrayIcon>

namespace {

// Makes the client's windows, its engine and the wait filter, links them by signals and slots, and
// takes them down again. startClientObjects() fills the struct and sends each link through one
// Wiring object, whose flag decides whether the engine's worker starts. After that, signals carry
// requests from the windows to the engine and results back, many of them queued so that the slot
// runs later from the receiver's event loop. Once the worker has started, stopClientObjects() must
// return true before destroyClientObjects() may run. The two variables here are read during the
// start, so they must be set before it.
QList<int> g_failingConnections;
ClientObjectsHook g_hook;

// Makes the numbered connections in turn. A failed one logs its text at critical level, each
// text once (two pairs of connections share one); the later ones are still made.
class Wiring
{
public:
    // The connect step is passed as a callable so that a number on the failing list skips it
    // altogether; nothing is connected and then undone.
    template<typename Connect>
    void make(int number, const char *failureText, Connect connect)
    {
        // A default-made Connection tests false, just as a refused connect does, so both take the
        // same failure path below.
        const QMetaObject::Connection connection =
            g_failingConnections.contains(number) ? QMetaObject::Connection() : connect();
        if (connection)
            return;
        // Cleared before the check for a repeated text: a second failure with the same text is not
        // logged again but must still count.
        allHeld = false;
        if (logged.contains(QByteArray(failureText)))
            return;
        logged.insert(QByteArray(failureText));
        qCritical() << failureText;
    }

    bool allHeld = true;

private:
    // Compared by content, not by address: when connections 3 and 4 both fail, the second finds
    // the first one's text here and stays silent.
    QSet<QByteArray> logged;
};

// Puts the window in the middle of the primary screen, each half rounded toward zero.
void centreOnPrimaryScreen(QWidget *window)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen)
        return;
    const QSize area = screen->geometry().size();
    const QSize size = window->size();
    // On a 1920 by 800 screen, an 801 by 1000 window goes to x = 960 - 400 = 560 and y = 400 - 500
    // = -100: a window larger than the screen starts outside it.
    window->move(area.width() / 2 - size.width() / 2, area.height() / 2 - size.height() / 2);
}

} // namespace

// Defined here and not in the header, where the member classes are only declared: unique_ptr needs
// the full type to delete its object.
ClientObjects::ClientObjects() = default;
ClientObjects::~ClientObjects()
{
    // Still set only when destroyClientObjects() has not run. The watcher is a plain pointer, so
    // it is cleared before the members go and the filter with them.
    if (waitInput)
        StorageCommunication::setGuiWaitWatcher(nullptr);
}

bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, TrayIcon *trayIcon)
{
    // Comes first because the wait filter below is given this window's pointer; both ways of
    // teardown end the filter before the window.
    objects.mainWindow = std::make_unique<MainWindow>();
    objects.engine = std::make_unique<MainThread>();
    objects.messageDialog = std::make_unique<MessageDialog>();
    objects.loginWindow = std::make_unique<LoginDialog>();
    objects.waitInput = std::make_unique<WaitInputFilter>(objects.mainWindow.get());
    StorageCommunication::setGuiWaitWatcher(objects.waitInput.get());
    MainWindow *window = objects.mainWindow.get();
    MainThread *engine = objects.engine.get();
    MessageDialog *messages = objects.messageDialog.get();
    LoginDialog *login = objects.loginWindow.get();
    window->setTrayIcon(trayIcon);
    application.setActivationWindow(window, true);
    centreOnPrimaryScreen(window);
    if (g_hook)
        g_hook(objects);

    // The six types the queued rows carry, under their names, before the first row.
    registerEngineMetaTypes();
    // The lambdas capture locals by reference, which holds because make() calls them at once and
    // stores none.
    Wiring wiring;
    wiring.make(1, "Could not connect duplicate instance handling.", [&] {
        return QObject::connect(&application, &TorvalineApplication::messageReceived, window,
                                &MainWindow::showAppDuplicateInfo);
    });
    wiring.make(2, "Could not connect tray icon activation", [&] {
        return QObject::connect(trayIcon, &TrayIcon::activated, window, &MainWindow::systrayActivated);
    });
    wiring.make(3, "Could not connect login dialog", [&] {
        // Queued, so the login slot starts from the event loop and not inside the engine's emit.
        return QObject::connect(engine, &MainThread::userNotLoggedIn, login, &LoginDialog::startLogIn,
                                Qt::QueuedConnection);
    });
    wiring.make(4, "Could not connect login dialog", [&] {
        // Queued although both ends are GUI objects: the window's emitting function returns before
        // the login slot runs, so neither nests in the other.
        return QObject::connect(window, &MainWindow::userNotLoggedIn, login, &LoginDialog::startLogIn,
                                Qt::QueuedConnection);
    });
    wiring.make(5, "Could not connect message dialog (advert) for main thread", [&] {
        // With no type given, Qt chooses at each emit: a direct call when the emitting thread is
        // the one the receiver lives in, a queued one otherwise.
        return QObject::connect(engine, &MainThread::showAdvertisement, messages, &MessageDialog::showAdvertisement);
    });
    wiring.make(6, "Could not connect main thread for message dialog (advert)", [&] {
        return QObject::connect(messages, &MessageDialog::reactionOnAdvertisement, engine,
                                &MainThread::reactionOnAdvertisement);
    });
    wiring.make(7, "Could not connect message dialog for main window", [&] {
        return QObject::connect(window, &MainWindow::showMessageDialog, messages, &MessageDialog::showMessageDialog);
    });
    wiring.make(8, "Could not connect main window for message dialog", [&] {
        return QObject::connect(engine, &MainThread::broadcastStatusResult, window, &MainWindow::setLastResultStatus);
    });
    wiring.make(9, "Could not connect stop backup done signal", [&] {
        // The receiving end is itself a signal, so the window passes the news on without code of
        // its own.
        return QObject::connect(engine, &MainThread::stopBackupDone, window, &MainWindow::backupStopped,
                                Qt::QueuedConnection);
    });
    wiring.make(10, "Could not connect system tray message", [&] {
        return QObject::connect(engine, &MainThread::showSystrayMessage, window, &MainWindow::showMessageInSystray,
                                Qt::QueuedConnection);
    });
    wiring.make(11, "Could not connect system tray message", [&] {
        return QObject::connect(login, &LoginDialog::showSystrayMessage, window, &MainWindow::showMessageInSystray,
                                Qt::QueuedConnection);
    });
    wiring.make(12, "Could not connect stop backup signal", [&] {
        // The overload must be picked by its argument: MainWindow also has a private slot
        // stopBackup() without one, and the bare name would be ambiguous.
        return QObject::connect(window, qOverload<BackupStopReason>(&MainWindow::stopBackup), engine,
                                &MainThread::stopBackup, Qt::QueuedConnection);
    });
    wiring.make(13, "Could not connect directory changed signal", [&] {
        return QObject::connect(window, &MainWindow::forceBackupStart, engine, &MainThread::forceBackupStart,
                                Qt::QueuedConnection);
    });
    wiring.make(14, "Could not connect application update signal", [&] {
        return QObject::connect(engine, &MainThread::applicationUpdateAvailable, window,
                                &MainWindow::applicationUpdateAvailable, Qt::QueuedConnection);
    });
    wiring.make(15, "Could not connect config save signal", [&] {
        return QObject::connect(window, &MainWindow::configSave, engine, &MainThread::configSave, Qt::QueuedConnection);
    });
    wiring.make(16, "Could not connect state changed signal", [&] {
        return QObject::connect(engine, &MainThread::stateChanged, window, &MainWindow::stateChanged,
                                Qt::QueuedConnection);
    });
    wiring.make(17, "Could not connect after login signal signal", [&] {
        return QObject::connect(login, &LoginDialog::logInSucceed, window, &MainWindow::afterSuccessfulLogin,
                                Qt::QueuedConnection);
    });
    wiring.make(18, "Could not connect updateFilesFoundAndUploadedCount signal", [&] {
        return QObject::connect(engine, &MainThread::updateFilesFoundAndUploadedCount, window,
                                &MainWindow::updateFilesFoundAndUploadedCount, Qt::QueuedConnection);
    });
    wiring.make(19, "Could not connect force check status signal", [&] {
        return QObject::connect(window, &MainWindow::forceCheckStatus, engine, &MainThread::forceCheckStatus,
                                Qt::QueuedConnection);
    });
    // The end of the desktop session (or SIGTERM) ends the client whatever window is open.
    wiring.make(20, "Could not connect exit signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::sessionEnding, &application,
                                &TorvalineApplication::endWithoutQuestions);
    });
    wiring.make(21, "Could not connect suspend signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::aboutToSuspend, engine, &MainThread::stopBackup);
    });
    wiring.make(22, "Could not connect resume signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::aboutToResume, engine,
                                &MainThread::forceResumeBackup);
    });
    // A single failed link out of the 22 is enough to refuse the start. The objects stay made, and
    // the caller destroys them.
    if (!wiring.allHeld)
        return false;
    // Last of all, so that whatever the worker emits first already finds its receivers connected.
    engine->start(QThread::InheritPriority);
    return true;
}

bool stopClientObjects(ClientObjects &objects, int waitMs)
{
    // No engine means that the start never ran or the teardown is already done; there is nothing
    // to wait for.
    if (!objects.engine)
        return true;
    // Must come before the wait, which by itself asks nothing of the worker and would just use up
    // waitMs.
    objects.engine->stopRunning();
    // isRunning() turns false before the worker has emitted finished(); wait() returns after.
    return objects.engine->wait(QDeadlineTimer(waitMs));
}

void destroyClientObjects(ClientObjects &objects)
{
    // Cleared while the filter still exists, so that no request can reach a deleted watcher. With
    // waitInput empty afterwards, the struct's destructor leaves the watcher alone.
    StorageCommunication::setGuiWaitWatcher(nullptr);
    objects.waitInput.reset();
    // Qt drops an object's connections, and the queued calls still waiting for it, when the object
    // is destroyed; no link has to be undone by hand.
    objects.loginWindow.reset();
    objects.messageDialog.reset();
    // Qt aborts the process when a QThread is destroyed while it runs, hence the rule that the
    // worker has ended or was never started.
    objects.engine.reset();
    objects.mainWindow.reset();
}

void setFailingConnections(const QList<int> &numbers)
{
    // Replaces the whole list; an empty one lets all connections be made again.
    g_failingConnections = numbers;
}

void setClientObjectsHook(const ClientObjectsHook &hook)
{
    // An empty function removes the hook, since the start tests it before the call.
    g_hook = hook;
}
