// The application object and its system events.
#include "TorvalineApplication.h"

#include "Prompter.h"
#include "RequestScope.h"
#include "SingleInstance.h"
#include "SystemEvents.h"
#include "WindowLoop.h"

#include <QWidget>

namespace {

// The top-level widget of a widget or of an object that a widget owns. Every receiver passes
// here, some made by libraries built without type information (the web engine's), whose type a
// sanitizer's virtual-pointer check cannot tell: the check is left out.
__attribute__((no_sanitize("vptr"))) const QObject *windowOf(const QObject *receiver)
{
    // Climbs the parents until it meets a widget: a timer owned by a label in a dialog gives the
    // dialog. A null receiver, or one with no widget above it, gives null.
    const QObject *object = receiver;
    while (object && !object->isWidgetType())
        object = object->parent();
    return object ? static_cast<const QWidget *>(object)->window() : nullptr;
}

} // namespace

TorvalineApplication::TorvalineApplication(int &argc, char **argv) : QApplication(argc, argv)
{
    instance = new SingleInstance(QCoreApplication::applicationFilePath(), this);
    connect(instance, &SingleInstance::messageReceived, this, &TorvalineApplication::messageReceived);
}

// Nothing to delete by hand: the single-instance object and the event source are children of the
// application.
TorvalineApplication::~TorvalineApplication() = default;

bool TorvalineApplication::isRunning()
{
    return instance->isRunning();
}

bool TorvalineApplication::sendMessage(const QString &message, int timeoutMs)
{
    return instance->sendMessage(message, timeoutMs);
}

void TorvalineApplication::setSystemEvents(SystemEvents *source)
{
    // Deleting the old source also ends its connections, so no event is reported twice. After a
    // null source, watchSystemEvents can start the system's own.
    delete events;
    events = source;
    if (!events)
        return;
    events->setParent(this);
    // The source's signal carries no reason, so the lambda adds STOP_SUSPEND.
    connect(events, &SystemEvents::suspending, this, [this]() { emit aboutToSuspend(STOP_SUSPEND); });
    connect(events, &SystemEvents::resuming, this, &TorvalineApplication::aboutToResume);
    connect(events, &SystemEvents::sessionEnding, this, &TorvalineApplication::sessionEnding);
}

void TorvalineApplication::watchSystemEvents()
{
    if (!events)
        setSystemEvents(SystemEvents::createPlatformEvents(this));
}

void TorvalineApplication::setActivationWindow(QWidget *window, bool activateOnMessage)
{
    // A QPointer, so it turns null by itself when the window is destroyed and activateWindow then
    // does nothing.
    activation = window;
    // Without this, each further call would add one more activation per message, and
    // activateOnMessage set to false could not switch off an earlier true.
    disconnect(activationOnMessage);
    if (activateOnMessage)
        activationOnMessage = connect(this, &TorvalineApplication::messageReceived, this,
                                      &TorvalineApplication::activateWindow);
}

QWidget *TorvalineApplication::activationWindow() const
{
    return activation;
}

bool TorvalineApplication::notify(QObject *receiver, QEvent *event)
{
    // The window is looked up before delivery because the handler may delete the receiver. The
    // object must stay alive until notify returns, so it needs a name.
    const RequestScope::Delivery delivery(windowOf(receiver));
    return QApplication::notify(receiver, event);
}

void TorvalineApplication::activateWindow()
{
    if (!activation)
        return;
    // Clears only the minimised bit, so a maximised window comes back maximised.
    activation->setWindowState(activation->windowState() & ~Qt::WindowMinimized);
    activation->raise();
    activation->activateWindow();
}

void TorvalineApplication::endWithoutQuestions()
{
    // Both calls precede the exit because code behind the ending loops still runs and might try to
    // open something.
    Prompter::silence();
    endWindowOpenings();
    QCoreApplication::exit(0);
}
