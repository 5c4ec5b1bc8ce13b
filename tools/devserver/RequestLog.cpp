// Record of the development server's requests; any thread.

#include "RequestLog.h"

#include <QMutexLocker>

// Keeps requests in one list under a mutex and trims bodies and count as new ones are recorded.
// Indexes count dropped and cleared requests too, so a late setStatus either finds its own request
// or does nothing. record wakes the threads blocked in waitFor, which then count again under the
// same mutex. Readers receive copies and need no lock to use them.
void RequestLog::setCapacity(int capacity)
{
    QMutexLocker lock(&m_mutex);
    m_capacity = qMax(0, capacity);
}

void RequestLog::setBodyLimit(int bytes)
{
    QMutexLocker lock(&m_mutex);
    m_bodyLimit = qMax(0, bytes);
}

int RequestLog::record(const RecordedRequest &request)
{
    QMutexLocker lock(&m_mutex);
    m_requests.append(request);
    if (m_bodyLimit > 0 && m_requests.last().body.size() > m_bodyLimit)
        m_requests.last().body = request.body.left(m_bodyLimit);
    if (m_capacity > 0 && m_requests.size() > m_capacity) {
        m_requests.removeFirst();
        ++m_dropped;
    }
    m_recorded.wakeAll();
    // With 3 requests dropped and 5 held, the newest gets index 3 + 5 - 1 = 7; setStatus subtracts
    // m_dropped to find it at position 4.
    return m_dropped + int(m_requests.size()) - 1;
}

void RequestLog::setStatus(int index, int status)
{
    QMutexLocker lock(&m_mutex);
    const int at = index - m_dropped;
    if (at >= 0 && at < m_requests.size())
        m_requests[at].status = status;
}

QList<RecordedRequest> RequestLog::all() const
{
    QMutexLocker lock(&m_mutex);
    return m_requests;
}

QList<RecordedRequest> RequestLog::forPath(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    QList<RecordedRequest> result;
    for (const RecordedRequest &r : m_requests) {
        if (r.path == path)
            result.append(r);
    }
    return result;
}

int RequestLog::count() const
{
    QMutexLocker lock(&m_mutex);
    return int(m_requests.size());
}

int RequestLog::count(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    return countLocked(path);
}

int RequestLog::countLocked(const QString &path) const
{
    if (path.isEmpty())
        return int(m_requests.size());
    int n = 0;
    for (const RecordedRequest &r : m_requests) {
        if (r.path == path)
            ++n;
    }
    return n;
}

bool RequestLog::waitFor(int count, const QString &path, QDeadlineTimer deadline) const
{
    QMutexLocker lock(&m_mutex);
    // A wake-up may come from a request of another path, so the count is repeated each time. wait
    // releases the mutex meanwhile, which lets record get in.
    while (countLocked(path) < count) {
        // One last count catches a request recorded just as the deadline passed.
        if (!m_recorded.wait(&m_mutex, deadline))
            return countLocked(path) >= count;
    }
    return true;
}

RecordedRequest RequestLog::last(const QString &path) const
{
    QMutexLocker lock(&m_mutex);
    for (auto it = m_requests.crbegin(); it != m_requests.crend(); ++it) {
        if (path.isEmpty() || it->path == path)
            return *it;
    }
    return RecordedRequest();
}

void RequestLog::clear()
{
    QMutexLocker lock(&m_mutex);
    // Cleared requests count as dropped, so an index handed out earlier cannot hit a request
    // recorded later.
    m_dropped += int(m_requests.size());
    m_requests.clear();
}
