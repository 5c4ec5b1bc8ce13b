// Restores through the restore window where something stands in the way of some entries: the
// answers to the question, what is written, what the result window lists; and the unticking of
// restored rows with the folder's contents shown or not. Test (GUI) thread.

#include "ContentItem.h"
#include "ContentModel.h"
#include "DirectoryItem.h"
#include "RestoreTestSupport.h"
#include "ScriptedPrompter.h"

#include <QCryptographicHash>
#include <QScopeGuard>
#include <QtTest>

using namespace EngineTest;
using namespace RestoreTest;

namespace {
const QStringList kFlat = {"a.txt", "b.txt", "c.txt", "d.txt", "e.txt", "f.txt", "g.txt"};
// Kept in alphabetical order: the unticking test lets the second name fail and compares the
// remaining list, in this order, with the files found in the destination.
const QStringList kMarks = {"m1.txt", "m2.txt", "m3.txt", "m4.txt", "m5.txt", "m6.txt"};
const QString kSomeFailed = QStringLiteral("Failed to restore some files");
const QString kOneFailed = QStringLiteral(
    "One file failed to restore. It is still selected, you can retry restoring. \n\nClick \"Details\" for "
    "more information");
// Starts with a space because the count is put in front of it, as in "2 files failed to restore.";
// a single failure has its own whole text above.
const QString kManyFailed = QStringLiteral(
    " files failed to restore. They are still selected, you can retry restoring. \n\nClick \"Details\" for "
    "more information");

// Each file its own length and bytes, so that one restored under another name shows.
QByteArray content(const QString &relative)
{
    // The first two digest bytes make a seed of 0 to 65535, and the length becomes 100 to 999
    // bytes. Bytes 0x80 and 0x01 give 32769, whose remainder by 900 is 369, so 469 bytes. The
    // quint8 casts keep a byte of 0x80 or more from being sign-extended where char is signed.
    const QByteArray digest = QCryptographicHash::hash(relative.toUtf8(), QCryptographicHash::Md5);
    const quint32 seed = quint32(quint8(digest[0])) << 8 | quint8(digest[1]);
    return pattern(100 + int(seed % 900), seed);
}
} // namespace

// One backup of the folders flat, marks and nest serves all the tests. Each run restores into its
// own newDest() and puts its obstacles there, so the source and the backup stay as initTestCase()
// made them.
class RestoreConflictsTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void answersToCollisions_data();
    void answersToCollisions();
    void skipAllKeepsOtherFolders();
    void restoredRowsUnticked_data();
    void restoredRowsUnticked();

private:
    // The line the result window is expected to list for a source file or folder, given relative
    // to src.
    QString fileText(const QString &path) const;

    // Root of the backed-up tree, set once in initTestCase(); fileText() needs it to build server
    // paths.
    QString src;
};

void RestoreConflictsTest::initTestCase()
{
    QVERIFY(startServer());
    src = env->makeDir(QStringLiteral("cf"));
    QStringList relatives;
    for (const QString &name : kFlat)
        relatives << QStringLiteral("flat/") + name;
    for (const QString &name : kMarks)
        relatives << QStringLiteral("marks/") + name;
    // X and Y are sibling folders beside a plain file, so a conflict at X can be told apart from
    // its effect on the rest of nest.
    relatives << QStringLiteral("nest/X/x.txt") << QStringLiteral("nest/Y/y.txt") << QStringLiteral("nest/z.txt");
    for (const QString &relative : std::as_const(relatives))
        QVERIFY(writeOldFile(src + QLatin1Char('/') + relative, content(relative)));
    // Must come after the files are written, since the backup takes src as it then stands.
    QVERIFY(signInAndBackUp({src}));
}

void RestoreConflictsTest::cleanupTestCase()
{
    stopServer();
}

void RestoreConflictsTest::init()
{
    beginTest();
}

void RestoreConflictsTest::cleanup()
{
    endTest();
}

QString RestoreConflictsTest::fileText(const QString &path) const
{
    return QStringLiteral("File: ") + toServerPath(src + QLatin1Char('/') + path);
}

void RestoreConflictsTest::answersToCollisions_data()
{
    // b.txt and e.txt of seven files meet a folder of their name; the answers come in order.
    QTest::addColumn<QList<int>>("answers");
    // How many times the user is asked: an answer for all settles both collisions with one
    // question, while single answers need one question each.
    QTest::addColumn<int>("questions");
    QTest::addColumn<QStringList>("skipped");

    const QStringList both = {"b.txt", "e.txt"};
    // The numbers are the question's choices: 0 Replace, 1 Replace all, 2 Skip, 3 Skip all.
    QTest::newRow("Skip all") << QList<int>{3} << 1 << both;
    // With no answer scripted the question counts as closed, which is expected to act like Skip
    // all: one question, both files left out.
    QTest::newRow("question closed") << QList<int>{} << 1 << both;
    QTest::newRow("Skip, Skip") << QList<int>{2, 2} << 2 << both;
    // The first answer goes to b.txt and the second to e.txt, so only b.txt is skipped.
    QTest::newRow("Skip, Replace") << QList<int>{2, 0} << 2 << QStringList{"b.txt"};
    QTest::newRow("Replace all") << QList<int>{1} << 1 << QStringList();
    QTest::newRow("Replace, Replace") << QList<int>{0, 0} << 2 << QStringList();
}

// Puts folders in the way, queues the answers, restores flat, then checks the disk, the result
// window and the ticks that are left against the same list of skipped names.
void RestoreConflictsTest::answersToCollisions()
{
    QFETCH(QList<int>, answers);
    QFETCH(int, questions);
    QFETCH(QStringList, skipped);

    const QString dest = newDest();
    // Writing inner.txt below it makes b.txt a folder; inner.txt still being there later shows
    // that the folder was not replaced.
    for (const QString &name : {QStringLiteral("b.txt"), QStringLiteral("e.txt")})
        QVERIFY(writeOldFile(dest + QLatin1Char('/') + name + QStringLiteral("/inner.txt"), "in the way"));
    // Queued before the restore starts, because the questions come up while it runs.
    for (int answer : std::as_const(answers))
        prompter->answerCustom(answer);

    RestoreDialog dialog;
    DirectoryItem *flat = openAndCheck(dialog, QStringLiteral("flat"));
    QVERIFY(flat);
    QVERIFY(restoreChecked(dialog, dest));

    QCOMPARE(prompter->asked().size(), questions);
    for (const QString &name : kFlat) {
        const QString target = dest + QLatin1Char('/') + name;
        if (skipped.contains(name)) {
            QVERIFY2(QFileInfo(target + QStringLiteral("/inner.txt")).isFile(), qPrintable(name));
            continue;
        }
        // For a replaced name this also shows that the folder is gone, as a file with the
        // backed-up bytes now has its path.
        QVERIFY2(contentOf(target) == content(QStringLiteral("flat/") + name), qPrintable(name));
    }

    QCOMPARE(closer->shown.size(), 1);
    const ResultWindowCloser::Shown &result = closer->shown.first();
    // With nothing skipped the whole restore counts as a success, and no tick may remain anywhere
    // in the tree.
    if (skipped.isEmpty()) {
        QCOMPARE(result.title, QStringLiteral("Restore successful"));
        QCOMPARE(result.message, QStringLiteral("Successfully restored selected files."));
        QCOMPARE(storedCheckState(dialog.directories()->root()), int(Qt::Unchecked));
        return;
    }
    QCOMPARE(result.title, QStringLiteral("Restore failed"));
    QCOMPARE(result.message, skipped.size() == 1 ? kOneFailed : QString::number(skipped.size()) + kManyFailed);
    for (const QString &name : kFlat) {
        // Compared both ways: a skipped file has to be listed and a restored one must not be.
        const QString listed = fileText(QStringLiteral("flat/") + name);
        QVERIFY2(result.list.contains(listed) == skipped.contains(name), qPrintable(result.list));
    }
    // The reason names the local path in the destination, unlike the "File: " line, which names
    // the server path.
    QVERIFY2(result.list.contains(QStringLiteral("Reason: Skipped: ") + dest + QLatin1Char('/') + skipped.first()
                                  + QStringLiteral(" already exists and is a directory")),
             qPrintable(result.list));
    // What was skipped stays ticked for another try; the rest is unticked.
    QCOMPARE(storedCheckState(flat), int(Qt::PartiallyChecked));
    QStringList left;
    for (auto it = flat->selectedContent.cbegin(); it != flat->selectedContent.cend(); ++it)
        left << it.key().first;
    // Sorted so that the result does not depend on the order of the container's keys; the expected
    // lists are alphabetical.
    left.sort();
    QCOMPARE(left, skipped);
}

// The reverse collision, a file where a folder has to go. Skipping X must take x.txt with it, yet
// leave Y and z.txt to be restored.
void RestoreConflictsTest::skipAllKeepsOtherFolders()
{
    // nest/X meets a file of its name; nest/Y and nest/z.txt meet nothing.
    const QString dest = newDest();
    QVERIFY(writeOldFile(dest + QStringLiteral("/nest/X"), "a file in the way"));
    prompter->answerCustom(3); // Skip all
    RestoreDialog dialog;
    QVERIFY(openAndCheck(dialog, QStringLiteral("nest")));
    QVERIFY(restoreChecked(dialog, dest));

    QCOMPARE(prompter->asked().size(), 1);
    // Only the end of the text is compared, which leaves out whatever precedes it in the question.
    QVERIFY(prompter->asked().first().request.text.endsWith(
        QStringLiteral("already exists and is a file. Do you want to replace it by a directory from recover?")));
    QVERIFY(QFileInfo(dest + QStringLiteral("/nest/X")).isFile());
    QCOMPARE(contentOf(dest + QStringLiteral("/nest/Y/y.txt")), content(QStringLiteral("nest/Y/y.txt")));
    QCOMPARE(contentOf(dest + QStringLiteral("/nest/z.txt")), content(QStringLiteral("nest/z.txt")));

    // The folder and the file inside it are listed, nothing else.
    QCOMPARE(closer->shown.size(), 1);
    const ResultWindowCloser::Shown &result = closer->shown.first();
    QCOMPARE(result.title, QStringLiteral("Restore failed"));
    // Two entries from one question: the folder X and x.txt, which cannot be written without it.
    QCOMPARE(result.message, QStringLiteral("2") + kManyFailed);
    // The newline matters: without it the line for nest/X/x.txt would match too, as it begins with
    // the same text.
    QVERIFY2(result.list.contains(fileText(QStringLiteral("nest/X")) + QLatin1Char('\n')), qPrintable(result.list));
    QVERIFY2(result.list.contains(fileText(QStringLiteral("nest/X/x.txt"))), qPrintable(result.list));
    QVERIFY2(!result.list.contains(QStringLiteral("y.txt")) && !result.list.contains(QStringLiteral("z.txt")),
             qPrintable(result.list));
    QVERIFY2(result.list.contains(QStringLiteral("Reason: Skipped: ") + dest
                                  + QStringLiteral("/nest/X already exists and is a file")),
             qPrintable(result.list));
}

void RestoreConflictsTest::restoredRowsUnticked_data()
{
    QTest::addColumn<bool>("shown");
    QTest::addColumn<bool>("refilled");
    QTest::newRow("contents shown") << true << false;
    QTest::newRow("contents hidden") << false << false;
    // Every row is made anew while the restore runs: the rows found for later files are the new ones.
    QTest::newRow("contents refilled during the restore") << true << true;
}

// Starts the restore without waiting for it, so that the rows can be exchanged halfway, then
// checks that only the failed file is still ticked, in the stored selection and in the rows.
void RestoreConflictsTest::restoredRowsUnticked()
{
    QFETCH(bool, shown);
    QFETCH(bool, refilled);
    // The second file fails on every try; the others are restored and unticked.
    const QString failing = kMarks.at(1);
    // The faults are used up in order: the first read passes with no delay, the next three come
    // back with a byte flipped and use up the second file's tries, and later reads meet no fault.
    server->addFault(QStringLiteral("read/file"), Fault::delay(0).repeat(1));
    server->addFault(QStringLiteral("read/file"), Fault::flipByte(0).repeat(3));
    const QString dest = newDest();
    RestoreDialog dialog;
    DirectoryItem *marks = openAndCheck(dialog, QStringLiteral("marks"), shown);
    QVERIFY(marks);
    chooseDestination(dialog, dest);
    // Made before the restore starts, so that an early finish is counted as well.
    QSignalSpy finished(&dialog, &RestoreDialog::restoreFinished);
    dialog.on_restoreButton_clicked();
    // The old rows are kept alive outside the model, so that marking them would go unseen.
    QList<QList<QStandardItem *>> oldRows;
    // takeRow() hands the items over to the caller. The guard deletes them on every way out,
    // including the early return of a failed check.
    const auto freeOldRows = qScopeGuard([&oldRows] {
        for (const QList<QStandardItem *> &row : std::as_const(oldRows))
            qDeleteAll(row);
    });
    if (refilled) {
        // The first file is restored, the second one's tries are over and the next file waits
        // two seconds.
        QVERIFY(server->waitForRequests(4, QStringLiteral("read/file"), 30000));
        while (dialog.contents()->rowCount() > 0)
            oldRows << dialog.contents()->takeRow(0);
        // Fills the emptied model with new items for the same folder, so a restore still holding
        // the old ones would leave these ticked.
        QVERIFY(dialog.contents()->setDirectory(marks, QString(), QString(), false));
        // The refill proves something only if the restore is still under way at this point.
        QVERIFY(dialog.isRestoring());
    }
    // The count is looked at first because wait() only notices a signal that comes after it is
    // called.
    QVERIFY(finished.count() > 0 || finished.wait(60000));
    QStringList restored = kMarks;
    restored.removeOne(failing);
    QCOMPARE(filesBelow(dest), restored);
    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().message, kOneFailed);

    // The selection shrinks from the whole folder to the one file that failed.
    const QList<QPair<QString, int>> left = {qMakePair(failing, 0)};
    QCOMPARE(marks->selectedContent.keys(), left);
    QCOMPARE(storedCheckState(marks), int(Qt::PartiallyChecked));
    // In the hidden case the rows are first made here, after the restore, so their ticks have to
    // come from what the folder item has stored.
    if (!shown)
        showContents(dialog, marks);
    QCOMPARE(dialog.contents()->shownDirectory(), marks);
    for (const QString &name : kMarks) {
        const QList<QStandardItem *> rows = dialog.contents()->findItems(name);
        // Exactly one row for each name, so the refill and the restore have neither doubled nor
        // lost one.
        QCOMPARE(rows.size(), 1);
        QCOMPARE(storedCheckState(rows.first()), name == failing ? int(Qt::Checked) : int(Qt::Unchecked));
    }
}

QTEST_MAIN(RestoreConflictsTest)
#include "tst_restoreconflicts.moc"
