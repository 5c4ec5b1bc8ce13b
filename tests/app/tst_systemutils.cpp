// The shared system helpers. Test thread.
#include "SystemUtils.h"
#include "TestEnvironment.h"
#include "UninstallEntry.h"

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QTest>

#include <memory>

#include <sys/resource.h>

// Checks the shared helpers one by one: stripping a slash, telling whether the client is
// installed, naming the computer, looking for a process and raising the descriptor limit. The
// first two run once per row of their tables. The limit test changes the whole test process and
// puts the old limit back when it ends, so the tests do not depend on their order.
class SystemUtilsTest : public QObject
{
    Q_OBJECT

private slots:
    void stripsOneLeadingSlash_data();
    void stripsOneLeadingSlash();
    void installedNeedsFolderAndDisplayName_data();
    void installedNeedsFolderAndDisplayName();
    void computerNameIsTheHostName();
    void noProcessIsReportedRunning();
    void openFileLimitIsRaisedToTheHardLimit();
};

void SystemUtilsTest::stripsOneLeadingSlash_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("stripped");
    QTest::newRow("absolute") << "/home/ann/a.txt" << "home/ann/a.txt";
    // Just the first slash goes, so the result may itself begin with one.
    QTest::newRow("two slashes") << "//home" << "/home";
    QTest::newRow("relative") << "home/ann" << "home/ann";
    QTest::newRow("slash only") << "/" << "";
    QTest::newRow("empty") << "" << "";
}

void SystemUtilsTest::stripsOneLeadingSlash()
{
    QFETCH(QString, path);
    QFETCH(QString, stripped);
    QCOMPARE(stripLeadingSlash(path), stripped);
}

void SystemUtilsTest::installedNeedsFolderAndDisplayName_data()
{
    QTest::addColumn<bool>("dataFolder");
    QTest::addColumn<QString>("displayName");
    QTest::addColumn<bool>("installed");
    QTest::newRow("both") << true << "Torvaline" << true;
    QTest::newRow("no data folder") << false << "Torvaline" << false;
    // An empty name is not a null one: this row writes an entry with an empty DisplayName, while
    // QString() in the next rows writes none.
    QTest::newRow("empty display name") << true << "" << false;
    QTest::newRow("no entry") << true << QString() << false;
    QTest::newRow("neither") << false << QString() << false;
}

void SystemUtilsTest::installedNeedsFolderAndDisplayName()
{
    QFETCH(bool, dataFolder);
    QFETCH(QString, displayName);
    QFETCH(bool, installed);
    // New for each row, so a folder made for one row is not found by the next.
    TestEnvironment env;
    const QString data = env.home() + QStringLiteral("/.local/share/Torvaline");
    if (dataFolder)
        QVERIFY(QDir().mkpath(data));
    if (!displayName.isNull())
        UninstallEntry::write({{QStringLiteral("DisplayName"), displayName}});
    QCOMPARE(isApplicationInstalled(), installed);
    // Only looked at, never made.
    QCOMPARE(QFileInfo::exists(data), dataFolder);
}

void SystemUtilsTest::computerNameIsTheHostName()
{
    // Two empty names would pass the comparison below, hence this check.
    QVERIFY(!localComputerName().isEmpty());
    QCOMPARE(localComputerName(), QSysInfo::machineHostName());
}

void SystemUtilsTest::noProcessIsReportedRunning()
{
    // The test's own program is running at this moment and is still not reported, so a false
    // answer does not mean that nothing runs.
    QVERIFY(!isProcessRunning(QFileInfo(QCoreApplication::applicationFilePath()).fileName()));
    QVERIFY(!isProcessRunning(QStringLiteral("Torvaline")));
}

void SystemUtilsTest::openFileLimitIsRaisedToTheHardLimit()
{
    struct rlimit own {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 256)
        QSKIP("the hard limit leaves nothing to raise");
    // Set up before the limit is lowered, because a failing QCOMPARE returns from the function at
    // once. With a soft limit of 1024 and a hard one of 4096, the soft limit goes to 256, then
    // 4096, and back to 1024 here.
    const auto putBack = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &own); });
    struct rlimit lowered = own;
    lowered.rlim_cur = 256;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raiseOpenFileLimit();
    struct rlimit now {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &now), 0);
    QCOMPARE(quint64(now.rlim_cur), quint64(own.rlim_max));
    // The hard limit must stay as it was, since an unprivileged process cannot raise it again once
    // lowered.
    QCOMPARE(quint64(now.rlim_max), quint64(own.rlim_max));
}

TORVALINE_TEST_GUILESS_MAIN(SystemUtilsTest)
#include "tst_systemutils.moc"
