// Package download and unpacking: the unpack cases on archives built here, and downloads
// from the development server over TLS. Runs on the test's main thread.

#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "TestPackage.h"
#include "TransferWatch.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QNetworkRequest>
#include <QProgressBar>
#include <QTest>
#include <QTimer>

#include <limits>
#include <memory>

using Files = QMap<QString, QByteArray>;
// Makes the list known to Qt's meta-type system, which addColumn() and QFETCH use to carry test
// data. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(QList<PackageEntry>)

namespace {

// Every file below the folder, by relative path, with its bytes.
Files filesBelow(const QString &folder)
{
    Files files;
    // Hidden files are included, so a stray dot file in an unpacked folder breaks the comparison.
    // A missing folder gives an empty map, which is what the refused cases expect.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        QFile file(path);
        file.open(QIODevice::ReadOnly);
        files.insert(QDir(folder).relativeFilePath(path), file.readAll());
    }
    return files;
}

QStringList foldersBelow(const QString &folder)
{
    QStringList folders;
    // Hidden folders are not asked for and stay out of the list. The dot entries have to be
    // excluded by name, as they are folders too.
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << QDir(folder).relativeFilePath(it.next());
    folders.sort();
    return folders;
}

// Does not create parent folders: the caller makes the target first where a file goes inside it. A
// failed open marks the test as failed but returns only from this helper.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

// Serves both as the last part of the download location and as the name under which the archive is
// kept in the target folder.
const QString kPackage = QStringLiteral("Torvaline-2.0-linux.zip");

// A stored archive of the two entries; when damaged, the second entry's bytes no longer match
// its CRC.
QByteArray twoEntryZip(const char *first, const QByteArray &firstData, bool damaged)
{
    // The entries are stored without compression, so their text stands in the archive as it is and
    // can be found and changed there.
    QByteArray zip = buildZip({{first, firstData, true}, {"second", "the damaged entry's data"}}, "UTF-8", true);
    const int at = zip.indexOf("damaged");
    if (damaged && at > 0)
        zip[at] = 'D';
    return zip;
}

} // namespace

// A test builds its archive with buildZip() and either writes it to disk for unpack() or lets the
// development server offer it for download(). The outcome is read from three places: the target
// folder, the entries beside it and the logged messages. The server starts only in tests that call
// for it, so mirrorUrl() needs startServer() or offerSmallPackage() before it.
class TestPackageDownload : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        env = std::make_unique<TestEnvironment>();
        // Made by the unpack itself.
        target = env->root() + QStringLiteral("/Torvaline-2.0-linux");
    }
    void cleanup()
    {
        // The window is a static setting that outlives the downloader, so a row of
        // downloadTimeLimits() would otherwise pass its short window on to later tests.
        TransferWatch::setRateWindowForTesting(0);
        // The server goes first, while the environment it was started in still exists.
        server.reset();
        env.reset();
    }

    void unpackCases_data();
    void unpackCases();
    void unpackKeepsModes();
    void unpackRefusesExistingFolder_data();
    void unpackRefusesExistingFolder();
    void unpackDamagedEntry();
    void unpackMissingArchive();
    void unpackLimits_data();
    void unpackLimits();

    void downloadSucceeds();
    void downloadRefusals_data();
    void downloadRefusals();
    void downloadCancelled();
    void downloadRefusesExistingFolder();
    void downloadTooLarge_data();
    void downloadTooLarge();
    void downloadTimeLimits_data();
    void downloadTimeLimits();
    void downloadPacedPackage_data();
    void downloadPacedPackage();
    void downloadOtherAnswersNotCounted_data();
    void downloadOtherAnswersNotCounted();
    void downloadRedirectChain();
    void downloadRedirectsRefused_data();
    void downloadRedirectsRefused();

private:
    // Whatever the downloader leaves of a failed download: nothing, and one critical line.
    void verifyFailedWithOneLine(const QString &line) const
    {
        QVERIFY(!QFileInfo::exists(target));
        QCOMPARE(leftovers(), QStringList());
        // Ends this helper when nothing was logged, so first() below has an element to return.
        QCOMPARE(env->messages().size(), 1);
        // Only the start of the line is compared, since some lines end in a measured time or in
        // further error text.
        QVERIFY2(env->messageTexts().first().startsWith(line) && env->messages().first().type == QtCriticalMsg,
                 qPrintable(env->messageTexts().join('|')));
    }
    // What an unpack left beside its target besides the target itself: nothing, ever.
    QStringList leftovers() const
    {
        // The pattern starts with a dot, so the target itself does not match, and the Hidden flag
        // is needed for anything to match at all.
        return QDir(env->root()).entryList({QStringLiteral(".Torvaline-2.0-linux*")},
                                           QDir::AllEntries | QDir::Hidden | QDir::System);
    }
    void startServer()
    {
        server = std::make_unique<DevServerFixture>();
        QVERIFY(server->isRunning());
    }
    // Starts the server offering a package of one small program; its bytes.
    QByteArray offerSmallPackage()
    {
        // A failed start returns from startServer() only, and the test then goes on with its
        // failure already noted.
        startServer();
        const QByteArray zip = buildZip({{"Torvaline", "client", true}});
        server->setUpdate(QStringLiteral("2.0"), zip);
        return zip;
    }
    QUrl packageUrl(const QString &name = kPackage) const
    {
        // The base address has to end in a slash, as the parts are simply joined. The same
        // "download/" name is the key for setFault() and requestCount().
        return QUrl(server->baseUrl() + QStringLiteral("download/") + name);
    }
    // The package's location on a mirror that answers with a 302 to its real one (and a body
    // of redirectBody bytes).
    QUrl mirrorUrl(int redirectBody = 0) const
    {
        // Asking for the location also sets the answer on the server, so the call belongs before
        // the download. It replaces an answer set for this path earlier.
        server->setFault(QStringLiteral("mirror/") + kPackage, redirectTo(packageUrl(), redirectBody));
        return QUrl(server->baseUrl() + QStringLiteral("mirror/") + kPackage);
    }
    // A 302 answer to the location, with a body of that many bytes.
    static Fault redirectTo(const QUrl &location, int body = 0)
    {
        // toEncoded() gives the percent-encoded bytes, as a header can hold only these.
        return Fault::answer(302, QByteArray(body, 'r'), "text/html").withHeader("Location", location.toEncoded());
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    QString target;
};

void TestPackageDownload::unpackCases_data()
{
    QTest::addColumn<QList<PackageEntry>>("entries");
    QTest::addColumn<QByteArray>("codec");
    QTest::addColumn<bool>("ok");
    QTest::addColumn<Files>("files");
    QTest::addColumn<QStringList>("folders");
    QTest::addColumn<QString>("warning");

    const QString cyrillic = QString::fromUtf8("Привет.txt");

    QTest::newRow("files") << QList<PackageEntry>{{"Torvaline", "client", true}, {"lib/a.so", "lib", false}}
                           << QByteArray("UTF-8") << true
                           << Files{{"Torvaline", "client"}, {"lib/a.so", "lib"}} << QStringList{"lib"} << QString();
    // Folders with an entry of their own are created even when no file lies in them, as with
    // "empty".
    QTest::newRow("directory entries")
        << QList<PackageEntry>{{"empty/", ""}, {"sub/", ""}, {"sub/deep/", ""}, {"sub/deep/f", "F"}}
        << QByteArray("UTF-8") << true << Files{{"sub/deep/f", "F"}} << QStringList{"empty", "sub", "sub/deep"}
        << QString();
    // The name is written in code page 866 and comes back unchanged, so this is the encoding that
    // unpacking assumes.
    QTest::newRow("IBM866 name") << QList<PackageEntry>{{cyrillic, "ru"}} << QByteArray("IBM866") << true
                                 << Files{{cyrillic, "ru"}} << QStringList() << QString();
    // Names stored in UTF-8 are read as code page 866: the file gets another name.
    QTest::newRow("UTF-8 name") << QList<PackageEntry>{{cyrillic, "ru"}} << QByteArray("UTF-8") << true
                                << Files{{QString::fromUtf8("╨Я╤А╨╕╨▓╨╡╤В.txt"), "ru"}} << QStringList()
                                << QString();
    // An archive without entries is still a valid file. Unpacking it succeeds and leaves an empty
    // target folder.
    QTest::newRow("empty archive") << QList<PackageEntry>{} << QByteArray("UTF-8") << true << Files{}
                                   << QStringList() << QString();
    // The harmless entry comes first and must not remain either: one bad name refuses the whole
    // archive.
    QTest::newRow("../evil") << QList<PackageEntry>{{"good", "g"}, {"../evil", "e"}} << QByteArray("UTF-8")
                             << false << Files{} << QStringList() << "unpack(): unsafe entry name: ../evil";
    // The path starts inside the target. "sub/.." leads back to the target itself and the second
    // ".." leaves it, so a check of the first part alone would let it pass.
    QTest::newRow("inner ..") << QList<PackageEntry>{{"sub/ok", "g"}, {"sub/../../evil", "e"}}
                              << QByteArray("UTF-8") << false << Files{} << QStringList()
                              << "unpack(): unsafe entry name: sub/../../evil";
    QTest::newRow("absolute name") << QList<PackageEntry>{{"/tmp/evil", "e"}} << QByteArray("UTF-8") << false
                                   << Files{} << QStringList() << "unpack(): unsafe entry name: /tmp/evil";
    // A backslash is an ordinary character in a Linux file name, yet it is refused, since other
    // systems take it for a separator.
    QTest::newRow("backslash") << QList<PackageEntry>{{"a\\..\\..\\evil", "e"}} << QByteArray("UTF-8") << false
                               << Files{} << QStringList() << "unpack(): unsafe entry name: a\\..\\..\\evil";
    QTest::newRow("drive") << QList<PackageEntry>{{"C:evil", "e"}} << QByteArray("UTF-8") << false << Files{}
                           << QStringList() << "unpack(): unsafe entry name: C:evil";
}

void TestPackageDownload::unpackCases()
{
    QFETCH(QList<PackageEntry>, entries);
    QFETCH(QByteArray, codec);
    QFETCH(bool, ok);
    QFETCH(Files, files);
    QFETCH(QStringList, folders);
    QFETCH(QString, warning);

    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    const QByteArray zip = buildZip(entries, codec.constData());
    QVERIFY(!zip.isEmpty());
    writeBytes(zipPath, zip);

    QCOMPARE(DownloadApplication::unpack(zipPath, target), ok);
    // The folder exists exactly when the unpack succeeded. After a refusal not even an empty one
    // may stay, because unpack() and download() refuse a target that exists.
    QCOMPARE(QFileInfo(target).isDir(), ok);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(filesBelow(target), files);
    QCOMPARE(foldersBelow(target), folders);
    // This is where "../evil" and "sub/../../evil" would land, as the target lies directly in the
    // root folder of the environment.
    QVERIFY(!QFileInfo::exists(env->root() + QStringLiteral("/evil")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/evil")));
    if (warning.isEmpty())
        QCOMPARE(env->messages().size(), 0);
    else
        QCOMPARE(env->messageTexts(), QStringList{warning});
}

void TestPackageDownload::unpackKeepsModes()
{
    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    // The third value of an entry decides whether the file is executable once unpacked. Without
    // that bit the program could not be started from its folder.
    writeBytes(zipPath, buildZip({{"Torvaline", "new", true}, {"readme", "text", false}}));

    QVERIFY(DownloadApplication::unpack(zipPath, target));
    QCOMPARE(filesBelow(target), (Files{{"Torvaline", "new"}, {"readme", "text"}}));
    QVERIFY(QFileInfo(target + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(!QFileInfo(target + QStringLiteral("/readme")).isExecutable());
}

void TestPackageDownload::unpackRefusesExistingFolder_data()
{
    QTest::addColumn<bool>("damaged");
    QTest::newRow("damaged entry") << true;
    QTest::newRow("sound package") << false;
}

void TestPackageDownload::unpackRefusesExistingFolder()
{
    // A folder holding a program of the package's name, as a running client's folder does: it
    // is never written into, and a failure takes nothing of it.
    QFETCH(bool, damaged);
    // The target is there before the unpack, unlike in the other tests, where the unpack makes it.
    QDir().mkpath(target);
    writeBytes(target + QStringLiteral("/Torvaline"), "running client");
    const QByteArray zip = twoEntryZip("Torvaline", "new client", damaged);
    // Makes sure the damaged row really holds a changed archive; otherwise both rows would test
    // the same thing.
    QVERIFY(!damaged || !zip.contains("damaged"));
    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    writeBytes(zipPath, zip);

    QVERIFY(!DownloadApplication::unpack(zipPath, target));
    QCOMPARE(filesBelow(target), (Files{{"Torvaline", "running client"}}));
    QCOMPARE(leftovers(), QStringList());
    // Both rows give the same single message, so the existing folder is the reason for the refusal
    // and the damage is not even reported.
    QCOMPARE(env->messageTexts(), QStringList{QStringLiteral("unpack(): target exists: ") + target});
}

void TestPackageDownload::unpackDamagedEntry()
{
    // A stored entry whose bytes no longer match its CRC: the whole unpack fails and what it
    // wrote is taken back.
    const QByteArray zip = twoEntryZip("sub/first", "first entry", true);
    // Proves that the byte was changed before the unpack is blamed or praised for its result.
    QVERIFY(zip.contains("Damaged"));
    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    writeBytes(zipPath, zip);

    QVERIFY(!DownloadApplication::unpack(zipPath, target));
    // The first entry is sound and comes before the damaged one. Its file and its folder "sub"
    // must go as well.
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(env->messageTexts().size(), 1);
    QVERIFY2(env->messageTexts().first().startsWith(QStringLiteral("update(): file.close(): ")),
             qPrintable(env->messageTexts().first()));
}

void TestPackageDownload::unpackLimits_data()
{
    QTest::addColumn<QList<PackageEntry>>("entries");
    QTest::addColumn<bool>("stored");
    QTest::addColumn<qint64>("totalLimit");
    QTest::addColumn<qint64>("expansionRatio");
    QTest::addColumn<qint64>("ratioFloor");
    QTest::addColumn<QString>("tooLarge");

    // Each row takes the defaults for the limits it does not test, so a changed default applies
    // here too.
    const UnpackLimits standard;
    // 64 MiB of zeros deflate to some 64 KiB: a small bomb, stopped long before it is written out.
    QTest::newRow("bomb") << QList<PackageEntry>{{"Torvaline", "client", true}, {"zeros", QByteArray(64 << 20, '\0')}}
                          << false << standard.totalBytes << standard.expansionRatio << standard.ratioFloorBytes
                          << QStringLiteral("zeros");
    // After "a" and "b" the total is 800000 bytes, and "c" would raise it to 1200000, beyond
    // 1000000. Random bytes hardly compress, so the expansion ratio plays no part in the refusal.
    QTest::newRow("total beyond the limit")
        << QList<PackageEntry>{{"a", randomBytes(400000)}, {"b", randomBytes(400000)}, {"c", randomBytes(400000)}}
        << false << qint64(1000000) << standard.expansionRatio << standard.ratioFloorBytes << QStringLiteral("c");
    // 400000 + 900000 = 1300000 bytes stay below the limit of 1500000. The 900000 equal bytes
    // shrink to very little, so a well compressed entry alone is no reason to refuse.
    QTest::newRow("within the limits")
        << QList<PackageEntry>{{"a", randomBytes(400000)}, {"text", QByteArray(900000, 'x')}} << false
        << qint64(1500000) << standard.expansionRatio << standard.ratioFloorBytes << QString();
    // 400000 * 2^62 is a multiple of 2^64: the product must not wrap to a limit of nothing.
    QTest::newRow("ratio times size beyond 64 bits")
        << QList<PackageEntry>{{"a", randomBytes(400000)}} << true << standard.totalBytes << (qint64(1) << 62)
        << qint64(1000) << QString();
}

void TestPackageDownload::unpackLimits()
{
    QFETCH(QList<PackageEntry>, entries);
    QFETCH(bool, stored);
    QFETCH(qint64, totalLimit);
    QFETCH(qint64, expansionRatio);
    QFETCH(qint64, ratioFloor);
    QFETCH(QString, tooLarge);

    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    const QByteArray zip = buildZip(entries, "UTF-8", stored);
    QVERIFY(!zip.isEmpty());
    // Shift binds tighter than comparison, so the bound is 2 MiB. It confirms that the 64 MiB of
    // zeros really arrive as a small archive.
    QVERIFY(zip.size() < 2 << 20);
    writeBytes(zipPath, zip);
    UnpackLimits limits;
    limits.totalBytes = totalLimit;
    limits.expansionRatio = expansionRatio;
    limits.ratioFloorBytes = ratioFloor;

    // An empty name in the row means that nothing is too large and the unpack must succeed.
    QCOMPARE(DownloadApplication::unpack(zipPath, target, limits), tooLarge.isEmpty());
    QCOMPARE(leftovers(), QStringList());
    if (tooLarge.isEmpty()) {
        // The numbers can be compared directly because the rows hold files only; a folder entry
        // would count in one and not in the other.
        QCOMPARE(filesBelow(target).size(), entries.size());
        QCOMPARE(env->messages().size(), 0);
    } else {
        QVERIFY(!QFileInfo::exists(target));
        // The message names the entry at which the limit was passed, so this also checks where the
        // unpack stopped.
        QCOMPARE(env->messageTexts(), QStringList{QStringLiteral("unpack(): entry too large: ") + tooLarge});
    }
}

void TestPackageDownload::unpackMissingArchive()
{
    QVERIFY(!DownloadApplication::unpack(env->root() + QStringLiteral("/none.zip"), target));
    QCOMPARE(env->messages().size(), 1);
    QVERIFY(env->messageTexts().first().startsWith(QStringLiteral("unpack(): zip.open(): ")));
    // An archive that cannot be opened is logged as a warning, while the download tests expect a
    // critical message when unpacking fails.
    QCOMPARE(env->messages().first().type, QtWarningMsg);
}

void TestPackageDownload::downloadSucceeds()
{
    startServer();
    // Random bytes do not compress, so the archive really has about 300000 bytes to transfer.
    const QByteArray zip = buildZip({{"Torvaline", randomBytes(300000), true}, {"sub/x", "x"}});
    server->setUpdate(QStringLiteral("2.0"), zip);

    QProgressBar bar;
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), &bar);
    bool cancelled = false;
    QVERIFY(downloader.download(&cancelled));
    const Files files = filesBelow(target);
    // The archive stays in the target folder beside its unpacked files. The map sorts by character
    // code, which puts "sub/x" after the names with a capital letter.
    QCOMPARE(files.keys(), QStringList({"Torvaline", kPackage, "sub/x"}));
    QCOMPARE(files.value(kPackage), zip);
    QCOMPARE(leftovers(), QStringList());
    // The bar counts in bytes of the archive, and its range comes from the length that the server
    // announces.
    QCOMPARE(bar.maximum(), zip.size());
    QCOMPARE(bar.value(), zip.size());
    QCOMPARE(env->messages().size(), 0);

    // A plain request: none of the backup server client's headers.
    const RecordedRequest request = server->lastRequest(QStringLiteral("download/") + kPackage);
    QVERIFY(request.header("Session-Id").isEmpty());
    QVERIFY(!request.header("User-Agent").startsWith("TorvalineClient"));
}

void TestPackageDownload::downloadRefusals_data()
{
    QTest::addColumn<QString>("servedName");
    QTest::addColumn<QString>("requestedName");
    QTest::addColumn<bool>("upperCaseHash");
    QTest::addColumn<bool>("damaged");
    QTest::addColumn<int>("flipAt");
    QTest::addColumn<QByteArray>("announced");
    QTest::addColumn<QString>("message");

    // A hash that differs gives one warning naming both hashes; the others fail with a critical line.
    const QString differs = QStringLiteral("Package SHA-1 differs from the announced one; announced, received: ");
    // The digits are right and only their case differs, so the announced hash is compared as text
    // and has to be in lower case.
    QTest::newRow("upper-case hash") << kPackage << kPackage << true << false << -1 << QByteArray() << differs;
    // The streamed hash sees the changed byte although the archive itself stays readable.
    QTest::newRow("one byte changed in transit") << kPackage << kPackage << false << false << 5000 << QByteArray()
                                                 << differs;
    // Only a SHA-1's digits are shown as announced: nothing else of the server's text reaches the log.
    QTest::newRow("announced hash not a SHA-1") << kPackage << kPackage << false << false << -1
                                                << QByteArray("0123\n[01/01/2000/00:00:00+00] forged line") << differs;
    // A location that ends in a slash has no last part to take a file name from, so there is
    // nowhere to save the body.
    QTest::newRow("location ending in /") << "sub/" << "sub/" << false << false << -1 << QByteArray()
                                          << "Unable to save the file:  \"";
    // The server offers one package and is asked for another, so the answer is an error and not a
    // file.
    QTest::newRow("server error") << kPackage << "Torvaline-9.9-linux.zip" << false << false << -1 << QByteArray()
                                  << "Error  \"";
    // The hash is computed from the broken bytes and therefore matches. The failure comes only
    // when the file is unpacked.
    QTest::newRow("broken archive") << kPackage << kPackage << false << true << -1 << QByteArray()
                                    << "Unpacking failed ";
}

void TestPackageDownload::downloadRefusals()
{
    QFETCH(QString, servedName);
    QFETCH(QString, requestedName);
    QFETCH(bool, upperCaseHash);
    QFETCH(bool, damaged);
    QFETCH(int, flipAt);
    QFETCH(QByteArray, announced);
    QFETCH(QString, message);

    startServer();
    // Storing the 20000 random bytes uncompressed puts byte 5000 inside the program's data, so
    // flipping it leaves the structure of the archive intact.
    QByteArray zip = buildZip({{"Torvaline", randomBytes(20000), true}}, "UTF-8", true);
    if (damaged)
        zip = "not a zip archive at all";
    server->setUpdate(QStringLiteral("2.0"), zip, servedName);
    // The fault goes on the requested path and changes the bytes on their way out; the package
    // given to the server keeps its own.
    if (flipAt >= 0)
        server->setFault(QStringLiteral("download/") + requestedName, Fault::flipByte(flipAt));
    // Computed from the bytes as offered, before any flip, as an update notice would announce it.
    QByteArray hash = announced.isEmpty() ? sha1Hex(zip).toLatin1() : announced;
    if (upperCaseHash)
        hash = hash.toUpper();

    DownloadApplication downloader(target, packageUrl(requestedName), hash, nullptr);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    QVERIFY(!QFileInfo::exists(target));
    QCOMPARE(leftovers(), QStringList());
    // A differing hash is expected as the one and only message, word for word. The other failures
    // are checked by the start of their line and by their type.
    if (message.startsWith(QStringLiteral("Package SHA-1 differs"))) {
        QByteArray received = zip;
        // Repeats on a copy what the server's fault does to the byte, by inverting all its bits.
        // The hash of this copy is the one the message must name as received.
        if (flipAt >= 0)
            received[flipAt] = char(~received.at(flipAt));
        // An announced text that is no SHA-1 appears as a fixed phrase, so its line break cannot
        // start a line of its own in the log.
        const QString shown = announced.isEmpty() ? QString::fromLatin1(hash) : QStringLiteral("(not a SHA-1)");
        QCOMPARE(env->messageTexts(),
                 QStringList{message + QStringLiteral("\"%1\" \"%2\" ").arg(shown, sha1Hex(received))});
        QCOMPARE(env->messages().first().type, QtWarningMsg);
    } else {
        QVERIFY2(env->logged(message, QtCriticalMsg), qPrintable(env->messageTexts().join('|')));
    }
}

void TestPackageDownload::downloadCancelled()
{
    const QByteArray zip = offerSmallPackage();
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    // The flag is set before the download starts, so the very first look at it has to stop the
    // work.
    bool cancelled = true;
    QVERIFY(!downloader.download(&cancelled));
    QCOMPARE(filesBelow(target), Files{});
    // Cancelling gives the same result as a failure, false, but it is not an error and logs
    // nothing.
    QCOMPARE(env->messages().size(), 0);
}

void TestPackageDownload::downloadRefusesExistingFolder()
{
    const QByteArray zip = offerSmallPackage();
    QDir().mkpath(target);
    writeBytes(target + QLatin1Char('/') + kPackage, "an earlier attempt");
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    // The earlier file keeps its contents and nothing is added, so an existing folder is neither
    // reused nor cleared.
    QCOMPARE(filesBelow(target), (Files{{kPackage, "an earlier attempt"}}));
    // The refusal comes before any request is sent, so no data is loaded that could not be saved.
    QCOMPARE(server->requestCount(QStringLiteral("download/") + kPackage), 0);
    QVERIFY(env->logged(QStringLiteral("Unable to save the file: "), QtCriticalMsg));
}

void TestPackageDownload::downloadTooLarge_data()
{
    QTest::addColumn<bool>("announced");
    // With a length announced the download can be refused from the header. Without one only
    // counting the received bytes can stop it, so both ways are tested.
    QTest::newRow("length announced") << true;
    QTest::newRow("length not announced") << false;
}

void TestPackageDownload::downloadTooLarge()
{
    // A body of 200 MiB against a limit of 1 MiB: stopped near the limit, never read whole.
    QFETCH(bool, announced);
    const QByteArray zip = offerSmallPackage();
    const qint64 bodyBytes = qint64(200) << 20;
    // Kept in a variable because its progress is read after the download, to see how much the
    // server had sent.
    Fault stream = Fault::stream(bodyBytes, zip, announced);
    server->setFault(QStringLiteral("download/") + kPackage, stream);

    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    DownloadLimits limits;
    // 1 << 20 is 1048576, the number that the expected message shows.
    limits.maxBytes = 1 << 20;
    downloader.setLimits(limits);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    verifyFailedWithOneLine(QStringLiteral("Package larger than the limit, download stopped; limit in bytes: 1048576 "));
    // The server notices the closed connection some time after download() has returned, so the
    // test waits for it before reading the final count.
    QTRY_VERIFY(stream.progress->ended);
    // A quarter of the body is 50 MiB. That leaves ample room for data already under way in
    // buffers when the download stops, and is still far from the whole.
    QVERIFY2(stream.progress->sent < bodyBytes / 4, qPrintable(QString::number(stream.progress->sent)));
}

void TestPackageDownload::downloadTimeLimits_data()
{
    QTest::addColumn<int>("stallMs");
    QTest::addColumn<int>("rateWindowMs");
    QTest::addColumn<qint64>("overallBaseMs");
    QTest::addColumn<bool>("redirected");
    QTest::addColumn<int>("errorPageMsPerByte");
    QTest::addColumn<QString>("line");

    const DownloadLimits standard;
    const QString slow = QStringLiteral("Package download too slow or too long, stopped after seconds: ");
    const QString stalled = QStringLiteral("Package download stalled, nothing received in seconds: 1 ");
    // The stall limit of 1000 ms appears in the message as 1 second.
    QTest::newRow("nothing received") << 1000 << 0 << standard.overallBaseMs << false << 0 << stalled;
    // A stall limit of 60000 ms lies far beyond the window of 1000 ms, so the lowest rate is what
    // ends this download. The other rows likewise keep the limits they do not test out of reach.
    QTest::newRow("below the lowest rate") << 60000 << 1000 << standard.overallBaseMs << false << 0 << slow;
    QTest::newRow("past the overall limit") << 60000 << 0 << qint64(1000) << false << 0 << slow;
    QTest::newRow("behind a 302, below the lowest rate") << 60000 << 1000 << standard.overallBaseMs << true << 0 << slow;
    QTest::newRow("behind a 302, past the overall limit") << 60000 << 0 << qint64(1000) << true << 0 << slow;
    // An error page that trickles counts toward no size, yet still ends within the time limits.
    QTest::newRow("error page below the lowest rate") << 60000 << 1000 << standard.overallBaseMs << true << 50 << slow;
    QTest::newRow("error page past the overall limit") << 60000 << 0 << qint64(1000) << true << 50 << slow;
}

void TestPackageDownload::downloadTimeLimits()
{
    // The server takes the request and never answers, or trickles an error page.
    QFETCH(int, stallMs);
    QFETCH(int, rateWindowMs);
    QFETCH(qint64, overallBaseMs);
    QFETCH(bool, redirected);
    QFETCH(int, errorPageMsPerByte);
    QFETCH(QString, line);
    const QByteArray zip = offerSmallPackage();
    Fault answer = Fault::hangForever();
    if (errorPageMsPerByte > 0) {
        // At 50 ms for each byte the page of 100000 bytes would take 5000 seconds. Something
        // arrives all the time, so the stall limit does not help here.
        answer = Fault::trickle(errorPageMsPerByte);
        answer.status = 404;
        answer.body = QByteArray(100000, 'e');
        answer.contentType = "text/html";
    }
    server->setFault(QStringLiteral("download/") + kPackage, answer);

    // Set before the downloader is made, so that it holds for the whole transfer. cleanup() takes
    // it back.
    TransferWatch::setRateWindowForTesting(rateWindowMs);
    DownloadApplication downloader(target, redirected ? mirrorUrl() : packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    DownloadLimits limits;
    limits.stallMs = stallMs;
    limits.overallBaseMs = overallBaseMs;
    // So high a rate that the size adds no time to the overall limit.
    limits.overallBytesPerSecond = std::numeric_limits<qint64>::max();
    downloader.setLimits(limits);
    // Only so that a downloader without the limit fails here instead of hanging.
    QTimer::singleShot(30000, &downloader, &DownloadApplication::abort);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    // For the slow cases the line ends in the seconds that passed. They vary with the machine, so
    // the row gives only the text before them.
    verifyFailedWithOneLine(line);
}

void TestPackageDownload::downloadPacedPackage_data()
{
    QTest::addColumn<bool>("redirected");
    QTest::newRow("direct") << false;
    QTest::newRow("behind a 302") << true;
}

void TestPackageDownload::downloadPacedPackage()
{
    // 1,000,000 bytes at a steady 200 KB/s take some 5 s, past a base limit of 2 s: the time
    // the package's own length adds (61 s at 16 KiB/s) holds, behind a redirect too.
    QFETCH(bool, redirected);
    startServer();
    // Stored random bytes keep the archive at slightly over 1000000 bytes, on which the times
    // above are based.
    const QByteArray zip = buildZip({{"Torvaline", randomBytes(1000000), true}}, "UTF-8", true);
    server->setUpdate(QStringLiteral("2.0"), zip);
    server->setFault(QStringLiteral("download/") + kPackage, Fault::pace(200000));

    DownloadApplication downloader(target, redirected ? mirrorUrl() : packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    DownloadLimits limits;
    // Together with the 61 s for the length this allows some 63 s. If only the base counted, or if
    // the length of the redirect's answer were used, the download would be cut off after about 2
    // s.
    limits.overallBaseMs = 2000;
    downloader.setLimits(limits);
    bool cancelled = false;
    QVERIFY2(downloader.download(&cancelled), qPrintable(env->messageTexts().join('|')));
    QCOMPARE(filesBelow(target).value(kPackage), zip);
    QCOMPARE(leftovers(), QStringList());
    QCOMPARE(env->messages().size(), 0);
    // The mirror is asked once when the download goes through it and not at all otherwise. The
    // package itself is loaded a single time in both rows.
    QCOMPARE(server->requestCount(QStringLiteral("mirror/") + kPackage), redirected ? 1 : 0);
    QCOMPARE(server->requestCount(QStringLiteral("download/") + kPackage), 1);
}

void TestPackageDownload::downloadOtherAnswersNotCounted_data()
{
    QTest::addColumn<int>("redirectBody");
    QTest::addColumn<int>("errorPage");
    QTest::addColumn<bool>("errorPageLength");
    QTest::addColumn<bool>("ok");
    // The redirect's body of 900 KiB is nine times the limit, and the download must still reach
    // the small package behind it.
    QTest::newRow("302 with a body beyond the limit, then the package") << (900 << 10) << 0 << true << true;
    QTest::newRow("302 to a large 404 page") << 0 << (3 << 20) << true << false;
    QTest::newRow("302 to a large 404 page of no announced length") << 0 << (3 << 20) << false << false;
}

void TestPackageDownload::downloadOtherAnswersNotCounted()
{
    // Against a limit of 100 KiB, bodies that are not the package's: neither is taken for a
    // package too large. (A redirect's body is read and dropped like an error page's.)
    QFETCH(int, redirectBody);
    QFETCH(int, errorPage);
    QFETCH(bool, errorPageLength);
    QFETCH(bool, ok);
    const QByteArray zip = offerSmallPackage();
    if (errorPage > 0) {
        // The page is sent as a stream of 3 MiB with status 404, with or without its length in the
        // header.
        Fault notFound = Fault::stream(errorPage, "<html>Not Found</html>", errorPageLength);
        notFound.status = 404;
        notFound.contentType = "text/html";
        server->setFault(QStringLiteral("download/") + kPackage, notFound);
    }

    // mirrorUrl() sets up the redirect while the arguments are built, so the server is ready
    // before download() runs.
    DownloadApplication downloader(target, mirrorUrl(redirectBody), sha1Hex(zip).toLatin1(), nullptr);
    DownloadLimits limits;
    limits.maxBytes = 100 << 10;
    downloader.setLimits(limits);
    bool cancelled = false;
    QCOMPARE(downloader.download(&cancelled), ok);
    if (ok) {
        QCOMPARE(filesBelow(target).value(kPackage), zip);
        QCOMPARE(env->messages().size(), 0);
    } else {
        // The error names the package's own location and not the mirror's: it belongs to the
        // answer at the end of the redirect.
        verifyFailedWithOneLine(QStringLiteral("Error  \"Error transferring ") + packageUrl().toString());
        QVERIFY2(env->messageTexts().first().contains(QStringLiteral("Not Found")), qPrintable(env->messageTexts().first()));
    }
}

void TestPackageDownload::downloadRedirectChain()
{
    // Ten mirrors in a row, each answering with a 302 to the next, the last to the package:
    // every answer is asked for once, an earlier one never again.
    const QByteArray zip = offerSmallPackage();
    const int hops = 10;
    // The number in the path makes each mirror a different location, so the recorded requests show
    // which of them was asked and when.
    const auto hop = [](int i) { return QStringLiteral("mirror/%1/").arg(i) + kPackage; };
    for (int i = 0; i < hops; ++i)
        server->setFault(hop(i), redirectTo(i + 1 < hops ? QUrl(server->baseUrl() + hop(i + 1)) : packageUrl()));

    DownloadApplication downloader(target, QUrl(server->baseUrl() + hop(0)), sha1Hex(zip).toLatin1(), nullptr);
    bool cancelled = false;
    QVERIFY2(downloader.download(&cancelled), qPrintable(env->messageTexts().join('|')));
    QCOMPARE(filesBelow(target).value(kPackage), zip);
    QCOMPARE(env->messages().size(), 0);
    QStringList asked;
    for (const RecordedRequest &request : server->requests())
        asked << request.path;
    QStringList expected;
    for (int i = 0; i < hops; ++i)
        expected << hop(i);
    expected << QStringLiteral("download/") + kPackage;
    // Comparing the full list fixes the order as well as the number, so a restart from the first
    // mirror would show.
    QCOMPARE(asked, expected);
}

void TestPackageDownload::downloadRedirectsRefused_data()
{
    // Holds a key for the table of answers in the test. The locations themselves need the address
    // of a running server, which does not exist yet when the rows are made.
    QTest::addColumn<QString>("location");
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("asked");
    // As many redirects are followed as a request allows by default, no more.
    QTest::newRow("a mirror that answers with itself") << QStringLiteral("itself")
        << QStringLiteral("Error  \"Too many redirects\" ") << QNetworkRequest().maximumRedirectsAllowed() + 1;
    // The insecure location is refused before it is contacted, so only the mirror sees a request.
    QTest::newRow("from https to http") << QStringLiteral("http")
        << QStringLiteral("Error  \"Insecure redirect\" ") << 1;
    // A 302 that names no place to go is the last answer asked for.
    QTest::newRow("no Location") << QStringLiteral("none")
        << QStringLiteral("Error  \"Redirect without a location\" ") << 1;
    QTest::newRow("an empty Location") << QStringLiteral("empty")
        << QStringLiteral("Error  \"Redirect without a location\" ") << 1;
}

void TestPackageDownload::downloadRedirectsRefused()
{
    QFETCH(QString, location);
    QFETCH(QString, line);
    QFETCH(int, asked);
    const QByteArray zip = offerSmallPackage();
    const QString mirror = QStringLiteral("mirror/") + kPackage;
    QUrl insecure = packageUrl();
    // Everything but the scheme stays the same, so the step from https to http is the only reason
    // to refuse.
    insecure.setScheme(QStringLiteral("http"));
    const QHash<QString, Fault> answers{
        {QStringLiteral("itself"), redirectTo(QUrl(server->baseUrl() + mirror))},
        {QStringLiteral("http"), redirectTo(insecure)},
        {QStringLiteral("none"), Fault::answer(302, QByteArray(), "text/html")},
        {QStringLiteral("empty"), Fault::answer(302, QByteArray(), "text/html").withHeader("Location", QByteArray())},
    };
    // A key that is not in the table would give a default Fault, so each row's location has to
    // match one of the four names.
    server->setFault(mirror, answers.value(location));

    DownloadApplication downloader(target, QUrl(server->baseUrl() + mirror), sha1Hex(zip).toLatin1(), nullptr);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    verifyFailedWithOneLine(line);
    QCOMPARE(server->requestCount(mirror), asked);
    // None of these redirects may lead to the package, not even over the insecure location, which
    // has the same path.
    QCOMPARE(server->requestCount(QStringLiteral("download/") + kPackage), 0);
}

TORVALINE_TEST_MAIN(TestPackageDownload)
#include "tst_packagedownload.moc"
