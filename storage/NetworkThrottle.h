// NetworkThrottle: paces block uploads by the network_throughput setting. start() and wait() run
// on the owning upload worker's thread; the static questions on any thread.
#pragma once

#include <QSharedPointer>
#include <QtGlobal>

#include <functional>

class LocalStorage;

class NetworkThrottle
{
public:
    using Clock = std::function<qint64()>;             // milliseconds since the epoch
    using Sleeper = std::function<void(unsigned long)>; // sleeps this many milliseconds

    NetworkThrottle();

    // Marks the start of an upload request.
    void start();
    // Blocks until the time share of a request that carried this many blocks has passed.
    void wait(unsigned int blocks);

    static int blocksPerRequest();
    static int uploadThreadCount();

    // For tests: replaces the clock and the sleep of this object.
    void setClock(Clock clock, Sleeper sleeper);

private:
    qint64 startMs = 0;
    QSharedPointer<LocalStorage> storage;
    Clock clock;
    Sleeper sleeper;
};
