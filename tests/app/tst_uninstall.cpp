// Uninstall: the confirmation, the removed entries and data folder, and which running
// processes are ended. Run as root, the test runs itself again under a throwaway user id, so
// that process ownership means what it means on a desktop.

#include "Autostart.h"
#include "DownloadApplication.h"
#include "KeyProtector_linux.h"
#include "PathUtils.h"
#include "ScriptedPrompter.h"
#include "TestEnvironment.h"
#include "Uninstall.h"
#include "UninstallEntry.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QProcess>
#include <QStandardPaths>
#include <QtTest>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kAsUserVariable[] = "TORVALINE_TEST_AS_USER";
// The stand-in client's copy that the throwaway user can reach.
const char kCrashChildVariable[] = "TORVALINE_TEST_CRASHCHILD";
const uid_t kThrowawayUid = 64123;
const char kProgramFolder[] = "Torvaline-1.0.1655-linux";

bool runsAsRoot()
{
    return ::geteuid() == 0;
}

QString crashChildPath()
{
    const QString copy = qEnvironmentVariable(kCrashChildVariable);
    return copy.isEmpty() ? QStringLiteral(CRASHCHILD_PATH) : copy;
}

// Whether the process exists and has not ended (an ended child stays a zombie until reaped).
bool isAlive(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    const int close = text.lastIndexOf(')');
    const char state = close >= 0 && close + 2 < text.size() ? text.at(close + 2) : 'X';
    return state != 'Z' && state != 'X';
}

// Every file under the folder (links and hidden ones included), as paths relative to it, sorted.
QStringList filesUnder(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

void writeFile(const QString &path)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("x\n");
}

} // namespace

class TestUninstall : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void confirmedRemovesEverything();
    void declinedChangesNothing_data();
    void declinedChangesNothing();
    void clientIgnoringTerminateIsKilled();
    void ownClientCheck();
    void otherUsersProcessIsNotOurs();
    void lockFilesGivePids();
    void removableDataFolder_data();
    void removableDataFolder();

private:
    struct Installed
    {
        QString programFolder;
        QString executable;
    };
    Installed install();
    // Starts program with the arguments and writes a lock file naming its pid.
    QProcess *startWithLock(const QString &program, const QStringList &arguments, const QString &lockName);
    void writeLock(const QString &lockName, qint64 pid);
    void requireOtherUser();

    std::unique_ptr<TestEnvironment> m_env;
    QList<QProcess *> m_processes;
};

void TestUninstall::init()
{
    m_env.reset(new TestEnvironment);
}

void TestUninstall::cleanup()
{
    for (QProcess *p : std::as_const(m_processes)) {
        p->kill();
        p->waitForFinished(10000);
        delete p;
    }
    m_processes.clear();
    m_env.reset();
}

void TestUninstall::requireOtherUser()
{
    if (runsAsRoot())
        QSKIP("runs as root and could not run itself as another user (setpriv missing or failed)");
}

TestUninstall::Installed TestUninstall::install()
{
    Installed installed;
    const QString data = QDir::fromNativeSeparators(getDataDirectory());
    installed.programFolder = data + QLatin1Char('/') + QLatin1String(kProgramFolder);
    QDir().mkpath(installed.programFolder);
    // The dummy client: a program that waits, under the client's name.
    installed.executable = installed.programFolder + QStringLiteral("/Torvaline");
    QFile::copy(crashChildPath(), installed.executable);
    QFile::setPermissions(installed.executable, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    for (const char *name : {"settings.db", "cache.db", "application.log"}) {
        QFile file(data + QLatin1Char('/') + QLatin1String(name));
        file.open(QIODevice::WriteOnly);
        file.write("x");
    }
    DownloadApplication::addAutostart(installed.executable);
    DownloadApplication::createShortcuts(installed.executable);
    return installed;
}

void TestUninstall::writeLock(const QString &lockName, qint64 pid)
{
    QFile lock(Uninstall::lockFolder() + QLatin1Char('/') + lockName);
    QVERIFY(lock.open(QIODevice::WriteOnly));
    lock.write(QByteArray::number(pid) + "\nTorvaline\n" + QSysInfo::machineHostName().toUtf8() + "\n");
}

QProcess *TestUninstall::startWithLock(const QString &program, const QStringList &arguments,
                                       const QString &lockName)
{
    auto *process = new QProcess;
    m_processes.append(process);
    process->start(program, arguments);
    if (!process->waitForStarted(30000))
        return process;
    if (!lockName.isEmpty())
        writeLock(lockName, process->processId());
    return process;
}

void TestUninstall::confirmedRemovesEverything()
{
    requireOtherUser();
    const Installed installed = install();
    const QString data = QDir::fromNativeSeparators(getDataDirectory());
    QVERIFY(QFile::exists(Autostart::entryPath()));
    QVERIFY(QDir(DownloadApplication::startMenuFolder()).exists());
    QVERIFY(!UninstallEntry::displayName().isEmpty());

    const QString lockPrefix = QStringLiteral("Torvaline-%1-").arg(::getuid());
    // A client that turned off its core dumps, like the real one.
    QProcess *client = startWithLock(installed.executable, {m_env->root(), QStringLiteral("idle")},
                                     lockPrefix + QStringLiteral("0a1b.lock"));
    QVERIFY(client->waitForReadyRead(30000));
    QCOMPARE(client->readLine(), QByteArray("dumpable 0 core 0 0\n"));
    // Another program under the client's name outside the program folders, and one of another
    // name, both named by (stale) lock files: neither is ended.
    const QString elsewhere = m_env->makeDir(QStringLiteral("elsewhere")) + QStringLiteral("/Torvaline");
    QVERIFY(QFile::copy(crashChildPath(), elsewhere));
    QProcess *namesake = startWithLock(elsewhere, {m_env->root(), QStringLiteral("idle")},
                                       lockPrefix + QStringLiteral("2c3d.lock"));
    QProcess *other = startWithLock(QStringLiteral("/bin/sleep"), {QStringLiteral("600")},
                                    lockPrefix + QStringLiteral("4e5f.lock"));
    QVERIFY(namesake->waitForReadyRead(30000));
    QCOMPARE(other->state(), QProcess::Running);

    // What the client keeps in the config folder: the data key's wrapping key (its file form)
    // and Qt's settings, which its folder dialog writes when it closes.
    LinuxKeyProtector keys(LinuxKeyProtector::defaultOptions());
    QByteArray wrapped;
    QVERIFY(keys.protect(QByteArray(32, 'k'), &wrapped));
    QVERIFY(QFile::exists(keys.fallbackKeyPath()));
    Uninstall::keepQtSettingsInProgramFolder();
    {
        QFileDialog dialog;
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setDirectory(m_env->home());
    }
    // The user's own files beside them, and Qt's settings file that every Qt program shares.
    const QStringList usersOwn = {QStringLiteral(".config/QtProject.conf"),
                                  QStringLiteral(".config/other/app.conf"),
                                  QStringLiteral(".local/share/other/notes.txt")};
    for (const QString &file : usersOwn)
        writeFile(m_env->home() + QLatin1Char('/') + file);
    const QStringList before = filesUnder(m_env->home());
    qInfo("home before: %s", qPrintable(before.join(QLatin1Char(' '))));
    for (const QString &ours : {QStringLiteral(".config/Torvaline/keys/wrapping-key"),
                                QStringLiteral(".config/Torvaline/QtProject.conf")})
        QVERIFY2(before.contains(ours), qPrintable(ours));

    ScriptedPrompter prompter;
    prompter.answer(QMessageBox::Yes);
    QVERIFY(confirmAndUninstall());

    const QStringList after = filesUnder(m_env->home());
    qInfo("home after: %s", qPrintable(after.join(QLatin1Char(' '))));
    QCOMPARE(after, usersOwn);
    QVERIFY(!QFileInfo::exists(Uninstall::programConfigFolder()));

    QCOMPARE(prompter.asked().size(), 1);
    const PromptRequest &asked = prompter.asked().first().request;
    QCOMPARE(asked.icon, QMessageBox::Warning);
    QCOMPARE(asked.title, QStringLiteral("Torvaline Uninstall Confirmation"));
    QCOMPARE(asked.text, QStringLiteral("Are You sure You want to UNINSTALL Torvaline Backup application,\n"
                                        "and delete all application settings ?"));
    QCOMPARE(asked.buttons, QMessageBox::Yes | QMessageBox::Cancel);
    QCOMPARE(asked.defaultButton, QMessageBox::Cancel);

    QVERIFY(!QFile::exists(Autostart::entryPath()));
    QVERIFY(!QFileInfo::exists(DownloadApplication::startMenuFolder()));
    QVERIFY(UninstallEntry::displayName().isEmpty());
    QVERIFY(!QFileInfo::exists(data));

    // The uninstall returns once the clients it signalled have ended.
    QVERIFY(!isAlive(client->processId()));
    QVERIFY(isAlive(namesake->processId()));
    QVERIFY(isAlive(other->processId()));
    QVERIFY(client->waitForFinished(30000));
    QCOMPARE(client->exitStatus(), QProcess::CrashExit);
}

void TestUninstall::declinedChangesNothing_data()
{
    QTest::addColumn<bool>("answerCancel");
    QTest::newRow("cancel") << true;
    QTest::newRow("escape or closed") << false;
}

void TestUninstall::declinedChangesNothing()
{
    QFETCH(bool, answerCancel);
    const Installed installed = install();
    const QString data = QDir::fromNativeSeparators(getDataDirectory());
    QProcess *client = startWithLock(installed.executable, {m_env->root(), QStringLiteral("idle")},
                                     QStringLiteral("Torvaline-%1-0a1b.lock").arg(::getuid()));
    QVERIFY(client->waitForReadyRead(30000));
    const QStringList before = QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    ScriptedPrompter prompter;
    if (answerCancel)
        prompter.answer(QMessageBox::Cancel);
    QVERIFY(!confirmAndUninstall());

    QCOMPARE(prompter.asked().size(), 1);
    QVERIFY(QFile::exists(Autostart::entryPath()));
    QVERIFY(QDir(DownloadApplication::startMenuFolder()).exists());
    QVERIFY(!UninstallEntry::displayName().isEmpty());
    QCOMPARE(QDir(data).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
    QVERIFY(isAlive(client->processId()));
}

void TestUninstall::clientIgnoringTerminateIsKilled()
{
    requireOtherUser();
    const Installed installed = install();
    const QString shell = installed.programFolder + QStringLiteral("/Torvaline");
    QFile::remove(shell);
    QVERIFY(QFile::copy(QStringLiteral("/bin/sh"), shell));
    QProcess *client = startWithLock(shell, {QStringLiteral("-c"),
                                             QStringLiteral("trap '' TERM; echo ready; while :; do sleep 1; done")},
                                     QString());
    QVERIFY(client->waitForReadyRead(30000));

    Uninstall::Waits waits;
    waits.terminateMs = 300;
    const QList<qint64> ended = Uninstall::endClients({client->processId()}, QStringLiteral("Torvaline"),
                                                      {installed.programFolder}, waits);
    QCOMPARE(ended, QList<qint64>({client->processId()}));
    QVERIFY(!isAlive(client->processId()));
    QVERIFY(client->waitForFinished(30000));
    QCOMPARE(client->exitStatus(), QProcess::CrashExit);
}

void TestUninstall::ownClientCheck()
{
    const Installed installed = install();
    QProcess *client = startWithLock(installed.executable, {m_env->root(), QStringLiteral("idle")}, QString());
    QVERIFY(client->waitForReadyRead(30000));
    const QString data = QDir::fromNativeSeparators(getDataDirectory());

    QVERIFY(Uninstall::isOwnClient(client->processId(), QStringLiteral("Torvaline"), {data}));
    QVERIFY(!Uninstall::isOwnClient(client->processId(), QStringLiteral("Torvaline"), {m_env->home() + "/other"}));
    QVERIFY(!Uninstall::isOwnClient(client->processId(), QStringLiteral("TorvalineUpdater"), {data}));
    QVERIFY(!Uninstall::isOwnClient(::getpid(), QCoreApplication::applicationName(),
                                    {QCoreApplication::applicationDirPath()}));
}

void TestUninstall::otherUsersProcessIsNotOurs()
{
    requireOtherUser();
    // A process of root's with a program path, such as the one that started this test.
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok || pid <= 1)
            continue;
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!status.open(QIODevice::ReadOnly) || !cmdline.open(QIODevice::ReadOnly)
            || !status.readAll().contains("\nUid:\t0\t0\t"))
            continue;
        const QString program = QFile::decodeName(cmdline.readAll().split('\0').value(0));
        if (!QDir::isAbsolutePath(program))
            continue;
        QVERIFY2(!Uninstall::isOwnClient(pid, QFileInfo(program).fileName(), {QFileInfo(program).path()}),
                 qPrintable(program));
        return;
    }
    QSKIP("no process of another user with a program path is visible");
}

void TestUninstall::lockFilesGivePids()
{
    const QString folder = Uninstall::lockFolder();
    QVERIFY(!folder.isEmpty());
    const QString prefix = QStringLiteral("Torvaline-%1-").arg(::getuid());
    writeLock(prefix + QStringLiteral("a.lock"), 4242);
    writeLock(prefix + QStringLiteral("b.lock"), 4242);
    writeLock(prefix + QStringLiteral("c.lock"), ::getpid());
    writeLock(QStringLiteral("Torvaline-%1-d.lock").arg(::getuid() + 1), 5151);
    writeLock(prefix + QStringLiteral("e.lck"), 6161);
    writeLock(QStringLiteral("Other-%1-f.lock").arg(::getuid()), 7171);
    QFile garbage(folder + QLatin1Char('/') + prefix + QStringLiteral("g.lock"));
    QVERIFY(garbage.open(QIODevice::WriteOnly));
    garbage.write("not a pid\n");
    garbage.close();
    writeLock(prefix + QStringLiteral("h.lock"), 1);
    writeLock(prefix + QStringLiteral("i.lock"), 8181);

    QList<qint64> pids = Uninstall::lockedPids(folder);
    std::sort(pids.begin(), pids.end());
    QCOMPARE(pids, QList<qint64>({4242, 8181}));
}

void TestUninstall::removableDataFolder_data()
{
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("removable");
    QTest::newRow("data location") << "data" << true;
    QTest::newRow("data location, other spelling") << "data/" << true;
    QTest::newRow("empty") << "" << false;
    QTest::newRow("home") << "home" << false;
    QTest::newRow("root") << "/" << false;
    QTest::newRow("another folder named Torvaline") << "other" << false;
    QTest::newRow("data location linked to the home folder") << "link" << false;
}

void TestUninstall::removableDataFolder()
{
    QFETCH(QString, which);
    QFETCH(bool, removable);
    const QString data = QDir::fromNativeSeparators(getDataDirectory());
    QString path = which;
    if (which == QLatin1String("data"))
        path = data;
    else if (which == QLatin1String("data/"))
        path = data + QStringLiteral("/./");
    else if (which == QLatin1String("home"))
        path = m_env->home();
    else if (which == QLatin1String("other"))
        path = m_env->makeDir(QStringLiteral("x/Torvaline"));
    else if (which == QLatin1String("link")) {
        QVERIFY(QDir(data).removeRecursively());
        QVERIFY(QFile::link(m_env->home(), data));
        path = data;
    }
    QCOMPARE(Uninstall::isRemovableDataFolder(path), removable);
}

// As root, runs this test again under a throwaway user id (no account needed: the test only
// uses its own temporary folders). That user may not reach the build folder (a checkout in
// root's home), so this program and the stand-in client are first copied into a folder
// everyone may enter; the copy runs, and the folder is removed when it has ended.
// Starts the copied program under the throwaway user and waits for it; -1 where it did not run.
int runCopyAs(const QByteArray &setpriv, const QByteArray &folder, char *argv[])
{
    const auto everyone = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                          | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    const QString shared = QFile::decodeName(folder);
    const QString program = shared + QStringLiteral("/tst_uninstall");
    const QString crashChild = shared + QStringLiteral("/crashchild");
    // The user's own runtime folder until its test environment sets one.
    const QByteArray runtime = folder + "/runtime";
    if (!QFile::setPermissions(shared, everyone) || !QFile::copy(QStringLiteral("/proc/self/exe"), program)
        || !QFile::setPermissions(program, everyone) || !QFile::copy(QStringLiteral(CRASHCHILD_PATH), crashChild)
        || !QFile::setPermissions(crashChild, everyone) || ::mkdir(runtime.constData(), 0700) != 0
        || ::chown(runtime.constData(), kThrowawayUid, kThrowawayUid) != 0)
        return -1;

    const QByteArray uid = QByteArray::number(kThrowawayUid);
    std::vector<QByteArray> args = {setpriv, "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--",
                                    QFile::encodeName(program)};
    for (int i = 1; argv[i]; ++i)
        args.emplace_back(argv[i]);
    std::vector<char *> raw;
    for (QByteArray &a : args)
        raw.push_back(a.data());
    raw.push_back(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::setenv("XDG_RUNTIME_DIR", runtime.constData(), 1);
        ::setenv(kAsUserVariable, "1", 1);
        ::setenv(kCrashChildVariable, QFile::encodeName(crashChild).constData(), 1);
        ::execv(setpriv.constData(), raw.data());
        ::_exit(127);
    }
    int wstatus = 0;
    if (child < 0 || ::waitpid(child, &wstatus, 0) != child)
        return -1;
    if (WIFSIGNALED(wstatus))
        return 128 + WTERMSIG(wstatus);
    // 127: setpriv or the copy could not be started.
    return WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 127 ? WEXITSTATUS(wstatus) : -1;
}

// As root, runs this test again under a throwaway user id (no account needed: the test only
// uses its own temporary folders). That user may not reach the build folder (a checkout in
// root's home), so this program and the stand-in client are first copied into a folder
// everyone may enter, which is removed when the copy has ended.
int runAsThrowawayUser(char *argv[])
{
    const QByteArray setpriv = QFile::encodeName(QStandardPaths::findExecutable(QStringLiteral("setpriv")));
    QByteArray folder = QFile::encodeName(QDir::tempPath()) + "/tst_uninstall-XXXXXX";
    if (setpriv.isEmpty() || !::mkdtemp(folder.data()))
        return -1;
    const int status = runCopyAs(setpriv, folder, argv);
    QDir(QFile::decodeName(folder)).removeRecursively();
    return status;
}

int main(int argc, char *argv[])
{
    if (runsAsRoot() && qEnvironmentVariableIsEmpty(kAsUserVariable)) {
        const int status = runAsThrowawayUser(argv);
        if (status >= 0)
            return status;
        // Could not switch: the ownership tests skip.
    }
    TestEnvironment::prepareProcess();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    TestUninstall tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "tst_uninstall.moc"
