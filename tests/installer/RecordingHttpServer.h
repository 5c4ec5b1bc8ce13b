// A plain-HTTP server on 127.0.0.1 for tests: records each request's line and headers and
// answers 200 with an empty body, at once or when released. Runs on the test's thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QTcpServer>
#include <QTcpSocket>

// Accepts connections on the loopback address, records the head of each request and sends a fixed
// reply. Bytes are gathered per socket until the blank line that ends the headers; then the hit is
// stored, and the socket is either answered or put on a waiting list until release() is called. It
// all runs in socket signals without a thread of its own, so the test must keep its event loop
// turning for requests to arrive.
struct RecordedHit
{
    QByteArray method;
    QByteArray target; // path and query as sent
    QMap<QByteArray, QByteArray> headers; // names in lower case
};

class RecordingHttpServer : public QObject
{
public:
    RecordingHttpServer()
    {
        // Port 0 lets the system choose a free port; host() gives the one it chose.
        m_server.listen(QHostAddress::LocalHost, 0);
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { readFrom(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

    QString host() const { return QStringLiteral("127.0.0.1:%1").arg(m_server.serverPort()); }
    const QList<RecordedHit> &hits() const { return m_hits; }
    QList<QByteArray> targets() const
    {
        QList<QByteArray> result;
        for (const RecordedHit &hit : m_hits)
            result.append(hit.target);
        return result;
    }
    int answered() const { return m_answered; }

    // Requests from the given index on (0 = the first) wait for release() before they are answered.
    void holdFrom(int index) { m_holdFrom = index; }
    void release()
    {
        m_holdFrom = -1;
        const QList<QTcpSocket *> waiting = m_waiting;
        m_waiting.clear();
        for (QTcpSocket *socket : waiting)
            answer(socket);
    }
    int waiting() const { return m_waiting.size(); }

private:
    void readFrom(QTcpSocket *socket)
    {
        // A request may arrive in several pieces, so the bytes stay here until the end of the
        // headers has been seen.
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        buffer.clear();
        RecordedHit hit;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        hit.method = requestLine.value(0);
        hit.target = requestLine.value(1);
        for (int i = 1; i < lines.size(); ++i) {
            const int colon = lines.at(i).indexOf(':');
            if (colon > 0)
                hit.headers.insert(lines.at(i).left(colon).trimmed().toLower(), lines.at(i).mid(colon + 1).trimmed());
        }
        m_hits.append(hit);
        // The list already contains this request, so its index is size - 1. With holdFrom(1) the
        // first request makes the size 1 and is answered; the second makes it 2 and waits.
        if (m_holdFrom >= 0 && m_hits.size() > m_holdFrom)
            m_waiting.append(socket);
        else
            answer(socket);
    }

    void answer(QTcpSocket *socket)
    {
        socket->write("HTTP/1.1 200 OK\r\nContent-Type: image/gif\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        // Qt sends what is still waiting to be written before it closes the connection.
        socket->disconnectFromHost();
        ++m_answered;
    }

    QTcpServer m_server;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QList<RecordedHit> m_hits;
    QList<QTcpSocket *> m_waiting;
    int m_holdFrom = -1;
    int m_answered = 0;
};
