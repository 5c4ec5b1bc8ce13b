// The development backup server's HTTP/1.1-over-TLS front: connections, request framing,
// the fault script and the recorded requests. Answers go out in pieces as the socket drains,
// so a large body is never held whole. Runs on the server thread.

#include "DevServer.h"

#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSslServer>
#include <QSslSocket>
#include <QTimer>

namespace {

// Accepts TLS connections on the loopback address, cuts their bytes into requests, hands these to
// the state unless a scripted fault replaces the answer, and writes the answers back. Control runs
// from onReadyRead through processBuffer, serve and sendResponse to pump, which is called again as
// the socket drains and ends in finishAnswer. A connection answers one request at a time: `busy`
// holds back bytes that arrive meanwhile, and finishAnswer takes them up. New connections use the
// configurations setTlsFiles stores, so it comes before listen.
constexpr int MaxHeaderBytes = 64 * 1024;
constexpr qint64 MaxBodyBytes = 256LL * 1024 * 1024;
// An answer is written on while less than this is queued on the socket, this much at a time.
constexpr qint64 MaxQueuedBytes = 1024 * 1024;
constexpr qint64 ChunkBytes = 256 * 1024;
// A streamed answer is written in pieces of this size, the next once the last has gone out.
constexpr qint64 StreamPieceBytes = 64 * 1024;

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// The token rule of HTTP, used for methods and header names. Refusing blanks is what makes a blank
// before the colon and folded header lines malformed.
bool isToken(const QByteArray &s)
{
    if (s.isEmpty())
        return false;
    for (char c : s) {
        if (c <= 32 || c >= 127 || QByteArray("()<>@,;:\\\"/[]?={}").contains(c))
            return false;
    }
    return true;
}

} // namespace

// Chooses the certificate for each new connection.
class DevSslServer : public QSslServer
{
public:
    explicit DevSslServer(QObject *parent) : QSslServer(parent) {}

    QSslConfiguration normal;
    QSslConfiguration wrong;
    // Read when a connection comes in, so a change touches later connections and leaves open ones
    // as they are.
    QAtomicInt useWrong {0};
    QAtomicInt silent {0};
    // Guarded pointers, since a socket deletes itself after a disconnect and its entry then turns
    // null.
    QList<QPointer<QTcpSocket>> silentSockets;
    QAtomicInt held {0};

protected:
    void incomingConnection(qintptr handle) override
    {
        if (silent.loadRelaxed()) {
            // Accept the TCP connection and never start the TLS handshake.
            auto *socket = new QTcpSocket(this);
            socket->setSocketDescriptor(handle);
            connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            silentSockets.append(socket);
            held.fetchAndAddRelaxed(1);
            return;
        }
        setSslConfiguration(useWrong.loadRelaxed() ? wrong : normal);
        QSslServer::incomingConnection(handle);
    }
};

// The body of the answer being sent on a connection, and how far it got.
struct DevOutgoing
{
    bool active = false;
    bool closeAfter = false;
    QList<DevBodyPiece> pieces;
    int piece = 0;           // the piece being sent
    qint64 pieceOffset = 0;  // bytes of it sent
    QFile file;              // the open file of a piece on disk
    qint64 sent = 0;         // body bytes queued so far
    qint64 sendUntil = 0;    // the body bytes to send (fewer than the length when cut short)
    qint64 flipAt = -1;      // the body byte to invert, -1 for none
    qint64 allowed = -1;     // body bytes that may be queued so far while trickling, -1: all
    bool holdAtEnd = false;  // cut short and kept open: after sendUntil nothing more is sent

    // The next bytes of the body, at most `max`; false when a piece cannot be read.
    bool next(qint64 max, QByteArray *chunk)
    {
        // Steps over finished pieces and empty ones, closing the file so that the next piece on
        // disk opens its own.
        while (piece < pieces.size() && pieceOffset >= pieces.at(piece).size) {
            file.close();
            ++piece;
            pieceOffset = 0;
        }
        if (piece >= pieces.size())
            return false;
        const DevBodyPiece &p = pieces.at(piece);
        const qint64 take = qMin(max, p.size - pieceOffset);
        if (p.file.isEmpty()) {
            *chunk = pieceOffset == 0 && take == p.bytes.size() ? p.bytes : p.bytes.mid(pieceOffset, take);
        } else {
            // The file stays open between calls, so reads continue where the last one ended and no
            // further seek is needed.
            if (!file.isOpen()) {
                file.setFileName(p.file);
                if (!file.open(QIODevice::ReadOnly) || !file.seek(pieceOffset))
                    return false;
            }
            *chunk = file.read(take);
        }
        // A file shorter than its recorded size counts as a failure, since the answer's length was
        // worked out from that size.
        if (chunk->size() != take)
            return false;
        pieceOffset += take;
        return true;
    }
};

// One client connection; owns its socket. Deleted later, so queued timers see it alive.
struct DevConnection : public QObject
{
    explicit DevConnection(QSslSocket *s) : socket(s) { socket->setParent(this); }

    QSslSocket *socket;
    QByteArray buffer;
    DevOutgoing outgoing;
    // Set while pump writes, so a signal raised by a write does not enter it again.
    bool pumping = false;
    bool busy = false;    // a request is being answered (or hangs)
    bool closing = false;
    bool closeRequested = false; // the current request asked to close the connection after its answer
};

DevServer::DevServer(DevServerState *state, RequestLog *log, FaultScript *faults, QObject *parent)
    : QObject(parent), m_state(state), m_log(log), m_faults(faults), m_server(new DevSslServer(this))
{
    connect(m_server, &QTcpServer::pendingConnectionAvailable, this, &DevServer::onNewConnection);
}

DevServer::~DevServer()
{
    close();
}

// Loads both pairs before storing either, so a failure leaves the stored configurations as they
// were and `error` holds the reason. Without a wrong certificate file the wrong configuration
// equals the normal one, and setWrongCertificate makes no difference to clients.
bool DevServer::setTlsFiles(const QString &certificateFile, const QString &keyFile,
                            const QString &wrongCertificateFile, const QString &wrongKeyFile, QString *error)
{
    auto load = [error](const QString &certPath, const QString &keyPath, QSslConfiguration *config) {
        QFile certFile(certPath);
        QFile keyFileHandle(keyPath);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFileHandle.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1 or %2").arg(certPath, keyPath);
            return false;
        }
        const QList<QSslCertificate> chain = QSslCertificate::fromData(certFile.readAll(), QSsl::Pem);
        const QByteArray keyPem = keyFileHandle.readAll();
        // The key type is not known beforehand: the PEM is tried as EC first, and as RSA when that
        // gives a null key.
        QSslKey key(keyPem, QSsl::Ec, QSsl::Pem);
        if (key.isNull())
            key = QSslKey(keyPem, QSsl::Rsa, QSsl::Pem);
        if (chain.isEmpty() || key.isNull()) {
            *error = QStringLiteral("no certificate or key in %1 / %2").arg(certPath, keyPath);
            return false;
        }
        QSslConfiguration c = QSslConfiguration::defaultConfiguration();
        c.setLocalCertificateChain(chain);
        c.setPrivateKey(key);
        c.setPeerVerifyMode(QSslSocket::VerifyNone);
        c.setProtocol(QSsl::SecureProtocols);
        c.setAllowedNextProtocols({});
        *config = c;
        return true;
    };
    QSslConfiguration normal;
    if (!load(certificateFile, keyFile, &normal))
        return false;
    QSslConfiguration wrong = normal;
    if (!wrongCertificateFile.isEmpty() && !load(wrongCertificateFile, wrongKeyFile, &wrong))
        return false;
    m_server->normal = normal;
    m_server->wrong = wrong;
    return true;
}

void DevServer::setWrongCertificate(bool on)
{
    m_server->useWrong.storeRelaxed(on ? 1 : 0);
}

void DevServer::setSilent(bool on)
{
    m_server->silent.storeRelaxed(on ? 1 : 0);
}

int DevServer::heldConnections() const
{
    return m_server->held.loadRelaxed();
}

// Binds to loopback only. Port 0 lets the system choose, and port() then tells which one it took.
// A client has 10 seconds to finish its handshake.
bool DevServer::listen(quint16 port)
{
    m_server->setHandshakeTimeout(10000);
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 DevServer::port() const
{
    return m_server->serverPort();
}

void DevServer::close()
{
    m_server->close();
    for (const QPointer<QTcpSocket> &raw : std::as_const(m_server->silentSockets))
        delete raw.data();
    m_server->silentSockets.clear();
    // The list is emptied before the sockets are aborted: abort() can raise disconnected, whose
    // handler then finds nothing to remove and leaves the deletion to this loop.
    const QList<DevConnection *> connections = m_connections;
    m_connections.clear();
    for (DevConnection *c : connections) {
        c->socket->abort();
        delete c;
    }
}

QString DevServer::baseUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1/").arg(port());
}

void DevServer::onNewConnection()
{
    while (m_server->hasPendingConnections()) {
        auto *socket = qobject_cast<QSslSocket *>(m_server->nextPendingConnection());
        if (!socket)
            continue;
        auto *connection = new DevConnection(socket);
        m_connections.append(connection);
        connect(socket, &QIODevice::readyRead, this, [this, connection] { onReadyRead(connection); });
        // Both signals lead to pump because it counts plain and encrypted bytes still queued, and
        // either count can fall.
        connect(socket, &QIODevice::bytesWritten, this, [this, connection] { pump(connection); });
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this, connection] { pump(connection); });
        connect(socket, &QAbstractSocket::disconnected, this, [this, connection] {
            if (m_connections.removeOne(connection))
                connection->deleteLater();
        });
        // Data that arrived before readyRead was connected raises no signal here, so it is read
        // now.
        if (socket->bytesAvailable() > 0)
            onReadyRead(connection);
    }
}

void DevServer::onReadyRead(DevConnection *connection)
{
    connection->buffer += connection->socket->readAll();
    processBuffer(connection);
}

// Takes one request from the front of the buffer. It returns until head and body are there whole,
// and the head is parsed afresh when more bytes come. Refusals leave the buffer as it is and close
// the connection.
void DevServer::processBuffer(DevConnection *connection)
{
    if (connection->busy || connection->closing)
        return;
    QByteArray &buffer = connection->buffer;
    const int headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0) {
        if (buffer.size() > MaxHeaderBytes)
            sendPlain(connection, 431, QByteArray(), true, -1);
        return;
    }
    RecordedRequest request;
    bool malformed = false;
    QList<QByteArray> lines;
    const QByteArray head = buffer.left(headerEnd);
    for (int from = 0;;) {
        const int end = head.indexOf("\r\n", from);
        const QByteArray line = head.mid(from, end < 0 ? -1 : end - from);
        if (line.contains('\r') || line.contains('\n'))
            malformed = true;
        lines.append(line);
        if (end < 0)
            break;
        from = end + 2;
    }
    const QList<QByteArray> requestLine = lines.value(0).split(' ');
    // Splitting at single blanks means a doubled blank gives four parts and is malformed. The
    // target has to start with a slash, so absolute URLs and * are refused.
    if (requestLine.size() != 3 || !isToken(requestLine.at(0)) || !requestLine.at(1).startsWith('/')
        || (requestLine.at(2) != "HTTP/1.1" && requestLine.at(2) != "HTTP/1.0"))
        malformed = true;
    qint64 contentLength = -1;
    bool chunked = false;
    for (int i = 1; i < lines.size() && !malformed; ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon <= 0 || !isToken(line.left(colon))) {
            malformed = true;
            break;
        }
        const QByteArray name = line.left(colon);
        // The value as sent: only the one blank after the colon is not part of it.
        QByteArray value = line.mid(colon + 1);
        if (value.startsWith(' '))
            value.remove(0, 1);
        request.headerLines.append(line);
        request.headers.append({name, value});
        if (name.compare("Content-Length", Qt::CaseInsensitive) == 0) {
            bool ok = false;
            const qint64 n = value.trimmed().toLongLong(&ok);
            // A repeated length is accepted only if it agrees: 5 and 5 pass, 5 and 6 do not.
            if (!ok || n < 0 || (contentLength >= 0 && contentLength != n))
                malformed = true;
            contentLength = n;
        } else if (name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0) {
            chunked = true;
        }
    }
    if (malformed) {
        sendPlain(connection, 400, "malformed request head\n", true, -1);
        return;
    }
    request.method = requestLine.at(0);
    connection->closeRequested = requestLine.at(2) == "HTTP/1.0"
                                 || request.header("Connection").toLower().contains("close");
    request.target = requestLine.at(1);
    QByteArray path = request.target.mid(1);
    // The query is cut before percent-decoding, so an encoded question mark stays in the path:
    // /a%3Fb?c=1 gives a?b.
    const int query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    request.path = QString::fromUtf8(QByteArray::fromPercentEncoding(path));
    if (chunked) {
        sendPlain(connection, 501, "chunked bodies are not accepted\n", true, -1);
        return;
    }
    if (contentLength < 0 && request.method != "GET" && request.method != "HEAD") {
        sendPlain(connection, 411, QByteArray(), true, -1);
        return;
    }
    if (contentLength > MaxBodyBytes) {
        sendPlain(connection, 413, QByteArray(), true, -1);
        return;
    }
    const qint64 length = qMax<qint64>(0, contentLength);
    // Four bytes for the blank line: a head ending at 100 with 20 body bytes needs 124 in the
    // buffer.
    const qint64 total = headerEnd + 4 + length;
    if (buffer.size() < total)
        return;
    request.body = buffer.mid(headerEnd + 4, int(length));
    // Bytes of a following request stay in the buffer for finishAnswer. `busy` is set before
    // serve, which may answer much later.
    buffer.remove(0, int(total));
    connection->busy = true;
    const int logIndex = m_log->record(request);
    serve(connection, request, logIndex);
}

// The state runs before a delay or gate, so its changes are made even when the client sees the
// answer late. A fault with a status, hang or drop skips the state unless `process` is set.
void DevServer::serve(DevConnection *connection, RecordedRequest request, int logIndex)
{
    const std::optional<Fault> scripted = m_faults->take(request.path);
    const Fault fault = scripted.value_or(Fault());
    // The end of a cut body, or of one without a length, is shown by closing, so these faults
    // override keep-alive.
    const bool closeAfter = connection->closeRequested || fault.cutBodyAt >= 0 || fault.noContentLength;
    const bool replaced = fault.status != 0 || fault.hang || fault.drop;
    DevHttpResponse response;
    if (!replaced || fault.process)
        response = m_state->handle(request, baseUrl());
    if (fault.status != 0) {
        response.status = fault.status;
        response.body = fault.body;
        response.contentType = fault.contentType;
    }
    if (fault.hang)
        return; // busy for ever: the connection answers nothing more
    // The client may leave before a delay or gate ends. The pointer turns null once the connection
    // is deleted, and the list check covers the time between disconnect and deletion.
    QPointer<DevConnection> guard(connection);
    auto finish = [this, guard, response, fault, closeAfter, logIndex] {
        if (!guard || !m_connections.contains(guard.data()))
            return;
        if (fault.drop) {
            closeConnection(guard.data());
            return;
        }
        sendResponse(guard.data(), response, fault, closeAfter, logIndex);
    };
    if (fault.gate)
        fault.gate->whenReleased(this, finish);
    else if (fault.delayMs > 0)
        QTimer::singleShot(fault.delayMs, connection, finish);
    else
        finish();
}

void DevServer::sendResponse(DevConnection *connection, const DevHttpResponse &response, const Fault &fault,
                             bool closeAfter, int logIndex)
{
    const qint64 size = response.bodySize();
    QByteArray head = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reasonPhrase(response.status)
                      + "\r\n";
    if (!response.contentType.isEmpty())
        head += "Content-Type: " + response.contentType + "\r\n";
    for (const auto &h : fault.headers)
        head += h.first + ": " + h.second + "\r\n";
    // Carries the full size even if the body is cut, so the client can tell that bytes are
    // missing. For a stream it is the scripted total.
    if (!fault.noContentLength)
        head += "Content-Length: " + QByteArray::number(fault.streamBytes >= 0 ? fault.streamBytes : size) + "\r\n";
    head += closeAfter ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
    head += "\r\n";
    if (fault.streamBytes >= 0) {
        connection->socket->write(head);
        m_log->setStatus(logIndex, response.status);
        streamBody(connection, fault);
        return;
    }
    DevOutgoing &out = connection->outgoing;
    // A plain body becomes one in-memory piece, so pump has a single form to send.
    out.pieces = response.pieces.isEmpty() ? QList<DevBodyPiece> {DevBodyPiece {response.body, QString(), size}}
                                           : response.pieces;
    out.piece = 0;
    out.pieceOffset = 0;
    out.file.close();
    out.sent = 0;
    // A cut at 100 of 500 bytes sends 100; a cut at 900 sends all 500, and holdAtEnd then stays
    // false.
    out.sendUntil = fault.cutBodyAt >= 0 ? qMin<qint64>(fault.cutBodyAt, size) : size;
    out.holdAtEnd = fault.holdCut && out.sendUntil < size;
    // Kept inside the body: byte 50 of a 10-byte body becomes byte 9. An empty body has nothing to
    // flip.
    out.flipAt = fault.flipByteAt >= 0 && size > 0 ? qMin<qint64>(fault.flipByteAt, size - 1) : -1;
    out.closeAfter = closeAfter;
    out.allowed = fault.trickleMs > 0 ? 0 : -1;
    out.active = true;
    connection->socket->write(head);
    m_log->setStatus(logIndex, fault.cutBodyAt >= 0 ? 0 : response.status);
    if (fault.trickleMs > 0) {
        auto *timer = new QTimer(connection);
        const int step = qMax(1, fault.trickleBytes);
        QElapsedTimer started;
        started.start();
        // Replaces the fixed step when above 0: at 100000 bytes per second, 250 ms after the start
        // allow 25000 body bytes in total.
        const qint64 pace = fault.paceBytesPerSecond;
        connect(timer, &QTimer::timeout, connection, [this, connection, timer, step, started, pace] {
            DevOutgoing &trickled = connection->outgoing;
            // The timer outlives the answer it was made for, so it removes itself once that has
            // ended or a later one that does not trickle is active.
            if (!trickled.active || trickled.allowed < 0) {
                timer->deleteLater();
                return;
            }
            // A paced answer keeps its rate over late ticks.
            if (pace > 0)
                trickled.allowed = started.elapsed() * pace / 1000;
            else
                trickled.allowed += step;
            pump(connection);
        });
        timer->start(fault.trickleMs);
    }
    pump(connection);
}

// Queues body bytes until about 1 MiB waits, the trickle allowance is used up or the end is
// reached. A later signal or timer tick resumes from `sent`. With no active answer it does
// nothing.
void DevServer::pump(DevConnection *connection)
{
    DevOutgoing &out = connection->outgoing;
    if (!out.active || connection->pumping)
        return;
    connection->pumping = true;
    QSslSocket *socket = connection->socket;
    while (socket->bytesToWrite() + socket->encryptedBytesToWrite() < MaxQueuedBytes) {
        if (out.sent >= out.sendUntil) {
            // Cleared first, because finishAnswer can start the next buffered request, which calls
            // pump again.
            connection->pumping = false;
            // A held answer keeps `active` and `busy` set, so the connection stays open and no
            // further request is answered on it.
            if (!out.holdAtEnd)
                finishAnswer(connection);
            return;
        }
        qint64 room = out.sendUntil - out.sent;
        if (out.allowed >= 0)
            room = qMin(room, out.allowed - out.sent);
        if (room <= 0)
            break;
        QByteArray chunk;
        if (!out.next(qMin(ChunkBytes, room), &chunk)) {
            // The promised length cannot be kept: the client sees the connection end early.
            qWarning("devserver: a stored block could not be read; closing the connection");
            out.active = false;
            out.file.close();
            connection->pumping = false;
            socket->abort();
            return;
        }
        // Turns the body position into an index of this chunk: flipAt 300 with 256 bytes sent is
        // index 44.
        if (out.flipAt >= out.sent && out.flipAt < out.sent + chunk.size())
            chunk[out.flipAt - out.sent] = char(~chunk.at(out.flipAt - out.sent));
        out.sent += chunk.size();
        socket->write(chunk);
    }
    connection->pumping = false;
}

void DevServer::finishAnswer(DevConnection *connection)
{
    DevOutgoing &out = connection->outgoing;
    out.active = false;
    out.pieces.clear();
    out.file.close();
    if (out.closeAfter) {
        closeConnection(connection);
        return;
    }
    connection->busy = false;
    // A request already in the buffer raises no further readyRead, so it has to be started from
    // here.
    if (!connection->buffer.isEmpty())
        processBuffer(connection);
}

// Sends `body` stretched to streamBytes with blanks before its last byte, made piece by piece as
// the socket drains. A body of {} with a total of 10 goes out as {, eight blanks and }. The
// connection is closed at the end, whatever the head said about keep-alive.
void DevServer::streamBody(DevConnection *connection, const Fault &fault)
{
    QSslSocket *socket = connection->socket;
    const std::shared_ptr<StreamProgress> progress = fault.progress;
    const QByteArray lead = fault.body.left(fault.body.size() - 1);
    const QByteArray last = fault.body.right(1);
    const qint64 total = fault.streamBytes;
    // Shared, because connect copies the lambda, and both that copy and the direct call below must
    // see one position.
    auto offset = std::make_shared<qint64>(0);
    const auto pump = [this, connection, socket, progress, lead, last, total, offset] {
        // Only as much waits in the socket as one piece: the rest is made when it is taken.
        while (!progress->ended && *offset < total
               && socket->state() == QAbstractSocket::ConnectedState
               && socket->bytesToWrite() + socket->encryptedBytesToWrite() < StreamPieceBytes) {
            const qint64 end = qMin(total, *offset + StreamPieceBytes);
            QByteArray piece(end - *offset, ' ');
            if (*offset < lead.size()) {
                const qint64 n = qMin<qint64>(lead.size(), end) - *offset;
                piece.replace(0, n, lead.mid(*offset, n));
            }
            if (end == total && !last.isEmpty())
                piece.back() = last.at(0);
            if (socket->write(piece) != piece.size())
                break;
            *offset = end;
            progress->sent = end;
        }
        // exchange lets just one call close the connection, and none when a disconnect has already
        // set the flag.
        if (*offset >= total && !progress->ended.exchange(true))
            closeConnection(connection);
    };
    connect(socket, &QSslSocket::encryptedBytesWritten, connection, pump);
    connect(socket, &QAbstractSocket::disconnected, connection, [progress] { progress->ended = true; });
    pump();
}

// Answers without asking the state or the fault script. Callers pass closeAfter as true because
// the refused bytes stay in the buffer, where finishAnswer would otherwise parse them again.
void DevServer::sendPlain(DevConnection *connection, int status, const QByteArray &body, bool closeAfter,
                          int logIndex)
{
    DevHttpResponse response;
    response.status = status;
    response.body = body;
    response.contentType = body.isEmpty() ? QByteArray() : QByteArray("text/plain");
    connection->busy = true;
    sendResponse(connection, response, Fault(), closeAfter, logIndex);
}

// `closing` keeps processBuffer from starting another request while the queued bytes go out. The
// connection object itself is deleted by the disconnected handler.
void DevServer::closeConnection(DevConnection *connection)
{
    connection->closing = true;
    // Pending bytes are flushed before the TLS session is shut down.
    connection->socket->disconnectFromHost();
}
