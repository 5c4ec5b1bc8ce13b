// A small HTTP CONNECT proxy for tests (see ConnectProxy.h). Runs on the thread that made it.

#include "ConnectProxy.h"

#include <QHostAddress>
#include <QTcpSocket>

namespace {

// Ends the other side once this one is gone, after what it still has to write.
void pairUp(QTcpSocket *from, QTcpSocket *to)
{
    // Making the receiving socket the context drops the connection when that socket is destroyed,
    // so the lambda cannot write to a deleted object.
    QObject::connect(from, &QIODevice::readyRead, to, [from, to] { to->write(from->readAll()); });
    QObject::connect(from, &QAbstractSocket::disconnected, to, [from, to] {
        // Bytes still buffered at the close are passed on first, and disconnectFromHost() waits
        // for pending writes before it closes.
        to->write(from->readAll());
        to->disconnectFromHost();
    });
    QObject::connect(from, &QAbstractSocket::disconnected, from, &QObject::deleteLater);
}

} // namespace

ConnectProxy::ConnectProxy()
{
    connect(&server, &QTcpServer::newConnection, this, &ConnectProxy::accept);
    // Port 0 lets the system pick a free port, which url() reads back from the server.
    server.listen(QHostAddress::LocalHost, 0);
}

QString ConnectProxy::url() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(server.serverPort());
}

void ConnectProxy::accept()
{
    // One signal can stand for several waiting connections, so the queue is emptied each time.
    while (QTcpSocket *client = server.nextPendingConnection()) {
        client->setParent(this);
        connect(client, &QIODevice::readyRead, this, [this, client] { readRequest(client); });
        connect(client, &QAbstractSocket::disconnected, client, &QObject::deleteLater);
    }
}

void ConnectProxy::readRequest(QTcpSocket *client)
{
    // The request head may arrive in pieces. What came earlier is kept in the "head" property and
    // joined with the new bytes until the blank line shows up.
    QByteArray head = client->property("head").toByteArray() + client->readAll();
    const qsizetype end = head.indexOf("\r\n\r\n");
    if (end < 0) {
        client->setProperty("head", head);
        return;
    }
    // Later bytes belong to the tunnel and must not be parsed as a request. Only connections to
    // this object are cut, so the client's deleteLater on disconnect stays in force.
    disconnect(client, &QIODevice::readyRead, this, nullptr);
    // "CONNECT a.test:443 HTTP/1.1" gives three words, the second being the target.
    const QList<QByteArray> words = head.left(head.indexOf("\r\n")).split(' ');
    if (words.size() != 3 || words[0] != "CONNECT") {
        client->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    asked.append(QString::fromLatin1(words[1]));
    // Skipping the four bytes of the blank line leaves whatever the client sent right behind its
    // request.
    open(client, words[1], head.mid(end + 4));
}

void ConnectProxy::open(QTcpSocket *client, const QByteArray &target, const QByteArray &early)
{
    bool ok = false;
    // "a.test:8443" gives 8443. "a.test:70000" exceeds 16 bits and "a.test" has no number, so both
    // leave ok false and get the 400 answer.
    const quint16 port = target.mid(target.lastIndexOf(':') + 1).toUShort(&ok);
    if (!ok) {
        client->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        client->disconnectFromHost();
        return;
    }
    auto *upstream = new QTcpSocket(this);
    connect(upstream, &QAbstractSocket::connected, client, [client, upstream, early] {
        // From here on an error must not produce a 502, because its text would land inside the
        // tunnelled bytes.
        upstream->setProperty("up", true);
        client->write("HTTP/1.1 200 Connection established\r\n\r\n");
        // Early bytes go first, ahead of those still buffered in the client socket, to keep the
        // stream in order.
        upstream->write(early);
        pairUp(client, upstream);
        pairUp(upstream, client);
        // Bytes that came in before the tunnel stood.
        if (client->bytesAvailable() > 0)
            upstream->write(client->readAll());
    });
    connect(upstream, &QAbstractSocket::errorOccurred, client, [client, upstream] {
        if (!upstream->property("up").toBool()) {
            client->write("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
            upstream->deleteLater();
        }
    });
    upstream->connectToHost(QHostAddress(QHostAddress::LocalHost), port);
}
