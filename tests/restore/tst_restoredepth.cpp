// Deep listings in the restore window: entries whose path is longer than a local path are left
// out with one malformed-reply line, the deepest allowed tree is shown and checked through, and
// a nested tree is built, checked and torn down in time linear in its depth. Development server
// fault answers; test (GUI) thread.

#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "RestoreTestSupport.h"
#include "ShownListing.h"
#include "ThreadCpuTimer.h"
#include "TestData.h"

#include <QJsonDocument>
#include <QtTest>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

class RestoreDepthTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void tooLongPathsLeftOut();
    void deepBackupShownWhole_data();
    void deepBackupShownWhole();
    void listingsPastTheirCountRefused_data();
    void listingsPastTheirCountRefused();
    void nestedTreeInLinearTime_data();
    void nestedTreeInLinearTime();
    void deepChainRestored_data();
    void deepChainRestored();

private:
    // The chain's files below its top folder, relative, and their bytes.
    QList<QPair<QString, QByteArray>> chainFiles;
    QString chainTop;
};

namespace {

const QString kMalformed = QStringLiteral("Malformed server reply: ");

// A name of `parts` one-letter parts joined by "/".
QByteArray partsName(int parts, char letter)
{
    QByteArray name;
    name.reserve(parts * 2);
    for (int i = 0; i < parts; ++i) {
        if (i > 0)
            name += '/';
        name += letter;
    }
    return name;
}

// A "directories" reply of one folder "d" holding one "d" and so on, depth folders in all, as
// one name of depth parts.
QByteArray nestedListing(int depth)
{
    return "[{\"name\":\"" + partsName(depth, 'd') + "\"}]";
}

// The deepest item below item, following first children, and how many levels down it lies.
QPair<QStandardItem *, int> deepest(QStandardItem *item)
{
    int depth = 0;
    while (item->rowCount() > 0) {
        item = item->child(0, 0);
        ++depth;
    }
    return {item, depth};
}

// Nanoseconds of the best of rounds: the listing parsed into a tree, the tree's model built,
// its top item checked and unchecked through the whole depth, then model and tree destroyed.
qint64 bestBuildTime(const QByteArray &listing, int rounds)
{
    qint64 best = std::numeric_limits<qint64>::max();
    for (int round = 0; round < rounds; ++round) {
        ThreadCpuTimer timer;
        timer.start();
        {
            const QVariant reply = QJsonDocument::fromJson(listing).toVariant();
            auto container = std::make_unique<EntryContainer>();
            EntryParser().parseDirectories(reply, container->root());
            auto model = std::make_unique<DirectoryModel>();
            model->setRootEntry(container->root());
            model->setData(model->root()->index(), Qt::Checked, Qt::CheckStateRole);
            model->setData(model->root()->index(), Qt::Unchecked, Qt::CheckStateRole);
            model.reset();
        }
        best = qMin(best, timer.nsecsElapsed());
    }
    return best;
}

} // namespace

void RestoreDepthTest::initTestCase()
{
    QVERIFY(startServer());
    client = EngineTest::signIn(*env, *server, {});
    QVERIFY(client.account.ok);
}

void RestoreDepthTest::cleanupTestCase()
{
    stopServer();
}

void RestoreDepthTest::init()
{
    beginTest(QByteArray(QTest::currentTestFunction()) == "deepChainRestored");
}

void RestoreDepthTest::cleanup()
{
    endTest();
}

void RestoreDepthTest::tooLongPathsLeftOut()
{
    // 30,000 parts (60 KB); 2,049 one-letter parts, one byte past a local path as "/b/b/.../b";
    // 2,048 parts, exactly a local path's length; and a folder whose subfolder's name makes the
    // path too long only below its parent.
    const QByteArray tooLongBelow(4096 - 2, 'x');
    const QByteArray reply = "[{\"name\":\"" + partsName(30000, 'a') + "\"},{\"name\":\""
                             + partsName(2049, 'b') + "\"},{\"name\":\"Normal\",\"subdirs\":["
                             + "{\"name\":\"Inner\"}]},{\"name\":\"" + partsName(2048, 'c')
                             + "\"},{\"name\":\"n\",\"subdirs\":[{\"name\":\"" + tooLongBelow
                             + "\"},{\"name\":\"kept\"}]}]";
    server->setFault(QStringLiteral("directories"), Fault::answer(200, reply));

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    DirectoryItem *top = dialog->directories()->root();
    QVERIFY(top);
    QStringList names;
    for (int row = 0; row < top->rowCount(); ++row)
        names << top->child(row, 0)->text();
    QCOMPARE(names, QStringList({"Normal", "c", "n"}));
    QCOMPARE(top->child(0, 0)->rowCount(), 1);
    QCOMPARE(top->child(0, 0)->child(0, 0)->text(), QStringLiteral("Inner"));
    QCOMPARE(top->child(2, 0)->rowCount(), 1);
    QCOMPARE(top->child(2, 0)->child(0, 0)->text(), QStringLiteral("kept"));
    // One line for the reply, whatever it left out.
    QCOMPARE(env->countLogged(kMalformed), 1);
    QVERIFY(env->logged(kMalformed + QStringLiteral(" directories"), QtWarningMsg));

    // The deepest allowed chain is there whole, and a check reaches its end and comes back.
    const QPair<QStandardItem *, int> end = deepest(top->child(1, 0));
    QCOMPARE(end.second, 2047);
    QCOMPARE(EntryContainer::path(dynamic_cast<DirectoryItem *>(end.first)->entry()).size(), 4096);
    QVERIFY(dialog->directories()->setData(top->index(), Qt::Checked, Qt::CheckStateRole));
    QCOMPARE(storedCheckState(end.first), int(Qt::Checked));
    QVERIFY(dialog->directories()->setData(end.first->index(), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(storedCheckState(top), int(Qt::PartiallyChecked));
    QVERIFY(dialog->directories()->setData(top->index(), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(storedCheckState(end.first), int(Qt::Unchecked));
    dialog.reset();
}

void RestoreDepthTest::deepBackupShownWhole_data()
{
    QTest::addColumn<int>("depth");
    QTest::addColumn<QString>("letter");
    QTest::newRow("600 levels") << 600 << QStringLiteral("e");
    QTest::newRow("2,000 levels") << 2000 << QStringLiteral("d");
}

// A file stored below a chain of folders: the server lists the chain nested, one "subdirs" a
// level, and the window shows it whole down to the file.
void RestoreDepthTest::deepBackupShownWhole()
{
    QFETCH(int, depth);
    QFETCH(QString, letter);
    const QString chain = QString::fromLatin1(partsName(depth, letter.at(0).toLatin1()));
    const QByteArray plain("x");
    QVERIFY(server->storeVersion(kEmail, client.account.computer, chain + QStringLiteral("/f.txt"),
                                 plain.size(), {{sha1Hex(plain), QByteArray(16, 'c')}}));

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    QVERIFY2(dialog->directories()->root(), "no tree shown");
    QCOMPARE(env->countLogged(kMalformed), 0);
    QStandardItem *top = findTreeItem(*dialog, letter);
    QVERIFY(top);
    const QPair<QStandardItem *, int> end = deepest(top);
    QCOMPARE(end.second + 1, depth);
    QCOMPARE(EntryContainer::path(dynamic_cast<DirectoryItem *>(end.first)->entry()),
             QLatin1Char('/') + chain);

    // The deepest folder's contents: its file.
    showContents(*dialog, end.first);
    QTRY_COMPARE(dialog->contents()->rowCount(), 2);
    QStringList names;
    for (int row = 0; row < dialog->contents()->rowCount(); ++row)
        names << dialog->contents()->item(row, 0)->text();
    QCOMPARE(names, QStringList({"..", "f.txt"}));
    QVERIFY(prompter->asked().isEmpty());
    dialog.reset();
}

void RestoreDepthTest::listingsPastTheirCountRefused_data()
{
    QTest::addColumn<bool>("files");
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<bool>("shown");
    QTest::newRow("files well within") << true << qsizetype(1000) << true;
    QTest::newRow("files past the most") << true << kMaxShownFiles + 1 << false;
    QTest::newRow("folders past the most") << false << kMaxShownDirectories + 1 << false;
}

void RestoreDepthTest::listingsPastTheirCountRefused()
{
    QFETCH(bool, files);
    QFETCH(qsizetype, count);
    QFETCH(bool, shown);
    const QByteArray entries = namesListing(int(count));
    server->setFault(QStringLiteral("directories"),
                     Fault::answer(200, files ? QByteArray(R"([{"name":"big"}])") : entries));
    if (files)
        server->setFault(QStringLiteral("files"), Fault::answer(200, entries));

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    const QString line = QStringLiteral("Server listing too large to show:  %1 %2")
                             .arg(files ? QStringLiteral("files") : QStringLiteral("directories"))
                             .arg(count);
    if (!files) {
        // Refused before a folder is made: the window offers its retry row.
        QVERIFY(!dialog->directories()->root());
        QCOMPARE(dialog->directories()->rowCount(), 1);
        QCOMPARE(dialog->directories()->item(0, 0)->text(),
                 QStringLiteral("Connection error, click to retry"));
        QVERIFY(env->logged(line, QtWarningMsg));
        return;
    }
    QStandardItem *big = findTreeItem(*dialog, QStringLiteral("big"));
    QVERIFY(big);
    showContents(*dialog, big);
    if (shown) {
        // The ".." row and every file.
        QTRY_COMPARE_WITH_TIMEOUT(dialog->contents()->rowCount(), int(count) + 1, 30000);
        QVERIFY(prompter->asked().isEmpty());
        QVERIFY(!env->logged(QStringLiteral("Server listing too large to show: ")));
        return;
    }
    QCOMPARE(dialog->contents()->rowCount(), 0);
    // The window may have shown the folder itself, as the last one restored from: each load
    // was refused with its box and its line.
    QVERIFY(!prompter->asked().isEmpty());
    for (const ScriptedPrompter::Asked &asked : prompter->asked())
        QCOMPARE(asked.request.title, QStringLiteral("Connection Error"));
    QCOMPARE(env->countLogged(QStringLiteral("Server listing too large to show: ")),
             int(prompter->asked().size()));
    QVERIFY(env->logged(line, QtWarningMsg));
}

void RestoreDepthTest::nestedTreeInLinearTime_data()
{
    QTest::addColumn<int>("depth");
    QTest::newRow("500") << 500;
    QTest::newRow("1,000") << 1000;
    QTest::newRow("2,000") << 2000;
}

void RestoreDepthTest::nestedTreeInLinearTime()
{
    QFETCH(int, depth);
    constexpr int kBase = 500;
    constexpr int kRounds = 7;
    const QByteArray listing = nestedListing(depth);
    {
        // The tree is whole: every folder below the one before.
        EntryContainer container;
        EntryParser().parseDirectories(QJsonDocument::fromJson(listing).toVariant(),
                                       container.root());
        DirectoryModel model;
        model.setRootEntry(container.root());
        QCOMPARE(deepest(model.root()).second, depth);
    }
    // Rounds of both sizes in turn, so that a busy spell of the machine meets both; the best
    // of each is the work itself.
    qint64 base = std::numeric_limits<qint64>::max();
    qint64 deep = std::numeric_limits<qint64>::max();
    const QByteArray baseListing = nestedListing(kBase);
    for (int round = 0; round < kRounds; ++round) {
        base = qMin(base, bestBuildTime(baseListing, 1));
        deep = qMin(deep, bestBuildTime(listing, 1));
    }
    const double perFolderBase = double(base) / kBase;
    const double perFolder = double(deep) / depth;
    QVERIFY2(perFolder <= 2 * perFolderBase,
             qPrintable(QStringLiteral("%1 ns per folder at depth %2, %3 at depth %4")
                            .arg(perFolder, 0, 'f', 0)
                            .arg(depth)
                            .arg(perFolderBase, 0, 'f', 0)
                            .arg(kBase)));
}

void RestoreDepthTest::deepChainRestored_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::newRow("in place") << true;
    QTest::newRow("to a chosen folder") << false;
}

// A real chain of 2,000 folders, a file every 100 levels and a larger one at the bottom, the
// deepest path within a local path's length: backed up by the engine, ticked in the window and
// restored back in place (the chain gone) and into a chosen folder, byte for byte, every folder
// of the chain made. (bench_restore --chain-only times chains with a file at every level.)
void RestoreDepthTest::deepChainRestored()
{
    QFETCH(bool, inPlace);
    constexpr int kDepth = 2000;
    // A file every so many levels: the folders' own entries are what the depth makes many.
    constexpr int kFileEvery = 100;
    if (chainTop.isEmpty()) {
        const QString top = env->makeDir(QStringLiteral("chain"));
        QString relative;
        for (int level = 1; level <= kDepth; ++level) {
            relative += QStringLiteral("k/");
            if (level % kFileEvery == 0)
                chainFiles.append({relative + QStringLiteral("f"), pattern(50 + level % 97, quint32(level))});
        }
        chainFiles.append({relative + QStringLiteral("bottom.bin"), pattern(140000, 7)});
        for (const auto &file : std::as_const(chainFiles))
            QVERIFY(writeOldFile(top + QLatin1Char('/') + file.first, file.second));
        QVERIFY2(QFile::encodeName(top + QLatin1Char('/') + chainFiles.last().first).size() <= kMaxLocalPathBytes,
                 "the deepest file's path is longer than a local path");
        // The engine walks the 2,000 folders on a loaded machine: minutes, not seconds.
        QVERIFY(runBackup(client.storage, {top}, 600000));
        QVERIFY(server->files().size() >= chainFiles.size());
        chainTop = top;
    }
    QString dest;
    if (inPlace)
        QVERIFY(QDir(chainTop).removeRecursively());
    else
        dest = newDest();

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    QStandardItem *top = findTreeItem(*dialog, QStringLiteral("chain"));
    QVERIFY(top);
    QCOMPARE(deepest(top).second, kDepth);
    clickCheckBox(dialog->form()->directoriesView, top->index());
    QCOMPARE(storedCheckState(top), int(Qt::Checked));
    chooseDestination(*dialog, dest);
    QSignalSpy finished(dialog.get(), &RestoreDialog::restoreFinished);
    QTest::mouseClick(dialog->form()->restoreButton, Qt::LeftButton);
    QVERIFY(finished.count() > 0 || finished.wait(600000));
    QCOMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));

    // Into a chosen folder the restore starts at the selection root: the chain's first folder,
    // as the top one, shown by the click, holds nothing of its own.
    const QString restored = inPlace ? chainTop : dest;
    QStringList expected;
    for (const auto &file : std::as_const(chainFiles)) {
        const QString &relative = file.first;
        expected << relative;
        const QByteArray got = contentOf(restored + QLatin1Char('/') + relative);
        QVERIFY2(got == file.second, qPrintable(QStringLiteral("%1 levels down, %2: %3 bytes of %4")
                                                    .arg(relative.count(QLatin1Char('/')))
                                                    .arg(relative.section(QLatin1Char('/'), -1))
                                                    .arg(got == "(missing)" ? -1 : got.size())
                                                    .arg(file.second.size())));
    }
    expected.sort();
    QCOMPARE(filesBelow(restored), expected);
    // Every folder of the chain below that is there, and nothing more.
    QString deepest = restored;
    for (int level = 0; level < kDepth; ++level)
        deepest += QStringLiteral("/k");
    QVERIFY(QFileInfo(deepest).isDir());
    QVERIFY(!QFileInfo(deepest + QStringLiteral("/k")).exists());
    if (!inPlace)
        QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("k")});
}

TORVALINE_TEST_MAIN(RestoreDepthTest)
#include "tst_restoredepth.moc"
