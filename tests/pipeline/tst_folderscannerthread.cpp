// Tests of the folder scanner over real folders, the real SQLite cache and, for first backups,
// the in-process development server. The scanner runs on its own thread; checks on the main one.

#include "DevServerFixture.h"
#include "FolderScannerThread.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "PipelineTestSupport.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <memory>

using namespace pipeline;

// Builds small folder trees on disk, runs the folder scanner over them and checks which paths it
// queues for upload, in which order, and what it asks the server. make writes a file below root,
// seed puts a version straight on the server, and scan runs one scanner to its end and empties the
// queue. The scanner thread and the tests share the storage and the two counters filesFound and
// foundSize, which are read once the scanner has ended. Scans flagged as a first backup also fetch
// file and hash lists, so that later uploads can skip what the server holds.
class TestFolderScannerThread : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void queuesExactlyTheRightFiles();
    void secondScanQueuesNothing();
    void firstBackupComparesServerLists();
    void firstBackupWithoutFilesList();
    void stopInDeepFolderQueuesNothing();
    void missingFolderDoesNothing();
    void singleFile();
    void unbackableEntriesWarned_data();
    void unbackableEntriesWarned();

private:
    // Runs a scanner to its end; returns the queued paths in queue order.
    QStringList scan(const QString &path, bool firstBackup);
    QStringList takeQueue();
    // The default age of one hour keeps files clear of any question of recent change; tests set
    // another age when the time itself matters.
    QString make(const QString &relative, const QByteArray &contents, qint64 age = 3600);
    bool registered(const QString &path);
    QSharedPointer<LocalStorage> storage() const { return LocalStorage::getInstance(); }
    quint32 seed(const QString &path, const QByteArray &contents);

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    AccountSession account;
    QString root;
    // Filled by the scanner through pointers. scan does not reset them, so a test that reads them
    // after a second scan has to zero them in between.
    std::atomic<quint64> filesFound{0};
    std::atomic<quint64> foundSize{0};
};

// Same order as the objects need each other: environment, server, storage, account. No data key is
// stored locally, because the scanner uploads nothing; seed takes the key from the account.
void TestFolderScannerThread::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    QVERIFY(server->isRunning());
    QDir().mkpath(env->dataDirectory());
    QVERIFY(storage()->init(env->dataDirectory()));
    account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    QVERIFY(account.ok);
    QVERIFY(storage()->storeSessionId(account.sessionId));
    QVERIFY(storage()->storeCpuUsage(0));
    // Both extensions apply to each test here, so any .tmp or .bak file in a tree is expected to
    // be left out.
    QVERIFY(storage()->storeExcludedExtenstions({QStringLiteral("tmp"), QStringLiteral("bak")}));
    root = env->makeDir(QStringLiteral("backed-up"));
    filesFound = 0;
    foundSize = 0;
    server->clearRequests();
    env->clearMessages();
}

void TestFolderScannerThread::cleanup()
{
    server.reset();
    env.reset();
}

QString TestFolderScannerThread::make(const QString &relative, const QByteArray &contents,
                                      qint64 age)
{
    return writeFile(root + QLatin1Char('/') + relative, contents, age);
}

// Reads until the storage returns an empty path. Each call takes the entry off the queue, so after
// this the queue is empty and the next scan starts clean.
QStringList TestFolderScannerThread::takeQueue()
{
    QStringList queued;
    for (QString path = storage()->getFileFromUploadCache(); !path.isEmpty();
         path = storage()->getFileFromUploadCache())
        queued.append(path);
    return queued;
}

// Waits for the thread to end before it reads the queue, so that the list is complete.
QStringList TestFolderScannerThread::scan(const QString &path, bool firstBackup)
{
    FolderScannerThread scanner(path, &filesFound, &foundSize, true, firstBackup);
    scanner.start();
    // The text stands for a timeout. It equals no path a test expects, so the comparison fails and
    // shows the reason in its output.
    if (!scanner.wait(60000))
        return {QStringLiteral("<scanner did not finish>")};
    return takeQueue();
}

// Probes for a cache row by writing to it. Block 999 lies far beyond the blocks of the small test
// files, so no real hash is overwritten.
bool TestFolderScannerThread::registered(const QString &path)
{
    // Only a file with a cache row takes a block hash.
    const bool has = storage()->storeFileBlock(path, 999, sha1Hex(QByteArray()));
    // Takes the probe out again, so that asking leaves no trace in the cache.
    if (has)
        storage()->removeFileBlock(path, 999);
    return has;
}

// Gives the server a version without running an upload. Returns its number, which the tests
// require to be above zero.
quint32 TestFolderScannerThread::seed(const QString &path, const QByteArray &contents)
{
    QList<QPair<QString, QByteArray>> blocks;
    FileCipher cipher(account.dataKey, 0);
    // Set once for the file and then used for its blocks in order. The start value comes from the
    // path on the server, not from the local one.
    cipher.init(FileCipher::pathIv(toServerPath(path)), 1);
    // Two full blocks give the offsets 0 and kBlock. Empty contents skip the loop and make a
    // version of size 0 with no blocks.
    for (int offset = 0; offset < contents.size(); offset += kBlock) {
        QByteArray block = contents.mid(offset, kBlock);
        // Has to come before encrypt, which changes block in place; the hash is that of the plain
        // bytes.
        const QString hash = sha1Hex(block);
        cipher.encrypt(block);
        blocks.append(qMakePair(hash, block));
    }
    return server->storeVersion(account.email, account.computer, toServerPath(path),
                                contents.size(), blocks);
}

// One tree with each kind of entry the scanner must tell apart: plain, hidden, empty and excluded
// files, links and a pipe. What is left out must be neither queued, counted nor registered.
void TestFolderScannerThread::queuesExactlyTheRightFiles()
{
    const QString a = make(QStringLiteral("a.txt"), "alpha");
    make(QStringLiteral(".hidden.txt"), "hidden");
    make(QStringLiteral(".hiddendir/inner.txt"), "inner");
    const QString empty = make(QStringLiteral("empty.txt"), QByteArray());
    make(QStringLiteral("skip.TMP"), "excluded");
    const QString b = make(QStringLiteral("sub/b.txt"), "bravo!");
    const QString c = make(QStringLiteral("sub/deeper/c.bin"), pattern(70000, 1));
    make(QStringLiteral("sub/deeper/d.bak"), "excluded too");
    // The excluded extensions apply to files, not to folders, so this file is found although its
    // folder ends in .tmp.
    const QString e = make(QStringLiteral("sub/x.tmp/e.txt"), "in a folder named like an excluded file");
    const QString f = make(QStringLiteral("sub/a.tmp.txt"), "not excluded");
    QVERIFY(QFile::link(a, root + QStringLiteral("/link.txt")));
    // Following this link would find the files in sub a second time under other paths.
    QVERIFY(QFile::link(root + QStringLiteral("/sub"), root + QStringLiteral("/linkdir")));
    // A pipe is no regular file, and opening one for reading can block until somebody writes to
    // it.
    QCOMPARE(::mkfifo(QFile::encodeName(root + QStringLiteral("/pipe")).constData(), 0600), 0);

    const QStringList queued = scan(root, false);
    // Walk order: names without regard to case, folders and files interleaved.
    QCOMPARE(queued, (QStringList{a, f, b, c, e}));
    // The same five files that were queued. The empty file and the two excluded ones add nothing
    // to count or size.
    QCOMPARE(filesFound.load(), quint64(5));
    quint64 sizes = 0;
    for (const QString &path : queued)
        sizes += quint64(QFileInfo(path).size());
    QCOMPARE(foundSize.load(), sizes);
    QCOMPARE(env->countLogged(QStringLiteral(" is empty. Omitted from backup.")), 1);
    QVERIFY(env->logged(empty, QtWarningMsg));
    // skip.TMP and sub/deeper/d.bak. The folder x.tmp gives no such message.
    QCOMPARE(env->countLogged(QStringLiteral("File excluded: ")), 2);
    QVERIFY(!registered(empty));
    QVERIFY(!registered(root + QStringLiteral("/skip.TMP")));
    QVERIFY(!registered(root + QStringLiteral("/link.txt")));
    QVERIFY(!registered(root + QStringLiteral("/pipe")));
    QVERIFY(!registered(root + QStringLiteral("/.hidden.txt")));
    // A scan of a folder that is not a first backup works from the local cache alone.
    QCOMPARE(server->requestCount(), 0);
}

// Once time, version and hash are recorded, a file is known and a scan passes over it. The
// recorded time decides: changing it alone brings the file back into the queue.
void TestFolderScannerThread::secondScanQueuesNothing()
{
    const QString a = make(QStringLiteral("a.txt"), "alpha");
    const QString b = make(QStringLiteral("sub/b.txt"), "bravo");
    make(QStringLiteral("sub/old.tmp"), "excluded");
    QCOMPARE(scan(root, false), (QStringList{a, b}));
    // What finished uploads leave: version, time and block hash.
    for (const QString &path : {a, b}) {
        QVERIFY(storage()->storeFileVersion(path, 1));
        QVERIFY(storage()->storeFileDate(path, QFileInfo(path).lastModified()));
        // This is not the hash of either file, and the next scan still finds both unchanged, so a
        // scan does not compare contents.
        QVERIFY(storage()->storeFileBlock(path, 1, sha1Hex("x")));
    }
    env->clearMessages();
    filesFound = 0;
    foundSize = 0;

    QCOMPARE(scan(root, false), QStringList());
    // Files already backed up do not count as found; the counters describe the work still to do.
    QCOMPARE(filesFound.load(), quint64(0));
    QCOMPARE(foundSize.load(), quint64(0));
    // Unchanged files log nothing; an excluded one is never registered and so is met again.
    QCOMPARE(env->countLogged(QStringLiteral("File excluded: ")), 1);
    QVERIFY(!env->logged(QStringLiteral("is empty")));

    // A new time (same size) counts as a change.
    QVERIFY(setAge(b, 1200));
    QCOMPARE(scan(root, false), QStringList{b});
    QCOMPARE(filesFound.load(), quint64(1));
}

// On a first backup the scanner asks for one file list per folder and one hash list per file that
// the server holds with a size above zero. The files are queued in any case, since the comparison
// of blocks is left to the upload.
void TestFolderScannerThread::firstBackupComparesServerLists()
{
    const QByteArray heldContents = pattern(3 * kBlock + 7, 2);
    const QString held = make(QStringLiteral("held.bin"), heldContents);
    const QString fresh = make(QStringLiteral("new.bin"), "not on the server");
    const QString zero = make(QStringLiteral("zero.bin"), "listed with size 0");
    const QByteArray innerContents = pattern(1000, 3);
    const QString inner = make(QStringLiteral("sub/inner.bin"), innerContents);
    // The server holds held.bin and sub/inner.bin with other contents, and zero.bin empty.
    QVERIFY(seed(held, pattern(2 * kBlock, 4)) > 0);
    // The server holds the very bytes that are on disk, and the file is queued nevertheless.
    QVERIFY(seed(inner, innerContents) > 0);
    QVERIFY(seed(zero, QByteArray()) > 0);
    server->clearRequests();

    const QStringList queued = scan(root, true);
    QCOMPARE(queued, (QStringList{held, fresh, inner, zero}));

    const QList<RecordedRequest> lists = server->requests(QStringLiteral("files"));
    QCOMPARE(lists.size(), 2);
    QCOMPARE(lists[0].json().value(QStringLiteral("path")).toString(), toServerPath(root));
    // The list for sub comes second, when the walk gets there; one request does not cover the
    // whole tree.
    QCOMPARE(lists[1].json().value(QStringLiteral("path")).toString(),
             toServerPath(root + QStringLiteral("/sub")));
    const QList<RecordedRequest> hashLists = server->requests(QStringLiteral("read/hashlist"));
    // Two of four files: new.bin is not on the server, and zero.bin is listed with size 0 and has
    // no blocks to ask for.
    QCOMPARE(hashLists.size(), 2);
    QCOMPARE(hashLists[0].json().value(QStringLiteral("path")).toString(), toServerPath(held));
    QCOMPARE(hashLists[0].json().value(QStringLiteral("version")).toInt(), 0);
    QCOMPARE(hashLists[1].json().value(QStringLiteral("path")).toString(), toServerPath(inner));

    // The server's hashes are stored under the local path, before any upload.
    const QByteArray serverHeld = pattern(2 * kBlock, 4);
    QCOMPARE(storage()->getFileBlock(held, 1), sha1Hex(serverHeld.left(kBlock)));
    QCOMPARE(storage()->getFileBlock(held, 2), sha1Hex(serverHeld.mid(kBlock)));
    // The local file has four blocks but the server's version two, so hashes 3 and 4 do not exist
    // and the upload will send those blocks.
    QVERIFY(storage()->getFileBlock(held, 3).isNull());
    QCOMPARE(storage()->getFileBlock(inner, 1), sha1Hex(innerContents));
    QVERIFY(storage()->getFileBlock(fresh, 1).isNull());
    QVERIFY(storage()->getFileBlock(zero, 1).isNull());
    // Time and version stay as they were.
    QVERIFY(!storage()->getFileDate(held).isValid());
    // Nothing has been uploaded yet. A recorded time at this point would make the next scan take
    // the file for backed up.
    QCOMPARE(storage()->getFileVersion(held), 0);
    QVERIFY(!env->logged(QStringLiteral("Warning no files' list")));
}

// Without the list the backup goes on, with more to send than needed: files are queued but no
// hashes are fetched for them.
void TestFolderScannerThread::firstBackupWithoutFilesList()
{
    const QString held = make(QStringLiteral("held.bin"), "held");
    const QString inner = make(QStringLiteral("sub/inner.bin"), "inner");
    QVERIFY(seed(held, "held") > 0);
    QVERIFY(seed(inner, "inner") > 0);
    server->clearRequests();
    server->addFault(QStringLiteral("files"), Fault::answer(503));

    QCOMPARE(scan(root, true), (QStringList{held, inner}));
    // The failed request is not repeated, and the folder sub is not asked for either, although the
    // fault covers a single answer.
    QCOMPARE(server->requestCount(QStringLiteral("files")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("read/hashlist")), 0);
    QCOMPARE(env->countLogged(QStringLiteral("Warning no files' list, error code: ")), 1);
    QVERIFY(env->logged(QStringLiteral("503"), QtWarningMsg));
}

// The walk goes a.bin, m/n/held.bin, m/n/later.bin, z.bin. The stop comes at the second file, two
// folders down, and has to end the walk on each level above as well.
void TestFolderScannerThread::stopInDeepFolderQueuesNothing()
{
    const QString first = make(QStringLiteral("a.bin"), "first");
    const QString held = make(QStringLiteral("m/n/held.bin"), "held deep down");
    const QString after = make(QStringLiteral("m/n/later.bin"), "after the stop");
    const QString outer = make(QStringLiteral("z.bin"), "outer, after the stop");
    QVERIFY(seed(held, "held deep down") > 0);
    server->clearRequests();
    // The scanner waits in this request while the stop comes; the stop ends it.
    server->addFault(QStringLiteral("read/hashlist"), Fault::hangForever());

    // Not run through scan, which would wait for the end and leave no chance to call stop.
    FolderScannerThread scanner(root, &filesFound, &foundSize, true, true);
    scanner.start();
    // Polls until the scanner is inside the hanging request. Stopping earlier could end the walk
    // before held.bin is reached.
    QTRY_COMPARE_WITH_TIMEOUT(server->requestCount(QStringLiteral("read/hashlist")), 1, 20000);
    scanner.stop();
    QVERIFY(scanner.wait(20000));

    // a.bin was found before the stop and is missing here too: files found by a scan that does not
    // finish are not handed to the upload.
    QCOMPARE(takeQueue(), QStringList());
    // What was registered stays registered (not queued); the ended request stored no hashes.
    QVERIFY(registered(first));
    // The row exists before the hash list is asked for, because block hashes can be stored only
    // for a registered file.
    QVERIFY(registered(held));
    QCOMPARE(storage()->getFileBlock(held, 1), QString());
    QVERIFY(!registered(after));
    QVERIFY(!registered(outer));
    // a.bin and held.bin; the two later files were not reached.
    QCOMPARE(filesFound.load(), quint64(2));
}

// A path that does not exist ends the scan quietly, before any request or message, even on a first
// backup.
void TestFolderScannerThread::missingFolderDoesNothing()
{
    QCOMPARE(scan(root + QStringLiteral("/gone"), true), QStringList());
    QCOMPARE(server->requestCount(), 0);
    QCOMPARE(filesFound.load(), quint64(0));
    QVERIFY(env->messages().isEmpty());
}

// The path given to the scanner may be a file instead of a folder. It is handled like an entry
// found in a walk, with a file list and, on a first backup, a hash list.
void TestFolderScannerThread::singleFile()
{
    const QByteArray contents = pattern(kBlock + 5, 5);
    const QString single = make(QStringLiteral("single.bin"), contents);
    QVERIFY(seed(single, contents) > 0);
    server->clearRequests();

    QCOMPARE(scan(single, true), QStringList{single});
    QCOMPARE(server->requestCount(QStringLiteral("files")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("read/hashlist")), 1);
    // The second block holds the last 5 bytes of the file.
    QCOMPARE(storage()->getFileBlock(single, 2), sha1Hex(contents.mid(kBlock)));

    // Not a first backup: the file list is still asked for, the hash list is not.
    QVERIFY(setAge(single, 1000));
    server->clearRequests();
    QCOMPARE(scan(single, false), QStringList{single});
    QCOMPARE(server->requestCount(QStringLiteral("files")), 1);
    QCOMPARE(server->requestCount(QStringLiteral("read/hashlist")), 0);
}


// Each row is one entry that has to be reported instead of being passed over in silence: a name
// that is not UTF-8, or missing read permission, for files and for folders.
void TestFolderScannerThread::unbackableEntriesWarned_data()
{
    // Kept as bytes because a QString could not carry such a name unchanged to the disk.
    QTest::addColumn<QByteArray>("rawName"); // the entry's name as bytes on disk
    QTest::addColumn<bool>("folder");
    QTest::addColumn<bool>("unreadable");
    QTest::addColumn<QString>("shown");      // how the warning names it, after the root
    QTest::addColumn<QString>("reason");

    const QString badName = QStringLiteral("Cannot be backed up, the name is not valid UTF-8: ");
    const QString noRead = QStringLiteral("Cannot be backed up, no read permission: ");
    QTest::newRow("bytes ff fe") << QByteArray("bad-\xff\xfe.txt") << false << false
                                 << QStringLiteral("/bad-\\xff\\xfe.txt") << badName;
    QTest::newRow("Latin-1 name") << QByteArray("caf\xe9") << false << false
                                  << QStringLiteral("/caf\\xe9") << badName;
    // A hex escape in C++ takes in all hex digits that follow it. Here j and the end of the string
    // stop it, so the name has the four bytes d, e9, j, e0.
    QTest::newRow("folder with Latin-1 name") << QByteArray("d\xe9j\xe0") << true << false
                                              << QStringLiteral("/d\\xe9j\\xe0") << badName;
    QTest::newRow("file without read permission") << QByteArray("secret.txt") << false << true
                                                  << QStringLiteral("/secret.txt") << noRead;
    QTest::newRow("folder without read permission") << QByteArray("locked") << true << true
                                                    << QStringLiteral("/locked") << noRead;
}

// Places the bad entry next to a good file, so the test also shows that one entry that cannot be
// read does not hold up the rest.
void TestFolderScannerThread::unbackableEntriesWarned()
{
    QFETCH(QByteArray, rawName);
    QFETCH(bool, folder);
    QFETCH(bool, unreadable);
    QFETCH(QString, shown);
    QFETCH(QString, reason);

    const QString good = make(QStringLiteral("good.txt"), pattern(100, 1));
    const QByteArray target = QFile::encodeName(root) + '/' + rawName;
    if (folder) {
        // Made with the system calls, which take the name as raw bytes.
        QVERIFY(::mkdir(target.constData(), 0755) == 0);
        // A file inside a folder that cannot be backed up. It must be neither queued nor counted,
        // nor give a warning of its own.
        const QByteArray inside = target + "/inner.txt";
        const int fd = ::open(inside.constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "inner", 5), ssize_t(5));
        ::close(fd);
    } else {
        const int fd = ::open(target.constData(), O_WRONLY | O_CREAT, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "some bytes", 10), ssize_t(10));
        ::close(fd);
    }
    if (unreadable) {
        QVERIFY(::chmod(target.constData(), 0) == 0);
        // The superuser can read in spite of mode 0, so the condition under test cannot be set up.
        // The mode is put back before the skip.
        if (::access(target.constData(), R_OK) == 0) {
            ::chmod(target.constData(), 0755);
            QSKIP("this user reads files without read permission (root)");
        }
    }

    const QStringList queued = scan(root, false);
    // Done before any check can return early: a locked folder could not be emptied. Only rows with
    // valid names are made unreadable.
    if (unreadable)
        ::chmod(target.constData(), 0755);
    // The temporary folder's clean-up cannot reach names that are not UTF-8.
    const auto removeTarget = qScopeGuard([&] {
        // rmdir removes empty folders only, so the inner file has to go first.
        if (folder)
            ::unlink((target + "/inner.txt").constData());
        folder ? ::rmdir(target.constData()) : ::unlink(target.constData());
    });

    // Only the sound file is queued; the other is counted as found, so the run cannot be
    // complete, and named once in a warning, its bytes escaped.
    QCOMPARE(queued, QStringList({good}));
    QCOMPARE(filesFound.load(), quint64(2));
    // The size of good.txt alone. The other entry raises the count but adds no bytes.
    QCOMPARE(foundSize.load(), quint64(100));
    // reason already ends in a space and another one is added before the quoted path, so the line
    // has two spaces there and must match exactly.
    const QString line = reason + QLatin1Char(' ') + QLatin1Char('"') + root + shown + QLatin1Char('"');
    QVERIFY2(env->messageTexts().contains(line) || env->logged(line, QtWarningMsg), qPrintable(line));
    // One warning per entry, also for a folder with a file in it.
    QCOMPARE(env->messageTexts().filter(reason).size(), 1);
}

// Gives these tests a main of their own, so they run as a program separate from the upload tests.
TORVALINE_TEST_GUILESS_MAIN(TestFolderScannerThread)
#include "tst_folderscannerthread.moc"
