// Restores end to end: the real engine backs a tree up to the development server, the restore
// window and its downloader put it back; faults scripted on the server; conflicts, hostile
// targets and removal. Test (GUI) thread.

#include "ContentItem.h"
#include "ContentModel.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "RestoreFiles.h"
#include "RestoreTestSupport.h"
#include "ScriptedPrompter.h"
#include "ui_RestoreDialog.h"

#include <QComboBox>
#include <QDirIterator>
#include <QLabel>
#include <QProgressBar>
#include <QtTest>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

namespace {
// One file the round trips must bring back, byte for byte.
struct Sample
{
    // Path below src with forward slashes, so it can be appended to a local folder or a restore
    // destination alike.
    QString relative;
    // What the newest version on the server holds; incrementalAndOlderVersion updates it when it
    // backs up a change.
    QByteArray content;
};
} // namespace

// Puts backed-up files back through the restore window or, for conflicts and odd targets, through
// the downloader with a hand-made RestoreList. The result is checked on disk, in the requests the
// server recorded and in the prompts and closing message. The tests share src, samples and the
// server's content, and some change them: incrementalAndOlderVersion builds on files restored in
// place earlier, and removeFromBackup takes the backup away, so their order matters.
class RestoreFilesTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    // QTest runs the slots in the order they are declared here, and the later tests depend on that
    // order.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void roundTripIntoChosenFolder();
    void roundTripToOriginalPlace();
    void flippedByteFailsThreeTimes();
    void brokenReplies_data();
    void brokenReplies();
    void cancelLeavesNoTemporaryFile();
    void conflictAnswers();
    void closedQuestionSkipsAll();
    void directoryReplacesFile();
    void skippedDirectoryDropsWhatLiesInside();
    void computerSwitchWaitsForRestore();
    void hostileTargetsWriteNothingOutside();
    void incrementalAndOlderVersion();
    void removeFromBackup();

private:
    // Builds the record that restores the sample named by relative to target.
    RestoreFileRecord fileRecord(const QString &target, const QString &relative) const;

    // The local folder that is backed up, and also where a restore to the original place writes.
    QString src;
    // The expected files. Tests reach some by position, the first as one.txt and index 3 as
    // mid.bin, so new samples belong at the end.
    QList<Sample> samples;
};

void RestoreFilesTest::initTestCase()
{
    QVERIFY(startServer());
    src = env->makeDir(QStringLiteral("rt"));
    // The sizes sit around the block size of 65536: a single byte, one full block, one byte more
    // than a block, and 200000 bytes, which is three full blocks and 3392 bytes.
    samples = {
        {QStringLiteral("one.txt"), pattern(1, 1)},
        {QStringLiteral("exact.bin"), pattern(65536, 2)},
        {QStringLiteral("plus one.bin"), pattern(65537, 3)},
        {QStringLiteral("sub/deeper/mid.bin"), pattern(200000, 4)},
        {QStringLiteral("big/файл данных.bin"), pattern(3 * 1000 * 1000, 5)},
        {QStringLiteral("Ünïcødé/日本.txt"), pattern(777, 6)},
    };
    for (const Sample &s : std::as_const(samples))
        QVERIFY(writeOldFile(src + QLatin1Char('/') + s.relative, s.content));
    QVERIFY(signInAndBackUp({src}));
    // The engine leaves empty files out; the server may still hold one.
    const QString zero = src + QStringLiteral("/zero.dat");
    QVERIFY(writeOldFile(zero, QByteArray()));
    // Put on the server directly with size 0 and no blocks, as a backup run would not send it.
    QVERIFY(server->storeVersion(kEmail, kThisComputer, toServerPath(zero), 0, {}) > 0);
    // Added after the backup so that the round trips expect the empty file as well.
    samples.append({QStringLiteral("zero.dat"), QByteArray()});
}

void RestoreFilesTest::cleanupTestCase()
{
    stopServer();
}

void RestoreFilesTest::init()
{
    beginTest();
}

void RestoreFilesTest::cleanup()
{
    endTest();
}

// The size comes from the sample of that name and stays 0 if none has it. The target is free to
// differ from the sample's own place, and several records may share one server path.
RestoreFileRecord RestoreFilesTest::fileRecord(const QString &target, const QString &relative) const
{
    int size = 0;
    for (const Sample &s : samples) {
        if (s.relative == relative)
            size = int(s.content.size());
    }
    return fileRecordOf(target, src + QLatin1Char('/') + relative, size);
}

// Ticks the backed-up folder, restores it below a new folder and compares every sample with the
// copy found under rt.
void RestoreFilesTest::roundTripIntoChosenFolder()
{
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("rt")));
    const QString dest = newDest();
    QVERIFY(restoreChecked(dialog, dest));
    for (const Sample &s : std::as_const(samples)) {
        QFile file(dest + QStringLiteral("/rt/") + s.relative);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(s.relative));
        // Compared with QVERIFY2 and not QCOMPARE, so a failure names the file instead of printing
        // its bytes.
        QVERIFY2(file.readAll() == s.content, qPrintable(s.relative));
    }
    QCOMPARE(filesBelow(dest).size(), samples.size()); // no temporary file left
    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    // A zero-size file needs no request.
    for (const RecordedRequest &r : server->requests(QStringLiteral("read/file")))
        QVERIFY(!r.json().value(QStringLiteral("path")).toString().endsWith(QStringLiteral("zero.dat")));
    // The folder just used comes first in the stored list of destinations.
    QCOMPARE(client.storage->getRestoreDestinationFolders().first(), dest);
    // Everything restored is unticked; the tree was rebuilt.
    QCOMPARE(storedCheckState(dialog.directories()->root()), int(Qt::Unchecked));
    QVERIFY(!dialog.isRestoring());
    QVERIFY(dialog.form()->restoreProgressBox->isHidden());
    // The bar must end at its maximum, also with an empty file in the list that adds no bytes.
    QCOMPARE(dialog.form()->progressBar->value(), dialog.form()->progressBar->maximum());
}

// Restores to where the files came from. The local folder is deleted first, so a file found there
// afterwards must have come from the server.
void RestoreFilesTest::roundTripToOriginalPlace()
{
    QVERIFY(QDir(src).removeRecursively());
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QString()));
    QVERIFY(restoreChecked(dialog, QString()));
    for (const Sample &s : std::as_const(samples)) {
        QFile file(src + QLatin1Char('/') + s.relative);
        QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(s.relative));
        QVERIFY2(file.readAll() == s.content, qPrintable(s.relative));
    }
    // The count matches the samples exactly, so no temporary file is left beside the restored
    // ones.
    QCOMPARE(filesBelow(src).size(), samples.size());
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
}

// Spoils one byte in every try of a single file and checks that this file alone fails: it is given
// up after three reads, reported, and leaves nothing on disk, while the others are restored.
void RestoreFilesTest::flippedByteFailsThreeTimes()
{
    // The first file in target order is the large one; every try of it gets block 2 spoilt.
    server->addFault(QStringLiteral("read/file"), Fault::flipByte(65536 + 10).repeat(3));
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("rt")));
    const QString dest = newDest();
    QVERIFY(restoreChecked(dialog, dest));
    const QString bigServerPath = toServerPath(src + QStringLiteral("/big/файл данных.bin"));
    // Counts the reads of this one file, since the other samples are requested through the same
    // call.
    int bigReads = 0;
    for (const RecordedRequest &r : server->requests(QStringLiteral("read/file")))
        bigReads += r.json().value(QStringLiteral("path")).toString() == bigServerPath ? 1 : 0;
    QCOMPARE(bigReads, 3);
    QVERIFY(!QFile::exists(dest + QStringLiteral("/rt/big/файл данных.bin")));
    for (const Sample &s : std::as_const(samples)) {
        if (s.relative.startsWith(QLatin1String("big/")))
            continue;
        QFile file(dest + QStringLiteral("/rt/") + s.relative);
        QVERIFY2(file.open(QIODevice::ReadOnly) && file.readAll() == s.content, qPrintable(s.relative));
    }
    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore failed"));
    QVERIFY(closer->shown.first().message.startsWith(QStringLiteral("One file failed to restore.")));
    QCOMPARE(closer->shown.first().list,
             QStringLiteral("File: ") + bigServerPath
                 + QStringLiteral("\nReason: [VERIFICATION FAIL] Hashes mismatch at block: 2\n"));
    QVERIFY(env->logged(QStringLiteral("Failed to restore: "), QtCriticalMsg));
    // One less than the samples: the failed file left neither a part nor a temporary file.
    QCOMPARE(filesBelow(dest).size(), samples.size() - 1);
    // What failed stays ticked for another try.
    QCOMPARE(storedCheckState(findTreeItem(dialog, QStringLiteral("big"))), int(Qt::Checked));
}

void RestoreFilesTest::brokenReplies_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<QString>("reason");
    // Only full blocks are counted as downloaded: 3 * 65536 is 196608, and the last 3392 bytes of
    // the 200000 are missing from the figure.
    QTest::newRow("no Content-Length") << Fault::withoutContentLength()
                                       << "[QNetworkReplyError] Downloaded 196608 bytes of 200000";
    // Of the 100000 bytes sent, one full block of 65536 counts; the 34464 bytes after it do not
    // fill a second.
    QTest::newRow("cut body") << Fault::cutBody(100000)
                              << "[QNetworkReplyError] Downloaded 65536 bytes of 200000";
}

// The folder deeper holds just mid.bin, so the request count is the number of tries for that one
// file.
void RestoreFilesTest::brokenReplies()
{
    QFETCH(Fault, fault);
    QFETCH(QString, reason);
    server->addFault(QStringLiteral("read/file"), fault.repeat(3));
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("deeper")));
    const QString dest = newDest();
    QVERIFY(restoreChecked(dialog, dest));
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 3);
    QCOMPARE(closer->shown.size(), 1);
    // The list starts with the file's path, which differs from run to run, so only its end is
    // compared.
    QVERIFY2(closer->shown.first().list.endsWith(QStringLiteral("Reason: ") + reason + QLatin1Char('\n')),
             qPrintable(closer->shown.first().list));
    QCOMPARE(filesBelow(dest), QStringList());
}

// Cancels while a read is under way and checks that the unfinished download leaves nothing in the
// destination.
void RestoreFilesTest::cancelLeavesNoTemporaryFile()
{
    // The delay keeps the answer back long enough for the cancel to arrive during the download.
    server->addFault(QStringLiteral("read/file"), Fault::delay(5000));
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("deeper")));
    const QString dest = newDest();
    chooseDestination(dialog, dest);
    // Set up before the restore starts, so the end of it cannot be missed.
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    dialog.on_restoreButton_clicked();
    // Cancelling waits until the server has the request; earlier, there might be no download to
    // interrupt.
    QVERIFY(server->waitForRequests(1, QStringLiteral("read/file"), 30000));
    QVERIFY(dialog.isRestoring());
    QVERIFY(!dialog.form()->restoreProgressBox->isHidden());
    dialog.on_cancelRestore_clicked();
    QVERIFY(finished.wait(30000));
    QCOMPARE(filesBelow(dest), QStringList());
    // A cancelled restore ends with a plain prompt in place of the closing message.
    QVERIFY(closer->shown.isEmpty());
    QCOMPARE(prompter->asked().size(), 1);
    QCOMPARE(prompter->asked().first().request.text, QStringLiteral("Restore canceled."));
    // The tick stays: nothing was restored.
    QCOMPARE(storedCheckState(findTreeItem(dialog, QStringLiteral("deeper"))), int(Qt::Checked));
}

// Puts a filled folder where each of three files should go and answers the three questions
// differently. The answers are used up in target order: a is replaced, b is skipped, and c gets
// Skip all.
void RestoreFilesTest::conflictAnswers()
{
    const QString dest = newDest();
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        QVERIFY(writeOldFile(dest + QLatin1Char('/') + name + QStringLiteral("/inner/x.txt"), "in the way"));
    RestoreList list;
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")})
        list.insert(dest + QLatin1Char('/') + name, fileRecord(dest + QLatin1Char('/') + name, QStringLiteral("one.txt")));
    // The number is the position in the question's button list: 0 Replace, 1 Replace all, 2 Skip,
    // 3 Skip all.
    prompter->answerCustom(0); // Replace
    prompter->answerCustom(2); // Skip
    prompter->answerCustom(3); // Skip all
    QProgressBar bar;
    const std::unique_ptr<RestoreFiles> files = download(list, dest, &bar);
    QVERIFY(files);
    QCOMPARE(prompter->asked().size(), 3);
    const PromptRequest &question = prompter->asked().first().request;
    QCOMPARE(question.icon, QMessageBox::Question);
    QCOMPARE(question.customButtons, QStringList({"Replace", "Replace all", "Skip", "Skip all"}));
    QCOMPARE(question.text, QStringLiteral("Path: \n") + dest
                                + QStringLiteral("/a\nalready exists and is a directory. Do you want to "
                                                 "replace it by a file from recover?"));
    // Opening a as a file shows that the folder, with inner/x.txt in it, was removed to make room.
    QFile a(dest + QStringLiteral("/a"));
    QVERIFY(a.open(QIODevice::ReadOnly));
    QCOMPARE(a.readAll(), samples.first().content);
    QVERIFY(QFileInfo(dest + QStringLiteral("/b/inner/x.txt")).isFile());
    QVERIFY(QFileInfo(dest + QStringLiteral("/c/inner/x.txt")).isFile());
    // b and c were skipped: not written, so listed (all three share one server path).
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
    QCOMPARE(files->failedFiles().keys(), QStringList({fileRecord(QString(), QStringLiteral("one.txt")).serverPath}));
}

// With no answer prepared, the question counts as closed, which skips the conflicts but still
// restores what has none.
void RestoreFilesTest::closedQuestionSkipsAll()
{
    const QString dest = newDest();
    QVERIFY(QDir().mkpath(dest + QStringLiteral("/a")));
    RestoreList list;
    list.insert(dest + QStringLiteral("/a"), fileRecord(dest + QStringLiteral("/a"), QStringLiteral("one.txt")));
    list.insert(dest + QStringLiteral("/z"), fileRecord(dest + QStringLiteral("/z"), QStringLiteral("one.txt")));
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    QCOMPARE(prompter->asked().size(), 1);
    QVERIFY(QFileInfo(dest + QStringLiteral("/z")).isFile()); // nothing collides there
    // One read, for z; the skipped file is not requested from the server.
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 1);
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
}

// The reverse of conflictAnswers: a file stands where a folder should be made, and a file is to be
// restored inside that folder.
void RestoreFilesTest::directoryReplacesFile()
{
    const QString dest = newDest();
    QVERIFY(writeOldFile(dest + QStringLiteral("/d"), "a file"));
    RestoreFileRecord dir;
    dir.targetPath = dest + QStringLiteral("/d");
    dir.serverPath = toServerPath(src);
    // Type 0 marks a folder, which is why the question below speaks of replacing by a directory.
    dir.type = 0;
    RestoreList list;
    list.insert(dir.targetPath, dir);
    // In target order /d comes before /d/one.txt, so the folder is settled before the file that
    // needs it.
    list.insert(dest + QStringLiteral("/d/one.txt"), fileRecord(dest + QStringLiteral("/d/one.txt"), QStringLiteral("one.txt")));
    prompter->answerCustom(0);
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    QVERIFY(prompter->asked().first().request.text.endsWith(
        QStringLiteral("already exists and is a file. Do you want to replace it by a directory from recover?")));
    QVERIFY(QFileInfo(dest + QStringLiteral("/d")).isDir());
    QVERIFY(QFileInfo(dest + QStringLiteral("/d/one.txt")).isFile());
}

// Skipping a folder must also drop the files meant to go inside it, without asking again, and must
// leave folders with similar names alone.
void RestoreFilesTest::skippedDirectoryDropsWhatLiesInside()
{
    const QString dest = newDest();
    QVERIFY(writeOldFile(dest + QStringLiteral("/photos"), "a file in the way"));
    RestoreList list;
    // PHOTOS would be caught by a comparison that ignores case, and photos2 by one that looks for
    // the bare prefix without the slash after it.
    for (const QString &dir : {QStringLiteral("photos"), QStringLiteral("PHOTOS"), QStringLiteral("photos2")}) {
        RestoreFileRecord record;
        record.targetPath = dest + QLatin1Char('/') + dir;
        record.serverPath = toServerPath(src);
        list.insert(record.targetPath, record);
        const QString file = record.targetPath + QStringLiteral("/one.txt");
        list.insert(file, fileRecord(file, QStringLiteral("one.txt")));
    }
    prompter->answerCustom(2); // Skip
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    QCOMPARE(prompter->asked().size(), 1);
    // Names are case-sensitive here: only photos and what lies in it are skipped.
    QVERIFY(QFileInfo(dest + QStringLiteral("/photos")).isFile());
    QVERIFY(QFileInfo(dest + QStringLiteral("/PHOTOS/one.txt")).isFile());
    QVERIFY(QFileInfo(dest + QStringLiteral("/photos2/one.txt")).isFile());
    // Of the three files listed, the one inside photos is not even requested.
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 2);
}

// Picks the other computer during a restore and checks the order of events: the restore ends first
// and well, then the other tree is loaded.
void RestoreFilesTest::computerSwitchWaitsForRestore()
{
    const QString other = env->makeDir(QStringLiteral("other"));
    QVERIFY(writeOldFile(other + QStringLiteral("/o.txt"), pattern(5, 7)));
    QVERIFY(runBackupAs(*server, client.storage, QStringLiteral("office-pc"), {other}));
    // Slows the first read so that the switch happens while the restore is still running.
    server->addFault(QStringLiteral("read/file"), Fault::delay(1500).repeat(1));
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("deeper")));
    QCOMPARE(dialog.form()->computersComboBox->count(), 2);
    const QString dest = newDest();
    chooseDestination(dialog, dest);
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    // Created after the window's own tree has loaded, so that first load is not counted.
    QSignalSpy loaded(&dialog, &RestoreDialog::treeLoaded);
    dialog.on_restoreButton_clicked();
    QVERIFY(server->waitForRequests(1, QStringLiteral("read/file"), 30000));
    // The downloader points into this tree: the switch waits for the restore to end.
    dialog.form()->computersComboBox->setCurrentIndex(1);
    QVERIFY(finished.wait(30000));
    // At the end of the restore no new tree may have been loaded yet; the wait below sees it
    // arrive.
    QCOMPARE(loaded.count(), 0);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    QVERIFY(QFileInfo(dest + QStringLiteral("/mid.bin")).isFile());
    QVERIFY(loaded.wait(30000));
    QCOMPARE(dialog.shownComputerName(), QStringLiteral("office-pc"));
}

// Gives the downloader targets that lead out of the destination by "..", by an absolute path and
// through a symbolic link, next to one proper target that must still be restored.
void RestoreFilesTest::hostileTargetsWriteNothingOutside()
{
    const QString dest = newDest();
    const QString outside = env->makeDir(QStringLiteral("outside"));
    QVERIFY(QFile::link(outside, dest + QStringLiteral("/link")));
    RestoreList list;
    // Keys as a selection mode would build them from hostile listed names.
    for (const QString &target : {dest + QStringLiteral("/../outside/dotdot.txt"),
                                  dest + QStringLiteral("/a/../../outside/x.txt"),
                                  outside + QStringLiteral("/absolute.txt"),
                                  dest + QStringLiteral("/link/through.txt")})
        list.insert(target, fileRecord(target, QStringLiteral("one.txt")));
    list.insert(dest + QStringLiteral("/fine.txt"), fileRecord(dest + QStringLiteral("/fine.txt"), QStringLiteral("one.txt")));
    const std::unique_ptr<RestoreFiles> files = download(list, dest);
    QVERIFY(files);
    QCOMPARE(filesBelow(outside), QStringList());
    QCOMPARE(filesBelow(env->root() + QStringLiteral("/dest") + QString::number(dests)),
             QStringList({"fine.txt"}));
    QCOMPARE(files->errorReason(), QStringLiteral("Failed to restore some files"));
    // Every refused target counts as failed, with its reason.
    QCOMPARE(files->failedFiles().size(), 1); // they share one server path
    QVERIFY(files->failedFiles().first()->reason.startsWith(QStringLiteral("Refused restore target")));
    QCOMPARE(env->countLogged(QStringLiteral("Refused restore target")), 4);
    // The single read is for fine.txt, so the other targets are turned down before anything is
    // downloaded for them.
    QCOMPARE(server->requestCount(QStringLiteral("read/file")), 1);

    // Back to the original place: a key that is not the clean form of its server path is refused.
    RestoreFileRecord record = fileRecord(QStringLiteral("/") + toServerPath(src) + QStringLiteral("/../escaped.txt"),
                                          QStringLiteral("one.txt"));
    // The server path gets the same ".." as the key, so the two agree as text and the refusal
    // rests on the path not being clean.
    record.serverPath = toServerPath(src) + QStringLiteral("/../escaped.txt");
    RestoreList original;
    original.insert(record.targetPath, record);
    const std::unique_ptr<RestoreFiles> back = download(original, QString());
    QVERIFY(back);
    // The target resolves to escaped.txt beside the src folder, which is where a write would have
    // shown.
    QVERIFY(!QFile::exists(env->root() + QStringLiteral("/escaped.txt")));
    QCOMPARE(back->failedFiles().size(), 1);
}

// Backs up a small change to one file, then restores its newest and its older version in one go
// and compares both with the bytes kept here.
void RestoreFilesTest::incrementalAndOlderVersion()
{
    // A copy, so the old content stays at hand after samples[3] is changed at the end.
    const Sample old = samples.at(3);
    // Block 2 covers bytes 65536 to 131071, so changing 70000 to 70099 touches one of the four
    // blocks. The XOR with a non-zero value alters each of these bytes.
    QByteArray changed = old.content;
    for (int i = 70000; i < 70100; ++i)
        changed[i] = char(changed.at(i) ^ 0x5a); // inside block 2 of 4
    // The files restored in place earlier are new to the engine: date them back so it takes them.
    for (const Sample &s : std::as_const(samples))
        QVERIFY(writeOldFile(src + QLatin1Char('/') + s.relative, s.content, 3600));
    // Written after the loop and with a smaller age, so this file is newer than the others and
    // replaces the old content the loop just wrote.
    QVERIFY(writeOldFile(src + QLatin1Char('/') + old.relative, changed, 1800));
    QVERIFY(runBackup(client.storage, {src}));
    QCOMPARE(server->file(toServerPath(src + QLatin1Char('/') + old.relative)).versions.size(), 2);

    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *deeper = findTreeItem(dialog, QStringLiteral("deeper"));
    showContents(dialog, deeper);
    QStandardItem *mid = dialog.contents()->findItems(QStringLiteral("mid.bin")).first();
    dialog.on_directoryContentsView_expanded(mid->index());
    QCOMPARE(mid->rowCount(), 1);
    QVERIFY(dialog.contents()->setData(mid->index(), Qt::Checked, Qt::CheckStateRole));
    // The file row stands for the newest version and its child for the older one; with both
    // ticked, two files must arrive under different names.
    QVERIFY(dialog.contents()->setData(mid->child(0, 0)->index(), Qt::Checked, Qt::CheckStateRole));
    const QString dest = newDest();
    QVERIFY(restoreChecked(dialog, dest));
    const QStringList restored = filesBelow(dest);
    QCOMPARE(restored.size(), 2);
    QFile current(dest + QStringLiteral("/mid.bin"));
    QVERIFY(current.open(QIODevice::ReadOnly));
    QCOMPARE(current.readAll(), changed);
    // The older version's name carries its time and is not known beforehand, so it is taken as
    // whichever of the two is not mid.bin.
    const QString dated = restored.first() == QLatin1String("mid.bin") ? restored.last() : restored.first();
    // The time stands in brackets before the suffix and uses dots between its last three parts,
    // where a colon is not allowed in file names on some systems.
    QVERIFY2(QRegularExpression(QStringLiteral("^mid\\(\\d\\d-\\d\\d-\\d{4} \\d\\d\\.\\d\\d\\.\\d\\d\\)\\.bin$"))
                 .match(dated).hasMatch(), qPrintable(dated));
    QFile older(dest + QLatin1Char('/') + dated);
    QVERIFY(older.open(QIODevice::ReadOnly));
    QCOMPARE(older.readAll(), old.content);
    // Keeps the expected content in step with the file on disk and the newest version on the
    // server.
    samples[3].content = changed;
}

// Removes a ticked folder and a ticked file from the backup, then the backed-up folder itself, and
// follows the effect on the request, the server, the client's storage and the tree. It leaves the
// server without the samples, so it has to stay the last test.
void RestoreFilesTest::removeFromBackup()
{
    const QString bigLocal = src + QStringLiteral("/big/файл данных.bin");
    const QString oneLocal = src + QStringLiteral("/one.txt");
    // Shows that the storage knows the file's blocks beforehand; otherwise the null check after
    // the removal would prove nothing.
    QVERIFY(!client.storage->getFileBlock(bigLocal, 1).isNull());
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QSignalSpy status(&dialog, &RestoreDialog::forceCheckStatus);
    QVERIFY(dialog.directories()->setData(findTreeItem(dialog, QStringLiteral("big"))->index(), Qt::Checked,
                                          Qt::CheckStateRole));
    QStandardItem *rt = findTreeItem(dialog, QStringLiteral("rt"));
    dialog.on_directoriesView_clicked(rt->index());
    QStandardItem *one = dialog.contents()->findItems(QStringLiteral("one.txt")).first();
    QVERIFY(dialog.contents()->setData(one->index(), Qt::Checked, Qt::CheckStateRole));
    QTRY_VERIFY(dialog.form()->removeButton->isEnabled());

    // Prepared before the click, since the question is asked and answered inside the slot.
    prompter->answer(QMessageBox::Yes);
    // Taken before the removal, so the check below sees exactly one reload of the tree.
    const int treeLoads = server->requestCount(QStringLiteral("directories"));
    dialog.on_removeButton_clicked();
    const PromptRequest &question = prompter->asked().first().request;
    QCOMPARE(question.title, QStringLiteral("REMOVE"));
    QCOMPARE(question.text, QStringLiteral("Do you really want to remove selected items?"));
    QCOMPARE(question.defaultButton, QMessageBox::No);
    const QJsonObject body = server->lastRequest(QStringLiteral("backup/remove")).json();
    // Ticked folders and ticked files go in separate lists, and the folder is sent as one path
    // without the files in it.
    QCOMPARE(body.value(QStringLiteral("dirs")).toArray(),
             QJsonArray({toServerPath(src + QStringLiteral("/big"))}));
    QCOMPARE(body.value(QStringLiteral("files")).toArray(), QJsonArray({toServerPath(oneLocal)}));
    // The default of -1 tells a missing or non-numeric value from a real 0.
    QCOMPARE(body.value(QStringLiteral("exclude")).toInt(-1), 0);
    QVERIFY(!server->file(toServerPath(bigLocal)).latest());
    QVERIFY(!server->file(toServerPath(oneLocal)).latest());
    // The stored blocks must go along with the server's copy; left behind, they would describe
    // content the server no longer has.
    QVERIFY(client.storage->getFileBlock(bigLocal, 1).isNull());
    QVERIFY(client.storage->getFileBlock(oneLocal, 1).isNull());
    QTRY_COMPARE(status.count(), 1);
    QCOMPARE(server->requestCount(QStringLiteral("directories")), treeLoads + 1);
    QVERIFY(!findTreeItem(dialog, QStringLiteral("big")));
    QVERIFY(!dialog.form()->removeButton->isEnabled());

    // Removing the backed-up folder itself also ends its backing up.
    prompter->answer(QMessageBox::Yes);
    QVERIFY(dialog.directories()->setData(findTreeItem(dialog, QStringLiteral("rt"))->index(), Qt::Checked,
                                          Qt::CheckStateRole));
    dialog.on_removeButton_clicked();
    QCOMPARE(server->lastRequest(QStringLiteral("backup/remove")).json().value(QStringLiteral("dirs")).toArray(),
             QJsonArray({toServerPath(src)}));
    // The list of folders to back up is empty, so a later run has nothing to send for src.
    QVERIFY(client.storage->getDirectories().isEmpty());
    // The spy counts over both removals: one signal from each.
    QTRY_COMPARE(status.count(), 2);
}

TORVALINE_TEST_MAIN(RestoreFilesTest)
#include "tst_restorefiles.moc"
