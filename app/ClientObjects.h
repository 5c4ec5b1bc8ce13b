// The long-lived objects of the running client, their connections and their teardown. GUI thread.
#pragma once

#include <QList>

#include <functional>
#include <memory>

class LoginDialog;
class MainThread;
class MainWindow;
class MessageDialog;
class TorvalineApplication;
class TrayIcon;
class WaitInputFilter;

// In the order they are made; destroyed the other way round.
struct ClientObjects
{
    ClientObjects();
    ~ClientObjects();

    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<MainThread> engine;
    std::unique_ptr<MessageDialog> messageDialog;
    std::unique_ptr<LoginDialog> loginWindow;
    // Lets the tray through while a request of the GUI thread waits, and holds the login
    // window back until it is over.
    std::unique_ptr<WaitInputFilter> waitInput;
};

// Makes the objects, hands the main window the tray icon (not owned; it outlives the objects),
// makes that window the activation window and centres it, and connects them; every connection
// is tried and each failure logged. True when all held: the engine's worker is then started.
bool startClientObjects(ClientObjects &objects, TorvalineApplication &application, TrayIcon *trayIcon);
// Ends the engine's worker and waits for it, at most waitMs; false when it still runs then (the
// engine must not be destroyed).
bool stopClientObjects(ClientObjects &objects, int waitMs = 5000);
// Destroys the objects: the wait filter, the login window, the message dialog, the engine, the
// main window.
void destroyClientObjects(ClientObjects &objects);

// Test seams. The numbered connections (1 to 22, in the order they are made) that are left
// unmade, as if connecting had failed; and a call made once the objects exist, before any
// connection, so a test program can watch them.
void setFailingConnections(const QList<int> &numbers);
using ClientObjectsHook = std::function<void(ClientObjects &objects)>;
void setClientObjectsHook(const ClientObjectsHook &hook);
