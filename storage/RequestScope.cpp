// RequestScope: the live scopes and the events in delivery, per thread, and the ending of a
// scope's waits.
#include "RequestScope.h"

#include <QEventLoop>

namespace {
thread_local QList<RequestScope *> t_scopes;
thread_local RequestScope::Delivery *t_innermostDelivery = nullptr;
} // namespace

RequestScope::RequestScope(const QObject *window) : window(window)
{
    t_scopes.append(this);
}

RequestScope::~RequestScope()
{
    t_scopes.removeOne(this);
}

void RequestScope::end()
{
    ended = true;
    for (QEventLoop *loop : std::as_const(loops))
        loop->quit();
}

RequestScope *RequestScope::current()
{
    const Delivery *delivery = t_innermostDelivery;
    // An object no widget owns (a reply, a native window passing input on) acts for the event
    // whose handling it serves.
    while (delivery && !delivery->window)
        delivery = delivery->outer;
    if (!delivery)
        return nullptr;
    // The window's latest scope, should it run twice at once.
    for (qsizetype i = t_scopes.size() - 1; i >= 0; --i) {
        if (t_scopes.at(i)->window == delivery->window)
            return t_scopes.at(i);
    }
    return nullptr;
}

RequestScope::Delivery::Delivery(const QObject *window) : outer(t_innermostDelivery), window(window)
{
    t_innermostDelivery = this;
}

RequestScope::Delivery::~Delivery()
{
    t_innermostDelivery = outer;
}
