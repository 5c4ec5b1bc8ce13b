// Time limits of one network reply: an overall limit, which may grow with what the reply has
// received, and a lowest rate kept over a window. A reply past either is aborted, so it ends as
// a network failure. Lives on the reply's thread.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>
#include <QtGlobal>

class QNetworkReply;

class TransferWatch : public QObject
{
    Q_OBJECT

public:
    struct Limits
    {
        qint64 overallMs = 0;         // the whole exchange; 0: no overall limit
        // > 0: each byte received adds its time at this rate to the overall limit, so that a
        // reply arriving at least this fast never outlasts it.
        qint64 countedBytesPerSecond = 0;
        // > 0: the overall limit grows no further than this, whatever has arrived.
        qint64 ceilingMs = 0;
        qint64 minBytesPerSecond = 0; // sent and received together; 0: no rate rule
        int rateWindowMs = 0;         // how long the rate may stay below the lowest
    };

    // The rate rule of bulk transfers (block uploads, file and package downloads): under
    // 1 KiB/s for 2 minutes fails. No overall limit.
    static Limits slowTransfer();
    // Watches reply until it finishes; the watch is a child of the reply and dies with it.
    // Call right after sending, on the reply's thread.
    static TransferWatch *watch(QNetworkReply *reply, const Limits &limits);
    // Whether the watch aborted the reply.
    static bool expired(const QNetworkReply *reply);

    // For tests: the window of slowTransfer() (default 2 minutes); 0 restores it.
    static void setRateWindowForTesting(int msecs);

private:
    TransferWatch(QNetworkReply *reply, const Limits &limits);
    void checkOverall();
    void checkRate();
    void expire();

    QNetworkReply *reply;
    Limits limits;
    QElapsedTimer clock;
    QTimer overall;
    QTimer rate;
    qint64 sent = 0;
    qint64 received = 0;
    qint64 movedAtLastCheck = 0;
};
