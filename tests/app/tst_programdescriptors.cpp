// The programs the client starts (through the program launcher, the shell's "open" and the
// desktop's browser) get none of the client's descriptors but the standard three: not those a
// running restore holds on its folders, nor any other the client holds open across an exec.
// The started program is a script that records its id and becomes a sleep, whose open
// descriptors the test reads. Test (GUI) thread.
#include "RestoreTestSupport.h"

#include "DesktopUrlOpener.h"
#include "ProcessLauncher.h"

#include <QDesktopServices>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>
#include <memory>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace EngineTest;
using namespace RestoreTest;

namespace {

enum class Route { Launcher, Shell, Desktop, DesktopItself };

// A descriptor of the process at pid: its number and what it leads to.
struct Descriptor
{
    int fd = -1;
    QString target;
};

QString linkTarget(const QString &path)
{
    QByteArray buffer(4096, '\0');
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), buffer.data(), size_t(buffer.size()));
    return length < 0 ? QString() : QFile::decodeName(buffer.left(length));
}

// The open descriptors of the process at pid.
QList<Descriptor> descriptorsOf(qint64 pid)
{
    const QString folder = QStringLiteral("/proc/%1/fd").arg(pid);
    QList<Descriptor> found;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot);
    for (const QString &name : names)
        found.append({name.toInt(), linkTarget(folder + QLatin1Char('/') + name)});
    std::sort(found.begin(), found.end(), [](const Descriptor &a, const Descriptor &b) { return a.fd < b.fd; });
    return found;
}

QString describe(const QList<Descriptor> &descriptors)
{
    QStringList parts;
    for (const Descriptor &d : descriptors)
        parts << QStringLiteral("%1 -> %2").arg(d.fd).arg(d.target);
    return parts.join(QStringLiteral("; "));
}

// A started program that writes its process id to idFile, then becomes a long sleep with the
// descriptors it was started with.
bool writeSleeper(const QString &path, const QString &idFile)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray id = QFile::encodeName(idFile);
    file.write("#!/bin/sh\necho $$ > \"" + id + ".part\"\n/bin/mv \"" + id + ".part\" \"" + id
               + "\"\nexec /bin/sleep 300\n");
    file.close();
    return file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// The sleeping program started on a route and the descriptors it holds, read once it sleeps.
class StartedSleeper
{
public:
    StartedSleeper(const TestEnvironment &env, const QString &name) : env(env), name(name) {}
    ~StartedSleeper()
    {
        if (pid > 0)
            ::kill(pid_t(pid), SIGTERM);
        if (!oldPath.isNull())
            qputenv("PATH", oldPath);
    }
    StartedSleeper(const StartedSleeper &) = delete;
    StartedSleeper &operator=(const StartedSleeper &) = delete;

    // Starts the program as the client starts the updater and its own restart (the launcher),
    // the shell's "open", or a page of the web site (the desktop's opener, first on the path).
    bool start(Route route)
    {
        const QString bin = env.makeDir(name);
        idFile = env.root() + QLatin1Char('/') + name + QStringLiteral(".pid");
        const QString program = bin + (route == Route::Desktop ? QStringLiteral("/xdg-open")
                                       : route == Route::DesktopItself ? QStringLiteral("/browser")
                                                                        : QStringLiteral("/sleeper"));
        if (!writeSleeper(program, idFile))
            return false;
        ProcessLauncher *launcher = ProcessLauncher::instance();
        switch (route) {
        case Route::Launcher:
            return launcher->startDetached(program, {QStringLiteral("launcher")}, QString());
        case Route::Shell:
            return launcher->shellExecute(QStringLiteral("open"), program, {QStringLiteral("shell")})
                   > ProcessLauncher::ShellErrorLimit;
        case Route::Desktop:
        case Route::DesktopItself: {
            oldPath = qgetenv("PATH");
            // With no opener of the desktop on the path, Qt starts the browser it finds itself.
            qputenv("PATH", QFile::encodeName(bin) + (route == Route::Desktop ? ':' + oldPath : QByteArray()));
            qputenv("BROWSER", "browser");
            const DesktopUrlOpener opener;
            return QDesktopServices::openUrl(QUrl(QStringLiteral("https://www.torvaline.test/")));
        }
        }
        return false;
    }

    // True once the started script has become the sleep and sleeps: the sleep's name comes with
    // its exec, before the loader has opened and closed the libraries, so the test waits for the
    // sleep's own system call (nanosleep or clock_nanosleep).
    bool sleeping()
    {
        if (pid <= 0) {
            QFile file(idFile);
            if (!file.open(QIODevice::ReadOnly))
                return false;
            pid = file.readAll().trimmed().toLongLong();
        }
        QFile command(QStringLiteral("/proc/%1/comm").arg(pid));
        if (pid <= 0 || !command.open(QIODevice::ReadOnly) || command.readAll().trimmed() != "sleep")
            return false;
        QFile call(QStringLiteral("/proc/%1/syscall").arg(pid));
        if (!call.open(QIODevice::ReadOnly))
            return false;
        const QByteArray number = call.readAll().split(' ').value(0);
#ifdef SYS_nanosleep
        if (number == QByteArray::number(SYS_nanosleep))
            return true;
#endif
        return number == QByteArray::number(SYS_clock_nanosleep);
    }

    // Its descriptors past the standard three.
    QList<Descriptor> extra() const
    {
        QList<Descriptor> found;
        for (const Descriptor &d : descriptorsOf(pid)) {
            if (d.fd > 2)
                found.append(d);
        }
        return found;
    }

private:
    const TestEnvironment &env;
    QString name;
    QString idFile;
    QByteArray oldPath;
    qint64 pid = 0;
};

} // namespace

class ProgramDescriptorsTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void startedDuringRestore_data();
    void startedDuringRestore();
    void startedWhileHoldingDescriptors_data();
    void startedWhileHoldingDescriptors();

private:
    QString src;
    QByteArray direct;
    QByteArray below;
    int started = 0;
};

void ProgramDescriptorsTest::initTestCase()
{
    QVERIFY(startServer());
    // The launcher the client uses, not a recording one.
    QVERIFY(dynamic_cast<LinuxProcessLauncher *>(ProcessLauncher::instance()));
    src = env->makeDir(QStringLiteral("held"));
    direct = pattern(300000, 1);
    below = pattern(70000, 2);
    QVERIFY(writeOldFile(src + QStringLiteral("/direct.bin"), direct));
    QVERIFY(writeOldFile(src + QStringLiteral("/sub/below.bin"), below));
    QVERIFY(signInAndBackUp({src}));
}

void ProgramDescriptorsTest::cleanupTestCase()
{
    stopServer();
}

void ProgramDescriptorsTest::init()
{
    beginTest();
}

void ProgramDescriptorsTest::cleanup()
{
    endTest();
}

void ProgramDescriptorsTest::startedDuringRestore_data()
{
    QTest::addColumn<Route>("route");
    QTest::addColumn<bool>("folderThere");
    QTest::newRow("launcher, over the folder") << Route::Launcher << true;
    QTest::newRow("launcher, the folder gone") << Route::Launcher << false;
    QTest::newRow("shell open, over the folder") << Route::Shell << true;
    QTest::newRow("shell open, the folder gone") << Route::Shell << false;
    QTest::newRow("desktop, over the folder") << Route::Desktop << true;
    QTest::newRow("desktop, the folder gone") << Route::Desktop << false;
}

// A restore back in place held while its first file downloads, the temporary file open in the
// folder the file goes to (or, with that folder gone, in the deepest one that stands): a
// program started meanwhile holds none of the client's descriptors, and the restore then ends
// byte for byte.
void ProgramDescriptorsTest::startedDuringRestore()
{
    QFETCH(Route, route);
    QFETCH(bool, folderThere);
    if (folderThere) {
        QVERIFY(writeOldFile(src + QStringLiteral("/direct.bin"), direct));
        QVERIFY(writeOldFile(src + QStringLiteral("/sub/below.bin"), below));
    } else {
        QVERIFY(QDir(src).removeRecursively());
    }
    const QString held = folderThere ? src : env->root();
    auto gate = std::make_shared<FaultGate>();
    server->setFault(QStringLiteral("read/file"), Fault().heldBy(gate).repeat(1));

    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *item = findTreeItem(dialog, QStringLiteral("held"));
    QVERIFY(item);
    clickCheckBox(dialog.form()->directoriesView, item->index());
    QCOMPARE(storedCheckState(item), int(Qt::Checked));
    chooseDestination(dialog, QString());
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    QTest::mouseClick(dialog.form()->restoreButton, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(gate->held(), 1, 30000);

    // The restore holds the folder it writes into.
    const QList<Descriptor> own = descriptorsOf(QCoreApplication::applicationPid());
    QList<int> onFolder;
    for (const Descriptor &d : own) {
        if (d.target == held)
            onFolder << d.fd;
    }
    QVERIFY2(!onFolder.isEmpty(), qPrintable(describe(own)));
    StartedSleeper sleeper(*env, QStringLiteral("bin%1").arg(++started));
    QVERIFY(sleeper.start(route));
    QTRY_VERIFY_WITH_TIMEOUT(sleeper.sleeping(), 30000);
    const QList<Descriptor> extra = sleeper.extra();
    QVERIFY2(extra.isEmpty(), qPrintable(describe(extra)));
    // Nor would any program started otherwise get them.
    for (const int fd : std::as_const(onFolder))
        QVERIFY2(::fcntl(fd, F_GETFD) & FD_CLOEXEC, qPrintable(QStringLiteral("%1 -> %2").arg(fd).arg(held)));

    gate->release();
    QVERIFY(finished.count() > 0 || finished.wait(60000));
    QCOMPARE(contentOf(src + QStringLiteral("/direct.bin")), direct);
    QCOMPARE(contentOf(src + QStringLiteral("/sub/below.bin")), below);
    QCOMPARE(filesBelow(src).size(), 2); // no temporary file left
    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
}

void ProgramDescriptorsTest::startedWhileHoldingDescriptors_data()
{
    QTest::addColumn<Route>("route");
    QTest::newRow("launcher") << Route::Launcher;
    QTest::newRow("shell open") << Route::Shell;
    QTest::newRow("desktop") << Route::Desktop;
    QTest::newRow("desktop itself") << Route::DesktopItself;
}

// Descriptors made without close-on-exec anywhere in the process (a file, a folder's dup, both
// ends of a pipe, a socket) stay with the client.
void ProgramDescriptorsTest::startedWhileHoldingDescriptors()
{
    QFETCH(Route, route);
    std::vector<int> open;
    const auto closeOpen = qScopeGuard([&] {
        for (const int fd : open)
            ::close(fd);
    });
    open.push_back(::open("/dev/null", O_RDONLY));
    const int folder = ::open(QFile::encodeName(env->root()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    open.push_back(::dup(folder));
    ::close(folder);
    int ends[2] = {-1, -1};
    QCOMPARE(::pipe(ends), 0);
    open.insert(open.end(), {ends[0], ends[1]});
    open.push_back(::socket(AF_UNIX, SOCK_STREAM, 0));
    QStringList held;
    for (const int fd : open) {
        QVERIFY(fd > 2);
        QVERIFY(!(::fcntl(fd, F_GETFD) & FD_CLOEXEC));
        held << linkTarget(QStringLiteral("/proc/self/fd/%1").arg(fd));
    }

    StartedSleeper sleeper(*env, QStringLiteral("bin%1").arg(++started));
    QVERIFY(sleeper.start(route));
    QTRY_VERIFY_WITH_TIMEOUT(sleeper.sleeping(), 30000);
    const QList<Descriptor> extra = sleeper.extra();
    QVERIFY2(extra.isEmpty(), qPrintable(describe(extra) + QStringLiteral(" (held: ")
                                         + held.join(QStringLiteral(", ")) + QLatin1Char(')')));
    // The client's own stay open across the start.
    for (const int fd : open)
        QVERIFY(::fcntl(fd, F_GETFD) >= 0);
}

TORVALINE_TEST_MAIN(ProgramDescriptorsTest)
#include "tst_programdescriptors.moc"
