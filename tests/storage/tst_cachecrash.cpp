// A child process uploads files with the real upload worker to the in-process development
// server and is killed while it records them in the upload cache; the test then reopens the
// databases. The test runs on its main thread; the child is this program with --upload-child.

#include "DevServerFixture.h"
#include "FileScannerThread.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "PlainKeyProtector.h"
#include "ServiceConfig.h"
#include "SqliteLocalStorage.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

constexpr int kBlock = 65536;
const char kChildOption[] = "--upload-child";

// The child: registers, takes and uploads each file in turn as the scanner, pump and worker
// do, and prints "uploaded <path>" once the worker has recorded a file.
int runChild(const QStringList &args)
{
    if (args.size() < 3)
        return 2;
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    ServiceConfig::setOverride(args.at(1), QLatin1String(DevServerFixture::Domain), args.at(2));
    ServiceConfig::installSslConfiguration();
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage->init(args.at(0)))
        return 3;
    const QString sessionId = storage->getSessionId();
    FileScannerThread worker;
    for (int i = 3; i < args.size(); ++i) {
        const QString &path = args.at(i);
        storage->storeFileInUploadCache(path, true);
        storage->updateCheckedForFileInUploadCache(path, false);
        if (storage->getFileFromUploadCache() != path)
            return 4;
        worker.setFile(path, sessionId);
        worker.start();
        worker.wait();
        if (worker.isSuccess()) {
            std::printf("uploaded %s\n", qPrintable(path));
            std::fflush(stdout);
        }
    }
    return 0;
}

QString journalMode(const QString &file)
{
    sqlite3 *db = nullptr;
    QString mode;
    if (sqlite3_open_v2(QFile::encodeName(file).constData(), &db, SQLITE_OPEN_READONLY, nullptr)
        == SQLITE_OK) {
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &statement, nullptr) == SQLITE_OK
            && sqlite3_step(statement) == SQLITE_ROW)
            mode = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(statement, 0)));
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return mode;
}

QStringList blockHashes(const QByteArray &contents)
{
    QStringList hashes;
    for (int offset = 0; offset < contents.size(); offset += kBlock)
        hashes << sha1Hex(contents.mid(offset, kBlock));
    return hashes;
}

} // namespace

class TestCacheCrash : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void killWhileRecording_data();
    void killWhileRecording();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
};

void TestCacheCrash::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
}

void TestCacheCrash::cleanup()
{
    server.reset();
    KeyProtector::setInstance(QSharedPointer<KeyProtector>());
    env.reset();
}

void TestCacheCrash::killWhileRecording_data()
{
    QTest::addColumn<int>("committedUploads");
    QTest::newRow("after the first") << 1;
    QTest::newRow("after four") << 4;
    QTest::newRow("after nine") << 9;
}

void TestCacheCrash::killWhileRecording()
{
    QFETCH(int, committedUploads);
    const AccountSession account =
        server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    QVERIFY(account.ok);
    const QString dataDir = env->dataDirectory();
    QVERIFY(QDir().mkpath(dataDir));
    {
        SqliteLocalStorage storage;
        QVERIFY(storage.init(dataDir));
        QVERIFY(storage.storeSessionId(account.sessionId));
        QVERIFY(storage.storeDataKey(account.dataKey));
        QVERIFY(storage.storeCpuUsage(0));
        QVERIFY(storage.storeNetworkThroughput(86));
    }

    // Small files go in one quick write, the others in write sessions of two to four blocks.
    const QString filesDir = env->makeDir(QStringLiteral("files"));
    const QDateTime anHourAgo = QDateTime::currentDateTimeUtc().addSecs(-3600);
    QMap<QString, QByteArray> contents;
    for (int i = 0; i < 12; ++i) {
        const int sizes[] = {300, 3 * kBlock + 17, kBlock + 1, 4 * kBlock};
        const QString path = filesDir + QStringLiteral("/file%1.bin").arg(i, 2, 10, QLatin1Char('0'));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        const QByteArray data = randomBytes(sizes[i % 4]);
        QCOMPARE(file.write(data), qint64(data.size()));
        QVERIFY(file.setFileTime(anHourAgo, QFileDevice::FileModificationTime));
        contents.insert(path, data);
    }

    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(),
                QStringList{QLatin1String(kChildOption), dataDir, server->address(),
                            DevServerFixture::caFile()}
                    + contents.keys());
    QVERIFY(child.waitForStarted());
    // Killed as soon as the server has committed that many files: the child is then recording
    // the last one, or already on its way with the next.
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("write/close"))
                                     + server->requestCount(QStringLiteral("write/quick"))
                                 >= committedUploads
                             || child.state() == QProcess::NotRunning,
                             120000);
    child.kill();
    QVERIFY(child.waitForFinished(30000));
    QVERIFY(child.exitStatus() == QProcess::CrashExit);

    QStringList uploaded;
    for (const QByteArray &line : child.readAllStandardOutput().split('\n')) {
        if (line.startsWith("uploaded "))
            uploaded << QString::fromUtf8(line.mid(9));
    }
    QCOMPARE(journalMode(dataDir + QStringLiteral("/.cache")), QStringLiteral("wal"));
    QVERIFY(QFile::exists(dataDir + QStringLiteral("/.cache-wal")));

    SqliteLocalStorage reopened;
    QVERIFY(reopened.init(dataDir));
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        const QString &path = it.key();
        const QStringList hashes = blockHashes(it.value());
        const StoredFile stored = server->file(toServerPath(path));
        const StoredVersion *latest = stored.latest();
        const QDateTime recorded = reopened.getFileDate(path);
        const QFileInfo info(path);

        if (uploaded.contains(path)) {
            // Every row the child committed before the kill is there.
            QVERIFY2(latest, qPrintable(path));
            QCOMPARE(recorded.toSecsSinceEpoch(), info.lastModified().toSecsSinceEpoch());
            QCOMPARE(reopened.getFileVersion(path), int(latest->version));
            for (int n = 0; n < hashes.size(); ++n)
                QCOMPARE(reopened.getFileBlock(path, uint(n + 1)), hashes.at(n));
        }
        if (recorded.isValid()) {
            // A file the cache takes for current is held by the server as it is on disk.
            QVERIFY2(latest, qPrintable(path));
            QCOMPARE(recorded.toSecsSinceEpoch(), info.lastModified().toSecsSinceEpoch());
            QCOMPARE(latest->size, qint64(it.value().size()));
            QCOMPARE(latest->blocks.size(), hashes.size());
            for (int n = 0; n < hashes.size(); ++n)
                QCOMPARE(latest->blocks.at(n).hash, hashes.at(n));
        }
        // A block hash in the cache is never one the server's copy does not hold.
        for (int n = 0; n < hashes.size(); ++n) {
            const QString hash = reopened.getFileBlock(path, uint(n + 1));
            if (!hash.isNull()) {
                QVERIFY2(latest && n < latest->blocks.size(), qPrintable(path));
                QCOMPARE(hash, latest->blocks.at(n).hash);
            }
        }
    }
    QVERIFY(uploaded.size() >= committedUploads - 1);
}

int main(int argc, char *argv[])
{
    TestEnvironment::prepareProcess();
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    const QStringList args = app.arguments();
    if (args.size() > 1 && args.at(1) == QLatin1String(kChildOption))
        return runChild(args.mid(2));
    TestCacheCrash tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_cachecrash.moc"
