// The client's application object: the GUI application, its single-instance check and message,
// and the system's suspend, resume and end-of-session events as signals. GUI thread.
#pragma once

#include "EngineTypes.h"

#include <QApplication>
#include <QPointer>

class QWidget;
class SingleInstance;
class SystemEvents;

// What a second start of the client sends to the running one.
inline constexpr char kDuplicateMessage[] = "DUPLICATE";

class TorvalineApplication : public QApplication
{
    Q_OBJECT

public:
    TorvalineApplication(int &argc, char **argv);
    ~TorvalineApplication() override;

    // Whether another client started from the same program file runs for this user.
    bool isRunning();
    // Sends a message to the running client; true when it arrived within the time.
    bool sendMessage(const QString &message, int timeoutMs = 5000);

    // Takes its suspend, resume and session events from this source (owned) instead of the
    // system's; starts the system's source when none was set. Call before the loop runs.
    void setSystemEvents(SystemEvents *events);
    void watchSystemEvents();

    // The window brought to the front by activateWindow; with activateOnMessage, every message
    // of a later start does that.
    void setActivationWindow(QWidget *window, bool activateOnMessage = true);
    QWidget *activationWindow() const;

    // Delivers the event as the GUI application does; the server requests its handling makes
    // belong to the receiver's window (RequestScope).
    bool notify(QObject *receiver, QEvent *event) override;

public slots:
    // Un-minimises, raises and activates the activation window, when there is one.
    void activateWindow();
    // Ends the client with code 0 whatever window is open: no window is asked to close (one
    // could refuse or ask a question), no box or window is shown from now on (none waiting to
    // open either), and every event loop ends, the open windows' own included. The shutdown
    // after the main loop follows.
    void endWithoutQuestions();

signals:
    void messageReceived(const QString &message);
    void aboutToSuspend(BackupStopReason reason);
    void aboutToResume();
    // The desktop session ends or the process got SIGTERM.
    void sessionEnding();

private:
    SingleInstance *instance = nullptr;
    SystemEvents *events = nullptr;
    QPointer<QWidget> activation;
    QMetaObject::Connection activationOnMessage;
};
