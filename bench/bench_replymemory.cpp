// bench_replymemory: how far one JSON reply raises the client's peak memory, run by hand. This
// program serves each reply from the development server in process and reads it in a fresh
// child run of itself (so that only the client's side counts, and no earlier reply's freed
// memory hides a later one's): the 60 MiB lists of `0,` and of `{}`, a listing of 300,000 real
// files read into the restore's entry tree, replies of the most values the client takes, real
// listings of the development server's shape as large as the window shows, 3,000,000 zeros, and
// real files of which one name is a lone surrogate escape or holds a raw control character.
// Then the restore window itself, offscreen with its models and views, showing large "files"
// and "directories" listings, flat and nested, and five folders of 600,000 files opened in
// turn. Then the real client (the test stand-in that runs its start-up) with its restore
// window opened and a top folder clicked as a user does: time to the tree shown and to the
// folder's rows shown, and the peak rise of each. Each child also gives the CPU seconds of its
// reading (the whole process's, the server being in the parent). Main thread.

#include "BenchSupport.h"
#include "ContentModel.h"
#include "DevServerFixture.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EntryParser.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "PlainKeyProtector.h"
#include "RestoreDialog.h"
#include "ScriptedPrompter.h"
#include "ServiceConfig.h"
#include "ShownListing.h"
#include "SqliteLocalStorage.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "TestEnvironment.h"
#include "ui_RestoreDialog.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QProcess>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>

#include <atomic>

#include <malloc.h>

#include <cstdio>
#include <functional>
#include <memory>

namespace {

// The most values the client takes in one reply: a 64 MiB listing of 128-byte entries, six each.
constexpr qsizetype kMostValues = 64 * 1024 * 1024 / 128 * 6;
constexpr qsizetype kSixtyMiB = 60 * 1024 * 1024;

// Warnings seen by the measuring child (the refusals of a reply).
std::atomic<int> g_warnings{0};
QString g_lastWarning;

void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        ++g_warnings;
        g_lastWarning = text;
    }
    if (type == QtFatalMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
}

// One object of distinct members, `members` values and the object's own.
QByteArray wideObject(qsizetype members)
{
    QByteArray object;
    object.reserve(members * 13 + 1);
    object += '{';
    for (qsizetype i = 0; i < members; ++i) {
        object += "\"" + QByteArray::number(i, 36).rightJustified(5, '0') + "\":0,";
    }
    object.back() = '}';
    return object;
}

// One name of real files written as a server writes a lone surrogate, or with a raw control
// character.
const QByteArray kLoneSurrogate = "\\ud800";
const QByteArray kControlCharacter = "\x01";

QByteArray oddFiles(int entries, const QByteArray &odd)
{
    return filesListing(entries).replace("picture 000123.jpg", "picture " + odd + "123.jpg");
}

QByteArray oddChain(const QByteArray &odd)
{
    return nestedFolders(2000, 2000).replace("\"name\":\"folder0\"", "\"name\":\"folder0" + odd + "\"");
}

struct Case
{
    const char *name;
    std::function<QByteArray()> body;
    bool intoTree; // read by the restore into its entry tree, as a folder's listing is
};

QList<Case> cases()
{
    return {
        {"60 MiB of 0,", [] { return repeatedList("0", kSixtyMiB / 2); }, false},
        {"60 MiB of {}", [] { return repeatedList("{}", kSixtyMiB / 3); }, false},
        {"300,000 files, into the tree", [] { return filesListing(300000); }, true},
        {"786,432 flat real folders, parsed", [] { return foldersListing(786432); }, false},
        {"one-letter files at the most values, into the tree",
         [] { return repeatedList("{\"name\":\"a\"}", kMostValues / 2 - 1); }, true},
        {"objects of one member at the most values",
         [] { return repeatedList("{\"a\":0}", kMostValues / 2 - 1); }, false},
        {"one object of members at the most values", [] { return wideObject(kMostValues - 1); },
         false},
        {"one string of 60 MiB",
         [] { return "[\"" + QByteArray(kSixtyMiB, 'x') + "\"]"; }, false},
        {"3,000,000 zeros", [] { return repeatedList("0", 3000000); }, false},
        {"600,000 files of the server, parsed", [] { return filesListing(600000, "IMG "); }, false},
        {"700,000 files of the server, parsed", [] { return filesListing(700000, "IMG "); }, false},
        {"700,000 files of the server, into the tree",
         [] { return filesListing(700000, "IMG "); }, true},
        {"800,000 folders of the server, parsed", [] { return nestedFolders(800000, 1); }, false},
        {"500,000 versions of the server, parsed", [] { return versionsListing(500000); }, false},
        {"524,287 real files, into the tree", [] { return filesListing(524287); }, true},
        {"524,287 real files, one lone surrogate, into the tree",
         [] { return oddFiles(524287, kLoneSurrogate); }, true},
        {"524,287 real files, one control character, into the tree",
         [] { return oddFiles(524287, kControlCharacter); }, true},
        {"300,000 real files, one lone surrogate, into the tree",
         [] { return oddFiles(300000, kLoneSurrogate); }, true},
        {"300,000 real files, one control character, into the tree",
         [] { return oddFiles(300000, kControlCharacter); }, true},
    };
}

// The child: one "files" request of /home/ann, alone or into an entry tree; prints the peak rise.
int measure(const QString &address, const QString &domain, const QString &caFile, bool intoTree)
{
    ServiceConfig::setOverride(address, domain, caFile);
    ServiceConfig::installSslConfiguration();
    auto *root = new Directory(QString());
    root->setRoot(root);
    Directory *folder = EntryParser().createPath(QStringLiteral("home/ann"), root, false);

    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    bool accepted = false;
    qsizetype entries = 0;
    if (intoTree) {
        accepted = folder->loadFiles(QString(), QString(), false, nullptr,
                                     shownBound(ShownListing::Files));
        entries = folder->files.size();
    } else {
        StorageCommunication communication;
        const std::unique_ptr<ServerReply> reply(communication.getFiles(
            QStringLiteral("bench"), QStringLiteral("/home/ann"), QString(), QString(), false));
        accepted = reply->success;
        entries = reply->data.toList().size();
    }
    const qint64 ms = wall.elapsed();
    printf("result %s %lld %lld %.1f %.2f\n", accepted ? "accepted" : "refused", qlonglong(entries),
           qlonglong(ms), processMemoryMb("VmHWM:") - before, processCpuSeconds() - cpuBefore);
    fflush(stdout);
    delete root;
    return 0;
}

// A listing shown by the restore window: the folder home/ann with the files of "files", or the
// folders of "directories" under the computer.
struct WindowCase
{
    const char *name;
    std::function<QByteArray()> body;
    bool files;
};

QList<WindowCase> windowCases()
{
    return {
        {"window: 300,000 real files of one folder", [] { return filesListing(300000); }, true},
        {"window: 524,287 real files", [] { return filesListing(524287); }, true},
        {"window: 1,572,863 one-member \"files\"", [] { return namesListing(1572863); }, true},
        {"window: 1,572,863 one-member \"directories\"", [] { return namesListing(1572863); },
         false},
        {"window: 786,432 flat real folders", [] { return foldersListing(786432); }, false},
        {"window: 100,000 folders in 20 levels", [] { return nestedFolders(100000, 20); }, false},
        {"window: a chain of 2,000 folders", [] { return nestedFolders(2000, 2000); }, false},
        {"window: a chain of 2,000 folders, one lone surrogate",
         [] { return oddChain(kLoneSurrogate); }, false},
        {"window: a chain of 2,000 folders, one control character",
         [] { return oddChain(kControlCharacter); }, false},
        {"window: 600,000 files of the server", [] { return filesListing(600000, "IMG "); }, true},
        {"window: 700,000 files of the server", [] { return filesListing(700000, "IMG "); }, true},
        {"window: 700,001 files of the server", [] { return filesListing(700001, "IMG "); }, true},
        {"window: 800,000 folders of the server", [] { return nestedFolders(800000, 1); }, false},
        {"window: 524,287 real files, one lone surrogate",
         [] { return oddFiles(524287, kLoneSurrogate); }, true},
        {"window: 524,287 real files, one control character",
         [] { return oddFiles(524287, kControlCharacter); }, true},
        {"window: 300,000 real files, one lone surrogate",
         [] { return oddFiles(300000, kLoneSurrogate); }, true},
        {"window: 300,000 real files, one control character",
         [] { return oddFiles(300000, kControlCharacter); }, true},
    };
}

// A window child's client set-up: the served address, a signed-in storage of its own and the
// folder the window shows first.
bool prepareWindowChild(const QString &address, const QString &domain, const QString &caFile,
                        const QString &lastDirectory)
{
    ServiceConfig::setOverride(address, domain, caFile);
    ServiceConfig::installSslConfiguration();
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QString dataDir = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Torvaline");
    QDir().mkpath(dataDir);
    if (!storage || !storage->init(dataDir))
        return false;
    storage->storeComputerName(QStringLiteral("bench-pc"));
    storage->storeSessionId(QStringLiteral("bench"));
    storage->storeLastRestoreDirectory(lastDirectory);
    return true;
}

// The child: the restore window opened offscreen on the served listing, with home/ann as the
// last directory; prints what it shows and the peak rise once the views have laid it out.
int measureWindow(const QString &address, const QString &domain, const QString &caFile, bool files)
{
    if (!prepareWindowChild(address, domain, caFile, QStringLiteral("home/ann")))
        return 1;
    // A listing the window refuses ends in its message box: answered at once.
    ScriptedPrompter prompter;

    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    const double cpuBefore = processCpuSeconds();
    const int warningsBefore = g_warnings;
    QElapsedTimer wall;
    wall.start();
    qsizetype shown = 0;
    {
        RestoreDialog dialog;
        QSignalSpy loaded(&dialog, &RestoreDialog::treeLoaded);
        dialog.show();
        loaded.wait(1200000);
        // Let the views lay the rows out and paint.
        QDeadlineTimer settle(500);
        while (!settle.hasExpired())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        // What stays in use: freed memory goes back to the system first.
        const double peak = processMemoryMb("VmHWM:") - before;
        const double cpu = processCpuSeconds() - cpuBefore;
        malloc_trim(0);
        const DirectoryItem *top = dialog.directories()->root();
        if (files) {
            shown = qMax(0, dialog.contents()->rowCount() - 1); // without ".."
        } else if (top) {
            // Folders at every depth.
            QList<const QStandardItem *> pending {top};
            while (!pending.isEmpty()) {
                const QStandardItem *item = pending.takeLast();
                shown += item->rowCount();
                for (int row = 0; row < item->rowCount(); ++row)
                    pending.append(item->child(row, 0));
            }
        }
        printf("result %s %lld %lld %.1f %d resident+%.1f cpu %.2f %s\n",
               shown > 0 ? "shown" : "refused", qlonglong(shown), qlonglong(wall.elapsed()), peak,
               g_warnings - warningsBefore, processMemoryMb("VmRSS:") - before, cpu,
               qPrintable(g_lastWarning.simplified().left(60)));
        fflush(stdout);
    }
    return 0;
}

// The child: the restore window offscreen over `folders` folders whose "files" listing is the
// served one, each opened in turn as a click in the tree does; prints the peak rise.
int measureBrowse(const QString &address, const QString &domain, const QString &caFile, int folders)
{
    if (!prepareWindowChild(address, domain, caFile, QString()))
        return 1;
    ScriptedPrompter prompter;

    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    QElapsedTimer wall;
    wall.start();
    qsizetype shown = 0;
    {
        RestoreDialog dialog;
        QSignalSpy loaded(&dialog, &RestoreDialog::treeLoaded);
        dialog.show();
        loaded.wait(1200000);
        const DirectoryItem *top = dialog.directories()->root();
        for (int row = 0; top && row < qMin(folders, top->rowCount()); ++row) {
            const QModelIndex index = top->child(row, 0)->index();
            dialog.form()->directoriesView->setCurrentIndex(index);
            dialog.on_directoriesView_clicked(index);
            QDeadlineTimer settle(200);
            while (!settle.hasExpired())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
            shown += qMax(0, dialog.contents()->rowCount() - 1);
        }
        const double peak = processMemoryMb("VmHWM:") - before;
        malloc_trim(0);
        printf("result %s %lld %lld %.1f 0 resident+%.1f\n", shown > 0 ? "shown" : "refused", qlonglong(shown),
               qlonglong(wall.elapsed()), peak, processMemoryMb("VmRSS:") - before);
        fflush(stdout);
    }
    return 0;
}

// Runs the child of this program with the arguments; its "result " line without the prefix.
QString runChild(const QStringList &arguments)
{
    QProcess child;
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.start(QCoreApplication::applicationFilePath(), arguments);
    child.waitForFinished(1800000);
    QString line;
    for (const QByteArray &l : child.readAllStandardOutput().split('\n')) {
        if (l.startsWith("result "))
            line = QString::fromUtf8(l.mid(7));
    }
    return line;
}

// A listing shown by the real client: the top folder "big" with the files of "files", or the
// folders of "directories", of which the top folder "folder0" is clicked.
QList<WindowCase> clientCases()
{
    return {
        {"client: 300,000 real files of one folder", [] { return filesListing(300000); }, true},
        {"client: 524,287 real files", [] { return filesListing(524287); }, true},
        {"client: 100,000 folders in 20 levels", [] { return nestedFolders(100000, 20); }, false},
        {"client: a chain of 2,000 folders", [] { return nestedFolders(2000, 2000); }, false},
    };
}

// The client stand-in logged in to the server in a home of its own, its restore window opened
// and the folder clicked; the "tree shown" and "rows shown" lines it recorded, without their
// names, joined, or what went wrong.
QString runClient(DevServerFixture &server, const QString &appchild, const QString &folder)
{
    TestEnvironment env;
    QSettings config(env.configHome() + QStringLiteral("/Torvaline/service.conf"), QSettings::IniFormat);
    config.setValue(QStringLiteral("data_server_host"), server.address());
    config.setValue(QStringLiteral("service_domain"), DevServerFixture::serviceDomain());
    config.setValue(QStringLiteral("extra_ca_file"), DevServerFixture::caFile());
    config.sync();
    const AccountSession account = server.createAccount(QStringLiteral("bench@example.com"),
                                                        QStringLiteral("secret"));
    QDir().mkpath(env.dataDirectory());
    {
        SqliteLocalStorage storage;
        if (!storage.init(env.dataDirectory()) || !storage.storeSessionId(account.sessionId)
            || !storage.storeDataKey(account.dataKey) || !storage.storeComputerName(account.computer))
            return QStringLiteral("no session stored");
    }
    const QString recordPath = env.root() + QStringLiteral("/record.txt");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    if (!environment.contains(QStringLiteral("DISPLAY")))
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.insert(QStringLiteral("TORVALINE_TEST_OPEN"), QStringLiteral("restore-folder"));
    environment.insert(QStringLiteral("TORVALINE_TEST_FOLDER"), folder);
    environment.insert(QStringLiteral("TORVALINE_TEST_RECORD"), recordPath);
    environment.insert(QStringLiteral("TORVALINE_TEST_ANSWERS"), QStringLiteral("yes"));
    QProcess child;
    child.setProcessEnvironment(environment);
    child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    child.setStandardOutputFile(QProcess::nullDevice());
    child.start(appchild, {QStringLiteral("client")});
    if (!child.waitForStarted(30000))
        return QStringLiteral("client did not start");
    QString tree;
    QString rows;
    QDeadlineTimer deadline(1800000);
    while (rows.isEmpty() && !deadline.hasExpired() && child.state() == QProcess::Running) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 100);
        QFile record(recordPath);
        if (!record.open(QIODevice::ReadOnly))
            continue;
        for (const QByteArray &line : record.readAll().split('\n')) {
            if (line.startsWith("tree shown "))
                tree = QString::fromUtf8(line.mid(11));
            else if (line.startsWith("rows shown "))
                rows = QString::fromUtf8(line.mid(11));
            else if (line.startsWith("no folder "))
                rows = QStringLiteral("-");
        }
    }
    child.terminate();
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished(10000);
    }
    if (rows.isEmpty())
        return QStringLiteral("no rows shown");
    return tree + QLatin1Char(' ') + rows;
}

} // namespace

int main(int argc, char *argv[])
{
    QTemporaryDir home;
    if (!home.isValid())
        return 1;
    useBenchHome(home.path());

    // The window's child needs a GUI application; offscreen, as the tests run.
    bool windowChild = false;
    for (int i = 1; i < argc; ++i)
        windowChild = windowChild || qstrcmp(argv[i], "--window") == 0 || qstrcmp(argv[i], "--browse") == 0;
    if (windowChild)
        qputenv("QT_QPA_PLATFORM", "offscreen");
    std::unique_ptr<QCoreApplication> application(windowChild ? new QApplication(argc, argv)
                                                              : new QCoreApplication(argc, argv));
    QCoreApplication &app = *application;
    app.setApplicationName(QStringLiteral("Torvaline"));
    qInstallMessageHandler(quietHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Peak memory of large JSON replies."));
    parser.addHelpOption();
    // Internal: the measuring child, given address, service domain and CA file.
    const QCommandLineOption measureOption(QStringLiteral("measure"), QString(),
                                           QStringLiteral("ADDRESS,DOMAIN,CA,TREE"));
    parser.addOption(measureOption);
    const QCommandLineOption windowOption(QStringLiteral("window"), QString(),
                                          QStringLiteral("ADDRESS,DOMAIN,CA,FILES"));
    parser.addOption(windowOption);
    const QCommandLineOption browseOption(QStringLiteral("browse"), QString(),
                                          QStringLiteral("ADDRESS,DOMAIN,CA,FOLDERS"));
    parser.addOption(browseOption);
    const QCommandLineOption onlyWindow(QStringLiteral("only-window"),
                                        QStringLiteral("Measure the window's listings only."));
    parser.addOption(onlyWindow);
    const QCommandLineOption onlyClient(QStringLiteral("only-client"),
                                        QStringLiteral("Measure the real client's window only."));
    parser.addOption(onlyClient);
    const QCommandLineOption noClient(QStringLiteral("no-client"),
                                      QStringLiteral("Leave the real client's window out."));
    parser.addOption(noClient);
    const QCommandLineOption appchildOption(QStringLiteral("appchild"),
                                            QStringLiteral("The client stand-in to run (PATH)."),
                                            QStringLiteral("PATH"),
                                            QStringLiteral(TORVALINE_APPCHILD_PROGRAM));
    parser.addOption(appchildOption);
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
                                          QStringLiteral("Runs of each client case (best shown)."),
                                          QStringLiteral("N"), QStringLiteral("1"));
    parser.addOption(roundsOption);
    const QCommandLineOption matching(QStringLiteral("matching"),
                                      QStringLiteral("Measure only the cases whose name holds TEXT."),
                                      QStringLiteral("TEXT"));
    parser.addOption(matching);
    parser.process(app);
    if (parser.isSet(windowOption)) {
        const QStringList where = parser.value(windowOption).split(QLatin1Char(','));
        if (where.size() != 4)
            return 1;
        return measureWindow(where[0], where[1], where[2], where[3] == QLatin1String("1"));
    }
    if (parser.isSet(browseOption)) {
        const QStringList where = parser.value(browseOption).split(QLatin1Char(','));
        if (where.size() != 4)
            return 1;
        return measureBrowse(where[0], where[1], where[2], where[3].toInt());
    }
    if (parser.isSet(measureOption)) {
        const QStringList where = parser.value(measureOption).split(QLatin1Char(','));
        if (where.size() != 4)
            return 1;
        return measure(where[0], where[1], where[2], where[3] == QLatin1String("1"));
    }

    QTextStream out(stdout);
    DevServerFixture server;
    if (!server.isRunning()) {
        out << "The development server did not start.\n";
        return 1;
    }
    out << QStringLiteral("%1  %2  %3  %4  %5\n")
               .arg(QStringLiteral("reply"), -52)
               .arg(QStringLiteral("MiB"), 5)
               .arg(QStringLiteral("result"), 8)
               .arg(QStringLiteral("entries"), 9)
               .arg(QStringLiteral("ms  peak rise MB  CPU s"), 23);
    const bool someOnly = parser.isSet(onlyWindow) || parser.isSet(onlyClient);
    const QList<Case> replyCases = someOnly ? QList<Case>() : cases();
    const QString only = parser.value(matching);
    for (const Case &c : replyCases) {
        if (!QLatin1String(c.name).contains(only))
            continue;
        const QByteArray body = c.body();
        server.setFault(QStringLiteral("files"), Fault::answer(200, body));
        const QString line = runChild(
            {QStringLiteral("--measure"),
             QStringList{server.address(), DevServerFixture::serviceDomain(),
                         DevServerFixture::caFile(), c.intoTree ? "1" : "0"}
                 .join(QLatin1Char(','))});
        const QStringList f = line.split(QLatin1Char(' '));
        out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                   .arg(QLatin1String(c.name), -52)
                   .arg(double(body.size()) / (1 << 20), 5, 'f', 1)
                   .arg(f.value(0, QStringLiteral("FAILED")), 8)
                   .arg(f.value(1), 9)
                   .arg(f.value(2), 6)
                   .arg(f.value(3), 9)
                   .arg(f.value(4), 6);
        out.flush();
    }

    if (!parser.isSet(onlyClient)) {
        out << QStringLiteral("\n%1  %2  %3  %4  %5  %6\n")
                   .arg(QStringLiteral("listing in the restore window"), -52)
                   .arg(QStringLiteral("MiB"), 5)
                   .arg(QStringLiteral("result"), 8)
                   .arg(QStringLiteral("rows"), 9)
                   .arg(QStringLiteral("ms  peak rise MB"), 16)
                   .arg(QStringLiteral("warnings, resident, CPU s, last"));
    }
    server.setFault(QStringLiteral("user/computers"), Fault::answer(200, "[]"));
    const QList<WindowCase> shownCases =
        parser.isSet(onlyClient) ? QList<WindowCase>() : windowCases();
    for (const WindowCase &c : shownCases) {
        if (!QLatin1String(c.name).contains(only))
            continue;
        const QByteArray body = c.body();
        server.setFault(QStringLiteral("directories"),
                        Fault::answer(200, c.files ? QByteArray(R"([{"name":"home/ann"}])") : body));
        server.setFault(QStringLiteral("files"), Fault::answer(200, c.files ? body : "[]"));
        const QString line = runChild(
            {QStringLiteral("--window"),
             QStringList{server.address(), DevServerFixture::serviceDomain(),
                         DevServerFixture::caFile(), c.files ? "1" : "0"}
                 .join(QLatin1Char(','))});
        const QStringList f = line.split(QLatin1Char(' '));
        out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7 %8\n")
                   .arg(QLatin1String(c.name), -52)
                   .arg(double(body.size()) / (1 << 20), 5, 'f', 1)
                   .arg(f.value(0, QStringLiteral("FAILED")), 8)
                   .arg(f.value(1), 9)
                   .arg(f.value(2), 6)
                   .arg(f.value(3), 9)
                   .arg(f.value(4), 3)
                   .arg(f.mid(5).join(QLatin1Char(' ')));
        out.flush();
    }

    // Browsing: five folders of 600,000 real files opened one after another.
    constexpr int kBrowsed = 5;
    const QString browseName = QStringLiteral("window: five folders of 600,000 files in turn");
    if (!parser.isSet(onlyClient) && browseName.contains(only)) {
        // Short names, so that the listing stays within the size of one reply.
        QByteArray body = "[";
        for (int i = 0; i < 600000; ++i)
            body += (i ? ",{\"name\":\"f" : "{\"name\":\"f") + QByteArray::number(i).rightJustified(7, '0')
                    + "\",\"size\":1000,\"version\":1,\"date\":1700000000}";
        body += ']';
        server.setFault(QStringLiteral("directories"), Fault::answer(200, namesListing(kBrowsed)));
        server.setFault(QStringLiteral("files"), Fault::answer(200, body));
        const QString line = runChild({QStringLiteral("--browse"),
                                       QStringList{server.address(), DevServerFixture::serviceDomain(),
                                                   DevServerFixture::caFile(), QString::number(kBrowsed)}
                                           .join(QLatin1Char(','))});
        const QStringList f = line.split(QLatin1Char(' '));
        out << QStringLiteral("%1  %2  %3  %4  %5  %6  %7\n")
                   .arg(browseName, -52)
                   .arg(double(body.size()) / (1 << 20), 5, 'f', 1)
                   .arg(f.value(0, QStringLiteral("FAILED")), 8)
                   .arg(f.value(1), 9)
                   .arg(f.value(2), 6)
                   .arg(f.value(3), 9)
                   .arg(f.mid(5).join(QLatin1Char(' ')));
        out.flush();
    }

    if (parser.isSet(onlyWindow) || parser.isSet(noClient))
        return 0;
    out << QStringLiteral("\n%1  %2  %3  %4  %5\n")
               .arg(QStringLiteral("listing in the real client's window, best of rounds"), -52)
               .arg(QStringLiteral("MiB"), 5)
               .arg(QStringLiteral("tree ms  rise MB"), 16)
               .arg(QStringLiteral("rows"), 7)
               .arg(QStringLiteral("rows ms  rise MB"), 16);
    const int rounds = qMax(1, parser.value(roundsOption).toInt());
    for (const WindowCase &c : clientCases()) {
        if (!QLatin1String(c.name).contains(only))
            continue;
        const QByteArray body = c.body();
        server.setFault(QStringLiteral("directories"),
                        Fault::answer(200, c.files ? QByteArray(R"([{"name":"big"}])") : body));
        server.setFault(QStringLiteral("files"), Fault::answer(200, c.files ? body : "[]"));
        // Best time and least rise of the rounds, each field on its own.
        QList<qint64> best;
        QString failure;
        for (int round = 0; round < rounds; ++round) {
            const QString line = runClient(server, parser.value(appchildOption),
                                           c.files ? QStringLiteral("big") : QStringLiteral("folder0"));
            const QStringList f = line.split(QLatin1Char(' '));
            if (f.size() != 5) {
                failure = line;
                break;
            }
            for (int i = 0; i < 5; ++i) {
                const qint64 v = f[i].toLongLong();
                if (best.size() <= i)
                    best.append(v);
                else
                    best[i] = qMin(best[i], v);
            }
        }
        if (!failure.isEmpty()) {
            out << QStringLiteral("%1  %2\n").arg(QLatin1String(c.name), -52).arg(failure);
            out.flush();
            continue;
        }
        out << QStringLiteral("%1  %2  %3 %4  %5  %6 %7\n")
                   .arg(QLatin1String(c.name), -52)
                   .arg(double(body.size()) / (1 << 20), 5, 'f', 1)
                   .arg(best[0], 7)
                   .arg(double(best[1]) / 1024, 8, 'f', 1)
                   .arg(best[2], 7)
                   .arg(best[3], 7)
                   .arg(double(best[4]) / 1024, 8, 'f', 1);
        out.flush();
    }
    return 0;
}
