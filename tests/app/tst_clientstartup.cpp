// The client program started as a child process in private folders: start line, options, single
// instance, storage failure, signals. Test thread.
#include "AppTestSupport.h"
#include "DevServerFixture.h"
#include "PathUtils.h"
#include "SingleInstance.h"
#include "SqliteLocalStorage.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QScopeGuard>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <csignal>
#include <sys/resource.h>

namespace {

// Compared as a whole log entry, double space and trailing space included. The version is part of
// the text, so this constant has to follow the client's own version.
const QString kStartLine = QStringLiteral("Starting  TorvalineClient 1.0.1655 linux ");

} // namespace

class ClientStartupTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void logsTheStartLineAndRunsTheEngine();
    void startsWithTheHardDescriptorLimit();
    void secondStartReachesTheRunningClient();
    void logoffOption_data();
    void logoffOption();
    void logoffGivenToSecondStartChangesNothing();
    void storageFailureEndsWithOne();
    void uninstallAnswers_data();
    void uninstallAnswers();
    void uninstallWinsOverLogoff();
    void killedClientDoesNotBlockTheNextStart();
    void storedComputerNameIsKept();
    void terminatedWithAWindowOpen_data();
    void terminatedWithAWindowOpen();
    void terminatedWhileTheWorkerDoesNotEnd();
    void terminatedDuringARestore_data();
    void terminatedDuringARestore();
    void terminatedWithAWindowKeptForAWait_data();
    void terminatedWithAWindowKeptForAWait();

private:
    QString logPath() const { return env->dataDirectory() + QStringLiteral("/application.log"); }
    std::unique_ptr<QProcess> startClient(const QStringList &arguments = {});
    std::unique_ptr<QProcess> startStandIn(const QStringList &arguments, const QByteArray &answer);
    // Until the running client answers on its socket: its event loop runs.
    bool waitUntilAnswering();
    void storeSession(const QString &sessionId, const QByteArray &key, const QString &computer = QString());
    QPair<QString, QByteArray> storedSession();
    QString storedComputerName();
    bool terminate(QProcess *client);
    QString recordPath() const { return env->root() + QStringLiteral("/record.txt"); }
    QStringList recorded() const;
    // SIGTERM to the stand-in: it must end within 10 s with 0, its log closed after the
    // worker's last line.
    void terminateInOrder(QProcess *child);

    // Declared ahead of the server so that it is also destroyed after it, the order cleanup()
    // follows.
    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
};

// Runs before each test and each data row, so no stored session, log or record carries over. The
// service configuration is written last because it is made from both the environment and the
// running server.
void ClientStartupTest::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    writeServiceConfig(*env, *server);
}

// Takes down the server first and the environment after it, the reverse of init().
void ClientStartupTest::cleanup()
{
    server.reset();
    env.reset();
}

// The caller owns the process. If a test returns early on a failed check, destroying the QProcess
// kills a client that still runs. A start that fails is not reported here; it shows in the
// caller's next wait.
std::unique_ptr<QProcess> ClientStartupTest::startClient(const QStringList &arguments)
{
    auto client = startChild(QStringLiteral(TORVALINE_PATH), arguments);
    client->waitForStarted(30000);
    return client;
}

// The child gets "client" as its first argument and the given arguments after it. The answer
// stands for the user's reply to a question, and the record path is where recorded() later reads
// what was shown or asked.
std::unique_ptr<QProcess> ClientStartupTest::startStandIn(const QStringList &arguments, const QByteArray &answer)
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_ANSWERS"), QString::fromLatin1(answer));
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto child = startChild(QStringLiteral(APPCHILD_PATH), QStringList{QStringLiteral("client")} + arguments, extra);
    child->waitForStarted(30000);
    return child;
}

bool ClientStartupTest::waitUntilAnswering()
{
    // The probe is built from the same program path as the client under test, which is what makes
    // it address that client.
    SingleInstance probe(QStringLiteral(TORVALINE_PATH));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired()) {
        if (probe.sendMessage(QStringLiteral("DUPLICATE"), 5000))
            return true;
        // qWait keeps this process's events running between attempts. The 60 s deadline is looked
        // at only before an attempt, so one begun just ahead of it may still end a little later
        // and count.
        QTest::qWait(50);
    }
    return false;
}

// Called before the client starts; the storage object goes out of scope on return, so the client
// opens the database by itself. An empty computer name means that none is stored. A failed QVERIFY
// leaves only this helper, not the calling test, though the test is still marked as failed.
void ClientStartupTest::storeSession(const QString &sessionId, const QByteArray &key, const QString &computer)
{
    QVERIFY(QDir().mkpath(env->dataDirectory()));
    SqliteLocalStorage storage;
    QVERIFY(storage.init(env->dataDirectory()));
    QVERIFY(storage.storeSessionId(sessionId));
    QVERIFY(storage.storeDataKey(key));
    if (!computer.isEmpty())
        QVERIFY(storage.storeComputerName(computer));
}

// Gives the session id and the data key, in that order. Two empty values are what a logged-off
// client leaves.
QPair<QString, QByteArray> ClientStartupTest::storedSession()
{
    SqliteLocalStorage storage;
    if (!storage.init(env->dataDirectory()))
        return {};
    return {storage.getSessionId(), storage.getDataKey()};
}

QString ClientStartupTest::storedComputerName()
{
    SqliteLocalStorage storage;
    if (!storage.init(env->dataDirectory()))
        return QString();
    return storage.getComputerName();
}

// The client must still be running: processId() is 0 for an ended process, and kill() with 0 would
// signal the test's own process group. The result is a bool so that the caller's QVERIFY stops the
// test itself, while the warning tells which of the three conditions failed: the end in time, a
// normal exit or code 0.
bool ClientStartupTest::terminate(QProcess *client)
{
    ::kill(pid_t(client->processId()), SIGTERM);
    const bool finished = client->waitForFinished(60000);
    if (!finished || client->exitStatus() != QProcess::NormalExit || client->exitCode() != 0) {
        qWarning() << "client did not end in order:" << finished << client->exitStatus() << client->exitCode();
        return false;
    }
    return true;
}

// Reads the file afresh on each call and gives an empty list while it does not exist, so tests can
// poll it before the child has written anything. Empty parts are skipped: "a\nb\n" gives two
// entries, and last() is "b" and not the empty text after the final newline.
QStringList ClientStartupTest::recorded() const
{
    QFile file(recordPath());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void ClientStartupTest::logsTheStartLineAndRunsTheEngine()
{
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey, QStringLiteral("test-pc"));
    auto client = startClient();
    // A status request can come only from a running engine, so it serves as the sign that start-up
    // went all the way through.
    QVERIFY(server->waitForRequests(1, QStringLiteral("status"), 60000));
    const QStringList lines = logTexts(logPath());
    QVERIFY(!lines.isEmpty());
    QCOMPARE(lines.first(), kStartLine);
    // SIGTERM ends the loop like "Exit": the engine's worker is stopped and the process ends with 0.
    QVERIFY(terminate(client.get()));
    QVERIFY(!QFile::exists(SingleInstance::lockFilePath(QStringLiteral(TORVALINE_PATH))));
    // Nothing of the session reaches the log.
    const QString log = logTexts(logPath()).join(QLatin1Char('\n'));
    // The log was joined into one text because contains() on the list would match only whole
    // entries and overlook an id in the middle of a line.
    QVERIFY(!log.contains(account.sessionId));
    // The key is binary, so it is looked for in its Base64 form.
    QVERIFY(!log.contains(QString::fromLatin1(account.dataKey.toBase64())));
}

void ClientStartupTest::startsWithTheHardDescriptorLimit()
{
    // Started as a desktop session starts programs: a soft limit of 1,024 open files.
    struct rlimit own {};
    QCOMPARE(::getrlimit(RLIMIT_NOFILE, &own), 0);
    // With a hard limit of 1,024 or less, the soft limit set below would equal it or exceed it,
    // and setrlimit refuses a soft limit above the hard one.
    if (own.rlim_max <= 1024)
        QSKIP("the hard limit leaves nothing to raise");
    // Only the soft limit is lowered. An unprivileged process cannot raise its hard limit again,
    // so changing that one would last for the rest of the test program.
    struct rlimit session = own;
    session.rlim_cur = 1024;
    QCOMPARE(::setrlimit(RLIMIT_NOFILE, &session), 0);
    // Covers the early returns of failed checks. On the normal path the limit is put back right
    // after the child has started, since the child has inherited the low one by then; the guard
    // then just sets the same values again.
    const auto putBack = qScopeGuard([&] { ::setrlimit(RLIMIT_NOFILE, &own); });
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey, QStringLiteral("test-pc"));
    auto client = startClient();
    ::setrlimit(RLIMIT_NOFILE, &own);
    QVERIFY(server->waitForRequests(1, QStringLiteral("status"), 60000));

    // Both limits must equal the hard one. With a hard limit of 524,288, the client starts with
    // 1,024 and 524,288 and must have 524,288 twice by the time it asks for its status.
    QCOMPARE(openFileLimits(client->processId()), qMakePair(quint64(own.rlim_max), quint64(own.rlim_max)));
    QVERIFY(terminate(client.get()));
}

void ClientStartupTest::secondStartReachesTheRunningClient()
{
    auto first = startClient();
    QVERIFY(waitUntilAnswering());
    // The first client answers a message on its socket once it runs its loop.
    QVERIFY(waitUntilAnswering());

    // Started without options and on the same data folder, so the first client's presence is the
    // one reason for it to end by itself.
    auto second = startClient();
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(first->state(), QProcess::Running);
    // Both processes write to the same log, and the second one logs its start line before it gives
    // way, hence two.
    QCOMPARE(logTexts(logPath()).count(kStartLine), 2);
    QVERIFY(terminate(first.get()));
}

// The option is matched exactly: upper case, a slash or a double dash in place of "-logoff" must
// leave the session alone.
void ClientStartupTest::logoffOption_data()
{
    QTest::addColumn<QString>("option");
    QTest::addColumn<bool>("loggedOff");
    QTest::newRow("-logoff") << "-logoff" << true;
    QTest::newRow("-LOGOFF") << "-LOGOFF" << false;
    QTest::newRow("/logoff") << "/logoff" << false;
    QTest::newRow("--logoff") << "--logoff" << false;
}

void ClientStartupTest::logoffOption()
{
    QFETCH(QString, option);
    QFETCH(bool, loggedOff);
    // A session the server knows: the engine's status check does not log it out.
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey);
    auto client = startClient({option});
    // The client is ended only once its event loop runs. Ended sooner, a session could be found
    // kept merely because start-up had not yet come to the option.
    QVERIFY(waitUntilAnswering());
    QVERIFY(terminate(client.get()));
    const QPair<QString, QByteArray> session = storedSession();
    if (loggedOff) {
        // A logoff has to remove the id and the key together; the other rows must find both
        // unchanged.
        QVERIFY(session.first.isEmpty());
        QVERIFY(session.second.isEmpty());
    } else {
        QCOMPARE(session.first, account.sessionId);
        QCOMPARE(session.second, account.dataKey);
    }
}

// The option belongs to the process that received it and is not passed on to the running client.
// The session is compared after the first client has ended, so a late change by that one would
// show too.
void ClientStartupTest::logoffGivenToSecondStartChangesNothing()
{
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey);
    auto first = startClient();
    QVERIFY(waitUntilAnswering());
    auto second = startClient({QStringLiteral("-logoff")});
    QVERIFY(second->waitForFinished(60000));
    QCOMPARE(second->exitCode(), 0);
    QVERIFY(terminate(first.get()));
    QCOMPARE(storedSession(), qMakePair(account.sessionId, account.dataKey));
}

void ClientStartupTest::storageFailureEndsWithOne()
{
    // The settings database's place is taken by a folder: the storage cannot open it.
    QVERIFY(QDir().mkpath(env->dataDirectory() + QStringLiteral("/.config")));
    // Made open to others, the folder is narrowed as the first line opens the log.
    QVERIFY(QFile::setPermissions(env->dataDirectory(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                            | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                            | QFileDevice::ExeOther));
    auto child = startStandIn({}, QByteArray());
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 1);
    const QStringList lines = logTexts(logPath());
    // Three entries are certain: the narrowed folder, the start line and the failure. Others may
    // stand between the second and the last, so only the two ends are compared.
    QVERIFY(lines.size() >= 3);
    QCOMPARE(lines.first(), QStringLiteral("Data folder was open to other users, now owner only:  \"")
                                + env->dataDirectory() + QStringLiteral("\" "));
    QCOMPARE(lines.at(1), kStartLine);
    QCOMPARE(lines.last(), QStringLiteral("CRITICAL: Could not initialize local storage "));
    // Comparing the whole list also shows that the error was reported once and nothing else was
    // recorded.
    QCOMPARE(recorded(), QStringList{QStringLiteral("error report")});
}

// Neither a pressed Cancel nor a box left without a choice may count as consent to uninstall.
void ClientStartupTest::uninstallAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("Cancel") << QByteArray("cancel");
    QTest::newRow("box closed or Escape") << QByteArray("none");
}

void ClientStartupTest::uninstallAnswers()
{
    QFETCH(QByteArray, answer);
    // No service override here, whose line the start-up would log.
    QFile::remove(env->configHome() + QStringLiteral("/Torvaline/service.conf"));
    storeSession(QStringLiteral("0123456789abcdef0123456789abcdef"), QByteArray(32, '\x01'));
    // The log is cleared after the session has been stored, so the check below sees only the
    // child's lines.
    QFile::remove(logPath());
    // Taken with the log already gone and with hidden files included, because the settings
    // database is one of them. Each of these files must still exist after the refused uninstall.
    const QStringList before = QDir(env->dataDirectory()).entryList(QDir::Files | QDir::Hidden);
    auto child = startStandIn({QStringLiteral("-uninstall")}, answer);
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitCode(), 0);
    QCOMPARE(recorded(), QStringList{QStringLiteral("Torvaline Uninstall Confirmation")});
    // The exact list shows that a refused uninstall logs nothing beyond the start line.
    QCOMPARE(logTexts(logPath()), QStringList{kStartLine});
    QCOMPARE(storedSession().first, QStringLiteral("0123456789abcdef0123456789abcdef"));
    for (const QString &name : before)
        QVERIFY2(QFile::exists(env->dataDirectory() + QLatin1Char('/') + name), qPrintable(name));
}

// With both options given, the logoff is not carried out even though the uninstall is then
// cancelled: the session stays stored. "-logoff" comes first on the command line, so its position
// does not decide.
void ClientStartupTest::uninstallWinsOverLogoff()
{
    QFile::remove(env->configHome() + QStringLiteral("/Torvaline/service.conf"));
    storeSession(QStringLiteral("0123456789abcdef0123456789abcdef"), QByteArray(32, '\x02'));
    QFile::remove(logPath());
    auto child = startStandIn({QStringLiteral("-logoff"), QStringLiteral("-uninstall")}, "cancel");
    QVERIFY(child->waitForFinished(60000));
    QCOMPARE(child->exitCode(), 0);
    QCOMPARE(logTexts(logPath()), QStringList{kStartLine});
    QCOMPARE(storedSession().first, QStringLiteral("0123456789abcdef0123456789abcdef"));
}

void ClientStartupTest::killedClientDoesNotBlockTheNextStart()
{
    auto first = startClient();
    QVERIFY(waitUntilAnswering());
    // kill() sends SIGKILL, which a process cannot handle, so the client has no chance to remove
    // its lock file. The check for the file below makes sure that the next start really meets a
    // stale lock.
    first->kill();
    QVERIFY(first->waitForFinished(30000));
    QVERIFY(QFile::exists(SingleInstance::lockFilePath(QStringLiteral(TORVALINE_PATH))));

    auto next = startClient();
    QVERIFY(waitUntilAnswering());
    // A start that took the stale lock for a running client would have ended by itself, as a
    // second start does.
    QCOMPARE(next->state(), QProcess::Running);
    QVERIFY(terminate(next.get()));
}

void ClientStartupTest::storedComputerNameIsKept()
{
    // The empty id and key leave the client logged off; only the name matters here.
    storeSession(QString(), QByteArray(), QStringLiteral("kept-name"));
    auto client = startClient();
    QVERIFY(waitUntilAnswering());
    QVERIFY(terminate(client.get()));
    QCOMPARE(storedComputerName(), QStringLiteral("kept-name"));

    // Without the data folder there is no stored name, so the next start has to take the machine's
    // host name and store it.
    QDir(env->dataDirectory()).removeRecursively();
    client = startClient();
    QVERIFY(waitUntilAnswering());
    QVERIFY(terminate(client.get()));
    QCOMPARE(storedComputerName(), QSysInfo::machineHostName());
}

void ClientStartupTest::terminatedWithAWindowOpen_data()
{
    QTest::addColumn<QByteArray>("open");
    QTest::addColumn<bool>("signedIn");
    QTest::addColumn<QString>("shown");
    QTest::newRow("update prompt") << QByteArray("update") << true << "shown UpdateDialog";
    QTest::newRow("folder page with an unsaved row") << QByteArray("folders") << true << "shown MainWindow";
    QTest::newRow("restore window") << QByteArray("restore") << true << "shown RestoreDialog";
    QTest::newRow("login window") << QByteArray("login") << false << "shown LoginDialog";
}

void ClientStartupTest::terminatedWithAWindowOpen()
{
    QFETCH(QByteArray, open);
    QFETCH(bool, signedIn);
    QFETCH(QString, shown);
    if (signedIn) {
        const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
        storeSession(account.sessionId, account.dataKey);
    }
    // The folder page of a first login offers the Desktop folder.
    QVERIFY(QDir().mkpath(env->home() + QStringLiteral("/Desktop")));
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QString::fromLatin1(open));
    // Any question would be answered Yes: the page would save its row.
    extra.insert(QStringLiteral("TORVALINE_TEST_ANSWERS"), QStringLiteral("yes"));
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));
    // SIGTERM may be sent only after this line is recorded; otherwise the client could end before
    // the window opens and the row would test nothing.
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(shown), 60000);

    terminateInOrder(child.get());
    // A failed check inside terminateInOrder() returns only from that helper, so the test has to
    // stop here by itself.
    if (QTest::currentTestFailed())
        return;
    // No question was asked and the unsaved row was dropped.
    for (const QString &line : recorded())
        QVERIFY2(line.startsWith(QLatin1String("shown ")) || line == QLatin1String("engine started")
                     || line.startsWith(QLatin1String("login window ")) || line.startsWith(QLatin1String("log ")),
                 qPrintable(line));
    SqliteLocalStorage storage;
    QVERIFY(storage.init(env->dataDirectory()));
    QVERIFY(storage.getDirectories().isEmpty());
}

// The client must not wait forever for its engine: with a worker that does not end, it still exits
// with 0 within 10 s and logs that it left the engine behind. terminateInOrder() does not fit
// here, as it expects the worker's own last line in the log.
void ClientStartupTest::terminatedWhileTheWorkerDoesNotEnd()
{
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_STUCK_WORKER"), QStringLiteral("1"));
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("engine started")), 60000);

    ::kill(pid_t(child->processId()), SIGTERM);
    QVERIFY2(child->waitForFinished(10000), "the client still runs 10 s after SIGTERM");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    QVERIFY(logTexts(logPath()).contains(
        QStringLiteral("CRITICAL: The backup engine did not end in time; the client ends without it. ")));
}

// The child must be running, for the same reason as in terminate(). The outcome is not returned,
// so callers ask QTest::currentTestFailed() afterwards.
void ClientStartupTest::terminateInOrder(QProcess *child)
{
    ::kill(pid_t(child->processId()), SIGTERM);
    QVERIFY2(child->waitForFinished(10000), "the client still runs 10 s after SIGTERM");
    QCOMPARE(child->exitStatus(), QProcess::NormalExit);
    QCOMPARE(child->exitCode(), 0);
    // Both checks look at the very last entry: a line logged after the worker's end, or anything
    // recorded after the log was closed, would take its place and fail.
    QCOMPARE(recorded().last(), QStringLiteral("log closed"));
    QCOMPARE(logTexts(logPath()).last(), QStringLiteral("engine worker ended "));
}

// Each row names the request that is held up, which decides both the fault set on the server and
// how far the restore gets before SIGTERM.
void ClientStartupTest::terminatedDuringARestore_data()
{
    QTest::addColumn<QString>("held");
    QTest::newRow("body arriving, then the server stops answering") << "read/file";
    QTest::newRow("waiting for the hash list of a server that never answers") << "read/hashlist";
}

// The stored file has 70,000 bytes in blocks of 65,536 and 4,464. SIGTERM arrives while the
// restore waits on the server, and the client must neither hang on that wait nor leave a partial
// file behind.
void ClientStartupTest::terminatedDuringARestore()
{
    QFETCH(QString, held);
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey, account.computer);
    // Two blocks: the body is never whole before the end.
    QVERIFY(server->storeVersion(account.email, account.computer, toServerPath(env->home() + QStringLiteral("/docs/a.bin")),
                                 70000, {{QStringLiteral("aa"), QByteArray(65536, 'x')},
                                         {QStringLiteral("bb"), QByteArray(4464, 'y')}}));
    // Part of the first block, then nothing more on the open connection.
    server->setFault(held, held == QLatin1String("read/file") ? Fault::stallBody(30000) : Fault::hangForever());
    const QString restored = env->makeDir(QStringLiteral("restored"));

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("restore"));
    extra.insert(QStringLiteral("TORVALINE_TEST_RESTORE_TO"), restored);
    extra.insert(QStringLiteral("TORVALINE_TEST_ANSWERS"), QStringLiteral("yes"));
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("restore started")), 60000);
    // The restore having started is not enough: the held request must have reached the server, so
    // that the signal meets the client in exactly that wait.
    QVERIFY(server->waitForRequests(1, held, 60000));
    // Only this row gets any part of a body. With the hash list held up, waiting for one would run
    // into the timeout.
    if (held == QLatin1String("read/file"))
        QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("body arriving")), 60000);
    // Whatever the client asks from now on is taken and never answered.
    server->stopAnswering(true);

    // Hidden and system files are listed too, so a temporary file is found whatever its name. A
    // file that others can read adds a second entry: one private file gives a size of 1, one
    // readable file gives 2 and fails the check below with its path in the message.
    const auto filesBelow = [&restored] {
        QStringList found;
        QDirIterator it(restored, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            found << path;
            // The temporary file is the user's alone.
            if (QFileInfo(path).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther))
                found << QStringLiteral("readable by others: ") + path;
        }
        return found;
    };
    // The temporary file is made before the hash list is asked for.
    const QStringList during = filesBelow();
    QVERIFY2(during.size() == 1, qPrintable(during.join(QStringLiteral(", "))));

    terminateInOrder(child.get());
    if (QTest::currentTestFailed())
        return;
    // After the end the folder must be empty: the temporary file is removed and no incomplete file
    // takes the restored one's place.
    QCOMPARE(filesBelow(), QStringList());
}

// The first column is the window asked for during the wait, the second the record line that must
// not appear. The advertisement and the message use the same dialog, so they share one line.
void ClientStartupTest::terminatedWithAWindowKeptForAWait_data()
{
    QTest::addColumn<QString>("ask");
    QTest::addColumn<QString>("window");
    QTest::newRow("advertisement") << "advert" << "shown MessageDialog";
    QTest::newRow("update prompt") << "update" << "shown UpdateDialog";
    QTest::newRow("message") << "message" << "shown MessageDialog";
    QTest::newRow("login window") << "login" << "shown LoginDialog";
}

// A window asked for while the restore window's listing waits on a server that never answers
// is kept for later; SIGTERM then ends the client in order, and the window never opens.
void ClientStartupTest::terminatedWithAWindowKeptForAWait()
{
    QFETCH(QString, ask);
    QFETCH(QString, window);
    const AccountSession account = server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("secret"));
    storeSession(account.sessionId, account.dataKey, account.computer);
    const QString file = env->home() + QStringLiteral("/docs/a.txt");
    QVERIFY(server->storeVersion(account.email, account.computer, toServerPath(file), 5,
                                 {{QStringLiteral("aa"), QByteArray(16, 'x')}}));
    // The listing request is never answered, which keeps the restore window waiting for as long as
    // the test runs.
    server->setFault(QStringLiteral("files"), Fault::hangForever());

    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("restore-folder"));
    // The folder to list is the part of the server path ahead of its first slash: "a/b/c" would
    // give "a".
    extra.insert(QStringLiteral("TORVALINE_TEST_FOLDER"), toServerPath(file).section(QLatin1Char('/'), 0, 0));
    extra.insert(QStringLiteral("TORVALINE_TEST_ASK"), ask);
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath());
    auto child = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client")}, extra);
    QVERIFY(child->waitForStarted(30000));
    // For "advert" this waits for "advert ask returned": asking for the window must come back at
    // once and not block until the listing ends.
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(ask + QStringLiteral(" ask returned")), 60000);
    QVERIFY(server->waitForRequests(1, QStringLiteral("files"), 60000));

    terminateInOrder(child.get());
    if (QTest::currentTestFailed())
        return;
    QVERIFY2(!recorded().contains(window), qPrintable(recorded().join(QLatin1Char('|'))));
    // The wait above proved at least one listing request; exactly one means that it was not
    // repeated while the client was ending.
    QCOMPARE(server->requestCount(QStringLiteral("files")), 1);
}

// The test class is declared in a .cpp file, so the moc output for its Q_OBJECT has to be included
// at the end.
TORVALINE_TEST_MAIN(ClientStartupTest)
#include "tst_clientstartup.moc"
