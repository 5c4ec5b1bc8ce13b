// Every backup-server request against the development server over TLS: the exact body bytes
// sent and how each reply is read into its result record.

#include "DevServerFixture.h"
#include "DevServerState.h"
#include "ServerTestSupport.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Each test gets a fresh environment and development server with one account, calls
// StorageCommunication and checks the recorded request, the result record or both. Body tests let
// the server answer by itself and compare the bytes it recorded. Reply tests first set a fault
// under the request's name, a canned answer that takes the place of the server's own, to feed
// shapes the server might not send. The session id differs from run to run, so expected bodies
// carry %SID%, which withSession() fills in.
const QString kEmail = QStringLiteral("ann@example.com");
const QString kPassword = QStringLiteral("s3cret-pass");

// The rows of a test run once inside a backup session and once without one.
void addBackupSessionRows()
{
    QTest::addColumn<bool>("inBackup");
    QTest::newRow("with backup session") << true;
    QTest::newRow("without backup session") << false;
}

} // namespace

// Qt Test calls init() and cleanup() around each data row, so faults, stored files and recorded
// requests of one row do not reach the next.
class TestServerRequests : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void loginSendsCredentials();
    void loginWithoutCredentials_data();
    void loginWithoutCredentials();
    void loginReply_data();
    void loginReply();
    void registerUser();
    void computers();
    void computersReply_data();
    void computersReply();
    void statusBody_data();
    void statusBody();
    void statusReply_data();
    void statusReply();
    void advert();
    void advertReply_data();
    void advertReply();
    void heartbeat();
    void updateCheck();
    void updateReply_data();
    void updateReply();
    void configRoundTrip();
    void configReadReply_data();
    void configReadReply();
    void reportError_data();
    void reportError();
    void backupOpenAndClose_data();
    void backupOpenAndClose();
    void backupOpenReply_data();
    void backupOpenReply();
    void backupCloseFailure();
    void writeOpenAndClose_data();
    void writeOpenAndClose();
    void writeOpenReply_data();
    void writeOpenReply();
    void writeBlocks_data();
    void writeBlocks();
    void writeBlockOneBlockForm();
    void sessionTextEscaping_data();
    void sessionTextEscaping();
    void writeQuick_data();
    void writeQuick();
    void writeQuickReply_data();
    void writeQuickReply();
    void listingBodies_data();
    void listingBodies();
    void filesWithEmptyPath_data();
    void filesWithEmptyPath();
    void listingReplies();
    void fileReplyBelongsToTheObject();
    void hashListReply_data();
    void hashListReply();
    void removalBodies_data();
    void removalBodies();
    void removalReply_data();
    void removalReply();

private:
    // The text is taken by value because replace() changes it in place. A text without the mark
    // comes back as it was.
    QByteArray withSession(QByteArray text) const
    {
        return text.replace("%SID%", account.sessionId.toUtf8());
    }

    // Members are destroyed in reverse order, so the server goes before the environment here too,
    // as in cleanup().
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
};

void TestServerRequests::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    account = server->createAccount(kEmail, kPassword);
    QVERIFY(account.ok);
    // Counting starts after the account is set up. Tests that expect no request at all, or exactly
    // one, rely on this.
    server->clearRequests();
}

void TestServerRequests::cleanup()
{
    // The server is dropped first, while the environment it was started in still exists.
    server.reset();
    env.reset();
}

// ---- Account and status ----------------------------------------------------------------------

void TestServerRequests::loginSendsCredentials()
{
    StorageCommunication comm;
    const LoginResult result = comm.login(kEmail, kPassword, "test-pc", "ST");
    QVERIFY(result.success);
    QCOMPARE(result.httpStatus, 200);
    QCOMPARE(result.sessionId.size(), 32);
    // A plain QVERIFY2 is used because a failed QCOMPARE would print both keys into the test
    // output.
    QVERIFY2(result.key == account.dataKey, "the data key is the account's");
    QCOMPARE(result.key.size(), 32);
    // The keys stand in alphabetical order without blanks, as QJsonDocument writes an object in
    // compact form. An expected text in another order would not match, though it means the same.
    COMPARE_SECRET_BYTES(server->lastRequest("login").body,
                         "{\"account_type\":\"ST\",\"computer\":\"test-pc\",\"password\":\""
                             + kPassword.toUtf8() + "\",\"user\":\"ann@example.com\"}");

    // A session the server accepts.
    QVERIFY(comm.getStatus(result.sessionId, 0, 0).success);

    // With a wrong password the request does go out, and the 401 is the server's. Session id and
    // key stay empty, so nothing of the earlier login is carried over in the same object.
    const LoginResult wrong = comm.login(kEmail, "not-the-password", "test-pc", "ST");
    QCOMPARE(wrong.success, false);
    QCOMPARE(wrong.httpStatus, 401);
    QVERIFY(wrong.sessionId.isEmpty());
    QVERIFY(wrong.key.isEmpty());

    // Neither the password nor the key reaches the log.
    for (const QString &text : env->messageTexts()) {
        QVERIFY(!text.contains(kPassword));
        QVERIFY(!text.contains(result.sessionId));
        // The key is looked for in base64, the form in which a login reply carries it. A logged
        // reply would show it that way and not as raw bytes.
        QVERIFY(!text.contains(QString::fromLatin1(result.key.toBase64())));
    }
}

void TestServerRequests::loginWithoutCredentials_data()
{
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");
    QTest::newRow("no user") << QString() << kPassword;
    QTest::newRow("no password") << kEmail << QString();
    QTest::newRow("neither") << QString() << QString();
}

// A missing user or password is answered by the client itself with 401, the same status that a
// wrong password brings from the server. A caller therefore handles both in one place.
void TestServerRequests::loginWithoutCredentials()
{
    QFETCH(QString, user);
    QFETCH(QString, password);
    StorageCommunication comm;
    const LoginResult result = comm.login(user, password, "test-pc", "ST");
    QCOMPARE(result.success, false);
    QCOMPARE(result.httpStatus, 401);
    // A count of zero shows that the 401 above is not the server's answer.
    QCOMPARE(server->requestCount(), 0);
}

void TestServerRequests::loginReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("sessionId");
    QTest::addColumn<QByteArray>("key");

    // These are 32 bytes, the size of a real data key. The body carries them in base64, and the
    // raw bytes are expected back.
    const QByteArray key32 = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f"
                                                 "101112131415161718191a1b1c1d1e1f");
    QTest::newRow("both") << "{\"key\":\"" + key32.toBase64() + "\",\"session_id\":\"s1\"}"
                          << true << "s1" << key32;
    // A login missing either part hands on neither.
    QTest::newRow("no key") << QByteArray("{\"session_id\":\"s1\"}") << false << QString()
                            << QByteArray();
    QTest::newRow("no session") << "{\"key\":\"" + key32.toBase64() + "\"}" << false << QString()
                                << QByteArray();
    // An array is valid JSON but has no members to look up, so it counts as a reply with both
    // parts missing.
    QTest::newRow("array") << QByteArray("[]") << false << QString() << QByteArray();
}

void TestServerRequests::loginReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QString, sessionId);
    QFETCH(QByteArray, key);
    server->setFault("login", Fault::answer(200, body));
    StorageCommunication comm;
    const LoginResult result = comm.login(kEmail, kPassword, "test-pc", "ST");
    QCOMPARE(result.success, success);
    // The HTTP status stays 200 in the failing rows as well. It tells how the exchange went, while
    // success also needs a usable body.
    QCOMPARE(result.httpStatus, 200);
    QCOMPARE(result.sessionId, sessionId);
    QVERIFY(result.key == key);
}

void TestServerRequests::registerUser()
{
    StorageCommunication comm;
    const RequestResult result = comm.registerUser("bob", "bob@example.com", "pw-bob", "ST");
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);
    COMPARE_SECRET_BYTES(server->lastRequest("user/register").body,
                         "{\"account_type\":\"ST\",\"email\":\"bob@example.com\","
                         "\"password\":\"pw-bob\",\"username\":\"bob\"}");
    // Logging in with the new account shows that the server stored it, which the 200 alone would
    // not prove.
    QVERIFY(comm.login("bob@example.com", "pw-bob", "bob-pc", "ST").success);

    // The same user a second time is refused by the server with 400, and that status is passed on
    // unchanged.
    const RequestResult again = comm.registerUser("bob", "bob@example.com", "pw-bob", "ST");
    QCOMPARE(again.success, false);
    QCOMPARE(again.status, 400);
}

void TestServerRequests::computers()
{
    // A session from a second computer gives the account two computers to list.
    QVERIFY(!server->openSession(kEmail, "other-pc", "windows").isEmpty());
    StorageCommunication comm;
    // The list starts with one entry to show that getComputers() appends and does not clear what
    // the caller already holds.
    QList<ComputerInfo> list{{"kept", "first", "1"}};
    const RequestResult result = comm.getComputers(account.sessionId, list);
    QVERIFY(result.success);
    COMPARE_SECRET_BYTES(server->lastRequest("user/computers").body,
                         withSession("{\"session_id\":\"%SID%\"}"));
    // One entry was there before and the account has two computers, which makes three.
    QCOMPARE(list.size(), 3);
    QCOMPARE(list[0].name, QStringLiteral("kept"));
    QStringList names;
    // Starts at 1 to leave out the kept entry. The names are sorted because the test does not
    // depend on the order in which the server lists them.
    for (int i = 1; i < list.size(); ++i)
        names << list[i].name + "/" + list[i].platform;
    names.sort();
    QCOMPARE(names, QStringList({"other-pc/windows", "test-pc/linux"}));
    QVERIFY(!list[1].usedSpace.isEmpty());
}

void TestServerRequests::computersReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("entries");
    // A reply that is valid JSON but no list still counts as success and adds no entries.
    QTest::newRow("object") << QByteArray("{\"name\":\"x\"}") << true << QStringList();
    // A missing platform becomes an empty text. The used space is accepted as text or as number,
    // so "12" gives 12 and the number 7 gives 7, both held as text.
    QTest::newRow("without platform")
        << QByteArray("[{\"name\":\"a\",\"usedspace\":\"12\"},{\"name\":\"b\",\"platform\":\"p\","
                      "\"usedspace\":7}]")
        << true << QStringList({"a||12", "b|p|7"});
    QTest::newRow("empty list") << QByteArray("[]") << true << QStringList();
}

void TestServerRequests::computersReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QStringList, entries);
    server->setFault("user/computers", Fault::answer(200, body));
    StorageCommunication comm;
    QList<ComputerInfo> list;
    const RequestResult result = comm.getComputers(account.sessionId, list);
    QCOMPARE(result.success, success);
    QCOMPARE(result.status, 200);
    QStringList got;
    for (const ComputerInfo &info : list)
        got << info.name + "|" + info.platform + "|" + info.usedSpace;
    QCOMPARE(got, entries);
}

void TestServerRequests::statusBody_data()
{
    QTest::addColumn<int>("advertId");
    QTest::addColumn<int>("advertState");
    QTest::addColumn<QByteArray>("body");
    // The advert part is sent when id and state are both non-zero. With 7 and 0, or 0 and 2, the
    // body is the bare session, and with 7 and 1 it reports both.
    QTest::newRow("no advert") << 0 << 0 << QByteArray("{\"session_id\":\"%SID%\"}");
    QTest::newRow("id without state") << 7 << 0 << QByteArray("{\"session_id\":\"%SID%\"}");
    QTest::newRow("state without id") << 0 << 2 << QByteArray("{\"session_id\":\"%SID%\"}");
    QTest::newRow("seen") << 7 << 1
                          << QByteArray("{\"advert\":{\"id\":7,\"status\":1},\"session_id\":\"%SID%\"}");
}

void TestServerRequests::statusBody()
{
    QFETCH(int, advertId);
    QFETCH(int, advertState);
    QFETCH(QByteArray, body);
    // The "seen" row reports on advert 7, so the server is given one with that id.
    server->addAdvert(7, "<b>seven</b>");
    StorageCommunication comm;
    const StatusResult result = comm.getStatus(account.sessionId, advertId, advertState);
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);
    QCOMPARE(result.totalSpace, quint64(DevServerState::DefaultTotalSpaceKiB));
    // The new account has stored nothing yet, so the file count is zero while the total space is
    // already the server's default.
    QCOMPARE(result.files, 0u);
    COMPARE_SECRET_BYTES(server->lastRequest("status").body, withSession(body));
}

void TestServerRequests::statusReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<uint>("files");
    QTest::addColumn<quint64>("used");
    QTest::addColumn<quint64>("total");
    QTest::addColumn<bool>("update");
    QTest::addColumn<int>("advertId");

    QTest::newRow("all") << QByteArray("{\"advert_id\":9,\"diskspace\":100,\"files\":3,"
                                       "\"update\":1,\"usedspace\":50}")
                         << true << 3u << quint64(50) << quint64(100) << true << 9;
    // The presence of the key decides here, not its value: with false in the reply an update is
    // still reported. The rows without the key expect none.
    QTest::newRow("update false") << QByteArray("{\"diskspace\":100,\"files\":3,\"update\":false,"
                                                "\"usedspace\":50}")
                                  << true << 3u << quint64(50) << quint64(100) << true << 0;
    // Both values are above 4294967295, the largest 32-bit number, so a narrower type on the way
    // would change them.
    QTest::newRow("large space") << QByteArray("{\"diskspace\":8000000000,\"files\":1,"
                                               "\"usedspace\":5000000000}")
                                 << true << 1u << quint64(5000000000) << quint64(8000000000)
                                 << false << 0;
    // Files, used space and disk space are all needed for success. When one is missing the others
    // are still filled in, so a caller has to look at success before it trusts a zero.
    QTest::newRow("no files") << QByteArray("{\"diskspace\":100,\"usedspace\":50}") << false << 0u
                              << quint64(50) << quint64(100) << false << 0;
    QTest::newRow("no usedspace") << QByteArray("{\"diskspace\":100,\"files\":2}") << false << 2u
                                  << quint64(0) << quint64(100) << false << 0;
    // The advert id is read although the reply as a whole counts as failed.
    QTest::newRow("no diskspace") << QByteArray("{\"files\":2,\"usedspace\":5,\"advert_id\":4}")
                                  << false << 2u << quint64(5) << quint64(0) << false << 4;
}

void TestServerRequests::statusReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(uint, files);
    QFETCH(quint64, used);
    QFETCH(quint64, total);
    QFETCH(bool, update);
    QFETCH(int, advertId);
    server->setFault("status", Fault::answer(200, body));
    StorageCommunication comm;
    const StatusResult result = comm.getStatus(account.sessionId, 0, 0);
    QCOMPARE(result.success, success);
    QCOMPARE(result.status, 200);
    QCOMPARE(result.files, files);
    QCOMPARE(result.usedSpace, used);
    QCOMPARE(result.totalSpace, total);
    QCOMPARE(result.updateAvailable, update);
    QCOMPARE(result.advertId, advertId);
}

void TestServerRequests::advert()
{
    server->addAdvert(3, "<p>Offer</p>");
    StorageCommunication comm;
    QCOMPARE(comm.getAdvert(account.sessionId, 3), QStringLiteral("<p>Offer</p>"));
    COMPARE_SECRET_BYTES(server->lastRequest("advert").body,
                         withSession("{\"advert_id\":3,\"session_id\":\"%SID%\"}"));

    QCOMPARE(comm.getAdvert(account.sessionId, 4), QString()); // unknown: 404
    // getAdvert() returns just a text, empty for a failure, so the log is where the 404 can be
    // noticed.
    QVERIFY(env->logged("Network error:", QtWarningMsg));
}

void TestServerRequests::advertReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("text");
    // The length is passed because the literal would otherwise end at its zero byte. The five
    // bytes reach the client, and the text stops before the zero, leaving "ab".
    QTest::newRow("zero byte") << QByteArray("ab\0cd", 5) << "ab";
    // The single byte e9 is a whole character in Latin-1 but not valid UTF-8 on its own, so this
    // row tells the two decodings apart.
    QTest::newRow("latin-1") << QByteArray("caf\xe9") << QString::fromLatin1("caf\xe9");
    QTest::newRow("empty") << QByteArray() << QString();
}

void TestServerRequests::advertReply()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, text);
    server->setFault("advert", Fault::answer(200, body, "text/html"));
    StorageCommunication comm;
    QCOMPARE(comm.getAdvert(account.sessionId, 3), text);
}

void TestServerRequests::heartbeat()
{
    StorageCommunication comm;
    const RequestResult result = comm.heartbeat();
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);
    const RecordedRequest request = server->lastRequest("heartbeat");
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/heartbeat"));
    // The heartbeat needs no login: the request carries neither a body nor a session id.
    QVERIFY(request.body.isEmpty());
}

// ---- Update and configuration --------------------------------------------------------------

void TestServerRequests::updateCheck()
{
    const QByteArray package = "zip bytes of the package";
    server->setUpdate("1.0.2000", package);
    StorageCommunication comm;

    // An empty argument makes the client send its standard user agent, which is compared below.
    const UpdateInfo standard = comm.checkUpdate(QString());
    QVERIFY(standard.success);
    QCOMPARE(standard.version, QStringLiteral("1.0.2000"));
    // The hash is expected as the hexadecimal text of the SHA-1 over the package bytes, not as the
    // 20 raw bytes.
    QCOMPARE(standard.hash, QCryptographicHash::hash(package, QCryptographicHash::Sha1).toHex());
    QVERIFY(standard.location.isValid());
    QCOMPARE(standard.location.scheme(), QStringLiteral("https"));
    QCOMPARE(server->lastRequest("update").header("User-Agent"),
             QByteArray("TorvalineClient/1.0.1655/linux/1.2"));

    // A text passed in takes the place of the standard user agent as a whole and is not added to
    // it.
    const UpdateInfo custom = comm.checkUpdate("TorvalineClient/0.0.0/windows");
    QVERIFY(custom.success);
    const RecordedRequest request = server->lastRequest("update");
    QCOMPARE(request.method, QByteArray("GET"));
    // The client's header lines are compared as one set, so a header that is added or lost by
    // accident shows up too.
    QCOMPARE(ServerTest::clientHeaderLines(request),
             ServerTest::standardHeaderLines("TorvalineClient/0.0.0/windows"));

    // Without an update the server answers 404, so "nothing new" reaches the caller as a failed
    // check with that status.
    server->clearUpdate();
    const UpdateInfo none = comm.checkUpdate(QString());
    QCOMPARE(none.success, false);
    QCOMPARE(none.status, 404);
}

void TestServerRequests::updateReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("location");
    QTest::addColumn<QByteArray>("hash");
    QTest::addColumn<QString>("version");
    // A reply without hash or version fails, yet the fields it does have are handed on. The
    // location is set in each of these rows, whether they succeed or not.
    QTest::newRow("no hash") << QByteArray("{\"location\":\"https://x/p.zip\",\"version\":\"2\"}")
                             << false << "https://x/p.zip" << QByteArray() << "2";
    QTest::newRow("no version") << QByteArray("{\"hash\":\"ab\",\"location\":\"https://x/p.zip\"}")
                                << false << "https://x/p.zip" << QByteArray("ab") << QString();
    QTest::newRow("all") << QByteArray("{\"hash\":\"ab\",\"location\":\"https://x/p.zip\","
                                       "\"version\":\"2\"}")
                         << true << "https://x/p.zip" << QByteArray("ab") << "2";
}

void TestServerRequests::updateReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QString, location);
    QFETCH(QByteArray, hash);
    QFETCH(QString, version);
    server->setFault("update", Fault::answer(200, body));
    StorageCommunication comm;
    const UpdateInfo info = comm.checkUpdate(QString());
    QCOMPARE(info.success, success);
    QCOMPARE(info.status, 200);
    // An update's location is a QUrl, so the expected text is turned into one before comparing.
    QCOMPARE(info.location, QUrl(location));
    QCOMPARE(info.hash, hash);
    QCOMPARE(info.version, version);
}

void TestServerRequests::configRoundTrip()
{
    // QVariantMap sorts its keys, so the order written here has no effect on the bytes sent:
    // backup_delta goes out first though it is listed last.
    const QVariantMap config{{"directories", "/home/ann/Documents,/home/ann/Music"},
                             {"restore_paths", ""},
                             {"exclusions", "tmp|bak"},
                             {"cpu_usage", 1},
                             {"throughput_value", 100},
                             {"backup_delta", 86400}};
    StorageCommunication comm;
    const RequestResult written = comm.writeConfig(account.sessionId, config);
    QVERIFY(written.success);
    // Numbers stay numbers and an empty text is sent as an empty text. A setting is not left out
    // because it has no value.
    COMPARE_SECRET_BYTES(server->lastRequest("config/write").body,
                         withSession("{\"config\":{\"backup_delta\":86400,\"cpu_usage\":1,"
                                     "\"directories\":\"/home/ann/Documents,/home/ann/Music\","
                                     "\"exclusions\":\"tmp|bak\",\"restore_paths\":\"\","
                                     "\"throughput_value\":100},\"session_id\":\"%SID%\"}"));

    // The old entry has to be gone afterwards, which shows that readConfig() replaces the map and
    // does not merge into it. Comparing the keys below checks this.
    QVariantMap read{{"stale", 1}};
    const RequestResult result = comm.readConfig(account.sessionId, read);
    QVERIFY(result.success);
    COMPARE_SECRET_BYTES(server->lastRequest("config/read").body,
                         withSession("{\"session_id\":\"%SID%\"}"));
    QCOMPARE(read.keys(), config.keys());
    // Values are compared as text because a number that has gone through JSON may come back as
    // another numeric type than the int that was sent.
    for (auto it = config.cbegin(); it != config.cend(); ++it)
        QCOMPARE(read.value(it.key()).toString(), it.value().toString());

    server->setFault("config/write", Fault::answer(403));
    const RequestResult refused = comm.writeConfig(account.sessionId, config);
    QCOMPARE(refused.success, false);
    QCOMPARE(refused.status, 403);
}

void TestServerRequests::configReadReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QVariantMap>("config");
    const QVariantMap before{{"kept", QStringLiteral("yes")}};
    // A valid reply without a usable "config" object counts as an empty configuration: success,
    // and the caller's map is emptied.
    QTest::newRow("no config") << QByteArray("{\"other\":1}") << true << QVariantMap();
    QTest::newRow("config not an object") << QByteArray("{\"config\":3}") << true << QVariantMap();
    // When the reply cannot be parsed the map is left as it was, so a broken answer does not wipe
    // settings the caller already has.
    QTest::newRow("not json") << QByteArray("config") << false << before;
    QTest::newRow("config") << QByteArray("{\"config\":{\"cpu_usage\":\"2\"}}") << true
                            << QVariantMap{{"cpu_usage", QStringLiteral("2")}};
}

void TestServerRequests::configReadReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QVariantMap, config);
    server->setFault("config/read", Fault::answer(200, body));
    StorageCommunication comm;
    // The same content as "before" in the data function. The failing row compares against it.
    QVariantMap map{{"kept", QStringLiteral("yes")}};
    const RequestResult result = comm.readConfig(account.sessionId, map);
    QCOMPARE(result.success, success);
    QCOMPARE(result.status, 200);
    QCOMPARE(map, config);
}

// ---- Error report ----------------------------------------------------------------------------

void TestServerRequests::reportError_data()
{
    QTest::addColumn<bool>("withSession");
    QTest::addColumn<bool>("attachLog");
    QTest::addColumn<bool>("logExists");
    QTest::newRow("with log") << true << true << true;
    QTest::newRow("without log") << true << false << true;
    QTest::newRow("missing log file") << true << true << false;
    QTest::newRow("empty session") << false << true << true;
}

void TestServerRequests::reportError()
{
    QFETCH(bool, withSession);
    QFETCH(bool, attachLog);
    QFETCH(bool, logExists);

    // The log file is written by hand here, so its directory has to exist first.
    QDir().mkpath(env->dataDirectory());
    if (logExists) {
        QFile log(env->dataDirectory() + "/application.log");
        QVERIFY(log.open(QIODevice::WriteOnly));
        // The first line ends with a carriage return and a line feed, the second with a line feed
        // alone. The expected body further down has plain line feeds in both places, so the log is
        // sent with its line ends made uniform.
        log.write("[01/02/2024/10:00:00+00] first\r\nsecond\n");
    }
    // The report holds a character of two UTF-8 bytes and a line break, and both have to arrive
    // unchanged.
    const QByteArray report = "Report text \xc3\xa9\nline 2";
    const QString session = withSession ? account.sessionId : QString();
    StorageCommunication comm;
    comm.reportError(session, report, attachLog);

    // The test takes no result from reportError(), so success is read from what the server
    // recorded.
    QCOMPARE(server->requestCount("reporterror"), 1);
    const RecordedRequest request = server->lastRequest("reporterror");
    QCOMPARE(request.status, 200);
    const QByteArray b = ServerTest::boundaryOf(request);
    // The boundary depends on the time of sending. It is checked for its form and then taken from
    // the request to build the expected body.
    QVERIFY(ServerTest::isTimeBoundary(b));
    // The part names contain the time of sending, which the test cannot know beforehand. It is
    // read from the body here and reused below.
    const QRegularExpressionMatch m =
        QRegularExpression("name=\"dump/(\\d+)\"").match(QString::fromLatin1(request.body));
    QVERIFY(m.hasMatch());
    const QByteArray t = m.captured(1).toLatin1();
    // Two minutes of tolerance allow for a slow machine and still catch a time in the wrong unit,
    // such as milliseconds.
    QVERIFY(qAbs(t.toLongLong() - QDateTime::currentSecsSinceEpoch()) < 120);

    // The parts follow one another with a line break before each boundary after the first. With an
    // empty session the first part holds an empty id, and the report is still sent.
    QByteArray expected = "--" + b + "\r\n"
                          "Content-Disposition: form-data; name=\"session\"\r\n"
                          "Content-Type: plain/text\r\n\r\n"
                          "{\"session_id\": \"" + session.toLatin1() + "\"}"
                          "\r\n--" + b + "\r\n"
                          "Content-Disposition: form-data; name=\"dump/" + t
                          + "\" filename=\"dump/" + t + "\"\r\n"
                          "Content-Type: plain/text\r\n\r\n"
                          + report;
    // The log part is decided by the caller's wish and not by the file. If the file is missing,
    // the headers are sent with an empty content.
    if (attachLog) {
        expected += "\r\n--" + b + "\r\n"
                    "Content-Disposition: form-data; name=\"report/" + t
                    + "\" filename=\"report/" + t + "\"\r\n"
                    "Content-Type: plain/text\r\n\r\n";
        if (logExists)
            expected += "[01/02/2024/10:00:00+00] first\nsecond\n";
    }
    expected += "\r\n--" + b + "--\r\n";
    COMPARE_SECRET_BYTES(request.body, expected);

    const QList<ErrorReportRecord> reports = server->errorReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports[0].report, report);
    // Because the part is sent even without a file, the server sees a log in the "missing log
    // file" row as well.
    QCOMPARE(reports[0].hasLog, attachLog);
}

// ---- Backup and write sessions ---------------------------------------------------------------

void TestServerRequests::backupOpenAndClose_data()
{
    QTest::addColumn<bool>("succeeded");
    QTest::addColumn<QString>("result");
    QTest::newRow("success") << true << "success";
    QTest::newRow("error") << false << "error";
}

void TestServerRequests::backupOpenAndClose()
{
    QFETCH(bool, succeeded);
    QFETCH(QString, result);
    StorageCommunication comm;
    const BackupOpenResult open = comm.openBackup(account.sessionId);
    QVERIFY(open.success);
    QCOMPARE(open.status, 200);
    QVERIFY(!open.backupSessionId.isEmpty());
    COMPARE_SECRET_BYTES(server->lastRequest("backup/open").body,
                         withSession("{\"session_id\":\"%SID%\"}"));

    // The flag becomes a word in the request: true is sent as "success" and false as "error". The
    // server's record below has to show the same word.
    QVERIFY(comm.closeBackup(account.sessionId, open.backupSessionId, succeeded));
    COMPARE_SECRET_BYTES(server->lastRequest("backup/close").body,
                         withSession("{\"backup_session_id\":\"" + open.backupSessionId.toUtf8()
                                     + "\",\"result\":\"" + result.toUtf8()
                                     + "\",\"session_id\":\"%SID%\"}"));
    const QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions[0].open, false);
    QCOMPARE(sessions[0].result, result);
}

void TestServerRequests::backupOpenReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("id");
    QTest::newRow("id") << QByteArray("{\"backup_session_id\":\"b1\"}") << true << "b1";
    // Any scalar is taken as text; without one the session is open all the same, without an id.
    QTest::newRow("no id") << QByteArray("{}") << true << QString();
    // An empty text, a null and a missing key give the same outcome, an open session without an
    // id.
    QTest::newRow("empty id") << QByteArray("{\"backup_session_id\":\"\"}") << true << QString();
    QTest::newRow("null id") << QByteArray("{\"backup_session_id\":null}") << true << QString();
    QTest::newRow("number id") << QByteArray("{\"backup_session_id\":12}") << true << "12";
    // This is 2 to the power of 53 plus 1. A double cannot hold it and would turn it into
    // 9007199254740992, so the id must not pass through one.
    QTest::newRow("large number id") << QByteArray("{\"backup_session_id\":9007199254740993}")
                                     << true << "9007199254740993";
    QTest::newRow("fraction id") << QByteArray("{\"backup_session_id\":1.5}") << true << "1.5";
    QTest::newRow("true id") << QByteArray("{\"backup_session_id\":true}") << true << "true";
    // Objects and lists cannot be taken as text. They leave the id empty and do not turn the call
    // into a failure.
    QTest::newRow("object id") << QByteArray("{\"backup_session_id\":{\"a\":\"b\"}}") << true
                               << QString();
    QTest::newRow("list id") << QByteArray("{\"backup_session_id\":[\"b1\"]}") << true << QString();
    QTest::newRow("array") << QByteArray("[\"b1\"]") << true << QString();
    // Text that is not JSON does fail, although the HTTP status is 200 here as in the other rows.
    QTest::newRow("not json") << QByteArray("b1") << false << QString();
}

void TestServerRequests::backupOpenReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QString, id);
    server->setFault("backup/open", Fault::answer(200, body));
    StorageCommunication comm;
    const BackupOpenResult open = comm.openBackup(account.sessionId);
    QCOMPARE(open.success, success);
    QCOMPARE(open.status, 200);
    QCOMPARE(open.backupSessionId, id);
}

void TestServerRequests::backupCloseFailure()
{
    StorageCommunication comm;
    // closeBackup() returns a plain yes or no without a status, so the reason is checked in the
    // log afterwards.
    QCOMPARE(comm.closeBackup(account.sessionId, "no-such-session", true), false); // 404
    QVERIFY(env->logged("Network error:", QtWarningMsg));

    // With a 200 the body is not looked at, so a reply that is no JSON still closes the session
    // successfully.
    server->setFault("backup/close", Fault::answer(200, "anything at all", "text/plain"));
    QVERIFY(comm.closeBackup(account.sessionId, "no-such-session", false));
}

void TestServerRequests::writeOpenAndClose_data()
{
    addBackupSessionRows();
}

void TestServerRequests::writeOpenAndClose()
{
    QFETCH(bool, inBackup);
    StorageCommunication comm;
    // Without a backup session the id stays a null string, which the calls below take to mean that
    // the upload stands by itself.
    const QString backupId = inBackup ? comm.openBackup(account.sessionId).backupSessionId : QString();
    // One full block of 65536 bytes and 10 bytes more, so the file needs two blocks. The sum,
    // 65546, is the size expected in the request.
    const qint64 size = 65536 + 10;
    const WriteOpenResult open = comm.openWrite(account.sessionId, "home/ann/big.bin", size, 0);
    QVERIFY(open.success);
    QCOMPARE(open.version, 1u);
    QVERIFY(!open.writeSessionId.isEmpty());
    COMPARE_SECRET_BYTES(server->lastRequest("write/open").body,
                         withSession("{\"path\":\"home/ann/big.bin\",\"session_id\":\"%SID%\","
                                     "\"size\":65546,\"version\":0}"));

    // A block's key is its number, counted from 1, and its hash. The hashes belong to other texts
    // than the bytes sent, and the upload is still expected to succeed.
    QMap<QString, QByteArray> blocks{{"1/" + sha1Hex("one"), QByteArray(65536, 'a')},
                                     {"2/" + sha1Hex("two"), QByteArray(16, 'b')}};
    QVERIFY(comm.writeBlocks(account.sessionId, open.writeSessionId, blocks, backupId).success);

    const RequestResult closed = comm.closeWrite(account.sessionId, open.writeSessionId, backupId);
    QVERIFY(closed.success);
    QCOMPARE(closed.status, 200);
    // The name sorts before session_id, so in the alphabetical body it can be put in front as a
    // ready piece, comma included.
    const QByteArray backupKey = inBackup
                                     ? "\"backup_session_id\":\"" + backupId.toUtf8() + "\","
                                     : QByteArray();
    COMPARE_SECRET_BYTES(server->lastRequest("write/close").body,
                         withSession("{" + backupKey + "\"session_id\":\"%SID%\","
                                     "\"write_session_id\":\"" + open.writeSessionId.toUtf8()
                                     + "\"}"));
    // One version is on the server after closing, which shows that both blocks were taken as one
    // file.
    QCOMPARE(server->file("home/ann/big.bin").versions.size(), 1);

    // A large size and a held version go out as plain JSON numbers.
    const WriteOpenResult next =
        comm.openWrite(account.sessionId, "home/ann/big.bin", Q_INT64_C(20000000000), 1);
    // The refusal is of no concern for the body check that follows, since the request was recorded
    // before it was turned down. The size is beyond 32 bits.
    QCOMPARE(next.status, 403); // more than the account holds
    COMPARE_SECRET_BYTES(server->lastRequest("write/open").body,
                         withSession("{\"path\":\"home/ann/big.bin\",\"session_id\":\"%SID%\","
                                     "\"size\":20000000000,\"version\":1}"));

    // Closing twice: the kept status of the server.
    const RequestResult again = comm.closeWrite(account.sessionId, open.writeSessionId, backupId);
    QCOMPARE(again.success, false);
    // The write session was closed by the first call, so the server reports a conflict, and the
    // client passes the 409 on unchanged.
    QCOMPARE(again.status, 409);
}

void TestServerRequests::writeOpenReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("id");
    QTest::addColumn<uint>("version");
    // Both the id and the version are needed for success. The one that is there is still filled
    // in.
    QTest::newRow("no version") << QByteArray("{\"write_session_id\":\"w1\"}") << false << "w1" << 0u;
    QTest::newRow("no id") << QByteArray("{\"version\":4}") << false << QString() << 4u;
    // What counts is that the version is present. Zero is a valid value and must not be taken for
    // a missing one.
    QTest::newRow("version 0") << QByteArray("{\"version\":0,\"write_session_id\":\"w1\"}") << true
                               << "w1" << 0u;
    // A complete answer wrapped in a list is not unwrapped, so both fields count as missing.
    QTest::newRow("array") << QByteArray("[{\"version\":1,\"write_session_id\":\"w1\"}]") << false
                           << QString() << 0u;
}

void TestServerRequests::writeOpenReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QString, id);
    QFETCH(uint, version);
    server->setFault("write/open", Fault::answer(200, body));
    StorageCommunication comm;
    const WriteOpenResult open = comm.openWrite(account.sessionId, "home/ann/x", 70000, 0);
    QCOMPARE(open.success, success);
    QCOMPARE(open.status, 200);
    QCOMPARE(open.writeSessionId, id);
    QCOMPARE(open.version, version);
}

// ---- Block uploads ---------------------------------------------------------------------------

void TestServerRequests::writeBlocks_data()
{
    addBackupSessionRows();
}

void TestServerRequests::writeBlocks()
{
    QFETCH(bool, inBackup);
    StorageCommunication comm;
    const QString backupId = inBackup ? comm.openBackup(account.sessionId).backupSessionId : QString();
    const WriteOpenResult open =
        comm.openWrite(account.sessionId, "home/ann/ten.bin", 10 * 65536, 0);
    QVERIFY(open.success);

    QMap<QString, QByteArray> blocks;
    QList<QPair<QByteArray, QByteArray>> parts; // expected order: 10, 8, 9
    // The map orders its keys as text, and "10/" comes before "8/" because the character 1 sorts
    // before 8. The blocks therefore go out as 10, 8, 9. That is the order of this loop, so
    // "parts" lists them as they are sent.
    for (int n : {10, 8, 9}) {
        QByteArray data(65536, char(n));
        // A line break at the start of the data looks like the one that ends the part's headers.
        // It must reach the server as content and not be trimmed or doubled.
        data[0] = '\r';
        data[1] = '\n';
        const QByteArray name = QByteArray::number(n) + "/" + sha1Hex(data).toLatin1();
        blocks.insert(QString::fromLatin1(name), data);
        parts.append({name, data});
    }
    const RequestResult result =
        comm.writeBlocks(account.sessionId, open.writeSessionId, blocks, backupId);
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);

    const RecordedRequest request = server->lastRequest("write/block");
    const QByteArray b = ServerTest::boundaryOf(request);
    QVERIFY(ServerTest::isTimeBoundary(b));
    // This text has blanks after colons and commas and its keys are not sorted, unlike the plain
    // JSON requests. It has to match byte for byte, so the expected form is put together by hand.
    QByteArray session = withSession("{\"session_id\": \"%SID%\", \"write_session_id\": \""
                                     + open.writeSessionId.toUtf8() + "\"");
    if (inBackup)
        session += ", \"backup_session_id\": \"" + backupId.toUtf8() + "\"";
    session += "}";
    // The sent boundary is used again here, so everything between the boundaries is compared and
    // not just the data.
    COMPARE_SECRET_BYTES(request.body, ServerTest::blockUploadBody(b, session, parts));

    const QList<WriteSessionRecord> writes = server->writeSessions();
    QCOMPARE(writes.size(), 1);
    // The server notes the blocks as they arrive, which confirms the order from its side.
    QCOMPARE(writes[0].blocksReceived, QList<quint32>({10, 8, 9}));

    // Answered with 200, a block upload succeeds whatever the body holds.
    server->setFault("write/block", Fault::answer(200, "not json", "text/plain"));
    QVERIFY(comm.writeBlocks(account.sessionId, open.writeSessionId, blocks, backupId).success);
}

// A single block sent on its own and the same block sent through the map must give the same body,
// so the two ways of uploading cannot drift apart.
void TestServerRequests::writeBlockOneBlockForm()
{
    StorageCommunication comm;
    const WriteOpenResult open = comm.openWrite(account.sessionId, "home/ann/two.bin", 70000, 0);
    QVERIFY(open.success);
    const QByteArray data(65536, 'z');
    const QString hash = sha1Hex("plain block");
    QVERIFY(comm.writeBlock(account.sessionId, open.writeSessionId, 1, data, hash, QString()).success);
    // Kept in a variable because the next upload takes its place as the last request.
    const RecordedRequest single = server->lastRequest("write/block");

    QVERIFY(comm.writeBlocks(account.sessionId, open.writeSessionId, {{"1/" + hash, data}}, QString())
                .success);
    const RecordedRequest viaMap = server->lastRequest("write/block");

    const QByteArray session = withSession("{\"session_id\": \"%SID%\", \"write_session_id\": \""
                                           + open.writeSessionId.toUtf8() + "\"}");
    // Each body is checked with its own boundary. The boundaries come from the time of sending and
    // can differ between the two requests, so comparing the bodies with each other directly could
    // fail.
    COMPARE_SECRET_BYTES(single.body,
                         ServerTest::blockUploadBody(ServerTest::boundaryOf(single), session,
                                                     {{"1/" + hash.toLatin1(), data}}));
    COMPARE_SECRET_BYTES(viaMap.body,
                         ServerTest::blockUploadBody(ServerTest::boundaryOf(viaMap), session,
                                                     {{"1/" + hash.toLatin1(), data}}));
}

void TestServerRequests::sessionTextEscaping_data()
{
    QTest::addColumn<QString>("writeSessionId");
    QTest::addColumn<QByteArray>("escaped");
    QTest::newRow("ordinary") << "a1B2-c3_d4" << QByteArray("a1B2-c3_d4");
    // The quote and the backslash each get a backslash in front: w"1\x is sent as w\"1\\x.
    // Unescaped, the quote would end the text early.
    QTest::newRow("quote and backslash") << "w\"1\\x" << QByteArray("w\\\"1\\\\x");
    QTest::newRow("control character") << "w\n1" << QByteArray("w\\u000a1");
    QTest::newRow("non-ascii") << QString::fromUtf8("w\xc3\xa9") << QByteArray("w\\u00e9");
}

void TestServerRequests::sessionTextEscaping()
{
    QFETCH(QString, writeSessionId);
    QFETCH(QByteArray, escaped);
    // The ids in these rows were made up and belong to no write session on the server, so the
    // answer is given in its place.
    server->setFault("write/block", Fault::answer(200));
    StorageCommunication comm;
    const QString hash = sha1Hex("x");
    QVERIFY(comm.writeBlock(account.sessionId, writeSessionId, 1, "data", hash, QString()).success);
    const RecordedRequest request = server->lastRequest("write/block");
    const QByteArray session =
        withSession("{\"session_id\": \"%SID%\", \"write_session_id\": \"" + escaped + "\"}");
    COMPARE_SECRET_BYTES(request.body,
                         ServerTest::blockUploadBody(ServerTest::boundaryOf(request), session,
                                                     {{"1/" + hash.toLatin1(), "data"}}));
    // The server reads the same id back out of the session text.
    const QJsonDocument parsed = QJsonDocument::fromJson(session);
    QCOMPARE(parsed.object().value("write_session_id").toString(), writeSessionId);
}

void TestServerRequests::writeQuick_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("inBackup");
    QTest::newRow("in backup") << "home/ann/q.txt" << true;
    QTest::newRow("without backup") << "home/ann/q.txt" << false;
    // The question mark is the third byte of its group of three, and its low six bits are 63,
    // which base64 writes as a slash. The encoded path then contains the character that also
    // separates the fields of the part name.
    QTest::newRow("base64 with slash") << "home/ann/quick?.txt" << true;
}

void TestServerRequests::writeQuick()
{
    QFETCH(QString, path);
    QFETCH(bool, inBackup);
    StorageCommunication comm;
    const QString backupId = inBackup ? comm.openBackup(account.sessionId).backupSessionId : QString();
    const QByteArray plain = "small file\n";
    // The bytes sent are unlike the plain text in content and length. A mix-up between the two in
    // the part name or the stored file would show.
    const QByteArray cipher(16, '\x5a');
    const WriteResult result = comm.writeQuick(account.sessionId, cipher, 0, path, plain.size(),
                                               sha1Hex(plain), backupId);
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);
    // The client reports version 0 as the one it holds, and the server stores the file as version
    // 1.
    QCOMPARE(result.version, 1u);

    const RecordedRequest request = server->lastRequest("write/quick");
    const QByteArray b = ServerTest::boundaryOf(request);
    QVERIFY(ServerTest::isTimeBoundary(b));
    const QByteArray base64 = path.toUtf8().toBase64();
    // The part name carries what "write/open" would otherwise say: the plain size, the held
    // version, the hash of the plain text and the path in base64. Here the text has 11 bytes and
    // the version is 0, so the name begins with "11/0/".
    const QByteArray name = "11/0/" + sha1Hex(plain).toLatin1() + "/" + base64;
    QByteArray session = withSession("{\"session_id\": \"%SID%\"");
    if (inBackup)
        session += ", \"backup_session_id\": \"" + backupId.toUtf8() + "\"";
    session += "}";
    COMPARE_SECRET_BYTES(request.body, ServerTest::blockUploadBody(b, session, {{name, cipher}}));
    // Makes sure that the special row really tests a slash. A changed path could lose it without
    // anybody noticing.
    if (path.contains('?'))
        QVERIFY(base64.contains('/'));

    // The file is looked up by its plain path, so the server must have decoded the base64 name,
    // slash included.
    const StoredFile stored = server->file(path);
    QVERIFY(stored.latest());
    QCOMPARE(stored.latest()->ciphertext(), cipher);
    QVERIFY(stored.latest()->backupSessionId == backupId);
}

void TestServerRequests::writeQuickReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("status");
    QTest::addColumn<uint>("version");
    QTest::addColumn<QString>("critical");

    // An entry for another file. It stands first in the lists below, so code that simply took the
    // first entry would report version 8.
    const QByteArray other = "{\"path\":\"home/ann/other\",\"status\":200,\"version\":8}";
    // The entry is found by its path, so version 4 is returned and not 8.
    QTest::newRow("stored") << "[" + other + ",{\"path\":\"home/ann/q.txt\",\"status\":200,"
                                             "\"version\":4}]"
                            << true << 200 << 4u << QString();
    // A 409 inside the list is turned into 499, while the 403 in the next row is passed on as it
    // is. The version stays 0 although the entry names one.
    QTest::newRow("409") << "[" + other + ",{\"path\":\"home/ann/q.txt\",\"status\":409,"
                                          "\"version\":1}]"
                         << false << 499 << 0u << "Quick write status:  409";
    QTest::newRow("403") << QByteArray("[{\"path\":\"home/ann/q.txt\",\"status\":403}]") << false
                         << 403 << 0u << "Quick write status:  403";
    // The first entry for the path decides. The second, a 409, is neither returned nor logged.
    QTest::newRow("first of two") << QByteArray("[{\"path\":\"home/ann/q.txt\",\"status\":200,"
                                                "\"version\":2},{\"path\":\"home/ann/q.txt\","
                                                "\"status\":409}]")
                                  << true << 200 << 2u << QString();
    // When the reply does not mention the file, the call fails but keeps the HTTP status 200. A
    // caller cannot tell this failure by the status alone.
    QTest::newRow("path missing") << "[" + other + "]" << false << 200 << 0u << QString();
    QTest::newRow("object") << QByteArray("{\"path\":\"home/ann/q.txt\",\"status\":200}") << false
                            << 200 << 0u << QString();
    // The upload names the file in base64, but the reply is matched against the plain path, so an
    // entry with an encoded name is not found.
    QTest::newRow("base64 is not the path")
        << QByteArray("[{\"path\":\"aG9tZS9hbm4vcS50eHQ=\",\"status\":200,\"version\":3}]") << false
        << 200 << 0u << QString();
}

void TestServerRequests::writeQuickReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(int, status);
    QFETCH(uint, version);
    QFETCH(QString, critical);
    server->setFault("write/quick", Fault::answer(200, body));
    StorageCommunication comm;
    const WriteResult result = comm.writeQuick(account.sessionId, QByteArray(16, 'q'), 0,
                                               "home/ann/q.txt", 5, sha1Hex("x"), QString());
    QCOMPARE(result.success, success);
    QCOMPARE(result.status, status);
    QCOMPARE(result.version, version);
    // A critical message belongs to an entry that was found with a bad status. An entry that is
    // missing altogether gives no such message.
    if (critical.isEmpty())
        QVERIFY(!env->logged("Quick write status"));
    else
        QVERIFY(env->logged(critical, QtCriticalMsg));
}

// ---- Listing and reading ---------------------------------------------------------------------

void TestServerRequests::listingBodies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("platform");
    QTest::addColumn<bool>("showExcluded");
    QTest::addColumn<int>("version");
    QTest::addColumn<QByteArray>("body");

    // For directories, show_excluded is sent in either state, as 0 or 1.
    QTest::newRow("directories") << "directories" << QString() << QString() << QString() << false
                                 << 0 << QByteArray("{\"session_id\":\"%SID%\",\"show_excluded\":0}");
    QTest::newRow("directories of another computer")
        << "directories" << QString() << "other-pc" << "windows" << true << 0
        << QByteArray("{\"name\":\"other-pc\",\"platform\":\"windows\",\"session_id\":\"%SID%\","
                      "\"show_excluded\":1}");
    // Another computer is named by name and platform together. If one of them is missing, the
    // other is left out as well and the request is about the session's own computer.
    QTest::newRow("directories, name without platform")
        << "directories" << QString() << "other-pc" << QString() << false << 0
        << QByteArray("{\"session_id\":\"%SID%\",\"show_excluded\":0}");
    // The leading slash is dropped from the path. Unlike for directories, show_excluded is left
    // out when it is off.
    QTest::newRow("files") << "files" << "/a/b" << QString() << QString() << false << 0
                           << QByteArray("{\"path\":\"a/b\",\"session_id\":\"%SID%\"}");
    QTest::newRow("files with excluded")
        << "files" << "/a/b" << "other-pc" << "windows" << true << 0
        << QByteArray("{\"name\":\"other-pc\",\"path\":\"a/b\",\"platform\":\"windows\","
                      "\"session_id\":\"%SID%\",\"show_excluded\":1}");
    QTest::newRow("files, platform without name")
        << "files" << "a/b" << QString() << "windows" << false << 0
        << QByteArray("{\"path\":\"a/b\",\"session_id\":\"%SID%\"}");
    QTest::newRow("versions") << "versions" << "/a/b" << QString() << QString() << false << 0
                              << QByteArray("{\"path\":\"a/b\",\"session_id\":\"%SID%\"}");
    // This request is the exception among the path requests: the slash stays, and the version is
    // sent even when it is 0.
    QTest::newRow("hash list keeps the path") << "read/hashlist" << "/a/b" << QString() << QString()
                                              << false << 0
                                              << QByteArray("{\"path\":\"/a/b\",\"session_id\":"
                                                            "\"%SID%\",\"version\":0}");
    QTest::newRow("hash list of another computer")
        << "read/hashlist" << "a/b" << "other-pc" << "windows" << false << 3
        << QByteArray("{\"name\":\"other-pc\",\"path\":\"a/b\",\"platform\":\"windows\","
                      "\"session_id\":\"%SID%\",\"version\":3}");
    // For reading a file, version 0 means the latest and is left out of the body. The next row
    // shows that another number is sent.
    QTest::newRow("read file, latest") << "read/file" << "/a/b" << QString() << QString() << false
                                       << 0
                                       << QByteArray("{\"path\":\"a/b\",\"session_id\":\"%SID%\"}");
    QTest::newRow("read file, version")
        << "read/file" << "/a/b" << "other-pc" << "windows" << false << 2
        << QByteArray("{\"name\":\"other-pc\",\"path\":\"a/b\",\"platform\":\"windows\","
                      "\"session_id\":\"%SID%\",\"version\":2}");
}

void TestServerRequests::listingBodies()
{
    QFETCH(QString, kind);
    QFETCH(QString, path);
    QFETCH(QString, name);
    QFETCH(QString, platform);
    QFETCH(bool, showExcluded);
    QFETCH(int, version);
    QFETCH(QByteArray, body);

    StorageCommunication comm;
    const QString sid = account.sessionId;
    if (kind == "directories") {
        // The caller owns the returned object. Just the recorded request matters here, so the
        // result is deleted at once.
        delete comm.getDirectories(sid, name, platform, showExcluded);
    } else if (kind == "files") {
        delete comm.getFiles(sid, path, name, platform, showExcluded);
    } else if (kind == "versions") {
        delete comm.getVersions(sid, path, name, platform);
    } else if (kind == "read/hashlist") {
        delete comm.readHashList(sid, path, version, name, platform);
    } else {
        // readFile() hands back a network reply that is still running, unlike the other calls, so
        // the test has to wait before the server can have recorded the request.
        std::unique_ptr<QNetworkReply> reply(comm.readFile(sid, path, version, name, platform));
        QSignalSpy finished(reply.get(), &QNetworkReply::finished);
        // The reply may have ended before the spy was attached, and then its signal would not come
        // again, so the state is asked first.
        QVERIFY(reply->isFinished() || finished.wait(10000));
    }
    // The kind is also the name under which the server counts the request. Exactly one shows that
    // nothing was sent twice.
    QCOMPARE(server->requestCount(kind), 1);
    COMPARE_SECRET_BYTES(server->lastRequest(kind).body, withSession(body));
}

void TestServerRequests::filesWithEmptyPath_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("empty") << QString();
    QTest::newRow("root") << "/";
}

// A single slash is empty once the leading slash is dropped, so it is treated like an empty path.
// The client answers by itself with success false and status 200, and logs a warning.
void TestServerRequests::filesWithEmptyPath()
{
    QFETCH(QString, path);
    StorageCommunication comm;
    std::unique_ptr<ServerReply> reply(comm.getFiles(account.sessionId, path, QString(), QString(), true));
    QCOMPARE(reply->success, false);
    QCOMPARE(reply->status, 200);
    // No request goes out, so the 200 above is not a status of the server.
    QCOMPARE(server->requestCount(), 0);
    QVERIFY(env->logged("Storage request warning: empty path (original: ", QtWarningMsg));
}

void TestServerRequests::listingReplies()
{
    const QByteArray plain = "seven b";
    // The same path is stored twice with different contents. The file listing must show it once
    // and the version listing twice.
    QVERIFY(server->storeVersion(kEmail, account.computer, "home/ann/docs/a.txt", plain.size(),
                                 {{sha1Hex(plain), QByteArray(16, 'e')}}));
    QVERIFY(server->storeVersion(kEmail, account.computer, "home/ann/docs/a.txt", plain.size(),
                                 {{sha1Hex(plain), QByteArray(16, 'f')}}));
    StorageCommunication comm;

    std::unique_ptr<ServerReply> dirs(comm.getDirectories(account.sessionId, QString(), QString(), false));
    QVERIFY(dirs->success);
    // The listing arrives as generic parsed data and not as a record, so the type is checked
    // before anything is read from it.
    QCOMPARE(dirs->data.typeId(), QMetaType::QVariantList);

    std::unique_ptr<ServerReply> files(
        comm.getFiles(account.sessionId, "/home/ann/docs", QString(), QString(), false));
    QVERIFY(files->success);
    const QVariantList fileList = files->data.toList();
    QCOMPARE(fileList.size(), 1);
    QCOMPARE(fileList[0].toMap().value("name").toString(), QStringLiteral("a.txt"));
    // The size is that of the plain text, 7 bytes, and not that of the 16 stored ones.
    QCOMPARE(fileList[0].toMap().value("size").toLongLong(), qint64(plain.size()));

    std::unique_ptr<ServerReply> versions(
        comm.getVersions(account.sessionId, "/home/ann/docs/a.txt", QString(), QString()));
    QVERIFY(versions->success);
    QCOMPARE(versions->data.toList().size(), 2);

    // Whatever its shape, the whole parsed reply is handed on.
    for (const QByteArray &odd : {QByteArray("{\"tree\":[1,{\"x\":null}],\"n\":2.5}"),
                                 QByteArray("[{\"tree\":[1,{\"x\":null}],\"n\":2.5},3,\"x\"]")}) {
        server->setFault("directories", Fault::answer(200, odd));
        std::unique_ptr<ServerReply> whole(comm.getDirectories(account.sessionId, QString(), QString(), false));
        QVERIFY(whole->success);
        // The client's data has to equal a plain parse of the same bytes, nested lists, nulls and
        // fractions included. An unexpected shape is left for the caller to judge.
        QCOMPARE(whole->data, QJsonDocument::fromJson(odd).toVariant());
    }

    std::unique_ptr<ServerReply> missing(
        comm.getVersions(account.sessionId, "/home/ann/none", QString(), QString()));
    QCOMPARE(missing->success, false);
    QCOMPARE(missing->status, 404);
    // After a failure the data is an invalid variant, which a caller can tell from an empty list.
    QVERIFY(!missing->data.isValid());
}

void TestServerRequests::fileReplyBelongsToTheObject()
{
    // A server that does not answer keeps the reply unfinished, so the checks below do not depend
    // on timing.
    server->setFault("read/file", Fault::hangForever());
    auto comm = std::make_unique<StorageCommunication>();
    // QPointer becomes null when its object is deleted, which makes the deletion visible without
    // touching freed memory.
    QPointer<QNetworkReply> reply = comm->readFile(account.sessionId, "/a/b", 0, QString(), QString());
    QVERIFY(reply);
    QVERIFY(!reply->isFinished()); // handed back at once, not waited for
    // The request leaves while the event loop runs, so the count is polled. Waiting for it means
    // that the reply is really in progress when its owner goes.
    QTRY_COMPARE(server->requestCount("read/file"), 1);
    // The reply goes with the object that created it. Code that reads a file this way has to keep
    // that object alive until it is done with the reply.
    comm.reset();
    QVERIFY(reply.isNull());
}

void TestServerRequests::hashListReply_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QStringList>("entries");
    QTest::newRow("empty") << QByteArray("[]") << true << QStringList();
    // Unlike the computer list, a hash list that arrives as an object is a failure and not an
    // empty success.
    QTest::newRow("not a list") << QByteArray("{\"block_id\":1}") << false << QStringList();
    // Block 12 stays before block 3, so the reply is not sorted by number. An id given as the text
    // "12" is read as a number just like the plain 3.
    QTest::newRow("order kept, text ids")
        << QByteArray("[{\"block_id\":\"12\",\"block_hash\":\"c\"},{\"block_id\":3,"
                      "\"block_hash\":\"a\"}]")
        << true << QStringList({"12:c", "3:a"});
}

void TestServerRequests::hashListReply()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(QStringList, entries);
    server->setFault("read/hashlist", Fault::answer(200, body));
    StorageCommunication comm;
    std::unique_ptr<HashListResult> list(
        comm.readHashList(account.sessionId, "home/ann/a", 0, QString(), QString()));
    QCOMPARE(list->success, success);
    QCOMPARE(list->status, 200);
    QStringList got;
    for (const BlockHashEntry &entry : list->blocks)
        got << QString::number(entry.blockId) + ":" + entry.blockHash;
    QCOMPARE(got, entries);
}

// ---- Removal -----------------------------------------------------------------------------------

void TestServerRequests::removalBodies_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("body");
    // Removal has one key more than the other two requests: exclude, sent as 0 when the flag is
    // false. The empty file list is sent and not left out.
    QTest::newRow("remove") << "backup/remove"
                            << QByteArray("{\"dirs\":[\"home/ann/docs\"],\"exclude\":0,\"files\":[],"
                                          "\"session_id\":\"%SID%\"}");
    QTest::newRow("include") << "backup/include"
                             << QByteArray("{\"dirs\":[\"home/ann/docs\"],\"files\":[],"
                                           "\"session_id\":\"%SID%\"}");
    QTest::newRow("exclude") << "backup/exclude"
                             << QByteArray("{\"dirs\":[\"home/ann/docs\"],\"files\":[],"
                                           "\"session_id\":\"%SID%\"}");
}

void TestServerRequests::removalBodies()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, body);
    const QByteArray plain = "x";
    // A file is stored below the directory so that the server has something to act on and the
    // effect can be checked at the end.
    QVERIFY(server->storeVersion(kEmail, account.computer, "home/ann/docs/a.txt", 1,
                                 {{sha1Hex(plain), QByteArray(16, 'e')}}));
    StorageCommunication comm;
    // Both lists start with an old entry, which a successful reply must replace and not extend.
    QVariantList outDirs{"stale"}, outFiles{"stale"};
    const QVariantList dirs{"home/ann/docs"};
    RequestResult result;
    if (kind == "backup/remove")
        result = comm.removeBackup(account.sessionId, dirs, {}, false, outDirs, outFiles);
    else if (kind == "backup/include")
        result = comm.includeBackup(account.sessionId, dirs, {}, outDirs, outFiles);
    else
        result = comm.excludeBackup(account.sessionId, dirs, {}, outDirs, outFiles);
    QVERIFY(result.success);
    QCOMPARE(result.status, 200);
    COMPARE_SECRET_BYTES(server->lastRequest(kind).body, withSession(body));
    QCOMPARE(outDirs.size(), 1);
    // The server answers for each path separately, with a map from the path to its own status,
    // here 200.
    QCOMPARE(outDirs[0].toMap().value("home/ann/docs").toInt(), 200);
    QCOMPARE(outFiles, QVariantList());
    // Including and excluding do not ask for deletion, so the check that the file has no latest
    // version is made for removal alone.
    if (kind == "backup/remove")
        QVERIFY(!server->file("home/ann/docs/a.txt").latest());
}

void TestServerRequests::removalReply_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("status");
    QTest::addColumn<QVariantList>("dirs");
    QTest::addColumn<QVariantList>("files");
    const QVariantList stale{QStringLiteral("stale")};
    // A status of 404 for one directory does not make the whole request fail; it is passed on in
    // the list. The missing file list becomes an empty one.
    QTest::newRow("no files key") << 200 << QByteArray("{\"dirs\":[{\"d\":404}]}") << true << 200
                                  << QVariantList{QVariantMap{{"d", 404}}} << QVariantList();
    // A value of the wrong type is treated like a missing one and gives an empty list.
    QTest::newRow("files not a list") << 200 << QByteArray("{\"dirs\":[],\"files\":\"f\"}") << true
                                      << 200 << QVariantList() << QVariantList();
    // When the request fails or the reply cannot be parsed, the caller's lists keep their old
    // content. Only a reply that was understood replaces them.
    QTest::newRow("403") << 403 << QByteArray() << false << 403 << stale << stale;
    QTest::newRow("not json") << 200 << QByteArray("oops") << false << 200 << stale << stale;
}

void TestServerRequests::removalReply()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(bool, success);
    QFETCH(int, status);
    QFETCH(QVariantList, dirs);
    QFETCH(QVariantList, files);
    server->setFault("backup/remove", Fault::answer(httpStatus, body));
    StorageCommunication comm;
    QVariantList outDirs{"stale"}, outFiles{"stale"};
    const RequestResult result =
        comm.removeBackup(account.sessionId, {"d"}, {"f"}, false, outDirs, outFiles);
    QCOMPARE(result.success, success);
    QCOMPARE(result.status, status);
    QCOMPARE(outDirs.size(), dirs.size());
    // The statuses are compared as int because the parsed number may have another type than the
    // 404 in the row. For the old text entries both sides give 0 here, so those are compared as a
    // whole below.
    for (int i = 0; i < dirs.size(); ++i)
        QCOMPARE(outDirs[i].toMap().value("d").toInt(), dirs[i].toMap().value("d").toInt());
    QCOMPARE(outFiles.size(), files.size());
    if (!files.isEmpty())
        QCOMPARE(outFiles, files);
    if (!dirs.isEmpty() && dirs[0].typeId() == QMetaType::QString)
        QCOMPARE(outDirs, dirs);
}

TORVALINE_TEST_GUILESS_MAIN(TestServerRequests)
#include "tst_serverrequests.moc"
