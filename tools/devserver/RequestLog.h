// Record of every request the development server received. Written by the server thread,
// read by tests on theirs; every method locks.
#pragma once

#include "DevServerTypes.h"

#include <QList>
#include <QMutex>
#include <QString>

class RequestLog
{
public:
    // Keep at most this many requests, dropping the oldest (0 = no limit, the default).
    void setCapacity(int capacity);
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
    void clear();

private:
    mutable QMutex m_mutex;
    QList<RecordedRequest> m_requests;
    int m_capacity = 0;
    int m_dropped = 0; // requests dropped from the front; indexes stay stable
};
