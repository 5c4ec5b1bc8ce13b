// A whole backup and read-back through the backup-server client against the development
// server over TLS: the bytes the server hands back are the bytes that were sent.

#include "DevServerFixture.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

// Both tests register this same account and log in from this computer; that works because init()
// gives each of them a new server.
const QString kEmail = QStringLiteral("carol@example.com");
const QString kPassword = QStringLiteral("carol-pass-1");
const QString kComputer = QStringLiteral("carol-pc");
const QString kSmallPath = QStringLiteral("home/carol/notes/small.txt");
const QString kBigPath = QStringLiteral("home/carol/notes/big.bin");
// Plain bytes in a full block. The large file is two of these plus 1000 bytes, 132072 in all.
constexpr int kBlock = 65536;

// Stands in for the cipher: the server only sees opaque bytes of the padded length.
QByteArray fakeCipher(int plainSize)
{
    // Rounds up to the next multiple of 16: 28 plain bytes give 32, 1000 give 1008, and 65536
    // stays 65536 because it is already a multiple.
    return randomBytes((plainSize + 15) / 16 * 16);
}

// Reads a "read/file" reply as it streams in.
QByteArray download(StorageCommunication &comm, const QString &sessionId, const QString &path,
                    int version, const QString &name = QString(), const QString &platform = QString())
{
    // The caller of readFile() owns the reply here, so the smart pointer frees it on the timeout
    // path as well.
    std::unique_ptr<QNetworkReply> reply(comm.readFile(sessionId, path, version, name, platform));
    QByteArray received;
    QObject::connect(reply.get(), &QNetworkReply::readyRead,
                     [&] { received += reply->readAll(); });
    QSignalSpy finished(reply.get(), &QNetworkReply::finished);
    // The wait runs the event loop, which is what lets the readyRead handler above collect data.
    // The spy exists before isFinished() is asked, so an end between the two is not missed.
    if (!reply->isFinished() && !finished.wait(20000))
        return "timed out";
    // Picks up what arrived after the last readyRead. On failure a short marker text is returned
    // instead of data, so the caller's comparison with the expected ciphertext fails.
    received += reply->readAll();
    return reply->error() == QNetworkReply::NoError ? received : QByteArray("failed");
}

} // namespace

// Drives the client through complete conversations with a real server process of the fixture.
// Content is random and fakeCipher() only gives it the right length, so the checks cover storage
// and transport: lengths, plain hashes, version numbers and the bytes read back.
class TestServerRoundTrip : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void backupAndReadBack();
    void anotherComputerReadsBack();

private:
    // Declared before the server, so it is also destroyed after it; cleanup() keeps the same order
    // by hand.
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
};

void TestServerRoundTrip::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
}

void TestServerRoundTrip::cleanup()
{
    server.reset();
    env.reset();
}

void TestServerRoundTrip::backupAndReadBack()
{
    StorageCommunication comm;
    QVERIFY(comm.registerUser("carol", kEmail, kPassword, "ST").success);
    const LoginResult login = comm.login(kEmail, kPassword, kComputer, "ST");
    QVERIFY(login.success);
    QCOMPARE(login.key.size(), 32);
    const QString sid = login.sessionId;

    const BackupOpenResult backup = comm.openBackup(sid);
    QVERIFY(backup.success);
    QVERIFY(!backup.backupSessionId.isEmpty());

    // A small file in one request.
    const QByteArray smallPlain = "a small file of a few bytes\n";
    const QByteArray smallCipher = fakeCipher(smallPlain.size());
    // The server receives 32 bytes of ciphertext together with the plain size of 28 and the hash
    // of the plain text. The listing further down reports the plain size, not the padded one.
    const WriteResult quick = comm.writeQuick(sid, smallCipher, 0, kSmallPath, smallPlain.size(),
                                              sha1Hex(smallPlain), backup.backupSessionId);
    QVERIFY(quick.success);
    QCOMPARE(quick.version, 1u);

    // A large file of three blocks in a write session: two blocks in one request, one alone.
    const QList<QByteArray> plainBlocks{randomBytes(kBlock), randomBytes(kBlock), randomBytes(1000)};
    QList<QByteArray> cipherBlocks;
    for (const QByteArray &plain : plainBlocks)
        cipherBlocks.append(fakeCipher(plain.size()));
    const qint64 bigSize = 2 * kBlock + 1000;
    const WriteOpenResult open = comm.openWrite(sid, kBigPath, bigSize, 0);
    QVERIFY(open.success);
    QCOMPARE(open.version, 1u);
    // Each key is the block number, a slash and the plain hash. Block numbers start at 1 while
    // plainBlocks is indexed from 0, hence "1/" with element 0.
    QMap<QString, QByteArray> firstTwo{{"1/" + sha1Hex(plainBlocks[0]), cipherBlocks[0]},
                                       {"2/" + sha1Hex(plainBlocks[1]), cipherBlocks[1]}};
    QVERIFY(comm.writeBlocks(sid, open.writeSessionId, firstTwo, backup.backupSessionId).success);
    QVERIFY(comm.writeBlock(sid, open.writeSessionId, 3, cipherBlocks[2], sha1Hex(plainBlocks[2]),
                            backup.backupSessionId)
                .success);
    QVERIFY(comm.closeWrite(sid, open.writeSessionId, backup.backupSessionId).success);

    QVERIFY(comm.closeBackup(sid, backup.backupSessionId, true));
    const QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions[0].result, QStringLiteral("success"));
    // The paths are expected in the order they were written, and the large file once although it
    // took several requests.
    QCOMPARE(sessions[0].pathsWritten, QStringList({kSmallPath, kBigPath}));

    // List it back.
    std::unique_ptr<ServerReply> dirs(comm.getDirectories(sid, QString(), QString(), false));
    QVERIFY(dirs->success);
    QVERIFY(QJsonDocument::fromVariant(dirs->data).toJson().contains("\"notes\""));

    std::unique_ptr<ServerReply> files(comm.getFiles(sid, "/home/carol/notes", QString(), QString(), false));
    QVERIFY(files->success);
    QMap<QString, qint64> sizes;
    for (const QVariant &entry : files->data.toList())
        sizes.insert(entry.toMap().value("name").toString(), entry.toMap().value("size").toLongLong());
    // Compares plain sizes: 132072 for the large file and 28 for the small one. The map also
    // proves that the folder holds nothing else.
    QCOMPARE(sizes, (QMap<QString, qint64>{{"big.bin", bigSize}, {"small.txt", smallPlain.size()}}));

    std::unique_ptr<ServerReply> versions(comm.getVersions(sid, "/" + kBigPath, QString(), QString()));
    QVERIFY(versions->success);
    QCOMPARE(versions->data.toList().size(), 1);

    // The hash list names every block with the plain hash it was sent with.
    std::unique_ptr<HashListResult> hashes(comm.readHashList(sid, kBigPath, 0, QString(), QString()));
    QVERIFY(hashes->success);
    QCOMPARE(hashes->blocks.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QCOMPARE(hashes->blocks[i].blockId, quint32(i + 1));
        QCOMPARE(hashes->blocks[i].blockHash, sha1Hex(plainBlocks[i]));
    }

    // And the ciphertext comes back byte for byte.
    QVERIFY(download(comm, sid, "/" + kSmallPath, 0) == smallCipher);
    // The download is the blocks joined in order of their numbers, although they were sent in two
    // requests.
    QVERIFY(download(comm, sid, "/" + kBigPath, 1) == cipherBlocks.join());

    // A second version that sends block 2 alone keeps blocks 1 and 3 from the first.
    const QByteArray newPlain2 = randomBytes(kBlock);
    const QByteArray newCipher2 = fakeCipher(kBlock);
    // Passes version 1 as the one to build on and gets version 2. Block 2 is the only one sent, so
    // the server has to take the other two from version 1.
    const WriteOpenResult second = comm.openWrite(sid, kBigPath, bigSize, open.version);
    QVERIFY(second.success);
    QCOMPARE(second.version, 2u);
    // The backup session is already closed, so this write names none; an empty id is accepted.
    QVERIFY(comm.writeBlock(sid, second.writeSessionId, 2, newCipher2, sha1Hex(newPlain2), QString())
                .success);
    QVERIFY(comm.closeWrite(sid, second.writeSessionId, QString()).success);

    std::unique_ptr<HashListResult> latest(comm.readHashList(sid, kBigPath, 0, QString(), QString()));
    QVERIFY(latest->success);
    QCOMPARE(latest->blocks.size(), 3);
    QCOMPARE(latest->blocks[1].blockHash, sha1Hex(newPlain2));
    QVERIFY(download(comm, sid, "/" + kBigPath, 0) == cipherBlocks[0] + newCipher2 + cipherBlocks[2]);
    // Version 1 must still return its own block 2, so the new block was stored beside the old one
    // and did not replace it.
    QVERIFY(download(comm, sid, "/" + kBigPath, 1) == cipherBlocks.join());

    const StatusResult status = comm.getStatus(sid, 0, 0);
    QVERIFY(status.success);
    QCOMPARE(status.files, 2u);
    // A lower bound in units of 1024 bytes: (32 + 3 * 65536) / 1024 = 192. The three full blocks
    // are 1 and 2 of the first version and the new 2; the 1008-byte block is left out.
    QVERIFY(status.usedSpace >= quint64((smallCipher.size() + 3 * kBlock) / 1024));
}

void TestServerRoundTrip::anotherComputerReadsBack()
{
    StorageCommunication comm;
    QVERIFY(comm.registerUser("carol", kEmail, kPassword, "ST").success);
    const LoginResult first = comm.login(kEmail, kPassword, kComputer, "ST");
    QVERIFY(first.success);
    const QByteArray plain = "read me from elsewhere";
    const QByteArray cipher = fakeCipher(plain.size());
    QVERIFY(comm.writeQuick(first.sessionId, cipher, 0, kSmallPath, plain.size(), sha1Hex(plain),
                            QString())
                .success);

    // Logging in under a second computer name is enough to add that computer to the account, as
    // the count of two below shows.
    const LoginResult other = comm.login(kEmail, kPassword, "carol-laptop", "ST");
    QVERIFY(other.success);
    QVERIFY2(other.key == first.key, "one data key per account");

    QList<ComputerInfo> computers;
    QVERIFY(comm.getComputers(other.sessionId, computers).success);
    QCOMPARE(computers.size(), 2);

    // The computer and platform arguments choose whose backup is read. Left empty, as in the last
    // call of this test, they mean the computer of the session.
    std::unique_ptr<HashListResult> hashes(
        comm.readHashList(other.sessionId, kSmallPath, 0, kComputer, "linux"));
    QVERIFY(hashes->success);
    QCOMPARE(hashes->blocks.size(), 1);
    QCOMPARE(hashes->blocks[0].blockHash, sha1Hex(plain));
    QVERIFY(download(comm, other.sessionId, "/" + kSmallPath, 0, kComputer, "linux") == cipher);

    // Its own backup holds nothing there.
    std::unique_ptr<HashListResult> own(
        comm.readHashList(other.sessionId, kSmallPath, 0, QString(), QString()));
    QCOMPARE(own->success, false);
}

TORVALINE_TEST_GUILESS_MAIN(TestServerRoundTrip)
#include "tst_serverroundtrip.moc"
