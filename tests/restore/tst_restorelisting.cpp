// Listing requests with their three tries, and the entry tree's file and version loads, against
// the development server. Test (GUI) thread.

#include "Communication.h"
#include "Directory.h"
#include "DirectoryRequest.h"
#include "EntryContainer.h"
#include "EntryNames.h"
#include "EntryParser.h"
#include "File.h"
#include "FilesRequest.h"
#include "JsonReader.h"
#include "RestoreTestSupport.h"
#include "ShownListing.h"
#include "TestData.h"
#include "Version.h"
#include "VersionRequest.h"

#include <QtTest>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

// Each test function and each data row gets its own server and a newly signed-in client. Request
// counts and planted answers therefore start from nothing every time, and the exact counts below
// can be relied on.
class RestoreListingTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void retries_data();
    void retries();
    void stopFlagSendsNothing();
    void emptyFilesPathSendsNothing();
    void requestsNameOtherComputer();
    void loadFilesAndVersions();
    void versionListEdgeCases();
    void listedDatesShown_data();
    void listedDatesShown();
    void hostileNamesRefused_data();
    void hostileNamesRefused();
    void failedLoadsLogAndAddNothing();
    void filesMadeAsReadMatchTheWholeReply_data();
    void filesMadeAsReadMatchTheWholeReply();

private:
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    // Holds the signed-in account and the storage whose session id the requests carry. It has to
    // be let go before the server it talks to.
    SignedInClient client;
    QString root;
};

void RestoreListingTest::init()
{
    env.reset(new TestEnvironment);
    server.reset(new DevServerFixture);
    // A failed check in init() makes QtTest skip the test function, so no test runs against a
    // server that did not start or an account that did not sign in.
    QVERIFY(server->isRunning());
    root = env->makeDir(QStringLiteral("data"));
    client = signIn(*env, *server, {root});
    QVERIFY(client.account.ok);
}

void RestoreListingTest::cleanup()
{
    // Assigning an empty client releases the storage while the server is still there; the
    // environment they both work in goes last.
    client = SignedInClient();
    server.reset();
    env.reset();
}

// Three tries are the limit. Two failures leave the third try to succeed, so 3 requests; ten
// planted failures are cut off after 3. A 401 is treated like any other failure: one of them gives
// 2 requests.
void RestoreListingTest::retries_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("failures");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("result");
    QTest::addColumn<int>("requests");
    QTest::newRow("fail, fail, ok") << "directories" << 2 << 503 << true << 3;
    QTest::newRow("always failing") << "directories" << 10 << 503 << false << 3;
    QTest::newRow("401 is retried") << "directories" << 1 << 401 << true << 2;
    QTest::newRow("files fail, fail, ok") << "files" << 2 << 500 << true << 3;
    QTest::newRow("versions always failing") << "versions" << 10 << 404 << false << 3;
}

void RestoreListingTest::retries()
{
    QFETCH(QString, path);
    QFETCH(int, failures);
    QFETCH(int, status);
    QFETCH(bool, result);
    QFETCH(int, requests);
    const QString filePath = root + QStringLiteral("/a.txt");
    // The planted answer is given this many times; after that the server replies normally, which
    // is what lets the later try succeed.
    server->addFault(path, Fault::answer(status).repeat(failures));
    // Held by the base class, so that one set of checks covers all three kinds of request.
    std::unique_ptr<Communication> request;
    const QString session = client.storage->getSessionId();
    if (path == QLatin1String("directories"))
        request.reset(new DirectoryRequest(session, QString(), QString(), 0));
    else if (path == QLatin1String("files"))
        request.reset(new FilesRequest(session, toServerPath(root), QString(), QString(), 0));
    else
        request.reset(new VersionRequest(session, toServerPath(filePath), QString(), QString()));
    QCOMPARE(request->execute(), result);
    QCOMPARE(server->requestCount(path), requests);
    // A failed request still leaves a reply behind, so the caller can report the status. Only a
    // request stopped beforehand has none, as in stopFlagSendsNothing.
    QVERIFY(request->reply);
    QCOMPARE(request->reply->success, result);
    // The reply is that of the last try: after 503, 503, 200 the status is 200, and when all tries
    // fail it is the planted status.
    QCOMPARE(request->reply->status, result ? 200 : (status == 500 ? 499 : status));
}

void RestoreListingTest::stopFlagSendsNothing()
{
    bool keepRunning = false;
    DirectoryRequest request(client.storage->getSessionId(), QString(), QString(), 0);
    // The request keeps a pointer to the caller's flag, so the flag must outlive it. Here it is
    // declared first and therefore destroyed last.
    request.keepRunning = &keepRunning;
    QVERIFY(!request.execute());
    QVERIFY(request.reply == nullptr);
    QCOMPARE(server->requestCount(QStringLiteral("directories")), 0);
}

void RestoreListingTest::emptyFilesPathSendsNothing()
{
    // A lone slash has nothing left once it is taken as a server path, so there is no directory to
    // ask for.
    FilesRequest request(client.storage->getSessionId(), QStringLiteral("/"), QString(), QString(), 0);
    QVERIFY(!request.execute());
    QCOMPARE(server->requestCount(QStringLiteral("files")), 0);
    // The empty path is noticed anew on each of the three tries, hence three warnings and no
    // request.
    QCOMPARE(env->countLogged(QStringLiteral("Storage request warning: empty path")), 3);
    QVERIFY(request.reply);
    // The status reads 200 although nothing was sent, so success has to be judged by the result of
    // execute(), not by the status.
    QCOMPARE(request.reply->status, 200);
}

void RestoreListingTest::requestsNameOtherComputer()
{
    const QString other = env->makeDir(QStringLiteral("office"));
    QVERIFY(writeOldFile(other + QStringLiteral("/o.txt"), pattern(5, 2)));
    QVERIFY(runBackupAs(*server, client.storage, QStringLiteral("office-pc"), {other}));
    // Forgets what the backup sent, so that the requests looked at below can only come from this
    // test.
    server->clearRequests();

    DirectoryRequest request(client.storage->getSessionId(), QStringLiteral("office-pc"),
                             QStringLiteral("linux"), 0);
    QVERIFY(request.execute());
    const QJsonObject body = server->lastRequest(QStringLiteral("directories")).json();
    QCOMPARE(body.value(QStringLiteral("name")).toString(), QStringLiteral("office-pc"));
    QCOMPARE(body.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
    QCOMPARE(body.value(QStringLiteral("show_excluded")).toInt(), 0);

    EntryContainer tree;
    EntryParser().parseDirectories(request.reply->data, tree.root());
    const QStringList parts = toServerPath(other).split(QLatin1Char('/'));
    Directory *dir = tree.root();
    // The other computer has one backed-up folder, so its tree is a single chain. Taking the first
    // subdirectory at each level must therefore meet the parts of the path one by one.
    for (const QString &part : parts) {
        QVERIFY(!dir->subdirs.isEmpty());
        dir = dir->subdirs.first();
        QCOMPARE(dir->name(), part);
    }
    QVERIFY(dir->loadFiles(QStringLiteral("office-pc"), QStringLiteral("linux"), false));
    QCOMPARE(dir->files.size(), 1);
    QCOMPARE(dir->files.first()->name(), QStringLiteral("o.txt"));
    // A files request leaves show_excluded out when excluded files aren't wanted, whereas the
    // directories request above sends it as 0.
    QVERIFY(!server->lastRequest(QStringLiteral("files")).json().contains(QStringLiteral("show_excluded")));
}

void RestoreListingTest::loadFilesAndVersions()
{
    const QString filePath = root + QStringLiteral("/report.txt");
    QVERIFY(writeOldFile(filePath, pattern(100000, 1), 7200));
    QVERIFY(writeOldFile(root + QStringLiteral("/single.txt"), pattern(3, 9)));
    QVERIFY(runBackup(client.storage, {root}));
    // The same path is written again with another length between two backups. This gives
    // report.txt two versions of 100000 and 70000 bytes, while single.txt keeps one.
    QVERIFY(writeOldFile(filePath, pattern(70000, 2), 3600));
    QVERIFY(runBackup(client.storage, {root}));

    EntryContainer tree;
    // Builds the chain of directories for the path and returns the last of them, so the files can
    // be loaded without listing the directories first.
    Directory *dir = EntryParser().createPath(toServerPath(root), tree.root(), false);
    QVERIFY(dir->loadFiles(QString(), QString(), false));
    QCOMPARE(dir->files.size(), 2);
    // Files are held twice, in files and in the general list of children; the two must grow
    // together.
    QCOMPARE(dir->children.size(), 2);
    File *report = tree.findFile(toServerPath(filePath));
    QVERIFY(report);
    QCOMPARE(report->size, qint64(70000));
    // Older versions: a placeholder until they are loaded.
    QCOMPARE(report->versions.keys(), QList<int>({0}));
    // A file with just one version gets no placeholder, so there is nothing to expand or to load.
    QVERIFY(tree.findFile(toServerPath(root) + QStringLiteral("/single.txt"))->versions.isEmpty());

    QVERIFY(report->loadVersions(QString(), QString()));
    QVERIFY(report->versionsLoaded);
    // The real numbers take the place of the placeholder 0, which must not stay among them.
    QCOMPARE(report->versions.keys(), QList<int>({1, 2}));
    QCOMPARE(report->latestVersion(), 2);
    QCOMPARE(report->latestVersionSize(), qint64(70000));
    QCOMPARE(report->versions.value(1)->size, qint64(100000));
    // A version carries the name of its file, though the versions are told apart by number.
    QCOMPARE(report->versions.value(1)->name(), QStringLiteral("report.txt"));
    QCOMPARE(server->lastRequest(QStringLiteral("versions")).json().value(QStringLiteral("path")).toString(),
             toServerPath(filePath));

    // Loading again replaces the files rather than adding to them.
    QVERIFY(dir->loadFiles(QString(), QString(), false));
    QCOMPARE(dir->files.size(), 2);
    QCOMPARE(dir->children.size(), 2);
}

void RestoreListingTest::versionListEdgeCases()
{
    EntryContainer tree;
    Directory *dir = EntryParser().createPath(QStringLiteral("home/ann"), tree.root(), false);
    File *file = EntryParser().createFile(QStringLiteral("a.txt"), QString(), 5, 3, dir, true);

    server->setFault(QStringLiteral("versions"), Fault::answer(200, "[]"));
    // An empty list counts as a failure: a file that is listed has at least one version. What
    // remains is the placeholder 0 with size 0, not the file's own size of 5, and versionsLoaded
    // stays false, so a later load can still succeed.
    QVERIFY(!file->loadVersions(QString(), QString()));
    QCOMPARE(file->versions.keys(), QList<int>({0}));
    QCOMPARE(file->versions.value(0)->size, qint64(0));
    QVERIFY(!file->versionsLoaded);

    // The new answer replaces the empty list. It is out of order and names version 3 twice: the
    // keys come out sorted, and the later entry wins, so the size of version 3 is 33 and not 30.
    server->setFault(QStringLiteral("versions"),
                     Fault::answer(200, "[{\"version\":1,\"date\":0,\"size\":10},"
                                        "{\"version\":3,\"date\":100,\"size\":30},"
                                        "{\"version\":2,\"date\":50,\"size\":20},"
                                        "{\"version\":3,\"date\":200,\"size\":33}]"));
    QVERIFY(file->loadVersions(QString(), QString()));
    QCOMPARE(file->versions.keys(), QList<int>({1, 2, 3}));
    QCOMPARE(file->latestVersion(), 3);
    QCOMPARE(file->latestVersionSize(), qint64(33));
    QCOMPARE(file->versions.value(1)->date, QStringLiteral("00:00:00 01.01.1970"));
}

void RestoreListingTest::listedDatesShown_data()
{
    // The zone is UTC: the texts are those of the instant itself.
    QTest::addColumn<QByteArray>("date");
    QTest::addColumn<QString>("shown");
    QTest::newRow("0") << QByteArray("0") << QStringLiteral("00:00:00 01.01.1970");
    QTest::newRow("2^31 - 1") << QByteArray("2147483647") << QStringLiteral("03:14:07 19.01.2038");
    QTest::newRow("2^31") << QByteArray("2147483648") << QStringLiteral("03:14:08 19.01.2038");
    // The date is put into the JSON as it stands, so a row can test a quoted number as well as a
    // plain one.
    QTest::newRow("2^31 as text") << QByteArray("\"2147483648\"") << QStringLiteral("03:14:08 19.01.2038");
    QTest::newRow("2100") << QByteArray("4102444800") << QStringLiteral("00:00:00 01.01.2100");
    QTest::newRow("2^32 - 1") << QByteArray("4294967295") << QStringLiteral("06:28:15 07.02.2106");
    // Read as an unsigned 32-bit number, -1 is 4294967295, so this row shows the same text as the
    // one above.
    QTest::newRow("-1, the signed form of 2^32 - 1") << QByteArray("-1")
                                                     << QStringLiteral("06:28:15 07.02.2106");
    // Past the count: the default, not a date that wrapped round.
    QTest::newRow("2^32, past the count") << QByteArray("4294967296")
                                          << QStringLiteral("00:00:00 01.01.1970");
    // This row tells the default from wrapping: 6442450944 wrapped to 32 bits would be 2^31 and
    // show a date in 2038. 2^32 alone can't show it, because it wraps to 0, which looks the same
    // as the default.
    QTest::newRow("2^32 + 2^31, past the count") << QByteArray("6442450944")
                                                 << QStringLiteral("00:00:00 01.01.1970");
}

void RestoreListingTest::listedDatesShown()
{
    QFETCH(QByteArray, date);
    QFETCH(QString, shown);
    // The same date is served in the files list and in the versions list, as each is read by its
    // own path and both must show the same text.
    server->setFault(QStringLiteral("files"),
                     Fault::answer(200, R"([{"name":"a.txt","size":1,"version":2,"has_history":1,"date":)"
                                            + date + "}]"));
    server->setFault(QStringLiteral("versions"),
                     Fault::answer(200, R"([{"version":1,"size":1,"date":)" + date
                                            + R"(},{"version":2,"size":1,"date":0}])"));
    EntryContainer tree;
    Directory *dir = EntryParser().createPath(QStringLiteral("home/ann"), tree.root(), false);
    QVERIFY(dir->loadFiles(QString(), QString(), false));
    QCOMPARE(dir->files.size(), 1);
    QCOMPARE(dir->files.first()->date, shown);
    QVERIFY(dir->files.first()->loadVersions(QString(), QString()));
    QCOMPARE(dir->files.first()->versions.value(1)->date, shown);
}

void RestoreListingTest::hostileNamesRefused_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("empty") << QByteArray("");
    QTest::newRow("dot") << QByteArray(".");
    QTest::newRow("dot dot") << QByteArray("..");
    QTest::newRow("slash") << QByteArray("a/../../x");
    QTest::newRow("absolute") << QByteArray("/etc/passwd");
    QTest::newRow("backslash") << QByteArray("..\\\\x");
    QTest::newRow("nul") << QByteArray("a\\u0000b");
}

void RestoreListingTest::hostileNamesRefused()
{
    QFETCH(QByteArray, name);
    // The refused entry comes first and a good one follows, to show that one bad name costs only
    // its own entry. The load as a whole still succeeds.
    server->setFault(QStringLiteral("files"),
                     Fault::answer(200, "[{\"name\":\"" + name + "\",\"size\":1,\"version\":1,\"date\":0},"
                                        "{\"name\":\"fine.txt\",\"size\":2,\"version\":1,\"date\":0}]"));
    EntryContainer tree;
    Directory *dir = EntryParser().createPath(QStringLiteral("home/ann"), tree.root(), false);
    QVERIFY(dir->loadFiles(QString(), QString(), false));
    QCOMPARE(dir->files.size(), 1);
    QCOMPARE(dir->files.first()->name(), QStringLiteral("fine.txt"));
    QVERIFY(env->logged(QStringLiteral("Refused listed name:")));
}

void RestoreListingTest::failedLoadsLogAndAddNothing()
{
    server->setFault(QStringLiteral("files"), Fault::answer(503));
    // The status is fine but the body can't be read, a failure that only shows when the reply is
    // parsed.
    server->setFault(QStringLiteral("versions"), Fault::answer(200, "not json"));
    EntryContainer tree;
    Directory *dir = EntryParser().createPath(QStringLiteral("home/ann"), tree.root(), false);
    QVERIFY(!dir->loadFiles(QString(), QString(), false));
    QVERIFY(dir->files.isEmpty());
    // Paths appear in quotes and the values are set apart by spaces, so the expected text has to
    // match the logged one down to the double spaces.
    QVERIFY(env->logged(QStringLiteral("Error downloading files list (path:  \"home/ann\" , response status:  503 )"),
                        QtCriticalMsg));
    File *file = EntryParser().createFile(QStringLiteral("a.txt"), QString(), 5, 3, dir, true);
    QVERIFY(!file->loadVersions(QString(), QString()));
    // After an unreadable reply there is no version entry at all, not even the placeholder 0 that
    // an empty list leaves in versionListEdgeCases.
    QVERIFY(file->versions.isEmpty());
    QVERIFY(env->logged(QStringLiteral("Error downloading versions list (path:  \"home/ann/a.txt\" , response status:  200 )"),
                        QtCriticalMsg));
    // An unreadable body uses up a try just like an error status, so the request is sent three
    // times even though each answer was 200.
    QCOMPARE(server->requestCount(QStringLiteral("versions")), 3);
}

void RestoreListingTest::filesMadeAsReadMatchTheWholeReply_data()
{
    QTest::addColumn<QByteArray>("body");
    const QByteArray longName(4100, 'n');
    // Gathers odd but readable values: numbers as text, fractions, negatives, a key given twice,
    // elements that are no objects, nested values and names to be refused. No results are written
    // down for them; the test only demands that both ways of reading agree.
    QTest::newRow("mixed") << QByteArray(
        R"([{"name":"a.txt","size":5,"version":1,"date":1700000000},)"
        R"({"name":"b.txt","size":"6","version":4,"date":1700000000,"has_history":1},)"
        R"({"name":"c.txt","size":7.9,"version":2,"date":"1600000000","has_history":true},)"
        R"({"name":"d.txt","size":-1,"version":3,"date":-5,"has_history":0},)"
        R"({"name":"..","size":1},0,"x",[1,2],{"size":3},)"
        R"({"name":")" + longName + R"(","size":8},)"
        R"({"name":"e.txt","name":"f.txt","size":{"a":[1]},"version":[2],"date":4294967295},)"
        R"({"name":"a/b","size":9},{"name":12,"size":10,"date":1.5e9},)"
        R"({"name":"\u00e9t\u00e9 \ud83d\ude00.txt","size":11,"version":2,"has_history":1}])");
    // This row and the next lie on either side of the bound: one entry too many, then exactly the
    // largest number still shown.
    QTest::newRow("one more than shown") << namesListing(int(kMaxShownFiles) + 1);
    QTest::newRow("the most shown") << namesListing(int(kMaxShownFiles));
    QTest::newRow("lone surrogate")
        << QByteArray(R"([{"name":"a.txt","size":1},{"name":"b\ud800.txt","size":2,"version":2,"has_history":1},)"
                      R"({"name":"..","size":3},{"name":"c.txt","size":4,"date":1600000000}])");
    // A single object where a list belongs: readable JSON, but not a listing.
    QTest::newRow("no list") << QByteArray(R"({"name":"a.txt","size":1})");
    QTest::newRow("empty") << QByteArray("[]");
    QTest::newRow("real files") << filesListing(5000);
}

// The warnings and worse logged since the first of them.
static QStringList warningsFrom(const TestEnvironment &env, qsizetype first)
{
    QStringList texts;
    const QList<LoggedMessage> messages = env.messages();
    // Starting from a given index leaves out what signing in or an earlier load logged.
    for (qsizetype i = first; i < messages.size(); ++i) {
        // Debug and info messages are left out, so the two ways of reading may differ in those but
        // not in their warnings.
        if (messages.at(i).type != QtDebugMsg && messages.at(i).type != QtInfoMsg)
            texts << messages.at(i).text;
    }
    return texts;
}

void RestoreListingTest::filesMadeAsReadMatchTheWholeReply()
{
    QFETCH(QByteArray, body);
    server->setFault(QStringLiteral("files"), Fault::answer(200, body));
    EntryContainer loadedTree;
    Directory *loaded = EntryParser().createPath(QStringLiteral("home/ann"), loadedTree.root(), false);
    // Taken after the path is created, so only messages from the load itself are compared.
    const qsizetype firstLoaded = env->messages().size();
    const bool shown = loaded->loadFiles(QString(), QString(), false, nullptr,
                                         shownBound(ShownListing::Files));
    const QStringList loadedWarnings = warningsFrom(*env, firstLoaded);

    // The same reply read whole, then filtered and parsed as a whole.
    EntryContainer parsedTree;
    Directory *parsed = EntryParser().createPath(QStringLiteral("home/ann"), parsedTree.root(), false);
    const qsizetype firstParsed = env->messages().size();
    const QVariant reply = JsonReader::read(body, {64, qint64(1) << 40, qint64(1) << 40});
    // Every body here must be readable, even the one with the lone surrogate. A listing that isn't
    // shown is thus refused by the check below, not by the reader.
    QVERIFY(reply.isValid());
    const bool wasShown = isShownListing(reply, ShownListing::Files);
    // A refused reply leaves the parsed tree empty. The size checks below then demand that the
    // load, which makes files while it is still reading, has left none behind either.
    if (wasShown)
        EntryParser().parseFiles(EntryNames::safeFiles(reply), parsed);
    const QStringList parsedWarnings = warningsFrom(*env, firstParsed);

    QCOMPARE(shown, wasShown);
    // Both trees use the path home/ann, so the texts can be compared as they are. Number and order
    // of the warnings have to agree too.
    QCOMPARE(loadedWarnings, parsedWarnings);
    QCOMPARE(loaded->files.size(), parsed->files.size());
    QCOMPARE(loaded->children.size(), parsed->children.size());
    // Using one index for both lists is possible because a difference in size has already ended
    // the test above.
    for (qsizetype i = 0; i < parsed->files.size(); ++i) {
        const File *a = loaded->files.at(i);
        const File *b = parsed->files.at(i);
        QCOMPARE(a->name(), b->name());
        QCOMPARE(a->size, b->size);
        QCOMPARE(a->date, b->date);
        QCOMPARE(a->versions.keys(), b->versions.keys());
        QCOMPARE(a->versionsLoaded, b->versionsLoaded);
        QCOMPARE(a->isExcluded(), b->isExcluded());
        // Parent and root are compared with the loaded tree itself, as the parsed files belong to
        // another one. A file made during reading has to be linked into its tree like any other.
        QCOMPARE(a->parent(), static_cast<Entry *>(loaded));
        QCOMPARE(a->root(), static_cast<Entry *>(loadedTree.root()));
        // The list of children must hold the very same objects in the same order as the files.
        QCOMPARE(loaded->children.at(i), static_cast<Entry *>(loaded->files.at(i)));
    }
}

TORVALINE_TEST_MAIN(RestoreListingTest)

#include "tst_restorelisting.moc"
