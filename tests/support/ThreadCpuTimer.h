// The calling thread's own CPU time, for tests that compare the work of two sizes on a busy
// machine: time the thread waits for a core does not count.
#pragma once

#include <QtGlobal>

#include <ctime>

class ThreadCpuTimer
{
public:
    void start() { begin = now(); }
    void restart() { begin = now(); }
    qint64 nsecsElapsed() const { return now() - begin; }

private:
    static qint64 now()
    {
        timespec at {};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &at);
        return qint64(at.tv_sec) * 1000000000 + at.tv_nsec;
    }

    qint64 begin = now();
};
