// Helpers shared by the benchmarks. Any thread.
#pragma once

#include <sys/resource.h>

// User plus system CPU seconds of the whole process so far.
inline double processCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec) + double(usage.ru_utime.tv_usec) / 1e6
           + double(usage.ru_stime.tv_sec) + double(usage.ru_stime.tv_usec) / 1e6;
}
