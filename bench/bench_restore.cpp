// bench_restore: restore benchmark, run by hand. Starts the development server as its own
// process, backs one large file up with the real engine, then restores it with the real
// downloader in a fresh process of this program (so the backup's memory is not counted) and
// prints its peak resident memory, throughput and CPU seconds per GB. Then builds a folder of
// 10,000 and of 100,000 files in memory and times showing it in the contents list and ticking it
// in the directory tree, both shown in views, restores folders of 40,000 and 200,000 empty
// files with the folder's contents shown and hidden, and times ticking, unticking and closing
// up to 800,000 flat folders and 700,000 shuffled files. With --chain-only it backs up chains
// of folders 500 and 2,000 deep, a file in each, and times their restore into a chosen folder
// and back in place, per level. Main thread plus the engine's threads.

#include "BenchEngine.h"
#include "BenchServer.h"
#include "BenchSupport.h"
#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EngineTiming.h"
#include "EngineTypes.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "KeyProtector.h"
#include "LocalStorage.h"
#include "MainThread.h"
#include "PathUtils.h"
#include "PlainKeyProtector.h"
#include "RestoreDialog.h"
#include "RestoreFiles.h"
#include "SelectionModeCustomPath.h"
#include "SelectionModeOriginalPath.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLocale>
#include <QProcess>
#include <QProgressBar>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTextStream>
#include <QThread>
#include <QTreeView>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <random>

namespace {

// Lets only fatal messages through to stderr, since Qt aborts the process once the handler returns
// from one. Debug, info, warning and critical messages are dropped, which keeps them from mixing
// with the printed figures.
void quietHandler(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtFatalMsg)
        fprintf(stderr, "%s\n", qPrintable(text));
}

// Points the downloader at dest, starts it and waits for its end.
void restoreToEnd(RestoreFiles &files, const QString &dest)
{
    // An empty dest is passed on as it is; the chain benchmark uses that for a restore in place.
    files.setTargetFolder(dest);
    // The spy is connected before start(), so a completion signalled early, even from within
    // start(), is recorded and the loop below ends at once.
    QSignalSpy done(&files, &RestoreFiles::restoreCompleted);
    files.start();
    // wait() runs an event loop, so signals queued from other threads get delivered here. The 1000
    // ms is only how often the condition is looked at again; the wait as a whole has no time
    // limit.
    while (done.isEmpty())
        done.wait(1000);
}

// Installs the plain key protector, then opens the storage in a fixed directory below home. The
// process that makes the backup and the fresh one that restores both come through here with the
// same home, so the second finds the session and data key the first stored. Null when there is no
// storage instance or init() fails.
QSharedPointer<LocalStorage> openStorage(const QString &home)
{
    KeyProtector::setInstance(QSharedPointer<KeyProtector>(new PlainKeyProtector));
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QString dataDir = home + QStringLiteral("/home/.local/share/Torvaline");
    QDir().mkpath(dataDir);
    return storage && storage->init(dataDir) ? storage : QSharedPointer<LocalStorage>();
}

// A restore phase's storage, opened, and its folder to restore into, made: *dest; null when
// the storage did not open.
QSharedPointer<LocalStorage> openPhase(const QString &home, QTextStream &out, QString *dest)
{
    const QSharedPointer<LocalStorage> storage = openStorage(home);
    if (!storage) {
        out << "Could not open the local storage.\n";
        return storage;
    }
    *dest = home + QStringLiteral("/restored");
    QDir().mkpath(*dest);
    return storage;
}

// The restore of one file, in this process: prints the figures.
int restorePhase(const QString &home, const QString &file, qint64 size)
{
    // The result becomes the exit code of the fresh process, which the parent takes over as its
    // own status: 0 for a good restore, 1 otherwise.
    QTextStream out(stdout);
    QString dest;
    const QSharedPointer<LocalStorage> storage = openPhase(home, out, &dest);
    if (!storage)
        return 1;
    RestoreFileRecord record;
    record.targetPath = dest + QStringLiteral("/big.bin");
    // The server path is built from the file's path at backup time, not from the place it is
    // restored to. Both processes must therefore agree on the home folder.
    record.serverPath = toServerPath(file);
    // Type 1 marks a file; the chain restore below uses 0 for folders.
    record.type = 1;
    record.size = size;
    RestoreList list;
    list.insert(record.targetPath, record);

    // These widgets are never shown; they only give the downloader the window, label and bar it
    // takes. Declared before it, they are destroyed after it, so its pointers stay valid for its
    // whole life.
    QWidget window;
    QLabel label;
    QProgressBar bar;
    const double startMb = processMemoryMb("VmRSS:");
    // Resetting the high-water mark here keeps start-up and opening the storage out of the peak.
    // The peak read later is still the whole process's resident memory, not a rise, which is why
    // the figure from before the restore is printed as well.
    resetPeakResidentMemory();
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    // Both clocks start before the downloader is constructed, so its set-up counts towards time
    // and CPU.
    wall.start();
    RestoreFiles files(list, &window, &bar, &label, QString(), QString());
    restoreToEnd(files, dest);
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    const double cpu = processCpuSeconds() - cpuBefore;
    const double peak = processMemoryMb("VmHWM:");
    // The size comparison also catches a file that never appeared, because QFileInfo reports size
    // 0 for a missing one.
    const bool ok = files.failedFiles().isEmpty() && QFileInfo(record.targetPath).size() == size;
    // Throughput and CPU use decimal units while the peak line uses GiB. For the default 1024 MiB,
    // size is 1,073,741,824 bytes: mb is about 1073.7, so a restore of 10 s prints 107.4 MB/s, and
    // the peak line says 1 GB.
    const double mb = double(size) / 1e6;
    out << "restored " << QString::number(mb, 'f', 0) << " MB: " << (ok ? "ok" : "FAILED") << " ("
        << files.errorReason() << ")\n";
    const QMap<QString, DownloadErrorRecord *> failed = files.failedFiles();
    for (auto it = failed.cbegin(); it != failed.cend(); ++it)
        out << "  failed: " << it.key() << ": " << it.value()->reason << "\n";
    out << "resident memory before the restore: " << QString::number(startMb, 'f', 1) << " MB\n";
    // "1 GB" for a whole number of GiB, as the default run prints it.
    const double gib = double(size) / (1 << 30);
    // A whole number of GiB prints without decimals; 1536 MiB leaves a remainder and prints as
    // 1.50.
    const int places = size % (qint64(1) << 30) == 0 ? 0 : 2;
    out << "peak memory restoring " << QString::number(gib, 'f', places) << " GB: "
        << QString::number(peak, 'f', 0) << " MB\n";
    out << "restore throughput: " << QString::number(mb / seconds, 'f', 1) << " MB/s ("
        << QString::number(seconds, 'f', 1) << " s wall)\n";
    out << "client CPU: " << QString::number(cpu / (double(size) / 1e9), 'f', 2) << " s per GB\n";
    return ok ? 0 : 1;
}

// The sign carries the outcome: 2.5 gives "2.50 s", while -2.5 gives "FAILED after 2.5 s". The
// timing functions negate their result on failure to fit this.
QString seconds(double s)
{
    return s < 0 ? QStringLiteral("FAILED after %1 s").arg(-s, 0, 'f', 1)
                 : QStringLiteral("%1 s").arg(s, 0, 'f', 2);
}

// The chain below tree: levels folders "k", each below the one before, a small file "f" in
// each; relative paths and contents, in order.
QList<QPair<QString, QByteArray>> chainFiles(int levels)
{
    // The result depends on levels alone, and it has to stay so. The backup process writes these
    // files, and the restore process calls this again to build its list and to compare contents,
    // with nothing handed over but the number of levels.
    QList<QPair<QString, QByteArray>> files;
    QString relative;
    for (int level = 1; level <= levels; ++level) {
        relative += QStringLiteral("/k");
        // Sizes run from 50 to 146 bytes and start over every 97 levels. Level 1 gives 51 bytes
        // beginning with 31, level 2 gives 52 bytes beginning with 62, so neighbouring levels
        // cannot be mistaken for each other.
        QByteArray content(50 + level % 97, Qt::Uninitialized);
        for (qsizetype i = 0; i < content.size(); ++i)
            content[i] = char((level * 31 + i) & 0xff);
        // Callers get the folder by cutting the last two characters, so "/k/k/f" becomes "/k/k". A
        // file name of another length would break them.
        files.append({relative + QStringLiteral("/f"), content});
    }
    return files;
}

// A default-constructed value already reads as failed, because seconds starts out negative.
struct ChainFigures
{
    double seconds = -1; // negative when a file came back wrong or the restore failed
    double cpu = 0;      // this process's processor seconds (the server runs in its own)
};

// The restore of the backed-up chain below tree with the real downloader, into a fresh folder
// (dest) or, dest empty, back in place with the chain gone.
ChainFigures timeChainRestore(const QString &tree, int levels, const QString &dest)
{
    const QList<QPair<QString, QByteArray>> files = chainFiles(levels);
    // Only the target side changes with dest; server paths are always built from tree. With a
    // chosen folder, "/k/f" is restored to dest + "/tree/k/f"; in place it returns to tree +
    // "/k/f". Removing the old tree happens before the clocks start, and the later comparison does
    // not need it, as the expected contents are generated.
    const QString base = dest.isEmpty() ? tree : dest + QStringLiteral("/tree");
    if (dest.isEmpty())
        QDir(tree).removeRecursively();
    // The list the window builds for the ticked chain: its folders and their files.
    RestoreList list;
    // Adds one entry under its target path, taking both the target and the server path from the
    // same relative path.
    const auto add = [&](const QString &relative, int type, int size) {
        RestoreFileRecord record;
        record.targetPath = base + relative;
        record.serverPath = toServerPath(tree + relative);
        record.type = type;
        record.size = size;
        list.insert(record.targetPath, record);
    };
    // The empty relative path is the tree folder itself. With a folder and a file per level after
    // it, 500 levels make a list of 1,001 entries.
    add(QString(), 0, 0);
    for (const auto &file : files) {
        add(file.first.left(file.first.size() - 2), 0, 0);
        add(file.first, 1, int(file.second.size()));
    }
    QWidget window;
    QLabel label;
    const double cpuBefore = processCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    // No progress bar is passed here, unlike in the single-file restore.
    RestoreFiles restore(list, &window, nullptr, &label, QString(), QString());
    restoreToEnd(restore, dest);
    ChainFigures figures;
    // Time and CPU are taken before the files are read back, so checking them costs the figures
    // nothing.
    figures.seconds = double(wall.nsecsElapsed()) / 1e9;
    figures.cpu = processCpuSeconds() - cpuBefore;
    bool ok = restore.errorReason().isEmpty() && restore.failedFiles().isEmpty();
    // Each file is compared byte for byte with its generated content. Once ok is false the &&
    // stops before open(), so the remaining files are not read.
    for (const auto &file : files) {
        QFile restored(base + file.first);
        ok = ok && restored.open(QIODevice::ReadOnly) && restored.readAll() == file.second;
    }
    // Negating keeps the elapsed time visible while marking the run as failed.
    if (!ok)
        figures.seconds = -figures.seconds;
    return figures;
}

// Uses the absolute time for the per-level figure, so a failed run still shows a positive cost.
// For example, 1.5 s over 500 levels gives 3.00 ms per level. levels must not be zero.
QString chainLine(const ChainFigures &figures, int levels)
{
    return seconds(figures.seconds) + QStringLiteral(" (%1 ms per level), client CPU %2 s (%3 ms per level)")
                                          .arg(std::abs(figures.seconds) * 1e3 / levels, 0, 'f', 2)
                                          .arg(figures.cpu, 0, 'f', 2)
                                          .arg(figures.cpu * 1e3 / levels, 0, 'f', 2);
}

// The restores of the chain, in this process: prints the figures.
int chainPhase(const QString &home, const QString &tree, int levels)
{
    QTextStream out(stdout);
    QString dest;
    const QSharedPointer<LocalStorage> storage = openPhase(home, out, &dest);
    if (!storage)
        return 1;
    // The restore into the chosen folder runs first; the one in place then deletes the original
    // tree before bringing it back.
    const ChainFigures chosen = timeChainRestore(tree, levels, dest);
    const ChainFigures inPlace = timeChainRestore(tree, levels, QString());
    const QString count = QLocale(QLocale::English).toString(levels);
    out << "restore a chain of " << count << " levels (" << count << " files) to a chosen folder: "
        << chainLine(chosen, levels) << "\n";
    out << "restore a chain of " << count << " levels (" << count << " files) in place: " << chainLine(inPlace, levels)
        << "\n";
    // Failed restores have negative seconds, so the exit code is 0 only when both came back whole.
    return chosen.seconds > 0 && inPlace.seconds > 0 ? 0 : 1;
}

// Milliseconds for showing and for ticking a folder. Both stay 0 when the folder was not found in
// the tree, and tickMs is -1 when the tick did not select every file.
struct FolderFigures
{
    double showMs = 0;
    double tickMs = 0;
};

// A folder of n files in an entry tree of its own, behind the real models and views.
struct BenchFolder
{
    // n files in the folder bench/folder, in the client's order or shuffled as a server may
    // send them, and flatFolders folders beside bench under the computer.
    explicit BenchFolder(int n, qint64 baseSize = 1000, bool shuffled = false, int flatFolders = 0)
    {
        container.root()->setName(QStringLiteral("bench-pc"));
        EntryParser parser;
        Directory *folder = parser.createPath(QStringLiteral("bench/folder"), container.root(), false);
        // Starts as 0 to n - 1 in order. The shuffle uses a fixed seed, so repeated rounds over
        // the same n get the files in the same order and their times can be compared.
        std::vector<int> order(static_cast<size_t>(n));
        std::iota(order.begin(), order.end(), 0);
        if (shuffled)
            std::shuffle(order.begin(), order.end(), std::mt19937(20261217));
        // Names are padded to six digits (42 gives "file000042.txt"), so without the shuffle they
        // arrive in alphabetical order. Sizes are baseSize + i and thus all different, except that
        // a baseSize of 0 makes every file empty, which the empty-file restore relies on.
        for (const int i : order)
            parser.createFile(QStringLiteral("file%1.txt").arg(i, 6, 10, QLatin1Char('0')),
                              QStringLiteral("12:00:00 01.02.2026"), baseSize ? baseSize + i : 0, 1,
                              folder, false);
        for (int i = 0; i < flatFolders; ++i)
            parser.createPath(QStringLiteral("f%1").arg(i, 6, 10, QLatin1Char('0')), container.root(), false);
        // The map holds plain pointers to the two members below it, and both models get the
        // address of the map. Neither may go away or move while the models live.
        modes.insert(SelectionModeOriginalPathId, &original);
        modes.insert(SelectionModeCustomPathId, &custom);
        directories.setSelectionModes(&modes);
        directories.setSelectionMode(SelectionModeCustomPathId);
        contents.setSelectionModes(&modes);
        contents.setSelectionMode(SelectionModeCustomPathId);
        // Sorting compares the items' UserRole data instead of the displayed text.
        contents.setSortRole(Qt::UserRole);
        tree.setModel(&directories);
        RestoreDialog::setUpContentsView(&list, &contents);
        tree.resize(300, 600);
        list.resize(500, 600);
        // Setting BENCH_NO_VIEWS to a non-empty value leaves the views hidden, though still
        // attached to their models, so the figures hold less layout and painting.
        if (qEnvironmentVariableIsEmpty("BENCH_NO_VIEWS")) {
            tree.show();
            list.show();
        }
        // The entries go in only now, with models and views connected. Expanding everything and
        // running the event loop then finishes the pending layout here, before a caller starts its
        // clock.
        directories.setRootEntry(container.root());
        tree.expandAll();
        QCoreApplication::processEvents();
        // Stays null when no item matches: value(0) of an empty list is a null pointer, and the
        // cast passes it on. Callers test folderItem before they show or tick it. The flat
        // folders, named like "f000000", cannot match "folder" exactly.
        folderItem = dynamic_cast<DirectoryItem *>(
            directories.findItems(QStringLiteral("folder"), Qt::MatchExactly | Qt::MatchRecursive, 0).value(0));
    }

    // Shows item in the contents list as a click in the tree does.
    void show(DirectoryItem *item)
    {
        // Clearing a standard item model removes its header items too, so the labels are set again
        // each time.
        contents.clear();
        contents.setHorizontalHeaderLabels({QStringLiteral("Name"), QStringLiteral("Size"), QStringLiteral("Date")});
        contents.setDirectory(item, QStringLiteral("bench-pc"), QStringLiteral("linux"), false);
        // Runs the layout the view has put off, so a caller timing show() measures it as well.
        QCoreApplication::processEvents();
    }

    // Sets the check state through the model's setData(), the way a view does for a clicked box,
    // so everything hanging on a tick runs. folderItem must not be null.
    bool tick() { return directories.setData(folderItem->index(), Qt::Checked, Qt::CheckStateRole); }

    // Members are destroyed in reverse order, so the declaration order matters: the views go
    // first, then the models, then the selection modes, and the entries last. Moving the container
    // or the modes below the models would leave the models with dangling pointers during teardown.
    EntryContainer container;
    QMap<int, SelectionModeInterface *> modes;
    SelectionModeOriginalPath original;
    SelectionModeCustomPath custom;
    DirectoryModel directories;
    ContentModel contents;
    QTreeView tree;
    QTreeView list;
    DirectoryItem *folderItem = nullptr;
};

// Shows and ticks a folder of n files.
FolderFigures timeFolder(int n)
{
    BenchFolder bench(n);
    FolderFigures figures;
    if (!bench.folderItem)
        return figures;

    QElapsedTimer timer;
    timer.start();
    bench.show(bench.folderItem);
    figures.showMs = double(timer.nsecsElapsed()) / 1e6;

    timer.restart();
    bench.tick();
    // The view's reaction to the changed check states belongs to the cost of the tick, so it runs
    // before the clock is read.
    QCoreApplication::processEvents();
    figures.tickMs = double(timer.nsecsElapsed()) / 1e6;
    // The tick counts only if all n files ended up selected; -1 marks one that fell short.
    if (bench.folderItem->selectedContent.size() != n)
        figures.tickMs = -1;
    return figures;
}

// Milliseconds since the timer started, with the views laid out and painted.
double settledMs(const QElapsedTimer &timer, BenchFolder &bench)
{
    // The first pass delivers queued updates, repaint() then paints at once instead of scheduling
    // it, and the second pass handles what the painting posted. The timer is only read, so the
    // caller restarts it between steps. Hidden views skip the painting.
    QCoreApplication::processEvents();
    bench.tree.repaint();
    bench.list.repaint();
    QCoreApplication::processEvents();
    return double(timer.nsecsElapsed()) / 1e6;
}

// A value of -1 means not measured or failed, and so a default one marks a bench that could not be
// set up.
struct TickFigures
{
    double tickMs = -1;
    double untickMs = -1;
    double closeMs = -1;
    double tickMb = -1; // the peak rise of the tick
};

// Ticks and unticks the computer over flat folders (n folders) or a shown folder of n files
// sent shuffled, then tears models, views and tree down: the window's close.
TickFigures timeTickAndClose(int n, bool folders)
{
    TickFigures figures;
    // Held by pointer so that reset() can destroy the whole bench at a chosen moment under the
    // timer. In the flat-folder case bench/folder exists but is empty.
    auto bench = std::make_unique<BenchFolder>(folders ? 0 : n, 1000, true, folders ? n : 0);
    if (!bench->folderItem)
        return figures;
    DirectoryItem *ticked = folders ? bench->directories.root() : bench->folderItem;
    if (!folders)
        bench->show(bench->folderItem);
    QCoreApplication::processEvents();
    // After the reset the high-water mark starts again from the current resident memory. The value
    // read next is therefore the level before the tick, and the difference taken afterwards is the
    // tick's own peak rise, painting included.
    resetPeakResidentMemory();
    const double before = processMemoryMb("VmHWM:");
    QElapsedTimer timer;
    timer.start();
    bench->directories.setData(ticked->index(), Qt::Checked, Qt::CheckStateRole);
    figures.tickMs = settledMs(timer, *bench);
    figures.tickMb = processMemoryMb("VmHWM:") - before;
    // Looked at before the untick, which undoes it. The computer has n + 1 children, the n flat
    // folders and bench, so row n is the last one; finding it checked shows that the tick got to
    // the end.
    const bool ticks = folders ? storedCheckState(bench->directories.root()->child(n, 0)) == Qt::Checked
                               : bench->folderItem->selectedContent.size() == n;
    timer.restart();
    bench->directories.setData(ticked->index(), Qt::Unchecked, Qt::CheckStateRole);
    figures.untickMs = settledMs(timer, *bench);
    // Either a tick that missed something or an untick that left files selected spoils both
    // figures. The closing time is still measured.
    if (!ticks || !bench->folderItem->selectedContent.isEmpty())
        figures.tickMs = figures.untickMs = -1;
    timer.restart();
    // Destroys views, models and entries in one go; this is all that closeMs covers.
    bench.reset();
    figures.closeMs = double(timer.nsecsElapsed()) / 1e6;
    return figures;
}

int printTicks(QTextStream &out)
{
    out << "Ticking and closing (best of three) ...\n";
    out.flush();
    int status = 0;
    for (const bool folders : {true, false}) {
        for (const int n : folders ? QList<int> {100000, 400000, 800000} : QList<int> {100000, 400000, 700000}) {
            // Starting from the largest double lets the first round replace every field.
            TickFigures best {std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                              std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
            for (int round = 0; round < 3; ++round) {
                const TickFigures f = timeTickAndClose(n, folders);
                if (f.tickMs < 0)
                    status = 1;
                // Each field takes its own minimum, so the four printed figures may come from
                // different rounds. A failed round's -1 is smaller than any real time and
                // therefore stays visible in the output.
                best = {qMin(best.tickMs, f.tickMs), qMin(best.untickMs, f.untickMs), qMin(best.closeMs, f.closeMs),
                        qMin(best.tickMb, f.tickMb)};
            }
            out << (folders ? "the computer over " : "a shown folder of ") << QLocale(QLocale::English).toString(n)
                << (folders ? " flat folders" : " shuffled files") << ": tick " << QString::number(best.tickMs, 'f', 0)
                << " ms (peak rise " << QString::number(best.tickMb, 'f', 0) << " MB), untick "
                << QString::number(best.untickMs, 'f', 0) << " ms, close " << QString::number(best.closeMs, 'f', 0)
                << " ms\n";
            out.flush();
        }
    }
    return status;
}

// Seconds to restore a ticked folder of n empty files into a fresh folder, as the restore
// window does it, with the folder's contents shown in the list or the list showing the top;
// a negative figure when the restore went wrong. Empty files need no server.
double timeEmptyRestore(int n, bool shown)
{
    // A base size of 0 makes all n files empty.
    BenchFolder bench(n, 0);
    QTemporaryDir dest;
    if (!bench.folderItem || !dest.isValid())
        return -1;
    // The hidden case shows the computer's own contents instead, so the ticked files have no rows
    // in the visible list while they are restored.
    bench.show(shown ? bench.folderItem : bench.directories.root());
    bench.tick();
    QCoreApplication::processEvents();

    // The restore button's steps: the list (the destination folder and the files), built
    // through a scratch contents model.
    DirectoryItem *root = bench.custom.findSelectionRoot(bench.directories.root());
    if (!root)
        return -1;
    // Declared outside the block so that the list outlives the scratch model, which is destroyed
    // before the restore starts and stays out of its time.
    RestoreList items;
    {
        ContentModel scratch;
        scratch.setSelectionModes(&bench.modes);
        scratch.setSelectionMode(SelectionModeCustomPathId);
        scratch.setDirectory(bench.contents.shownDirectory(), QStringLiteral("bench-pc"), QStringLiteral("linux"),
                             false);
        auto *parentItem = root->parentDirectoryItem();
        // The base is the server path of the selection root's parent, or empty when the root has
        // no parent.
        const QString base = parentItem ? toServerPath(EntryContainer::path(parentItem->entry())) : QString();
        items = bench.custom.collectRestoreItems(root, base, dest.path(), &scratch, false);
        bench.custom.reset();
    }
    // The scratch model was given the same folder and is gone by now, so the folder's contentRoot
    // is set to the root item of the visible list, which lives on through the restore.
    if (DirectoryItem *showing = bench.contents.shownDirectory())
        showing->contentRoot = bench.contents.invisibleRootItem();

    QWidget window;
    QLabel label;
    QProgressBar bar;
    QElapsedTimer wall;
    wall.start();
    RestoreFiles files(items, &window, &bar, &label, QStringLiteral("bench-pc"), QStringLiteral("linux"));
    restoreToEnd(files, dest.path());
    const double seconds = double(wall.nsecsElapsed()) / 1e9;
    // Hidden and system entries are included, so anything left over in the destination makes the
    // count differ from n.
    const QDir::Filters every = QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot;
    // The list must hold the destination folder and the n files, so 40,001 entries for 40,000
    // files. Beyond the files on disk, the tree must have followed the restore: nothing selected
    // any more and the folder unticked.
    const bool ok = items.size() == n + 1 && files.errorReason().isEmpty() && files.failedFiles().isEmpty()
                    && QDir(dest.path()).entryList(every).size() == n
                    && bench.folderItem->selectedContent.isEmpty()
                    && storedCheckState(bench.folderItem) == Qt::Unchecked;
    return ok ? seconds : -seconds;
}

// The restore of many empty files: per-file costs that grow with the count show here.
int printEmptyRestores(QTextStream &out, int n)
{
    // Five times as many files show whether the cost per file grows with the count, as a constant
    // cost would give the same rate for both sizes.
    const int large = 5 * n;
    const QString small = QLocale(QLocale::English).toString(n);
    const QString big = QLocale(QLocale::English).toString(large);
    out << "Restoring empty files ...\n";
    out.flush();
    const double shown = timeEmptyRestore(n, true);
    const double hidden = timeEmptyRestore(n, false);
    out << "restore " << small << " empty files, contents shown: " << seconds(shown) << "; hidden: " << seconds(hidden)
        << "; shown over hidden " << QString::number(shown / hidden, 'f', 2) << "x (at most 1.5)\n";
    out.flush();
    const double many = timeEmptyRestore(large, false);
    // For example, 40,000 files in 2 s are 20,000 files/s and 200,000 in 12.5 s are 16,000
    // files/s, which prints as 0.80. The limits in brackets are there for the reader; the return
    // value depends only on whether the three restores succeeded.
    const double smallRate = n / hidden;
    const double bigRate = large / many;
    out << "restore hidden: " << small << " files at " << QString::number(smallRate, 'f', 0) << " files/s; "
        << big << " files at " << QString::number(bigRate, 'f', 0) << " files/s (" << seconds(many) << "); "
        << big << " over " << small << " " << QString::number(bigRate / smallRate, 'f', 2)
        << " (at least 0.67)\n";
    return shown > 0 && hidden > 0 && many > 0 ? 0 : 1;
}

} // namespace

// Runs in one of two roles. Started by hand it picks the benchmarks from the options; started by
// itself with --restore-phase it performs a single restore against the parent's server and reports
// through its exit code.
int main(int argc, char *argv[])
{
    // QApplication chooses its platform plugin while it is constructed, so the variable must be
    // set before it. A value from the caller is kept, which allows a run on a real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    registerEngineMetaTypes();
    qInstallMessageHandler(quietHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Restore benchmark."));
    parser.addHelpOption();
    const QCommandLineOption sizeOption(QStringLiteral("megabytes"),
                                        QStringLiteral("Size of the restored file in MiB."),
                                        QStringLiteral("MB"), QStringLiteral("1024"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
                                          QStringLiteral("The torvaline-devserver program."),
                                          QStringLiteral("PATH"),
                                          QStringLiteral(TORVALINE_DEVSERVER_PROGRAM));
    const QCommandLineOption foldersOnly(QStringLiteral("folders-only"),
                                         QStringLiteral("Only time the large folders."));
    const QCommandLineOption ticksOnly(QStringLiteral("ticks-only"),
                                       QStringLiteral("Only time ticking and closing large listings."));
    const QCommandLineOption emptyOnly(QStringLiteral("empty-files-only"),
                                       QStringLiteral("Only time the restores of many empty files."));
    const QCommandLineOption emptyCount(QStringLiteral("empty-files"),
                                        QStringLiteral("Empty files of the smaller restore (the larger has five times as many)."),
                                        QStringLiteral("N"), QStringLiteral("40000"));
    const QCommandLineOption chainOnly(QStringLiteral("chain-only"),
                                       QStringLiteral("Only time the restores of deep folder chains."));
    const QCommandLineOption chainOption(QStringLiteral("chain-levels"),
                                         QStringLiteral("Depths of the restored folder chains, comma-separated."),
                                         QStringLiteral("N,M"), QStringLiteral("500,2000"));
    // Internal: the restore step in a fresh process.
    const QCommandLineOption chainPhaseOption(QStringLiteral("chain"), QString(), QStringLiteral("LEVELS"));
    const QCommandLineOption phaseOption(QStringLiteral("restore-phase"), QString(),
                                         QStringLiteral("HOME"));
    const QCommandLineOption fileOption(QStringLiteral("file"), QString(), QStringLiteral("PATH"));
    const QCommandLineOption addressOption(QStringLiteral("address"), QString(), QStringLiteral("A"));
    const QCommandLineOption caOption(QStringLiteral("ca"), QString(), QStringLiteral("F"));
    const QCommandLineOption domainOption(QStringLiteral("domain"), QString(), QStringLiteral("D"));
    parser.addOptions({sizeOption, serverOption, foldersOnly, ticksOnly, emptyOnly, emptyCount, chainOnly, chainOption,
                       phaseOption, chainPhaseOption, fileOption, addressOption, caOption, domainOption});
    parser.process(app);
    // MiB to bytes: 1024 becomes 1,073,741,824. The restore process gets the same option text and
    // so arrives at the same size.
    const qint64 size = parser.value(sizeOption).toLongLong() << 20;
    QTextStream out(stdout);

    // Handled before every benchmark option, so the child process never starts a server or a
    // backup of its own.
    if (parser.isSet(phaseOption)) {
        // The same folder the parent set up, so that both work on one home.
        useBenchHome(parser.value(phaseOption) + QStringLiteral("/home"));
        // Address, domain and CA file differ from run to run and come from the parent. They are
        // set before the SSL configuration is installed.
        ServiceConfig::setOverride(parser.value(addressOption), parser.value(domainOption),
                                   parser.value(caOption));
        ServiceConfig::installSslConfiguration();
        const QString home = parser.value(phaseOption);
        if (parser.isSet(chainPhaseOption))
            return chainPhase(home, home + QStringLiteral("/tree"), parser.value(chainPhaseOption).toInt());
        // The file option is relative to home: "tree/big.bin" gives the full path under which the
        // parent backed the file up.
        return restorePhase(home, home + QLatin1Char('/') + parser.value(fileOption), size);
    }

    // These two run in memory and on local files and need no server, so they return before one is
    // started. With both options given, the empty-file restores win.
    if (parser.isSet(emptyOnly))
        return printEmptyRestores(out, parser.value(emptyCount).toInt());
    if (parser.isSet(ticksOnly))
        return printTicks(out);

    // Backs tree (filled by writeTree) up with the real engine against the development server,
    // then runs this program's phase (phaseArguments, then the server's) in a fresh process.
    const auto backUpAndRestore = [&](const std::function<bool(const QString &tree)> &writeTree,
                                      const QString &what, const QStringList &phaseArguments) {
        int status = 0;
        // Holds the tree, the storage and the restored files, and is deleted when the lambda
        // returns. The lambda waits for the restore process first, so the folder is still there
        // while that works.
        QTemporaryDir home;
        if (!home.isValid())
            return 1;
        QDir(home.path()).mkpath(QStringLiteral("tree"));
        useBenchHome(home.path() + QStringLiteral("/home"));
        const QString tree = home.path() + QStringLiteral("/tree");
        if (!writeTree(tree))
            return 1;

        QProcess server;
        const DevServerAddress where = startTrustedDevServer(&server, parser.value(serverOption), out);
        const QString &address = where.address;
        const QString &caFile = where.caFile;
        const QString &domain = where.domain;
        if (address.isEmpty())
            return 1;
        LoginResult login;
        {
            // The account has to exist before the login. Only the login's result is kept, and it
            // decides whether the run goes on.
            StorageCommunication communication;
            communication.registerUser(QStringLiteral("bench"), QStringLiteral("bench@example.com"),
                                       QStringLiteral("secret"), QStringLiteral("ST"));
            login = communication.login(QStringLiteral("bench@example.com"), QStringLiteral("secret"),
                                        QStringLiteral("bench-pc"), QStringLiteral("ST"));
        }
        const QSharedPointer<LocalStorage> storage = openStorage(home.path());
        if (!login.success || !storage) {
            out << "Could not log in (status " << login.httpStatus << ") or open the storage.\n";
            server.kill();
            server.waitForFinished();
            return 1;
        }
        // Fills the storage with what the engine and the later restore process work from. The
        // folder to back up must be the same tree path from which the restore builds its server
        // paths.
        storage->storeComputerName(QStringLiteral("bench-pc"));
        storage->storeSessionId(login.sessionId);
        storage->storeDataKey(login.key);
        storage->storeNetworkThroughput(86);
        storage->storeCpuUsage(0);
        storage->storeDirectories({home.path() + QStringLiteral("/tree")});

        out << "Backing up " << what << " ...\n";
        out.flush();
        EngineTiming timing;
        // Set before the engine is constructed, since it receives the timing there.
        timing.heartbeatFirstMs = 50;
        QElapsedTimer backupTime;
        backupTime.start();
        {
            // The block ends the engine's life before the backup time is printed and before the
            // restore process starts.
            MainThread engine(timing);
            std::atomic<int> finished {0};
            // Connected before start(), so that the first finished run cannot be missed.
            countFinishedRuns(engine, storage, finished);
            engine.start();
            const bool ran = waitForRuns(engine, finished, 1, kRunWaitMs);
            engine.stopRunning();
            // Keeps the event loop turning instead of blocking, so whatever the engine's thread
            // queues for this one is still delivered while it stops. The loop also makes sure that
            // the thread has ended before the counter and the engine go out of scope.
            while (engine.isRunning())
                QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            // The run must have finished within the time limit and also be recorded as good.
            // Otherwise the restore is skipped, but the server is still shut down below.
            if (!ran || storage->getLastBackupStatus() != LAST_BACKUP_OK) {
                out << "The backup did not end well.\n";
                status = 1;
            }
        }
        out << "backup took " << QString::number(double(backupTime.elapsed()) / 1000.0, 'f', 1) << " s\n";
        // The child writes straight to the same stdout, so buffered text has to go out first to
        // keep the lines in order.
        out.flush();

        if (status == 0) {
            QProcess restore;
            restore.setProgram(QCoreApplication::applicationFilePath());
            // The child opens this home again and reaches the running server through the address,
            // CA file and domain given here. phaseArguments choose between the single file and a
            // chain.
            restore.setArguments(QStringList{QStringLiteral("--restore-phase"), home.path()} + phaseArguments
                                 + QStringList{QStringLiteral("--address"), address, QStringLiteral("--ca"), caFile,
                                               QStringLiteral("--domain"), domain});
            restore.setProcessChannelMode(QProcess::ForwardedChannels);
            restore.start();
            // Waits without a time limit, because the length of a restore depends on the size
            // asked for.
            restore.waitForFinished(-1);
            status = restore.exitCode();
        }
        // The server is asked to stop and gets five seconds before it is killed.
        server.terminate();
        if (!server.waitForFinished(5000))
            server.kill();
        return status;
    };

    const QList<int> chains = [&] {
        QList<int> levels;
        // "500,2000" gives 500 and 2000; empty parts, as in "500,,2000", are skipped.
        for (const QString &n : parser.value(chainOption).split(QLatin1Char(','), Qt::SkipEmptyParts))
            levels << n.toInt();
        return levels;
    }();
    if (parser.isSet(chainOnly)) {
        int status = 0;
        for (const int levels : chains) {
            const auto writeChain = [levels](const QString &tree) {
                for (const auto &file : chainFiles(levels)) {
                    // Levels come from the top down, so each call has one more folder to make
                    // below those already there.
                    if (!QDir().mkpath(tree + file.first.left(file.first.size() - 2)))
                        return false;
                    QFile f(tree + file.first);
                    if (!f.open(QIODevice::WriteOnly) || f.write(file.second) != file.second.size())
                        return false;
                    f.close();
                    f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
                }
                return true;
            };
            // Every depth gets its own home, server and restore process. A failed one sets the
            // exit code, and the remaining depths still run.
            if (backUpAndRestore(writeChain, QStringLiteral("a chain of %1 levels").arg(levels),
                                 {QStringLiteral("--chain"), QString::number(levels)})
                != 0)
                status = 1;
        }
        return status;
    }

    int status = 0;
    // The option skips only the large file, the part that needs the server; the folder timings,
    // empty-file restores and tick timings below still run.
    if (!parser.isSet(foldersOnly)) {
        const auto writeBig = [size](const QString &tree) {
            QFile big(tree + QStringLiteral("/big.bin"));
            if (!big.open(QIODevice::WriteOnly))
                return false;
            // A fixed seed gives the same bytes in each run, and random data leaves compression
            // nothing to gain.
            QRandomGenerator random(20261216);
            QByteArray chunk(1 << 20, Qt::Uninitialized);
            for (qint64 left = size; left > 0; left -= chunk.size()) {
                // fillRange() counts 32-bit words, so the 1 MiB chunk takes 262,144 of them.
                random.fillRange(reinterpret_cast<quint32 *>(chunk.data()), chunk.size() / 4);
                big.write(chunk.constData(), qMin<qint64>(left, chunk.size()));
            }
            big.close();
            big.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
            return true;
        };
        status = backUpAndRestore(writeBig, QStringLiteral("%1 MiB").arg(size >> 20),
                                  {QStringLiteral("--file"), QStringLiteral("tree/big.bin"), QStringLiteral("--megabytes"),
                                   parser.value(sizeOption)});
    }

    // The best of three runs each, so that a loaded machine's pauses count less.
    FolderFigures small = timeFolder(10000);
    FolderFigures large = timeFolder(100000);
    // Together with the two calls above this makes three runs of each size.
    for (int run = 0; run < 2; ++run) {
        const FolderFigures again = timeFolder(10000);
        const FolderFigures againLarge = timeFolder(100000);
        // Showing and ticking take their minimum separately. A -1 from an incomplete tick wins
        // over real times, so it is not hidden by a better run.
        small = {qMin(small.showMs, again.showMs), qMin(small.tickMs, again.tickMs)};
        large = {qMin(large.showMs, againLarge.showMs), qMin(large.tickMs, againLarge.tickMs)};
    }
    out << "show a folder of 10,000 files: " << QString::number(small.showMs, 'f', 0) << " ms; tick it: "
        << QString::number(small.tickMs, 'f', 0) << " ms\n";
    out << "show a folder of 100,000 files: " << QString::number(large.showMs, 'f', 0) << " ms; tick it: "
        << QString::number(large.tickMs, 'f', 0) << " ms\n";
    // Ten times the files should take about ten times as long if the cost per file is constant: 20
    // ms against 210 ms prints as 10.5x. A much larger factor means the cost per file grows with
    // the folder.
    out << "100,000 over 10,000: show " << QString::number(large.showMs / small.showMs, 'f', 1)
        << "x, tick " << QString::number(large.tickMs / small.tickMs, 'f', 1) << "x\n";
    out.flush();
    // A failure here or in the ticks changes only the exit code, so the remaining figures are
    // still printed.
    if (printEmptyRestores(out, parser.value(emptyCount).toInt()) != 0)
        status = 1;
    if (printTicks(out) != 0)
        status = 1;
    return status;
}
