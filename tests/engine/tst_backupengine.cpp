// End-to-end runs of the backup engine (no tray): real engine, real local storage in the test's
// data folder, the development server. Runs on the test's GUI thread; the engine on its own.

#include "EngineTestSupport.h"

#include <QProcess>
#include <QSemaphore>
#include <QtTest>

#include <atomic>

#include <fcntl.h>
#include <unistd.h>

using namespace EngineTest;

class BackupEngineTest : public EngineTestCase
{
    Q_OBJECT

private slots:
    void backsUpTreeThenOnlyChanges();
    void firstBackupSkipsWhatServerHolds();
    void filesQueuedAsTheScanEndsAreUploaded();
    void leftoversOfAKilledRunCountOnce();
    void unbackableFileLeavesRunIncomplete();
    void backupOpenReplies_data();
    void backupOpenReplies();
};

void BackupEngineTest::backsUpTreeThenOnlyChanges()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    struct Sample
    {
        QString path;
        QByteArray content;
    };
    const QList<Sample> samples = {
        {root + QStringLiteral("/one.txt"), pattern(1, 1)},
        {root + QStringLiteral("/sub/exact.bin"), pattern(65536, 2)},
        {root + QStringLiteral("/sub/deeper/plus one.bin"), pattern(65537, 3)},
        {root + QStringLiteral("/Ünïcødé ordner/данные.bin"), pattern(300000, 4)},
        {root + QStringLiteral("/日本/メモ.txt"), pattern(777, 5)},
    };
    const QString emptyPath = root + QStringLiteral("/sub/empty.dat");
    for (const Sample &s : samples)
        QVERIFY(writeOldFile(s.path, s.content));
    QVERIFY(writeOldFile(emptyPath, QByteArray()));

    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);

    createEngine();
    // A window's slots run on the GUI thread, whichever thread the engine emits from.
    QObject window;
    int delivered = 0;
    int offGuiThread = 0;
    auto onGuiThread = [&] {
        ++delivered;
        if (QThread::currentThread() != QCoreApplication::instance()->thread())
            ++offGuiThread;
    };
    connect(engine.get(), &MainThread::stateChanged, &window, onGuiThread);
    connect(engine.get(), &MainThread::showSystrayMessage, &window, onGuiThread);
    connect(engine.get(), &MainThread::broadcastStatusResult, &window, onGuiThread);
    engine->start();

    // First run: forced by the first start, since no backup was ever made.
    QVERIFY(waitForRuns(1));
    QVERIFY(recorder->sawInOrder({STATE_CHECK_LOGIN, STATE_IDLE, STATE_STARTING, STATE_RUNNING,
                                  STATE_FINISHED, STATE_IDLE}));
    // Each change is logged with the old and the new state's number.
    QVERIFY(env->logged(QStringLiteral("changeState: from  8 to  1")));
    QVERIFY(env->logged(QStringLiteral("changeState: from  1 to  2")));

    for (const Sample &s : samples)
        QCOMPARE(serverPlainText(*server, s.path, client.account.dataKey), s.content);
    // An empty file is left out of the backup.
    QVERIFY(!server->file(toServerPath(emptyPath)).latest());
    QVERIFY(env->logged(QStringLiteral(" is empty. Omitted from backup.")));

    QList<BackupSessionRecord> sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 1);
    const QString firstSession = sessions.at(0).id;
    QVERIFY(!sessions.at(0).open);
    QCOMPARE(sessions.at(0).result, QStringLiteral("success"));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
    QVERIFY(client.storage->getLastBackupTime().isValid());
    QVERIFY(client.storage->getNextBackupTime() > client.storage->getLastBackupTime());
    QVERIFY(env->logged(QStringLiteral("Files found: ")));

    // The size found and uploaded in the run, announced after every cycle.
    quint64 total = 0;
    for (const Sample &s : samples)
        total += quint64(s.content.size());
    QVERIFY(events->waitForCycles(2));
    quint64 foundMax = 0;
    quint64 uploadedMax = 0;
    for (const EngineEvents::Cycle &cycle : std::as_const(events->cycles)) {
        foundMax = qMax(foundMax, cycle.foundSize);
        uploadedMax = qMax(uploadedMax, cycle.uploadedSize);
    }
    QCOMPARE(foundMax, total);
    QVERIFY(uploadedMax > 0 && uploadedMax <= total);

    QVERIFY(!events->shownBalloons.isEmpty());
    QVERIFY(delivered > 0);
    QCOMPARE(offGuiThread, 0);
    const Balloon result = events->shownBalloons.last();
    QCOMPARE(result.text, QStringLiteral("Your files has been backed up.\n5 files have been uploaded."));
    QCOMPARE(result.icon, QSystemTrayIcon::Information);
    QCOMPARE(result.action, ACTION_NONE);

    // Second run with nothing changed: no block, no session.
    server->clearRequests();
    events->shownBalloons.clear();
    engine->forceBackupStart();
    QVERIFY(waitForRuns(2));
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("write/open")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("write/block")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("backup/open")), 0);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
    QVERIFY(events->waitForCycles(2));
    QVERIFY(events->shownBalloons.isEmpty());

    // Third run after one file changed inside its first block: only that file goes up.
    Sample changed = samples.at(3);
    changed.content[1000] = char(changed.content.at(1000) ^ 0x7f);
    QVERIFY(writeOldFile(changed.path, changed.content, 1800));
    server->clearRequests();
    engine->forceBackupStart();
    QVERIFY(waitForRuns(3));

    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
    const QList<RecordedRequest> opens = server->requests(QStringLiteral("write/open"));
    QCOMPARE(opens.size(), 1);
    QCOMPARE(opens.at(0).json().value(QStringLiteral("path")).toString(), toServerPath(changed.path));
    QCOMPARE(serverPlainText(*server, changed.path, client.account.dataKey), changed.content);
    QCOMPARE(server->file(toServerPath(changed.path)).versions.size(), 2);
    for (const Sample &s : samples) {
        if (s.path != changed.path)
            QCOMPARE(server->file(toServerPath(s.path)).versions.size(), 1);
    }
    sessions = server->backupSessions();
    QCOMPARE(sessions.size(), 2);
    const BackupSessionRecord third =
        sessions.at(0).id == firstSession ? sessions.at(1) : sessions.at(0);
    QVERIFY(!third.open);
    QCOMPARE(third.result, QStringLiteral("success"));
    // The run's first upload starts before its backup session is open, so it carries no id.
    QVERIFY(third.pathsWritten.isEmpty());
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
}

void BackupEngineTest::firstBackupSkipsWhatServerHolds()
{
    // A first backup on a new computer of an account whose server copy already matches: the
    // scanner takes the server's block hashes, so nothing is sent again.
    const QString root = env->makeDir(QStringLiteral("backup"));
    const QString path = root + QStringLiteral("/held.bin");
    const QByteArray content = pattern(3 * 65536 + 10, 9);
    QVERIFY(writeOldFile(path, content));

    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);

    // Seed the server with this very content, encrypted as the client would.
    const QString serverPath = toServerPath(path);
    FileCipher cipher(client.account.dataKey, 0);
    cipher.init(FileCipher::pathIv(serverPath), 1);
    QList<QPair<QString, QByteArray>> blocks;
    for (qsizetype at = 0; at < content.size(); at += 65536) {
        QByteArray block = content.mid(at, 65536);
        const QString hash = sha1Hex(block);
        QVERIFY(cipher.encrypt(block));
        blocks.append({hash, block});
    }
    QVERIFY(server->storeVersion(client.account.email, client.account.computer, serverPath,
                                 content.size(), blocks) > 0);
    server->clearRequests();

    startEngine();
    QVERIFY(waitForRuns(1));

    QVERIFY(server->requestCount(QStringLiteral("files")) >= 1);
    QCOMPARE(server->requestCount(QStringLiteral("read/hashlist")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("write/open")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("write/block")), 0);
    QCOMPARE(server->file(serverPath).versions.size(), 1);
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
}

void BackupEngineTest::filesQueuedAsTheScanEndsAreUploaded()
{
    // The scanner queues its last file and ends between the pump's pass and the running
    // state's look at the scanner: the run must go on and upload it.
    const QString root = env->makeDir(QStringLiteral("backup"));
    const QString path = root + QStringLiteral("/late.bin");
    const QByteArray content = pattern(5000, 11);
    QVERIFY(writeOldFile(path, content));
    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);

    QSemaphore queueing;
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
    EngineProbes probes;
    probes.scanQueueing = [&] {
        held = true;
        queueing.acquire();
    };
    probes.uploadPassDone = [&](QThread *scanner) {
        // The pass just ran with the file registered but not queued; now let the scanner queue
        // it and end before the engine decides.
        if (scanner && held && !released.exchange(true)) {
            queueing.release();
            scanner->wait();
        }
    };
    createEngine();
    engine->setProbes(probes);
    engine->start();

    QVERIFY(waitForRuns(1));
    QVERIFY(released);
    QCOMPARE(serverPlainText(*server, path, client.account.dataKey), content);
    QVERIFY(env->logged(QStringLiteral("Files found:  1 , files uploaded:  1 ")));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
}

void BackupEngineTest::leftoversOfAKilledRunCountOnce()
{
    // A client killed mid-run leaves queued rows; the next run uploads them before its own scan
    // reaches them, and must still count each file once.
    const QString root = env->makeDir(QStringLiteral("backup"));
    QStringList paths;
    QList<QByteArray> contents;
    for (int i = 0; i < 4; ++i) {
        paths << root + QStringLiteral("/left%1.bin").arg(i);
        contents << pattern(3000 + i, 20 + i);
        QVERIFY(writeOldFile(paths.last(), contents.last()));
    }
    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);

    QProcess child;
    child.start(QStringLiteral(QUEUE_CHILD), {env->dataDirectory(), root});
    QVERIFY(child.waitForStarted());
    QByteArray said;
    QTRY_VERIFY_WITH_TIMEOUT((said += child.readAllStandardOutput()).contains("queued 4")
                                 || child.state() == QProcess::NotRunning,
                             30000);
    QVERIFY2(said.contains("queued 4"), said.constData());
    child.kill();
    QVERIFY(child.waitForFinished());

    // The run's own scan waits until the pump has uploaded what the dead client left queued.
    QSharedPointer<LocalStorage> storage = client.storage;
    EngineProbes probes;
    probes.scanStarting = [storage, paths] {
        QDeadlineTimer deadline(30000);
        for (const QString &path : paths) {
            while (!storage->getFileDate(path).isValid() && !deadline.hasExpired())
                QThread::msleep(5);
        }
    };
    createEngine();
    engine->setProbes(probes);
    engine->start();

    QVERIFY(waitForRuns(1));
    for (int i = 0; i < paths.size(); ++i)
        QCOMPARE(serverPlainText(*server, paths.at(i), client.account.dataKey), contents.at(i));
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 4);
    QVERIFY2(env->logged(QStringLiteral("Files found:  4 , files uploaded:  4 ")),
             qPrintable(env->messageTexts().filter(QStringLiteral("Files found")).join('|')));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
}

void BackupEngineTest::unbackableFileLeavesRunIncomplete()
{
    const QString root = env->makeDir(QStringLiteral("backup"));
    const QString good = root + QStringLiteral("/good.txt");
    QVERIFY(writeOldFile(good, pattern(200, 3)));
    const QByteArray bad = QFile::encodeName(root) + "/caf\xe9";
    const int fd = ::open(bad.constData(), O_WRONLY | O_CREAT, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "latin-1", 7), ssize_t(7));
    ::close(fd);
    const auto removeBad = qScopeGuard([&] { ::unlink(bad.constData()); });

    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);
    startEngine();
    QVERIFY(waitForRuns(1));

    QCOMPARE(serverPlainText(*server, good, client.account.dataKey), pattern(200, 3));
    QVERIFY(env->logged(QStringLiteral("Cannot be backed up, the name is not valid UTF-8:  \"")
                            + root + QStringLiteral("/caf\\xe9\""),
                        QtWarningMsg));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INCOMPLETE));
    QTRY_VERIFY(!events->shownBalloons.isEmpty());
    QCOMPARE(events->shownBalloons.last().text,
             QStringLiteral("Not all files has been backed up.\n1 file has been uploaded."));
}

void BackupEngineTest::backupOpenReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // The id the uploads after the open carry; empty when they go without one.
    QTest::addColumn<QString>("id");
    QTest::newRow("no id") << 200 << QByteArray("{}") << QString();
    QTest::newRow("numeric id") << 200 << QByteArray("{\"backup_session_id\":12}") << "12";
    QTest::newRow("string id") << 200 << QByteArray("{\"backup_session_id\":\"b-7\"}") << "b-7";
    QTest::newRow("503") << 503 << QByteArray() << QString();
}

void BackupEngineTest::backupOpenReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, id);
    const QString root = env->makeDir(QStringLiteral("backup"));
    QStringList files;
    for (int i = 0; i < 3; ++i) {
        files << root + QStringLiteral("/f%1.txt").arg(i);
        QVERIFY(writeOldFile(files.last(), pattern(300 + i, i)));
    }
    // One upload at a time.
    client = signIn(*env, *server, {root}, 75);
    QVERIFY(client.account.ok);
    if (!id.isEmpty())
        server->openBackupSession(client.account.sessionId, id);
    server->setFault(QStringLiteral("backup/open"), Fault::answer(status, body));
    EngineTiming timing = fastTiming();
    // Long waits, moved on by the test's clock.
    timing.backupOpenRetryFirstMs = 60000;
    timing.backupOpenRetryMaxMs = 240000;

    if (status == 200) {
        startEngine(timing);
        QVERIFY(waitForRuns(1));
        for (int i = 0; i < files.size(); ++i)
            QCOMPARE(serverPlainText(*server, files.at(i), client.account.dataKey), pattern(300 + i, i));
        QCOMPARE(server->requestCount(QStringLiteral("backup/open")), 1);
        QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_OK));
        // The first upload starts before the session is open; the others carry its id.
        int withId = 0;
        for (const QString &path : std::as_const(files)) {
            const QString carried = server->file(toServerPath(path)).latest()->backupSessionId;
            QVERIFY2(carried.isEmpty() || carried == id, qPrintable(carried));
            withId += carried.isEmpty() ? 0 : 1;
        }
        if (id.isEmpty()) {
            // Open without an id: nothing to close.
            QCOMPARE(server->requestCount(QStringLiteral("backup/close")), 0);
            QVERIFY(server->backupSessions().isEmpty());
            QCOMPARE(withId, 0);
        } else {
            QCOMPARE(withId, 2);
            const QList<BackupSessionRecord> sessions = server->backupSessions();
            QCOMPARE(sessions.size(), 1);
            QVERIFY(!sessions.at(0).open);
            QCOMPARE(sessions.at(0).result, QStringLiteral("success"));
        }
        return;
    }

    // A failing open is tried again after a wait that grows, never once per pass. Each open
    // follows the engine's start-up or a move of its clock; the limits only bound a failing
    // test on a loaded machine.
    const QString open = QStringLiteral("backup/open");
    startEngine(timing);
    QVERIFY(server->waitForRequests(1, open, 180000));
    QVERIFY(events->waitForCycles(20));
    QCOMPARE(server->requestCount(open), 1);
    testClock->advance(61);
    QVERIFY(server->waitForRequests(2, open, 120000));
    testClock->advance(61);
    QVERIFY(events->waitForCycles(20));
    QCOMPARE(server->requestCount(open), 2);
    testClock->advance(61);
    QVERIFY(server->waitForRequests(3, open, 120000));
    QCOMPARE(engine->backupState(), STATE_RUNNING);

    // A stop ends the run at once, and no further open is sent.
    engine->stopBackup(STOP_USER);
    QTRY_COMPARE_WITH_TIMEOUT(engine->backupState(), STATE_IDLE, 5000);
    QVERIFY(recorder->sawInOrder({STATE_RUNNING, STATE_STOPPING, STATE_FINISHED, STATE_IDLE}));
    QCOMPARE(client.storage->getLastBackupStatus(), int(LAST_BACKUP_INTERRUPTED));
    QCOMPARE(server->requestCount(QStringLiteral("backup/open")), 3);
}

TORVALINE_TEST_GUILESS_MAIN(BackupEngineTest)
#include "tst_backupengine.moc"
