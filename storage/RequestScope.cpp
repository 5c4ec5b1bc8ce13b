// RequestScope: the innermost scope per thread and the ending of its waits.
#include "RequestScope.h"

#include <QEventLoop>

namespace {
thread_local RequestScope *t_innermost = nullptr;
}

RequestScope::RequestScope() : outer(t_innermost)
{
    t_innermost = this;
}

RequestScope::~RequestScope()
{
    t_innermost = outer;
}

void RequestScope::end()
{
    ended = true;
    for (QEventLoop *loop : std::as_const(loops))
        loop->quit();
}

RequestScope *RequestScope::current()
{
    return t_innermost;
}
