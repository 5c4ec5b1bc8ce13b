// Package download and unpacking: the unpack cases on archives built here, and downloads
// from the development server over TLS. Runs on the test's main thread.

#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "TestPackage.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProgressBar>
#include <QTest>

#include <memory>

using Files = QMap<QString, QByteArray>;
Q_DECLARE_METATYPE(QList<PackageEntry>)

namespace {

// Every file below the folder, by relative path, with its bytes.
Files filesBelow(const QString &folder)
{
    Files files;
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
    QDirIterator it(folder, QDir::Dirs | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        folders << QDir(folder).relativeFilePath(it.next());
    folders.sort();
    return folders;
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

const QString kPackage = QStringLiteral("Torvaline-2.0-linux.zip");

} // namespace

class TestPackageDownload : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        env = std::make_unique<TestEnvironment>();
        target = env->makeDir(QStringLiteral("Torvaline-2.0-linux"));
    }
    void cleanup()
    {
        server.reset();
        env.reset();
    }

    void unpackCases_data();
    void unpackCases();
    void unpackOverwritesAndKeepsModes();
    void unpackDamagedEntry();
    void unpackMissingArchive();

    void downloadSucceeds();
    void downloadRefusals_data();
    void downloadRefusals();
    void downloadCancelled();
    void downloadReplacesEarlierPackage();

private:
    void startServer()
    {
        server = std::make_unique<DevServerFixture>();
        QVERIFY(server->isRunning());
    }
    QUrl packageUrl(const QString &name = kPackage) const
    {
        return QUrl(server->baseUrl() + QStringLiteral("download/") + name);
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
    QTest::newRow("directory entries")
        << QList<PackageEntry>{{"empty/", ""}, {"sub/", ""}, {"sub/deep/", ""}, {"sub/deep/f", "F"}}
        << QByteArray("UTF-8") << true << Files{{"sub/deep/f", "F"}} << QStringList{"empty", "sub", "sub/deep"}
        << QString();
    QTest::newRow("IBM866 name") << QList<PackageEntry>{{cyrillic, "ru"}} << QByteArray("IBM866") << true
                                 << Files{{cyrillic, "ru"}} << QStringList() << QString();
    // Names stored in UTF-8 are read as code page 866: the file gets another name.
    QTest::newRow("UTF-8 name") << QList<PackageEntry>{{cyrillic, "ru"}} << QByteArray("UTF-8") << true
                                << Files{{QString::fromUtf8("╨Я╤А╨╕╨▓╨╡╤В.txt"), "ru"}} << QStringList()
                                << QString();
    QTest::newRow("empty archive") << QList<PackageEntry>{} << QByteArray("UTF-8") << true << Files{}
                                   << QStringList() << QString();
    QTest::newRow("../evil") << QList<PackageEntry>{{"good", "g"}, {"../evil", "e"}} << QByteArray("UTF-8")
                             << false << Files{} << QStringList() << "unpack(): unsafe entry name: ../evil";
    QTest::newRow("inner ..") << QList<PackageEntry>{{"sub/ok", "g"}, {"sub/../../evil", "e"}}
                              << QByteArray("UTF-8") << false << Files{} << QStringList()
                              << "unpack(): unsafe entry name: sub/../../evil";
    QTest::newRow("absolute name") << QList<PackageEntry>{{"/tmp/evil", "e"}} << QByteArray("UTF-8") << false
                                   << Files{} << QStringList() << "unpack(): unsafe entry name: /tmp/evil";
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
    QCOMPARE(filesBelow(target), files);
    QCOMPARE(foldersBelow(target), folders);
    QVERIFY(!QFileInfo::exists(env->root() + QStringLiteral("/evil")));
    QVERIFY(!QFileInfo::exists(QStringLiteral("/tmp/evil")));
    if (warning.isEmpty())
        QCOMPARE(env->messages().size(), 0);
    else
        QCOMPARE(env->messageTexts(), QStringList{warning});
}

void TestPackageDownload::unpackOverwritesAndKeepsModes()
{
    writeBytes(target + QStringLiteral("/Torvaline"), "old client, longer than the new one");
    writeBytes(target + QStringLiteral("/keep"), "kept");
    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    writeBytes(zipPath, buildZip({{"Torvaline", "new", true}, {"readme", "text", false}}));

    QVERIFY(DownloadApplication::unpack(zipPath, target));
    QCOMPARE(filesBelow(target), (Files{{"Torvaline", "new"}, {"readme", "text"}, {"keep", "kept"}}));
    QVERIFY(QFileInfo(target + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(!QFileInfo(target + QStringLiteral("/readme")).isExecutable());
}

void TestPackageDownload::unpackDamagedEntry()
{
    // A stored entry whose bytes no longer match its CRC: the whole unpack fails and what it
    // wrote is taken back.
    QByteArray zip = buildZip({{"sub/first", "first entry"}, {"second", "the damaged entry's data"}}, "UTF-8", true);
    const int at = zip.indexOf("damaged");
    QVERIFY(at > 0);
    zip[at] = 'D';
    const QString zipPath = env->root() + QStringLiteral("/p.zip");
    writeBytes(zipPath, zip);

    QVERIFY(!DownloadApplication::unpack(zipPath, target));
    QCOMPARE(filesBelow(target), Files{});
    QCOMPARE(foldersBelow(target), QStringList());
    QCOMPARE(env->messageTexts().size(), 1);
    QVERIFY2(env->messageTexts().first().startsWith(QStringLiteral("update(): file.close(): ")),
             qPrintable(env->messageTexts().first()));
}

void TestPackageDownload::unpackMissingArchive()
{
    QVERIFY(!DownloadApplication::unpack(env->root() + QStringLiteral("/none.zip"), target));
    QCOMPARE(env->messages().size(), 1);
    QVERIFY(env->messageTexts().first().startsWith(QStringLiteral("unpack(): zip.open(): ")));
    QCOMPARE(env->messages().first().type, QtWarningMsg);
}

void TestPackageDownload::downloadSucceeds()
{
    startServer();
    const QByteArray zip = buildZip({{"Torvaline", randomBytes(300000), true}, {"sub/x", "x"}});
    server->setUpdate(QStringLiteral("2.0"), zip);

    QProgressBar bar;
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), &bar);
    bool cancelled = false;
    QVERIFY(downloader.download(&cancelled));
    const Files files = filesBelow(target);
    QCOMPARE(files.keys(), QStringList({"Torvaline", kPackage, "sub/x"}));
    QCOMPARE(files.value(kPackage), zip);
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
    QTest::addColumn<QString>("message");

    QTest::newRow("upper-case hash") << kPackage << kPackage << true << false << QString();
    QTest::newRow("location ending in /") << "sub/" << "sub/" << false << false
                                          << "Unable to save the file:  \"";
    QTest::newRow("server error") << kPackage << "Torvaline-9.9-linux.zip" << false << false << "Error  \"";
    QTest::newRow("broken archive") << kPackage << kPackage << false << true << "Unpacking failed ";
}

void TestPackageDownload::downloadRefusals()
{
    QFETCH(QString, servedName);
    QFETCH(QString, requestedName);
    QFETCH(bool, upperCaseHash);
    QFETCH(bool, damaged);
    QFETCH(QString, message);

    startServer();
    QByteArray zip = buildZip({{"Torvaline", "client", true}});
    if (damaged)
        zip = "not a zip archive at all";
    server->setUpdate(QStringLiteral("2.0"), zip, servedName);
    QByteArray hash = sha1Hex(zip).toLatin1();
    if (upperCaseHash)
        hash = hash.toUpper();

    DownloadApplication downloader(target, packageUrl(requestedName), hash, nullptr);
    bool cancelled = false;
    QVERIFY(!downloader.download(&cancelled));
    QCOMPARE(filesBelow(target), Files{});
    if (message.isEmpty()) {
        QCOMPARE(env->messages().size(), 0);
    } else {
        QVERIFY2(env->logged(message, QtCriticalMsg), qPrintable(env->messageTexts().join('|')));
    }
}

void TestPackageDownload::downloadCancelled()
{
    startServer();
    const QByteArray zip = buildZip({{"Torvaline", "client", true}});
    server->setUpdate(QStringLiteral("2.0"), zip);
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    bool cancelled = true;
    QVERIFY(!downloader.download(&cancelled));
    QCOMPARE(filesBelow(target), Files{});
    QCOMPARE(env->messages().size(), 0);
}

void TestPackageDownload::downloadReplacesEarlierPackage()
{
    startServer();
    const QByteArray zip = buildZip({{"Torvaline", "client", true}});
    server->setUpdate(QStringLiteral("2.0"), zip);
    writeBytes(target + QLatin1Char('/') + kPackage, "an earlier, broken attempt");
    DownloadApplication downloader(target, packageUrl(), sha1Hex(zip).toLatin1(), nullptr);
    bool cancelled = false;
    QVERIFY(downloader.download(&cancelled));
    QCOMPARE(filesBelow(target).value(kPackage), zip);
}

TORVALINE_TEST_MAIN(TestPackageDownload)
#include "tst_packagedownload.moc"
