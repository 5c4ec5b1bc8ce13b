// RunRetry: pacing of the runs abandoned for want of a status answer; engine worker thread.

#include "RunRetry.h"

#include <QtGlobal>

RunRetry::RunRetry(int firstSeconds, int maxSeconds)
    : firstSeconds(firstSeconds)
    , maxSeconds(maxSeconds)
{
}

void RunRetry::abandoned(const QDateTime &now)
{
    delay = delay == 0 ? firstSeconds : int(qMin<qint64>(qint64(delay) * 2, maxSeconds));
    retryAt = now.addSecs(delay);
}

void RunRetry::clear()
{
    delay = 0;
    retryAt = QDateTime();
}

bool RunRetry::due(const QDateTime &now, bool statusSucceeded) const
{
    return pending() && (statusSucceeded || now >= retryAt);
}
