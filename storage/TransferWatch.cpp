// Time limits of one network reply (see TransferWatch.h). Runs on the reply's thread.

#include "TransferWatch.h"

#include <QNetworkReply>

#include <atomic>
#include <limits>

namespace {

// Progress signals keep running byte totals, and two independent timers judge them: one against a
// deadline that can move, the other against the bytes moved in each window. Either can end the
// transfer through expire(), which marks the reply before aborting it so that expired() can tell
// this from other failures. When the reply finishes first, both timers stop.
constexpr qint64 kSlowBytesPerSecond = 1024;
constexpr int kDefaultRateWindowMs = 2 * 60 * 1000;
// Atomic, since transfers may start on other threads. A watch copies the value when made, so later
// changes do not reach it.
std::atomic<int> g_rateWindowMs{kDefaultRateWindowMs};

const char kExpiredProperty[] = "torvalineTransferExpired";

} // namespace

TransferWatch::Limits TransferWatch::slowTransfer()
{
    Limits limits;
    limits.minBytesPerSecond = kSlowBytesPerSecond;
    limits.rateWindowMs = g_rateWindowMs;
    return limits;
}

void TransferWatch::setRateWindowForTesting(int msecs)
{
    g_rateWindowMs = msecs > 0 ? msecs : kDefaultRateWindowMs;
}

TransferWatch *TransferWatch::watch(QNetworkReply *reply, const Limits &limits)
{
    if (!reply || reply->isFinished())
        return nullptr;
    return new TransferWatch(reply, limits);
}

bool TransferWatch::expired(const QNetworkReply *reply)
{
    return reply && reply->property(kExpiredProperty).toBool();
}

TransferWatch::TransferWatch(QNetworkReply *reply, const Limits &limits)
    : QObject(reply)
    , reply(reply)
    , limits(limits)
{
    // Both signals report totals so far, not increments, so the value is assigned, not added.
    connect(reply, &QNetworkReply::uploadProgress, this, [this](qint64 bytes, qint64) {
        sent = bytes;
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this](qint64 bytes, qint64) {
        received = bytes;
    });
    connect(reply, &QNetworkReply::finished, this, [this] {
        overall.stop();
        rate.stop();
    });
    if (limits.overallMs > 0) {
        clock.start();
        overall.setSingleShot(true);
        overall.setTimerType(Qt::CoarseTimer);
        connect(&overall, &QTimer::timeout, this, &TransferWatch::checkOverall);
        // QTimer counts in int milliseconds, about 24.8 days at most; checkOverall() starts it
        // again for whatever remains.
        overall.start(int(qMin<qint64>(limits.overallMs, std::numeric_limits<int>::max())));
    }
    if (limits.minBytesPerSecond > 0 && limits.rateWindowMs > 0) {
        connect(&rate, &QTimer::timeout, this, &TransferWatch::checkRate);
        rate.start(limits.rateWindowMs);
    }
}

// The limit is looked at only when it would have passed: what arrived meanwhile has moved it on.
void TransferWatch::checkOverall()
{
    qint64 allowedMs = limits.overallMs;
    if (limits.countedBytesPerSecond > 0) {
        // With overallMs 30000 and 1024 counted bytes per second, 1 MiB received adds 1024000 ms,
        // allowing 1054000 ms in all. A ceilingMs of 600000 would cut that to 600000, but a
        // ceiling below overallMs never shortens the base limit.
        allowedMs += received * 1000 / limits.countedBytesPerSecond;
        if (limits.ceilingMs > 0)
            allowedMs = qMin(allowedMs, qMax(limits.ceilingMs, limits.overallMs));
    }
    const qint64 leftMs = allowedMs - clock.elapsed();
    if (leftMs > 0)
        overall.start(int(qMin<qint64>(leftMs, std::numeric_limits<int>::max())));
    else
        expire();
}

// Each window must move at least the lowest rate's worth of bytes.
void TransferWatch::checkRate()
{
    const qint64 moved = sent + received;
    // For slowTransfer() this is 1024 * 120000 / 1000 = 122880 bytes per window; moving exactly
    // that many passes.
    const qint64 least = limits.minBytesPerSecond * limits.rateWindowMs / 1000;
    const qint64 before = movedAtLastCheck;
    // Each window starts from its own baseline, so a fast one earns no credit for the next.
    movedAtLastCheck = moved;
    if (moved - before < least)
        expire();
}

void TransferWatch::expire()
{
    overall.stop();
    rate.stop();
    if (reply->isFinished())
        return;
    // Set before abort(), which emits finished() during the call: handlers that ask expired()
    // there must already see true.
    reply->setProperty(kExpiredProperty, true);
    reply->abort();
}
