// bench_requestcost: cost of one server request, run by hand. Starts the development server as
// its own process and sends "heartbeat" many times three ways: through the client's request
// path, through a bare manager of its own per request, and over a bare TLS socket per request
// (the handshake alone). Prints client CPU and wall milliseconds per request. Main thread.

#include "BenchServer.h"
#include "BenchSupport.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QProcess>
#include <QSslSocket>
#include <QTextStream>
#include <QUrl>

#include <functional>

namespace {

constexpr int kSocketWaitMs = 10000;

// The client's own request: its manager, request headers, reply handling and checks.
bool clientRequest(const QUrl &)
{
    StorageCommunication communication;
    return communication.heartbeat().success;
}

// A manager of its own and nothing else: the same GET with "Connection: Close".
bool bareManagerRequest(const QUrl &url)
{
    QNetworkAccessManager net;
    net.setProxy(QNetworkProxy::NoProxy);
    QNetworkRequest request(url);
    request.setRawHeader("Connection", "Close");
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    QNetworkReply *reply = net.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    return reply->error() == QNetworkReply::NoError;
}

// One TLS connection, one handshake, the request written by hand and the reply read to the end.
bool bareSocketRequest(const QUrl &url)
{
    QSslSocket socket;
    socket.setProxy(QNetworkProxy::NoProxy);
    socket.connectToHostEncrypted(url.host(), quint16(url.port(443)));
    if (!socket.waitForEncrypted(kSocketWaitMs))
        return false;
    socket.write("GET " + url.path().toUtf8() + " HTTP/1.1\r\nHost: " + url.host().toUtf8()
                 + "\r\nConnection: close\r\n\r\n");
    QByteArray reply;
    while (socket.waitForReadyRead(kSocketWaitMs))
        reply += socket.readAll();
    reply += socket.readAll();
    return reply.startsWith("HTTP/1.1 200");
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Cost of one server request."));
    parser.addHelpOption();
    const QCommandLineOption countOption(QStringLiteral("requests"),
                                         QStringLiteral("Requests per way (default 500)."),
                                         QStringLiteral("N"), QStringLiteral("500"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("The torvaline-devserver program."),
                                          QStringLiteral("PATH"),
                                          QStringLiteral(TORVALINE_DEVSERVER_PROGRAM));
    parser.addOptions({countOption, serverOption});
    parser.process(app);
    const int count = qMax(1, parser.value(countOption).toInt());

    QTextStream out(stdout);
    QProcess server;
    if (startTrustedDevServer(&server, parser.value(serverOption), out).address.isEmpty())
        return 1;
    const QUrl url(QStringLiteral("https://") + ServiceConfig::dataServerHost()
                   + QStringLiteral("/heartbeat"));

    struct Way
    {
        const char *name;
        std::function<bool(const QUrl &)> send;
    };
    const Way ways[] = {{"client request", clientRequest},
                        {"bare manager per request", bareManagerRequest},
                        {"bare TLS socket per request", bareSocketRequest}};
    out << "way                            requests  failed  CPU ms/req  wall ms/req\n";
    int status = 0;
    for (const Way &way : ways) {
        way.send(url); // the first one pays for loading the TLS library
        int failed = 0;
        const double cpuBefore = processCpuSeconds();
        QElapsedTimer wall;
        wall.start();
        for (int i = 0; i < count; ++i)
            failed += way.send(url) ? 0 : 1;
        const double wallMs = double(wall.nsecsElapsed()) / 1e6;
        const double cpuMs = (processCpuSeconds() - cpuBefore) * 1000.0;
        out << QString::fromLatin1(way.name).leftJustified(31) << QString::number(count).rightJustified(8)
            << QString::number(failed).rightJustified(8)
            << QString::number(cpuMs / count, 'f', 2).rightJustified(12)
            << QString::number(wallMs / count, 'f', 2).rightJustified(13) << '\n';
        out.flush();
        if (failed > 0)
            status = 1;
    }
    server.kill();
    server.waitForFinished();
    return status;
}
