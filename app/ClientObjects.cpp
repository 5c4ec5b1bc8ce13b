// Making, wiring and ending the client's long-lived objects. GUI thread.
#include "ClientObjects.h"

#include "LoginDialog.h"
#include "MainThread.h"
#include "StorageResults.h"
#include "TorvalineApplication.h"

#include <QDebug>
#include <QGuiApplication>
#include <QScreen>
#include <QSet>
#include <QSystemTrayIcon>

namespace {

QList<int> g_failingConnections;
ClientObjectsHook g_hook;

// Makes the numbered connections in turn. A failed one logs its text at critical level, each
// text once (two pairs of connections share one); the later ones are still made.
class Wiring
{
public:
    template<typename Connect>
    void make(int number, const char *failureText, Connect connect)
    {
        const QMetaObject::Connection connection =
            g_failingConnections.contains(number) ? QMetaObject::Connection() : connect();
        if (connection)
            return;
        allHeld = false;
        if (logged.contains(failureText))
            return;
        logged.insert(failureText);
        qCritical() << failureText;
    }

    bool allHeld = true;

private:
    QSet<const char *> logged;
};

template<typename T>
void registerType(const char *name)
{
    qRegisterMetaType<T>(name);
}

} // namespace

ClientObjects::ClientObjects() = default;
ClientObjects::~ClientObjects() = default;

bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, QSystemTrayIcon *)
{
    objects.engine = std::make_unique<MainThread>();
    objects.loginWindow = std::make_unique<LoginDialog>();
    MainThread *engine = objects.engine.get();
    LoginDialog *login = objects.loginWindow.get();
    if (g_hook)
        g_hook(objects);

    Wiring wiring;
    registerType<LoginDialogShowReason>("LoginDialogShowReason");
    wiring.make(3, "Could not connect login dialog", [&] {
        return QObject::connect(engine, &MainThread::userNotLoggedIn, login, &LoginDialog::startLogIn,
                                Qt::QueuedConnection);
    });
    registerType<ServerReplyError>("ServerReplyError");
    registerType<StatusResult>("StatusResult");
    registerType<QSystemTrayIcon::MessageIcon>("QSystemTrayIcon::MessageIcon");
    registerType<TrayMessageAction>("TrayMessageAction");
    registerType<BackupStopReason>("BackupStopReason");
    // The end of the desktop session (or SIGTERM) ends the loop like "Exit".
    wiring.make(20, "Could not connect exit signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::sessionEnding, &application,
                                &QCoreApplication::quit);
    });
    wiring.make(21, "Could not connect suspend signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::aboutToSuspend, engine, &MainThread::stopBackup);
    });
    wiring.make(22, "Could not connect resume signal.", [&] {
        return QObject::connect(&application, &TorvalineApplication::aboutToResume, engine,
                                &MainThread::forceResumeBackup);
    });
    if (!wiring.allHeld)
        return false;
    engine->start(QThread::InheritPriority);
    return true;
}

void stopClientObjects(ClientObjects &objects)
{
    if (!objects.engine)
        return;
    objects.engine->stopRunning();
    while (objects.engine->isRunning())
        QThread::usleep(200);
}

void destroyClientObjects(ClientObjects &objects)
{
    objects.loginWindow.reset();
    objects.engine.reset();
}

void setFailingConnections(const QList<int> &numbers)
{
    g_failingConnections = numbers;
}

void setClientObjectsHook(const ClientObjectsHook &hook)
{
    g_hook = hook;
}
