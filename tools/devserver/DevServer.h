// The development backup server: HTTP/1.1 over TLS on 127.0.0.1, answering the client's
// requests from DevServerState. The object and its sockets live on one thread (the server
// thread); setWrongCertificate, setSilent and heldConnections may be called from any thread.
#pragma once

#include "DevServerState.h"
#include "FaultScript.h"
#include "RequestLog.h"

#include <QAtomicInt>
#include <QHostAddress>
#include <QObject>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>

class DevSslServer;
class QSslSocket;
struct DevConnection;

class DevServer : public QObject
{
    Q_OBJECT
public:
    // The state, log and fault script are not owned and must outlive the server.
    DevServer(DevServerState *state, RequestLog *log, FaultScript *faults, QObject *parent = nullptr);
    ~DevServer() override;

    // Reads the server certificate and key (PEM); the wrong-name pair is optional.
    // Returns false with a reason when a file cannot be read.
    bool setTlsFiles(const QString &certificateFile, const QString &keyFile,
                     const QString &wrongCertificateFile, const QString &wrongKeyFile,
                     QString *error);

    // Answer new connections with the certificate whose common name lies outside the
    // service domain (true) or with the normal one.
    void setWrongCertificate(bool on);
    // Accept new TCP connections but never start TLS on them nor answer (true), or serve
    // normally. Connections already open are not affected. Any thread.
    void setSilent(bool on);
    // How many connections were accepted while silent. Any thread.
    int heldConnections() const;

public slots:
    // Listens on 127.0.0.1 at the port (0 = any free port). Server thread only.
    bool listen(quint16 port);
    quint16 port() const;
    // Stops listening and closes every connection. Server thread only.
    void close();

private:
    void onNewConnection();
    void onReadyRead(DevConnection *connection);
    void processBuffer(DevConnection *connection);
    void serve(DevConnection *connection, RecordedRequest request, int logIndex);
    void sendResponse(DevConnection *connection, const DevHttpResponse &response, const Fault &fault,
                      bool closeAfter, int logIndex);
    void streamBody(DevConnection *connection, const Fault &fault);
    void sendPlain(DevConnection *connection, int status, const QByteArray &body, bool closeAfter,
                   int logIndex);
    // Writes more of the answer being sent while little is queued on the socket; ends the
    // answer when all of it is queued.
    void pump(DevConnection *connection);
    void finishAnswer(DevConnection *connection);
    void closeConnection(DevConnection *connection);
    QString baseUrl() const;

    DevServerState *m_state;
    RequestLog *m_log;
    FaultScript *m_faults;
    DevSslServer *m_server;
    QSslConfiguration m_normal;
    QSslConfiguration m_wrong;
    QList<DevConnection *> m_connections;
};
