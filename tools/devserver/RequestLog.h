// Record of every request the development server received. Written by the server thread,
// read by tests on theirs; every method locks.
#pragma once

#include "DevServerTypes.h"

#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QString>
#include <QWaitCondition>

class RequestLog
{
public:
    // Keep at most this many requests, dropping the oldest (0 = no limit, the default).
    void setCapacity(int capacity);
    // Keep only the first `bytes` of each body (0 = whole bodies, the default).
    void setBodyLimit(int bytes);
    // Appends a request and returns its index (for setStatus).
    int record(const RecordedRequest &request);
    void setStatus(int index, int status);

    QList<RecordedRequest> all() const;
    // Requests of one path, in arrival order.
    QList<RecordedRequest> forPath(const QString &path) const;
    int count() const;
    int count(const QString &path) const;
    // The last request (of the path, when one is given); an empty record when there is none.
    RecordedRequest last(const QString &path = QString()) const;
    // Blocks the calling thread (processing no events) until `count` requests of the path (any
    // path when empty) are recorded; false when the deadline passes first.
    bool waitFor(int count, const QString &path, QDeadlineTimer deadline) const;
    void clear();

private:
    int countLocked(const QString &path) const;

    mutable QMutex m_mutex;
    mutable QWaitCondition m_recorded;
    QList<RecordedRequest> m_requests;
    int m_capacity = 0;
    int m_bodyLimit = 0;
    int m_dropped = 0; // requests dropped from the front; indexes stay stable
};
