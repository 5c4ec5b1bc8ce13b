// How the client connects: the program's TLS set-up against servers it must refuse (a
// certificate for another host, from an issuer it does not trust, expired, self-signed, servers
// that speak only TLS 1.0 or 1.1), and through the proxy the process's environment names.
// Each over a real handshake with a loopback server; the certificates are made at start.

#include "ConnectProxy.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QSignalSpy>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

// The refusal and proxy tests start a ReplyServer on a loopback port, point ServiceConfig at it,
// send a heartbeat through StorageCommunication and compare the result with the bytes the server
// got to read. The certificates come from openssl commands run once in initTestCase(), in a
// temporary directory that the whole run shares. init() installs the override and the TLS
// configuration before each row and cleanup() takes them back. The received bytes sit in a static
// member, so a test clears them before it sends.
const char kDomain[] = "torvaline.test";

// Answers every request with an empty JSON object and closes the connection.
class ReplyServer : public QSslServer
{
public:
    // Returns false when a file cannot be opened or the port cannot be bound. The certificate, key
    // and protocol are set before listening, so that the first connection already meets them.
    bool start(const QString &certificate, const QString &key, QSsl::SslProtocol protocol)
    {
        QFile certFile(certificate);
        QFile keyFile(key);
        if (!certFile.open(QIODevice::ReadOnly) || !keyFile.open(QIODevice::ReadOnly))
            return false;
        QSslConfiguration config = QSslConfiguration::defaultConfiguration();
        config.setLocalCertificateChain(QSslCertificate::fromData(certFile.readAll(), QSsl::Pem));
        // QSslKey has to be told the algorithm and does not detect it. It must match the
        // prime256v1 keys that makeServerCertificate() generates.
        config.setPrivateKey(QSslKey(keyFile.readAll(), QSsl::Ec, QSsl::Pem));
        config.setPeerVerifyMode(QSslSocket::VerifyNone);
        config.setProtocol(protocol);
        // Old protocol versions are turned off at OpenSSL's default security level.
        config.setBackendConfigurationOption("CipherString", QByteArray("DEFAULT:@SECLEVEL=0"));
        setSslConfiguration(config);
        // One signal may stand for several queued connections, so the loop takes them until the
        // queue is empty.
        connect(this, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                connect(socket, &QIODevice::readyRead, socket, [socket] {
                    // The request can arrive in pieces, so the bytes are gathered until the blank
                    // line that ends the headers. A heartbeat is a GET without a body, so nothing
                    // more is to come after it.
                    request += socket->readAll();
                    if (request.contains("\r\n\r\n")) {
                        socket->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
                        // Qt sends what is still buffered before it closes, so the two body bytes
                        // announced by Content-Length are not cut off.
                        socket->disconnectFromHost();
                    }
                });
                connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
        // Port 0 lets the system pick a free port, which address() and the tests then read from
        // serverPort().
        return listen(QHostAddress::LocalHost, 0);
    }

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(serverPort()); }

    // Shared by all instances and kept after a server is gone. Without a clear() before sending, a
    // test would find the bytes of an earlier row and take a refused server for one that was
    // reached.
    static QByteArray request;
};

QByteArray ReplyServer::request;

} // namespace

class TestServerConnection : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void refused_data();
    void refused();
    void oldProtocolSpokenByServer_data();
    void oldProtocolSpokenByServer();
    void trustedSetKept();
    void proxyFromEnvironment_data();
    void proxyFromEnvironment();

private:
    bool openssl(const QStringList &arguments);
    QString file(const QString &name) const { return tls.filePath(name); }
    void makeServerCertificate(const QString &name, const QString &commonName,
                               const QString &altNames, const QStringList &signing);

    // Holds the keys, certificates and openssl's own files for the whole run. It is removed
    // together with the test object.
    QTemporaryDir tls;
    std::unique_ptr<TestEnvironment> env;
};

// Runs one openssl command in the shared directory, which is why the callers can pass bare file
// names. It blocks for up to a minute and gives false on a timeout, a non-zero exit code or a
// program that does not start, with openssl's error text in the log.
bool TestServerConnection::openssl(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(tls.path());
    process.start(QStringLiteral(TORVALINE_OPENSSL_PROGRAM), arguments);
    if (!process.waitForFinished(60000) || process.exitCode() != 0) {
        qWarning() << "openssl" << arguments << process.readAllStandardError();
        return false;
    }
    return true;
}

// Works in two steps: the first writes a new key and a signing request, the second runs the
// caller's signing command on that request. The command alone decides the issuer and the period,
// so certificates can differ in one property and be equal in the others.
void TestServerConnection::makeServerCertificate(const QString &name, const QString &commonName,
                                                   const QString &altNames,
                                                   const QStringList &signing)
{
    QFile ext(file(name + QStringLiteral(".ext")));
    QVERIFY(ext.open(QIODevice::WriteOnly));
    // The host names are put in this file because neither signing command takes them from the
    // request: "x509 -req" drops requested extensions by default, and the "ca" configuration sets
    // copy_extensions to none.
    ext.write("basicConstraints = critical, CA:FALSE\n"
              "keyUsage = critical, digitalSignature, keyEncipherment\n"
              "extendedKeyUsage = serverAuth\nsubjectAltName = "
              + altNames.toLatin1() + "\n");
    // Closing flushes the text to disk before openssl, a separate process, reads it.
    ext.close();
    QVERIFY(openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                     "-subj", "/O=Torvaline Test/CN=" + commonName, "-keyout", name + ".key",
                     "-out", name + ".csr"}));
    // Both "x509 -req" and "ca" understand these options, so one tail serves either kind of
    // signing command.
    QVERIFY(openssl(signing + QStringList{"-in", name + ".csr", "-out", name + ".pem", "-extfile",
                                          name + ".ext"}));
}

void TestServerConnection::initTestCase()
{
    QVERIFY(tls.isValid());
    const QStringList ecKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    // The two authorities are made alike. What sets them apart is that ServiceConfig is given
    // trusted-ca.pem and not the other.
    for (const QString &ca : {QStringLiteral("trusted-ca"), QStringLiteral("other-ca")}) {
        QVERIFY(openssl(QStringList{"req", "-x509"} + ecKey
                        + QStringList{"-days", "30", "-subj", "/O=Torvaline Test/CN=" + ca,
                                      "-keyout", ca + ".key", "-out", ca + ".pem", "-addext",
                                      "basicConstraints=critical,CA:TRUE", "-addext",
                                      "keyUsage=critical,keyCertSign,cRLSign"}));
    }
    // The serial number is given on the command line, so openssl needs no serial file beside the
    // CA.
    const QStringList byTrusted = {"x509", "-req", "-days", "30", "-CA", "trusted-ca.pem",
                                   "-CAkey", "trusted-ca.key", "-set_serial", "10"};
    const QString name = QStringLiteral("dev.") + QLatin1String(kDomain);
    const QString loopback = QStringLiteral("IP:127.0.0.1, DNS:localhost, DNS:")
                             + QHostInfo::localHostName();
    makeServerCertificate("good", name, loopback, byTrusted);
    makeServerCertificate("other-host", name, "DNS:elsewhere.example", byTrusted);
    makeServerCertificate("other-issuer", name, loopback,
                          {"x509", "-req", "-days", "30", "-CA", "other-ca.pem", "-CAkey",
                           "other-ca.key", "-set_serial", "11"});
    // The key named here is the one that the first step of makeServerCertificate() has just
    // written, so the certificate is signed by itself.
    makeServerCertificate("self-signed", name, loopback,
                          {"x509", "-req", "-days", "30", "-key", "self-signed.key"});

    // Expired: signed by the trusted CA for a period that has ended.
    QFile config(file("ca.cnf"));
    QVERIFY(config.open(QIODevice::WriteOnly));
    // "openssl ca" takes explicit start and end dates, but wants a configuration, an index and a
    // serial file. The relative names resolve because openssl() runs in the same directory.
    config.write("[ca]\ndefault_ca = test\n[test]\ndatabase = index.txt\nnew_certs_dir = .\n"
                 "serial = serial.txt\ndefault_md = sha256\npolicy = any\ncopy_extensions = none\n"
                 "[any]\ncommonName = supplied\norganizationName = optional\n");
    config.close();
    // Opening the temporary for writing creates an empty file, which openssl reads as an index
    // with nothing issued yet.
    QFile(file("index.txt")).open(QIODevice::WriteOnly);
    QFile serial(file("serial.txt"));
    QVERIFY(serial.open(QIODevice::WriteOnly));
    serial.write("20\n");
    serial.close();
    // "-batch" keeps openssl from asking for confirmation, which would hang until the timeout. The
    // period lasts one month and lies in the past.
    makeServerCertificate("expired", name, loopback,
                          {"ca", "-batch", "-config", "ca.cnf", "-cert", "trusted-ca.pem",
                           "-keyfile", "trusted-ca.key", "-startdate", "20200101000000Z",
                           "-enddate", "20200201000000Z", "-notext"});
}

void TestServerConnection::init()
{
    env = std::make_unique<TestEnvironment>();
    // The override names the extra CA, so it has to be set before the configuration that includes
    // it is installed.
    ServiceConfig::setOverride(QString(), QLatin1String(kDomain), file("trusted-ca.pem"));
    ServiceConfig::installSslConfiguration();
}

void TestServerConnection::cleanup()
{
    // Repeated here because a failed check leaves proxyFromEnvironment() before its last line, and
    // the short timeout would then last into later tests.
    StorageCommunication::setStallTimeoutForTesting(0);
    env.reset();
    ServiceConfig::resetToBuiltIn();
    ServiceConfig::installSslConfiguration();
}

void TestServerConnection::refused_data()
{
    QTest::addColumn<QString>("certificate");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("accepted");
    // The accepted rows show that server, certificate and client work together, so a refusal
    // further down is not just a broken set-up.
    QTest::newRow("trusted") << "good" << int(QSsl::TlsV1_2OrLater) << true;
    QTest::newRow("trusted, TLS 1.3") << "good" << int(QSsl::TlsV1_3) << true;
    QTest::newRow("name of another host") << "other-host" << int(QSsl::TlsV1_2OrLater) << false;
    QTest::newRow("issuer not trusted") << "other-issuer" << int(QSsl::TlsV1_2OrLater) << false;
    QTest::newRow("expired") << "expired" << int(QSsl::TlsV1_2OrLater) << false;
    QTest::newRow("self-signed") << "self-signed" << int(QSsl::TlsV1_2OrLater) << false;
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QTest::newRow("TLS 1.0 only") << "good" << int(QSsl::TlsV1_0) << false;
    QTest::newRow("TLS 1.1 only") << "good" << int(QSsl::TlsV1_1) << false;
    QT_WARNING_POP
}

void TestServerConnection::refused()
{
    QFETCH(QString, certificate);
    QFETCH(int, protocol);
    QFETCH(bool, accepted);
    ReplyServer server;
    QVERIFY(server.start(file(certificate + ".pem"), file(certificate + ".key"),
                         QSsl::SslProtocol(protocol)));
    // init() could not give the address, as the port is known only once the server listens.
    ServiceConfig::setOverride(server.address(), QLatin1String(kDomain), file("trusted-ca.pem"));
    ReplyServer::request.clear();

    StorageCommunication comm;
    const RequestResult result = comm.heartbeat();
    QCOMPARE(result.success, accepted);
    // A refused handshake brings no HTTP status, and the client reports 499 in its place.
    QCOMPARE(result.status, accepted ? 200 : 499);
    QCOMPARE(env->logged(" Network error:", QtWarningMsg), !accepted);
    // Nothing of the request reaches a server that was refused.
    QCOMPARE(ReplyServer::request.isEmpty(), !accepted);
}

void TestServerConnection::oldProtocolSpokenByServer_data()
{
    QTest::addColumn<int>("protocol");
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    QTest::newRow("TLS 1.0") << int(QSsl::TlsV1_0);
    QTest::newRow("TLS 1.1") << int(QSsl::TlsV1_1);
    QT_WARNING_POP
}

// The old-protocol servers above do speak their protocol: a client that allows it gets through.
void TestServerConnection::oldProtocolSpokenByServer()
{
    QFETCH(int, protocol);
    ReplyServer server;
    QVERIFY(server.start(file("good.pem"), file("good.key"), QSsl::SslProtocol(protocol)));
    QSslSocket client;
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setProtocol(QSsl::SslProtocol(protocol));
    config.setPeerVerifyMode(QSslSocket::VerifyNone);
    // Both ends need the lower security level. With the default one the client would not offer the
    // old version, and the test would fail for a reason that is not the server's.
    config.setBackendConfigurationOption("CipherString", QByteArray("DEFAULT:@SECLEVEL=0"));
    client.setSslConfiguration(config);
    // The spy is attached before connecting, so the signal cannot be missed.
    QSignalSpy encrypted(&client, &QSslSocket::encrypted);
    client.connectToHostEncrypted(QStringLiteral("127.0.0.1"), server.serverPort());
    QVERIFY(encrypted.wait(20000));
}

// The trusted set: the system store, the bundled and the extra CA, whichever way Qt is given it.
void TestServerConnection::trustedSetKept()
{
    const QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    const QList<QSslCertificate> listed = config.caCertificates();
    QFile bundled(QStringLiteral(":verisign-ca"));
    QVERIFY(bundled.open(QIODevice::ReadOnly));
    const QList<QSslCertificate> own = QSslCertificate::fromData(bundled.readAll(), QSsl::Pem)
                                       + QSslCertificate::fromPath(file("trusted-ca.pem"));
    // trusted-ca.pem holds one certificate, so the bundled resource has to give three. The count
    // also keeps the loop below from passing on a list that failed to load.
    QCOMPARE(own.size(), 4);
    for (const QSslCertificate &certificate : own)
        QVERIFY(listed.contains(certificate));
    // Either every system certificate is listed, or sockets look them up on demand (setting
    // the list clears that, and the flag takes part in the comparison).
    QSslConfiguration relisted = config;
    relisted.setCaCertificates(listed);
    // Equal means that setting the list changed nothing, so lookup on demand was already off and
    // the list itself has to hold the system's certificates.
    if (relisted == config) {
        for (const QSslCertificate &certificate : QSslConfiguration::systemCaCertificates())
            QVERIFY(listed.contains(certificate));
    }
    QCOMPARE(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    QCOMPARE(config.protocol(), QSsl::SecureProtocols);
}

namespace {

// On Unix the two spellings are separate variables. One left set could send a test's request
// through the machine's real proxy.
const char *const kProxyVariables[] = {"https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY",
                                       "all_proxy",   "ALL_PROXY",   "no_proxy",   "NO_PROXY"};

// Clears the proxy variables for a test and puts the process's own back afterwards.
class ProxyEnvironment
{
public:
    ProxyEnvironment()
    {
        for (const char *name : kProxyVariables) {
            // qgetenv() gives an empty value for an unset variable too, so this check keeps
            // "unset" and "set but empty" apart for the destructor.
            if (qEnvironmentVariableIsSet(name))
                saved.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    ~ProxyEnvironment()
    {
        // Variables that the test itself set are not in the saved list, so everything is cleared
        // first and then the saved values are put back.
        for (const char *name : kProxyVariables)
            qunsetenv(name);
        for (const auto &variable : std::as_const(saved))
            qputenv(variable.first, variable.second);
    }

private:
    QList<QPair<const char *, QByteArray>> saved;
};

} // namespace

void TestServerConnection::proxyFromEnvironment_data()
{
    QTest::addColumn<QString>("variable");
    QTest::addColumn<QString>("noProxy"); // "<host>" stands for the server's host name
    QTest::addColumn<bool>("proxied");
    QTest::newRow("https_proxy") << "https_proxy" << QString() << true;
    QTest::newRow("http_proxy, as Qt falls back to it") << "http_proxy" << QString() << true;
    QTest::newRow("no_proxy names another host") << "https_proxy" << "elsewhere.example" << true;
    QTest::newRow("no_proxy names the server") << "https_proxy" << "<host>" << false;
    QTest::newRow("no_proxy names it among others")
        << "https_proxy" << "elsewhere.example, <host>" << false;
    QTest::newRow("no proxy set") << QString() << QString() << false;
}

// Requests take the proxy that the process's environment names, as Qt chooses it, looked up
// once. Qt never proxies a loopback address or "localhost", so the server is addressed by this
// machine's own name, where that names 127.0.0.1.
void TestServerConnection::proxyFromEnvironment()
{
    QFETCH(QString, variable);
    QFETCH(QString, noProxy);
    QFETCH(bool, proxied);
    const QString host = QHostInfo::localHostName();
    const QHostInfo resolved = QHostInfo::fromName(host);
    if (resolved.addresses().isEmpty())
        QSKIP("This machine's name does not resolve");
    for (const QHostAddress &address : resolved.addresses()) {
        if (address != QHostAddress(QHostAddress::LocalHost))
            QSKIP("This machine's name is not 127.0.0.1");
    }
    ReplyServer server;
    QVERIFY(server.start(file("good.pem"), file("good.key"), QSsl::TlsV1_2OrLater));
    // A new port each time, so the proxy is looked up afresh.
    const QString address = host + QStringLiteral(":%1").arg(server.serverPort());
    ServiceConfig::setOverride(address, QLatin1String(kDomain), file("trusted-ca.pem"));
    ConnectProxy proxy;
    QVERIFY(proxy.isListening());
    // Being a local object, it restores the variables on each way out of the test, a failed check
    // included. It has to come before the qputenv() calls below, as its constructor clears what
    // they set.
    const ProxyEnvironment environment;
    if (!variable.isEmpty())
        qputenv(variable.toLatin1(), proxy.url().toLatin1());
    if (!noProxy.isEmpty())
        qputenv("no_proxy", QString(noProxy).replace(QStringLiteral("<host>"), host).toLatin1());
    // A proxy that failed to answer would otherwise hold the request for two minutes.
    StorageCommunication::setStallTimeoutForTesting(10000);

    // The first pass finds the proxy in the environment, which is then emptied. The second uses a
    // new StorageCommunication and has to take the same route, so the choice must outlive the
    // object that made it.
    for (int sent = 1; sent <= 2; ++sent) {
        ReplyServer::request.clear();
        StorageCommunication comm;
        const RequestResult result = comm.heartbeat();
        QVERIFY(result.success);
        QVERIFY(ReplyServer::request.startsWith("GET /heartbeat "));
        // The proxy's list grows over the passes: one entry for this address after the first
        // request, two after the second, and none when the server is reached directly.
        QCOMPARE(proxy.tunnels(), proxied ? QStringList(sent, address) : QStringList());
        // Looked up once: a later change of the environment does not reach the requests.
        for (const char *name : kProxyVariables)
            qunsetenv(name);
    }
    StorageCommunication::setStallTimeoutForTesting(0);
}

TORVALINE_TEST_MAIN(TestServerConnection)

#include "tst_serverconnection.moc"
