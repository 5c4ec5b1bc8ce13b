// The long-lived objects of the running client, their connections and their teardown. GUI thread.
#pragma once

#include <memory>

class MainThread;
class QSystemTrayIcon;
class TorvalineApplication;

struct ClientObjects
{
    ClientObjects();
    ~ClientObjects();

    std::unique_ptr<MainThread> engine;
};

// Makes the objects, hands them the tray icon and connects them; every connection is tried and
// each failure logged. True when all held: the engine's worker is then started.
bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, QSystemTrayIcon *trayIcon);
// Ends the engine's worker and waits for it, with no time limit.
void stopClientObjects(ClientObjects &objects);
// Destroys the objects, the engine after the windows that use it.
void destroyClientObjects(ClientObjects &objects);
