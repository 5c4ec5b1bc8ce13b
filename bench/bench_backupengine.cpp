// bench_backupengine: end-to-end backup benchmark, run by hand. Generates a folder tree, starts
// the development server as its own process, backs the tree up with the real engine at the
// highest throughput setting, then runs again with nothing changed, and prints wall time, client
// CPU seconds, MB/s, files/s, peak memory, requests, CPU ms per request and CPU s per GB of both
// runs, with requests and CPU ms per file. Main thread plus the engine's threads.

#include "BenchEngine.h"
#include "BenchServer.h"
#include "BenchSupport.h"
#include "EngineTiming.h"
#include "EngineTypes.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "MainThread.h"
#include "PlainKeyProtector.h"
#include "StorageCommunication.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMutex>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>

namespace {

// Keeps only the run summary line of the engine; everything else would flood the terminal.
QMutex g_logMutex;
// Guarded by g_logMutex, because the message handler runs in whichever thread logs while
// takeSummary() reads from the main thread. A newer summary replaces one not yet taken.
QString g_lastSummary;
// The handler that was in place before the benchmark's own; null until main installs that one,
// hence the check before it is called.
QtMessageHandler g_defaultHandler = nullptr;

void benchMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    // Matched by prefix alone: a summary line that began differently would be dropped like the
    // rest, and the run's row would show no summary.
    if (text.startsWith(QLatin1String("Files found:"))) {
        QMutexLocker lock(&g_logMutex);
        g_lastSummary = text;
        return;
    }
    // Fatal messages still go through, since Qt aborts the process after them and the reason would
    // otherwise be lost.
    if (type == QtFatalMsg && g_defaultHandler)
        g_defaultHandler(type, context, text);
}


// What makeTree() really wrote. A file that could not be opened is not counted, so files can be
// below the number asked for; the rates are computed from these figures.
struct Tree
{
    int files = 0;
    qint64 bytes = 0;
};

// A tree of the given number of files and about the given size, in mixed sizes and nested
// folders, dated an hour back so the upload worker takes every file at once.
// With smallFiles every file has 1 to 4 KiB instead and targetBytes is not used.
Tree makeTree(const QString &root, int fileCount, qint64 targetBytes, bool smallFiles)
{
    // Share of files and of bytes per size class: tiny, small, medium, large, huge.
    struct SizeClass
    {
        double fileShare;
        double byteShare;
    };
    // Both columns add up to 1. With 2000 files and 200 MB, the first class gets 1000 files
    // sharing 4 MB, about 4 kB each, and the last gets 10 files sharing 58 MB, about 5.8 MB each.
    const SizeClass classes[] = {{0.50, 0.02}, {0.30, 0.12}, {0.15, 0.30}, {0.045, 0.27}, {0.005, 0.29}};

    // The fixed seed makes runs with the same options produce the same sizes and contents, so
    // their figures can be compared.
    QRandomGenerator random(20240611);
    Tree tree;
    const QDateTime old = QDateTime::currentDateTime().addSecs(-3600);
    int made = 0;
    for (int c = 0; c < 5; ++c) {
        // The last class takes what the rounding down left over, so the counts add up to
        // fileCount. With 10 files the classes get 5, 3, 1, 0 and 1; the empty fourth class is why
        // the average below checks count before dividing.
        const int count = c == 4 ? fileCount - made : int(fileCount * classes[c].fileShare);
        const qint64 average = count > 0 ? qint64(targetBytes * classes[c].byteShare / count) : 0;
        for (int i = 0; i < count; ++i, ++made) {
            // Small files span 1024 to 4096 bytes, as bounded() excludes its limit. Otherwise a
            // size lies between half and one and a half times the average, 2000 to 6000 for an
            // average of 4000; the lower limit of 1 keeps files from being empty when the target
            // is 0.
            const qint64 size = smallFiles
                                    ? 1024 + qint64(random.bounded(3073u))
                                    : qMax<qint64>(1, average / 2 + qint64(random.bounded(quint32(average + 1))));
            // 20 and 7 share no factor, so the pairs run through 140 different folders before file
            // 140 lands in d0/s0 again. The running number in the file name keeps names unique
            // there.
            const QString folder = root + QStringLiteral("/d%1/s%2").arg(made % 20).arg(made % 7);
            QDir().mkpath(folder);
            QFile file(folder + QStringLiteral("/file%1.bin").arg(made));
            if (!file.open(QIODevice::WriteOnly))
                continue;
            // At most 1 MiB is held in memory however large the file is; the loop refills the
            // chunk before each write.
            QByteArray chunk(qMin<qint64>(size, 1 << 20), Qt::Uninitialized);
            qint64 left = size;
            while (left > 0) {
                const qint64 n = qMin<qint64>(left, chunk.size());
                random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
                file.write(chunk.constData(), n);
                left -= n;
            }
            // Without the flush, data still buffered would be written on close, after the date is
            // set, and the file would look freshly changed.
            file.flush();
            file.setFileTime(old, QFileDevice::FileModificationTime);
            ++tree.files;
            tree.bytes += size;
        }
    }
    return tree;
}


// Hands over the summary and clears it, so a run that logs none cannot show the one of the run
// before.
QString takeSummary()
{
    QMutexLocker lock(&g_logMutex);
    const QString summary = g_lastSummary;
    g_lastSummary.clear();
    return summary;
}

} // namespace

// The order of the steps matters: the private home comes before anything looks up its folders, the
// server before the first request, the login before the storage is filled with its session and
// key, and all of that before the engine starts.
int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    registerEngineMetaTypes();

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("End-to-end backup benchmark of the engine."));
    parser.addHelpOption();
    const QCommandLineOption filesOption(QStringLiteral("files"), QStringLiteral("Files in the tree."),
                                         QStringLiteral("N"), QStringLiteral("2000"));
    const QCommandLineOption sizeOption(QStringLiteral("megabytes"),
                                        QStringLiteral("Approximate size of the tree."),
                                        QStringLiteral("MB"), QStringLiteral("200"));
    const QCommandLineOption pauseOption(QStringLiteral("cycle-pause-ms"),
                                         QStringLiteral("Engine pauses while scanning and uploading "
                                                        "(default: the production 100 ms)."),
                                         QStringLiteral("MS"), QStringLiteral("100"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("The torvaline-devserver program."),
                                          QStringLiteral("PATH"),
                                          QStringLiteral(TORVALINE_DEVSERVER_PROGRAM));
    const QCommandLineOption cpuOption(QStringLiteral("cpu-usage"),
                                       QStringLiteral("The cpu_usage setting: 0 full speed, 1 the "
                                                      "cipher yields the processor (default 0)."),
                                       QStringLiteral("N"), QStringLiteral("0"));
    const QCommandLineOption smallOption(QStringLiteral("small-files"),
                                         QStringLiteral("Every file 1 to 4 KiB (--megabytes is "
                                                        "not used)."));
    parser.addOptions({filesOption, sizeOption, pauseOption, cpuOption, serverOption, smallOption});
    // Ends the program itself on --help or an unknown option, so the lines below see only known
    // options. A value that is not a number becomes 0.
    parser.process(app);
    const int fileCount = parser.value(filesOption).toInt();
    // Decimal megabytes, matching the division by 1e6 in the report.
    const qint64 targetBytes = parser.value(sizeOption).toLongLong() * 1000 * 1000;
    const quint32 cyclePause = parser.value(pauseOption).toUInt();
    const int cpuUsage = parser.value(cpuOption).toInt();

    QTextStream out(stdout);

    // A private home for the client's data folder.
    QTemporaryDir home;
    // The folder is deleted with this object. It is declared before the server and the engine, so
    // it is destroyed after both.
    if (!home.isValid())
        return 1;
    for (const char *sub : {"home/.local/share", "home/.config", "home/.cache", "tree"})
        QDir(home.path()).mkpath(QString::fromLatin1(sub));
    // Set before the server starts, which therefore inherits these folders too.
    qputenv("HOME", QFile::encodeName(home.path() + QStringLiteral("/home")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/home/.local/share")));
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/home/.config")));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(home.path() + QStringLiteral("/home/.cache")));
    const QString treeRoot = home.path() + QStringLiteral("/tree");

    out << "Generating " << fileCount << " files, about " << targetBytes / 1000000 << " MB ...\n";
    out.flush();
    const Tree tree = makeTree(treeRoot, fileCount, targetBytes, parser.isSet(smallOption));
    out << "Tree: " << tree.files << " files, " << QString::number(double(tree.bytes) / 1e6, 'f', 1)
        << " MB\n";

    // The development server in its own process, so its work and memory are not counted.
    QProcess server;
    // The address is empty unless all three address lines arrived in time; the message has already
    // been printed, so only the exit is left.
    if (startTrustedDevServer(&server, parser.value(serverOption), out).address.isEmpty())
        return 1;

    LoginResult login;
    {
        StorageCommunication communication;
        // The result is not looked at here: if the account could not be made, the login that
        // follows fails and reports the status.
        communication.registerUser(QStringLiteral("bench"), QStringLiteral("bench@example.com"),
                                   QStringLiteral("secret"), QStringLiteral("ST"));
        login = communication.login(QStringLiteral("bench@example.com"), QStringLiteral("secret"),
                                    QStringLiteral("bench-pc"), QStringLiteral("ST"));
    }
    if (!login.success) {
        out << "Could not log in to the development server (status " << login.httpStatus << ").\n";
        server.kill();
        server.waitForFinished();
        return 1;
    }

    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QString dataDir = home.path() + QStringLiteral("/home/.local/share/Torvaline");
    QDir().mkpath(dataDir);
    if (!storage->init(dataDir)) {
        out << "Could not open the local storage.\n";
        return 1;
    }
    storage->storeComputerName(QStringLiteral("bench-pc"));
    storage->storeSessionId(login.sessionId);
    storage->storeDataKey(login.key);
    storage->storeNetworkThroughput(86);
    storage->storeCpuUsage(cpuUsage);
    storage->storeDirectories({treeRoot});

    EngineTiming timing;
    // One option drives both pauses, so scanning and uploading are always measured with the same
    // value.
    timing.runningPauseMs = cyclePause;
    timing.uploadStartedPauseMs = cyclePause;
    timing.heartbeatFirstMs = 50;

    // Installed before the engine exists so that its first summary is caught, and late enough that
    // messages of the set-up still print.
    g_defaultHandler = qInstallMessageHandler(benchMessageHandler);

    MainThread engine(timing);
    std::atomic<int> finished {0};
    // Connected before the engine starts, or the end of the first run could be missed. The count
    // goes up in the thread that emits the signal, hence the atomic.
    countFinishedRuns(engine, storage, finished);

    struct Figures
    {
        double wall = 0;
        double cpu = 0;
        double peakMb = 0;
        QString summary;
        int status = -1;
        quint64 requests = 0;
    };
    // Measures one run. The argument run is the total of finished runs to wait for, not a number
    // per call: 1 for the first, 2 for the second. begin() is called after the counters are read,
    // so its own cost is included.
    auto measure = [&](int run, const std::function<void()> &begin) {
        Figures f;
        // The kernel keeps one peak for the whole process; without the reset the second run would
        // report at least the peak of the first.
        resetPeakResidentMemory();
        const double cpuBefore = processCpuSeconds();
        const quint64 requestsBefore = StorageCommunication::requestsSent();
        QElapsedTimer wall;
        wall.start();
        begin();
        if (!waitForRuns(engine, finished, run, kRunWaitMs))
            f.summary = QStringLiteral("timed out");
        f.wall = double(wall.nsecsElapsed()) / 1e9;
        f.cpu = processCpuSeconds() - cpuBefore;
        f.requests = StorageCommunication::requestsSent() - requestsBefore;
        f.peakMb = processMemoryMb("VmHWM:");
        // Taken even after a timeout, so that nothing stays behind for the next run; the timeout
        // text still wins in the row.
        const QString summary = takeSummary();
        if (f.summary.isEmpty())
            f.summary = summary;
        f.status = storage->getLastBackupStatus();
        return f;
    };

    // First run: forced by the first start, since no backup was ever made.
    const Figures first = measure(1, [&] { engine.start(); });
    const double mb = double(tree.bytes) / 1e6;
    out << "\nEngine pause while scanning and uploading: " << cyclePause
        << " ms; network_throughput 86; cpu_usage " << cpuUsage << "\n";
    // Each arg() fills the lowest marker left, so the calls must stay in column order, with the
    // same widths as in row() below. A negative width aligns to the left.
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11  %12\n")
               .arg(QStringLiteral("run"), -10)
               .arg(QStringLiteral("wall s"), 9)
               .arg(QStringLiteral("CPU s"), 9)
               .arg(QStringLiteral("MB/s"), 9)
               .arg(QStringLiteral("files/s"), 9)
               .arg(QStringLiteral("peak MB"), 9)
               .arg(QStringLiteral("requests"), 9)
               .arg(QStringLiteral("req/file"), 8)
               .arg(QStringLiteral("CPU ms/req"), 10)
               .arg(QStringLiteral("CPU ms/file"), 11)
               .arg(QStringLiteral("CPU s/GB"), 9)
               .arg(QStringLiteral("engine summary"));
    // For a tree of 2000 files and 200 MB, a run of 25 s with 10 CPU seconds and 4000 requests
    // gives 8 MB/s, 80 files/s, 2.5 ms per request, 5 ms per file and 50 CPU s/GB.
    auto row = [&](const QString &name, const Figures &f) {
        const double perRequestMs = f.requests > 0 ? f.cpu * 1000.0 / double(f.requests) : 0.0;
        const double files = tree.files > 0 ? double(tree.files) : 1.0;
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9 %10 %11  %12 (status %13)\n")
                   .arg(name, -10)
                   .arg(f.wall, 9, 'f', 2)
                   .arg(f.cpu, 9, 'f', 2)
                   .arg(mb / f.wall, 9, 'f', 2)
                   .arg(double(tree.files) / f.wall, 9, 'f', 1)
                   .arg(f.peakMb, 9, 'f', 1)
                   .arg(f.requests, 9)
                   .arg(double(f.requests) / files, 8, 'f', 2)
                   .arg(perRequestMs, 10, 'f', 2)
                   .arg(f.cpu * 1000.0 / files, 11, 'f', 2)
                   .arg(f.cpu / (double(tree.bytes) / 1e9), 9, 'f', 1)
                   .arg(f.summary.simplified())
                   .arg(f.status);
    };
    // The first run's row before the second run starts: a second run that never ends loses
    // nothing of the first.
    row(QStringLiteral("first"), first);
    out.flush();
    const Figures second = measure(2, [&] { engine.forceBackupStart(); });

    // The loop must see the thread end before main returns: the engine's signal still counts into
    // the local variable finished, and a QThread must not be destroyed while running. Events are
    // handled meanwhile, so calls queued to this thread are delivered.
    engine.stopRunning();
    while (engine.isRunning())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    qInstallMessageHandler(g_defaultHandler);
    // Stopped only after the engine, which could otherwise lose its server in the middle of a
    // request. It gets five seconds to end by itself.
    server.terminate();
    if (!server.waitForFinished(5000))
        server.kill();

    row(QStringLiteral("unchanged"), second);
    out << "(MB/s, files/s and CPU s/GB of the unchanged run: tree size and file count over its "
           "wall time and CPU time; CPU is user + system of the client process.)\n";
    // Success needs both runs to have stored LAST_BACKUP_OK, so a script can rely on the exit code
    // without reading the table.
    return first.status == LAST_BACKUP_OK && second.status == LAST_BACKUP_OK ? 0 : 1;
}
