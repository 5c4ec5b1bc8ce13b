// The installation helpers: autostart and uninstall entries, the Start-menu folder, program
// start, folder copy and removal. Runs on the test's main thread in a private home.

#include "Autostart.h"
#include "DesktopEntry.h"
#include "DownloadApplication.h"
#include "RecordingProcessLauncher.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"
#include "UninstallEntry.h"

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSettings>
#include <QTest>

#include <cstdlib>
#include <memory>
#include <unistd.h>

namespace {

// The size of the file is its identity in these tests: contents are plain filler, and checks
// compare lengths. Parent folders are made on the way and an existing file is cut to the new size.
// A failed QVERIFY marks the test as failed but returns from this helper alone, so the calling
// test goes on.
void writeFile(const QString &path, int size)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QByteArray(size, 'x'));
}

// A file that is missing or cannot be opened gives the same empty array as an empty file. Callers
// therefore compare with sizes above zero, which proves presence and length at once.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Every file below the folder with its size ("lib/a.so 6"), in name order; empty for no folder.
QStringList filesWithSizes(const QString &folder)
{
    QStringList files;
    // Hidden files must be asked for, or a dot file left in a folder would go unnoticed. Without
    // the FollowSymlinks flag the iterator does not descend into linked folders.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // Paths are relative to the folder, so the list taken of the new folder before a swap
        // equals the list taken of the target after it.
        files << QDir(folder).relativeFilePath(path) + QLatin1Char(' ') + QString::number(it.fileInfo().size());
    }
    // The iterator promises no order, and the lists are compared element by element.
    files.sort();
    return files;
}

// A program folder whose files tell its generation by their sizes; the old one has one more file.
QString makeProgramFolder(const QString &path, int size, bool old)
{
    // Size 10 with old set gives files of 10, 11, 12 and 13 bytes; size 20 without it gives 20, 21
    // and 22. No size occurs in both, so a folder mixed from two generations matches neither list.
    writeFile(path + QStringLiteral("/Torvaline"), size);
    writeFile(path + QStringLiteral("/TorvalineUpdater"), size + 1);
    writeFile(path + QStringLiteral("/lib/a.so"), size + 2);
    if (old)
        writeFile(path + QStringLiteral("/stale"), size + 3);
    return path;
}

// The child run of this program that replaces a folder and ends at once after the given step
// of the swap, as a process killed there would: --swap-child <new folder> <target> <step>.
const char kSwapChildOption[] = "--swap-child";
// Must differ from the other results of runSwapChild(): 1 when the replacement returned without
// reaching the step, 2 for a wrong number of arguments. The parent can then tell that the process
// ended exactly where asked.
constexpr int kEndedAfterStep = 3;

// Counts the hook's calls during a real replaceFolder() and ends the process inside the call with
// the wanted number. Reaching the last line means the swap had fewer steps than asked for, or
// failed earlier.
int runSwapChild(const QStringList &args)
{
    if (args.size() != 3)
        return 2;
    // Text that is no number becomes 0. The count is raised before it is compared and so starts at
    // 1, which means 0 never matches and the child returns 1.
    const int endAfter = args.at(2).toInt();
    int steps = 0;
    DownloadApplication::setSwapHookForTesting([&steps, endAfter](const QString &) {
        // _Exit runs no destructors and no exit handlers, so no code of this process can tidy the
        // folders after the step.
        if (++steps == endAfter)
            std::_Exit(kEndedAfterStep);
    });
    DownloadApplication::replaceFolder(args.at(0), args.at(1));
    return 1;
}

} // namespace

// Each test function, and each row of a data-driven one, runs between init() and cleanup() and so
// gets its own environment. The _data functions run outside that pair, when env is null, and may
// not use target(), freshFolder() or the other helpers that read it.
class TestInstallHelpers : public QObject
{
    Q_OBJECT

private slots:
    void init() { env = std::make_unique<TestEnvironment>(); }
    // Destroys the old environment before the next init(). With the assignment there alone, the
    // new one would be built while the old one still exists.
    void cleanup() { env.reset(); }

    void autostart();
    void uninstallEntry();
    void estimatedSize();
    void shortcutsAndRemoval();
    void startProgram();
    void copyDirRefusals();
    void copyDirOntoPartialTarget();
    void replaceFolder();
    void replaceFolderSteps_data();
    void replaceFolderSteps();
    void replaceFolderCutShort_data();
    void replaceFolderCutShort();
    void removeDirMissing();
    void removeDirLeavesUndeletable();
    void removeDirKeepsLinkTargets();

private:
    QString target() const { return env->root() + QStringLiteral("/Torvaline-2.0-linux"); }
    // Lies in the same directory as target(), because a rename cannot cross file systems. The name
    // contains the target's name, so besideTarget() lists this folder if a swap leaves it behind.
    QString freshFolder() const { return env->root() + QStringLiteral("/.Torvaline-2.0-linux-Ab12Cd"); }
    // The two folders of one swap, as their files: the target's earlier one (none unless asked)
    // and the new one beside it.
    struct SwapFolders
    {
        // Empty when there was no earlier folder.
        QStringList oldFiles;
        QStringList newFiles;
        // Whether the target's files are those of one of the two folders, whole.
        bool complete(const QStringList &now) const
        {
            // A missing target also lists as empty. Without the check on oldFiles, a swap into a
            // free name would count as complete while nothing is there.
            return now == newFiles || (!oldFiles.isEmpty() && now == oldFiles);
        }
    };
    SwapFolders makeSwapFolders(bool earlier) const
    {
        if (earlier)
            makeProgramFolder(target(), 10, true);
        // With no earlier folder the first list comes from a missing path and is empty. The new
        // folder gets size 20 and no "stale" file, so its list differs from the earlier one in
        // each entry.
        return {filesWithSizes(target()), filesWithSizes(makeProgramFolder(freshFolder(), 20, false))};
    }
    // Everything of the version beside the target, hidden entries included.
    QStringList besideTarget() const
    {
        // The leading wildcard together with the Hidden flag also catches names that start with
        // dots, such as that of freshFolder().
        return QDir(env->root()).entryList({QStringLiteral("*Torvaline-2.0-linux*")},
                                           QDir::AllEntries | QDir::Hidden | QDir::System);
    }

    std::unique_ptr<TestEnvironment> env;
};

void TestInstallHelpers::autostart()
{
    const QString entry = env->configHome() + QStringLiteral("/autostart/Torvaline.desktop");
    QCOMPARE(Autostart::entryPath(), entry);

    const QString folder = env->makeDir(QStringLiteral("prog dir"));
    // A relative program path is passed below, and the entry must hold it made absolute against
    // this directory. The program itself does not exist, so adding the entry does not depend on
    // that.
    QDir::setCurrent(folder);
    QVERIFY(DownloadApplication::addAutostart(QStringLiteral("Torvaline-1.0-linux/Torvaline")));
    // The folder's name has a space, yet one single argument comes back: writing and reading the
    // entry agree on the quoting.
    QCOMPARE(DesktopEntry::execArguments(entry), QStringList{folder + QStringLiteral("/Torvaline-1.0-linux/Torvaline")});
    QCOMPARE(Autostart::program(), folder + QStringLiteral("/Torvaline-1.0-linux/Torvaline"));
    QCOMPARE(DesktopEntry::read(entry).value(QStringLiteral("Type")), QStringLiteral("Application"));

    QVERIFY(DownloadApplication::removeAutostart());
    QVERIFY(!QFile::exists(entry));
    // Removing an entry that is already gone counts as success.
    QVERIFY(DownloadApplication::removeAutostart());
}

void TestInstallHelpers::uninstallEntry()
{
    QCOMPARE(UninstallEntry::filePath(), env->configHome() + QStringLiteral("/Torvaline/uninstall.ini"));
    // The entry must live outside the data directory.
    QVERIFY(!UninstallEntry::filePath().startsWith(env->dataDirectory()));

    // The path is stored as passed: a relative one stays relative.
    QVERIFY(DownloadApplication::writeUninstallEntry(QStringLiteral("rel dir/Torvaline")));
    QSettings ini(UninstallEntry::filePath(), QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Torvaline"));
    // The whole set of keys is compared, so an added or dropped key fails here. EstimatedSize is
    // only named in this test; estimatedSize() checks its value.
    QCOMPARE(ini.childKeys(),
             QStringList({"DisplayIcon", "DisplayName", "DisplayVersion", "EstimatedSize", "InstallLocation",
                          "MajorVersion", "MinorVersion", "Publisher", "UninstallString"}));
    QCOMPARE(ini.value("DisplayName").toString(), QStringLiteral("TorvalineClient"));
    QCOMPARE(ini.value("UninstallString").toString(), QStringLiteral("rel dir/Torvaline -uninstall"));
    QCOMPARE(ini.value("Publisher").toString(), QStringLiteral("Kelvaros"));
    QCOMPARE(ini.value("DisplayVersion").toString(), QStringLiteral("1.0.1655"));
    QCOMPARE(ini.value("DisplayIcon").toString(), QStringLiteral("rel dir/Torvaline"));
    QCOMPARE(ini.value("InstallLocation").toString(), QStringLiteral("rel dir/Torvaline"));
    // The version 1.0.1655 is split at its last dot: "1.0" is the major part and "1655" the minor
    // one.
    QCOMPARE(ini.value("MajorVersion").toString(), QStringLiteral("1.0"));
    QCOMPARE(ini.value("MinorVersion").toString(), QStringLiteral("1655"));
    QCOMPARE(UninstallEntry::displayName(), QStringLiteral("TorvalineClient"));

    ini.endGroup();

    QVERIFY(DownloadApplication::removeUninstallEntry());
    QCOMPARE(UninstallEntry::displayName(), QString());
    QVERIFY(!UninstallEntry::value(QStringLiteral("UninstallString")).isValid());
    // Neither the file nor the folder made for it stays behind.
    QVERIFY(!QFileInfo::exists(UninstallEntry::filePath()));
    QVERIFY(!QFileInfo::exists(env->configHome() + QStringLiteral("/Torvaline")));
    QVERIFY(DownloadApplication::removeUninstallEntry());

    // A folder holding something else stays.
    DownloadApplication::writeUninstallEntry(QStringLiteral("/p/Torvaline"));
    // The additional file keeps the folder from being empty, so only the entry's own file may go.
    writeFile(env->configHome() + QStringLiteral("/Torvaline/other"), 1);
    QVERIFY(DownloadApplication::removeUninstallEntry());
    QVERIFY(!QFileInfo::exists(UninstallEntry::filePath()));
    QVERIFY(QFileInfo::exists(env->configHome() + QStringLiteral("/Torvaline/other")));
}

// Only visible files directly in the program's folder count: 1000 + 2000 + 100 = 3100 bytes,
// stored as 3 in thousands or in units of 1024 alike. With sub/c the sum would be 8100 and with
// .hidden 12100, and neither gives 3.
void TestInstallHelpers::estimatedSize()
{
    const QString folder = env->makeDir(QStringLiteral("Torvaline-1.0.1655-linux"));
    writeFile(folder + QStringLiteral("/a"), 1000);
    writeFile(folder + QStringLiteral("/b"), 2000);
    writeFile(folder + QStringLiteral("/Torvaline"), 100);
    writeFile(folder + QStringLiteral("/sub/c"), 5000);
    writeFile(folder + QStringLiteral("/.hidden"), 9000);
    DownloadApplication::writeUninstallEntry(folder + QStringLiteral("/Torvaline"));
    QCOMPARE(UninstallEntry::value(QStringLiteral("EstimatedSize")).toInt(), 3);
}

void TestInstallHelpers::shortcutsAndRemoval()
{
    // Space, percent sign and double quotes all need care in the Exec line of a desktop entry,
    // where a percent sign starts a field code. The path must come back unchanged from
    // execArguments().
    const QString folder = env->makeDir(QStringLiteral("data/Torvaline 100% \"v2\""));
    const QString exe = folder + QStringLiteral("/Torvaline");
    writeFile(exe, 10);
    const QString menu = env->home() + QStringLiteral("/.local/share/applications/Torvaline");
    QCOMPARE(DownloadApplication::startMenuFolder(), menu);

    // The second round runs over the files of the first: creating shortcuts again must succeed and
    // leave the same three files with the same contents.
    for (int round = 0; round < 2; ++round) {
        QVERIFY(DownloadApplication::createShortcuts(exe));
        QCOMPARE(QDir(menu).entryList(QDir::Files),
                 QStringList({"Torvaline Website.desktop", "Torvaline.desktop", "Uninstall.desktop"}));
        QCOMPARE(DesktopEntry::execArguments(menu + QStringLiteral("/Torvaline.desktop")), QStringList{exe});
        QCOMPARE(DesktopEntry::execArguments(menu + QStringLiteral("/Uninstall.desktop")), QStringList({exe, "-uninstall"}));
        const QMap<QString, QString> run = DesktopEntry::read(menu + QStringLiteral("/Torvaline.desktop"));
        QCOMPARE(run.value(QStringLiteral("Comment")), QStringLiteral("Run Torvaline"));
        QCOMPARE(run.value(QStringLiteral("Path")), folder);
        QCOMPARE(DesktopEntry::read(menu + QStringLiteral("/Uninstall.desktop")).value(QStringLiteral("Comment")),
                 QStringLiteral("Uninstall Torvaline Application"));
        const QMap<QString, QString> web = DesktopEntry::read(menu + QStringLiteral("/Torvaline Website.desktop"));
        QCOMPARE(web.value(QStringLiteral("Type")), QStringLiteral("Link"));
        QCOMPARE(web.value(QStringLiteral("URL")),
                 QStringLiteral("https://") + ServiceConfig::webSiteHost() + QStringLiteral("/"));
        // This test does not call writeUninstallEntry() itself, so the value shows that
        // createShortcuts() writes the uninstall entry too.
        QCOMPARE(UninstallEntry::value(QStringLiteral("InstallLocation")).toString(), exe);
    }
    QCOMPARE(env->messages().size(), 0);

    QVERIFY(DownloadApplication::removeStartMenuFolder());
    QVERIFY(!QFileInfo::exists(menu));
    // Only the program's own folder goes; the applications folder above it is shared with other
    // programs.
    QVERIFY(QFileInfo::exists(env->home() + QStringLiteral("/.local/share/applications")));
    QVERIFY(DownloadApplication::removeStartMenuFolder());
    QCOMPARE(env->messages().size(), 0);
}

void TestInstallHelpers::startProgram()
{
    // The launcher is not handed to startProgram(), so it has to exist before the call for the
    // start to be recorded instead of run.
    RecordingProcessLauncher launcher;
    launcher.setStartResult(true);
    QVERIFY(DownloadApplication::startProgram(QStringLiteral("/opt/Torvaline-2.0-linux"), QStringLiteral("/Torvaline")));
    QCOMPARE(launcher.starts().size(), 1);
    // Folder and program name are joined as they are, so the slash has to come with the second
    // one.
    QCOMPARE(launcher.starts().first().program, QStringLiteral("/opt/Torvaline-2.0-linux/Torvaline"));
    // The program gets one argument that is empty, which is not the same as an empty argument
    // list.
    QCOMPARE(launcher.starts().first().arguments, QStringList{QString()});
    QCOMPARE(launcher.starts().first().workingDirectory, QStringLiteral("/opt/Torvaline-2.0-linux"));

    launcher.setStartResult(false);
    QVERIFY(!DownloadApplication::startProgram(QStringLiteral("/opt/x"), QStringLiteral("/Torvaline")));
}

void TestInstallHelpers::copyDirRefusals()
{
    const QString target = env->root() + QStringLiteral("/target");
    // A missing source is refused before the target is made, so a failed call leaves no empty
    // folder behind.
    QVERIFY(!DownloadApplication::copyDir(env->root() + QStringLiteral("/missing"), target));
    QVERIFY(!QFileInfo::exists(target));

    const QString source = env->makeDir(QStringLiteral("source"));
    writeFile(source + QStringLiteral("/a"), 5);
    // The target may be missing but its parent may not: copyDir() does not build the path leading
    // to it.
    QVERIFY(!DownloadApplication::copyDir(source, env->root() + QStringLiteral("/no parent/target")));
    QVERIFY(!QFileInfo::exists(env->root() + QStringLiteral("/no parent")));
    QCOMPARE(env->messages().size(), 0);
}

void TestInstallHelpers::copyDirOntoPartialTarget()
{
    const QString source = env->makeDir(QStringLiteral("source"));
    writeFile(source + QStringLiteral("/a"), 5);
    writeFile(source + QStringLiteral("/.hidden"), 6);
    writeFile(source + QStringLiteral("/sub/b"), 7);
    writeFile(source + QStringLiteral("/sub/c"), 8);
    writeFile(source + QStringLiteral("/.hiddendir/d"), 9);

    const QString target = env->makeDir(QStringLiteral("target"));
    // These two files are in the way of the copy. Their sizes, 1 and 2, differ from the 5 and 7 of
    // the source, which shows below that they were not overwritten.
    writeFile(target + QStringLiteral("/a"), 1);
    writeFile(target + QStringLiteral("/sub/b"), 2);

    // Every copy is tried; the ones that failed fail the whole copy.
    QVERIFY(!DownloadApplication::copyDir(source, target));
    QCOMPARE(readFile(target + QStringLiteral("/a")).size(), 1);
    QCOMPARE(readFile(target + QStringLiteral("/sub/b")).size(), 2);
    // The folder "sub" was already there and sub/b could not be copied, yet sub/c still arrives:
    // neither failure ends the work on the rest of the folder.
    QCOMPARE(readFile(target + QStringLiteral("/sub/c")).size(), 8);
    QCOMPARE(readFile(target + QStringLiteral("/.hidden")).size(), 6);
    QCOMPARE(readFile(target + QStringLiteral("/.hiddendir/d")).size(), 9);

    // The existing folder "sub" is logged as one that could not be created, though its contents
    // are copied. The doubled and trailing spaces belong to the logged text.
    QStringList expected{QStringLiteral("Could not copy file \"%1/a\" ").arg(source),
                         QStringLiteral("Could not create directory:  \"sub\" "),
                         QStringLiteral("Could not copy file \"%1/sub/b\" ").arg(source)};
    QStringList logged = env->messageTexts();
    // The order of the messages follows the order in which the folder is read, which is not fixed,
    // so both lists are sorted first.
    logged.sort();
    expected.sort();
    QCOMPARE(logged, expected);
    for (const LoggedMessage &m : env->messages())
        QCOMPARE(m.type, QtCriticalMsg);
}

void TestInstallHelpers::replaceFolder()
{
    const QString target = env->makeDir(QStringLiteral("Torvaline-2.0-linux"));
    writeFile(target + QStringLiteral("/stale"), 3);
    writeFile(target + QStringLiteral("/Torvaline"), 4);
    const QString fresh = env->makeDir(QStringLiteral(".Torvaline-2.0-linux-new"));
    writeFile(fresh + QStringLiteral("/Torvaline"), 5);

    // Without its new folder nothing changes.
    QVERIFY(!DownloadApplication::replaceFolder(env->root() + QStringLiteral("/missing"), target));
    // The default order of entryList() ignores case, which puts "stale" before "Torvaline".
    QCOMPARE(QDir(target).entryList(QDir::Files), QStringList({"stale", "Torvaline"}));

    QVERIFY(DownloadApplication::replaceFolder(fresh, target));
    // With "stale" gone the old folder was replaced as a whole; copying the new files over it
    // would have kept that file.
    QCOMPARE(QDir(target).entryList(QDir::Files), QStringList{"Torvaline"});
    QCOMPARE(readFile(target + QStringLiteral("/Torvaline")).size(), 5);
    QCOMPARE(QDir(env->root()).entryList({QStringLiteral("*Torvaline-2.0-linux*")},
                                         QDir::AllEntries | QDir::Hidden),
             QStringList{"Torvaline-2.0-linux"});

    // Into an empty place.
    const QString other = env->makeDir(QStringLiteral(".other-new"));
    QVERIFY(DownloadApplication::replaceFolder(other, env->root() + QStringLiteral("/other")));
    QVERIFY(QFileInfo(env->root() + QStringLiteral("/other")).isDir());
}

void TestInstallHelpers::replaceFolderSteps_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<QStringList>("steps");
    // The hook is told each finished step by name. Over an earlier folder there are two, and into
    // a free name just one; the step numbers of replaceFolderCutShort_data() count along these
    // lists.
    QTest::newRow("over an earlier folder") << true << QStringList{"exchanged", "removed"};
    QTest::newRow("into a free name") << false << QStringList{"renamed"};
}

void TestInstallHelpers::replaceFolderSteps()
{
    // After every step of the swap the program folder's name holds a complete folder.
    QFETCH(bool, earlier);
    QFETCH(QStringList, steps);
    const SwapFolders folders = makeSwapFolders(earlier);
    QStringList seen;
    // The hook runs inside replaceFolder(), between its steps. A failed check returns from the
    // lambda only and the swap goes on, which is why currentTestFailed() is asked afterwards.
    DownloadApplication::setSwapHookForTesting([&](const QString &step) {
        seen << step;
        const QStringList now = filesWithSizes(target());
        QVERIFY2(folders.complete(now), qPrintable(step + QStringLiteral(": ") + now.join(',')));
    });
    // The hook refers to local variables of this function and stays set beyond the call. The guard
    // removes it on every way out, including the early returns of failed checks, before those
    // variables are destroyed.
    const auto noHook = qScopeGuard([] { DownloadApplication::setSwapHookForTesting(nullptr); });

    QVERIFY(DownloadApplication::replaceFolder(freshFolder(), target()));
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(seen, steps);
    QCOMPARE(filesWithSizes(target()), folders.newFiles);
    QCOMPARE(besideTarget(), QStringList{"Torvaline-2.0-linux"});
    QCOMPARE(env->messages().size(), 0);
}

void TestInstallHelpers::replaceFolderCutShort_data()
{
    QTest::addColumn<bool>("earlier");
    QTest::addColumn<int>("step");
    QTest::newRow("over an earlier folder, ended after step 1") << true << 1;
    QTest::newRow("over an earlier folder, ended after step 2") << true << 2;
    QTest::newRow("into a free name, ended after step 1") << false << 1;
}

void TestInstallHelpers::replaceFolderCutShort()
{
    // A swap whose process ends after one of its steps leaves a complete program folder, and
    // the next install's clean-up takes what it left beside it, with the old folders that
    // earlier swaps moved aside.
    QFETCH(bool, earlier);
    QFETCH(int, step);
    const SwapFolders folders = makeSwapFolders(earlier);
    // Size 30 sets these leftovers apart from the folders of 10 and 20 bytes, so a clean-up that
    // put one of them in the target's place would show.
    makeProgramFolder(target() + QStringLiteral(".old"), 30, true);
    makeProgramFolder(env->root() + QStringLiteral("/Torvaline-1.9-linux.old1"), 30, true);
    makeProgramFolder(env->root() + QStringLiteral("/..Torvaline-2.0-linux.new-Zz99Yy"), 30, false);
    // Not left by a swap: another version's program folder and files of other names.
    makeProgramFolder(env->root() + QStringLiteral("/Torvaline-1.9-linux"), 40, false);
    writeFile(env->root() + QStringLiteral("/Torvaline-2.0-linux.zip"), 1);
    writeFile(env->root() + QStringLiteral("/notes.old"), 1);

    // The step ends its whole process, so the swap has to run in a second one. It is this same
    // test program, which main() sends to runSwapChild() because of the option.
    QProcess child;
    // Passes the child's output through to that of the test, where a failure can be read.
    child.setProcessChannelMode(QProcess::ForwardedChannels);
    child.start(QCoreApplication::applicationFilePath(),
                {QLatin1String(kSwapChildOption), freshFolder(), target(), QString::number(step)});
    // Also returns false when the child could not be started. The exit code says something only
    // after this.
    QVERIFY(child.waitForFinished(60000));
    QCOMPARE(child.exitCode(), kEndedAfterStep);
    const QStringList now = filesWithSizes(target());
    QVERIFY2(folders.complete(now), qPrintable(now.join(',')));

    DownloadApplication::removeSwapLeftovers(env->root());
    // The clean-up may not touch the program folder, whichever of the two generations the cut left
    // there.
    QCOMPARE(filesWithSizes(target()), now);
    QCOMPARE(besideTarget(), (QStringList{"Torvaline-2.0-linux", "Torvaline-2.0-linux.zip"}));
    QStringList left = QDir(env->root()).entryList({QStringLiteral("*Torvaline-*"), QStringLiteral("notes.old")},
                                                   QDir::AllEntries | QDir::Hidden | QDir::System);
    // QStringList::sort() respects case, so "notes.old" comes after the names with a capital T.
    left.sort();
    QCOMPARE(left, QStringList({"Torvaline-1.9-linux", "Torvaline-2.0-linux", "Torvaline-2.0-linux.zip", "notes.old"}));
    QCOMPARE(filesWithSizes(env->root() + QStringLiteral("/Torvaline-1.9-linux")).size(), 3);
}

void TestInstallHelpers::removeDirMissing()
{
    // Unlike removeStartMenuFolder() and removeAutostart(), this reports a missing folder as a
    // failure, though without logging anything.
    QVERIFY(!DownloadApplication::removeDir(env->root() + QStringLiteral("/missing")));
    QCOMPARE(env->messages().size(), 0);
}

void TestInstallHelpers::removeDirLeavesUndeletable()
{
    // Root is not held back by the permission bits set below, so the locked file would be deleted
    // and the test would fail.
    if (geteuid() == 0)
        QSKIP("root may delete any file");
    const QString folder = env->makeDir(QStringLiteral("tree"));
    writeFile(folder + QStringLiteral("/a"), 1);
    writeFile(folder + QStringLiteral("/.h"), 1);
    writeFile(folder + QStringLiteral("/locked/x"), 1);
    writeFile(folder + QStringLiteral("/open/y"), 1);
    // Deleting a file needs write permission on its folder, not on the file. Read and execute
    // stay, so the folder can still be listed and entered.
    QFile::setPermissions(folder + QStringLiteral("/locked"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);

    // The result is true although part of the tree remains; what could not be removed is told by
    // the log alone.
    QVERIFY(DownloadApplication::removeDir(folder));
    // Gives the write permission back, so that the environment's folder can be deleted after the
    // test.
    QFile::setPermissions(folder + QStringLiteral("/locked"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), QStringList{"locked"});
    QVERIFY(QFile::exists(folder + QStringLiteral("/locked/x")));
    // The order is fixed here: contents come before their folder, and each failure makes the
    // folder above it fail too, up to the top one.
    QCOMPARE(env->messageTexts(),
             QStringList({QStringLiteral("could not remove file \"%1/locked/x\" ").arg(folder),
                          QStringLiteral("could not remove dir \"%1/locked\" ").arg(folder),
                          QStringLiteral("could not remove dir \"%1\" ").arg(folder)}));
}

void TestInstallHelpers::removeDirKeepsLinkTargets()
{
    const QString outside = env->makeDir(QStringLiteral("outside"));
    writeFile(outside + QStringLiteral("/keep"), 3);
    const QString folder = env->makeDir(QStringLiteral("tree"));
    writeFile(folder + QStringLiteral("/a"), 1);
    QVERIFY(QFile::link(outside, folder + QStringLiteral("/dirlink")));
    QVERIFY(QFile::link(outside + QStringLiteral("/keep"), folder + QStringLiteral("/filelink")));

    // Links are removed as links. Following "dirlink" would empty the outside folder, and "keep"
    // still has its 3 bytes afterwards.
    QVERIFY(DownloadApplication::removeDir(folder));
    QVERIFY(!QFileInfo::exists(folder));
    QCOMPARE(readFile(outside + QStringLiteral("/keep")).size(), 3);
    QCOMPARE(env->messages().size(), 0);
}

int main(int argc, char *argv[])
{
    // The child branch comes before prepareProcess() and QApplication, so the child does the swap
    // and nothing else. Qt Test would also reject the unknown option.
    if (argc > 1 && qstrcmp(argv[1], kSwapChildOption) == 0) {
        QStringList args;
        for (int i = 2; i < argc; ++i)
            args << QFile::decodeName(argv[i]);
        return runSwapChild(args);
    }
    TestEnvironment::prepareProcess();
    QApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    TestInstallHelpers tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_installhelpers.moc"
