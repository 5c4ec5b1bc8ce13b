// Folder scanner benchmark: a generated tree whose upload cache rows are all current (as finished
// uploads leave them) is scanned with nothing to queue. The scan runs in a child process of its
// own, so its peak memory is the scan's alone. Prints files per second, CPU microseconds (user +
// system) per file and peak memory.

#include "BenchSupport.h"
#include "FolderScannerThread.h"
#include "LocalStorage.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>

namespace {

// With ten subfolders in each top folder, one top folder holds 10 * 100 = 1000 files.
constexpr int kFilesPerFolder = 100;
constexpr int kFoldersPerLevel = 10;

// Debug lines are dropped, as the client's log does.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        std::fprintf(stderr, "%s\n", qPrintable(message));
}

// The highest resident size since the process started. It never falls, so a scan can be measured
// on its own only in a process that has done little else.
long peakKiB()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss; // KiB on Linux
}

// Scans the tree once and prints the figures; the child process's whole work.
int scanOnly(const QString &root, const QString &dataDir, int cpuUsage, qint64 expected)
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    // Opens the folder that the parent process filled, so the scan finds a row for each file of
    // the tree.
    if (!storage || !storage->init(dataDir)) {
        std::fprintf(stderr, "cannot open the local storage in %s\n", qPrintable(dataDir));
        return 1;
    }
    // Stored before the scanner is started, so the setting is in place for the whole scan.
    storage->storeCpuUsage(cpuUsage);
    const long before = peakKiB();
    // The scanner gets pointers to these counters; declared before it, they outlive it.
    std::atomic<quint64> found{0};
    std::atomic<quint64> foundSize{0};
    FolderScannerThread scanner(root, &found, &foundSize, true, false);
    // Counts the whole process. This thread only waits during the scan, so the difference is
    // essentially the scanner's own CPU time.
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer timer;
    timer.start();
    scanner.start();
    scanner.wait();
    const qint64 ns = timer.nsecsElapsed();
    const double cpu = processCpuSeconds() - cpuBefore;
    // Asks for a file waiting to be uploaded; the rows are all current, so an empty answer is
    // expected.
    const QString queued = storage->getFileFromUploadCache();
    // `expected` is the number the parent passed with --files, not a count by the scanner.
    // Example: 2 s of CPU for 100000 files is 20.0 us per file.
    std::printf("cpu_usage %d: %lld files in %.2f s = %.0f files/s; CPU %.2f s = %.1f us per file; "
                "queued %llu files%s; peak memory %ld KiB (%ld KiB before the scan)\n",
                cpuUsage, expected, double(ns) / 1e9, double(expected) / (double(ns) / 1e9), cpu,
                cpu * 1e6 / double(expected),
                static_cast<unsigned long long>(found.load()), queued.isEmpty() ? "" : " (queue NOT empty)",
                peakKiB(), before);
    // Anything found or queued means the scan did more than the intended no-change pass, so its
    // figures do not count as a success.
    return found == 0 && queued.isEmpty() ? 0 : 2;
}

} // namespace

int main(int argc, char *argv[])
{
    qInstallMessageHandler(quietHandler);
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Folder scanner benchmark"));
    parser.addHelpOption();
    QCommandLineOption filesOption(QStringLiteral("files"),
                                   QStringLiteral("files in the tree (default 100000)"),
                                   QStringLiteral("n"), QStringLiteral("100000"));
    QCommandLineOption workOption(QStringLiteral("work"),
                                  QStringLiteral("folder for the tree (default: temp)"),
                                  QStringLiteral("path"));
    QCommandLineOption dataOption(QStringLiteral("data"),
                                  QStringLiteral("folder for the databases (default: /dev/shm when "
                                                 "present, else temp)"),
                                  QStringLiteral("path"));
    QCommandLineOption scanOption(QStringLiteral("scan-only"), QStringLiteral("internal"));
    QCommandLineOption rootOption(QStringLiteral("root"), QStringLiteral("internal"),
                                  QStringLiteral("path"));
    QCommandLineOption cpuOption(QStringLiteral("cpu-usage"), QStringLiteral("internal"),
                                 QStringLiteral("n"), QStringLiteral("0"));
    parser.addOptions({filesOption, workOption, dataOption, scanOption, rootOption, cpuOption});
    parser.process(app);

    // At least 1, so the per-file divisions in scanOnly have no zero below the line.
    const qint64 total = std::max<qint64>(1, parser.value(filesOption).toLongLong());
    // The same program plays both parts; the child branches off here, before any folder is made.
    if (parser.isSet(scanOption))
        return scanOnly(parser.value(rootOption), parser.value(dataOption),
                        parser.value(cpuOption).toInt(), total);

    QTemporaryDir work(parser.isSet(workOption) ? parser.value(workOption) + QStringLiteral("/scan-XXXXXX")
                                                : QString());
    // /dev/shm is held in memory on Linux, which keeps disk speed out of the database work.
    const QString dataBase = parser.isSet(dataOption)
                                 ? parser.value(dataOption)
                                 : (QFileInfo(QStringLiteral("/dev/shm")).isDir() ? QStringLiteral("/dev/shm")
                                                                                  : QString());
    // Both temporary folders live until main returns, so they are still there while the children
    // scan them.
    QTemporaryDir data(dataBase.isEmpty() ? QString() : dataBase + QStringLiteral("/scan-data-XXXXXX"));
    if (!work.isValid() || !data.isValid()) {
        std::fprintf(stderr, "cannot make the temporary folders\n");
        return 1;
    }
    const QString root = work.filePath(QStringLiteral("tree"));

    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage || !storage->init(data.path())) {
        std::fprintf(stderr, "cannot open the local storage\n");
        return 1;
    }

    // The tree: folders of 100 files, ten subfolders a level.
    QElapsedTimer timer;
    timer.start();
    qint64 made = 0;
    // Has no bound of its own; the count of files made ends all three loops. 2500 files fill d0
    // and d1 and then s0 to s4 of d2.
    for (int top = 0; made < total; ++top) {
        for (int sub = 0; sub < kFoldersPerLevel && made < total; ++sub) {
            const QString folder = QStringLiteral("%1/d%2/s%3").arg(root).arg(top).arg(sub);
            QDir().mkpath(folder);
            for (int i = 0; i < kFilesPerFolder && made < total; ++i, ++made) {
                const QString path = QStringLiteral("%1/file%2.dat").arg(folder).arg(i);
                QFile file(path);
                if (!file.open(QIODevice::WriteOnly)) {
                    std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
                    return 1;
                }
                // Each file holds its own path, so contents differ between files and the hash
                // below needs no reading back.
                const QByteArray contents = path.toUtf8();
                file.write(contents);
                // Closed before the modification time is read: the write is still buffered until
                // then, and flushing it later could change the time after it was recorded.
                file.close();
                // What a finished upload leaves: row, version, modification time, block hash.
                const QDateTime modified = QFileInfo(path).lastModified();
                storage->storeFileInUploadCache(path, true);
                storage->storeFileVersion(path, 1);
                // This has to be the time found on disk, since the recorded rows are meant to
                // match the files exactly.
                storage->storeFileDate(path, modified);
                storage->storeFileBlock(
                    path, 1,
                    QString::fromLatin1(
                        QCryptographicHash::hash(contents, QCryptographicHash::Sha1).toHex()));
            }
        }
    }
    // The folder count rounds up: 250 files lie in 3 folders.
    std::printf("tree of %lld files in %lld folders made and recorded in %.1f s (tree %s, "
                "databases %s)\n",
                made, (made + kFilesPerFolder - 1) / kFilesPerFolder, double(timer.elapsed()) / 1000,
                qPrintable(root), qPrintable(data.path()));
    // The children write to the same standard output, so without this flush the line could appear
    // after theirs when the output goes to a pipe or file.
    std::fflush(stdout);

    int status = 0;
    // One process for each setting, because a second scan in the same process would start with the
    // first one's peak memory.
    for (int cpuUsage : {0, 1}) {
        QProcess child;
        child.setProcessChannelMode(QProcess::ForwardedChannels);
        // Passes the number of files really made, which the child uses for its per-file figures.
        child.start(QCoreApplication::applicationFilePath(),
                    {QStringLiteral("--scan-only"), QStringLiteral("--root"), root,
                     QStringLiteral("--data"), data.path(), QStringLiteral("--cpu-usage"),
                     QString::number(cpuUsage), QStringLiteral("--files"), QString::number(made)});
        // Waits without a time limit. A failure is remembered, but the next setting is still
        // measured.
        if (!child.waitForFinished(-1) || child.exitCode() != 0)
            status = 1;
    }
    return status;
}
