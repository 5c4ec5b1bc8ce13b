// EngineClock: the time the backup engine and its upload workers go by (the schedule, the age of
// the status check, the backup times, a file's change window). The system clock unless a test
// hands in one it moves; it is called from several threads, so it must be thread-safe.
#pragma once

#include <QDateTime>

#include <functional>

using EngineClock = std::function<QDateTime()>;

inline EngineClock systemClock()
{
    return [] { return QDateTime::currentDateTime(); };
}
