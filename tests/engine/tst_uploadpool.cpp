// The upload thread pool on its own: the thread limit, reuse of finished workers and the backup
// session it holds, against the development server. Runs on the test's thread.

#include "EngineTestSupport.h"
#include "FileScannerThread.h"
#include "FilesUploadThreadPool.h"

#include <QtTest>

using namespace EngineTest;

// Drives FilesUploadThreadPool through taking, returning and reusing workers, and through opening
// and closing the backup session it holds. Most of the limit tests never start a worker, since the
// pool counts a worker as busy from acquireThread until releaseThread. One test runs real uploads
// through a single worker slot, and the session tests compare the pool's own state with the
// requests that reached the server.
class UploadPoolTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void limitAndReuse();
    void releasedBeyondLimitIsLetGo();
    void raisedLimitAddsThread();
    void workerIsReusedAcrossFiles();
    void backupSession();
    void failedOpenKeepsNoSession();
};

void UploadPoolTest::limitAndReuse()
{
    FilesUploadThreadPool pool(1);
    QVERIFY(!pool.allThreadsBusy());
    const QSharedPointer<FileScannerThread> first = pool.acquireThread();
    QVERIFY(first);
    QVERIFY(pool.allThreadsBusy());
    // At the limit the pool hands out a null pointer at once instead of waiting for a worker, so
    // callers must check the result.
    QVERIFY(!pool.acquireThread());
    QVERIFY(env->logged(QStringLiteral("Used threads: ")));

    pool.releaseThread(first);
    QVERIFY(!pool.allThreadsBusy());
    QCOMPARE(pool.keptThreadCount(), 1);
    // A kept worker is handed out again rather than a new one made.
    QCOMPARE(pool.acquireThread(), first);
    // The worker is handed out again but was not started; being acquired is not the same as
    // running.
    QVERIFY(!pool.isAnyThreadRunning());
}

void UploadPoolTest::releasedBeyondLimitIsLetGo()
{
    FilesUploadThreadPool pool(2);
    const QSharedPointer<FileScannerThread> a = pool.acquireThread();
    const QSharedPointer<FileScannerThread> b = pool.acquireThread();
    QVERIFY(a && b && a != b);
    QVERIFY(!pool.acquireThread());

    // The limit dropped (throughput below 81): the first worker back is let go.
    pool.setMaxThreads(1);
    pool.releaseThread(a);
    // Workers in use count as kept too: a is dropped on its return, and the 1 is b, which is still
    // out.
    QCOMPARE(pool.keptThreadCount(), 1);
    pool.releaseThread(b);
    QCOMPARE(pool.keptThreadCount(), 1);
    // After its return b is within the new limit, so it stays and is the one handed out next.
    QCOMPARE(pool.acquireThread(), b);
    QVERIFY(!pool.acquireThread());
}

void UploadPoolTest::raisedLimitAddsThread()
{
    FilesUploadThreadPool pool(1);
    const QSharedPointer<FileScannerThread> a = pool.acquireThread();
    QVERIFY(!pool.acquireThread());
    pool.setMaxThreads(2);
    const QSharedPointer<FileScannerThread> b = pool.acquireThread();
    QVERIFY(b && b != a);
    // Both workers are in use here, and both are counted.
    QCOMPARE(pool.keptThreadCount(), 2);
}

void UploadPoolTest::workerIsReusedAcrossFiles()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);

    // With a limit of one, each round gets a worker only because the round before gave its own
    // back.
    FilesUploadThreadPool pool(1);
    QList<QByteArray> contents;
    for (int i = 0; i < 3; ++i) {
        const QString path = root + QStringLiteral("/f%1.txt").arg(i);
        // Length and seed differ from file to file (100, 101 and 102 bytes), so data left in the
        // worker from the previous file would show in the comparison with the server.
        contents.append(pattern(100 + i, i));
        QVERIFY(writeOldFile(path, contents.last()));
        client.storage->storeFileInUploadCache(path, false);

        const QSharedPointer<FileScannerThread> worker = pool.acquireThread();
        QVERIFY(worker);
        worker->setFile(path, client.account.sessionId);
        worker->start();
        // The result is read only after the thread has ended; a worker that hangs fails the test
        // after 20 seconds.
        QVERIFY(worker->wait(20000));
        QCOMPARE(worker->result(), UPLOAD_OK);
        pool.releaseThread(worker);
        QCOMPARE(pool.keptThreadCount(), 1);
        QCOMPARE(serverPlainText(*server, path, client.account.dataKey), contents.last());
    }
}

void UploadPoolTest::backupSession()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    FilesUploadThreadPool pool(2);

    // Nothing to close while no session is open.
    pool.closeBackupSession(client.account.sessionId, true);
    QCOMPARE(server->requestCount(QStringLiteral("backup/close")), 0);

    const BackupOpenResult opened = pool.openBackupSession(client.account.sessionId);
    QVERIFY(opened.success);
    QCOMPARE(pool.currentBackupSessionId(), opened.backupSessionId);
    // Workers handed out now carry the session.
    QVERIFY(pool.acquireThread());

    // The flag reaches the server as the session's result: false is recorded as "error".
    pool.closeBackupSession(client.account.sessionId, false);
    QVERIFY(pool.currentBackupSessionId().isEmpty());
    const QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    QCOMPARE(sessions.at(0).result, QStringLiteral("error"));
    QCOMPARE(server->lastRequest(QStringLiteral("backup/close"))
                 .json()
                 .value(QStringLiteral("backup_session_id"))
                 .toString(),
             opened.backupSessionId);
}

void UploadPoolTest::failedOpenKeepsNoSession()
{
    client = signIn(*env, *server, {});
    QVERIFY(client.account.ok);
    // The 412 must come back in the result, and the pool must keep no session id, so that the
    // close further down has nothing to send.
    server->setFault(QStringLiteral("backup/open"), Fault::answer(412).repeat(1));
    FilesUploadThreadPool pool(1);
    const BackupOpenResult refused = pool.openBackupSession(client.account.sessionId);
    QVERIFY(!refused.success);
    QCOMPARE(refused.status, 412);
    QVERIFY(pool.currentBackupSessionId().isEmpty());
    pool.closeBackupSession(client.account.sessionId, true);
    QCOMPARE(server->requestCount(QStringLiteral("backup/close")), 0);
}

TORVALINE_TEST_GUILESS_MAIN(UploadPoolTest)
#include "tst_uploadpool.moc"
