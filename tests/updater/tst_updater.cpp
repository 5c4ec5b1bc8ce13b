// TorvalineUpdater as a program: argument checks, the start of the new client with its
// registration, the fall-back to the old one, the recorded status and the log lines. Starts
// the real updater in a private home, over stub client programs.

#include "Autostart.h"
#include "DesktopEntry.h"
#include "DownloadApplication.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "TestEnvironment.h"
#include "UninstallEntry.h"
#include "UpdaterTestSupport.h"

#include <QApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace UpdaterTest;

// Each test puts stub clients into version folders below the data directory, runs the updater to
// its end through runUpdater and judges it by what it leaves behind: exit code, stored status,
// log, the stubs' start records and the desktop registrations. The rows of the _data functions
// pick the case. init and cleanup replace the environment around each row, and the helpers that
// build paths or read results all go through it.
class TestUpdater : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        env = std::make_unique<TestEnvironment>();
        // As the client leaves it: owner only, so the updater has nothing to narrow.
        QVERIFY(makePrivateFolder(env->dataDirectory()));
    }
    void cleanup() { env.reset(); }

    void wrongArguments_data();
    void wrongArguments();
    void switchOver_data();
    void switchOver();

private:
    int runUpdater(const QStringList &arguments);
    QString folder(const QString &name) const { return env->dataDirectory() + QLatin1Char('/') + name; }
    // The updater's lines of the client log, time stamps cut off.
    QStringList logLines() const;
    // Gives -1 when the storage cannot be opened, a value that none of the expected statuses 0, 1
    // and 2 can match.
    int takeStatus() const
    {
        const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
        return storage->init(env->dataDirectory()) ? storage->takeAppUpdateStatus() : -1;
    }

    std::unique_ptr<TestEnvironment> env;
};

// Blocks until the updater ends. Negative results stand for runs without a usable exit code, so
// they cannot pass for the 0 or 1 the tests expect.
int TestUpdater::runUpdater(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral(UPDATER_PROGRAM), arguments);
    // Also false when the program could not be started. After a timeout the QProcess destructor
    // kills the updater that still runs.
    if (!process.waitForFinished(60000))
        return -1;
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
}

// A log that cannot be opened gives an empty list, which then fails the comparison in the calling
// test.
QStringList TestUpdater::logLines() const
{
    QFile file(env->dataDirectory() + QStringLiteral("/application.log"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringList();
    // Matches a stamp such as "[15/12/2026/10:00:00+00] " with its closing space, so "client line"
    // is what remains of the line written in wrongArguments.
    static const QRegularExpression stamp(QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d\\] "));
    QStringList lines;
    for (const QString &line : QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch m = stamp.match(line);
        // A line without a stamp is marked instead of dropped, so it breaks the comparison and
        // shows up in the failure message.
        lines << (m.hasMatch() ? line.mid(m.capturedLength()) : QStringLiteral("NO STAMP: ") + line);
    }
    return lines;
}

void TestUpdater::wrongArguments_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    QTest::newRow("one") << QStringList{"Torvaline-1.0.1655-linux"};
    QTest::newRow("three") << QStringList{"Torvaline-1.0.1655-linux", "Torvaline-2.0", "-linux"};
}

// Both clients are installed although neither may run: a start of either one would leave a record
// for stubStarts to find.
void TestUpdater::wrongArguments()
{
    QFETCH(QStringList, arguments);
    QVERIFY(installProgram(QStringLiteral(STUB_CLIENT), folder("Torvaline-1.0.1655-linux"), "Torvaline"));
    QVERIFY(installProgram(QStringLiteral(STUB_CLIENT), folder("Torvaline-2.0-linux"), "Torvaline"));
    // Earlier lines of the client stay in its log.
    QFile log(env->dataDirectory() + QStringLiteral("/application.log"));
    QVERIFY(log.open(QIODevice::WriteOnly));
    log.write("[15/12/2026/10:00:00+00] client line\n");
    log.close();

    QCOMPARE(runUpdater(arguments), 1);
    // The trailing spaces are part of the expected text, as logLines cuts nothing but the stamp.
    QCOMPARE(logLines(), QStringList({"client line", "[UPDATER]: Starting Torvaline updater ",
                                      "[UPDATER]: Wrong number of arguments. "}));
    QCOMPARE(stubStarts(folder("Torvaline-1.0.1655-linux")), QStringList());
    QCOMPARE(stubStarts(folder("Torvaline-2.0-linux")), QStringList());
    QCOMPARE(takeStatus(), 2);
    QVERIFY(!QFile::exists(Autostart::entryPath()));
}

// Exit code 1 goes with a started new client and 0 with the fall-back. Refused arguments also end
// with 1, so the recorded status, 1 here against 2 there, tells those two apart.
void TestUpdater::switchOver_data()
{
    QTest::addColumn<bool>("oldPresent");
    QTest::addColumn<bool>("newPresent");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("status");

    QTest::newRow("new client starts") << true << true << 1 << 1;
    QTest::newRow("no new client: old restarts") << true << false << 0 << 0;
    QTest::newRow("neither client") << false << false << 0 << 0;
}

void TestUpdater::switchOver()
{
    QFETCH(bool, oldPresent);
    QFETCH(bool, newPresent);
    QFETCH(int, exitCode);
    QFETCH(int, status);

    const QString oldFolder = folder(QStringLiteral("Torvaline-1.0.1655-linux"));
    const QString newFolder = folder(QStringLiteral("Torvaline-2.0-linux"));
    // The new folder exists in each row; what the fall-back rows lack is the program inside it.
    QDir().mkpath(newFolder);
    if (oldPresent)
        QVERIFY(installProgram(QStringLiteral(STUB_CLIENT), oldFolder, "Torvaline"));
    if (newPresent)
        QVERIFY(installProgram(QStringLiteral(STUB_CLIENT), newFolder, "Torvaline"));

    QCOMPARE(runUpdater({"Torvaline-1.0.1655-linux", "Torvaline-2.0-linux"}), exitCode);
    QCOMPARE(takeStatus(), status);

    const QString oldClient = oldFolder + QStringLiteral("/Torvaline");
    const QString newClient = newFolder + QStringLiteral("/Torvaline");
    QStringList expectedLog{"[UPDATER]: Starting Torvaline updater ",
                            "[UPDATER]: Torvaline is not running, update can proceed ",
                            QStringLiteral("[UPDATER]: Running  \"%1\" ").arg(newClient)};
    if (newPresent) {
        // The stub is a process of its own and may write its record after the updater has ended,
        // hence the polling for up to 20 seconds.
        QTRY_COMPARE_WITH_TIMEOUT(stubStarts(newFolder), QStringList{startedLine(newFolder)}, 20000);
        QCOMPARE(Autostart::program(), newClient);
        QCOMPARE(DesktopEntry::execArguments(DownloadApplication::startMenuFolder() + QStringLiteral("/Torvaline.desktop")),
                 QStringList{newClient});
        QCOMPARE(UninstallEntry::value(QStringLiteral("InstallLocation")).toString(), newClient);
        QVERIFY(QFileInfo::exists(oldFolder));
    } else {
        // The line about the old client is expected even in the row where no old client exists.
        expectedLog << "[UPDATER]: [UPDATE ERROR] Couldn't run the new application. "
                    << QStringLiteral("[UPDATER]: Running old  \"%1\" ").arg(oldClient);
        if (oldPresent)
            QTRY_COMPARE_WITH_TIMEOUT(stubStarts(oldFolder), QStringList{startedLine(oldFolder)}, 20000);
        // The fall-back must leave no registration behind: no autostart entry, no menu folder, no
        // uninstall entry.
        QVERIFY(!QFile::exists(Autostart::entryPath()));
        QVERIFY(!QFileInfo::exists(DownloadApplication::startMenuFolder()));
        QCOMPARE(UninstallEntry::displayName(), QString());
    }
    // Compares the whole log in order, so an additional line fails the test as well.
    QCOMPARE(logLines(), expectedLog);
}

TORVALINE_TEST_MAIN(TestUpdater)
#include "tst_updater.moc"
