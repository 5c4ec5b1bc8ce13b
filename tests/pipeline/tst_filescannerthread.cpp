// Tests of the upload worker against the in-process development server over TLS, with the real
// SQLite cache in the test's data folder. The worker runs on its own thread; checks on the main one.

#include "DevServerFixture.h"
#include "FileScannerThread.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "PipelineTestSupport.h"
#include "StorageCommunication.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace pipeline;

// Runs the upload worker on files whose size, age and name are chosen per test, then compares what
// the server recorded and stored with what the local cache holds. init builds environment, server,
// storage and account in that order; a typical test then writes a file, registers it in the cache
// and calls upload, which runs one worker to its end and returns its result and signals as an
// Outcome. Tests that must act in mid-upload drive the worker themselves. The macro on this line
// lets UploadResult be a column type in the table of failure statuses.
Q_DECLARE_METATYPE(UploadResult)

namespace {

// A plain copy of what one run left behind, so that checks can go on after the worker and its
// signal spies are gone.
struct Outcome
{
    // False when the wait timed out. The other fields describe a completed run only if this is
    // true.
    bool finished = false;
    UploadResult result = UPLOAD_FAILED;
    bool success = false;
    QList<quint64> reported; // dataUploaded arguments in order
    // Number of forceCheckStatus signals; the failure table expects one after a single 412 and
    // none in its other rows.
    int statusChecks = 0;
    int stops = 0;

    // Progress may arrive in one signal or in several, so tests that care only about the amount
    // compare this sum and not the list.
    quint64 reportedTotal() const
    {
        quint64 sum = 0;
        for (quint64 value : reported)
            sum += value;
        return sum;
    }
};

} // namespace

class TestFileScannerThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void exactBlockGoesQuick();
    void oneByteMoreOpensSession();
    void unchangedFileSendsNothing();
    void changeWindow_data();
    void changeWindow();
    void middleBlockChangeKeepsServerCopyReadable();
    void lostCloseReplySendsEveryBlockNext();
    void changeDuringCloseRecordsNothing();
    void shorterFileThenGrowBack();
    void exclusions_data();
    void exclusions();
    void failureStatuses_data();
    void failureStatuses();
    void stopDuringRequest();
    void noDataKey();
    void blockReaderFailsOnReadError();

private:
    // With no reuse given, a worker is created for this call and destroyed with it. A worker
    // passed in stays with the caller, who can set its clock first or run it again.
    Outcome upload(const QString &path, FileScannerThread *reuse = nullptr);
    QString filePath(const QString &name) const { return filesDir + QLatin1Char('/') + name; }
    QSharedPointer<LocalStorage> storage() const { return LocalStorage::getInstance(); }

    // The server is declared after the environment and so is destroyed before it, the same order
    // cleanup uses.
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
    QString filesDir;
};

// Prepares a fresh environment for each test function and each data row. The order matters: the
// storage opens its database in the environment's data folder, and the session and key it keeps
// come from the account the server has just made.
void TestFileScannerThread::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    // Installed before the data key is stored and replaced by a null pointer in cleanup, because
    // the instance is static and would otherwise carry over to the next test.
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    QDir().mkpath(env->dataDirectory());
    QVERIFY(storage()->init(env->dataDirectory()));
    account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    QVERIFY(account.ok);
    QVERIFY(storage()->storeSessionId(account.sessionId));
    QVERIFY(storage()->storeDataKey(account.dataKey));
    QVERIFY(storage()->storeCpuUsage(0));
    // The fastest band: 20 ms per block, five blocks per request.
    QVERIFY(storage()->storeNetworkThroughput(86));
    QVERIFY(storage()->storeExcludedExtenstions(QStringList()));
    filesDir = env->makeDir(QStringLiteral("files"));
    // Setup may leave entries in both logs. Emptying them last lets a test count requests and
    // messages from zero.
    server->clearRequests();
    env->clearMessages();
}

// The server goes first, while the environment it was started in still exists; the environment
// goes last.
void TestFileScannerThread::cleanup()
{
    server.reset();
    KeyProtector::setInstance(QSharedPointer<KeyProtector>());
    env.reset();
}

// Runs one upload synchronously. The calling thread blocks in wait and runs no event loop, yet no
// signal is lost: QSignalSpy connects directly, so each emission is recorded in the thread that
// emits it.
Outcome TestFileScannerThread::upload(const QString &path, FileScannerThread *reuse)
{
    // Declared before the spies, so it is destroyed after them and they do not outlive the worker
    // they watch.
    std::unique_ptr<FileScannerThread> own;
    FileScannerThread *worker = reuse;
    if (!worker) {
        own.reset(new FileScannerThread);
        worker = own.get();
    }
    Outcome outcome;
    // The spies have to be connected before start, or a signal sent early in the run would be
    // missed.
    QSignalSpy reported(worker, &FileScannerThread::dataUploaded);
    QSignalSpy checks(worker, &FileScannerThread::forceCheckStatus);
    QSignalSpy stops(worker, &FileScannerThread::stopProcessing);
    worker->setFile(path, account.sessionId);
    worker->start();
    // Waits up to 60 seconds. The result and the spies are read after this point because until
    // then the worker may still be writing them.
    outcome.finished = worker->wait(60000);
    outcome.result = worker->result();
    outcome.success = worker->isSuccess();
    for (const QList<QVariant> &arguments : std::as_const(reported))
        outcome.reported.append(arguments.at(0).toULongLong());
    outcome.statusChecks = checks.size();
    outcome.stops = stops.size();
    return outcome;
}

// A file of exactly one block is the largest that goes in a single write/quick request; the next
// test adds one byte and gets a session instead.
void TestFileScannerThread::exactBlockGoesQuick()
{
    const QByteArray contents = pattern(kBlock, 1);
    const QString path = writeFile(filePath(QStringLiteral("exact.bin")), contents);
    // Creates the cache row. Version, time and block hashes are kept for registered files, so
    // without this step the checks on the cache at the end could not hold.
    QVERIFY(storage()->storeFileInUploadCache(path, true));

    const Outcome outcome = upload(path);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.result, UPLOAD_OK);
    QVERIFY(outcome.success);
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("write/open")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("write/block")), 0);
    // Progress counts bytes of the file itself, not of its encrypted form.
    QCOMPARE(outcome.reportedTotal(), quint64(kBlock));

    const StoredFile stored = server->file(toServerPath(path));
    QVERIFY(stored.latest());
    QCOMPARE(stored.latest()->method, QStringLiteral("write/quick"));
    QCOMPARE(stored.latest()->size, qint64(kBlock));
    // The plain size is passed along with the ciphertext because the two lengths can differ: in
    // the next test a block of one byte is stored as 16.
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), stored.latest()->ciphertext(),
                           kBlock),
             contents);

    QCOMPARE(storage()->getFileVersion(path), int(stored.latest()->version));
    // Compared in whole seconds, so a fraction of a second that one side does not keep cannot fail
    // the test.
    QCOMPARE(storage()->getFileDate(path).toSecsSinceEpoch(),
             QFileInfo(path).lastModified().toSecsSinceEpoch());
    QCOMPARE(storage()->getFileBlock(path, 1), sha1Hex(contents));
    // Null shows that there is no hash for block 2. A file of one block must not leave a second
    // entry.
    QVERIFY(storage()->getFileBlock(path, 2).isNull());
}

// Follows the session path from open to close. With kBlock + 1 bytes the file has two blocks, the
// second holding a single byte.
void TestFileScannerThread::oneByteMoreOpensSession()
{
    const QByteArray contents = pattern(kBlock + 1, 2);
    const QString path = writeFile(filePath(QStringLiteral("more.bin")), contents);
    QVERIFY(storage()->storeFileInUploadCache(path, true));

    const Outcome outcome = upload(path);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.result, UPLOAD_OK);
    QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 0);
    QCOMPARE(server->requestCount(QStringLiteral("write/open")), 1);
    // One request for two blocks: the throughput set in init allows five blocks per request, so
    // both travel together.
    QCOMPARE(server->requestCount(QStringLiteral("write/block")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("write/close")), 1);
    const QList<RecordedRequest> sequence = server->requests();
    // The counts above say nothing about order or about other requests. This list has exactly
    // three entries and they must come as open, block, close.
    QCOMPARE(sequence.size(), 3);
    QCOMPARE(sequence[0].path, QStringLiteral("write/open"));
    QCOMPARE(sequence[1].path, QStringLiteral("write/block"));
    QCOMPARE(sequence[2].path, QStringLiteral("write/close"));
    // The size announced at open is that of the plain file, known before any block is encrypted.
    QCOMPARE(sequence[0].json().value(QStringLiteral("size")).toInteger(), qint64(kBlock + 1));
    const QByteArray body = sequence[1].body;
    // The body names each block as a quoted string of its number, a slash and the SHA-1 of its
    // plain bytes. Numbers start at 1, so the bytes from offset kBlock on belong to block 2.
    QVERIFY(body.contains(("\"1/" + sha1Hex(contents.left(kBlock))).toLatin1() + '"'));
    QVERIFY(body.contains(("\"2/" + sha1Hex(contents.mid(kBlock))).toLatin1() + '"'));

    const StoredFile stored = server->file(toServerPath(path));
    QVERIFY(stored.latest());
    QCOMPARE(stored.latest()->blocks.size(), 2);
    // One plain byte becomes 16 bytes of ciphertext.
    QCOMPARE(stored.latest()->blocks[1].ciphertext.size(), 16);
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), stored.latest()->ciphertext(),
                           contents.size()),
             contents);
    // The last block adds 1 to the progress and not the 16 bytes it takes on the server; otherwise
    // progress would run past the size of the file.
    QCOMPARE(outcome.reportedTotal(), quint64(contents.size()));
    QCOMPARE(storage()->getFileVersion(path), int(stored.latest()->version));
    QCOMPARE(storage()->getFileBlock(path, 1), sha1Hex(contents.left(kBlock)));
    QCOMPARE(storage()->getFileBlock(path, 2), sha1Hex(contents.mid(kBlock)));
}

// After a first upload the stored hashes match the file block by block, so the second run has
// nothing to send. It must still report progress and record the new time, or the next scan would
// find the file changed again.
void TestFileScannerThread::unchangedFileSendsNothing()
{
    // Three full blocks and one of 500 bytes, so four hashes have to match, a short one among
    // them.
    const QByteArray contents = pattern(3 * kBlock + 500, 3);
    const QString path = writeFile(filePath(QStringLiteral("same.bin")), contents);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    // Kept for both runs, which also shows that setFile and start clear what the first run left in
    // the worker.
    FileScannerThread worker;
    QCOMPARE(upload(path, &worker).result, UPLOAD_OK);
    const int version = storage()->getFileVersion(path);
    // The first run did send requests; from here the counter sees the second run alone.
    server->clearRequests();

    // Touched (new time) but same bytes: still nothing to send; the same worker serves again.
    QVERIFY(setAge(path, 1800));
    const Outcome outcome = upload(path, &worker);
    QCOMPARE(outcome.result, UPLOAD_OK);
    QVERIFY(outcome.success);
    QCOMPARE(server->requestCount(), 0);
    // A single signal with the whole size, although no byte was sent: the progress of a backup
    // counts files that are done, not traffic.
    QCOMPARE(outcome.reported, (QList<quint64>{quint64(contents.size())}));
    // No new version came into being on the server, so the recorded number must stay while the
    // recorded time moves on.
    QCOMPARE(storage()->getFileVersion(path), version);
    QCOMPARE(storage()->getFileDate(path).toSecsSinceEpoch(),
             QFileInfo(path).lastModified().toSecsSinceEpoch());
}

// The limit is 30 seconds and belongs to the accepted side. A file dated 60 seconds ahead of the
// clock has a negative age and counts as still changing.
void TestFileScannerThread::changeWindow_data()
{
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("sent");
    QTest::newRow("29 s ago") << 29 << false;
    QTest::newRow("30 s ago") << 30 << true;
    QTest::newRow("in the future") << -60 << false;
}

// A file changed too recently is left for a later run, since a program may still be writing to it.
// Nothing is sent or recorded for it.
void TestFileScannerThread::changeWindow()
{
    QFETCH(int, ageSeconds);
    QFETCH(bool, sent);
    const QString path =
        writeFile(filePath(QStringLiteral("recent.bin")), pattern(100, 4), ageSeconds);
    QVERIFY(storage()->storeFileInUploadCache(path, true));

    // The worker's clock stays where the age was counted from.
    const QDateTime now = QFileInfo(path).lastModified().addSecs(ageSeconds);
    FileScannerThread worker;
    // The lambda holds its own copy of now and gives the same answer at each call, also from the
    // worker's thread.
    worker.setClock([now] { return now; });
    const Outcome outcome = upload(path, &worker);
    QVERIFY(outcome.finished);
    if (sent) {
        QCOMPARE(outcome.result, UPLOAD_OK);
        QCOMPARE(server->requestCount(QStringLiteral("write/quick")), 1);
    } else {
        QCOMPARE(outcome.result, UPLOAD_FILE_CHANGING);
        QVERIFY(!outcome.success);
        QCOMPARE(server->requestCount(), 0);
        QVERIFY(env->logged(QStringLiteral("File has been changed during backup, "), QtCriticalMsg));
        // Without a recorded time the file still counts as changed, so a later scan can pick it
        // up.
        QVERIFY(!storage()->getFileDate(path).isValid());
    }
}

// Checks that a partial upload joins blocks from two versions into one file that still decrypts.
// Hashes and versions are checked per block, then the whole ciphertext is decrypted in one go.
void TestFileScannerThread::middleBlockChangeKeepsServerCopyReadable()
{
    // Ten blocks, the last one 1000 bytes short, so the tail is no full block.
    QByteArray contents = pattern(10 * kBlock - 1000, 5);
    // Two hours old here and one hour old after the change below: the times differ, and both lie
    // well outside the window in which a file counts as changing.
    const QString path = writeFile(filePath(QStringLiteral("ten.bin")), contents, 7200);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    QCOMPARE(upload(path).result, UPLOAD_OK);
    // Kept as a number, because the server's list of versions grows with the second upload.
    const quint32 firstVersion = server->file(toServerPath(path)).latest()->version;
    server->clearRequests();

    // Change a few bytes in the middle of block 5.
    for (int i = 0; i < 64; ++i)
        contents[4 * kBlock + 30000 + i] = char(~contents[4 * kBlock + 30000 + i]);
    QVERIFY(!writeFile(path, contents, 3600).isEmpty());

    const Outcome outcome = upload(path);
    QCOMPARE(outcome.result, UPLOAD_OK);
    QCOMPARE(server->requestCount(QStringLiteral("write/open")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("write/close")), 1);

    const StoredFile stored = server->file(toServerPath(path));
    const StoredVersion *latest = stored.latest();
    QVERIFY(latest);
    QVERIFY(latest->version > firstVersion);
    QCOMPARE(latest->size, qint64(contents.size()));
    QCOMPARE(latest->blocks.size(), 10);
    for (int k = 0; k < 10; ++k) {
        const StoredBlock &block = latest->blocks[k];
        QCOMPARE(block.number, quint32(k + 1));
        // mid stops at the end of the data, so for k = 9 it gives the last kBlock - 1000 bytes and
        // the hash fits the short block.
        QCOMPARE(block.hash, sha1Hex(contents.mid(k * kBlock, kBlock)));
        // Blocks before the change stay as stored; from it on, the rest of the file is new.
        if (k < 4)
            QCOMPARE(block.sentInVersion, firstVersion);
        else
            QCOMPARE(block.sentInVersion, latest->version);
        QCOMPARE(storage()->getFileBlock(path, uint(k + 1)), block.hash);
    }
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), latest->ciphertext(),
                           contents.size()),
             contents);
    // Blocks 1 to 4 were not sent again but count as progress all the same.
    QCOMPARE(outcome.reportedTotal(), quint64(contents.size()));
}

// Covers three contents of one file: the original, a version the server took without the client
// learning of it, and a final one that differs from both.
void TestFileScannerThread::lostCloseReplySendsEveryBlockNext()
{
    // The server commits "write/close" but its answer is lost: the client cannot know which
    // version the server holds, so its stored hashes must not decide what is sent next.
    const QByteArray original = pattern(10 * kBlock, 21);
    const QString path = writeFile(filePath(QStringLiteral("lost.bin")), original, 7200);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    QCOMPARE(upload(path).result, UPLOAD_OK);

    QByteArray changed = original;
    // Index 2 * kBlock + 100 is the byte at offset 100 of block 3, counted from 1.
    changed[2 * kBlock + 100] = char(~changed[2 * kBlock + 100]); // block 3
    QVERIFY(!writeFile(path, changed, 3600).isEmpty());
    // processed makes the server carry out the request before it answers 500. A plain 500 would
    // leave the old version in place and not bring about the case under test.
    server->setFault(QStringLiteral("write/close"), Fault::answer(500).processed());
    const Outcome lost = upload(path);
    QVERIFY(!lost.success);
    // The server did take that version.
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path),
                           server->file(toServerPath(path)).latest()->ciphertext(), changed.size()),
             changed);
    // From here closes are answered normally, so the next upload can succeed.
    server->clearFaults();

    // Block 3 back to its old bytes, block 7 changed.
    QByteArray final = original;
    // If the hashes of the original were still trusted, the worker would find blocks 1 to 6
    // unchanged and send from block 7 on. The server would then keep the changed block 3 inside
    // the new version, and the file would read back wrong.
    final[6 * kBlock + 5] = char(~final[6 * kBlock + 5]);
    QVERIFY(!writeFile(path, final, 1800).isEmpty());
    server->clearRequests();
    const Outcome next = upload(path);
    QCOMPARE(next.result, UPLOAD_OK);
    const StoredFile stored = server->file(toServerPath(path));
    const StoredVersion *latest = stored.latest();
    QVERIFY(latest);
    QCOMPARE(latest->size, qint64(final.size()));
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), latest->ciphertext(), final.size()),
             final);
    // Every block went again, and the cache now matches the server.
    for (const StoredBlock &block : latest->blocks)
        QCOMPARE(block.sentInVersion, latest->version);
    // The hashes must be those of the final contents, since the following upload decides by them
    // what it can leave out.
    for (int k = 0; k < 10; ++k)
        QCOMPARE(storage()->getFileBlock(path, uint(k + 1)), sha1Hex(final.mid(k * kBlock, kBlock)));
}

// The worker has to look at the file once more after the server has confirmed the close. Checking
// only before it would miss a write that falls into the wait.
void TestFileScannerThread::changeDuringCloseRecordsNothing()
{
    // The file is overwritten in place while "write/close" waits: what the server got is the
    // earlier contents, so the new time must not be recorded as backed up.
    const QByteArray original = pattern(16 * kBlock, 22);
    const QString path = writeFile(filePath(QStringLiteral("busy.bin")), original, 7200);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    // Holds the answer back for four seconds, enough time to overwrite the file between the
    // request and its reply.
    server->setFault(QStringLiteral("write/close"), Fault::delay(4000));

    // Driven by hand, because upload would block this thread until the run is over.
    FileScannerThread worker;
    worker.setFile(path, account.sessionId);
    worker.start();
    // Returns when the close has arrived. By then the blocks have been read and sent, so the write
    // below cannot get into them.
    QVERIFY(server->waitForRequests(1, QStringLiteral("write/close"), 30000));
    QByteArray changed = original;
    {
        QFile file(path);
        // ReadWrite keeps the existing contents. WriteOnly alone would cut the file to nothing,
        // and the test would then be about a changed size.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.seek(100));
        const QByteArray eight("CHANGED!");
        QCOMPARE(file.write(eight), qint64(8));
        // Makes the same edit in memory, to compare with later. The inner scope closes the file at
        // its end, which flushes the eight bytes to disk while the close still waits.
        changed.replace(100, 8, eight);
    }
    QVERIFY(worker.wait(60000));
    QCOMPARE(worker.result(), UPLOAD_FILE_CHANGING);
    QVERIFY(!worker.isSuccess());
    QVERIFY(env->logged(QStringLiteral("File has been changed during backup, "), QtCriticalMsg));
    // Nothing recorded: a scan finds the file changed.
    QVERIFY(!storage()->getFileDate(path).isValid());
    // The hashes of the blocks that were sent are not kept either, so the next run cannot skip a
    // block because of them.
    QVERIFY(storage()->getFileBlock(path, 1).isNull());
    server->clearFaults();

    // Once it stands still it goes up whole and reads back as it is now.
    QVERIFY(setAge(path, 600));
    // The overwrite gave the file the current time, which would fall into the 30 second window;
    // the age of 600 set above takes it out again.
    QCOMPARE(upload(path).result, UPLOAD_OK);
    const StoredFile stored = server->file(toServerPath(path));
    const StoredVersion *latest = stored.latest();
    QVERIFY(latest);
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), latest->ciphertext(),
                           changed.size()),
             changed);
    QCOMPARE(storage()->getFileDate(path).toSecsSinceEpoch(),
             QFileInfo(path).lastModified().toSecsSinceEpoch());
}

// A file that shrinks must lose the hashes past its new end. If the hash of block 3 stayed,
// growing back to the old contents would make that block look already sent, though the server's
// version no longer has it.
void TestFileScannerThread::shorterFileThenGrowBack()
{
    const QByteArray original = pattern(3 * kBlock, 6);
    const QString path = writeFile(filePath(QStringLiteral("shrink.bin")), original, 7200);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    QCOMPARE(upload(path).result, UPLOAD_OK);

    // Cut at a block boundary: the remaining blocks are unchanged, the server must still learn
    // the new size.
    const QByteArray shorter = original.left(2 * kBlock);
    QVERIFY(!writeFile(path, shorter, 5400).isEmpty());
    QCOMPARE(upload(path).result, UPLOAD_OK);
    StoredFile stored = server->file(toServerPath(path));
    QCOMPARE(stored.latest()->size, qint64(shorter.size()));
    // Neither remaining block differs from before, yet a version with the new size and two blocks
    // has to appear.
    QCOMPARE(stored.latest()->blocks.size(), 2);
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), stored.latest()->ciphertext(),
                           shorter.size()),
             shorter);
    QVERIFY(storage()->getFileBlock(path, 3).isNull());
    // shorter has exactly two blocks, so everything from kBlock on is block 2.
    QCOMPARE(storage()->getFileBlock(path, 2), sha1Hex(shorter.mid(kBlock)));

    // Grown back to the old contents: block 3 has no recorded hash and goes again.
    QVERIFY(!writeFile(path, original, 3600).isEmpty());
    QCOMPARE(upload(path).result, UPLOAD_OK);
    stored = server->file(toServerPath(path));
    QCOMPARE(stored.latest()->size, qint64(original.size()));
    QCOMPARE(decryptStored(account.dataKey, toServerPath(path), stored.latest()->ciphertext(),
                           original.size()),
             original);
}

void TestFileScannerThread::exclusions_data()
{
    QTest::addColumn<QStringList>("exclusions");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("sent");
    QTest::newRow("listed, other case") << QStringList{QStringLiteral("tmp"), QStringLiteral("bak")}
                                        << QStringLiteral("a.TMP") << false;
    QTest::newRow("listed inside the name") << QStringList{QStringLiteral("tmp")}
                                            << QStringLiteral("a.tmp.txt") << true;
    QTest::newRow("empty list, name ending in a dot") << QStringList() << QStringLiteral("notes.")
                                                      << true;
}

void TestFileScannerThread::exclusions()
{
    QFETCH(QStringList, exclusions);
    QFETCH(QString, name);
    QFETCH(bool, sent);
    // Replaces the empty list that init stored. It has to be in place before the worker starts.
    QVERIFY(storage()->storeExcludedExtenstions(exclusions));
    const QString path = writeFile(filePath(name), pattern(10, 7));
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    const Outcome outcome = upload(path);
    // An excluded file ends as UPLOAD_FAILED without a request. A file of 10 bytes that is let
    // through needs one write/quick.
    QCOMPARE(outcome.result, sent ? UPLOAD_OK : UPLOAD_FAILED);
    QCOMPARE(server->requestCount(), sent ? 1 : 0);
}

// Each row makes one kind of request fail and states what must follow: result, number of tries,
// messages, and what stays in the cache. A request that keeps failing is tried three times, except
// where the answer settles the matter at once.
void TestFileScannerThread::failureStatuses_data()
{
    QTest::addColumn<QString>("requestPath");
    QTest::addColumn<int>("status");
    // How often the server gives the faulty answer before it behaves normally again. Two failures
    // of write/quick thus mean three tries, the last of them good.
    QTest::addColumn<int>("times");
    // The size picks the path: 1000 bytes go by write/quick, the large size opens a session.
    QTest::addColumn<int>("fileSize");
    QTest::addColumn<UploadResult>("result");
    QTest::addColumn<bool>("success");
    QTest::addColumn<int>("tries");        // requests to requestPath
    QTest::addColumn<QStringList>("logs");
    QTest::addColumn<bool>("recorded");    // the file's time was recorded
    QTest::addColumn<bool>("rowRemoved");  // the cache row was dropped
    QTest::addColumn<int>("statusChecks");

    // Two full blocks and one of 10 bytes, more than write/quick takes.
    const int large = 2 * kBlock + 10;
    QTest::newRow("write/open 409")
        << "write/open" << 409 << 1 << large << UPLOAD_OK << true << 1 << QStringList() << true
        << false << 0;
    // Server errors count as a connection problem, so the row stays and the file can be tried
    // again later.
    QTest::newRow("write/open 503 three times")
        << "write/open" << 503 << 3 << large << UPLOAD_CONNECTION_ERROR << false << 3
        << QStringList{"File open failed, ", "Conncetion error while uploading file: "} << false
        << false << 0;
    // A request refused three times as bad drops the cache row, unlike the 503 above.
    QTest::newRow("write/open 400 three times")
        << "write/open" << 400 << 3 << large << UPLOAD_FAILED << false << 3
        << QStringList{"File open failed, ", "File upload failed:  "} << false << true << 0;
    // Lack of space at open is final after one try, whereas write/quick repeats the same status
    // three times.
    QTest::newRow("write/open 403")
        << "write/open" << 403 << 1 << large << UPLOAD_NO_SPACE << false << 1
        << QStringList{"No space for file: "} << false << false << 0;
    // The worker asks for a status check once and repeats the open, which then succeeds: two tries
    // in all.
    QTest::newRow("write/open 412 once")
        << "write/open" << 412 << 1 << large << UPLOAD_OK << true << 2 << QStringList() << true
        << false << 1;
    QTest::newRow("write/quick 403 three times")
        << "write/quick" << 403 << 3 << 1000 << UPLOAD_NO_SPACE << false << 3
        << QStringList{"File block quick write failed, ", "No space for file: "} << false << false
        << 0;
    QTest::newRow("write/quick 503 twice")
        << "write/quick" << 503 << 2 << 1000 << UPLOAD_OK << true << 3 << QStringList() << true
        << false << 0;
    QTest::newRow("write/block 503 three times")
        << "write/block" << 503 << 3 << large << UPLOAD_CONNECTION_ERROR << false << 3
        << QStringList{"File block write failed, ", "Conncetion error while uploading file: "}
        << false << false << 0;
    // A conflict at close keeps the row but loses the hashes; the 404 in the next row drops the
    // row altogether.
    QTest::newRow("write/close 409 three times")
        << "write/close" << 409 << 3 << large << UPLOAD_FAILED << false << 3
        << QStringList{"WriteClose shouldn't be called", "File close failed, "} << false << false
        << 0;
    QTest::newRow("write/close 404 three times")
        << "write/close" << 404 << 3 << large << UPLOAD_FAILED << false << 3
        << QStringList{"File close failed, "} << false << true << 0;
}

// Runs one row of the table. The checks on the cache depend on how far the upload came: before any
// write, after a possible write, or with the row dropped.
void TestFileScannerThread::failureStatuses()
{
    QFETCH(QString, requestPath);
    QFETCH(int, status);
    QFETCH(int, times);
    QFETCH(int, fileSize);
    QFETCH(UploadResult, result);
    QFETCH(bool, success);
    QFETCH(int, tries);
    QFETCH(QStringList, logs);
    QFETCH(bool, recorded);
    QFETCH(bool, rowRemoved);
    QFETCH(int, statusChecks);

    const QByteArray contents = pattern(fileSize, 8);
    const QString path = writeFile(filePath(QStringLiteral("fail.bin")), contents);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    // A stale hash of block 1, so that only a removed row can lose it.
    QVERIFY(storage()->storeFileBlock(path, 1, QString(40, QLatin1Char('0'))));
    // Only requestPath is affected; other requests of the same upload get normal answers.
    server->addFault(requestPath, Fault::answer(status).repeat(times));

    const Outcome outcome = upload(path);
    QVERIFY(outcome.finished);
    QCOMPARE(outcome.result, result);
    QCOMPARE(outcome.success, success);
    QCOMPARE(server->requestCount(requestPath), tries);
    for (const QString &fragment : logs)
        QVERIFY2(env->logged(fragment, QtWarningMsg), qPrintable(fragment));
    QCOMPARE(storage()->getFileDate(path).isValid(), recorded);
    QCOMPARE(outcome.statusChecks, statusChecks);
    if (rowRemoved) {
        QVERIFY(storage()->getFileBlock(path, 1).isNull());
        // A missing hash alone could also mean that the hashes were cleared. Storing one is
        // refused when there is no row, which proves that the row itself is gone.
        QVERIFY(!storage()->storeFileBlock(path, 1, sha1Hex(QByteArray())));
    } else if (!success && requestPath == QLatin1String("write/open")) {
        // A file that failed before any write records nothing: the stale hash stays.
        QCOMPARE(storage()->getFileBlock(path, 1), QString(40, QLatin1Char('0')));
    } else if (!success) {
        // Once a write may have reached the server its copy is unknown: the hashes go, the
        // row stays.
        QVERIFY(storage()->getFileBlock(path, 1).isNull());
        // The counterpart for a row that stays: its hashes are gone, but it takes a new one.
        QVERIFY(storage()->storeFileBlock(path, 1, sha1Hex(QByteArray())));
    }

    if (requestPath == QLatin1String("write/open") && status == 409) {
        // The server holds the file: its size is reported once, nothing is sent, no close.
        QCOMPARE(outcome.reported, (QList<quint64>{quint64(fileSize)}));
        QCOMPARE(server->requestCount(QStringLiteral("write/block")), 0);
        QCOMPARE(server->requestCount(QStringLiteral("write/close")), 0);
        // The worker learned no version number and sent no data, so version and hash stay as they
        // were before the run.
        QCOMPARE(storage()->getFileVersion(path), 0);
        QCOMPARE(storage()->getFileBlock(path, 1), QString(40, QLatin1Char('0')));
    }
    // The 409 row is left out because its file was never stored on this server; there would be no
    // version to decrypt.
    if (success && status != 409) {
        const StoredFile stored = server->file(toServerPath(path));
        QVERIFY(stored.latest());
        QCOMPARE(decryptStored(account.dataKey, toServerPath(path), stored.latest()->ciphertext(),
                               contents.size()),
                 contents);
    }
}

// stop is called from another thread while the worker waits for an answer. It has to break off
// that request, and the worker must neither repeat it nor go on to the next.
void TestFileScannerThread::stopDuringRequest()
{
    // Twelve blocks at five per request make three requests of 5, 5 and 2 blocks, so work is left
    // over when the first one hangs.
    const QByteArray contents = pattern(12 * kBlock, 9);
    const QString path = writeFile(filePath(QStringLiteral("stop.bin")), contents);
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    server->addFault(QStringLiteral("write/block"), Fault::hangForever());
    // Nothing but the stop can end the hanging request: no stall timeout within the test's life.
    StorageCommunication::setStallTimeoutForTesting(3600 * 1000);
    // The timeout is static and would reach into later tests. The guard resets it on each way out,
    // also when a failed QVERIFY returns early.
    const auto restoreStallTimeout = qScopeGuard([] { StorageCommunication::setStallTimeoutForTesting(0); });

    FileScannerThread worker;
    QSignalSpy stops(&worker, &FileScannerThread::stopProcessing);
    worker.setFile(path, account.sessionId);
    worker.start();
    QVERIFY(server->blockUntilRequests(1, QStringLiteral("write/block"), QDeadlineTimer(60000)));

    worker.stop();
    // Two minutes is far below the stall timeout of one hour, so a worker that ends in this time
    // was ended by stop.
    QVERIFY(worker.wait(QDeadlineTimer(120000)));

    QCOMPARE(worker.result(), UPLOAD_FAILED);
    QVERIFY(!worker.isSuccess());
    // The count is exact: a run that is stopped this way gives the signal twice.
    QCOMPARE(stops.size(), 2);
    QCOMPARE(server->requestCount(QStringLiteral("write/block")), 1);
    // Without a close the session is not completed, so the server gets no version made of the
    // first blocks alone.
    QCOMPARE(server->requestCount(QStringLiteral("write/close")), 0);
    QVERIFY(env->logged(QStringLiteral("File upload failed:  "), QtCriticalMsg));
    QVERIFY(!storage()->getFileDate(path).isValid());
    QVERIFY(storage()->getFileBlock(path, 1).isNull());
}

// Takes away the key that init stored. The worker has to notice this before its first request,
// because without a key it cannot encrypt what it would send.
void TestFileScannerThread::noDataKey()
{
    QVERIFY(storage()->storeDataKey(QByteArray()));
    const QString path = writeFile(filePath(QStringLiteral("nokey.bin")), pattern(10, 10));
    QVERIFY(storage()->storeFileInUploadCache(path, true));
    const Outcome outcome = upload(path);
    QCOMPARE(outcome.result, UPLOAD_FAILED);
    QCOMPARE(server->requestCount(), 0);
    QVERIFY(env->logged(QStringLiteral("No cryptographic key to file data encryption"),
                        QtCriticalMsg));
}

namespace {

// A device whose reads fail after the first block, as a disk error in mid-file would.
class FailingDevice : public QIODevice
{
public:
    // silent chooses how the failure shows: reads that give 0 bytes, or reads that return -1. The
    // device opens itself and is ready for use once constructed.
    explicit FailingDevice(bool silent) : silent(silent) { open(QIODevice::ReadOnly); }
    // Presents itself as random access with a known size, like a file on disk.
    bool isSequential() const override { return false; }
    // Claims three blocks although only one can be read, so the failure comes well before the
    // announced end and cannot pass for a normal end of file.
    qint64 size() const override { return 3 * kBlock; }

protected:
    // Hands out the first block in pieces as large as the caller asks for. QIODevice may read
    // through a buffer smaller than a block, so served counts across calls and the last piece is
    // cut to kBlock - served.
    qint64 readData(char *data, qint64 maxSize) override
    {
        if (served >= kBlock)
            return silent ? 0 : -1;
        const qint64 n = qMin<qint64>(maxSize, kBlock - served);
        memset(data, 'x', size_t(n));
        served += n;
        return n;
    }
    // Pure virtual in QIODevice and so required, though the device is opened for reading only.
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    bool silent;
    qint64 served = 0;
};

} // namespace

// Tests the reader without a worker or server. The first block must come through whole and the
// second call must fail, for both kinds of failure.
void TestFileScannerThread::blockReaderFailsOnReadError()
{
    for (bool silent : {false, true}) {
        FileCipher cipher(account.dataKey, 0);
        // The reader encrypts through this cipher, so it needs its start values before the first
        // call of next.
        cipher.init(FileCipher::pathIv(QStringLiteral("x")), 1);
        BlockReader reader(cipher);
        FailingDevice device(silent);
        QCOMPARE(reader.next(device), BlockReader::Read);
        QCOMPARE(reader.plainSize(), kBlock);
        QCOMPARE(reader.hash(), sha1Hex(QByteArray(kBlock, 'x')));
        // hash covers the plain bytes while data holds the encrypted ones, so data must differ
        // from what was read.
        QVERIFY(reader.data() != QByteArray(kBlock, 'x'));
        // No bytes before the end (or an error) fails instead of reading on for ever.
        QCOMPARE(reader.next(device), BlockReader::ReadFailed);
    }
}

// The include after this line is needed because the class with Q_OBJECT is defined in a source
// file; without it the meta-object code would be missing at link time.
TORVALINE_TEST_GUILESS_MAIN(TestFileScannerThread)
#include "tst_filescannerthread.moc"
