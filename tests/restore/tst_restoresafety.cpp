// Restores that must not be turned against the user: a folder swapped for a link between the
// download and the placement, files that cannot be placed, older versions put back beside the
// original, and a computer switch while the tree is refilled after a restore. The real engine
// backs a tree up to the development server; the restore window or its downloader put it back.
// Test (GUI) thread.

#include "ContentModel.h"
#include "DirectoryItem.h"
#include "RestoreFiles.h"
#include "RestoreTestSupport.h"
#include "ScriptedPrompter.h"
#include "ui_RestoreDialog.h"

#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

// Backs up one small tree once, then lets each test restore from it, either through the
// RestoreDialog or by giving a handmade RestoreList to RestoreFiles. The placement hook, which
// runs just before a file is put in place, is where most tests change the disk under a running
// restore. The tree in src and the server's versions are shared, so tests that move folders,
// change owners or replace the folder list put them back with scope guards. Order matters too:
// olderVersionBesideOriginal changes report.txt and adds a dated copy, so tests expecting the
// first contents of docs run before it.
class RestoreSafetyTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void swappedFolderIsNotFollowed_data();
    void swappedFolderIsNotFollowed();
    void failedPlacementsDoNotEndTheRestore();
    void refusedTargetsCountTowardsTheLimit();
    void olderVersionBesideOriginal();
    void computerSwitchDuringRefresh();
    void relativeDestinationIsRefused();
    void failedDownloadLeavesNoFolderBehind();
    void removeFollowsTheTicksAroundARestore();
    void swappedStartingFolderKeepsItsFiles_data();
    void swappedStartingFolderKeepsItsFiles();
    void linkedBackedUpFolderIsKept_data();
    void linkedBackedUpFolderIsKept();
    void placedFileModes_data();
    void placedFileModes();
    void staleTemporariesGoFromFoldersWithoutFiles_data();
    void staleTemporariesGoFromFoldersWithoutFiles();
    void othersLinkAboveListedFolder_data();
    void othersLinkAboveListedFolder();
    void folderThatCannotBeMadeIsNamed_data();
    void folderThatCannotBeMadeIsNamed();
    void nestedListedFoldersKeepTheirStart();

private:
    // Pairs a target with the backed-up file at relative below src. The target may lie anywhere,
    // which lets tests send a known file to a place the window would not choose.
    RestoreFileRecord fileRecord(const QString &target, const QString &relative, int size) const;

    QString src;
    QString longName;
    // The contents are kept as members so that restored files can be compared byte for byte, and
    // their sizes go into the handmade records.
    const QByteArray report = pattern(70000, 1);
    const QByteArray note = pattern(100, 2);
    const QByteArray top = pattern(10, 3);
};

void RestoreSafetyTest::initTestCase()
{
    QVERIFY(startServer());
    src = env->makeDir(QStringLiteral("safe"));
    QVERIFY(writeOldFile(src + QStringLiteral("/docs/report.txt"), report));
    QVERIFY(writeOldFile(src + QStringLiteral("/docs/note.txt"), note));
    QVERIFY(writeOldFile(src + QStringLiteral("/top.txt"), top));
    QVERIFY(signInAndBackUp({src}));
    // A listed name too long for the local file system (300 bytes).
    longName = QString(296, QLatin1Char('n')) + QStringLiteral(".txt");
    // Put on the server directly, since no local file of that name can exist for the backup to
    // find. It belongs to the src folder, so any restore of the whole "safe" folder has this one
    // failure.
    QVERIFY(server->storeVersion(kEmail, kThisComputer, toServerPath(src) + QLatin1Char('/') + longName, 0, {})
            > 0);
}

void RestoreSafetyTest::cleanupTestCase()
{
    stopServer();
}

void RestoreSafetyTest::init()
{
    beginTest();
}

void RestoreSafetyTest::cleanup()
{
    endTest();
}

RestoreFileRecord RestoreSafetyTest::fileRecord(const QString &target, const QString &relative,
                                                int size) const
{
    return fileRecordOf(target, src + QLatin1Char('/') + relative, size);
}

// Two ways to name a target: a local path below a chosen folder, or "/" plus the server path when
// files go back to where they came from. Three other tests reuse these rows, so a row added here
// runs in them as well.
void RestoreSafetyTest::swappedFolderIsNotFollowed_data()
{
    QTest::addColumn<bool>("original");
    QTest::newRow("chosen folder") << false;
    QTest::newRow("original place") << true;
}

// Swaps a folder below the starting folder, not the starting folder itself. Such a folder must be
// checked again at placement, because a check made before the download says nothing about what
// stands there afterwards.
void RestoreSafetyTest::swappedFolderIsNotFollowed()
{
    QFETCH(bool, original);
    // Each row gets its own outside folder, so a file leaked by one row cannot be mistaken for a
    // result of the other.
    const QString outside = env->makeDir(QStringLiteral("outside%1").arg(original ? 2 : 1));
    QVERIFY(writeOldFile(outside + QStringLiteral("/report.txt"), "not yours"));
    const QString dest = original ? QString() : newDest();
    const QString docs = (original ? src : dest) + QStringLiteral("/docs");
    // The folder must exist before the restore starts, since the hook renames it. In the original
    // row it is there already and mkpath changes nothing.
    QVERIFY(QDir().mkpath(docs));

    RestoreList list;
    RestoreFileRecord folder;
    folder.targetPath = original ? QLatin1Char('/') + toServerPath(docs) : docs;
    folder.serverPath = toServerPath(src + QStringLiteral("/docs"));
    list.insert(folder.targetPath, folder);
    const RestoreFileRecord file =
        fileRecord(folder.targetPath + QStringLiteral("/report.txt"), QStringLiteral("docs/report.txt"),
                   report.size());
    list.insert(file.targetPath, file);

    // Between the download and the placement the folder becomes a link to another place.
    bool swapped = false;
    // The hook receives the local path about to be filled. It acts once, and swapped becomes true
    // only if both the rename and the link worked.
    RestoreFiles::setPlacementHook([&](const QString &local) {
        if (!local.endsWith(QLatin1String("/docs/report.txt")) || swapped)
            return;
        swapped = QFile::rename(docs, docs + QStringLiteral(".moved")) && QFile::link(outside, docs);
    });
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    // Without this check the test could pass although the swap never took place.
    QVERIFY(swapped);

    // Nothing outside changed, and the file is reported as not restored.
    QCOMPARE(filesBelow(outside), QStringList({"report.txt"}));
    QCOMPARE(contentOf(outside + QStringLiteral("/report.txt")), QByteArray("not yours"));
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
    QCOMPARE(files->failedFiles().size(), 1);
    QVERIFY2(files->failedFiles().first()->reason.startsWith(
                 QStringLiteral("Refused restore target behind a symbolic link: ")),
             qPrintable(files->failedFiles().first()->reason));
    // The temporary file went with the failure.
    QCOMPARE(filesBelow(docs + QStringLiteral(".moved")), original ? QStringList({"note.txt", "report.txt"})
                                                                   : QStringList());
    // Removing the link leaves the folder it points to alone. The real folder then gets its name
    // back, which later tests need in the original row.
    QVERIFY(QFile::remove(docs));
    QVERIFY(QFile::rename(docs + QStringLiteral(".moved"), docs));
}

// Two files fail for different reasons in one restore: the 300-byte name cannot exist locally, and
// top.txt finds a folder in its place. Both must be listed while the other files still arrive.
void RestoreSafetyTest::failedPlacementsDoNotEndTheRestore()
{
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("safe")));
    const QString dest = newDest();
    // A folder turns up where a file goes while it downloads: nobody agreed to replace it.
    RestoreFiles::setPlacementHook([&](const QString &local) {
        // Writing keep.txt below the target's own path turns top.txt into a folder. A failing
        // QVERIFY here leaves only the lambda, not the test.
        if (local.endsWith(QLatin1String("/top.txt")))
            QVERIFY(writeOldFile(local + QStringLiteral("/keep.txt"), "a folder in the way"));
    });
    QVERIFY(restoreChecked(dialog, dest));

    // Everything else was restored.
    QCOMPARE(contentOf(dest + QStringLiteral("/safe/docs/report.txt")), report);
    QCOMPARE(contentOf(dest + QStringLiteral("/safe/docs/note.txt")), note);
    QCOMPARE(contentOf(dest + QStringLiteral("/safe/top.txt/keep.txt")), QByteArray("a folder in the way"));
    // The whole destination is listed, so a temporary file left by either failure would show up as
    // an extra name.
    QCOMPARE(filesBelow(dest), QStringList({"safe/docs/note.txt", "safe/docs/report.txt", "safe/top.txt/keep.txt"}));

    QCOMPARE(closer->shown.size(), 1);
    const ResultWindowCloser::Shown &shown = closer->shown.first();
    QCOMPARE(shown.title, QStringLiteral("Restore failed"));
    QVERIFY2(shown.message.startsWith(QStringLiteral("2 files failed to restore.")), qPrintable(shown.message));
    const QString longPath = toServerPath(src) + QLatin1Char('/') + longName;
    const QString topPath = toServerPath(src) + QStringLiteral("/top.txt");
    // The reason ends with the system's own error text, so the user learns why this name failed.
    // The start of the reason is left open here.
    QVERIFY2(shown.list.contains(QStringLiteral("File: ") + longPath + QStringLiteral("\nReason: "))
                 && shown.list.contains(QStringLiteral("(File name too long)")),
             qPrintable(shown.list));
    QVERIFY2(shown.list.contains(QStringLiteral("File: ") + topPath + QStringLiteral("\nReason: "))
                 && shown.list.contains(QStringLiteral("(Is a directory)")),
             qPrintable(shown.list));

    // A new restored file is private and carries its version's date.
    const QString restored = dest + QStringLiteral("/safe/docs/note.txt");
    // The mask 07777 keeps the set-id and sticky bits besides the permissions, so an unwanted one
    // of those would fail the comparison with 0600 too.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(restored).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), 0600);
    const StoredFile stored = server->file(toServerPath(src + QStringLiteral("/docs/note.txt")));
    QVERIFY(stored.latest());
    QCOMPARE(qint64(info.st_mtime), stored.latest()->date);
    // The place shown is where the files went.
    QVERIFY2(dialog.form()->restoreFileName->text().startsWith(dest),
             qPrintable(dialog.form()->restoreFileName->text()));
}

// Refusals made before any request must count like failed downloads; otherwise a list full of bad
// targets would be worked through to its end. Twelve refusals are enough to stop the restore
// before z.txt.
void RestoreSafetyTest::refusedTargetsCountTowardsTheLimit()
{
    const QString dest = newDest();
    RestoreList list;
    for (int i = 0; i < 12; ++i) {
        // These targets step out of the destination through "..": "/../x00.txt" up to
        // "/../x11.txt" would land beside dest. The two-digit numbers keep the names in counting
        // order.
        RestoreFileRecord record = fileRecord(dest + QStringLiteral("/../x%1.txt").arg(i, 2, 10, QLatin1Char('0')),
                                              QStringLiteral("top.txt"), top.size());
        // Failures are kept by server path, so each record needs its own: "top.txt0" to
        // "top.txt11". The unchanged "top.txt" stays free for the last record, which is looked up
        // by that path below.
        record.serverPath += QString::number(i);
        list.insert(record.targetPath, record);
    }
    list.insert(dest + QStringLiteral("/z.txt"), fileRecord(dest + QStringLiteral("/z.txt"), QStringLiteral("top.txt"), top.size()));
    auto files = std::make_unique<RestoreFiles>(list, &window, nullptr, &label, QString(), QString());
    files->setTargetFolder(dest);
    QSignalSpy done(files.get(), &RestoreFiles::restoreCompleted);
    files->start();
    // The signal may already have come during start(); waiting alone would then run into the
    // timeout.
    QVERIFY(!done.isEmpty() || done.wait(30000));
    QCOMPARE(done.count(), 1);
    QCOMPARE(files->errorReason(), QStringLiteral("Reached connections limit"));
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 0);
    // The file it never reached is listed too.
    QCOMPARE(files->failedFiles().size(), 13);
    QVERIFY(files->failedFiles().value(toServerPath(src + QStringLiteral("/top.txt")))->reason.startsWith(
        QStringLiteral("Not restored: the restore ended early")));
}

// Restoring an older version to its original place must not overwrite the newer file. It gets a
// name with its date before the extension and stands next to the current one.
void RestoreSafetyTest::olderVersionBesideOriginal()
{
    QByteArray changed = report;
    // One changed byte keeps the size at 70000, so only the contents can tell which version was
    // restored.
    changed[5] = char(changed.at(5) ^ 0x33);
    QVERIFY(writeOldFile(src + QStringLiteral("/docs/report.txt"), changed, 1800));
    QVERIFY(runBackup(client.storage, {src}));
    const StoredFile stored = server->file(toServerPath(src + QStringLiteral("/docs/report.txt")));
    QCOMPARE(stored.versions.size(), 2);

    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *docs = findTreeItem(dialog, QStringLiteral("docs"));
    QVERIFY(docs);
    showContents(dialog, docs);
    QStandardItem *row = dialog.contents()->findItems(QStringLiteral("report.txt")).first();
    // The slot is called as if the user had opened the row, which makes the older version
    // available to tick. Two versions are stored but one child appears: the latest is the row
    // itself.
    dialog.on_directoryContentsView_expanded(row->index());
    QCOMPARE(row->rowCount(), 1);
    // Only the older version is ticked. The empty destination passed on the next line means the
    // original place.
    QVERIFY(dialog.contents()->setData(row->child(0, 0)->index(), Qt::Checked, Qt::CheckStateRole));
    QVERIFY(restoreChecked(dialog, QString()));

    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    // The first stored version is the older one. Its date is turned into local time with dots
    // between hours, minutes and seconds, and the file name must match that text exactly.
    const QString dated =
        QDateTime::fromSecsSinceEpoch(stored.versions.first().date).toString(QStringLiteral("dd-MM-yyyy hh.mm.ss"));
    QCOMPARE(contentOf(src + QStringLiteral("/docs/report(") + dated + QStringLiteral(").txt")), report);
    QCOMPARE(contentOf(src + QStringLiteral("/docs/report.txt")), changed);
    QCOMPARE(filesBelow(src + QStringLiteral("/docs")),
             QStringList({"note.txt", QStringLiteral("report(") + dated + QStringLiteral(").txt"), "report.txt"}));
}

// Choosing another computer while the tree is still being refilled must not mix two trees or lose
// the choice. The last choice wins, and the restore that came before it still ends as successful.
void RestoreSafetyTest::computerSwitchDuringRefresh()
{
    const QString other = env->makeDir(QStringLiteral("other"));
    QVERIFY(writeOldFile(other + QStringLiteral("/o.txt"), pattern(5, 7)));
    // A second computer on the same account gives the box its second entry, at index 1.
    QVERIFY(runBackupAs(*server, client.storage, QStringLiteral("office-pc"), {other}));
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("docs")));
    QCOMPARE(dialog.form()->computersComboBox->count(), 2);
    // The first row the refresh after the restore adds asks for the other computer; the fill
    // then lets the event loop run before it is done.
    bool asked = false;
    // Connected after the first fill, so the first row seen comes from the refresh. The flag is
    // set before the index changes, because a new fill started from there inserts rows and would
    // enter this function again.
    connect(dialog.directories(), &QAbstractItemModel::rowsInserted, &dialog, [&] {
        if (asked)
            return;
        asked = true;
        dialog.form()->computersComboBox->setCurrentIndex(1);
    });
    const QString dest = newDest();
    // The spy exists before the restore, as the tree may be loaded before restoreChecked returns.
    QSignalSpy loaded(&dialog, &RestoreDialog::treeLoaded);
    QVERIFY(restoreChecked(dialog, dest));
    QVERIFY(asked);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    // With docs ticked, its files land directly in the destination; ticking the folder above gave
    // "safe/docs" below it.
    QCOMPARE(contentOf(dest + QStringLiteral("/note.txt")), note);
    QVERIFY(loaded.count() > 0 || loaded.wait(30000));
    // Name and tree are checked separately: the name alone could have changed while the rows of
    // the first computer stayed.
    QCOMPARE(dialog.shownComputerName(), QStringLiteral("office-pc"));
    QVERIFY(findTreeItem(dialog, QStringLiteral("other")));
}

void RestoreSafetyTest::relativeDestinationIsRefused()
{
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("docs")));
    // "." exists wherever the program runs, yet names no folder of the user's.
    chooseDestination(dialog, QStringLiteral("."));
    // The answer is one question box and no download. The button has to be usable afterwards, so
    // that the user can choose another folder and try again.
    dialog.on_restoreButton_clicked();
    QCOMPARE(prompter->asked().size(), 1);
    QCOMPARE(prompter->asked().first().request.text, QStringLiteral("Path \".\" does not exist."));
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 0);
    QVERIFY(dialog.form()->restoreButton->isEnabled());
}

// Every try for the only file is answered with 404, so nothing is ever ready to be placed. Folders
// may be made only once a file needs them.
void RestoreSafetyTest::failedDownloadLeavesNoFolderBehind()
{
    // Three answers cover the three tries a file gets; a fourth request would find the real file
    // and succeed.
    server->addFault(QStringLiteral("read/file"), Fault::answer(404).repeat(3));
    const QString dest = newDest();
    RestoreList list;
    RestoreFileRecord folder;
    folder.targetPath = dest + QStringLiteral("/new/deeper");
    folder.serverPath = toServerPath(src + QStringLiteral("/docs"));
    // The folder has its own record, and even so it must not be created while its file is missing.
    list.insert(folder.targetPath, folder);
    const RestoreFileRecord file = fileRecord(folder.targetPath + QStringLiteral("/note.txt"),
                                              QStringLiteral("docs/note.txt"), note.size());
    list.insert(file.targetPath, file);
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 3);
    QCOMPARE(files->failedFiles().size(), 1);
    // The folders were only for the file: they are not made for nothing.
    QVERIFY(!QFileInfo::exists(dest + QStringLiteral("/new")));
    QCOMPARE(filesBelow(dest), QStringList());
}

// The remove button depends on both the ticks and a running restore. It is enabled with docs
// ticked, disabled during the restore although the tick is still there, and disabled afterwards
// because nothing is ticked any more.
void RestoreSafetyTest::removeFollowsTheTicksAroundARestore()
{
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("docs")));
    // Polled, since the button may be enabled only after the event loop has run.
    QTRY_VERIFY(dialog.form()->removeButton->isEnabled());
    // One second of delay on the first file keeps the restore running long enough to look at the
    // button. Later files are answered normally.
    server->addFault(QStringLiteral("read/file"), Fault::delay(1000).repeat(1));
    chooseDestination(dialog, newDest());
    // Made before the click so that the end of the restore cannot be missed. The request is
    // awaited first, which proves that the checks below fall inside the download.
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    dialog.on_restoreButton_clicked();
    QVERIFY(server->waitForRequests(1, QStringLiteral("read/file"), 30000));
    QVERIFY(dialog.isRestoring());
    QVERIFY(!dialog.form()->removeButton->isEnabled());
    QVERIFY(finished.wait(30000));
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    // The tree was rebuilt with nothing ticked.
    QCOMPARE(storedCheckState(dialog.directories()->root()), int(Qt::Unchecked));
    QVERIFY(!dialog.form()->removeButton->isEnabled());
}

void RestoreSafetyTest::swappedStartingFolderKeepsItsFiles_data()
{
    swappedFolderIsNotFollowed_data();
}

// The counterpart of swappedFolderIsNotFollowed: here the folder the restore began in is swapped.
// The restore stays with the folder itself and not with its name, so the second file follows it to
// ".moved" and nothing fails.
void RestoreSafetyTest::swappedStartingFolderKeepsItsFiles()
{
    QFETCH(bool, original);
    const QString outside = env->makeDir(QStringLiteral("elsewhere%1").arg(original ? 2 : 1));
    QVERIFY(writeOldFile(outside + QStringLiteral("/own.txt"), "not yours"));
    const QString start = original ? src : newDest();
    const QString prefix = original ? QLatin1Char('/') + toServerPath(src) : start;
    RestoreList list;
    // docs/note.txt sorts before top.txt, so the second placement is the one directly in the
    // starting folder.
    for (const QString &relative : {QStringLiteral("docs/note.txt"), QStringLiteral("top.txt")}) {
        const QString target = prefix + QLatin1Char('/') + relative;
        list.insert(target, fileRecord(target, relative, relative == QLatin1String("top.txt") ? top.size()
                                                                                         : note.size()));
    }
    // The first file is placed; before the second is, the starting folder itself becomes a
    // link to another place.
    int placements = 0;
    bool swapped = false;
    // The path does not matter here, only the count. The first placement must be finished so that
    // the restore has already begun in the real folder.
    RestoreFiles::setPlacementHook([&](const QString &) {
        if (++placements == 2)
            swapped = QFile::rename(start, start + QStringLiteral(".moved")) && QFile::link(outside, start);
    });
    // A failed check returns from the test at once, so the swap is undone in a guard. In the
    // original row the folder is src, which the tests after this one need.
    const auto putBack = qScopeGuard([&] {
        if (swapped && QFile::remove(start))
            QFile::rename(start + QStringLiteral(".moved"), start);
    });
    const std::unique_ptr<RestoreFiles> files = download(list, original ? QString() : start);
    QVERIFY(files);
    QVERIFY(swapped);

    // Both went into the folder the restore began with, under its new name; nothing outside.
    QCOMPARE(filesBelow(outside), QStringList({"own.txt"}));
    QCOMPARE(contentOf(start + QStringLiteral(".moved/docs/note.txt")), note);
    QCOMPARE(contentOf(start + QStringLiteral(".moved/top.txt")), top);
    // No error is expected: the user chose this folder, and its files did arrive in it.
    QCOMPARE(files->errorReason(), QString());
    QVERIFY(files->failedFiles().isEmpty());
}

// Covers links the user made himself after moving data to another disk, against links owned by
// someone else. The folder list matters because a restore after a reinstall has no listed folder
// to start from and must judge the links on the way.
void RestoreSafetyTest::linkedBackedUpFolderIsKept_data()
{
    QTest::addColumn<bool>("replaceAll");
    QTest::addColumn<bool>("listed"); // false: the folder list emptied since, as after a reinstall
    QTest::addColumn<bool>("othersLink"); // the linked parent belongs to another user
    QTest::newRow("after Replace all") << true << true << false;
    QTest::newRow("nothing asked") << false << true << false;
    QTest::newRow("list emptied, after Replace all") << true << false << false;
    QTest::newRow("list emptied, nothing asked") << false << false << false;
    QTest::newRow("list emptied, another user's link") << false << false << true;
    QTest::newRow("list emptied, another user's link, after Replace all") << true << false << true;
}

// A restore must neither replace the user's own links with folders nor treat "Replace all" as
// leave to do so. Two links are tried: one in place of a backed-up folder, one in place of the
// parent of such a folder.
void RestoreSafetyTest::linkedBackedUpFolderIsKept()
{
    QFETCH(bool, replaceAll);
    QFETCH(bool, listed);
    QFETCH(bool, othersLink);
    if (othersLink && ::geteuid() != 0)
        QSKIP("giving a link to another user needs root");
    // Counts up from row to row, so names differ although earlier backups stay on the server. A
    // search in the tree by name then finds this row's folder.
    static int rows = 0;
    const QString tag = QString::number(++rows);
    const QString home = env->makeDir(QStringLiteral("home") + tag);
    const QString disk = env->makeDir(QStringLiteral("disk") + tag);
    // The leading "a" sorts this folder before the linked ones, so its question is answered before
    // the restore reaches a link.
    const QString clash = home + QStringLiteral("/aclash") + tag;
    const QString linked = home + QStringLiteral("/linked") + tag;
    const QString parent = home + QStringLiteral("/parent") + tag;
    const QString inner = QStringLiteral("inner") + tag;
    const QByteArray clashed = pattern(300, 11);
    const QByteArray moved = pattern(70000, 12);
    const QByteArray deep = pattern(500, 13);
    QVERIFY(writeOldFile(clash + QStringLiteral("/x.txt"), clashed));
    QVERIFY(writeOldFile(linked + QStringLiteral("/in.txt"), moved));
    QVERIFY(writeOldFile(parent + QLatin1Char('/') + inner + QStringLiteral("/deep.txt"), deep));
    // The folder list is replaced below, first by this row's folders and in some rows by none. The
    // guard sets it back to src even when a check fails.
    const auto putBack = qScopeGuard([&] { client.storage->storeDirectories({src}); });
    QVERIFY(runBackup(client.storage, {clash, linked, parent + QLatin1Char('/') + inner}));
    QVERIFY(server->file(toServerPath(clash + QStringLiteral("/x.txt"))).latest());
    QVERIFY(server->file(toServerPath(linked + QStringLiteral("/in.txt"))).latest());
    // Emptied only after the backup, which needs the folders in the list.
    if (!listed)
        QVERIFY(client.storage->storeDirectories({}));

    // Since the backup a backed-up folder and the parent of another went to another disk,
    // links in their places, and lost their files.
    QVERIFY(QFile::rename(linked, disk + QStringLiteral("/linked")));
    QVERIFY(QFile::link(disk + QStringLiteral("/linked"), linked));
    // The file is removed on the other disk, so finding it there at the end proves that the
    // restore wrote through the link.
    QVERIFY(QFile::remove(disk + QStringLiteral("/linked/in.txt")));
    QVERIFY(QFile::rename(parent, disk + QStringLiteral("/parent")));
    // This one relative, read from the folder that holds it.
    QCOMPARE(QFileInfo(disk).path(), QFileInfo(home).path());
    const QByteArray relative = QFile::encodeName(QStringLiteral("../disk") + tag + QStringLiteral("/parent"));
    QCOMPARE(::symlink(relative.constData(), QFile::encodeName(parent).constData()), 0);
    QVERIFY(QFile::remove(disk + QStringLiteral("/parent/") + inner + QStringLiteral("/deep.txt")));
    // Ownership of the link itself changes, not that of the folder behind it; the lstat check at
    // the end looks at the same thing.
    if (othersLink)
        QVERIFY(giveToOtherUser(parent));
    if (replaceAll) {
        // A folder where a file goes, met before the links: answered "Replace all".
        QVERIFY(QFile::remove(clash + QStringLiteral("/x.txt")));
        QVERIFY(writeOldFile(clash + QStringLiteral("/x.txt/keep.txt"), "a folder in the way"));
        prompter->answerCustom(1);
    }

    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    // After a reinstall the whole tree is ticked, the links' own folders with it.
    const QStringList ticked = listed ? QStringList({QStringLiteral("aclash") + tag, QStringLiteral("linked") + tag, inner})
                                      : QStringList({QStringLiteral("home") + tag});
    for (const QString &name : ticked) {
        QStandardItem *item = findTreeItem(dialog, name);
        QVERIFY2(item, qPrintable(name));
        QVERIFY(dialog.directories()->setData(item->index(), Qt::Checked, Qt::CheckStateRole));
    }
    QVERIFY(restoreChecked(dialog, QString()));

    // One question at most, for the folder in the way. A second one would mean that the links were
    // taken for obstacles too.
    QCOMPARE(prompter->asked().size(), replaceAll ? 1 : 0);
    QCOMPARE(closer->shown.size(), 1);
    const ResultWindowCloser::Shown &shown = closer->shown.first();
    // The links stay; the files went through them.
    QVERIFY(QFileInfo(linked).isSymLink());
    QVERIFY(QFileInfo(parent).isSymLink());
    QCOMPARE(contentOf(disk + QStringLiteral("/linked/in.txt")), moved);
    QCOMPARE(contentOf(clash + QStringLiteral("/x.txt")), clashed);
    if (!othersLink) {
        QVERIFY2(shown.title == QLatin1String("Restore successful"), qPrintable(shown.list));
        QCOMPARE(contentOf(disk + QStringLiteral("/parent/") + inner + QStringLiteral("/deep.txt")), deep);
        return;
    }
    // Another user's link is not followed: nothing went through it, and it is still theirs.
    QCOMPARE(shown.title, QStringLiteral("Restore failed"));
    // The reason names the link, not the file below it, so the user can see what stopped the
    // restore.
    QVERIFY2(shown.list.contains(QStringLiteral("Reason: Refused restore target behind a symbolic link: ") + parent),
             qPrintable(shown.list));
    QCOMPARE(filesBelow(disk + QStringLiteral("/parent")), QStringList());
    struct stat info {};
    QCOMPARE(::lstat(QFile::encodeName(parent).constData(), &info), 0);
    QCOMPARE(info.st_uid, kOtherUid);
    // The user's own link was still followed, but its file is stored on the other disk and is not
    // listed here. Just the replaced clash file remains as a real file in home.
    QCOMPARE(filesBelow(home), QStringList({QStringLiteral("aclash") + tag + QStringLiteral("/x.txt")}));
}

// Each row describes the file and folder before the restore and the mode and owner expected after
// it. A file that was there passes its mode on, unless that would open the contents to someone who
// may not have had them.
void RestoreSafetyTest::placedFileModes_data()
{
    QTest::addColumn<int>("before"); // -1: no file there
    QTest::addColumn<bool>("others"); // the file there belongs to another user
    QTest::addColumn<bool>("mayChown"); // the restoring process may give a file away (root)
    QTest::addColumn<int>("folderMode"); // of the file's folder; -1: as it is (0755)
    QTest::addColumn<bool>("theirFolder"); // the folder belongs to the file's owner
    QTest::addColumn<int>("after");
    QTest::addColumn<bool>("ownerKept"); // the other user's owner and group stay
    QTest::newRow("private file") << 0600 << false << true << -1 << false << 0600 << false;
    QTest::newRow("group-readable file") << 0640 << false << true << -1 << false << 0640 << false;
    // 06755 becomes 0755: the permissions stay, but the set-user and set-group bits are dropped,
    // as new contents must not run with another user's rights.
    QTest::newRow("set-id bits") << 06755 << false << true << -1 << false << 0755 << false;
    QTest::newRow("new file") << -1 << false << true << -1 << false << 0600 << false;
    // The owner cannot be kept, so the new file belongs to the restoring user. Keeping 0666 would
    // then open that user's data to everyone, hence 0600.
    QTest::newRow("another user's open file, owner not settable")
        << 0666 << true << false << -1 << false << 0600 << false;
    QTest::newRow("another user's file, restored by root") << 0644 << true << true << -1 << false << 0644 << true;
    // In a folder of their own the owner could have put any file, so nothing suggests it was
    // planted: owner and mode stay. The next row shows that a sticky shared folder changes nothing
    // when it is the owner's.
    QTest::newRow("a user's file in that user's own folder, restored by root")
        << 0644 << true << true << 0755 << true << 0644 << true;
    QTest::newRow("a user's file in that user's own sticky shared folder, restored by root")
        << 0644 << true << true << 01777 << true << 0644 << true;
    // In a shared folder that is not theirs, another user may have put the file there to receive
    // the restored contents. It becomes root's and private. The two rows after this cover sticky
    // without access for others, and open to all without sticky.
    QTest::newRow("another user's file planted in a 1777 folder, restored by root")
        << 0644 << true << true << 01777 << false << 0600 << false;
    QTest::newRow("another user's file planted in a sticky group-writable folder, restored by root")
        << 0644 << true << true << 01770 << false << 0600 << false;
    QTest::newRow("another user's file planted in a 0777 folder, restored by root")
        << 0644 << true << true << 0777 << false << 0600 << false;
    // 02775 is writable for the group but neither sticky nor open to others. That counts as a
    // folder of people working together, so the member's file keeps owner and mode.
    QTest::newRow("another group member's file in a 2775 folder, restored by root")
        << 0644 << true << true << 02775 << false << 0644 << true;
    // The shared folder alone does not cost a file its mode: this one already belongs to the
    // restoring user.
    QTest::newRow("own file in a 1777 folder") << 0640 << false << true << 01777 << false << 0640 << false;
}

void RestoreSafetyTest::placedFileModes()
{
    QFETCH(int, before);
    QFETCH(bool, others);
    QFETCH(bool, mayChown);
    QFETCH(int, folderMode);
    QFETCH(bool, theirFolder);
    QFETCH(int, after);
    QFETCH(bool, ownerKept);
    if ((others || theirFolder) && ::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    const QString docs = src + QStringLiteral("/docs");
    const QString target = docs + QStringLiteral("/note.txt");
    // docs is shared by the tests, so its mode and owner are set back whatever happens. It is made
    // first and therefore runs last, after the guard for the files in the folder.
    const auto folderBack = qScopeGuard([&] {
        ::chmod(QFile::encodeName(docs).constData(), 0755);
        ::lchown(QFile::encodeName(docs).constData(), ::geteuid(), ::getegid());
    });
    if (folderMode >= 0)
        QCOMPARE(::chmod(QFile::encodeName(docs).constData(), mode_t(folderMode)), 0);
    if (theirFolder)
        QVERIFY(giveToOtherUser(docs));
    if (before < 0)
        QVERIFY(QFile::remove(target));
    else
        QCOMPARE(::chmod(QFile::encodeName(target).constData(), mode_t(before)), 0);
    if (others)
        QVERIFY(giveToOtherUser(target));
    // Left by a restore ended during a body; beside it names and kinds that are not ours to take.
    const QString stale = docs + QStringLiteral("/.torvaline-restore-0123456789abcdef");
    const QString notOurs = docs + QStringLiteral("/.torvaline-restore-notours");
    const QString staleFolder = docs + QStringLiteral("/.torvaline-restore-00000000000000aa");
    const QString staleLink = docs + QStringLiteral("/.torvaline-restore-00000000000000bb");
    // Runs after failed checks too. note.txt is written again if the row left none, then gets its
    // usual mode and owner, since the next row starts from them.
    const auto putBack = qScopeGuard([&] {
        QFile::remove(stale);
        QFile::remove(notOurs);
        QDir().rmdir(staleFolder);
        QFile::remove(staleLink);
        if (!QFileInfo::exists(target))
            writeOldFile(target, note);
        ::chmod(QFile::encodeName(target).constData(), 0644);
        ::lchown(QFile::encodeName(target).constData(), ::geteuid(), ::getegid());
    });
    QVERIFY(writeOldFile(stale, note.left(50)));
    QVERIFY(writeOldFile(notOurs, "someone else's"));
    QVERIFY(QDir().mkpath(staleFolder));
    // The link points to a real file of the tree. Its contents are compared at the end, to show
    // that the cleaning did not reach through the link.
    QVERIFY(QFile::link(src + QStringLiteral("/top.txt"), staleLink));

    // Complete, just before it is placed, the temporary file is still private.
    QList<int> tempModes;
    // The names begin with a dot, so hidden entries have to be asked for. The planted entries are
    // left out by name or, for the folder and the link, by kind; what remains is the temporary
    // file of this restore.
    RestoreFiles::setPlacementHook([&](const QString &) {
        const QStringList names = QDir(docs).entryList({QStringLiteral(".torvaline-restore-*")},
                                                       QDir::AllEntries | QDir::Hidden | QDir::System);
        for (const QString &name : names) {
            struct stat info {};
            const QString path = docs + QLatin1Char('/') + name;
            if (path != stale && path != notOurs
                && ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISREG(info.st_mode))
                tempModes.append(int(info.st_mode & 07777));
        }
    });
    RestoreList list;
    const QString key = QLatin1Char('/') + toServerPath(target);
    list.insert(key, fileRecord(key, QStringLiteral("docs/note.txt"), note.size()));
    std::unique_ptr<RestoreFiles> files;
    {
        // As an ordinary user restores: no right to give a file away.
        std::unique_ptr<WithoutCapabilities> ordinary;
        // Held by a pointer so that only rows without the right drop it. The object is gone at the
        // end of the block, before the guards need to change owners.
        if (!mayChown) {
            ordinary.reset(new WithoutCapabilities({CAP_CHOWN}));
            QVERIFY(ordinary->dropped);
        }
        files = download(list, QString());
    }
    QVERIFY(files);
    QCOMPARE(files->errorReason(), QString());
    // Exactly one temporary file, and private even in rows that end with 0644 or 0755. The wider
    // mode is given no earlier than the placement.
    QCOMPARE(tempModes, QList<int>({0600}));
    QCOMPARE(contentOf(target), note);
    struct stat info {};
    // lstat looks at the entry itself, so a link in place of the file would not pass for it.
    QCOMPARE(::lstat(QFile::encodeName(target).constData(), &info), 0);
    QCOMPARE(int(info.st_mode & 07777), after);
    // The owner and group stay where they may be set, unless another user may have put the
    // file there; else the file is the restoring user's.
    QCOMPARE(info.st_uid, ownerKept ? kOtherUid : ::geteuid());
    QCOMPARE(info.st_gid, ownerKept ? gid_t(kOtherUid) : ::getegid());

    // Only our own stale temporary file went.
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo(notOurs).isFile());
    QVERIFY(QFileInfo(staleFolder).isDir());
    QVERIFY(QFileInfo(staleLink).isSymLink());
    QCOMPARE(contentOf(src + QStringLiteral("/top.txt")), top);
}

void RestoreSafetyTest::staleTemporariesGoFromFoldersWithoutFiles_data()
{
    swappedFolderIsNotFollowed_data();
}

// Leftovers must also be cleared from a folder that holds temporary files without receiving a file
// itself. Another user's leftover has the right name but the wrong owner and has to stay.
void RestoreSafetyTest::staleTemporariesGoFromFoldersWithoutFiles()
{
    QFETCH(bool, original);
    if (::geteuid() != 0)
        QSKIP("giving a file to another user needs root");
    // The folder receives no file itself: the one restored goes below it, where no folder
    // stands yet, so its temporary file is made here.
    const QString start = original ? src : newDest();
    const QString docs = src + QStringLiteral("/docs");
    // In the original row docs is moved aside so that src becomes the deepest folder still
    // standing. In the other row the new folder has nothing below it from the start.
    if (original)
        QVERIFY(QFile::rename(docs, docs + QStringLiteral(".aside")));
    // Left by a restore killed during its first file; beside it one of another user's.
    const QString stale = start + QStringLiteral("/.torvaline-restore-00000000000000cc");
    const QString othersStale = start + QStringLiteral("/.torvaline-restore-00000000000000dd");
    // The restore makes a new docs folder, which has to go before the real one can take its name
    // back. If it cannot be removed, the real one stays under ".aside".
    const auto putBack = qScopeGuard([&] {
        QFile::remove(stale);
        QFile::remove(othersStale);
        if (original && QDir(docs).removeRecursively())
            QFile::rename(docs + QStringLiteral(".aside"), docs);
    });
    QVERIFY(writeOldFile(stale, note.left(40)));
    QVERIFY(writeOldFile(othersStale, "another user's"));
    QVERIFY(giveToOtherUser(othersStale));

    // Both targets need folders that do not exist yet: docs below src, or safe/docs below the
    // chosen folder.
    const QString placed = (original ? docs : start + QStringLiteral("/safe/docs")) + QStringLiteral("/note.txt");
    const QString key = original ? QLatin1Char('/') + toServerPath(placed) : placed;
    RestoreList list;
    list.insert(key, fileRecord(key, QStringLiteral("docs/note.txt"), note.size()));
    const std::unique_ptr<RestoreFiles> files = download(list, original ? QString() : start);
    QVERIFY(files);
    QCOMPARE(files->errorReason(), QString());
    QCOMPARE(contentOf(placed), note);
    QVERIFY(!QFileInfo::exists(stale));
    QVERIFY(QFileInfo(othersStale).isFile());
}

void RestoreSafetyTest::othersLinkAboveListedFolder_data()
{
    QTest::addColumn<bool>("missing"); // the listed folder is gone below the link
    QTest::newRow("listed folder missing") << true;
    QTest::newRow("listed folder there") << false;
}

// A listed folder is normally where a restore starts, but the way to it may have been changed by
// someone else. The link above it must be refused whether or not a folder of the expected name
// waits behind it.
void RestoreSafetyTest::othersLinkAboveListedFolder()
{
    QFETCH(bool, missing);
    if (::geteuid() != 0)
        QSKIP("giving a link to another user needs root");
    static int rows = 0;
    const QString tag = QString::number(++rows);
    const QString shared = env->makeDir(QStringLiteral("shared") + tag);
    const QString theirs = env->makeDir(QStringLiteral("theirs") + tag);
    // hop is a real folder while the backup runs and becomes the link afterwards; the listed
    // folder is one level below it.
    const QString hop = shared + QStringLiteral("/hop");
    const QString listed = hop + QStringLiteral("/listed");
    QVERIFY(writeOldFile(listed + QStringLiteral("/kept.txt"), note));
    const auto putBack = qScopeGuard([&] { client.storage->storeDirectories({src}); });
    QVERIFY(runBackup(client.storage, {listed}));
    // Since the backup the way to the listed folder became another user's link.
    QVERIFY(QDir(hop).removeRecursively());
    // In this row the other user has prepared a matching folder behind the link, so the target
    // looks as if it were still there.
    if (!missing)
        QVERIFY(QDir().mkpath(theirs + QStringLiteral("/listed")));
    QVERIFY(QFile::link(theirs, hop));
    QVERIFY(giveToOtherUser(hop));

    RestoreList list;
    RestoreFileRecord folder;
    folder.targetPath = QLatin1Char('/') + toServerPath(listed);
    folder.serverPath = toServerPath(listed);
    list.insert(folder.targetPath, folder);
    const QString key = folder.targetPath + QStringLiteral("/kept.txt");
    list.insert(key, fileRecordOf(key, listed + QStringLiteral("/kept.txt"), note.size()));
    const std::unique_ptr<RestoreFiles> files = download(list, QString());
    QVERIFY(files);

    // Refused, and nothing went through the link.
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
    // The folder's own record fails along with its file, and both name hop, the link, not the path
    // behind it.
    QCOMPARE(files->failedFiles().size(), 2);
    for (const DownloadErrorRecord *failed : files->failedFiles())
        QCOMPARE(failed->reason, QStringLiteral("Refused restore target behind a symbolic link: ") + hop);
    QCOMPARE(filesBelow(theirs), QStringList());
    // The missing folder was not created behind the link, and the prepared one was left as it was.
    QCOMPARE(QFileInfo::exists(theirs + QStringLiteral("/listed")), !missing);
    // The refusal comes before the download, so no contents are fetched for a place that will not
    // be used.
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 0);
}

void RestoreSafetyTest::folderThatCannotBeMadeIsNamed_data()
{
    swappedFolderIsNotFollowed_data();
}

// When several folders are missing, the message has to name the first one that could not be made,
// with the system's reason. The deeper folder or the file would send the user to the wrong place.
void RestoreSafetyTest::folderThatCannotBeMadeIsNamed()
{
    QFETCH(bool, original);
    if (::geteuid() != 0)
        QSKIP("the refusal is shown by dropping root's rights");
    // The way stands up to a folder the user may not write in; below it nothing is there.
    const QString locked = env->makeDir(QStringLiteral("locked%1").arg(original ? 2 : 1));
    QCOMPARE(::chmod(QFile::encodeName(locked).constData(), 0555), 0);
    // The folder gets its write permission back even after a failed check, so that it can be
    // cleared away.
    const auto unlock = qScopeGuard([&] { ::chmod(QFile::encodeName(locked).constData(), 0755); });
    const QString gone = locked + QStringLiteral("/gone");
    const QString target = gone + QStringLiteral("/deeper/note.txt");
    RestoreList list;
    if (original) {
        // After a reinstall, back in place; the folder list holds no folder above it.
        QVERIFY(server->storeVersion(kEmail, kThisComputer, toServerPath(target), 0, {}) > 0);
        const QString key = QLatin1Char('/') + toServerPath(target);
        list.insert(key, fileRecordOf(key, target, 0));
    } else {
        list.insert(target, fileRecord(target, QStringLiteral("docs/note.txt"), note.size()));
    }
    std::unique_ptr<RestoreFiles> files;
    {
        // Root passes over permission bits, so mode 0555 would stop nothing. Without these
        // capabilities the process is held to the bits like an ordinary user, for the length of
        // this block.
        WithoutCapabilities ordinary({CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER});
        QVERIFY(ordinary.dropped);
        files = download(list, original ? QString() : locked);
    }
    QVERIFY(files);
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
    QCOMPARE(files->failedFiles().size(), 1);
    // Both "gone" and "gone/deeper" are missing; "gone" is the one that fails, as it would be made
    // directly in the locked folder.
    QCOMPARE(files->failedFiles().first()->reason,
             QStringLiteral("Could not create path: ") + gone + QStringLiteral(" (Permission denied)"));
    QCOMPARE(filesBelow(locked), QStringList());
    QVERIFY(!QFileInfo::exists(gone));
}

void RestoreSafetyTest::nestedListedFoldersKeepTheirStart()
{
    // A listed folder and eight listed folders nested in it, each with a file placed before the
    // folders below it and one after them: more folders on the way than are held at once.
    const QString outside = env->makeDir(QStringLiteral("beside"));
    QVERIFY(writeOldFile(outside + QStringLiteral("/own.txt"), "not yours"));
    const QString start = env->makeDir(QStringLiteral("nest")) + QStringLiteral("/Backup");
    // One folder plus n1 to n8 makes nine, each inside the one before. With a.txt and z.txt in
    // each there are 18 files.
    QStringList folders{start};
    for (int i = 1; i <= 8; ++i)
        folders.append(folders.last() + QStringLiteral("/n%1").arg(i));
    QHash<QString, QByteArray> contents;
    for (const QString &folder : std::as_const(folders)) {
        for (const QString &name : {QStringLiteral("a.txt"), QStringLiteral("z.txt")}) {
            // The number of files so far goes into both arguments, giving sizes from 40 to 57. A
            // file restored to the wrong folder is then noticed.
            const QByteArray content = pattern(40 + int(contents.size()), quint32(20 + contents.size()));
            QVERIFY(writeOldFile(folder + QLatin1Char('/') + name, content));
            // The key is the path below start: "a.txt" for the first folder, "n1/n2/a.txt" further
            // down. The first folder has no part of its own, so no slash is added.
            contents.insert(folder.mid(start.size() + 1) + (folder == start ? QString() : QStringLiteral("/")) + name,
                            content);
        }
    }
    const auto putBack = qScopeGuard([&] { client.storage->storeDirectories({src}); });
    QVERIFY(runBackup(client.storage, folders));

    // Lost since the backup; the list as the restore window makes it, folders with their files.
    RestoreList list;
    for (const QString &folder : std::as_const(folders)) {
        // Every nested folder has its own record and is also in the folder list, so each of them
        // could be taken for a starting point of its own.
        RestoreFileRecord record;
        record.targetPath = QLatin1Char('/') + toServerPath(folder);
        record.serverPath = toServerPath(folder);
        list.insert(record.targetPath, record);
    }
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        const QString file = start + QLatin1Char('/') + it.key();
        QVERIFY(QFile::remove(file));
        const QString key = QLatin1Char('/') + toServerPath(file);
        list.insert(key, fileRecordOf(key, file, int(it.value().size())));
    }

    // The body of the deepest folder's first file is held; meanwhile the listed folder the
    // restore began in is moved away and a link of the restoring user takes its place.
    const int held = 9;
    // Sorted by path, each a.txt comes before the n folder beside it, so the deepest a.txt is the
    // ninth request. Eight answers without delay use up the places before it, and the five-second
    // delay then meets exactly that one.
    server->addFault(QStringLiteral("read/file"), Fault::delay(0).repeat(held - 1));
    server->addFault(QStringLiteral("read/file"), Fault::delay(5000).repeat(1));
    QStringList placed;
    // Records what has been placed, to show below how far the restore was at the moment of the
    // swap.
    RestoreFiles::setPlacementHook([&](const QString &local) { placed.append(local); });
    auto files = std::make_unique<RestoreFiles>(list, &window, nullptr, &label, QString(), QString());
    QSignalSpy done(files.get(), &RestoreFiles::restoreCompleted);
    files->start();
    QVERIFY(server->waitForRequests(held, QStringLiteral("read/file"), 30000));
    const QString moved = start + QStringLiteral(".moved");
    QVERIFY(QFile::rename(start, moved));
    QVERIFY(QFile::link(outside, start));
    // Undone only if the link really stands at start; otherwise the folder was never moved, or
    // something else is there.
    const auto unswap = qScopeGuard([&] {
        if (QFileInfo(start).isSymLink() && QFile::remove(start))
            QFile::rename(moved, start);
    });
    // Status 0 means that the ninth request had no answer yet, so the swap fell inside its
    // download. The eight files before it were already placed.
    QCOMPARE(server->lastRequest(QStringLiteral("read/file")).status, 0);
    QCOMPARE(placed.size(), held - 1);
    QVERIFY(!done.isEmpty() || done.wait(60000));

    // Nothing went through the link: each file is in the moved folder, or listed as failed.
    QCOMPARE(filesBelow(outside), QStringList({"own.txt"}));
    const QMap<QString, DownloadErrorRecord *> failed = files->failedFiles();
    for (auto it = contents.cbegin(); it != contents.cend(); ++it) {
        const QString serverPath = toServerPath(start + QLatin1Char('/') + it.key());
        // Failures are allowed, silent losses are not: a file missing from the list must be in the
        // moved folder with its exact contents.
        if (!failed.contains(serverPath))
            QVERIFY2(contentOf(moved + QLatin1Char('/') + it.key()) == it.value(), qPrintable(it.key()));
    }
    QCOMPARE(files->errorReason(), failed.isEmpty() ? QString() : QStringLiteral("Failed to restore some files"));
    // The count shuts out leftovers as well: with no failures exactly 18 files stand there, and
    // each failure takes one away.
    QCOMPARE(filesBelow(moved).size(), contents.size() - failed.size());
}

TORVALINE_TEST_MAIN(RestoreSafetyTest)
#include "tst_restoresafety.moc"
