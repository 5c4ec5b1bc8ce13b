// The long-lived objects of the running client, their connections and their teardown. GUI thread.
#pragma once

#include <QList>

#include <functional>
#include <memory>

class LoginDialog;
class MainThread;
class QSystemTrayIcon;
class TorvalineApplication;

struct ClientObjects
{
    ClientObjects();
    ~ClientObjects();

    std::unique_ptr<MainThread> engine;
    std::unique_ptr<LoginDialog> loginWindow;
};

// Makes the objects, hands them the tray icon and connects them; every connection is tried and
// each failure logged. True when all held: the engine's worker is then started.
bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, QSystemTrayIcon *trayIcon);
// Ends the engine's worker and waits for it, with no time limit.
void stopClientObjects(ClientObjects &objects);
// Destroys the objects: the login window, then the engine.
void destroyClientObjects(ClientObjects &objects);

// Test seams. The numbered connections (1 to 22, in the order they are made) that are left
// unmade, as if connecting had failed; and a call made once the objects exist, before any
// connection, so a test program can watch them.
void setFailingConnections(const QList<int> &numbers);
using ClientObjectsHook = std::function<void(ClientObjects &objects)>;
void setClientObjectsHook(const ClientObjectsHook &hook);
