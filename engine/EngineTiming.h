// EngineTiming: the intervals, pauses and waits of the backup engine, in one value handed to
// MainThread when it is made. The defaults are the production values; tests shorten them.
#pragma once

#include <QtGlobal>

struct EngineTiming
{
    // Heartbeat timer intervals (ms): first tick, engine not yet initialised, server answered,
    // server did not answer.
    int heartbeatFirstMs = 1000;
    int heartbeatNotReadyMs = 500;
    int heartbeatOnlineMs = 30000;
    int heartbeatOfflineMs = 5000;
    // The longest a heartbeat waits for its answer (ms), whether or not the last one was
    // answered: a slow server counts as online from its first answer on. Heartbeats start one
    // interval apart and never overlap; one that outlasts its interval is followed at once.
    int heartbeatLimitMs = 25000;

    // Age of the last status check (s) after which a run repeats it before starting, and after
    // which the cycle repeats it anyway.
    int statusFreshSeconds = 300;
    int statusRecheckSeconds = 600;

    // Pauses after a cycle (ms).
    quint32 startPauseMs = 1000;
    quint32 noSessionPauseMs = 2000;
    quint32 startingPauseMs = 500;
    quint32 runningPauseMs = 100;
    quint32 offlinePauseMs = 100;
    quint32 reportPauseMs = 5000;
    quint32 noSpacePauseMs = 500;
    quint32 statusFailedPauseMs = 5000;
    quint32 accountFullPauseMs = 10000;
    quint32 poolBusyPauseMs = 3000;
    quint32 uploadStartedPauseMs = 100;

    // Wait before "backup/open" is tried again after a failure (ms): the first, doubled after
    // each further failure up to the last.
    int backupOpenRetryFirstMs = 1000;
    int backupOpenRetryMaxMs = 30000;
    // The longest the report of a stopped run waits for "backup/close" (ms), so that the stop
    // is not held up by a server that does not answer.
    int stoppedCloseLimitMs = 3000;

    // Wait of the whole cycle before a file that was still changing is queued again (ms).
    int fileChangingWaitMs = 15000;

    // A run abandoned because the status check got no answer is tried again as soon as a status
    // check succeeds, and after this wait (s) at the latest: the first, doubled after each
    // further abandoned try up to the last.
    int runRetryFirstSeconds = 180;
    int runRetryMaxSeconds = 3600;
};
