// Helpers of the development server's plain records; any thread.

#include "DevServerTypes.h"

#include <QJsonDocument>
#include <QMetaObject>
#include <QObject>

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return QByteArray();
}

// Tells a header sent with an empty value from one that is absent, which header() cannot.
bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

QList<QByteArray> RecordedRequest::headerNames() const
{
    QList<QByteArray> names;
    for (const auto &h : headers)
        names.append(h.first);
    return names;
}

QJsonObject RecordedRequest::json() const
{
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    return doc.isObject() ? doc.object() : QJsonObject();
}

Fault Fault::answer(int status, const QByteArray &body, const QByteArray &contentType)
{
    Fault f;
    f.status = status;
    f.body = body;
    f.contentType = contentType;
    return f;
}

Fault Fault::hangForever()
{
    Fault f;
    f.hang = true;
    return f;
}

Fault Fault::dropConnection()
{
    Fault f;
    f.drop = true;
    return f;
}

Fault Fault::delay(int ms)
{
    Fault f;
    f.delayMs = ms;
    return f;
}

Fault Fault::cutBody(int bytesSent)
{
    Fault f;
    // Negative values are raised to 0 because -1 means no cut: cutBody(-5) asks for the full
    // Content-Length and no body byte.
    f.cutBodyAt = qMax(0, bytesSent);
    return f;
}

Fault Fault::stallBody(int bytesSent)
{
    Fault f = cutBody(bytesSent);
    f.holdCut = true;
    return f;
}

Fault Fault::flipByte(int offset)
{
    Fault f;
    f.flipByteAt = qMax(0, offset);
    return f;
}

Fault Fault::withoutContentLength()
{
    Fault f;
    f.noContentLength = true;
    return f;
}

Fault Fault::trickle(int msPerStep, int bytesPerStep)
{
    Fault f;
    // Both are at least 1: a trickleMs of 0 would switch the rule off, and a step of 0 bytes would
    // send nothing.
    f.trickleMs = qMax(1, msPerStep);
    f.trickleBytes = qMax(1, bytesPerStep);
    return f;
}

Fault Fault::pace(qint64 bytesPerSecond)
{
    Fault f;
    // Also turns trickling on, in 100 steps a second: 50000 bytes per second come to 500 bytes a
    // step.
    f.trickleMs = 10;
    f.paceBytesPerSecond = qMax<qint64>(1, bytesPerSecond);
    return f;
}

Fault Fault::stream(qint64 bytes, const QByteArray &body, bool announceLength)
{
    Fault f = answer(200, body);
    // Never shorter than the body, so the number of padding blanks cannot be negative: 10 bytes
    // asked with a 25-byte body give 25.
    f.streamBytes = qMax<qint64>(bytes, body.size());
    f.noContentLength = !announceLength;
    f.progress = std::make_shared<StreamProgress>();
    return f;
}

// Works on a copy, leaving the original rule as it was; the gate is shared, so one release() frees
// the answers of several rules.
Fault Fault::heldBy(const std::shared_ptr<FaultGate> &gate) const
{
    Fault f = *this;
    f.gate = gate;
    return f;
}

Fault Fault::repeat(int count) const
{
    Fault f = *this;
    f.times = count;
    return f;
}

Fault Fault::withHeader(const QByteArray &name, const QByteArray &value) const
{
    Fault f = *this;
    f.headers.append({name, value});
    return f;
}

Fault Fault::processed(bool on) const
{
    Fault f = *this;
    f.process = on;
    return f;
}

QByteArray StoredVersion::ciphertext() const
{
    QByteArray all;
    for (const StoredBlock &b : blocks)
        all += b.ciphertext;
    return all;
}

// The list is swapped out under the lock and posted after it, so a second release() finds nothing
// to run twice.
void FaultGate::release()
{
    QList<QPair<QObject *, std::function<void()>>> waiting;
    {
        const QMutexLocker lock(&m_mutex);
        m_released = true;
        waiting.swap(m_waiting);
    }
    // Queued, so each answer runs in the event loop of its context's thread, not inside release().
    for (const auto &held : std::as_const(waiting))
        QMetaObject::invokeMethod(held.first, held.second, Qt::QueuedConnection);
}

int FaultGate::held() const
{
    const QMutexLocker lock(&m_mutex);
    return int(m_waiting.size());
}

void FaultGate::whenReleased(QObject *context, std::function<void()> answer)
{
    {
        // Check and append share one lock; otherwise release() could empty the list in between and
        // the answer would wait forever.
        const QMutexLocker lock(&m_mutex);
        if (!m_released) {
            m_waiting.append(qMakePair(context, std::move(answer)));
            return;
        }
    }
    // Queued here too, so the answer does not run inside this call, even on the context's own
    // thread.
    QMetaObject::invokeMethod(context, std::move(answer), Qt::QueuedConnection);
}
