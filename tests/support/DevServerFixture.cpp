// Test fixture running the development backup server on its own thread; the fixture's
// methods may be called from any thread.

#include "DevServerFixture.h"

#include "DevServer.h"
#include "ServiceConfig.h"

#include <QMetaObject>
#include <QTest>
#include <QThread>

// Runs a DevServer on a thread of its own, sharing one state, one request log and one fault script
// with it by raw pointer. Listening, reading the port and closing are run on the server's thread
// through blocking calls, while the other methods go straight to the shared objects or the server
// from the caller's thread. The port is stored only after listening succeeds, and isRunning()
// depends on it. ServiceConfig points at this server from then until the destructor resets it.
DevServerFixture::DevServerFixture(const QString &stateDir)
    : m_state(std::make_unique<DevServerState>(stateDir)),
      m_log(std::make_unique<RequestLog>()),
      m_faults(std::make_unique<FaultScript>())
{
    m_server = new DevServer(m_state.get(), m_log.get(), m_faults.get());
    QString error;
    // The files are loaded before the thread exists, so a plain call is enough. On failure the
    // server is deleted and the pointer cleared, which the null checks in later methods rely on.
    if (!m_server->setTlsFiles(certificateFile(), QStringLiteral(TORVALINE_DEVSERVER_KEY_FILE),
                               wrongCertificateFile(), QStringLiteral(TORVALINE_DEVSERVER_WRONG_KEY_FILE),
                               &error)) {
        qWarning("DevServerFixture: %s", qPrintable(error));
        delete m_server;
        m_server = nullptr;
        return;
    }
    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("devserver"));
    // The server has no parent, which moveToThread() requires. After the move its sockets belong
    // to the new thread.
    m_server->moveToThread(m_thread);
    m_thread->start();
    bool listening = false;
    // The caller sleeps until the server's event loop has run the call, so the result is ready on
    // the next line. Making this call from the server's own thread would deadlock. Port 0 asks the
    // system for a free port.
    QMetaObject::invokeMethod(
        m_server, [this] { return m_server->listen(0); }, Qt::BlockingQueuedConnection, &listening);
    // The thread keeps running in this case, and the destructor stops it. ServiceConfig is left
    // without the override.
    if (!listening) {
        qWarning("DevServerFixture: the server could not listen on 127.0.0.1");
        return;
    }
    QMetaObject::invokeMethod(
        m_server, [this] { return m_server->port(); }, Qt::BlockingQueuedConnection, &m_port);
    // This has to follow the port query, since address() is built from m_port.
    ServiceConfig::setOverride(address(), QString::fromLatin1(Domain), caFile());
    ServiceConfig::installSslConfiguration();
}

DevServerFixture::~DevServerFixture()
{
    if (m_thread) {
        // Closing must come before quit(): once the event loop has ended, a blocking call would
        // never be answered.
        QMetaObject::invokeMethod(m_server, [this] { m_server->close(); }, Qt::BlockingQueuedConnection);
        m_thread->quit();
        m_thread->wait();
        // After wait() no server code can still be running on the other thread. The state, log and
        // faults are members, so they outlive the server that points to them.
        delete m_server;
        delete m_thread;
    } else {
        delete m_server;
    }
    ServiceConfig::resetToBuiltIn();
}

bool DevServerFixture::isRunning() const { return m_port != 0; }
quint16 DevServerFixture::port() const { return m_port; }
QString DevServerFixture::address() const { return QStringLiteral("127.0.0.1:%1").arg(m_port); }
QString DevServerFixture::baseUrl() const { return QStringLiteral("https://127.0.0.1:%1/").arg(m_port); }
QString DevServerFixture::serviceDomain() { return QString::fromLatin1(Domain); }
QString DevServerFixture::caFile() { return QStringLiteral(TORVALINE_DEVSERVER_CA_FILE); }
QString DevServerFixture::certificateFile() { return QStringLiteral(TORVALINE_DEVSERVER_CERT_FILE); }
QString DevServerFixture::wrongCertificateFile() { return QStringLiteral(TORVALINE_DEVSERVER_WRONG_CERT_FILE); }

QList<RecordedRequest> DevServerFixture::requests() const { return m_log->all(); }
QList<RecordedRequest> DevServerFixture::requests(const QString &path) const { return m_log->forPath(path); }
RecordedRequest DevServerFixture::lastRequest(const QString &path) const { return m_log->last(path); }

int DevServerFixture::requestCount(const QString &path) const
{
    // An empty path counts the requests to all paths together.
    return path.isEmpty() ? m_log->count() : m_log->count(path);
}

bool DevServerFixture::waitForRequests(int count, const QString &path, int timeoutMs) const
{
    // qWaitFor() keeps processing the calling thread's events, so client code living on that
    // thread can go on sending. The count is a minimum: three requests satisfy a wait for two.
    return QTest::qWaitFor([&] { return requestCount(path) >= count; }, timeoutMs);
}

bool DevServerFixture::blockUntilRequests(int count, const QString &path, QDeadlineTimer deadline) const
{
    // The wait is left to the log instead of polling here. One deadline can span several calls in
    // a row, whereas timeoutMs above starts afresh with each call.
    return m_log->waitFor(count, path, deadline);
}

void DevServerFixture::clearRequests() { m_log->clear(); }
void DevServerFixture::addFault(const QString &path, const Fault &fault) { m_faults->add(path, fault); }
void DevServerFixture::setFault(const QString &path, const Fault &fault) { m_faults->set(path, fault); }
void DevServerFixture::clearFaults() { m_faults->clearAll(); }

// The setter runs on the caller's thread and is not queued to the server's, so it must stay
// callable while the server is working. Without a server the call does nothing.
void DevServerFixture::useWrongCertificate(bool on)
{
    if (m_server)
        m_server->setWrongCertificate(on);
}

void DevServerFixture::stopAnswering(bool on)
{
    if (m_server)
        m_server->setSilent(on);
}

int DevServerFixture::heldConnections() const
{
    return m_server ? m_server->heldConnections() : 0;
}

// The account is put directly into the state that the server uses, with no HTTP request involved.
// The same holds for the other setup methods below.
AccountSession DevServerFixture::createAccount(const QString &email, const QString &password,
                                               const QString &computer, const QString &platform)
{
    return m_state->createAccount(email, password, computer, platform);
}

QString DevServerFixture::openSession(const QString &email, const QString &computer, const QString &platform)
{
    return m_state->openSession(email, computer, platform);
}

// The total is in KiB, so 1 GiB is passed as 1048576.
void DevServerFixture::setTotalSpace(const QString &email, qint64 totalKiB) { m_state->setTotalSpace(email, totalKiB); }
void DevServerFixture::openBackupSession(const QString &sessionId, const QString &backupSessionId)
{
    m_state->openBackupSession(sessionId, backupSessionId);
}

void DevServerFixture::setUpdate(const QString &version, const QByteArray &package, const QString &fileName)
{
    m_state->setUpdate(version, package, fileName);
}

void DevServerFixture::clearUpdate() { m_state->clearUpdate(); }
void DevServerFixture::addAdvert(int id, const QString &html) { m_state->addAdvert(id, html); }

quint32 DevServerFixture::storeVersion(const QString &email, const QString &computer, const QString &path,
                                       qint64 size, const QList<QPair<QString, QByteArray>> &blocks)
{
    return m_state->storeVersion(email, computer, path, size, blocks);
}

void DevServerFixture::setConfig(const QString &email, const QString &computer, const QVariantMap &config)
{
    m_state->setConfig(email, computer, config);
}

QList<StoredFile> DevServerFixture::files() const { return m_state->files(); }

StoredFile DevServerFixture::file(const QString &path, const QString &email, const QString &computer) const
{
    return m_state->file(path, email, computer);
}

QList<BackupSessionRecord> DevServerFixture::backupSessions() const { return m_state->backupSessions(); }
QList<WriteSessionRecord> DevServerFixture::writeSessions() const { return m_state->writeSessions(); }
QList<ErrorReportRecord> DevServerFixture::errorReports() const { return m_state->errorReports(); }
QList<AdvertReaction> DevServerFixture::advertReactions() const { return m_state->advertReactions(); }
QList<ComputerRecord> DevServerFixture::computers() const { return m_state->computers(); }

QVariantMap DevServerFixture::config(const QString &email, const QString &computer) const
{
    return m_state->config(email, computer);
}

// These references stay valid only as long as the fixture. They can be used even if the server
// failed to start, because the three objects are made before it.
DevServerState &DevServerFixture::state() { return *m_state; }
FaultScript &DevServerFixture::faults() { return *m_faults; }
RequestLog &DevServerFixture::log() { return *m_log; }
