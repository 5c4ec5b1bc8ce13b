// Plain records of the development backup server: recorded requests, fault rules and
// snapshots of the stored state. Values only; safe to copy between threads.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMutex>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QVariantMap>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>

class QObject;

// One request as the server received it.
struct RecordedRequest
{
    QByteArray method;  // "GET", "POST", ...
    QString path;       // the target without its leading "/" and query, e.g. "write/block"
    QByteArray target;  // the raw request target, e.g. "/write/block"
    // Headers in the order received: the name as sent, the value exactly as sent after the
    // one blank that follows the colon (so "Accept-Encoding:  " gives the value " ").
    QList<QPair<QByteArray, QByteArray>> headers;
    // The header lines exactly as received, without their CRLF (e.g. "Accept-Encoding:  ").
    QList<QByteArray> headerLines;
    QByteArray body;    // the raw body bytes
    // The status the server answered with; 0 while unanswered or when the fault script
    // hung, dropped or cut the answer short.
    int status = 0;

    // First value of a header (as in `headers`), name compared without regard to case;
    // empty when absent.
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    // Header names in order, as sent.
    QList<QByteArray> headerNames() const;
    // The body parsed as a JSON object; empty when it is not one.
    QJsonObject json() const;
};

// How far a streamed answer (Fault::stream) got; shared between the test and the server thread.
struct StreamProgress
{
    std::atomic<qint64> sent{0};   // body bytes handed to the connection so far
    std::atomic<bool> ended{false}; // the answer is over: all sent, or the client went away
};

// A hold on answers that the test lifts: an answer under Fault::heldBy waits (its request
// carried out) until release(). Shared between the test and the server thread.
class FaultGate
{
public:
    // Lets every held answer go, and every later one at once. Call it before the server stops.
    void release();
    // Answers waiting now.
    int held() const;
    // Runs answer on the thread of context (which must outlive the gate's release) once
    // released; at once when it is.
    void whenReleased(QObject *context, std::function<void()> answer);

private:
    mutable QMutex m_mutex;
    bool m_released = false;
    QList<QPair<QObject *, std::function<void()>>> m_waiting;
};

// What the fault script does to one request of a path. Build it with the static makers and
// optionally chain repeat()/processed(); e.g. Fault::answer(503).repeat(2).
struct Fault
{
    int status = 0;               // non-zero: answer this status with `body` instead of the real answer
    QByteArray body;              // the body of a scripted answer
    QByteArray contentType = "application/json";
    int delayMs = 0;              // wait this long before answering (the real or the scripted answer)
    bool hang = false;            // never answer; the connection stays open until the client gives up
    bool drop = false;            // close the connection without any answer (Qt's network layer then
                                  // sends the request once more: use repeat(2) for one failed call)
    int cutBodyAt = -1;           // >= 0: send the full Content-Length but only this many body bytes, then close
    bool holdCut = false;         // with cutBodyAt: keep the connection open and send nothing more
    int flipByteAt = -1;          // >= 0: invert the body byte at this offset (the last byte when beyond the end)
    bool noContentLength = false; // send the answer without Content-Length and end it by closing the connection
    int trickleMs = 0;            // > 0: send the answer's body trickleBytes bytes every this many ms
    int trickleBytes = 1;
    qint64 paceBytesPerSecond = 0; // > 0: send the answer's body at this steady rate
    QList<QPair<QByteArray, QByteArray>> headers; // extra answer headers, after Content-Type
    int times = -1;               // how many requests the rule applies to; -1 = every one
    // The request is still carried out on the server although a scripted status, a hang or a
    // drop replaces its answer (e.g. blocks stored but the reply lost). The mangling rules
    // (delay, cut, flip, no Content-Length) always carry the request out.
    bool process = false;
    // >= 0: answer 200 with this many body bytes, `body` with blanks before its last byte,
    // written piece by piece as the client takes them; progress tells how far it got.
    qint64 streamBytes = -1;
    std::shared_ptr<StreamProgress> progress;
    std::shared_ptr<FaultGate> gate; // set: the answer waits until the gate is released

    static Fault answer(int status, const QByteArray &body = QByteArray(),
                        const QByteArray &contentType = "application/json");
    static Fault hangForever();
    static Fault dropConnection();
    static Fault delay(int ms);
    static Fault cutBody(int bytesSent);
    // Sends this many body bytes of the full Content-Length, then falls silent, the connection open.
    static Fault stallBody(int bytesSent);
    static Fault flipByte(int offset);
    static Fault withoutContentLength();
    static Fault trickle(int msPerStep, int bytesPerStep = 1);
    // Sends the answer's body at a steady rate, a little every 10 ms.
    static Fault pace(qint64 bytesPerSecond);
    // A long answer that costs the server no memory: bytes in all, announced or not.
    static Fault stream(qint64 bytes, const QByteArray &body, bool announceLength);

    Fault repeat(int count) const;      // apply to the next `count` requests only
    Fault withHeader(const QByteArray &name, const QByteArray &value) const; // e.g. a Location
    Fault processed(bool on = true) const;
    // The answer (the real one for Fault()) held until the gate is released.
    Fault heldBy(const std::shared_ptr<FaultGate> &gate) const;
};

// One block of a stored version.
struct StoredBlock
{
    quint32 number = 0;      // block number as the client sent it (1-based)
    QString hash;            // the plain SHA-1 from the part name, lower-case hex
    QByteArray ciphertext;   // the bytes as received
    quint32 sentInVersion = 0; // the version whose upload carried these bytes (earlier = inherited)
};

struct StoredVersion
{
    quint32 version = 0;
    qint64 size = 0;         // plain size in bytes, as the client announced it
    qint64 date = 0;         // seconds since 1970 (UTC) when the version was committed
    QString method;          // "write/quick" or "write/open"
    QString backupSessionId; // the backup session it was written in; empty when none was given
    QList<StoredBlock> blocks; // every block of the version, ascending by number

    // The ciphertext of the whole version: the blocks laid end to end.
    QByteArray ciphertext() const;
};

struct StoredFile
{
    QString email;
    QString computer;
    QString path;            // server path, e.g. "home/ann/Documents/a.txt"
    bool excluded = false;
    QList<StoredVersion> versions; // ascending by version number
    const StoredVersion *latest() const { return versions.isEmpty() ? nullptr : &versions.last(); }
};

struct BackupSessionRecord
{
    QString id;
    QString email;
    QString computer;
    bool open = true;
    QString result;          // "success" or "error" once closed, empty while open
    QStringList pathsWritten; // files committed in this session, in order
};

struct WriteSessionRecord
{
    QString id;
    QString email;
    QString computer;
    QString path;
    qint64 size = 0;
    quint32 clientVersion = 0; // the version the client said it holds
    quint32 version = 0;       // the version the server gave this upload
    bool open = true;
    bool committed = false;    // closed successfully and stored as a version
    QList<quint32> blocksReceived; // block numbers in the order received (repeats included)
    QString backupSessionId;   // from write/close
};

struct ErrorReportRecord
{
    QString sessionId;
    QString dumpName;        // the "dump/<t>" part name
    QByteArray report;
    bool hasLog = false;
    QString logName;         // the "report/<t>" part name
    QByteArray log;
};

struct AdvertReaction
{
    QString email;
    int id = 0;
    int status = 0;
};

struct ComputerRecord
{
    QString email;
    QString name;
    QString platform;
    qint64 usedBytes = 0;
    QVariantMap config;
};

// An account made directly on the server, with a live login session.
struct AccountSession
{
    bool ok = false;
    QString email;
    QString password;
    QString computer;
    QString sessionId;
    QByteArray dataKey;      // 32 bytes
};
