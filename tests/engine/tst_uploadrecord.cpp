// What the upload worker records of a file it has uploaded, and in which order: the cache
// database logs its own writes through triggers. Real worker, real cache file, development
// server; runs on the test's thread, the worker on its own.

#include "EngineTestSupport.h"
#include "FileScannerThread.h"

#include <QtTest>

using namespace EngineTest;

namespace {

constexpr int kBlock = 65536;

// Each write to a file's record or block hashes appends a row to record_writes.
const char kLogWrites[] = R"(
    CREATE TABLE record_writes (n INTEGER PRIMARY KEY AUTOINCREMENT, what TEXT);
    CREATE TRIGGER log_version AFTER UPDATE OF version ON files
        BEGIN INSERT INTO record_writes (what) VALUES ('version'); END;
    CREATE TRIGGER log_date AFTER UPDATE OF moddate ON files
        BEGIN INSERT INTO record_writes (what) VALUES ('date'); END;
    CREATE TRIGGER log_hash AFTER INSERT ON blocks
        BEGIN INSERT INTO record_writes (what) VALUES ('hash ' || NEW.blockid); END;
    CREATE TRIGGER log_drop AFTER DELETE ON blocks
        BEGIN INSERT INTO record_writes (what) VALUES ('drop ' || OLD.blockid); END;
)";

} // namespace

class UploadRecordTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void dateIsRecordedLast();

private:
    UploadResult upload(const QString &path);
};

UploadResult UploadRecordTest::upload(const QString &path)
{
    FileScannerThread worker;
    client.storage->storeFileInUploadCache(path, false);
    worker.setFile(path, client.account.sessionId);
    worker.start();
    if (!worker.wait(60000))
        return UPLOAD_FAILED;
    return worker.result();
}

void UploadRecordTest::dateIsRecordedLast()
{
    // A crash between the writes must never leave a date on record that claims the file is
    // backed up while its version or block hashes are still those of the earlier upload.
    const QString root = env->makeDir(QStringLiteral("backup"));
    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);
    const QString path = root + QStringLiteral("/grows.bin");
    QByteArray content = pattern(3 * kBlock, 1);
    QVERIFY(writeOldFile(path, content, 7200));
    QCOMPARE(upload(path), UPLOAD_OK);
    const int firstVersion = client.storage->getFileVersion(path);

    const QString cache = env->dataDirectory() + QStringLiteral("/.cache");
    QVERIFY(executeSql(cache, kLogWrites));

    // Block 2 changes and the file gets shorter by its last block.
    content = pattern(3 * kBlock, 1).left(2 * kBlock);
    content[kBlock + 10] = char(content.at(kBlock + 10) ^ 0x55);
    QVERIFY(writeOldFile(path, content, 3600));
    QCOMPARE(upload(path), UPLOAD_OK);

    QStringList writes;
    QVERIFY(executeSql(cache, "SELECT what FROM record_writes ORDER BY n", &writes));
    QCOMPARE(writes, (QStringList{QStringLiteral("version"), QStringLiteral("hash 2"),
                                  QStringLiteral("drop 3"), QStringLiteral("date")}));
    QVERIFY(client.storage->getFileVersion(path) > firstVersion);
    QCOMPARE(client.storage->getFileBlock(path, 2), sha1Hex(content.mid(kBlock)));
    QVERIFY(client.storage->getFileBlock(path, 3).isNull());
    QCOMPARE(client.storage->getFileDate(path).toSecsSinceEpoch(),
             QFileInfo(path).lastModified().toSecsSinceEpoch());
}

TORVALINE_TEST_GUILESS_MAIN(UploadRecordTest)
#include "tst_uploadrecord.moc"
