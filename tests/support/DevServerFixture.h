// Test fixture that runs the development backup server in-process on its own thread, on a
// free loopback port, and points the client's service configuration at it. Every method may
// be called from any thread; the server itself answers on its thread.
#pragma once

#include "DevServerTypes.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QList>
#include <QPair>
#include <QString>
#include <QVariantMap>

#include <memory>

class DevServer;
class DevServerState;
class FaultScript;
class QThread;
class RequestLog;

// Usage, one fixture per test (e.g. a std::unique_ptr reset in init(), after TestEnvironment):
//
//     DevServerFixture server;                       // started; ServiceConfig points at it
//     const AccountSession account = server.createAccount("ann@example.com", "secret");
//     ... run client code with account.sessionId / account.dataKey ...
//     QCOMPARE(server.lastRequest("status").header("Connection"), QByteArray("Close"));
//     server.addFault("write/block", Fault::answer(503).repeat(2));   // two 503s, then normal
//     QCOMPARE(server.file("home/ann/a.txt").latest()->ciphertext(), expected);
//
// Protocol choices of the server (what the client may rely on in tests):
// - Every request with a "session_id" answers 401 for an unknown one. A POST body that is not
//   a JSON object, lacks a key, holds a key the request does not send or a value of the wrong
//   JSON type, or a malformed multipart body, answers 400. Unknown paths answer 404.
// - "login": {"session_id": 32 hex chars, "key": Base64 of 32 random bytes}; wrong password or
//   unknown user 401; the computer is made on first login, its platform is the third field of
//   the User-Agent ("TorvalineClient/<version>/<platform>/1.2"); an unknown user of account
//   type "FB" 404. "user/register": 200, 400 when the e-mail exists or a key is missing or empty.
// - "status": {"diskspace": total KiB, "files": count, "usedspace": used KiB (rounded up)},
//   plus "update": 1 when an offered package's version differs from the User-Agent's version,
//   plus "advert_id" of the first advert the account has neither seen (1) nor closed (2).
//   Used space counts every distinct stored ciphertext block of the account once.
// - "backup/open": {"backup_session_id"}. "write/open": {"version": latest + 1,
//   "write_session_id"}; 403 when used space plus the size exceeds the total.
//   "write/block": 200 with an empty body; it only frames and checks ids (unknown write
//   session 404, closed 409, unknown backup session 404, closed backup session 410).
//   "write/close": commits the version. Blocks not sent are inherited from the previous
//   version; every block 1..ceil(size/65536) must then exist with the ciphertext length
//   65536 (the last: the plain rest rounded up to 16), and no block may lie beyond the end,
//   else 400 (nothing committed). Unknown write session 404, closed one 409.
//   "write/quick": 200 with [{"path", "status": 200, "version"}]; status 403 inside the list
//   when the account is full; 400 when the data length is not the size rounded up to 16.
//   "backup/close": 200; unknown 404, already closed 410; "result" must be "success"/"error".
// - "directories": one element per path component: {"name", "excluded", "subdirs"}.
//   "files": the files directly in "path": {"name", "size", "version", "date", "has_history"}.
//   "versions": [{"version", "date", "size"}] ascending. "read/hashlist": [{"block_id",
//   "block_hash"}] ascending; version 0 = latest. "read/file": the version's ciphertext,
//   application/octet-stream with Content-Length; no "version" = latest; 404 when unknown.
//   "name"/"platform" select another computer of the account (404 when unknown).
// - "backup/remove", "backup/include", "backup/exclude": {"dirs": [{path: 200|404}],
//   "files": [{path: 200|404}]}. "config/read": {"config": {...}} (per computer).
// - "update" (GET): {"hash": SHA-1 hex, "location": "https://<address>/download/<file>",
//   "version"}, 404 while no package is offered; "download/<file>" serves the package.
// - "advert": the advert's HTML in Latin-1 (text/html), 404 for an unknown id. "heartbeat": 200 "OK".
// - "reporterror": 200; the report is stored (errorReports()).
class DevServerFixture
{
public:
    static constexpr const char *Domain = "torvaline.test";

    // Starts the server and sets ServiceConfig::setOverride("127.0.0.1:<port>",
    // "torvaline.test", caFile()) and ServiceConfig::installSslConfiguration().
    // QVERIFY(fixture.isRunning()) after construction. With a state folder the server keeps
    // its state there, as torvaline-devserver --state-dir does; else in memory.
    explicit DevServerFixture(const QString &stateDir = QString());
    // Stops the server, joins its thread and resets ServiceConfig to the built-in values.
    ~DevServerFixture();

    DevServerFixture(const DevServerFixture &) = delete;
    DevServerFixture &operator=(const DevServerFixture &) = delete;

    bool isRunning() const;
    quint16 port() const;
    QString address() const;                  // "127.0.0.1:<port>"
    QString baseUrl() const;                  // "https://127.0.0.1:<port>/"
    static QString serviceDomain();           // "torvaline.test"
    static QString caFile();                  // the CA certificate that signs both server certificates
    static QString certificateFile();         // CN "dev.torvaline.test", SAN IP:127.0.0.1, DNS:localhost
    static QString wrongCertificateFile();    // same CA and SANs, CN outside the service domain

    // Recorded requests, in arrival order; path as "write/block" (no leading "/").
    QList<RecordedRequest> requests() const;
    QList<RecordedRequest> requests(const QString &path) const;
    RecordedRequest lastRequest(const QString &path = QString()) const;
    int requestCount(const QString &path = QString()) const;
    // Processes the calling thread's events until `count` requests of the path (any path when
    // empty) have arrived; false after timeoutMs.
    bool waitForRequests(int count, const QString &path = QString(), int timeoutMs = 5000) const;
    // Blocks the calling thread, processing no events, until `count` requests of the path have
    // arrived; false when the deadline passes first. For helper threads without an event loop.
    bool blockUntilRequests(int count, const QString &path, QDeadlineTimer deadline) const;
    void clearRequests();

    // Fault script: rules per path (or FaultScript::AnyPath = "*"), used in the order added.
    void addFault(const QString &path, const Fault &fault);
    void setFault(const QString &path, const Fault &fault); // replaces the path's rules
    void clearFaults();
    // New connections get the certificate whose common name misses the service domain.
    void useWrongCertificate(bool on);
    // New connections are accepted but never get a TLS handshake or an answer ("the server
    // stops answering"); false serves normally again. Open connections are not affected.
    void stopAnswering(bool on);
    // Connections accepted so far while not answering.
    int heldConnections() const;

    // Accounts. createAccount registers (when new) and logs in: session id and 32-byte key.
    AccountSession createAccount(const QString &email, const QString &password,
                                 const QString &computer = QStringLiteral("test-pc"),
                                 const QString &platform = QStringLiteral("linux"));
    QString openSession(const QString &email, const QString &computer,
                        const QString &platform = QStringLiteral("linux"));
    void setTotalSpace(const QString &email, qint64 totalKiB);
    // A backup session under a given id, for a scripted "backup/open" answer that names it.
    void openBackupSession(const QString &sessionId, const QString &backupSessionId);
    void setUpdate(const QString &version, const QByteArray &package, const QString &fileName = QString());
    void clearUpdate();
    void addAdvert(int id, const QString &html);
    // Seeds a version directly: blocks = (plain SHA-1 hex, ciphertext) for blocks 1, 2, ...
    quint32 storeVersion(const QString &email, const QString &computer, const QString &path,
                         qint64 size, const QList<QPair<QString, QByteArray>> &blocks);
    void setConfig(const QString &email, const QString &computer, const QVariantMap &config);

    // What the server holds.
    QList<StoredFile> files() const;
    StoredFile file(const QString &path, const QString &email = QString(),
                    const QString &computer = QString()) const;
    QList<BackupSessionRecord> backupSessions() const;
    QList<WriteSessionRecord> writeSessions() const;
    QList<ErrorReportRecord> errorReports() const;
    QList<AdvertReaction> advertReactions() const;
    QList<ComputerRecord> computers() const;
    QVariantMap config(const QString &email, const QString &computer) const;

    // The underlying objects, for anything the wrappers above do not cover.
    DevServerState &state();
    FaultScript &faults();
    RequestLog &log();

private:
    std::unique_ptr<DevServerState> m_state;
    std::unique_ptr<RequestLog> m_log;
    std::unique_ptr<FaultScript> m_faults;
    QThread *m_thread = nullptr;
    DevServer *m_server = nullptr;
    quint16 m_port = 0;
};
