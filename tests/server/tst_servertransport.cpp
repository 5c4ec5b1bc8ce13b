// Transport of the backup-server client against the development server over TLS: headers,
// status mapping, certificate check, JSON reading, waits ended early and stalled servers.

#include "DevServerFixture.h"
#include "ServerTestSupport.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "TransferWatch.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace {

const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("s3cret-pass");
const QString kFilePath = QStringLiteral("home/ann/a.txt");
const QByteArray kFilePlain = "hello";

// One shape for the results of all request kinds, so that a data-driven test can send any kind and
// check it the same way.
struct Outcome
{
    bool success = false;
    int status = -1; // -1: the request reports no status
    bool finished = true; // false: a file read still running when the test stopped waiting
};

// Emits its signal from whatever thread calls stop().
class Stopper : public QObject
{
    Q_OBJECT
public:
    void stop() { emit stopRequested(); }
signals:
    void stopRequested();
};

} // namespace

// Each test prepares the server with a fault or the client with shorter limits, sends a request,
// often through send(), and checks the outcome, the recorded requests and the log. The kind string
// ties these together: it is the request path, the key under which a fault is set and the branch
// chosen in send().
class TestServerTransport : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void standardHeaders_data();
    void standardHeaders();
    void jsonKeyOrder();
    void statusMapping_data();
    void statusMapping();
    void redirectNotFollowed_data();
    void redirectNotFollowed();
    void unreachableServer();
    void certificateName_data();
    void certificateName();
    void nonJsonBody_data();
    void nonJsonBody();
    void scalarTopLevel_data();
    void scalarTopLevel();
    void oversizedReply_data();
    void oversizedReply();
    void resetFromOtherThread_data();
    void resetFromOtherThread();
    void resetWithoutWait();
    void nestedWaitsEndTogether();
    void stalledServer_data();
    void stalledServer();
    void silentListener();
    void tricklingServer_data();
    void tricklingServer();
    void slowLargeReply_data();
    void slowLargeReply();

private:
    // Sends one sample request of the kind (its request path) with valid inputs.
    Outcome send(StorageCommunication &comm, const QString &kind);
    static QStringList allKinds();

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
};

// Gives the server something to answer each sample request with: an account, a stored file, an
// update package and an advert. Tests can then expect success unless they set a fault.
void TestServerTransport::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    account = server->createAccount(kEmail, kPassword);
    QVERIFY(account.ok);
    // One version made of a single block: the hash of the plain "hello" with 16 bytes standing for
    // its ciphertext. The sample requests for versions, hash list and download read this file.
    QVERIFY(server->storeVersion(kEmail, account.computer, kFilePath, kFilePlain.size(),
                                 {{sha1Hex(kFilePlain), QByteArray(16, 'x')}})
            > 0);
    server->setUpdate(QStringLiteral("1.0.2000"), QByteArray("package bytes"));
    server->addAdvert(3, QStringLiteral("<p>Hi</p>"));
    // The setup may have left requests in the record; tests that count requests need to start from
    // zero.
    server->clearRequests();
}

void TestServerTransport::cleanup()
{
    // These limits are static and outlive the test that shortened them. Qt Test runs cleanup()
    // after a failed test too, so a limit of 400 ms does not leak into the next one.
    StorageCommunication::setStallTimeoutForTesting(0);
    StorageCommunication::setTimeLimitForTesting(0);
    StorageCommunication::setTimeCeilingForTesting(0);
    TransferWatch::setRateWindowForTesting(0);
    server.reset();
    env.reset();
}

// The request paths that the data functions draw from. A kind added here needs a branch in send(),
// which otherwise ends the program, and a place in oversizedReply_data() if it is judged by its
// status alone.
QStringList TestServerTransport::allKinds()
{
    return {"login",        "user/register",  "user/computers", "status",      "advert",
            "heartbeat",    "update",         "config/read",    "config/write", "reporterror",
            "backup/open",  "backup/close",   "write/open",     "write/close", "write/block",
            "write/quick",  "directories",    "files",          "versions",    "read/hashlist",
            "read/file",    "backup/remove",  "backup/include", "backup/exclude"};
}

Outcome TestServerTransport::send(StorageCommunication &comm, const QString &kind)
{
    const QString sid = account.sessionId;
    Outcome out;
    // Accepts any result type that has the fields success and status. Login calls its field
    // httpStatus and a few calls report no status, so those branches fill the outcome by hand.
    auto take = [&out](const auto &result) {
        out.success = result.success;
        out.status = result.status;
    };
    QVariantList outDirs, outFiles;
    if (kind == "login") {
        const LoginResult r = comm.login(kEmail, kPassword, account.computer, "ST");
        out.success = r.success;
        out.status = r.httpStatus;
    } else if (kind == "user/register") {
        take(comm.registerUser("bob", "bob@example.com", "pw", "ST"));
    } else if (kind == "user/computers") {
        QList<ComputerInfo> list;
        take(comm.getComputers(sid, list));
    } else if (kind == "status") {
        take(comm.getStatus(sid, 0, 0));
    } else if (kind == "advert") {
        // This call returns only the text, so a non-empty answer counts as success and the status
        // stays -1. The id is that of the advert added in init().
        out.success = !comm.getAdvert(sid, 3).isEmpty();
    } else if (kind == "heartbeat") {
        take(comm.heartbeat());
    } else if (kind == "update") {
        take(comm.checkUpdate(QString()));
    } else if (kind == "config/read") {
        QVariantMap config;
        take(comm.readConfig(sid, config));
    } else if (kind == "config/write") {
        take(comm.writeConfig(sid, {{"backup_delta", 3600}}));
    } else if (kind == "reporterror") {
        // Gives back nothing to judge, so success is set regardless of what happened. Tests that
        // provoke a failure must look at the log for this kind.
        comm.reportError(sid, "report", false);
        out.success = true;
    } else if (kind == "backup/open") {
        take(comm.openBackup(sid));
    } else if (kind == "backup/close") {
        // A close needs an open session. Clearing the record afterwards leaves the close as the
        // only request counted, and a fault set for "backup/close" does not touch the opening
        // request.
        const BackupOpenResult open = comm.openBackup(sid);
        server->clearRequests();
        out.success = comm.closeBackup(sid, open.backupSessionId, true);
    } else if (kind == "write/open") {
        take(comm.openWrite(sid, "home/ann/big.bin", 70000, 0));
    } else if (kind == "write/close" || kind == "write/block") {
        // Both kinds need a write session first. Before a close, the single 16-byte block that
        // makes up the file is sent as well; for "write/block" that block is the sample request
        // itself and is sent after the record is cleared.
        const WriteOpenResult open = comm.openWrite(sid, "home/ann/one.bin", 16, 0);
        if (kind == "write/close")
            comm.writeBlock(sid, open.writeSessionId, 1, QByteArray(16, 'c'),
                            sha1Hex("x"), QString());
        server->clearRequests();
        if (kind == "write/block")
            take(comm.writeBlock(sid, open.writeSessionId, 1, QByteArray(16, 'c'),
                                 sha1Hex("x"), QString()));
        else
            take(comm.closeWrite(sid, open.writeSessionId, QString()));
    } else if (kind == "write/quick") {
        take(comm.writeQuick(sid, QByteArray(16, 'q'), 0, "home/ann/q.txt", 5,
                             sha1Hex("quick"), QString()));
    } else if (kind == "directories") {
        std::unique_ptr<ServerReply> r(comm.getDirectories(sid, QString(), QString(), false));
        take(*r);
    } else if (kind == "files") {
        std::unique_ptr<ServerReply> r(comm.getFiles(sid, "/home/ann", QString(), QString(), false));
        take(*r);
    } else if (kind == "versions") {
        std::unique_ptr<ServerReply> r(comm.getVersions(sid, kFilePath, QString(), QString()));
        take(*r);
    } else if (kind == "read/hashlist") {
        std::unique_ptr<HashListResult> r(comm.readHashList(sid, kFilePath, 0, QString(), QString()));
        take(*r);
    } else if (kind == "read/file") {
        // The download hands out the raw network reply instead of waiting, so the wait happens
        // here. Its 60 seconds are far longer than the limits the tests set, which lets finished
        // tell a client that gave up from a test that did.
        std::unique_ptr<QNetworkReply> reply(comm.readFile(sid, kFilePath, 0, QString(), QString()));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        if (!reply->isFinished())
            finished.wait(60000);
        out.finished = reply->isFinished();
        // A reply still running has no error yet and would look successful, so success also
        // requires that it has finished.
        out.success = out.finished && reply->error() == QNetworkReply::NoError;
    } else if (kind == "backup/remove") {
        take(comm.removeBackup(sid, {"home/ann"}, {}, false, outDirs, outFiles));
    } else if (kind == "backup/include") {
        take(comm.includeBackup(sid, {"home/ann"}, {}, outDirs, outFiles));
    } else if (kind == "backup/exclude") {
        take(comm.excludeBackup(sid, {"home/ann"}, {}, outDirs, outFiles));
    } else {
        qFatal("unknown request kind");
    }
    return out;
}

void TestServerTransport::standardHeaders_data()
{
    QTest::addColumn<QString>("kind");
    for (const QString &kind : allKinds())
        QTest::newRow(qPrintable(kind)) << kind;
}

void TestServerTransport::standardHeaders()
{
    QFETCH(QString, kind);
    StorageCommunication comm;
    // send() has dropped its preparatory requests from the record, so exactly one request must
    // remain whatever the kind.
    const Outcome out = send(comm, kind);
    QVERIFY2(out.success, "the sample request should succeed");
    QCOMPARE(server->requestCount(), 1);
    const RecordedRequest request = server->lastRequest();
    QCOMPARE(request.path, kind);

    const bool isGet = kind == "heartbeat" || kind == "update";
    // Among the known kinds the prefix "write/b" matches only "write/block".
    const bool isMultipart = kind == "reporterror" || kind.startsWith("write/b")
                             || kind == "write/quick";
    QCOMPARE(request.method, isGet ? QByteArray("GET") : QByteArray("POST"));

    // The lists are compared as a whole, so the order of the header lines counts too, with
    // Content-Type last. The boundary differs from request to request; it is read from the request
    // itself and its form is checked separately.
    QList<QByteArray> expected = ServerTest::standardHeaderLines("TorvalineClient/1.0.1655/linux/1.2");
    if (isMultipart)
        expected.append("Content-Type: multipart/form-data; boundary=" + ServerTest::boundaryOf(request));
    else if (!isGet)
        expected.append("Content-Type: application/x-www-form-urlencoded");
    QCOMPARE(ServerTest::clientHeaderLines(request), expected);
    if (isMultipart)
        QVERIFY(ServerTest::isTimeBoundary(ServerTest::boundaryOf(request)));

    // Nothing else but what the HTTP layer itself must add.
    const QList<QByteArray> allowed{"host",       "content-length",  "content-type",
                                    "user-agent", "connection",      "accept-encoding",
                                    "accept-language"};
    // Header names are compared in lower case because HTTP does not distinguish case in them. An
    // unexpected name is printed by the failure message.
    for (const QByteArray &name : request.headerNames())
        QVERIFY2(allowed.contains(name.toLower()), name.constData());
    QCOMPARE(request.hasHeader("Content-Length"), !isGet);
    if (isGet)
        QVERIFY(request.body.isEmpty());
}

void TestServerTransport::jsonKeyOrder()
{
    StorageCommunication comm;
    QVERIFY(comm.login(kEmail, kPassword, "test-pc", "ST").success);
    // Compares the whole body, which fixes both the ascending key order and the absence of blanks
    // between the tokens.
    COMPARE_SECRET_BYTES(server->lastRequest("login").body,
             QByteArray("{\"account_type\":\"ST\",\"computer\":\"test-pc\",\"password\":\""
                        + kPassword.toUtf8() + "\",\"user\":\"ann@example.com\"}"));

    // Keys in ascending order of their UTF-16 code units, whatever their script.
    const QStringList keys{QStringLiteral("b"), QStringLiteral("a"), QStringLiteral("B"),
                           QStringLiteral("aa"), QStringLiteral("a_b"), QString(QChar(0xe9)),
                           QString(QChar(0xff5a)), QString::fromUcs4(U"\U0001F600"),
                           QStringLiteral("Z1")};
    QVariantMap config;
    for (const QString &key : keys)
        config.insert(key, 1);
    QVERIFY(comm.writeConfig(account.sessionId, config).success);

    QStringList sorted = keys;
    // Compares the raw code units explicitly, so the expected order does not depend on how a
    // string comparison treats case or locale.
    std::sort(sorted.begin(), sorted.end(), [](const QString &l, const QString &r) {
        return std::lexicographical_compare(l.utf16(), l.utf16() + l.size(), r.utf16(),
                                            r.utf16() + r.size());
    });
    QByteArray expected = "{\"config\":{";
    // Builds the body with a comma before every key but the first. Characters outside ASCII are
    // expected as plain UTF-8, not as escapes.
    for (int i = 0; i < sorted.size(); ++i)
        expected += (i ? ",\"" : "\"") + sorted[i].toUtf8() + "\":1";
    expected += "},\"session_id\":\"" + account.sessionId.toUtf8() + "\"}";
    COMPARE_SECRET_BYTES(server->lastRequest("config/write").body, expected);
}

// In these rows an answer below 400 is reported as 200. Of the error codes some are passed on
// unchanged, such as 401, 409 or 503, and others become the general 499, such as 405, 418, 500 or
// 502.
void TestServerTransport::statusMapping_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<bool>("expectedSuccess");
    QTest::addColumn<int>("expectedStatus");

    QTest::newRow("heartbeat 404") << "heartbeat" << 404 << false << 404;
    QTest::newRow("heartbeat 500") << "heartbeat" << 500 << false << 499;
    QTest::newRow("heartbeat 201") << "heartbeat" << 201 << true << 200;
    // A heartbeat is judged by its status alone, so a redirect code mapped to 200 is a success,
    // unlike for the status request in the next row.
    QTest::newRow("heartbeat 302") << "heartbeat" << 302 << true << 200;
    QTest::newRow("status 302") << "status" << 302 << false << 200; // "{}" lacks the keys
    QTest::newRow("login 401") << "login" << 401 << false << 401;
    QTest::newRow("status 402") << "status" << 402 << false << 402;
    QTest::newRow("status 503") << "status" << 503 << false << 503;
    QTest::newRow("config/write 403") << "config/write" << 403 << false << 403;
    QTest::newRow("backup/open 410") << "backup/open" << 410 << false << 410;
    QTest::newRow("write/open 409") << "write/open" << 409 << false << 409;
    QTest::newRow("write/block 412") << "write/block" << 412 << false << 412;
    QTest::newRow("write/block 418") << "write/block" << 418 << false << 499;
    QTest::newRow("write/quick 416") << "write/quick" << 416 << false << 416;
    QTest::newRow("directories 417") << "directories" << 417 << false << 417;
    QTest::newRow("files 400") << "files" << 400 << false << 400;
    QTest::newRow("read/hashlist 502") << "read/hashlist" << 502 << false << 499;
    QTest::newRow("backup/remove 405") << "backup/remove" << 405 << false << 499;
    QTest::newRow("user/computers 501") << "user/computers" << 501 << false << 499;
}

void TestServerTransport::statusMapping()
{
    QFETCH(QString, kind);
    QFETCH(int, httpStatus);
    QFETCH(bool, expectedSuccess);
    QFETCH(int, expectedStatus);

    // The fault is bound to the kind, so the preparatory requests that send() makes for some kinds
    // still get normal answers.
    server->setFault(kind, Fault::answer(httpStatus, "{}"));
    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QCOMPARE(out.success, expectedSuccess);
    QCOMPARE(out.status, expectedStatus);
    // Checks both directions: an error code must leave a warning in the log, and a code below 400
    // must leave none.
    QCOMPARE(env->logged(" Network error:", QtWarningMsg), httpStatus >= 400);
}

void TestServerTransport::redirectNotFollowed_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::newRow("301") << 301;
    QTest::newRow("302") << 302;
    QTest::newRow("307") << 307;
}

void TestServerTransport::redirectNotFollowed()
{
    QFETCH(int, httpStatus);
    // Followed, the redirect would reach a real status answer; the client stays with the "{}".
    server->setFault("status", Fault::answer(httpStatus, "{}")
                                   .withHeader("Location", (server->baseUrl() + "status").toLatin1())
                                   .repeat(1));
    StorageCommunication comm;
    const StatusResult status = comm.getStatus(account.sessionId, 0, 0);
    // The redirect counts as 200, but the "{}" lacks the fields of a status answer, so the request
    // still fails.
    QCOMPARE(status.status, 200);
    QCOMPARE(status.success, false);
    QCOMPARE(server->requestCount(), 1);
    QVERIFY(comm.getStatus(account.sessionId, 0, 0).success); // the next one is answered
}

void TestServerTransport::unreachableServer()
{
    // Listening briefly lets the system pick a free port. Once the listener is closed nobody
    // answers there, and a connection is refused at once instead of running into a time limit.
    QTcpServer probe;
    QVERIFY(probe.listen(QHostAddress::LocalHost));
    const quint16 port = probe.serverPort();
    probe.close();
    ServiceConfig::setOverride(QStringLiteral("127.0.0.1:%1").arg(port), DevServerFixture::Domain,
                               DevServerFixture::caFile());

    StorageCommunication comm;
    // Asks with one request that is judged by its status and one whose body is read; both must
    // report 499 when there was no HTTP answer at all.
    const RequestResult beat = comm.heartbeat();
    QCOMPARE(beat.success, false);
    QCOMPARE(beat.status, 499);
    const StatusResult status = comm.getStatus(account.sessionId, 0, 0);
    QCOMPARE(status.success, false);
    QCOMPARE(status.status, 499);
    QVERIFY(env->logged(" Network error:", QtWarningMsg));
    QVERIFY(env->logged("refused"));
}

void TestServerTransport::certificateName_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("checked");
    // The requests whose reply is judged by the certificate's name, and a few that are not.
    for (const char *kind : {"login", "status", "update", "write/quick", "directories", "versions",
                             "read/hashlist"})
        QTest::newRow(kind) << kind << true;
    for (const char *kind : {"user/computers", "files", "backup/open", "write/open", "config/read",
                             "heartbeat", "backup/remove"})
        QTest::newRow(kind) << kind << false;
}

// The certificate with the wrong name does not stop the request: the server records it and answers
// 200, and the client reports that 200. For the checked kinds the name is judged on top of this
// and turns success into failure with a warning.
void TestServerTransport::certificateName()
{
    QFETCH(QString, kind);
    QFETCH(bool, checked);
    server->useWrongCertificate(true);
    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QCOMPARE(server->lastRequest(kind).status, 200);
    QCOMPARE(out.status, 200);
    QCOMPARE(out.success, !checked);
    QCOMPARE(env->logged("SSL certificate verification failed", QtWarningMsg), checked);
}

void TestServerTransport::nonJsonBody_data()
{
    QTest::addColumn<QString>("kind");
    // These are kinds whose answer is read as JSON and which report a status. The check is that a
    // 200 with an unreadable body remains a 200 but is no success.
    for (const char *kind : {"login", "user/computers", "status", "update", "config/read",
                             "backup/open", "write/open", "write/quick", "directories", "files",
                             "versions", "read/hashlist", "backup/remove", "backup/include",
                             "backup/exclude"})
        QTest::newRow(kind) << kind;
}

void TestServerTransport::nonJsonBody()
{
    QFETCH(QString, kind);
    // A text that occurs nowhere else, so finding it in a log message would mean that the client
    // logs the body of a reply.
    const QByteArray marker = "body-marker-4711";
    server->setFault(kind, Fault::answer(200, "<html>" + marker + "</html>", "text/html"));
    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QCOMPARE(out.success, false);
    QCOMPARE(out.status, 200);
    for (const QString &text : env->messageTexts())
        QVERIFY2(!text.contains(QString::fromLatin1(marker)), qPrintable(text));
}

void TestServerTransport::oversizedReply_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<bool>("announced");
    // For these kinds the body carries nothing the caller needs, so they get the small limit of 64
    // KiB; the others may receive up to 64 MiB.
    const QStringList statusOnly = {"user/register", "heartbeat",   "config/write", "reporterror",
                                    "backup/close",  "write/close", "write/block"};
    for (const QString &kind : allKinds()) {
        // The file download is read by its caller as it streams in.
        if (kind == "read/file")
            continue;
        const qint64 limit = statusOnly.contains(kind) ? 64 * 1024 : 64 * 1024 * 1024;
        // With an announced length the client could refuse at once; without one it has to count
        // while the data arrives. Both ways must end in the same outcome.
        for (const bool announced : {false, true}) {
            const QString name = kind + (announced ? " with length" : " without length");
            QTest::newRow(qPrintable(name)) << kind << limit << announced;
        }
    }
}

void TestServerTransport::oversizedReply()
{
    QFETCH(QString, kind);
    QFETCH(qint64, limit);
    QFETCH(bool, announced);
    constexpr qint64 kMiB = 1024 * 1024;
    // Far beyond the limit; read whole, "{...}" would pass for an answer.
    const Fault fault = Fault::stream(limit + 1024 * kMiB, "{}", announced);
    server->setFault(kind, fault);

    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QVERIFY(env->logged("Server reply too large, not read: ", QtWarningMsg));
    // reportError() has no result to check, so for this kind the log has to show that the request
    // failed.
    if (kind == "reporterror")
        QVERIFY(env->logged("Network error:", QtWarningMsg));
    else
        QVERIFY(!out.success);
    // A request judged by its status alone must not see a 200.
    if (limit < kMiB && out.status != -1)
        QCOMPARE(out.status, 499);

    // The client stopped taking the answer soon after the limit: beyond it the server could
    // write only what the sockets between them buffer (up to 32 MiB on loopback) and what the
    // network layer's own thread read ahead before the abort reached it (up to 250 MiB under
    // the address sanitizer on a loaded machine).
    QTRY_VERIFY_WITH_TIMEOUT(fault.progress->ended.load(), 60000);
    const qint64 sent = fault.progress->sent.load();
    // The stream is 1024 MiB longer than the limit and the allowance is 512 MiB, so a client that
    // read everything would clearly fail here in spite of the buffering.
    QVERIFY2(sent < limit + 512 * kMiB, qPrintable(QString::number(sent)));
}

void TestServerTransport::scalarTopLevel_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("expectedSuccess");
    QTest::addColumn<QVariant>("expectedData");

    QTest::newRow("number") << QByteArray("7") << true << QVariant(7);
    QTest::newRow("number with blanks") << QByteArray(" 42 \n") << true << QVariant(42);
    QTest::newRow("string") << QByteArray("\"text\"") << true << QVariant(QStringLiteral("text"));
    QTest::newRow("true") << QByteArray("true") << true << QVariant(true);
    QTest::newRow("array") << QByteArray("[1,\"a\"]") << true
                           << QVariant(QVariantList{1, QStringLiteral("a")});
    QTest::newRow("object") << QByteArray("{\"k\":\"v\"}") << true
                            << QVariant(QVariantMap{{"k", "v"}});
    // This and the next two rows guard against a parser that puts brackets around the text to
    // accept single values. Wrapped, "1,2" would become the valid array [1,2], and "1],[2" would
    // become [1],[2]. None of them is one JSON value, so each must be rejected.
    QTest::newRow("two values") << QByteArray("1,2") << false << QVariant();
    QTest::newRow("two arrays") << QByteArray("[1] [2]") << false << QVariant();
    QTest::newRow("closes the wrapper") << QByteArray("1],[2") << false << QVariant();
    QTest::newRow("empty") << QByteArray() << false << QVariant();
    QTest::newRow("blank") << QByteArray("  ") << false << QVariant();
    QTest::newRow("cut short") << QByteArray("{\"k\":") << false << QVariant();
}

void TestServerTransport::scalarTopLevel()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, expectedSuccess);
    QFETCH(QVariant, expectedData);

    server->setFault("directories", Fault::answer(200, body));
    StorageCommunication comm;
    std::unique_ptr<ServerReply> reply(
        comm.getDirectories(account.sessionId, QString(), QString(), false));
    // The status describes the HTTP answer and stays 200 even when the body cannot be read; only
    // success tells the two cases apart.
    QCOMPARE(reply->status, 200);
    QCOMPARE(reply->success, expectedSuccess);
    if (expectedSuccess) {
        // JSON numbers come back as 64-bit integers; compare by value.
        if (expectedData.typeId() == QMetaType::Int)
            QCOMPARE(reply->data.toLongLong(), expectedData.toLongLong());
        else
            QCOMPARE(reply->data, expectedData);
    } else {
        // A failed read must leave no partial data behind, so the value has to be invalid and not
        // merely empty.
        QVERIFY(!reply->data.isValid());
    }
}

void TestServerTransport::resetFromOtherThread_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("status"); // -1: the call reports no status
    for (const char *kind : {"heartbeat", "status", "login", "write/block", "write/quick", "read/hashlist"})
        QTest::newRow(kind) << kind << 499;
    for (const char *kind : {"backup/close", "advert", "reporterror"})
        QTest::newRow(kind) << kind << -1;
}

void TestServerTransport::resetFromOtherThread()
{
    QFETCH(QString, kind);
    QFETCH(int, status);
    StorageCommunication comm;
    Stopper stopper;
    // The signal is emitted in the other thread. The queued connection moves the call into the
    // thread of comm, where the event loop of the running wait delivers it; a direct connection
    // would run resetEvents() in the wrong thread.
    connect(&stopper, &Stopper::stopRequested, &comm, &StorageCommunication::resetEvents,
            Qt::QueuedConnection);
    server->setFault(kind, Fault::hangForever());

    std::atomic<bool> arrived {false};
    // send() blocks the test's thread until the request ends, so a second thread has to watch the
    // server and ask for the stop. Stopping only after the request has arrived makes sure that a
    // real wait is interrupted.
    std::thread other([this, &stopper, &arrived, kind] {
        // Stops once the request is at the server; stops anyway at the deadline, and the test fails.
        arrived = server->blockUntilRequests(1, kind, QDeadlineTimer(60000));
        stopper.stop();
    });
    const Outcome out = send(comm, kind);
    // The thread uses local variables by reference, and destroying a std::thread that was not
    // joined ends the program. A failing check returns from the function, so the join has to come
    // before the first one.
    other.join();

    QVERIFY(arrived);
    QCOMPARE(out.success, kind == "reporterror"); // it reports nothing either way
    QCOMPARE(out.status, status);
    QVERIFY(env->logged("Network error:", QtWarningMsg));

    // The reset leaves nothing behind: the next request waits for its reply as usual.
    server->clearFaults();
    // The delay of 200 ms forces the client to really wait. A reset still pending from before
    // would end this wait early and fail the request.
    server->setFault("heartbeat", Fault::delay(200));
    QVERIFY(comm.heartbeat().success);
}

void TestServerTransport::resetWithoutWait()
{
    StorageCommunication comm;
    // No request is running here. The reset must not be remembered and applied to the next
    // request, which is again delayed so that it has to wait.
    comm.resetEvents();
    server->setFault("heartbeat", Fault::delay(200));
    const RequestResult beat = comm.heartbeat();
    QVERIFY(beat.success);
    QCOMPARE(beat.status, 200);
}

void TestServerTransport::nestedWaitsEndTogether()
{
    StorageCommunication comm;
    Stopper stopper;
    connect(&stopper, &Stopper::stopRequested, &comm, &StorageCommunication::resetEvents,
            Qt::QueuedConnection);
    server->setFault("heartbeat", Fault::hangForever());
    server->setFault("status", Fault::hangForever());

    // A timer of this thread starts a second request inside the first one's wait.
    StatusResult inner;
    bool innerDone = false;
    // The timer cannot fire before an event loop runs, and the first one to run is that of the
    // heartbeat's wait below. The status request therefore starts inside that wait and its own
    // wait is nested in it.
    QTimer::singleShot(0, &comm, [&] {
        inner = comm.getStatus(account.sessionId, 0, 0);
        innerDone = true;
    });
    std::atomic<bool> arrived {false};
    std::thread other([this, &stopper, &arrived] {
        // One deadline for both waits, so together they take at most 60 seconds. The stop is sent
        // only when both requests have reached the server, or when the deadline has passed.
        const QDeadlineTimer deadline(60000);
        arrived = server->blockUntilRequests(1, "heartbeat", deadline)
                  && server->blockUntilRequests(1, "status", deadline);
        stopper.stop();
    });
    // Returns only after the inner call has returned, because that call sits above it on the same
    // stack. A single stop must end both; if it ended just the inner wait, the heartbeat would go
    // on hanging.
    const RequestResult outer = comm.heartbeat();
    other.join();

    QVERIFY(arrived);
    QVERIFY(innerDone);
    QCOMPARE(inner.success, false);
    QCOMPARE(inner.status, 499);
    QCOMPARE(outer.success, false);
    QCOMPARE(outer.status, 499);
}

// Covers a server that does not answer at all and one whose answer would come long after the
// limit. To the client both look the same: no data for too long.
void TestServerTransport::stalledServer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("hang");
    QTest::addColumn<int>("status"); // -1: the call reports no status
    QTest::newRow("heartbeat hangs") << "heartbeat" << true << 499;
    QTest::newRow("status hangs") << "status" << true << 499;
    QTest::newRow("write/block hangs") << "write/block" << true << 499;
    QTest::newRow("backup/close hangs") << "backup/close" << true << -1;
    QTest::newRow("read/file hangs") << "read/file" << true << -1;
    QTest::newRow("files answers too late") << "files" << false << 499;
}

void TestServerTransport::stalledServer()
{
    QFETCH(QString, kind);
    QFETCH(bool, hang);
    QFETCH(int, status);
    StorageCommunication::setStallTimeoutForTesting(400);
    // The delay of 20 seconds is fifty times the stall limit of 400 ms, so even on a slow machine
    // the limit is reached first.
    server->setFault(kind, hang ? Fault::hangForever() : Fault::delay(20000));
    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QVERIFY(out.finished); // ended by the stall timeout, not by the test's wait
    QCOMPARE(out.success, false);
    QCOMPARE(out.status, status);
    // The download returns its reply straight to the caller, so the log is checked only for the
    // kinds where the client itself waits.
    if (kind != "read/file")
        QVERIFY(env->logged("Network error:", QtWarningMsg));
}

void TestServerTransport::silentListener()
{
    // Accepts the connection but never takes part in the TLS handshake.
    QTcpServer silent;
    QVERIFY(silent.listen(QHostAddress::LocalHost));
    QList<QTcpSocket *> accepted;
    // The handler runs in the event loop of the client's own wait, since both live in this thread.
    // Taking the sockets from the queue and leaving them open keeps the connection up but silent.
    connect(&silent, &QTcpServer::newConnection, this, [&] {
        while (QTcpSocket *socket = silent.nextPendingConnection())
            accepted.append(socket);
    });
    ServiceConfig::setOverride(QStringLiteral("127.0.0.1:%1").arg(silent.serverPort()),
                               DevServerFixture::Domain, DevServerFixture::caFile());
    StorageCommunication::setStallTimeoutForTesting(400);

    StorageCommunication comm;
    const RequestResult beat = comm.heartbeat();
    QCOMPARE(beat.success, false);
    QCOMPARE(beat.status, 499);
    // Proves that the TCP connection was made, so the failure comes from the missing handshake and
    // not from a refused connection as in unreachableServer().
    QVERIFY(!accepted.isEmpty());
    QVERIFY(env->logged(" Network error:", QtWarningMsg));
}

void TestServerTransport::tricklingServer_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("body"); // a scripted answer; empty: the real one
    QTest::addColumn<int>("status");      // -1: the call reports no status
    // Held to the overall limit: each would succeed once its last byte is in.
    const QByteArray padding(40, ' ');
    QTest::newRow("heartbeat") << "heartbeat" << QByteArray("OK" + padding) << 499;
    QTest::newRow("status") << "status"
                            << QByteArray("{\"diskspace\":100,\"files\":1,\"usedspace\":1}") << 499;
    QTest::newRow("update") << "update" << QByteArray() << 499;
    QTest::newRow("files") << "files" << QByteArray("[]" + padding) << 499;
    // Held to the lowest rate: a block upload and the file download.
    QTest::newRow("write/block") << "write/block" << padding << 499;
    QTest::newRow("write/quick") << "write/quick" << QByteArray() << 499;
    QTest::newRow("read/file") << "read/file" << QByteArray() << -1;
}

// A server that sends a byte now and then keeps the stall limit from ever firing; the overall
// limit, or for bulk transfers the lowest rate, ends the request.
void TestServerTransport::tricklingServer()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    const bool bulk = kind == "write/block" || kind == "write/quick" || kind == "read/file";
    // Far longer than the 300 ms between two pieces of data, so the stall limit cannot be what
    // ends the request. Only the limit that applies to the kind is shortened below.
    StorageCommunication::setStallTimeoutForTesting(5000);
    if (bulk)
        TransferWatch::setRateWindowForTesting(500);
    else
        StorageCommunication::setTimeLimitForTesting(1000);
    // An empty body in the row means that the server's real answer is slowed down. The pace is set
    // on the next line for the scripted answers, which do not get it from their constructor call.
    Fault fault = body.isEmpty() ? Fault::trickle(300) : Fault::answer(200, body);
    fault.trickleMs = 300;
    server->setFault(kind, fault);

    StorageCommunication comm;
    const Outcome out = send(comm, kind);
    QVERIFY(out.finished);
    QCOMPARE(out.success, false);
    QCOMPARE(out.status, status);
    if (kind != "read/file")
        QVERIFY(env->logged(" Network error:", QtWarningMsg));
}

void TestServerTransport::slowLargeReply_data()
{
    QTest::addColumn<int>("bytesPerStep"); // sent every 40 ms
    QTest::addColumn<int>("entries");      // of a folder listing, about 76 bytes each
    QTest::addColumn<int>("limitMs");
    QTest::addColumn<int>("ceilingMs");    // 0: the standard 20 minutes
    QTest::addColumn<bool>("succeeds");
    // 1.6 MiB/s, above the counted rate: 8 MiB take 5 s, past the limit of 3 s.
    QTest::newRow("steady, past the overall limit") << 64 * 1024 << 110000 << 3000 << 0 << true;
    // 6.4 KiB/s, below the counted rate: the limit moves on more slowly than the time passes.
    QTest::newRow("below the counted rate") << 256 << 1000 << 3000 << 0 << false;
    // The same steady reply, its limit grown to the ceiling long before its end.
    QTest::newRow("steady, past the ceiling") << 64 * 1024 << 110000 << 1000 << 2500 << false;
}

// The overall limit of a JSON reply grows with what has arrived, counted at 16 KiB/s, up to a
// ceiling: a large reply that keeps coming is read whole, a slower one is still cut off, and
// none outlasts the ceiling.
void TestServerTransport::slowLargeReply()
{
    QFETCH(int, bytesPerStep);
    QFETCH(int, entries);
    QFETCH(int, limitMs);
    QFETCH(int, ceilingMs);
    QFETCH(bool, succeeds);
    StorageCommunication::setTimeLimitForTesting(limitMs);
    StorageCommunication::setTimeCeilingForTesting(ceilingMs);
    QByteArray body = "[";
    for (int i = 0; i < entries; ++i) {
        if (i > 0)
            body += ',';
        // The number is padded to six digits so that all entries have the same length and the size
        // of the body follows from their count.
        body += R"({"date":1,"has_history":false,"name":"file-)"
                + QByteArray::number(i).rightJustified(6, '0') + R"(.txt","size":1,"version":1})";
    }
    body += ']';
    Fault fault = Fault::answer(200, body);
    fault.trickleMs = 40;
    fault.trickleBytes = bytesPerStep;
    server->setFault("files", fault);

    StorageCommunication comm;
    // Started right before the call and read right after it, so that building the body is not
    // counted.
    QElapsedTimer clock;
    clock.start();
    const std::unique_ptr<ServerReply> reply(
        comm.getFiles(account.sessionId, "/home/ann", QString(), QString(), false));
    const qint64 elapsedMs = clock.elapsed();
    QCOMPARE(reply->success, succeeds);
    QCOMPARE(reply->status, succeeds ? 200 : 499);
    // The number of entries shows that the listing arrived whole and was not cut at some point and
    // taken as complete.
    if (succeeds)
        QCOMPARE(reply->data.toList().size(), entries);
    else
        QVERIFY(env->logged(" Network error:", QtWarningMsg));
    // Cut by the ceiling, not sooner (its timer is coarse: 5 %).
    if (ceilingMs > 0)
        QVERIFY2(elapsedMs >= ceilingMs * 9 / 10, qPrintable(QString::number(elapsedMs)));
}

TORVALINE_TEST_GUILESS_MAIN(TestServerTransport)
#include "tst_servertransport.moc"
