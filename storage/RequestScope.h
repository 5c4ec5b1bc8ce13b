// RequestScope: the server requests a window makes while it runs, so that closing the window
// ends their waits at once. A scope belongs to one window and to the thread that made it; a
// request belongs to the scope of the window whose event the thread is handling when the
// request begins, whatever window opened above it meanwhile.
#pragma once

#include <QList>

class QEventLoop;
class QObject;

class RequestScope
{
public:
    // window: the top-level widget whose events make the scope's requests.
    explicit RequestScope(const QObject *window);
    ~RequestScope();

    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    // Ends every wait of this scope now; a request begun in it later does not wait at all.
    void end();
    bool isEnded() const { return ended; }

    // The scope of a request begun now on the calling thread: that of the window of the
    // innermost event in delivery that has one; null when that window has no scope or no
    // such event is being delivered.
    static RequestScope *current();

    // Marks the delivery of one event on the calling thread; the application object makes one
    // around each event it delivers, with the top-level widget of the receiver (null for an
    // object no widget owns). Only ever a local object, so that they nest.
    class Delivery
    {
    public:
        explicit Delivery(const QObject *window);
        ~Delivery();

        Delivery(const Delivery &) = delete;
        Delivery &operator=(const Delivery &) = delete;

    private:
        friend class RequestScope;
        Delivery *outer;
        const QObject *window;
    };

private:
    friend class StorageCommunication;

    const QObject *window;
    QList<QEventLoop *> loops;
    bool ended = false;
};
