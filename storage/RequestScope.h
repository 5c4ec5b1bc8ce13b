// RequestScope: the server requests a window makes while it runs, so that closing the window
// ends their waits at once. A scope belongs to the thread that made it; scopes nest, and a wait
// belongs to the innermost scope of its thread when it begins.
#pragma once

#include <QList>

class QEventLoop;

class RequestScope
{
public:
    RequestScope();
    ~RequestScope();

    RequestScope(const RequestScope &) = delete;
    RequestScope &operator=(const RequestScope &) = delete;

    // Ends every wait of this scope now; a request begun in it later does not wait at all.
    void end();
    bool isEnded() const { return ended; }

    // The calling thread's innermost scope; null outside every scope.
    static RequestScope *current();

private:
    friend class StorageCommunication;

    RequestScope *outer;
    QList<QEventLoop *> loops;
    bool ended = false;
};
