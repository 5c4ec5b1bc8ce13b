// Replies the client must not trust: oversized bodies, malformed logins, numbers out of their
// field's range and unsound hash lists, each answered by the development server over TLS.

#include "DevServerFixture.h"
#include "StorageCommunication.h"
#include "TestEnvironment.h"

#include <QtTest>

#include <memory>

namespace {

const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("secret");
// 32 bytes, Base64.
const QByteArray kKey32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// A JSON object padded with blanks to just over the reply limit: sound if read whole.
QByteArray oversized(const QByteArray &json)
{
    const qint64 limit = 64 * 1024 * 1024;
    return json.left(json.size() - 1) + QByteArray(limit - json.size() + 2, ' ') + json.right(1);
}

} // namespace

class TestReplyChecks : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void replies_data();
    void replies();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
};

void TestReplyChecks::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    account = server->createAccount(kEmail, kPassword);
    QVERIFY(account.ok);
}

void TestReplyChecks::cleanup()
{
    server.reset();
    env.reset();
}

void TestReplyChecks::replies_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("withLength");
    QTest::addColumn<bool>("accepted");

    const auto row = [](const char *name, const char *path, const QByteArray &body, bool accepted,
                        bool withLength = true) {
        QTest::newRow(name) << QString::fromLatin1(path) << body << withLength << accepted;
    };

    // Login: a non-empty session id string and a key of exactly 32 bytes.
    row("login sound", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":\"s1\"}", true);
    row("login key 0 bytes", "login", "{\"key\":\"\",\"session_id\":\"s1\"}", false);
    row("login key 3 bytes", "login", "{\"key\":\"AAEC\",\"session_id\":\"s1\"}", false);
    row("login key 33 bytes", "login",
        "{\"key\":\"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g\",\"session_id\":\"s1\"}", false);
    row("login key not Base64", "login", "{\"key\":\"!!!!" + kKey32.mid(4) + "\",\"session_id\":\"s1\"}",
        false);
    row("login numeric session", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":12345}", false);
    row("login empty session", "login", "{\"key\":\"" + kKey32 + "\",\"session_id\":\"\"}", false);

    // Status: unsigned counts that must not wrap.
    row("status sound", "status", "{\"diskspace\":100,\"files\":5,\"usedspace\":1}", true);
    row("status files negative", "status", "{\"diskspace\":100,\"files\":-5,\"usedspace\":1}", false);
    row("status files too wide", "status", "{\"diskspace\":100,\"files\":4294967296,\"usedspace\":1}",
        false);
    row("status used negative", "status", "{\"diskspace\":100,\"files\":5,\"usedspace\":-1}", false);
    row("status total fraction", "status", "{\"diskspace\":100.5,\"files\":5,\"usedspace\":1}", false);
    row("status total beyond 64 bits", "status",
        "{\"diskspace\":18446744073709551616,\"files\":5,\"usedspace\":1}", false);
    row("status files text", "status", "{\"diskspace\":100,\"files\":\"12abc\",\"usedspace\":1}", false);
    row("status advert negative", "status",
        "{\"advert_id\":-1,\"diskspace\":100,\"files\":5,\"usedspace\":1}", false);

    // Write session version.
    row("write/open sound", "write/open", "{\"version\":2,\"write_session_id\":\"w\"}", true);
    row("write/open version negative", "write/open", "{\"version\":-1,\"write_session_id\":\"w\"}",
        false);
    row("write/open version too wide", "write/open",
        "{\"version\":4294967296,\"write_session_id\":\"w\"}", false);
    row("write/quick version negative", "write/quick",
        "[{\"path\":\"home/ann/a\",\"status\":200,\"version\":-1}]", false);

    // Hash lists: every entry an object with a block id in 1..2^32-1, or nothing is used.
    row("hashlist sound", "read/hashlist",
        "[{\"block_hash\":\"a\",\"block_id\":1},{\"block_hash\":\"b\",\"block_id\":\"2\"}]", true);
    row("hashlist id wraps", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":4294967297}]",
        false);
    row("hashlist id not a number", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":\"12abc\"}]",
        false);
    row("hashlist id zero", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":0}]", false);
    row("hashlist id negative", "read/hashlist", "[{\"block_hash\":\"a\",\"block_id\":-3}]", false);
    row("hashlist id missing", "read/hashlist", "[{\"block_hash\":\"a\"}]", false);
    row("hashlist element not object", "read/hashlist",
        "[{\"block_hash\":\"a\",\"block_id\":1},7,\"x\"]", false);
    row("hashlist hash not text", "read/hashlist", "[{\"block_hash\":5,\"block_id\":1}]", false);

    // Oversized replies, announced or not.
    row("status oversized", "status",
        oversized("{\"diskspace\":100,\"files\":5,\"usedspace\":1}"), false);
    row("files oversized, no length", "files", oversized("[]"), false, false);
    row("hashlist oversized", "read/hashlist",
        oversized("[{\"block_hash\":\"a\",\"block_id\":1}]"), false);
}

void TestReplyChecks::replies()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, body);
    QFETCH(bool, withLength);
    QFETCH(bool, accepted);

    Fault fault = Fault::answer(200, body);
    fault.noContentLength = !withLength;
    server->setFault(path, fault);

    StorageCommunication comm;
    bool success = false;
    int status = 0;
    if (path == QLatin1String("login")) {
        const LoginResult result = comm.login(kEmail, kPassword, QStringLiteral("test-pc"),
                                              QStringLiteral("ST"));
        success = result.success;
        status = result.httpStatus;
        // Nothing of a refused login is handed on.
        QCOMPARE(result.sessionId.isEmpty(), !accepted);
        QCOMPARE(result.key.isEmpty(), !accepted);
        if (accepted)
            QCOMPARE(result.key.size(), 32);
    } else if (path == QLatin1String("status")) {
        const StatusResult result = comm.getStatus(account.sessionId, 0, 0);
        success = result.success;
        status = result.status;
        if (accepted) {
            QCOMPARE(result.files, 5u);
            QCOMPARE(result.totalSpace, 100u);
        }
    } else if (path == QLatin1String("write/open")) {
        const WriteOpenResult result =
            comm.openWrite(account.sessionId, QStringLiteral("home/ann/a"), 70000, 0);
        success = result.success;
        status = result.status;
        if (accepted)
            QCOMPARE(result.version, 2u);
    } else if (path == QLatin1String("write/quick")) {
        const WriteResult result = comm.writeQuick(account.sessionId, QByteArray(16, 'x'), 0,
                                                   QStringLiteral("home/ann/a"), 10,
                                                   QString(40, QLatin1Char('a')), QString());
        success = result.success;
        status = result.status;
    } else if (path == QLatin1String("files")) {
        std::unique_ptr<ServerReply> result(comm.getFiles(
            account.sessionId, QStringLiteral("/home/ann"), QString(), QString(), false));
        success = result->success;
        status = result->status;
    } else {
        std::unique_ptr<HashListResult> result(comm.readHashList(
            account.sessionId, QStringLiteral("home/ann/a"), 0, QString(), QString()));
        success = result->success;
        status = result->status;
        if (accepted) {
            QCOMPARE(result->blocks.size(), 2);
            QCOMPARE(result->blocks.at(1).blockId, 2u);
        } else {
            QVERIFY(result->blocks.isEmpty());
        }
    }
    QCOMPARE(success, accepted);
    // A malformed reply keeps the status of the answer, as a reply that is not JSON does.
    if (path != QLatin1String("write/quick"))
        QCOMPARE(status, 200);
}

QTEST_GUILESS_MAIN(TestReplyChecks)
#include "tst_replychecks.moc"
