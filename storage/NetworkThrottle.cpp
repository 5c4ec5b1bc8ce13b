// NetworkThrottle: throughput bands, pause after each upload request and upload concurrency.
// wait() blocks the calling upload worker thread only.

#include "NetworkThrottle.h"

#include "LocalStorage.h"

#include <QDateTime>
#include <QDebug>
#include <QThread>

namespace {

const char *const kSleeping = "Sleeping thread for ";
const char *const kMilliseconds = " miliseconds";
const char *const kSleepEnds = "Sleep ends";
constexpr int kDefaultThroughput = 75;

struct Band
{
    unsigned int maxBlocks;
    qint64 msPerBlock;
};

// The band of a network_throughput value.
Band bandOf(int v)
{
    if (v >= 86)
        return {5, 20};
    if (v >= 83)
        return {2, 250};
    if (v >= 74)
        return {1, 500};
    if (v >= 56)
        return {1, 2000};
    if (v >= 16)
        return {1, 4000};
    return {1, 8000};
}

int throughput(const QSharedPointer<LocalStorage> &storage)
{
    return storage ? storage->getNetworkThroughput() : kDefaultThroughput;
}

} // namespace

NetworkThrottle::NetworkThrottle()
    : storage(LocalStorage::getInstance())
    , clock([] { return QDateTime::currentMSecsSinceEpoch(); })
    , sleeper([](unsigned long ms) { QThread::msleep(ms); })
{
}

void NetworkThrottle::start()
{
    startMs = clock();
}

void NetworkThrottle::wait(unsigned int blocks)
{
    const Band band = bandOf(throughput(storage));
    const qint64 counted = qMin(blocks, band.maxBlocks);
    const qint64 target = startMs + counted * band.msPerBlock;
    const qint64 now = clock();
    if (now >= target)
        return;
    qint64 remaining = target - now;
    // Debug stream form: every item is followed by one blank, the last one included.
    qDebug().nospace() << kSleeping << ' ' << remaining << ' ' << kMilliseconds << ' ';
    if (remaining >= 1000) {
        // Whole seconds are slept as 999 ms each.
        for (qint64 i = remaining / 1000; i > 0; --i)
            sleeper(999);
        remaining %= 1000;
    }
    if (remaining > 0)
        sleeper(static_cast<unsigned long>(remaining));
    qDebug().nospace() << kSleepEnds << ' ';
}

int NetworkThrottle::blocksPerRequest()
{
    const int v = throughput(LocalStorage::getInstance());
    if (v >= 86)
        return 5;
    if (v >= 83)
        return 2;
    return 1;
}

int NetworkThrottle::uploadThreadCount()
{
    return throughput(LocalStorage::getInstance()) >= 81 ? 2 : 1;
}

void NetworkThrottle::setClock(Clock clock, Sleeper sleeper)
{
    this->clock = std::move(clock);
    this->sleeper = std::move(sleeper);
}
