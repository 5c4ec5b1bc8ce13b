// The programs the client starts (through the program launcher, the shell's "open" and the
// desktop's browser) get the descriptor limit the client was started with, not its raised one:
// the client program as a child on the test's Xvfb display. Test thread.
#include "AppTestSupport.h"
#include "DevServerFixture.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include "ProcessLauncher.h"
#include "SystemUtils.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// A program that appends its name for the start and its soft descriptor limit to the file
// TORVALINE_TEST_LIMITS names.
bool writeReporter(const QString &path, const QString &name)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write("#!/bin/sh\necho \"" + name.toUtf8() + " $(ulimit -n)\" >> \"$TORVALINE_TEST_LIMITS\"\n");
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

} // namespace

class StartedProgramsTest : public QObject
{
    Q_OBJECT

private slots:
    void programsGetTheClientsStartLimit();
    void startsWhileHoldingPastTheStartLimit();
};

void StartedProgramsTest::programsGetTheClientsStartLimit()
{
    struct rlimit own {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max <= 1024)
        QSKIP("the hard limit leaves nothing to raise");
    TestEnvironment env;
    DevServerFixture server;
    QVERIFY(server.isRunning());
    writeServiceConfig(env, server);
    const QString bin = env.makeDir(QStringLiteral("bin"));
    const QString program = bin + QStringLiteral("/updater");
    QVERIFY(writeReporter(program, QStringLiteral("$1")));
    // The desktop's opener, found first on the path.
    QVERIFY(writeReporter(bin + QStringLiteral("/xdg-open"), QStringLiteral("desktop")));
    const QString limitsPath = env.root() + QStringLiteral("/limits.txt");
    const QString recordPath = env.root() + QStringLiteral("/record.txt");

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("programs"));
    extra.insert(QStringLiteral("TORVALINE_TEST_PROGRAM"), program);
    extra.insert(QStringLiteral("TORVALINE_TEST_LIMITS"), limitsPath);
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    extra.insert(QStringLiteral("PATH"), bin + QLatin1Char(':') + qEnvironmentVariable("PATH"));
    // Started as a desktop session starts programs: a soft limit of 1,024 open files.
    struct rlimit session = own;
    session.rlim_cur = 1024;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &session), 0);
    const auto putBack = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &own); });
    auto client = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(client->waitForStarted(30000));
    ::setrlimit(RLIMIT_NOFILE, &own);

    QTRY_VERIFY_WITH_TIMEOUT(recordedLines(recordPath).contains(QStringLiteral("programs started")), 60000);
    const auto reported = [&] {
        QStringList lines = recordedLines(limitsPath);
        lines.sort();
        return lines;
    };
    QTRY_COMPARE_WITH_TIMEOUT(reported().size(), 3, 30000);
    QCOMPARE(reported(), (QStringList{QStringLiteral("desktop 1024"), QStringLiteral("launcher 1024"),
                                      QStringLiteral("shell 1024")}));
    // The client itself keeps its raised limit.
    QCOMPARE(openFileLimits(client->processId()), qMakePair(quint64(own.rlim_max), quint64(own.rlim_max)));

    client->terminate();
    QVERIFY(client->waitForFinished(30000));
    QCOMPARE(client->exitCode(), 0);
}

// Started at a soft limit of 1,024 and holding 1,100 descriptors after the raise, the process
// still starts every program, each at 1,024, and other threads' opens meanwhile all succeed.
void StartedProgramsTest::startsWhileHoldingPastTheStartLimit()
{
    constexpr int kStartLimit = 1024;
    constexpr int kHeld = 1100;
    constexpr int kStarts = 50;
    struct rlimit own {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < rlim_t(kHeld) + 200)
        QSKIP("the hard limit leaves no room to hold past the start limit");
    TestEnvironment env;
    const QString program = env.makeDir(QStringLiteral("bin")) + QStringLiteral("/reporter");
    QVERIFY(writeReporter(program, QStringLiteral("$1")));
    const QString limitsPath = env.root() + QStringLiteral("/limits.txt");
    qputenv("TORVALINE_TEST_LIMITS", QFile::encodeName(limitsPath));

    struct rlimit session = own;
    session.rlim_cur = kStartLimit;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &session), 0);
    const auto putBack = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &own); });
    raiseOpenFileLimit();
    std::vector<int> held;
    const auto closeHeld = qScopeGuard([&] {
        for (int fd : held)
            ::close(fd);
    });
    while (QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size() < kHeld) {
        const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        held.push_back(fd);
    }

    std::atomic<bool> starting{true};
    std::atomic<int> failedOpens{0};
    std::thread opener([&] {
        while (starting) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                ++failedOpens;
            else
                ::close(fd);
        }
    });
    int started = 0;
    LinuxProcessLauncher launcher;
    for (int i = 0; i < kStarts; ++i)
        started += launcher.startDetached(program, {QString::number(i)}, QString()) ? 1 : 0;
    starting = false;
    opener.join();
    QCOMPARE(started, kStarts);
    QCOMPARE(failedOpens.load(), 0);

    QTRY_COMPARE_WITH_TIMEOUT(recordedLines(limitsPath).size(), kStarts, 30000);
    QStringList expected;
    for (int i = 0; i < kStarts; ++i)
        expected << QStringLiteral("%1 %2").arg(i).arg(kStartLimit);
    QStringList reported = recordedLines(limitsPath);
    std::sort(reported.begin(), reported.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(reported, expected);
    struct rlimit now {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &now), 0);
    QCOMPARE(quint64(now.rlim_cur), quint64(own.rlim_max));
}

TORVALINE_TEST_GUILESS_MAIN(StartedProgramsTest)
#include "tst_startedprograms.moc"
