// The system's suspend and resume notices and the end of the user's session, as Qt signals.
// GUI thread only; one object per process.
#pragma once

#include <QObject>

class SystemEvents : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;
    ~SystemEvents() override;

    // The platform's own source: logind over the system bus, SIGTERM and the session manager.
    static SystemEvents *createPlatformEvents(QObject *parent);

signals:
    void suspending();
    void resuming();
    // The session ends or the process was asked to stop: the client should quit in order.
    void sessionEnding();
};
