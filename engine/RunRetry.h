// RunRetry: when a run that was abandoned because the status check got no answer is tried
// again. Used on the engine's worker thread only.
#pragma once

#include <QDateTime>

class RunRetry
{
public:
    RunRetry(int firstSeconds, int maxSeconds);

    // A run was abandoned at `now`: the next try waits the first delay, or twice the one
    // before, at most the longest.
    void abandoned(const QDateTime &now);
    // Nothing left to try again: a run got past its status check, or the account was refused.
    void clear();

    bool pending() const { return retryAt.isValid(); }
    // Whether the run is to be tried now: its wait is over, or a status check has succeeded
    // since it was abandoned.
    bool due(const QDateTime &now, bool statusSucceeded) const;
    // The wait after the last abandoned run; 0 when none is pending.
    int delaySeconds() const { return delay; }

private:
    const int firstSeconds;
    const int maxSeconds;
    int delay = 0;
    QDateTime retryAt;
};
