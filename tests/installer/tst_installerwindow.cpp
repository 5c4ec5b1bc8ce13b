// The installer window end to end in a temporary home: offline and online installation with a
// stub client program, cancel answered Yes and No, a client that does not start, and refused
// update answers. Usage events go to a recording server, the update to the development server.

#include "Autostart.h"
#include "DevServerFixture.h"
#include "DownloadApplication.h"
#include "InstallLog.h"
#include "InstallerWindow.h"
#include "LocalStorage.h"
#include "RSGoogleAnalytics.h"
#include "RecordingHttpServer.h"
#include "ScriptedPrompter.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"
#include "TestPackage.h"
#include "UninstallEntry.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDirIterator>
#include <QProgressBar>
#include <QLabel>
#include <QPushButton>
#include <QSysInfo>
#include <QTabWidget>
#include <QtTest>

#include <memory>

#include <csignal>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The folder below the data directory that an install of version 1.0.1655 must create. With ".zip"
// added it is also the file the development server offers, so the setUpdate() calls that pass
// 1.0.1655 have to agree with it.
const QString kPackageName = QStringLiteral("Torvaline-1.0.1655-linux");

// One start of the stub client, read back by stubStarts() from a line of the file named in
// TORVALINE_STUB_RECORD.
struct StubStart
{
    qint64 pid = 0;
    QString workingFolder;
    QStringList arguments;
};

// A package of a program folder: the stub client (unless left out) and two data files.
QByteArray makePackage(bool withClient = true)
{
    QList<PackageEntry> entries;
    if (withClient) {
        QFile stub(QStringLiteral(STUB_CLIENT_PATH));
        if (!stub.open(QIODevice::ReadOnly))
            return QByteArray();
        // The flag is set for the client alone, because the tests expect its installed copy, and
        // no other entry, to be executable.
        entries.append({QStringLiteral("Torvaline"), stub.readAll(), true});
    }
    entries.append({QStringLiteral("readme.txt"), "Torvaline\n", false});
    entries.append({QStringLiteral("lib/"), QByteArray(), false});
    // offlineInstall() compares the installed size with these 70000 bytes, so change both
    // together.
    entries.append({QStringLiteral("lib/data.bin"), QByteArray(70000, 'x'), false});
    return buildZip(entries);
}

// Whether the process still runs (an ended one that nobody has reaped yet counts as ended).
bool isRunning(qint64 pid)
{
    // Once the process has ended and been reaped, its folder in /proc is gone, so a failed open
    // means that it does not run.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    // The state letter follows the program name, which is in brackets and may itself hold a
    // bracket, so the search runs from the end. In "42 (stub) S 1" the last bracket is at 8 and
    // the state at 10.
    const int state = line.lastIndexOf(')') + 2;
    // Without any bracket the search gives -1 and state becomes 1, which the first test rejects. Z
    // is a process that ended but was not reaped, X a dead one.
    return state > 1 && state < line.size() && line.at(state) != 'Z' && line.at(state) != 'X';
}

// Replaces an existing file but does not create folders above it, so callers make those first. The
// file closes on return, which flushes the data before the installer reads it. False on a failed
// open or a short write.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// Every entry below the folder, files with a digest of their contents, in name order; the
// relative paths in skip are left out.
QStringList snapshot(const QString &folder, const QStringList &skip = QStringList())
{
    QStringList entries;
    // Hidden is needed for the client's .config and .cache, which failedCopyKeepsEarlierInstall()
    // must find unchanged.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        // Only an exact relative path is left out. Skipping a folder would still list what is
        // inside it, since the iterator goes on into it.
        if (skip.contains(relative))
            continue;
        QString entry = relative;
        QFile file(path);
        // A file becomes "readme.txt" plus a blank and 40 hex digits, a folder just its path. A
        // file that cannot be opened also gets only its path, so a lost read permission shows up
        // as a difference.
        if (it.fileInfo().isFile() && file.open(QIODevice::ReadOnly))
            entry += QLatin1Char(' ') + QString::fromLatin1(QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha1).toHex());
        entries << entry;
    }
    // The iterator promises no order, and two snapshots are compared as lists.
    entries.sort();
    return entries;
}

// How many lines of the file hold the text.
int countLinesWith(const QString &path, const QByteArray &text)
{
    QFile file(path);
    // An unreadable file gives -1 and not 0, so a test that expects no matching line still fails
    // when the log itself is absent.
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    int count = 0;
    // A line counts once however often it holds the text. The empty piece after the final line
    // break adds nothing.
    for (const QByteArray &line : file.readAll().split('\n'))
        count += line.contains(text) ? 1 : 0;
    return count;
}

// Points XDG_DATA_HOME at a folder so deep that an entry's path fits below the temporary folder
// but not below the program folder; returns the data folder there.
QString useDeepDataHome(const QString &root)
{
    QString dataHome = root;
    // Each round adds a slash and a 200-character name, 201 in all, until the path has at least
    // 3589 characters. A root of 30 characters takes 18 rounds and ends at 3648.
    while (dataHome.size() + 201 < 3790)
        dataHome += QLatin1Char('/') + QString(200, QLatin1Char('d'));
    // Fills the path up to exactly 3840 characters. From 3648 the last name gets 191. After the
    // loop the length lies between 3589 and 3789, so this name has 50 to 250 characters and stays
    // below the limit of 255 for one name.
    dataHome += QLatin1Char('/') + QString(3840 - dataHome.size() - 1, QLatin1Char('d'));
    // Installer windows and the Autostart and DownloadApplication helpers used later must see this
    // value, so call this before the first install of a test.
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    return dataHome + QStringLiteral("/Torvaline");
}

// A package whose last entry cannot be copied below the deep data home: the copy fails after
// the others went in.
QByteArray deepPackage()
{
    QFile stub(QStringLiteral(STUB_CLIENT_PATH));
    if (!stub.open(QIODevice::ReadOnly))
        return QByteArray();
    // Program folder: 3840 + 10 for "/Torvaline" + 25 for the package folder = 3875. This entry
    // adds 244 more and reaches 4119, past Linux's path limit of 4096, while "/readme.txt" ends at
    // 3886. Each single name stays legal, and "zz" also sorts after the other entries.
    const QString deep = QStringLiteral("zz/") + QString(240, QLatin1Char('f'));
    return buildZip({{QStringLiteral("Torvaline"), stub.readAll(), true},
                     {QStringLiteral("readme.txt"), "Torvaline\n", false},
                     {deep, "deep", false}});
}

// Makes the folder and every folder below it read-only for the user, or writable again; the
// files keep their permissions.
void setFoldersWritable(const QString &folder, bool writable)
{
    // Read and execute stay on so that the folders can still be listed and entered. Without write
    // permission nothing can be created, renamed or removed in them, but existing files can still
    // be written, which is how the install log keeps growing in the read-only rows.
    const QFileDevice::Permissions permissions =
        QFileDevice::ReadOwner | QFileDevice::ExeOwner | (writable ? QFileDevice::WriteOwner : QFileDevice::Permissions());
    QDirIterator it(folder, QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    // The iterator does not return the starting folder, so it is put in first. The list is
    // complete before any permission changes.
    QStringList folders{folder};
    while (it.hasNext())
        folders << it.next();
    for (const QString &path : std::as_const(folders))
        QFile::setPermissions(path, permissions);
}

// Takes the file permission overrides out of this thread's effective capabilities while it
// lives, so that a test run as root meets a folder's permissions as a user does.
class WithoutPermissionOverride
{
public:
    // Acts on the calling thread only, so create and destroy the object on the thread that runs
    // the installation.
    WithoutPermissionOverride() { change(false); }
    ~WithoutPermissionOverride() { change(true); }
    // A copy would switch the overrides back on when it is destroyed, while the first object still
    // lives.
    WithoutPermissionOverride(const WithoutPermissionOverride &) = delete;
    WithoutPermissionOverride &operator=(const WithoutPermissionOverride &) = delete;

private:
    static void change(bool on)
    {
        // Process id 0 means the calling thread. Version 3 of this interface spreads the
        // capability bits over two 32-bit blocks, hence the array of two.
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        // If the capabilities cannot be read, they are left as they are.
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        for (const unsigned cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
            // The block is cap / 32 and the bit cap % 32. CAP_DAC_OVERRIDE is 1, so it is bit
            // value 2 in block 0.
            const quint32 bit = 1u << (cap % 32);
            if (on)
                data[cap / 32].effective |= data[cap / 32].permitted & bit;
            else
                data[cap / 32].effective &= ~bit;
        }
        ::syscall(SYS_capset, &header, data);
    }
};

} // namespace

// QtTest runs init() and cleanup() around each test function and each data row, so every run has
// its own servers, folders and record file. A typical test writes a package beside the installer
// or offers one on the server, queues the answers to expected prompts, creates the window, runs
// install() and then checks files, registrations, stub starts, prompts and usage events.
class TestInstallerWindow : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void offlineInstall();
    void offlineBrokenPackage();
    void onlineCancelAnsweredYes();
    void onlineCancelAnsweredNo();
    void installOverRunningClient();
    void offlineInstallReplacesEarlierFiles();
    void installRemovesSwapLeftovers();
    void copyFailingHalfWay();
    void failedCopyKeepsEarlierInstall_data();
    void failedCopyKeepsEarlierInstall();
    void reinstallOverOlderVersion();
    void clientThatDoesNotStartStillInstalls();
    void refusedUpdateAnswer_data();
    void refusedUpdateAnswer();
    void closeButtonAsksToCancel();

private:
    // Shows the window and clicks Install inside the application's event loop, as the program
    // does; 0 when the window ended the loop, Stayed when the click returned without ending it.
    static constexpr int Stayed = 7;
    // Needs a running application object but no running loop, since it enters the loop itself.
    // Answers to prompts must be queued beforehand, because the prompts come up during the click.
    int install(InstallerWindow &window)
    {
        window.show();
        // Timers left when the loop ends die with the scope, so none reaches a later loop.
        QObject scope;
        // The timer fires only once exec() runs. A click made before that could lose the window's
        // exit call, as QCoreApplication::exit() does nothing without a running loop.
        QTimer::singleShot(0, &scope, [&window, &scope] {
            QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("nextButton_1")), Qt::LeftButton);
            // Reached only when the loop goes on, that is when the window did not end it.
            QTimer::singleShot(0, &scope, [] { QCoreApplication::exit(Stayed); });
        });
        return QCoreApplication::exec();
    }
    // The window gets a plain pointer to the reporter, so it has to be destroyed before cleanup()
    // resets m_reporter. Tests hold it in a local variable for that. Whether a package lies in
    // m_packageFolder decides between the offline and the online road.
    std::unique_ptr<InstallerWindow> makeWindow()
    {
        auto window = std::make_unique<InstallerWindow>(nullptr, m_reporter.get());
        window->setPackageFolder(m_packageFolder);
        window->setLogFile(InstallLog::file());
        return window;
    }
    // Installs from a package beside the installer; the client started stays running and writes
    // its pid into a lock file, as the real one does. Its pid in *pid.
    void installStayingClient(qint64 *pid)
    {
        // A failed check in this helper leaves only the helper, not the test. Callers must
        // therefore ask QTest::currentTestFailed() afterwards.
        QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage()));
        const QString lock = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                             + QStringLiteral("/Torvaline-%1-stub.lock").arg(::getuid());
        // The started client inherits these variables, so they have to be set before the
        // installation.
        qputenv("TORVALINE_STUB_STAY", "1");
        qputenv("TORVALINE_STUB_LOCK", QFile::encodeName(lock));
        {
            // The inner scope destroys the first window before a test creates its second one.
            auto first = makeWindow();
            QCOMPARE(install(*first), 0);
        }
        // Otherwise the client started by a second installation would stay running too and use the
        // same lock file.
        qunsetenv("TORVALINE_STUB_STAY");
        qunsetenv("TORVALINE_STUB_LOCK");
        // The client is a process of its own and records its start some time after install() has
        // returned, hence the waiting checks here and in the tests.
        QTRY_COMPARE(stubStarts().size(), 1);
        QTRY_VERIFY(QFileInfo::exists(lock));
        *pid = stubStarts().first().pid;
        QVERIFY(isRunning(*pid));
    }
    // Clicks the installation page's Cancel once the request of the path has reached the server.
    std::unique_ptr<QTimer> cancelOnceRequested(InstallerWindow &window, const QString &path)
    {
        // The caller has to keep the returned timer until install() is over. Dropping it deletes
        // the timer, and the click never comes.
        auto timer = std::make_unique<QTimer>();
        // The lambda needs a pointer that stays valid when the unique_ptr is moved out to the
        // caller.
        QTimer *t = timer.get();
        connect(t, &QTimer::timeout, this, [this, t, &window, path] {
            if (m_server->requestCount(path) < 1)
                return;
            // Stopped before the click, because the click can run the event loop again and a
            // second tick would then click Cancel twice.
            t->stop();
            QTest::mouseClick(window.findChild<QPushButton *>(QStringLiteral("cancelButton_6")), Qt::LeftButton);
        });
        // Asks the server's request count every 10 ms, from within the event loop that the
        // installation keeps running.
        t->start(10);
        return timer;
    }
    // Labels of the usage events received so far.
    QStringList usageLabels() const
    {
        QStringList labels;
        // The fixed start of an event for this category. Requests without it, or without the event
        // type behind it, are passed over.
        const QByteArray head("&utme=5(Desktop*Installer*");
        for (const QByteArray &target : m_usage->targets()) {
            const int from = target.indexOf(head);
            const int to = target.indexOf(")&utmt=event");
            // The label lies between the two markers. The head has 26 characters, so for "Start"
            // with the head at f, the closing bracket is at f + 31 and 31 - 26 = 5 characters are
            // taken. Percent-decoding then turns "AppStart%20OK" into "AppStart OK".
            if (from >= 0 && to > from)
                labels << QUrl::fromPercentEncoding(target.mid(from + head.size(), to - from - head.size()));
        }
        return labels;
    }
    // Reads the whole record again on each call, so it can be polled with QTRY_COMPARE. The result
    // is in the order of the starts.
    QList<StubStart> stubStarts() const
    {
        QList<StubStart> starts;
        QFile file(m_record);
        // No record file yet means that no client has started.
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            return starts;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split('\t');
            // Skips the empty piece after the last line break.
            if (fields.size() < 3)
                continue;
            StubStart start;
            start.pid = fields.at(0).toLongLong();
            start.workingFolder = QString::fromUtf8(fields.at(1));
            // Arguments begin at the fourth field, and each is wrapped in one character on either
            // side, which mid() strips. That keeps an empty argument visible: a field of just the
            // two wrapping characters gives one empty string, not no argument.
            for (int i = 3; i < fields.size(); ++i)
                start.arguments << QString::fromUtf8(fields.at(i).mid(1, fields.at(i).size() - 2));
            starts << start;
        }
        return starts;
    }
    // Tests on the deep data home build this path from the folder that useDeepDataHome() returns.
    QString programFolder(const QString &name = kPackageName) const { return m_env->dataDirectory() + QLatin1Char('/') + name; }
    // One "title / text" string per prompt, in the order asked. Comparing the whole list also
    // proves that no further prompt came up.
    QStringList promptTexts() const
    {
        QStringList texts;
        for (const ScriptedPrompter::Asked &asked : m_prompter->asked())
            texts << asked.request.title + QStringLiteral(" / ") + asked.request.text;
        return texts;
    }
    // Lists hidden entries too, so a temporary folder with a leading dot does not go unnoticed.
    QStringList leftInTemporaryFolder() const { return QDir(m_tmp).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden); }
    // Checks that autostart and the uninstall entry name the client in this folder and that the
    // start menu folder has entries. InstallLocation holds the path of the executable, not of the
    // folder.
    void checkRegisteredFor(const QString &folder)
    {
        const QString executable = folder + QStringLiteral("/Torvaline");
        QCOMPARE(Autostart::program(), executable);
        QCOMPARE(UninstallEntry::displayName(), QStringLiteral("TorvalineClient"));
        QCOMPARE(UninstallEntry::value(QStringLiteral("InstallLocation")).toString(), executable);
        QVERIFY(!QDir(DownloadApplication::startMenuFolder()).isEmpty());
    }

    // Declared first and reset last, since the other members' files lie below its folders.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<DevServerFixture> m_server;
    std::unique_ptr<RecordingHttpServer> m_usage;
    std::unique_ptr<ScriptedPrompter> m_prompter;
    std::unique_ptr<RSGoogleAnalytics> m_reporter;
    // The message handler that was in place before InstallLog::install(), put back by cleanup().
    QtMessageHandler m_previousHandler = nullptr;
    QString m_packageFolder;
    // The file in which the stub clients record their starts.
    QString m_record;
    QString m_tmp;
};

void TestInstallerWindow::init()
{
    // Comes first because the folders and the record file below are made inside this environment.
    m_env = std::make_unique<TestEnvironment>();
    m_server = std::make_unique<DevServerFixture>();
    QVERIFY(m_server->isRunning());
    m_usage = std::make_unique<RecordingHttpServer>();
    // Set before the reporter exists, so that its events go to the recording server.
    ServiceConfig::setUsageReportHost(m_usage->host());
    m_prompter = std::make_unique<ScriptedPrompter>();
    m_reporter = std::make_unique<RSGoogleAnalytics>(QStringLiteral("UA-12345678-1"), QStringLiteral("www.torvaline.test"));
    m_packageFolder = m_env->makeDir(QStringLiteral("installer"));
    m_tmp = m_env->makeDir(QStringLiteral("tmp"));
    // Gives the installer a temporary folder of its own, so that whatever leftInTemporaryFolder()
    // finds there was left by the test at hand.
    qputenv("TMPDIR", QFile::encodeName(m_tmp));
    m_record = m_env->root() + QStringLiteral("/starts.txt");
    qputenv("TORVALINE_STUB_RECORD", QFile::encodeName(m_record));
    m_previousHandler = InstallLog::install();
}

void TestInstallerWindow::cleanup()
{
    // A stub left running by a failed test.
    for (const StubStart &start : stubStarts()) {
        // Reading the record needs m_env's folder, so this loop runs before the resets below. Most
        // stubs have ended by now, and only those still running get the signal.
        if (isRunning(start.pid))
            ::kill(pid_t(start.pid), SIGKILL);
    }
    // Set again here because a failed check can leave a test or helper before its own unsetting,
    // and the variables would then reach the next test's clients.
    qunsetenv("TORVALINE_STUB_STAY");
    qunsetenv("TORVALINE_STUB_LOCK");
    // The old handler returns before the log file closes, so that later messages do not go to a
    // closed file.
    qInstallMessageHandler(m_previousHandler);
    InstallLog::file()->close();
    // Released in the reverse order of init(): the reporter goes before the server that receives
    // its events.
    m_reporter.reset();
    m_prompter.reset();
    m_usage.reset();
    m_server.reset();
    qunsetenv("TMPDIR");
    qunsetenv("TORVALINE_STUB_RECORD");
    m_env.reset();
}

void TestInstallerWindow::offlineInstall()
{
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage()));
    auto window = makeWindow();
    QCOMPARE(install(*window), 0);

    // The offline road counts five steps, and a full bar means that all of them were done.
    QCOMPARE(window->findChild<QProgressBar *>()->value(), 5);
    QCOMPARE(window->findChild<QProgressBar *>()->maximum(), 5);
    const QString folder = programFolder();
    QVERIFY(QFileInfo(folder + QStringLiteral("/Torvaline")).isExecutable());
    QVERIFY(QFileInfo::exists(folder + QStringLiteral("/readme.txt")));
    QCOMPARE(QFileInfo(folder + QStringLiteral("/lib/data.bin")).size(), qint64(70000));
    checkRegisteredFor(folder);

    QTRY_COMPARE(stubStarts().size(), 1);
    QCOMPARE(stubStarts().first().workingFolder, folder);
    // The client is started with exactly one argument, an empty one.
    QCOMPARE(stubStarts().first().arguments, QStringList{QString()});
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Installed", "AppStart OK"}));

    QFile log(m_env->dataDirectory() + QStringLiteral("/install.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    QVERIFY2(log.readLine().trimmed().endsWith("] Offline installation."), "first line of the install log");
    QCOMPARE(promptTexts(), QStringList());
    // No request at all may reach the development server when the package lies beside the
    // installer.
    QCOMPARE(m_server->requestCount(), 0);
    QCOMPARE(leftInTemporaryFolder(), QStringList());
}

void TestInstallerWindow::offlineBrokenPackage()
{
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), "not a zip archive"));
    // Queued before the installation, because the error prompt comes up inside the click.
    m_prompter->answer(QMessageBox::Ok);
    auto window = makeWindow();
    // After a failed unpacking the window stays open for Retry, so the loop is not ended by it.
    QCOMPARE(install(*window), Stayed);

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Error / Couldn't install the application. Program files were "
                                                       "downloaded incorrectly.\nRun installation again by clicking Retry button.")});
    QCOMPARE(window->findChild<QProgressBar *>()->value(), 0);
    QFile log(m_env->dataDirectory() + QStringLiteral("/install.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QVERIFY(lines.value(0).trimmed().endsWith("] Offline installation."));
    QVERIFY(lines.last().isEmpty());
    // The log ends in a line break, so split() leaves an empty last piece and the last real line
    // is at size - 2. For "a\nb\n" there are three pieces, and "b" is at 1. The inner quotes
    // belong to the logged text.
    QVERIFY(lines.value(lines.size() - 2).trimmed().endsWith("] \"Error while unpacking the installation package.\""));
    QCOMPARE(stubStarts().size(), 0);
    QVERIFY(!QFileInfo::exists(Autostart::entryPath()));
    QCOMPARE(leftInTemporaryFolder(), QStringList());
    QTRY_COMPARE(usageLabels(), QStringList{"Start"});
}

void TestInstallerWindow::onlineCancelAnsweredYes()
{
    m_server->setUpdate(QStringLiteral("1.0.1655"), makePackage());
    const QString download = QStringLiteral("download/") + kPackageName + QStringLiteral(".zip");
    // The download can never finish, so the cancel is certain to come in the middle of it.
    m_server->setFault(download, Fault::hangForever());
    m_prompter->answer(QMessageBox::Yes);

    auto window = makeWindow();
    // Named so that it lives through install(). An unnamed result would be deleted at once and
    // nobody would click Cancel.
    const auto canceller = cancelOnceRequested(*window, download);
    // A confirmed cancel ends the event loop with 0 just as a finished installation does. The
    // usage labels and the data folder tell the two apart.
    QCOMPARE(install(*window), 0);

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Installation Abort / Do you really want to cancel the installation process?")});
    QVERIFY(!QFileInfo::exists(m_env->dataDirectory()));
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Canceled"}));
    // An installer without an installed version asks for the update as version 0.0.0.
    QCOMPARE(m_server->lastRequest(QStringLiteral("update")).header("User-Agent"), QByteArray("TorvalineClient/0.0.0/linux"));
    QCOMPARE(stubStarts().size(), 0);
    QCOMPARE(leftInTemporaryFolder(), QStringList());
}

void TestInstallerWindow::onlineCancelAnsweredNo()
{
    m_server->setUpdate(QStringLiteral("1.0.1655"), makePackage());
    const QString download = QStringLiteral("download/") + kPackageName + QStringLiteral(".zip");
    // Long enough for the question to be asked and answered while the package is on its way.
    m_server->setFault(download, Fault::delay(4000));
    m_prompter->answer(QMessageBox::No);

    auto window = makeWindow();
    const auto canceller = cancelOnceRequested(*window, download);
    QCOMPARE(install(*window), 0);

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Installation Abort / Do you really want to cancel the installation process?")});
    const QString folder = programFolder();
    QVERIFY(QFileInfo(folder + QStringLiteral("/Torvaline")).isExecutable());
    // The downloaded package is copied along with the unpacked files.
    QVERIFY(QFileInfo::exists(folder + QLatin1Char('/') + kPackageName + QStringLiteral(".zip")));
    checkRegisteredFor(folder);
    QCOMPARE(LocalStorage::getInstance()->getComputerName(), QSysInfo::machineHostName());
    QTRY_COMPARE(stubStarts().size(), 1);
    // The online road sends no "Installed" event, unlike the offline one.
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "AppStart OK"}));
    // Nothing above debug level was logged: no install log.
    QVERIFY(!QFileInfo::exists(m_env->dataDirectory() + QStringLiteral("/install.log")));
    QCOMPARE(leftInTemporaryFolder(), QStringList());
}

void TestInstallerWindow::installOverRunningClient()
{
    qint64 running = 0;
    installStayingClient(&running);
    // Ends the test when a check inside the helper failed, since running may then still be 0.
    if (QTest::currentTestFailed())
        return;
    // A file that no package contains, so its absence later shows that the data folder was really
    // wiped.
    QVERIFY(writeFile(m_env->dataDirectory() + QStringLiteral("/.config-left-over"), "old settings"));

    auto second = makeWindow();
    // Read before the window is shown: the warning already has to be there after construction.
    QVERIFY(second->findChild<QLabel *>(QStringLiteral("warningLabel"))->text().contains(
        QStringLiteral("Torvaline is already installed on your system.")));
    QCOMPARE(install(*second), 0);

    // The running client was ended and the data folder wiped once the new copy was in.
    QVERIFY(!isRunning(running));
    QVERIFY(!QFileInfo::exists(m_env->dataDirectory() + QStringLiteral("/.config-left-over")));
    QVERIFY(QFileInfo(programFolder() + QStringLiteral("/Torvaline")).isExecutable());
    checkRegisteredFor(programFolder());
    QCOMPARE(second->windowTitle(), QStringLiteral("Torvaline Installation"));
    QVERIFY(second->isEnabled());
    QTRY_COMPARE(stubStarts().size(), 2);
    // The recording server lives for the whole test, so both runs' events add up. The same holds
    // for the two stub starts.
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Installed", "AppStart OK", "Start", "Installed", "AppStart OK"}));
    QCOMPARE(promptTexts(), QStringList());

    // The install log kept both runs' lines, each once, through the removal of the data folder.
    QFile log(m_env->dataDirectory() + QStringLiteral("/install.log"));
    QVERIFY(log.open(QIODevice::ReadOnly));
    int offlineLines = 0;
    for (const QByteArray &line : log.readAll().split('\n'))
        offlineLines += line.trimmed().endsWith("] Offline installation.") ? 1 : 0;
    // One line from each of the two offline runs.
    QCOMPARE(offlineLines, 2);
}

void TestInstallerWindow::offlineInstallReplacesEarlierFiles()
{
    // A program folder of an earlier install that no longer counts as installed.
    QVERIFY(QDir().mkpath(programFolder() + QStringLiteral("/lib")));
    QVERIFY(writeFile(programFolder() + QStringLiteral("/Torvaline"), "old client"));
    // Not part of the new package, so it would survive if the files were merely copied over the
    // old folder.
    QVERIFY(writeFile(programFolder() + QStringLiteral("/lib/stale.so"), "stale"));
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage()));
    auto window = makeWindow();
    QCOMPARE(install(*window), 0);

    // QDir sorts by name without regard to case by default, which puts "Torvaline" last.
    QCOMPARE(QDir(programFolder()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"lib", "readme.txt", "Torvaline"}));
    QCOMPARE(QDir(programFolder() + QStringLiteral("/lib")).entryList(QDir::Files), QStringList{"data.bin"});
    // The old file had only the 10 bytes of "old client", so a larger one must be the stub.
    QVERIFY(QFileInfo(programFolder() + QStringLiteral("/Torvaline")).size() > 100);
    // The leading asterisk and Hidden also catch names such as ".Torvaline-..." and "....old", so
    // no folder of the swap may remain beside the new one.
    QCOMPARE(QDir(m_env->dataDirectory()).entryList({QStringLiteral("*Torvaline-*")}, QDir::AllEntries | QDir::Hidden),
             QStringList{kPackageName});
    checkRegisteredFor(programFolder());
    QTRY_COMPARE(stubStarts().size(), 1);
}

void TestInstallerWindow::installRemovesSwapLeftovers()
{
    // An earlier install cut short in its swap: the new program folder in place, the old one
    // still at the new folder's hidden name; and old folders that earlier swaps moved aside.
    QVERIFY(QDir().mkpath(programFolder()));
    QVERIFY(writeFile(programFolder() + QStringLiteral("/Torvaline"), "cut-short client"));
    // Covers hidden and visible names, with random and fixed endings, for this version and for an
    // older one.
    const QStringList leftovers{QStringLiteral(".") + kPackageName + QStringLiteral("-Ab12Cd"),
                                kPackageName + QStringLiteral(".old"), QStringLiteral("Torvaline-1.0.1600-linux.old1"),
                                QStringLiteral("..Torvaline-1.0.1600-linux.new-Zz99Yy")};
    for (const QString &name : leftovers) {
        QVERIFY(QDir().mkpath(programFolder(name) + QStringLiteral("/lib")));
        QVERIFY(writeFile(programFolder(name) + QStringLiteral("/Torvaline"), "old client"));
    }
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage()));
    auto window = makeWindow();
    QCOMPARE(install(*window), 0);

    QCOMPARE(QDir(m_env->dataDirectory()).entryList({QStringLiteral("*Torvaline-*")}, QDir::AllEntries | QDir::Hidden),
             QStringList{kPackageName});
    QVERIFY(QFileInfo(programFolder() + QStringLiteral("/Torvaline")).size() > 100);
    checkRegisteredFor(programFolder());
    QTRY_COMPARE(stubStarts().size(), 1);
}

void TestInstallerWindow::copyFailingHalfWay()
{
    // Has to come before the window is created, and the paths below are built from its result.
    const QString dataFolder = useDeepDataHome(m_env->root());
    const QString folder = dataFolder + QLatin1Char('/') + kPackageName;
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(writeFile(folder + QStringLiteral("/Torvaline"), "old client"));
    QVERIFY(writeFile(folder + QStringLiteral("/old.txt"), "old"));

    const QByteArray package = deepPackage();
    // An empty array means the stub could not be read. Without this check the install would fail
    // for another reason than the long path.
    QVERIFY(!package.isEmpty());
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), package));
    m_prompter->answer(QMessageBox::Ok);
    auto window = makeWindow();
    QCOMPARE(install(*window), Stayed);

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Error / There was some error while copying installation files.\n"
                                                       "Please try again or report this error.")});
    // Stopped at 4 of 5: unpacking went through and the copy did not.
    QCOMPARE(window->findChild<QProgressBar *>()->value(), 4);
    // Nothing registered or started; the old folder as it was, nothing beside it.
    QVERIFY(!QFileInfo::exists(Autostart::entryPath()));
    QCOMPARE(UninstallEntry::displayName(), QString());
    QVERIFY(!QFileInfo::exists(DownloadApplication::startMenuFolder()));
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({"old.txt", "Torvaline"}));
    QFile old(folder + QStringLiteral("/Torvaline"));
    QVERIFY(old.open(QIODevice::ReadOnly));
    QCOMPARE(old.readAll(), QByteArray("old client"));
    // Neither a half-copied new folder nor the old one under another name may be left.
    QCOMPARE(QDir(dataFolder).entryList({QStringLiteral("*Torvaline-*")}, QDir::AllEntries | QDir::Hidden),
             QStringList{kPackageName});
    QCOMPARE(stubStarts().size(), 0);
    QTRY_COMPARE(usageLabels(), QStringList{"Start"});
}

void TestInstallerWindow::failedCopyKeepsEarlierInstall_data()
{
    // Two causes of a failed copy, each on both roads. The column decides which package the second
    // run gets and whether the folders are locked.
    QTest::addColumn<bool>("readOnly");
    QTest::addColumn<bool>("online");
    QTest::newRow("offline, copy failing part way") << false << false;
    QTest::newRow("offline, read-only data folders") << true << false;
    QTest::newRow("online, copy failing part way") << false << true;
    QTest::newRow("online, read-only data folders") << true << true;
}

void TestInstallerWindow::failedCopyKeepsEarlierInstall()
{
    QFETCH(bool, readOnly);
    QFETCH(bool, online);
    // Chosen before the first installation, so that the earlier install lies in the same data
    // folder. Its ordinary package still fits below the deep path.
    const QString dataFolder = readOnly ? m_env->dataDirectory() : useDeepDataHome(m_env->root());
    const QString packagePath = m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName();
    qint64 running = 0;
    installStayingClient(&running);
    if (QTest::currentTestFailed())
        return;
    // What the running client keeps in the data folder: its databases and its log.
    QVERIFY(writeFile(dataFolder + QStringLiteral("/.config"), "settings database"));
    QVERIFY(writeFile(dataFolder + QStringLiteral("/.cache"), "cache database"));
    QVERIFY(writeFile(dataFolder + QStringLiteral("/application.log"), "client log\n"));
    const QString log = dataFolder + QLatin1Char('/') + InstallLog::fileName();
    // The install log is left out because the second run adds lines to it.
    const QStringList dataBefore = snapshot(dataFolder, {InstallLog::fileName()});
    const QStringList configBefore = snapshot(m_env->configHome());
    const QStringList menuBefore = snapshot(DownloadApplication::startMenuFolder());
    QVERIFY(dataBefore.contains(kPackageName));
    // Guards the comparisons further down: it proves that the snapshot sees hidden files and
    // hashes their contents. An entry without a digest would make a changed database look the
    // same.
    QVERIFY(dataBefore.filter(QRegularExpression(QStringLiteral("^\\.config [0-9a-f]{40}$"))).size() == 1);
    QVERIFY(!configBefore.isEmpty());
    QVERIFY(!menuBefore.isEmpty());

    // The read-only rows use a good package, so that the permissions alone make the copy fail.
    const QByteArray secondPackage = readOnly ? makePackage() : deepPackage();
    if (online) {
        // With no package beside the installer, the second window takes the online road.
        QVERIFY(QFile::remove(packagePath));
        m_server->setUpdate(QStringLiteral("1.0.1655"), secondPackage);
    } else {
        QVERIFY(writeFile(packagePath, secondPackage));
    }
    m_prompter->answer(QMessageBox::Ok);
    auto second = makeWindow();
    QVERIFY(second->findChild<QLabel *>(QStringLiteral("warningLabel"))->text().contains(
        QStringLiteral("Torvaline is already installed on your system.")));
    if (readOnly) {
        setFoldersWritable(dataFolder, false);
        // Gives the permissions back even when the QCOMPARE below leaves the test early, so that
        // cleanup can remove the folders. asUser is declared later and thus ends first.
        const auto writable = qScopeGuard([&dataFolder] { setFoldersWritable(dataFolder, true); });
        // Root would otherwise write into the read-only folders and the copy would succeed.
        WithoutPermissionOverride asUser;
        QCOMPARE(install(*second), Stayed);
    } else {
        QCOMPARE(install(*second), Stayed);
    }

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Error / There was some error while copying installation files.\n"
                                                       "Please try again or report this error.")});
    // The bar's value is compared on the offline road only, where the copy is the step after 4.
    if (!online)
        QCOMPARE(second->findChild<QProgressBar *>()->value(), 4);
    // The earlier install as it was: program folder, databases, logs, autostart, menu entries
    // and uninstall entry, its client still running.
    QCOMPARE(snapshot(dataFolder, {InstallLog::fileName()}), dataBefore);
    QCOMPARE(snapshot(m_env->configHome()), configBefore);
    QCOMPARE(snapshot(DownloadApplication::startMenuFolder()), menuBefore);
    checkRegisteredFor(dataFolder + QLatin1Char('/') + kPackageName);
    // A failed copy must not have ended the client: it may be stopped only after the new files are
    // in place.
    QVERIFY(isRunning(running));
    QCOMPARE(stubStarts().size(), 1);
    // Each run's lines once; only the offline road logs the failed copy.
    QCOMPARE(countLinesWith(log, "] Offline installation."), online ? 1 : 2);
    QCOMPARE(countLinesWith(log, "] Could not copy installation files from "), online ? 0 : 1);
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Installed", "AppStart OK", "Start"}));

    // Cancelled now, the installer leaves the earlier install alone.
    m_prompter->answer(QMessageBox::Yes);
    QTest::mouseClick(second->findChild<QPushButton *>(QStringLiteral("cancelButton_6")), Qt::LeftButton);
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Installed", "AppStart OK", "Start", "Canceled"}));
    // On a first installation a confirmed cancel leaves no data folder at all, as
    // onlineCancelAnsweredYes() checks. Here the folder belongs to the earlier install and has to
    // stay.
    QCOMPARE(snapshot(dataFolder, {InstallLog::fileName()}), dataBefore);
    QCOMPARE(snapshot(m_env->configHome()), configBefore);
    // The client still runs when the test ends, and cleanup() kills it through its recorded pid.
    QVERIFY(isRunning(running));
}

void TestInstallerWindow::reinstallOverOlderVersion()
{
    // An older version, installed and running, with its databases and log.
    const QString older = programFolder(QStringLiteral("Torvaline-1.0.1600-linux"));
    QVERIFY(QDir().mkpath(older));
    // QFile::copy() also copies the permissions, so the older client can be started.
    QVERIFY(QFile::copy(QStringLiteral(STUB_CLIENT_PATH), older + QStringLiteral("/Torvaline")));
    QVERIFY(writeFile(m_env->dataDirectory() + QStringLiteral("/.config"), "settings database"));
    QVERIFY(writeFile(m_env->dataDirectory() + QStringLiteral("/application.log"), "client log\n"));
    // Registers the older version through the application's own functions, so the new installation
    // finds real entries to replace.
    DownloadApplication::addAutostart(older + QStringLiteral("/Torvaline"));
    DownloadApplication::createShortcuts(older + QStringLiteral("/Torvaline"));
    const QString lock = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation)
                         + QStringLiteral("/Torvaline-%1-older.lock").arg(::getuid());
    qputenv("TORVALINE_STUB_STAY", "1");
    qputenv("TORVALINE_STUB_LOCK", QFile::encodeName(lock));
    QVERIFY(DownloadApplication::startProgram(older, QStringLiteral("/Torvaline")));
    QTRY_COMPARE(stubStarts().size(), 1);
    QTRY_VERIFY(QFileInfo::exists(lock));
    const qint64 running = stubStarts().first().pid;
    // From here on a started client must not stay, or the new one would keep running after the
    // test.
    qunsetenv("TORVALINE_STUB_STAY");
    qunsetenv("TORVALINE_STUB_LOCK");

    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage()));
    auto window = makeWindow();
    QCOMPARE(install(*window), 0);

    // Only the new program folder and the install log are left of the data folder.
    QTRY_VERIFY(!isRunning(running));
    // Sorted without regard to case, so the log comes before the program folder.
    QCOMPARE(QDir(m_env->dataDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
             QStringList({InstallLog::fileName(), kPackageName}));
    QVERIFY(QFileInfo(programFolder() + QStringLiteral("/Torvaline")).isExecutable());
    checkRegisteredFor(programFolder());
    QTRY_COMPARE(stubStarts().size(), 2);
    // The last record is the new client's, and its working folder shows that the new version was
    // started, not the older one.
    QCOMPARE(stubStarts().last().workingFolder, programFolder());
    QCOMPARE(countLinesWith(m_env->dataDirectory() + QLatin1Char('/') + InstallLog::fileName(),
                                  "] Offline installation."), 1);
    QCOMPARE(promptTexts(), QStringList());
}

void TestInstallerWindow::clientThatDoesNotStartStillInstalls()
{
    // The package has no client program, so everything installs and only the start at the end
    // fails.
    QVERIFY(writeFile(m_packageFolder + QLatin1Char('/') + InstallerWindow::packageFileName(), makePackage(false)));
    m_prompter->answer(QMessageBox::Ok);
    auto window = makeWindow();
    // A failed start does not count as a failed installation: the window still ends the loop, and
    // the registrations below are in place.
    QCOMPARE(install(*window), 0);

    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Error / Couldn't run the application. Try run it from Start menu")});
    QCOMPARE(m_prompter->asked().first().request.icon, QMessageBox::Critical);
    QCOMPARE(window->findChild<QProgressBar *>()->value(), 5);
    checkRegisteredFor(programFolder());
    QTRY_COMPARE(usageLabels(), (QStringList{"Start", "Installed", "AppStart Failed"}));
}

void TestInstallerWindow::refusedUpdateAnswer_data()
{
    QTest::addColumn<QString>("version");
    QTest::addColumn<QString>("fileName");
    // The rows give file names that do not fit the version or the platform, or a version with a
    // blank in it.
    QTest::newRow("file named after another version") << "1.0.1655" << "Torvaline-2.0-linux.zip";
    QTest::newRow("version with a blank") << "1.0 -x" << "Torvaline-1.0 -x-linux.zip";
    QTest::newRow("bare extension") << "1.0.1655" << ".zip";
    QTest::newRow("other platform") << "1.0.1655" << "Torvaline-1.0.1655-windows.zip";
}

void TestInstallerWindow::refusedUpdateAnswer()
{
    QFETCH(QString, version);
    QFETCH(QString, fileName);
    // The third argument replaces the file name the server would otherwise offer. The package
    // itself is good, so only the names can cause the refusal.
    m_server->setUpdate(version, makePackage(), fileName);
    m_prompter->answer(QMessageBox::Ok);
    auto window = makeWindow();
    QCOMPARE(install(*window), Stayed);

    // A refused answer shows the user the same message as a failed download.
    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Error / Couldn't download installation files.\n"
                                                       "Check your Internet connection and click Retry.")});
    QVERIFY(m_server->waitForRequests(1, QStringLiteral("update")));
    // The update query is the only request: the installer must refuse before it asks for the file.
    QCOMPARE(m_server->requestCount(), 1);
    // An absent folder gives an empty list too, so this holds whether or not the data folder was
    // created.
    QCOMPARE(QDir(m_env->dataDirectory()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    QCOMPARE(window->findChild<QProgressBar *>()->value(), 0);
}

void TestInstallerWindow::closeButtonAsksToCancel()
{
    m_prompter->answer(QMessageBox::No);
    auto window = makeWindow();
    window->show();
    // close() returns false when the window ignores the close event, which is what the answer No
    // must lead to.
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QCOMPARE(promptTexts(), QStringList{QStringLiteral("Installation Abort / Do you really want to cancel the installation process?")});
    // No button may be preselected, so the caller of the prompt leaves the choice open.
    QCOMPARE(m_prompter->asked().first().request.defaultButton, QMessageBox::NoButton);
    QTRY_COMPARE(usageLabels(), QStringList{"Start"});
}

TORVALINE_TEST_MAIN(TestInstallerWindow)

#include "tst_installerwindow.moc"
