// A small HTTP CONNECT proxy for tests, on a free loopback port: it records each tunnel it is
// asked for and carries the bytes to 127.0.0.1 at the asked port, never elsewhere. Runs on the
// thread that made it (the client's waits there serve it).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTcpServer>

class QTcpSocket;

class ConnectProxy : public QObject
{
public:
    ConnectProxy();

    bool isListening() const { return server.isListening(); }
    // "http://127.0.0.1:<port>", as https_proxy names it.
    QString url() const;
    // The "host:port" of every CONNECT asked for, in arrival order.
    QStringList tunnels() const { return asked; }

private:
    void accept();
    void readRequest(QTcpSocket *client);
    void open(QTcpSocket *client, const QByteArray &target, const QByteArray &early);

    QTcpServer server;
    QStringList asked;
};
