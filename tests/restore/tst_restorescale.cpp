// Restores at the scale of a home folder: after a reinstall, with the folder list empty, the
// lost files of thousands of folders go back in place under a desktop session's descriptor
// limit. Files seeded on the development server; the real downloader. Test (GUI) thread.

#include "FileCipher.h"
#include "RestoreFiles.h"
#include "RestoreTestSupport.h"
#include "TestData.h"

#include <QDir>
#include <QtTest>

#include <sys/resource.h>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

class RestoreScaleTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void thousandsOfFoldersUnderTheSessionLimit();
};

void RestoreScaleTest::initTestCase()
{
    QVERIFY(startServer());
    client = EngineTest::signIn(*env, *server, {});
    QVERIFY(client.account.ok);
}

void RestoreScaleTest::cleanupTestCase()
{
    stopServer();
}

void RestoreScaleTest::init()
{
    beginTest();
}

void RestoreScaleTest::cleanup()
{
    endTest();
}

namespace {

// The descriptors this process holds now.
int openDescriptors()
{
    // The listing's own descriptor and the two dot entries are not counted.
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System).size()) - 1;
}

} // namespace

void RestoreScaleTest::thousandsOfFoldersUnderTheSessionLimit()
{
    constexpr int kFolders = 5000;
    // 50 folders of 100 folders, one lost file in each of the 5,000.
    const QString home = env->makeDir(QStringLiteral("home"));
    RestoreList list;
    QHash<QString, QByteArray> contents;
    for (int i = 0; i < kFolders; ++i) {
        const QString folder = home + QStringLiteral("/p%1/f%2").arg(i / 100, 2, 10, QLatin1Char('0')).arg(i, 4, 10, QLatin1Char('0'));
        QVERIFY(QDir().mkpath(folder));
        const QString file = folder + QStringLiteral("/lost.txt");
        const QString serverPath = toServerPath(file);
        QByteArray content = pattern(20 + i % 7, quint32(i));
        contents.insert(file, content);
        FileCipher cipher(client.account.dataKey, 0);
        cipher.init(FileCipher::pathIv(serverPath), 1);
        const QString hash = sha1Hex(content);
        QVERIFY(cipher.encrypt(content));
        QVERIFY(server->storeVersion(client.account.email, client.account.computer, serverPath, contents.value(file).size(), {{hash, content}})
                > 0);
        const QString key = QLatin1Char('/') + serverPath;
        list.insert(key, fileRecordOf(key, file, int(contents.value(file).size())));
    }
    // After a reinstall: nothing in the folder list.
    QVERIFY(client.storage->storeDirectories({}));

    // A desktop session's soft limit.
    struct rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &before), 0);
    QVERIFY(before.rlim_max >= 1024);
    struct rlimit session = before;
    session.rlim_cur = 1024;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &session), 0);
    const auto putBack = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &before); });

    int most = 0;
    int placed = 0;
    RestoreFiles::setPlacementHook([&](const QString &) {
        ++placed;
        most = qMax(most, openDescriptors());
    });
    auto files = std::make_unique<RestoreFiles>(list, &window, nullptr, &label, QString(), QString());
    QSignalSpy done(files.get(), &RestoreFiles::restoreCompleted);
    files->start();
    QVERIFY(!done.isEmpty() || done.wait(600000));
    most = qMax(most, openDescriptors());

    QCOMPARE(files->errorReason(), QString());
    QCOMPARE(files->failedFiles().size(), 0);
    RestoreDetails details(files->failedFiles());
    QCOMPARE(details.windowTitle(), QStringLiteral("Restore successful"));
    QCOMPARE(placed, kFolders);
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        QCOMPARE(contentOf(it.key()), it.value());
    QVERIFY2(most < 100, qPrintable(QStringLiteral("%1 descriptors held").arg(most)));
}

TORVALINE_TEST_MAIN(RestoreScaleTest)
#include "tst_restorescale.moc"
