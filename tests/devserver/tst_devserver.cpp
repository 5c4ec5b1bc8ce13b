// Tests of the development backup server through its fixture, with raw HTTPS requests; every
// test runs once with the state in memory and once with it in a state folder. The test runs on
// the main thread, the server on its own.

#include "DevServer.h"
#include "DevServerFixture.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslSocket>
#include <QTest>

#include <memory>

// Drives the server over loopback HTTPS and compares the answer on the wire, the request as the
// server recorded it, and the state read back through the fixture. init() builds a new
// environment, server, network manager and account for each test or data row. Tests send through
// post(), postJson() and get(), which end in finish() and return a Reply. multipart() and
// session() write upload bodies by hand because the server checks their exact bytes. The restart
// tests go round the network: they open DevServerState on a folder, close it and open it again.
// Fault is declared a metatype here so that data rows can carry one.
Q_DECLARE_METATYPE(Fault)

namespace {

// What is kept of an answer once its QNetworkReply is on its way to deletion: finish() copies
// everything out, so a test can hold a Reply as long as it likes.
struct Reply
{
    // Stays 0 when no HTTP answer came at all, as for a dropped connection.
    int status = 0;
    // Set for HTTP failures too: Qt reports a 404 or 503 as an error although the status and body
    // arrived. A cut body gives the opposite mix, status 200 with an error.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
    QJsonValue json() const
    {
        // A body that does not parse leaves the document null, and object() then returns an empty
        // object. Lookups in it give default values, so a wrong body shows up as a failed
        // comparison in the test.
        const QJsonDocument d = QJsonDocument::fromJson(body);
        return d.isArray() ? QJsonValue(d.array()) : QJsonValue(d.object());
    }
};

// One file part of an upload. The name carries the metadata: block number and hash for
// write/block; for write/quick the plain size comes first and the path in Base64 last.
struct Part
{
    QByteArray name;
    QByteArray data;
};

// A block upload body as the client frames it.
QByteArray multipart(const QByteArray &boundary, const QByteArray &sessionText, const QList<Part> &parts)
{
    // The session part has no filename. The CRLF that ends its text is written with the delimiter
    // that follows, so sessionText is passed without one.
    QByteArray body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"session\"\r\n"
                      "Content-Type: plain/text\r\n\r\n" + sessionText;
    for (const Part &p : parts) {
        // The leading CRLF belongs to the delimiter and not to the data before it, so binary data
        // that ends in CR or LF keeps its exact length. Name and filename must be equal, because
        // the server refuses a part where they differ. Nothing is escaped, so the data must not
        // contain the delimiter.
        body += "\r\n--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + p.name + "\"; filename=\""
                + p.name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + p.data;
    }
    // With no parts this follows the session text directly, which is the upload without a block
    // that requestChecksComeInOrder_data() uses. The last CRLF is required: a body without it is
    // answered 400.
    body += "\r\n--" + boundary + "--\r\n";
    return body;
}

} // namespace

// Qt Test calls the private slots in the order declared, with init() and cleanup() around each
// one, and around each row of a test that has a _data() slot. The only thing carried from one test
// to the next is m_onDisk.
class TestDevServer : public QObject
{
    Q_OBJECT

public:
    explicit TestDevServer(bool onDisk) : m_onDisk(onDisk) {}

private slots:
    void init();
    void cleanup();

    void roundTripKeepsTheBytes();
    void newVersionInheritsUnsentBlocks();
    void incompleteVersionIsRefused();
    void excludeIncludeAndRemove();
    void updateAdvertsConfigAndReports();
    void malformedMultipartIsRefused_data();
    void malformedMultipartIsRefused();
    void requestChecksComeInOrder_data();
    void requestChecksComeInOrder();
    void recordsHeadersInWireOrder();
    void faultScript_data();
    void faultScript();
    void hangAndSilenceLeaveRequestsOpen();
    void certificatesVerifyAndDifferInCommonName();
    void stateSurvivesRestartFromFolder();
    void changesSurviveRestart();
    void earlierStateFileIsTakenOver();
    void largeReadIsStreamed_data();
    void largeReadIsStreamed();

private:
    Reply post(const QString &path, const QByteArray &body, const QByteArray &contentType = QByteArray());
    Reply postJson(const QString &path, const QJsonObject &object);
    Reply get(const QString &path);
    Reply finish(QNetworkReply *reply);
    QNetworkRequest request(const QString &path) const;
    QByteArray session(const QString &key2 = QString(), const QString &value2 = QString()) const;

    // Fixed for the whole run of an object; main() makes one object for each value.
    const bool m_onDisk;
    // Owns the folders that the server and the restart tests write to, so it is made first and
    // freed last.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<DevServerFixture> m_server;
    std::unique_ptr<QNetworkAccessManager> m_nam;
    // The login that requests are sent with. roundTripKeepsTheBytes() replaces the sessionId with
    // that of a second account, while email still names the first one; later checks there must
    // name the account explicitly.
    AccountSession m_account;
};

void TestDevServer::init()
{
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<DevServerFixture>(m_onDisk ? m_env->makeDir(QStringLiteral("fixture-state"))
                                                           : QString());
    // When a check in init() fails, Qt Test does not run the test itself, so the tests can use the
    // server and the account without checking them again.
    QVERIFY(m_server->isRunning());
    m_nam = std::make_unique<QNetworkAccessManager>();
    m_account = m_server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("pw"));
    QVERIFY(m_account.ok);
}

void TestDevServer::cleanup()
{
    // The reverse of the order in init(): the client's connections go first, then the server, and
    // the folders last, when the server no longer uses them.
    m_nam.reset();
    m_server.reset();
    m_env.reset();
}

QNetworkRequest TestDevServer::request(const QString &path) const
{
    // baseUrl() ends in a slash, so paths are given without a leading one: "heartbeat" is recorded
    // with the target "/heartbeat".
    QNetworkRequest r(QUrl(m_server->baseUrl() + path));
    // HTTP/2 sends header names in lower case and frames bodies without needing a Content-Length.
    // The tests of header order and of the missing Content-Length rely on HTTP/1.1.
    r.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    // Without this the 302 of the "extra header" fault would be followed, and the test would see
    // the result of a second request in place of the redirect itself.
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // recordsHeadersInWireOrder() expects this exact value, and expects these two headers in this
    // order ahead of the one it adds.
    r.setRawHeader("User-Agent", "TorvalineClient/1.0.1655/linux/1.2");
    r.setRawHeader("Connection", "Close");
    return r;
}

Reply TestDevServer::finish(QNetworkReply *reply)
{
    // The spy is made before the event loop runs again, so the signal cannot slip past it. A reply
    // that is already finished would not signal again, and waiting for it would cost the full 10
    // seconds. After a timeout the Reply is filled from whatever has arrived, and the test's
    // status check fails.
    if (!reply->isFinished()) {
        QSignalSpy done(reply, &QNetworkReply::finished);
        done.wait(10000);
    }
    Reply r;
    // The attribute is invalid when no status line arrived, and toInt() then gives 0.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.error = reply->error();
    r.body = reply->readAll();
    r.headers = reply->rawHeaderPairs();
    // Deleted from the event loop and not here, after the body and headers have been copied out.
    reply->deleteLater();
    return r;
}

Reply TestDevServer::post(const QString &path, const QByteArray &body, const QByteArray &contentType)
{
    QNetworkRequest r = request(path);
    // An empty contentType means that this function sets no such header.
    if (!contentType.isEmpty())
        r.setRawHeader("Content-Type", contentType);
    return finish(m_nam->post(r, body));
}

Reply TestDevServer::postJson(const QString &path, const QJsonObject &object)
{
    return post(path, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json");
}

Reply TestDevServer::get(const QString &path)
{
    return finish(m_nam->get(request(path)));
}

// Gives the session text with one more member, or with session_id alone when key2 is empty. It is
// put together as text because the server wants a blank after each colon, which compact
// QJsonDocument output does not have. Values are not escaped, so they must hold no quotes or
// backslashes.
QByteArray TestDevServer::session(const QString &key2, const QString &value2) const
{
    QByteArray text = "{\"session_id\": \"" + m_account.sessionId.toLatin1() + "\"";
    if (!key2.isEmpty())
        text += ", \"" + key2.toLatin1() + "\": \"" + value2.toLatin1() + "\"";
    return text + "}";
}

// Takes a new account through a whole backup, then checks the result twice: as a client reads it
// over the wire, and as the fixture reads it from the state.
void TestDevServer::roundTripKeepsTheBytes()
{
    // Register and log in over the wire.
    Reply r = postJson(QStringLiteral("user/register"),
                       {{"account_type", "ST"}, {"email", "bob@example.com"}, {"password", "s3"}, {"username", "bob"}});
    QCOMPARE(r.status, 200);
    // The same address with another password is refused. The login with "s3" further down shows
    // that the first password was not replaced.
    r = postJson(QStringLiteral("user/register"),
                 {{"account_type", "ST"}, {"email", "bob@example.com"}, {"password", "x"}, {"username", "bob"}});
    QCOMPARE(r.status, 400);
    r = postJson(QStringLiteral("login"),
                 {{"account_type", "ST"}, {"computer", "desk"}, {"password", "wrong"}, {"user", "bob@example.com"}});
    QCOMPARE(r.status, 401);
    r = postJson(QStringLiteral("login"),
                 {{"account_type", "ST"}, {"computer", "desk"}, {"password", "s3"}, {"user", "bob@example.com"}});
    QCOMPARE(r.status, 200);
    const QJsonObject login = r.json().toObject();
    // The key travels as Base64, where 32 bytes take 44 characters, so it is decoded before its
    // length is checked.
    QCOMPARE(QByteArray::fromBase64(login.value("key").toString().toLatin1()).size(), 32);
    // From here on session() and the requests below act for this login and not for the account
    // made in init().
    m_account.sessionId = login.value("session_id").toString();
    QVERIFY(!m_account.sessionId.isEmpty());

    r = postJson(QStringLiteral("backup/open"), {{"session_id", m_account.sessionId}});
    QCOMPARE(r.status, 200);
    const QString backupId = r.json().toObject().value("backup_session_id").toString();
    QVERIFY(!backupId.isEmpty());

    // A small file in one quick write; the path's Base64 holds a "/".
    const QString smallPath = QStringLiteral("home/bob/docs/n\u00e4me??.txt");
    // Ciphertext has the plain size rounded up to a multiple of 16: 20 plain bytes are sent as 32.
    // Random bytes will do, since the server stores them without decrypting.
    const QByteArray smallCipher = randomBytes(32);
    const QByteArray quickName = "20/0/" + sha1Hex("plain").toLatin1() + "/" + smallPath.toUtf8().toBase64();
    // Guards the test itself. The fields of the part name are separated by "/", so this case shows
    // that the server takes the whole rest of the name as the path. With a path whose Base64 holds
    // no "/", that would go untested.
    QVERIFY(smallPath.toUtf8().toBase64().contains('/'));
    r = post(QStringLiteral("write/quick"),
             multipart("01022024101010123", session(QStringLiteral("backup_session_id"), backupId),
                       {{quickName, smallCipher}}),
             "multipart/form-data; boundary=01022024101010123");
    QCOMPARE(r.status, 200);
    const QJsonObject quick = r.json().toArray().at(0).toObject();
    QCOMPARE(quick.value("path").toString(), smallPath);
    QCOMPARE(quick.value("status").toInt(), 200);
    QCOMPARE(quick.value("version").toInt(), 1);

    // A large file: open, two block requests (block 10 sorts first), close.
    const qint64 size = 9 * 65536 + 100;
    // Nine full blocks and one of 100 plain bytes, which becomes 112: 589,924 plain bytes are held
    // as 589,936. The list counts from 0 and the blocks on the wire from 1, hence at(i - 1) below.
    QList<QByteArray> blocks;
    for (int i = 0; i < 10; ++i)
        blocks.append(randomBytes(i < 9 ? 65536 : 112));
    const QString bigPath = QStringLiteral("home/bob/docs/big.bin");
    // Version 0 stands for a file with nothing to build on; the answer names the version being
    // written, here 1.
    r = postJson(QStringLiteral("write/open"),
                 {{"path", bigPath}, {"session_id", m_account.sessionId}, {"size", size}, {"version", 0}});
    QCOMPARE(r.status, 200);
    const QString writeId = r.json().toObject().value("write_session_id").toString();
    QCOMPARE(r.json().toObject().value("version").toInt(), 1);
    QList<Part> first;
    // The hash sent is that of the block's number, not of its bytes. The server passes on the hash
    // it was given, so the entries of the hash list can be predicted without knowing the random
    // data.
    for (int i = 1; i <= 7; ++i)
        first.append({QByteArray::number(i) + "/" + sha1Hex(QByteArray::number(i)).toLatin1(), blocks.at(i - 1)});
    // Written out here because session() adds at most one member and this upload names three.
    const QByteArray sessionText = "{\"session_id\": \"" + m_account.sessionId.toLatin1() + "\", \"write_session_id\": \""
                                   + writeId.toLatin1() + "\", \"backup_session_id\": \"" + backupId.toLatin1() + "\"}";
    r = post(QStringLiteral("write/block"), multipart("B1", sessionText, first), "multipart/form-data; boundary=B1");
    QCOMPARE(r.status, 200);
    QList<Part> second;
    for (int i : {10, 8, 9})
        second.append({QByteArray::number(i) + "/" + sha1Hex(QByteArray::number(i)).toLatin1(), blocks.at(i - 1)});
    r = post(QStringLiteral("write/block"), multipart("B2", sessionText, second), "multipart/form-data; boundary=B2");
    QCOMPARE(r.status, 200);
    r = postJson(QStringLiteral("write/close"), {{"backup_session_id", backupId},
                                                 {"session_id", m_account.sessionId},
                                                 {"write_session_id", writeId}});
    QCOMPARE(r.status, 200);
    // A closed write session is still known: closing it again is a conflict, 409, whereas an
    // identifier that never existed gives 404.
    r = postJson(QStringLiteral("write/close"), {{"session_id", m_account.sessionId}, {"write_session_id", writeId}});
    QCOMPARE(r.status, 409);
    r = postJson(QStringLiteral("backup/close"),
                 {{"backup_session_id", backupId}, {"result", "success"}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.status, 200);

    // Listing, hash list and read-back over the wire.
    r = postJson(QStringLiteral("directories"), {{"session_id", m_account.sessionId}, {"show_excluded", 0}});
    QCOMPARE(r.status, 200);
    QCOMPARE(r.json().toArray().at(0).toObject().value("name").toString(), QStringLiteral("home"));
    r = postJson(QStringLiteral("files"), {{"path", "home/bob/docs"}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.status, 200);
    const QJsonArray files = r.json().toArray();
    QCOMPARE(files.size(), 2);
    QCOMPARE(files.at(0).toObject().value("name").toString(), QStringLiteral("big.bin"));
    // The size listed is the plain one given to write/open, 589,924, not the 589,936 bytes of
    // ciphertext.
    QCOMPARE(files.at(0).toObject().value("size").toInteger(), size);
    r = postJson(QStringLiteral("read/hashlist"),
                 {{"path", bigPath}, {"session_id", m_account.sessionId}, {"version", 0}});
    QCOMPARE(r.status, 200);
    const QJsonArray hashes = r.json().toArray();
    // The list is in the order of the block numbers, although block 10 arrived before 8 and 9.
    QCOMPARE(hashes.size(), 10);
    QCOMPARE(hashes.at(9).toObject().value("block_id").toInt(), 10);
    QCOMPARE(hashes.at(9).toObject().value("block_hash").toString(), sha1Hex("10"));
    r = postJson(QStringLiteral("read/file"), {{"path", bigPath}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.status, 200);
    // This also proves the order of the blocks: the parts arrived as 1 to 7, 10, 8, 9 and are read
    // back by number.
    QCOMPARE(r.body, blocks.join());
    bool hasLength = false;
    // Looks for a Content-Length that equals the bytes received, so a missing header and a wrong
    // one both fail.
    for (const auto &h : r.headers)
        hasLength = hasLength || (h.first == "Content-Length" && h.second.toLongLong() == r.body.size());
    QVERIFY(hasLength);
    r = postJson(QStringLiteral("read/file"), {{"path", smallPath}, {"session_id", m_account.sessionId}, {"version", 1}});
    QCOMPARE(r.body, smallCipher);

    r = postJson(QStringLiteral("status"), {{"session_id", m_account.sessionId}});
    QCOMPARE(r.status, 200);
    const QJsonObject status = r.json().toObject();
    QCOMPARE(status.value("files").toInt(), 2);
    // Used space counts ciphertext in KiB, rounded up: 589,936 + 32 = 589,968 bytes, which is a
    // little over 576 KiB and is reported as 577.
    QCOMPARE(status.value("usedspace").toInteger(), (blocks.join().size() + 32 + 1023) / 1024);
    QCOMPARE(status.value("diskspace").toInteger(), DevServerState::DefaultTotalSpaceKiB);
    QVERIFY(!status.contains("update"));

    // What the fixture reads of the state agrees.
    const StoredFile big = m_server->file(bigPath, QStringLiteral("bob@example.com"), QStringLiteral("desk"));
    QCOMPARE(big.versions.size(), 1);
    QCOMPARE(big.latest()->ciphertext(), blocks.join());
    QCOMPARE(big.latest()->backupSessionId, backupId);
    QCOMPARE(big.latest()->method, QStringLiteral("write/open"));
    QList<BackupSessionRecord> sessions = m_server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QVERIFY(!sessions.at(0).open);
    QCOMPARE(sessions.at(0).result, QStringLiteral("success"));
    QCOMPARE(sessions.at(0).pathsWritten, QStringList({smallPath, bigPath}));
    const QList<WriteSessionRecord> writes = m_server->writeSessions();
    QCOMPARE(writes.size(), 1);
    // The record keeps the order of arrival, unlike the stored version, whose ciphertext is joined
    // by number.
    QCOMPARE(writes.at(0).blocksReceived, QList<quint32>({1, 2, 3, 4, 5, 6, 7, 10, 8, 9}));
}

// A new version takes over the blocks of the version it was opened on, except those that are sent
// again. Here three blocks exist and block 2 alone is replaced.
void TestDevServer::newVersionInheritsUnsentBlocks()
{
    const QString path = QStringLiteral("home/ann/f.bin");
    const QByteArray b1 = randomBytes(65536), b2 = randomBytes(65536), b3 = randomBytes(16);
    // 131,077 plain bytes are two full blocks and one of 5 bytes, which is held as 16. The return
    // value is the number of the version stored.
    QCOMPARE(m_server->storeVersion(m_account.email, m_account.computer, path, 2 * 65536 + 5,
                                    {{sha1Hex("1"), b1}, {sha1Hex("2"), b2}, {sha1Hex("3"), b3}}),
             quint32(1));
    // Here "version" names the version to build on, and the answer gives the new number, 2.
    Reply r = postJson(QStringLiteral("write/open"),
                       {{"path", path}, {"session_id", m_account.sessionId}, {"size", 2 * 65536 + 5}, {"version", 1}});
    QCOMPARE(r.json().toObject().value("version").toInt(), 2);
    const QString writeId = r.json().toObject().value("write_session_id").toString();
    const QByteArray b2new = randomBytes(65536);
    r = post(QStringLiteral("write/block"),
             multipart("X", session(QStringLiteral("write_session_id"), writeId),
                       {{"2/" + sha1Hex("2new").toLatin1(), b2new}}),
             "multipart/form-data; boundary=X");
    QCOMPARE(r.status, 200);
    r = postJson(QStringLiteral("write/close"), {{"session_id", m_account.sessionId}, {"write_session_id", writeId}});
    QCOMPARE(r.status, 200);

    r = postJson(QStringLiteral("read/file"), {{"path", path}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.body, b1 + b2new + b3);
    // Asking for version 1 must still give the old block 2: the replacement belongs to version 2
    // and does not overwrite what version 1 refers to.
    r = postJson(QStringLiteral("read/file"), {{"path", path}, {"session_id", m_account.sessionId}, {"version", 1}});
    QCOMPARE(r.body, b1 + b2 + b3);
    r = postJson(QStringLiteral("versions"), {{"path", path}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.json().toArray().size(), 2);
    r = postJson(QStringLiteral("files"), {{"path", "home/ann"}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.json().toArray().at(0).toObject().value("has_history").toInt(), 1);

    // Each block notes the version it was sent in, so block 1 still says 1 within version 2. This
    // is also why the used space is 131,088 bytes for version 1 plus 65,536 for the new block,
    // 196,624 in all, and not twice the file.
    const StoredVersion v2 = m_server->file(path).versions.at(1);
    QCOMPARE(v2.blocks.at(0).sentInVersion, quint32(1));
    QCOMPARE(v2.blocks.at(1).sentInVersion, quint32(2));
    QCOMPARE(v2.blocks.at(1).hash, sha1Hex("2new"));
    // Inherited bytes count once in the used space.
    QCOMPARE(m_server->state().usedSpaceBytes(m_account.email), qint64(3 * 65536 + 16));
}

// Shows that an upload which does not add up is refused when it is closed and leaves no file
// behind.
void TestDevServer::incompleteVersionIsRefused()
{
    Reply r = postJson(QStringLiteral("write/open"), {{"path", "home/ann/new.bin"},
                                                      {"session_id", m_account.sessionId},
                                                      {"size", 65536 + 1},
                                                      {"version", 0}});
    const QString writeId = r.json().toObject().value("write_session_id").toString();
    // Block 2 of one plain byte must be 16 bytes of ciphertext; 1 is sent, and block 1 is missing.
    r = post(QStringLiteral("write/block"),
             multipart("X", session(QStringLiteral("write_session_id"), writeId), {{"2/" + sha1Hex("x").toLatin1(), "a"}}),
             "multipart/form-data; boundary=X");
    // The upload itself succeeds. Whether blocks are missing or have the wrong length is decided
    // at write/close, since until then another request may still bring blocks.
    QCOMPARE(r.status, 200);
    r = postJson(QStringLiteral("write/close"), {{"session_id", m_account.sessionId}, {"write_session_id", writeId}});
    QCOMPARE(r.status, 400);
    QVERIFY(m_server->files().isEmpty());
    // The session is checked before the write session, so an unknown session gives 401 even with a
    // write identifier that was really issued. With the session right, the unknown write session
    // gives 404.
    r = postJson(QStringLiteral("write/close"), {{"session_id", "nope"}, {"write_session_id", writeId}});
    QCOMPARE(r.status, 401);
    r = postJson(QStringLiteral("write/close"), {{"session_id", m_account.sessionId}, {"write_session_id", "nope"}});
    QCOMPARE(r.status, 404);
}

void TestDevServer::excludeIncludeAndRemove()
{
    for (const char *path : {"home/ann/docs/a", "home/ann/docs/b", "home/ann/pics/c"})
        m_server->storeVersion(m_account.email, m_account.computer, QString::fromLatin1(path), 1, {{sha1Hex(path), randomBytes(16)}});
    const QString sid = m_account.sessionId;
    // Walks down from "home" to "ann" and returns the folders below it, each name followed by its
    // excluded flag: "pics1" is an excluded folder, "docs0" one that is not. One comparison then
    // covers names, order and flags.
    auto subdirNames = [this, sid](int showExcluded) {
        const Reply r = postJson(QStringLiteral("directories"), {{"session_id", sid}, {"show_excluded", showExcluded}});
        const QJsonArray ann = r.json().toArray().at(0).toObject().value("subdirs").toArray().at(0).toObject()
                                   .value("subdirs").toArray();
        QStringList names;
        for (const QJsonValue &d : ann)
            names.append(d.toObject().value("name").toString() + QString::number(d.toObject().value("excluded").toInt()));
        return names;
    };
    QCOMPARE(subdirNames(0), QStringList({"docs0", "pics0"}));

    Reply r = postJson(QStringLiteral("backup/exclude"), {{"dirs", QJsonArray {"home/ann/pics"}}, {"files", QJsonArray {}}, {"session_id", sid}});
    QCOMPARE(r.status, 200);
    // The answer lists the paths in the order asked, each as an object with the path as its key
    // and its own status as the value.
    QCOMPARE(r.json().toObject().value("dirs").toArray().at(0).toObject().value("home/ann/pics").toInt(), 200);
    // An excluded folder vanishes from the plain listing but comes back, marked, once excluded
    // ones are asked for.
    QCOMPARE(subdirNames(0), QStringList({"docs0"}));
    QCOMPARE(subdirNames(1), QStringList({"docs0", "pics1"}));
    // Without show_excluded the files below an excluded folder are left out as well; the next
    // request shows that the file is still stored.
    r = postJson(QStringLiteral("files"), {{"path", "home/ann/pics"}, {"session_id", sid}});
    QCOMPARE(r.json().toArray().size(), 0);
    r = postJson(QStringLiteral("files"), {{"path", "home/ann/pics"}, {"session_id", sid}, {"show_excluded", 1}});
    QCOMPARE(r.json().toArray().size(), 1);
    r = postJson(QStringLiteral("backup/include"), {{"dirs", QJsonArray {"home/ann/pics"}}, {"files", QJsonArray {}}, {"session_id", sid}});
    QCOMPARE(r.status, 200);
    QCOMPARE(subdirNames(0), QStringList({"docs0", "pics0"}));

    // Removes a folder with two files, one single file, and a path that does not exist. The
    // missing path gets its own 404, while the request as a whole is answered 200 and the other
    // removals take effect.
    r = postJson(QStringLiteral("backup/remove"), {{"dirs", QJsonArray {"home/ann/docs"}},
                                                   {"exclude", 0},
                                                   {"files", QJsonArray {"home/ann/pics/c", "home/ann/none"}},
                                                   {"session_id", sid}});
    QCOMPARE(r.status, 200);
    const QJsonObject removed = r.json().toObject();
    QCOMPARE(removed.value("dirs").toArray().at(0).toObject().value("home/ann/docs").toInt(), 200);
    QCOMPARE(removed.value("files").toArray().at(0).toObject().value("home/ann/pics/c").toInt(), 200);
    QCOMPARE(removed.value("files").toArray().at(1).toObject().value("home/ann/none").toInt(), 404);
    QVERIFY(m_server->files().isEmpty());
    r = postJson(QStringLiteral("status"), {{"session_id", sid}});
    // Removal frees the space as well, unlike exclusion, which only hides.
    QCOMPARE(r.json().toObject().value("files").toInt(), 0);
    QCOMPARE(r.json().toObject().value("usedspace").toInt(), 0);
    // The remove request without its "exclude" flag is malformed.
    r = postJson(QStringLiteral("backup/remove"), {{"dirs", QJsonArray {}}, {"files", QJsonArray {}}, {"session_id", sid}});
    QCOMPARE(r.status, 400);
}

void TestDevServer::updateAdvertsConfigAndReports()
{
    const QString sid = m_account.sessionId;
    // With no update set there is nothing to describe, so the request itself answers 404.
    QCOMPARE(get(QStringLiteral("update")).status, 404);
    const QByteArray package = randomBytes(1000);
    m_server->setUpdate(QStringLiteral("1.0.1700"), package);
    m_server->addAdvert(12, QStringLiteral("<b>Caf\u00e9</b>"));

    Reply r = postJson(QStringLiteral("status"), {{"session_id", sid}});
    QCOMPARE(r.json().toObject().value("update").toInt(), 1);
    QCOMPARE(r.json().toObject().value("advert_id").toInt(), 12);
    r = get(QStringLiteral("update"));
    const QJsonObject update = r.json().toObject();
    QCOMPARE(update.value("version").toString(), QStringLiteral("1.0.1700"));
    QCOMPARE(update.value("hash").toString(), sha1Hex(package));
    const QUrl location(update.value("location").toString());
    QCOMPARE(location.fileName(), QStringLiteral("Torvaline-1.0.1700-linux.zip"));
    // The package is fetched from the address that the answer gives. mid(1) drops the leading
    // slash, because request() appends the path to a base that already ends in one.
    QCOMPARE(get(location.path().mid(1)).body, package);

    r = postJson(QStringLiteral("advert"), {{"advert_id", 12}, {"session_id", sid}});
    // The advertisement is sent as Latin-1: the accented letter is the single byte E9, where UTF-8
    // would use two.
    QCOMPARE(r.body, QByteArray("<b>Caf\xe9</b>"));
    QCOMPARE(postJson(QStringLiteral("advert"), {{"advert_id", 13}, {"session_id", sid}}).status, 404);
    // Unseen keeps the advert announced; closed ends it.
    r = postJson(QStringLiteral("status"), {{"advert", QJsonObject {{"id", 12}, {"status", 3}}}, {"session_id", sid}});
    QCOMPARE(r.json().toObject().value("advert_id").toInt(), 12);
    r = postJson(QStringLiteral("status"), {{"advert", QJsonObject {{"id", 12}, {"status", 2}}}, {"session_id", sid}});
    QVERIFY(!r.json().toObject().contains("advert_id"));
    // Both reactions are recorded in the order received, including the one that left the
    // advertisement announced.
    QCOMPARE(m_server->advertReactions().size(), 2);
    QCOMPARE(m_server->advertReactions().at(1).status, 2);

    const QJsonObject config {{"backup_delta", 3600}, {"directories", "/home/ann/docs"}};
    QCOMPARE(postJson(QStringLiteral("config/write"), {{"config", config}, {"session_id", sid}}).status, 200);
    r = postJson(QStringLiteral("config/read"), {{"session_id", sid}});
    // The configuration comes back as the same object, so the server does not add, drop or convert
    // members.
    QCOMPARE(r.json().toObject().value("config").toObject(), config);
    QCOMPARE(m_server->config(m_account.email, m_account.computer).value("backup_delta").toInt(), 3600);

    // A report is framed differently from a block upload: a blank and no semicolon stands before
    // "filename", which write/quick refuses. That is why multipart() is not used. The session
    // identifier may be empty here, so a report needs no login.
    const QByteArray report = "--B\r\nContent-Disposition: form-data; name=\"session\"\r\nContent-Type: plain/text\r\n\r\n"
                              "{\"session_id\": \"\"}\r\n--B\r\nContent-Disposition: form-data; name=\"dump/77\" "
                              "filename=\"dump/77\"\r\nContent-Type: plain/text\r\n\r\nreport text\r\n--B\r\n"
                              "Content-Disposition: form-data; name=\"report/77\" filename=\"report/77\"\r\n"
                              "Content-Type: plain/text\r\n\r\n\r\n--B--\r\n";
    QCOMPARE(post(QStringLiteral("reporterror"), report, "multipart/form-data; boundary=B").status, 200);
    const QList<ErrorReportRecord> reports = m_server->errorReports();
    QCOMPARE(reports.size(), 1);
    QCOMPARE(reports.at(0).report, QByteArray("report text"));
    // The "dump" part holds the report text and the "report" part the log. The log part is present
    // but has no bytes, so hasLog has to be kept apart from an empty log.
    QVERIFY(reports.at(0).hasLog);
    QVERIFY(reports.at(0).log.isEmpty());
}

// The rows start from one body the server accepts and change one detail each, so a refusal can be
// put down to that detail. Some changes would be harmless to a general multipart parser; this
// server accepts the client's own framing only.
void TestDevServer::malformedMultipartIsRefused_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");

    // SID is a placeholder. Qt Test calls this function before init() has made an account, so the
    // test puts in the real identifier later.
    const QByteArray s = "{\"session_id\": \"SID\"}";
    const QByteArray name = "5/0/" + sha1Hex("p").toLatin1() + "/" + QByteArray("home/a").toBase64();
    // The name announces 5 plain bytes, so the part carries 16.
    const QByteArray good = multipart("B", s, {{name, QByteArray(16, 'c')}});
    const QByteArray ct = "multipart/form-data; boundary=B";
    QTest::newRow("well formed") << "write/quick" << ct << good;
    // chopped(2) takes off the CRLF after the closing delimiter.
    QTest::newRow("no closing CRLF") << "write/quick" << ct << good.chopped(2);
    QTest::newRow("bytes after the end") << "write/quick" << ct << good + "x";
    QTest::newRow("CRLF before the first delimiter") << "write/quick" << ct << "\r\n" + good;
    QTest::newRow("boundary differs") << "write/quick" << QByteArray("multipart/form-data; boundary=C") << good;
    QTest::newRow("quoted boundary") << "write/quick" << QByteArray("multipart/form-data; boundary=\"B\"") << good;
    // replace() changes its object in place, so these rows work on a copy and leave good as it is
    // for the others.
    QTest::newRow("text/plain session part")
        << "write/quick" << ct << QByteArray(good).replace("plain/text", "text/plain");
    QTest::newRow("session text without blank")
        << "write/quick" << ct << QByteArray(good).replace("\"session_id\": ", "\"session_id\":");
    // The extra member is one that write/block requires, which shows that each request has its own
    // set of allowed members.
    QTest::newRow("unexpected session key")
        << "write/quick" << ct << multipart("B", "{\"session_id\": \"SID\", \"write_session_id\": \"w\"}", {{name, QByteArray(16, 'c')}});
    QTest::newRow("filename after a blank")
        << "write/quick" << ct << QByteArray(good).replace("\"; filename=", "\" filename=");
    QTest::newRow("filename differs")
        << "write/quick" << ct << QByteArray(good).replace("filename=\"5/", "filename=\"6/");
    QTest::newRow("upper-case hash")
        << "write/quick" << ct << QByteArray(good).replace(sha1Hex("p").toLatin1(), sha1Hex("p").toUpper().toLatin1());
    // 5 plain bytes call for 16 bytes of data; 15 are sent.
    QTest::newRow("data not the size rounded up") << "write/quick" << ct << multipart("B", s, {{name, QByteArray(15, 'c')}});
    // mid(1) drops the "5", so the name begins "05/0/". The value is the same, but the spelling is
    // refused.
    QTest::newRow("leading zero in size")
        << "write/quick" << ct << multipart("B", s, {{"05" + name.mid(1), QByteArray(16, 'c')}});
    QTest::newRow("two data parts")
        << "write/quick" << ct << multipart("B", s, {{name, QByteArray(16, 'c')}, {name, QByteArray(16, 'c')}});
    // The write session "w" does not exist, which would give 404. The framing is checked first, so
    // this row and the next expect 400.
    QTest::newRow("block without hash")
        << "write/block" << ct << multipart("B", "{\"session_id\": \"SID\", \"write_session_id\": \"w\"}", {{"1", "x"}});
    QTest::newRow("block number 0")
        << "write/block" << ct
        << multipart("B", "{\"session_id\": \"SID\", \"write_session_id\": \"w\"}", {{"0/" + sha1Hex("x").toLatin1(), "x"}});
    QTest::newRow("report without dump part") << "reporterror" << ct << QByteArray("--B\r\nContent-Disposition: form-data; name=\"session\"\r\nContent-Type: plain/text\r\n\r\n{\"session_id\": \"\"}\r\n--B--\r\n");
}

void TestDevServer::malformedMultipartIsRefused()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    body.replace("SID", m_account.sessionId.toLatin1());
    const Reply r = post(path, body, contentType);
    const bool wellFormed = QByteArray(QTest::currentDataTag()) == "well formed";
    QCOMPARE(r.status, wellFormed ? 200 : 400);
    // The status is not enough: a refused request must not have stored a file.
    QCOMPARE(m_server->files().size(), wellFormed ? 1 : 0);
    // The request is recorded byte for byte even when it is refused.
    QCOMPARE(m_server->lastRequest(path).body, body);
}

// Each row fails one check, or several: the first in the order path, method, body, session,
// members answers.
void TestDevServer::requestChecksComeInOrder_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("error");

    const QByteArray json = "application/json";
    const QByteArray ct = "multipart/form-data; boundary=B";
    const QByteArray block = "1/" + sha1Hex("x").toLatin1();
    QTest::newRow("unknown path") << "nothing" << QByteArray("POST") << json << QByteArray("{}") << 404
                                  << "no such request";
    // The path is looked up before the method, so GET and POST give the same 404.
    QTest::newRow("unknown path, GET") << "nothing" << QByteArray("GET") << QByteArray() << QByteArray() << 404
                                       << "no such request";
    QTest::newRow("GET of a POST request") << "status" << QByteArray("GET") << QByteArray() << QByteArray() << 405
                                           << "POST only";
    QTest::newRow("POST of a GET request") << "heartbeat" << QByteArray("POST") << json << QByteArray("{}") << 405
                                           << "GET only";
    // Any name below "download/" counts as a known path for the method check: no package is set
    // here, and the answer is still 405 and not 404.
    QTest::newRow("POST of a download") << "download/x.zip" << QByteArray("POST") << json << QByteArray("{}")
                                        << 405 << "GET only";
    QTest::newRow("body not JSON") << "status" << QByteArray("POST") << json << QByteArray("{") << 400
                                   << "body is not a JSON object";
    QTest::newRow("body a JSON array") << "login" << QByteArray("POST") << json << QByteArray("[]") << 400
                                       << "body is not a JSON object";
    // Two faults at once, no session and a member "x" that status does not take. The 401 shows
    // that the session is judged first.
    QTest::newRow("no session, unexpected member")
        << "status" << QByteArray("POST") << json << QByteArray("{\"x\": 1}") << 401 << "unknown session";
    QTest::newRow("unknown session, missing member")
        << "files" << QByteArray("POST") << json << QByteArray("{\"session_id\": \"nope\"}") << 401
        << "unknown session";
    // An identifier of the wrong type is treated as unknown and gives 401, not the 400 that other
    // members of a wrong type get.
    QTest::newRow("session not a string")
        << "status" << QByteArray("POST") << json << QByteArray("{\"session_id\": 1}") << 401 << "unknown session";
    QTest::newRow("missing member") << "files" << QByteArray("POST") << json << QByteArray("{\"session_id\": \"SID\"}")
                                    << 400 << "missing key path";
    QTest::newRow("unexpected member")
        << "status" << QByteArray("POST") << json << QByteArray("{\"session_id\": \"SID\", \"x\": 1}") << 400
        << "unexpected key x";
    QTest::newRow("member not a string")
        << "versions" << QByteArray("POST") << json << QByteArray("{\"path\": 1, \"session_id\": \"SID\"}") << 400
        << "path is not a string";
    QTest::newRow("member not an integer")
        << "advert" << QByteArray("POST") << json << QByteArray("{\"advert_id\": 1.5, \"session_id\": \"SID\"}")
        << 400 << "advert_id is not an integer";
    QTest::newRow("member not an object")
        << "config/write" << QByteArray("POST") << json << QByteArray("{\"config\": [], \"session_id\": \"SID\"}")
        << 400 << "config is not an object";
    // A login has no session to check, so its members come straight after the body. Several are
    // missing, and the answer names "computer".
    QTest::newRow("login without session, missing member")
        << "login" << QByteArray("POST") << json << QByteArray("{\"account_type\": \"ST\"}") << 400
        << "missing key computer";
    QTest::newRow("multipart without boundary")
        << "write/block" << QByteArray("POST") << json << QByteArray("{}") << 400
        << "Content-Type is not multipart/form-data with a boundary";
    QTest::newRow("block upload, unknown session")
        << "write/block" << QByteArray("POST") << ct
        << multipart("B", "{\"session_id\": \"nope\", \"write_session_id\": \"w\"}", {{block, "x"}}) << 401
        << "unknown session";
    // A multipart body without a block fails the body check, which comes before the session; with
    // a block, as in the row above, the same session gives 401.
    QTest::newRow("block upload, unknown session and no block")
        << "write/block" << QByteArray("POST") << ct
        << multipart("B", "{\"session_id\": \"nope\", \"write_session_id\": \"w\"}", {}) << 400
        << "no block in the request";
    QTest::newRow("block upload, unknown write session")
        << "write/block" << QByteArray("POST") << ct
        << multipart("B", "{\"session_id\": \"SID\", \"write_session_id\": \"w\"}", {{block, "x"}}) << 404
        << "unknown write session";
    QTest::newRow("block upload, session member missing")
        << "write/block" << QByteArray("POST") << ct << multipart("B", "{\"session_id\": \"SID\"}", {{block, "x"}})
        << 400 << "missing key write_session_id";
}

void TestDevServer::requestChecksComeInOrder()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QString, error);
    body.replace("SID", m_account.sessionId.toLatin1());
    QNetworkRequest r = request(path);
    if (!contentType.isEmpty())
        r.setRawHeader("Content-Type", contentType);
    // sendCustomRequest() takes the method as data, so one call covers GET and POST rows alike,
    // including those that use the wrong method for the path.
    const Reply reply = finish(m_nam->sendCustomRequest(r, method, body));
    QCOMPARE(reply.status, status);
    // Several rows share a status, so the text is what tells which check answered.
    QCOMPARE(reply.json().toObject().value("error").toString(), error);
    QCOMPARE(m_server->lastRequest(path).method, method);
}

void TestDevServer::recordsHeadersInWireOrder()
{
    QNetworkRequest r = request(QStringLiteral("heartbeat"));
    // A value of one blank, set by hand, keeps Qt from adding its own Accept-Encoding and tests
    // that the recording does not trim values.
    r.setRawHeader("Accept-Encoding", " ");
    const Reply reply = finish(m_nam->get(r));
    QCOMPARE(reply.status, 200);
    const RecordedRequest recorded = m_server->lastRequest(QStringLiteral("heartbeat"));
    QCOMPARE(recorded.method, QByteArray("GET"));
    QCOMPARE(recorded.target, QByteArray("/heartbeat"));
    QCOMPARE(recorded.status, 200);
    QCOMPARE(recorded.header("user-agent"), QByteArray("TorvalineClient/1.0.1655/linux/1.2"));
    QCOMPARE(recorded.header("Accept-Encoding"), QByteArray(" "));
    // Two blanks follow the colon: the separator and the value itself.
    QVERIFY(recorded.headerLines.contains("Accept-Encoding:  "));
    const QList<QByteArray> names = recorded.headerNames();
    // indexOf() gives -1 for a missing name, which would pass the comparison below, so the first
    // name is checked to be there. The two comparisons then rule out -1 for the others.
    QVERIFY(names.indexOf("User-Agent") >= 0);
    QVERIFY(names.indexOf("User-Agent") < names.indexOf("Connection"));
    QVERIFY(names.indexOf("Connection") < names.indexOf("Accept-Encoding"));
}

void TestDevServer::faultScript_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("networkError");
    // The text the body must begin with. An empty value matches any body.
    QTest::addColumn<QByteArray>("body");
    // Whether the request took effect behind the fault, that is, whether a backup session was
    // opened.
    QTest::addColumn<bool>("processed");
    QTest::addColumn<int>("sent"); // requests the one call puts on the wire

    // The answer ends in an identifier that differs from run to run, so rows compare this
    // beginning only.
    const QByteArray normal = "{\"backup_session_id\":\"";
    QTest::newRow("status with body") << Fault::answer(404, "nope", "text/plain") << 404 << true << QByteArray("nope") << false << 1;
    QTest::newRow("200 with non-JSON") << Fault::answer(200, "not json") << 200 << false << QByteArray("not json") << false << 1;
    // The client sees a 503 although the server opened the session, the case in which a client
    // that tries again does the work twice.
    QTest::newRow("status, still processed")
        << Fault::answer(503).processed() << 503 << true << QByteArray() << true << 1;
    QTest::newRow("delay") << Fault::delay(50) << 200 << false << normal << true << 1;
    // The headers promise the full length, so the client gets status 200, the first five bytes and
    // then an error.
    QTest::newRow("cut body") << Fault::cutBody(5) << 200 << true << normal.left(5) << true << 1;
    // The first byte arrives inverted. HTTP has no means to notice it, so there is no network
    // error.
    QTest::newRow("flip byte") << Fault::flipByte(0) << 200 << false << QByteArray(1, char(~'{')) << true << 1;
    QTest::newRow("no Content-Length") << Fault::withoutContentLength() << 200 << false << normal << true << 1;
    QTest::newRow("extra header") << Fault::answer(302).withHeader("Location", "https://127.0.0.1/x") << 302 << false
                                  << QByteArray() << false << 1;
    // The network layer sends a request again once when the connection closes before any answer.
    QTest::newRow("drop") << Fault::dropConnection() << 0 << true << QByteArray() << false << 2;
}

void TestDevServer::faultScript()
{
    QFETCH(Fault, fault);
    QFETCH(int, status);
    QFETCH(bool, networkError);
    QFETCH(QByteArray, body);
    QFETCH(bool, processed);
    QFETCH(int, sent);

    // The fault has to last for as many requests as the one call sends. With a single use, the
    // "drop" row would see its automatic second request answered normally, with status 200.
    m_server->addFault(QStringLiteral("backup/open"), fault.repeat(sent));
    const QJsonObject open {{"session_id", m_account.sessionId}};
    const Reply faulty = postJson(QStringLiteral("backup/open"), open);
    QCOMPARE(faulty.status, status);
    QCOMPARE(faulty.error != QNetworkReply::NoError, networkError);
    QVERIFY2(faulty.body.startsWith(body), faulty.body.constData());
    if (QByteArray(QTest::currentDataTag()) == "no Content-Length") {
        for (const auto &h : faulty.headers)
            QVERIFY(h.first.toLower() != "content-length");
        // Without a length the end of the connection marks the end of the body. A complete
        // identifier that matches the server's record shows that nothing was lost. value(0) gives
        // an empty record, not a crash, when there is none.
        QCOMPARE(QJsonDocument::fromJson(faulty.body).object().value("backup_session_id").toString(),
                 m_server->backupSessions().value(0).id);
    }
    if (QByteArray(QTest::currentDataTag()) == "extra header") {
        QVERIFY(faulty.headers.contains(QNetworkReply::RawHeaderPair("Location", "https://127.0.0.1/x")));
    }
    QCOMPARE(m_server->backupSessions().size(), processed ? 1 : 0);

    // The rule served one request; the next one is answered normally.
    const Reply next = postJson(QStringLiteral("backup/open"), open);
    QCOMPARE(next.status, 200);
    QVERIFY(next.body.startsWith("{\"backup_session_id\":\""));
    // Counts what reached the server: two requests for most rows and three for "drop", whose first
    // call was sent twice.
    QCOMPARE(m_server->requestCount(QStringLiteral("backup/open")), sent + 1);
}

void TestDevServer::hangAndSilenceLeaveRequestsOpen()
{
    // The fault matches any path but is used up by one request, so the heartbeat further down is
    // answered.
    m_server->addFault(FaultScript::AnyPath, Fault::hangForever().repeat(1));
    QNetworkReply *hanging = m_nam->get(request(QStringLiteral("heartbeat")));
    // Waits until the server has the request. Without this, the check that it is unfinished would
    // also hold for a request that had not been sent yet.
    QVERIFY(m_server->waitForRequests(1, QStringLiteral("heartbeat")));
    QVERIFY(!hanging->isFinished());
    // abort() emits finished() before it returns, so the spy must exist beforehand and needs no
    // wait.
    QSignalSpy aborted(hanging, &QNetworkReply::finished);
    hanging->abort();
    QCOMPARE(aborted.count(), 1);
    QCOMPARE(hanging->error(), QNetworkReply::OperationCanceledError);
    delete hanging;

    // A silent server accepts the connection but never completes the handshake.
    m_server->stopAnswering(true);
    QSslSocket raw;
    raw.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
    // This wait also runs the event loop, which the socket needs to connect and to begin its
    // handshake.
    QTRY_COMPARE(m_server->heldConnections(), 1);
    // Answering again applies to new connections; the one already held stays held, as the checks
    // after the heartbeat show.
    m_server->stopAnswering(false);
    // A full exchange on another connection gives the held one every chance to proceed.
    QCOMPARE(get(QStringLiteral("heartbeat")).status, 200);
    // Connected but not encrypted: TCP is up and the handshake never finished. A client waiting
    // here gets no error until its own time limit.
    QCOMPARE(raw.state(), QAbstractSocket::ConnectedState);
    QVERIFY(!raw.isEncrypted());
    raw.abort();
    // The request that hung and the one answered. The held connection adds none, because no
    // request can be read before the handshake.
    QCOMPARE(m_server->requestCount(QStringLiteral("heartbeat")), 2);
}

void TestDevServer::certificatesVerifyAndDifferInCommonName()
{
    // Both certificates must pass the normal checks for 127.0.0.1. The wrong one differs in its
    // common name alone, so a client can reject it only by looking at that name.
    for (bool wrong : {false, true}) {
        m_server->useWrongCertificate(wrong);
        QSslSocket socket;
        QList<QSslError> errors;
        connect(&socket, &QSslSocket::sslErrors, this, [&errors](const QList<QSslError> &e) { errors += e; });
        socket.connectToHostEncrypted(QStringLiteral("127.0.0.1"), m_server->port());
        // Blocks the main thread without an event loop, which works because the server runs on its
        // own thread.
        QVERIFY2(socket.waitForEncrypted(10000), qPrintable(socket.errorString()));
        QVERIFY(errors.isEmpty());
        const QString cn = socket.peerCertificate().subjectInfo(QSslCertificate::CommonName).value(0);
        // The dot is part of the comparison, so a name that merely ends in the same letters does
        // not count as the service's domain.
        QCOMPARE(cn.endsWith(QLatin1Char('.') + DevServerFixture::serviceDomain()), !wrong);
        socket.abort();
    }
}

void TestDevServer::stateSurvivesRestartFromFolder()
{
    const QString dir = m_env->makeDir(QStringLiteral("devserver-state"));
    const QByteArray block = randomBytes(48);
    QString sessionId;
    QByteArray key;
    {
        // The inner block destroys the first state before the second one opens the same folder,
        // which stands for stopping and starting the server.
        DevServerState state(dir);
        const AccountSession a = state.createAccount(QStringLiteral("cy@example.com"), QStringLiteral("pw"),
                                                     QStringLiteral("pc"), QStringLiteral("linux"));
        sessionId = a.sessionId;
        key = a.dataKey;
        // 40 plain bytes round up to the 48 of the block.
        state.storeVersion(a.email, a.computer, QStringLiteral("home/cy/a"), 40, {{sha1Hex("a"), block}});
    }
    DevServerState again(dir);
    QCOMPARE(again.file(QStringLiteral("home/cy/a")).latest()->ciphertext(), block);
    RecordedRequest read;
    read.method = "POST";
    read.path = QStringLiteral("read/file");
    read.body = QJsonDocument(QJsonObject {{"path", "home/cy/a"}, {"session_id", sessionId}}).toJson();
    // Calls the request handling directly. The session from before the restart is accepted, so
    // sessions are stored along with the files.
    const DevHttpResponse answer = again.handle(read, QString());
    QCOMPARE(answer.status, 200);
    QCOMPARE(answer.wholeBody(), block);
    // Creating an account that already exists returns its stored key. A new key would make earlier
    // ciphertext unreadable for the client.
    QCOMPARE(again.createAccount(QStringLiteral("cy@example.com"), QStringLiteral("pw"), QStringLiteral("pc"),
                                 QStringLiteral("linux"))
                 .dataKey,
             key);
}

namespace {

// Answers one request of the state directly, without the network.
DevHttpResponse ask(DevServerState &state, const QString &path, const QJsonObject &body)
{
    // Fills in method, path and body only, so requests that need a header, such as uploads with a
    // boundary, cannot be sent this way.
    RecordedRequest request;
    request.method = "POST";
    request.path = path;
    request.body = QJsonDocument(body).toJson(QJsonDocument::Compact);
    return state.handle(request, QString());
}

} // namespace

// Makes one change of each kind, closes the state and checks in a second one that all of it was
// written to the folder.
void TestDevServer::changesSurviveRestart()
{
    if (!m_onDisk)
        QSKIP("runs once, with the state folder");
    const QString dir = m_env->makeDir(QStringLiteral("restart"));
    const QString email = QStringLiteral("dee@example.com");
    const QByteArray b1 = randomBytes(65536), b2 = randomBytes(16), b2new = randomBytes(16);
    QString sid;
    qint64 used = 0;
    {
        DevServerState state(dir);
        sid = state.createAccount(email, QStringLiteral("pw"), QStringLiteral("pc"), QStringLiteral("linux")).sessionId;
        state.setTotalSpace(email, 5000);
        state.addAdvert(3, QStringLiteral("ad"));
        state.storeVersion(email, QStringLiteral("pc"), QStringLiteral("home/dee/a"), 65536 + 5,
                           {{sha1Hex("1"), b1}, {sha1Hex("2"), b2}});
        // Block 1 is passed again with the same hash and bytes, so version 2 adds only the 16
        // bytes of its new block 2.
        state.storeVersion(email, QStringLiteral("pc"), QStringLiteral("home/dee/a"), 65536 + 5,
                           {{sha1Hex("1"), b1}, {sha1Hex("2n"), b2new}});
        for (const char *path : {"home/dee/gone/x", "home/dee/kept/y", "home/dee/z"})
            state.storeVersion(email, QStringLiteral("pc"), QString::fromLatin1(path), 1, {{sha1Hex(path), randomBytes(16)}});
        QCOMPARE(ask(state, QStringLiteral("config/write"), {{"session_id", sid}, {"config", QJsonObject {{"k", 7}}}}).status, 200);
        QCOMPARE(ask(state, QStringLiteral("status"), {{"session_id", sid}, {"advert", QJsonObject {{"id", 3}, {"status", 2}}}}).status,
                 200);
        // One folder and one single file are excluded, as the two are read back in different ways
        // below.
        QCOMPARE(ask(state, QStringLiteral("backup/exclude"),
                     {{"session_id", sid}, {"dirs", QJsonArray {"home/dee/kept"}}, {"files", QJsonArray {"home/dee/z"}}})
                     .status,
                 200);
        QCOMPARE(ask(state, QStringLiteral("backup/remove"),
                     {{"session_id", sid}, {"dirs", QJsonArray {"home/dee/gone"}}, {"exclude", 0}, {"files", QJsonArray {}}})
                     .status,
                 200);
        used = state.usedSpaceBytes(email);
        // Block 1 once, 65,536 bytes, then 16 each for the two versions of block 2, for "kept/y"
        // and for "z". The removed "gone/x" no longer counts.
        QCOMPARE(used, qint64(65536 + 16 + 16 + 16 + 16));
    }
    DevServerState again(dir);
    QCOMPARE(again.usedSpaceBytes(email), used);
    const StoredFile a = again.file(QStringLiteral("home/dee/a"));
    QCOMPARE(a.versions.size(), 2);
    QCOMPARE(a.versions.at(0).ciphertext(), b1 + b2);
    QCOMPARE(a.versions.at(1).ciphertext(), b1 + b2new);
    QCOMPARE(a.versions.at(1).blocks.at(1).hash, sha1Hex("2n"));
    // A lookup of an unknown path gives a file without versions, which is how a removed file
    // shows.
    QVERIFY(again.file(QStringLiteral("home/dee/gone/x")).versions.isEmpty());
    QVERIFY(again.file(QStringLiteral("home/dee/z")).excluded);
    QCOMPARE(again.config(email, QStringLiteral("pc")).value(QStringLiteral("k")).toInt(), 7);
    // The old session still answers; the folder exclusion, advert reaction and total space held.
    const QJsonObject status = QJsonDocument::fromJson(ask(again, QStringLiteral("status"), {{"session_id", sid}}).body).object();
    // "a", "kept/y" and "z": excluded files still count, the removed one does not.
    QCOMPARE(status.value("files").toInt(), 3);
    QCOMPARE(status.value("diskspace").toInteger(), 5000);
    // 65,600 bytes are a little over 64 KiB and are reported as 65.
    QCOMPARE(status.value("usedspace").toInteger(), (used + 1023) / 1024);
    const QJsonArray listed = QJsonDocument::fromJson(ask(again, QStringLiteral("files"),
                                                          {{"session_id", sid}, {"path", "home/dee/kept"}})
                                                          .body)
                                  .array();
    QCOMPARE(listed.size(), 0);
    const QJsonArray dirs = QJsonDocument::fromJson(ask(again, QStringLiteral("directories"),
                                                        {{"session_id", sid}, {"show_excluded", 1}})
                                                        .body)
                                .array();
    const QJsonArray dee = dirs.at(0).toObject().value("subdirs").toArray().at(0).toObject().value("subdirs").toArray();
    // "a" and "z" lie directly in the folder, and "gone" went with its last file, so "kept" is the
    // one folder left, marked as excluded.
    QCOMPARE(dee.size(), 1);
    QCOMPARE(dee.at(0).toObject().value("name").toString(), QStringLiteral("kept"));
    QCOMPARE(dee.at(0).toObject().value("excluded").toInt(), 1);
}

void TestDevServer::earlierStateFileIsTakenOver()
{
    if (!m_onDisk)
        QSKIP("runs once, with the state folder");
    // A folder as the earlier server left it: state.json and blocks/<SHA-1 of the ciphertext>.
    const QString dir = m_env->makeDir(QStringLiteral("earlier"));
    const QByteArray block = randomBytes(32);
    // The file under blocks/ is named after the ciphertext, while the "hash" of a block is the
    // client's own and has nothing to do with that name. The version entry below carries both.
    const QString blob = sha1Hex(block);
    QVERIFY(QDir(dir).mkpath(QStringLiteral("blocks")));
    QFile blobFile(dir + QStringLiteral("/blocks/") + blob);
    QVERIFY(blobFile.open(QIODevice::WriteOnly));
    blobFile.write(block);
    blobFile.close();
    const QJsonObject version {{"number", 1}, {"size", 20}, {"date", 1700000000}, {"method", "write/quick"},
                               {"backup", ""},
                               {"blocks", QJsonArray {QJsonObject {{"number", 1}, {"hash", sha1Hex("p")},
                                                                   {"blob", blob}, {"sent_in", 1}}}}};
    const QJsonObject computer {{"name", "pc"}, {"platform", "linux"}, {"config", QJsonObject {{"c", 1}}},
                                {"excluded_dirs", QJsonArray {}},
                                {"files", QJsonArray {QJsonObject {{"path", "home/eve/f"}, {"excluded", false},
                                                                   {"versions", QJsonArray {version}}}}}};
    // The address is stored with a capital letter and looked up in lower case further down, so the
    // take-over has to keep lookups independent of case.
    const QJsonObject account {{"email", "Eve@example.com"}, {"user_name", "eve"},
                               {"password_hash", DevStore::passwordHash("Eve@example.com", "pw")},
                               {"account_type", "ST"}, {"key", QString::fromLatin1(QByteArray(32, 'k').toBase64())},
                               {"total_kib", 900}, {"advert_reactions", QJsonObject {}},
                               {"computers", QJsonArray {computer}}};
    // A stored session has to survive as well: "s1" is used below to read the file.
    const QJsonObject root {{"accounts", QJsonArray {account}},
                            {"sessions", QJsonObject {{"s1", QJsonObject {{"email", "Eve@example.com"}, {"computer", "pc"}}}}}};
    QFile state(dir + QStringLiteral("/state.json"));
    QVERIFY(state.open(QIODevice::WriteOnly));
    state.write(QJsonDocument(root).toJson());
    state.close();

    // The first pass takes the old files over; the second opens what the first left and shows that
    // the result stands without state.json.
    for (int run = 0; run < 2; ++run) {
        DevServerState taken(dir);
        // The file is gone as soon as the constructor returns, so the take-over is complete before
        // any request is answered.
        QVERIFY(!QFile::exists(dir + QStringLiteral("/state.json")));
        QCOMPARE(taken.file(QStringLiteral("home/eve/f")).latest()->ciphertext(), block);
        QCOMPARE(taken.usedSpaceBytes(QStringLiteral("eve@example.com")), qint64(block.size()));
        QCOMPARE(taken.config(QStringLiteral("eve@example.com"), QStringLiteral("pc")).value(QStringLiteral("c")).toInt(), 1);
        const DevHttpResponse read = ask(taken, QStringLiteral("read/file"), {{"session_id", "s1"}, {"path", "home/eve/f"}});
        QCOMPARE(read.status, 200);
        QCOMPARE(read.wholeBody(), block);
    }
}

void TestDevServer::largeReadIsStreamed_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<bool>("networkError");
    QTest::addColumn<qint64>("flipped"); // the body byte that arrives inverted, -1 for none
    QTest::addColumn<qint64>("received"); // -1: the whole body

    QTest::newRow("whole") << Fault() << false << qint64(-1) << qint64(-1);
    // The position lies within the 23rd block, 58,209 bytes in, so the fault has to count across
    // blocks and not from the start of each.
    QTest::newRow("flip inside") << Fault::flipByte(1500001) << false << qint64(1500001) << qint64(-1);
    // A position past the end inverts the last byte. The body has 40 * 65,536 + 16 = 2,621,456
    // bytes, so that is byte 2,621,455.
    QTest::newRow("flip beyond the end") << Fault::flipByte(1 << 30) << false << qint64(40 * 65536 + 15) << qint64(-1);
    // The cut falls inside the 16th block, so the server has to send part of a block before it
    // closes.
    QTest::newRow("cut short") << Fault::cutBody(1000003) << true << qint64(-1) << qint64(1000003);
}

void TestDevServer::largeReadIsStreamed()
{
    QFETCH(Fault, fault);
    QFETCH(bool, networkError);
    QFETCH(qint64, flipped);
    QFETCH(qint64, received);

    // 40 full blocks and a last one of 16 bytes, read back in one answer.
    QList<QPair<QString, QByteArray>> blocks;
    QByteArray whole;
    // Block 40 is the last one: 3 plain bytes, rounded up to 16. whole collects the expected body
    // on the way.
    for (int i = 0; i <= 40; ++i) {
        blocks.append({sha1Hex(QByteArray::number(i)), randomBytes(i < 40 ? 65536 : 16)});
        whole += blocks.last().second;
    }
    const QString path = QStringLiteral("home/ann/large.bin");
    m_server->storeVersion(m_account.email, m_account.computer, path, 40 * 65536 + 3, blocks);
    // The row without a fault has neither position, so no rule is added and the normal path is
    // tested.
    if (fault.cutBodyAt >= 0 || fault.flipByteAt >= 0)
        m_server->addFault(QStringLiteral("read/file"), fault.repeat(1));
    const Reply r = postJson(QStringLiteral("read/file"), {{"path", path}, {"session_id", m_account.sessionId}});
    QCOMPARE(r.error != QNetworkReply::NoError, networkError);
    QByteArray expected = received < 0 ? whole : whole.left(received);
    // The cast is needed because ~ works on an int; only the low byte is wanted.
    if (flipped >= 0)
        expected[flipped] = char(~expected.at(flipped));
    // The size is compared first, so a short body fails with both lengths shown before the
    // contents are compared.
    QCOMPARE(r.body.size(), expected.size());
    QVERIFY(r.body == expected);
    // The connection serves the next request normally.
    QCOMPARE(postJson(QStringLiteral("read/file"), {{"path", path}, {"session_id", m_account.sessionId}}).body.size(),
             whole.size());
}

int main(int argc, char *argv[])
{
    TestEnvironment::prepareProcess();
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    TestDevServer inMemory(false);
    TestDevServer onDisk(true);
    // Stored first so that the run in memory is over before the other begins; within one sum the
    // order of the two calls would be open.
    const int memoryFailures = QTest::qExec(&inMemory, argc, argv);
    // qExec() returns the number of failed tests, so the exit code is 0 only when both runs
    // passed.
    return memoryFailures + QTest::qExec(&onDisk, argc, argv);
}
#include "tst_devserver.moc"
