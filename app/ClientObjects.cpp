// Making, wiring and ending the client's long-lived objects.
#include "ClientObjects.h"

#include "MainThread.h"
#include "TorvalineApplication.h"

#include <QDebug>
#include <QSystemTrayIcon>

namespace {

// Logs the failure text of a connection that did not hold.
void connected(const QMetaObject::Connection &connection, const char *failureText, bool *allHeld)
{
    if (connection)
        return;
    qCritical() << failureText;
    *allHeld = false;
}

} // namespace

ClientObjects::ClientObjects() = default;
ClientObjects::~ClientObjects() = default;

bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, QSystemTrayIcon *)
{
    objects.engine = std::make_unique<MainThread>();
    MainThread *engine = objects.engine.get();

    registerEngineMetaTypes();
    bool allHeld = true;
    connected(QObject::connect(&application, &TorvalineApplication::sessionEnding, &application,
                               &QCoreApplication::quit),
              "Could not connect exit signal.", &allHeld);
    connected(QObject::connect(&application, &TorvalineApplication::aboutToSuspend, engine,
                               &MainThread::stopBackup),
              "Could not connect suspend signal.", &allHeld);
    connected(QObject::connect(&application, &TorvalineApplication::aboutToResume, engine,
                               &MainThread::forceResumeBackup),
              "Could not connect resume signal.", &allHeld);
    if (!allHeld)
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
    objects.engine.reset();
}
