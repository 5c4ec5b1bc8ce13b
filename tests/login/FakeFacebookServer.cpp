// The fake OAuth dialog, redirect page and Graph "me" record over HTTPS on loopback.

#include "FakeFacebookServer.h"

#include "DevServerFixture.h"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QUrl>
#include <QUrlQuery>

namespace {

// The extra headers are spliced in directly before "Connection", so each one must bring its own
// line ending. The length is taken from the body, and each reply announces that the connection
// closes.
QByteArray response(const QByteArray &status, const QByteArray &type, const QByteArray &body,
                    const QByteArray &extraHeaders = QByteArray())
{
    return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: "
           + QByteArray::number(body.size()) + "\r\n" + extraHeaders + "Connection: close\r\n\r\n" + body;
}

} // namespace

FakeFacebookServer::FakeFacebookServer()
{
    QFile cert(DevServerFixture::certificateFile());
    QFile key(QStringLiteral(TORVALINE_DEVSERVER_KEY_FILE));
    // If either file can't be opened, tls keeps its default state. start() doesn't report that, as
    // it looks at listening alone.
    if (cert.open(QIODevice::ReadOnly) && key.open(QIODevice::ReadOnly)) {
        tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificate(QSslCertificate(cert.readAll(), QSsl::Pem));
        // The key is read as an elliptic curve key; a PEM file with an RSA key would give a null
        // key here.
        tls.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
    }
}

// Port 0 lets the system pick a free port, so the address methods below are of use after start()
// and not before.
bool FakeFacebookServer::start() { return listen(QHostAddress::LocalHost, 0); }

QString FakeFacebookServer::siteHome() const
{
    // Ends in a slash, like graph(), because page names are appended directly. facebookWeb() has
    // none, as the paths put after it start with one.
    return QStringLiteral("https://127.0.0.1:%1/site/").arg(serverPort());
}
QString FakeFacebookServer::facebookWeb() const { return QStringLiteral("https://127.0.0.1:%1").arg(serverPort()); }
QString FakeFacebookServer::graph() const { return QStringLiteral("https://localhost:%1/").arg(serverPort()); }

// Takes the raw descriptor, so the TLS socket is made here and doesn't pass through
// nextPendingConnection(). It deletes itself on disconnecting; the server as parent covers those
// still open at the end.
void FakeFacebookServer::incomingConnection(qintptr handle)
{
    auto *socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // The certificate and key must be set before startServerEncryption(), which begins the
    // handshake with them.
    socket->setSslConfiguration(tls);
    connect(socket, &QSslSocket::readyRead, this, [this, socket] { readRequest(socket); });
    connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
    socket->startServerEncryption();
}

void FakeFacebookServer::readRequest(QSslSocket *socket)
{
    // A request may arrive in several pieces, so what has come so far is kept on the socket as a
    // property until the blank line that ends the headers. The "answered" property stops later
    // data from causing a second reply.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    if (!buffer.contains("\r\n\r\n") || socket->property("answered").toBool())
        return;
    socket->setProperty("answered", true);
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    // "GET /me?x=1 HTTP/1.1" gives "/me?x=1". value() returns an empty target for a malformed
    // line, which then gets the 404 answer.
    answer(socket, requestLine.value(1));
}

void FakeFacebookServer::answer(QSslSocket *socket, const QByteArray &target)
{
    // Recorded before the target is examined, so requests answered with 400 or 404 are in the list
    // too.
    targets.append(target);
    const QUrl url(QString::fromLatin1(target));
    const QUrlQuery query(url);
    QByteArray reply;
    // Must come before the general dialog branch, which would otherwise answer ShowPage with a
    // redirect.
    if (url.path() == QLatin1String("/dialog/oauth") && dialogAnswer == ShowPage) {
        reply = response("200 OK", "text/html",
                         "<html><head><title>Log in</title></head><body style=\"font-family:sans-serif\">"
                         "<h2 style=\"background:#3b5998;color:white;padding:8px\">facebook (test stand-in)</h2>"
                         "<p>Log in to use your Facebook account with <b>Torvaline</b>.</p>"
                         "<form><p>Email: <input name=\"email\"></p><p>Password: <input type=\"password\"></p>"
                         "<p><button>Log in</button></p></form></body></html>");
    } else if (url.path() == QLatin1String("/dialog/oauth")) {
        // Fully decoded because it goes into the Location header as an address, no longer as a
        // parameter.
        const QByteArray redirect = query.queryItemValue(QStringLiteral("redirect_uri"), QUrl::FullyDecoded).toLatin1();
        // The token travels in the fragment, which a browser keeps to itself, so it doesn't show
        // up in targets when the redirect page is fetched. A refusal comes in the query and does.
        const QByteArray location = dialogAnswer == GrantToken
            ? redirect + "#access_token=" + token + "&expires_in=5183"
            : redirect + "?error_reason=user_denied&error=access_denied&error_description=Permissions+error#_=_";
        reply = response("302 Found", "text/html", QByteArray(), "Location: " + location + "\r\n");
    } else if (url.path() == QLatin1String("/site/facebook-desktop.html")) {
        reply = response("200 OK", "text/html", "<html><body><p>Success</p></body></html>");
    } else if (url.path() == QLatin1String("/me")
               && query.queryItemValue(QStringLiteral("access_token")).toLatin1() == token) {
        reply = response("200 OK", "application/json", userRecord);
    } else if (url.path() == QLatin1String("/me")) {
        reply = response("400 Bad Request", "application/json", "{\"error\":\"bad token\"}");
    } else {
        reply = response("404 Not Found", "text/html", "<html><body>Not here</body></html>");
    }
    socket->write(reply);
    // Closes after the written reply has been sent, so nothing is cut off.
    socket->disconnectFromHost();
}
