// A stand-in for Facebook's OAuth dialog and Graph service and for the web site's redirect page:
// HTTPS on 127.0.0.1 with the development server's certificate. Lives on the test's thread.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslConfiguration>
#include <QString>
#include <QTcpServer>

class QSslSocket;

class FakeFacebookServer : public QTcpServer
{
    Q_OBJECT

public:
    enum DialogAnswer { GrantToken, Refuse, ShowPage };

    FakeFacebookServer();
    bool start();
    quint16 serverPort() const { return serverAddress().isNull() ? 0 : QTcpServer::serverPort(); }

    // Addresses for the service configuration: the web site home, Facebook's web address and
    // the Graph address (on "localhost", a host of its own for the same server).
    QString siteHome() const;
    QString facebookWeb() const;
    QString graph() const;

    DialogAnswer dialogAnswer = GrantToken;
    QByteArray token = "EAAfakeToken_123";
    QByteArray userRecord = "{\"id\":\"100004513876542\",\"first_name\":\"Ann\",\"email\":\"ann.fb@example.com\"}";
    // Request targets in arrival order ("/dialog/oauth?...", "/me?...").
    QList<QByteArray> targets;

protected:
    void incomingConnection(qintptr handle) override;

private:
    void readRequest(QSslSocket *socket);
    void answer(QSslSocket *socket, const QByteArray &target);

    QSslConfiguration tls;
};
