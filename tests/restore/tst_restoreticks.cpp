// Check boxes of large listings in the shown restore window, clicked as a user does: ticking and
// unticking a folder and closing the window grow with the rows, whatever order the server sent;
// browsing frees the files of the folder left, and what was ticked there still restores.
// Development server (backups made by the real engine, large listings as fault answers); test
// (GUI) thread.

#include "ContentItem.h"
#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "RestoreTestSupport.h"
#include "TestData.h"
#include "ThreadCpuTimer.h"
#include "ui_RestoreDialog.h"

#include <QRandomGenerator>
#include <QtTest>

#include <algorithm>
#include <limits>
#include <memory>
#include <numeric>

using namespace EngineTest;
using namespace RestoreTest;

class RestoreTicksTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void tickGrowsWithTheRows_data();
    void tickGrowsWithTheRows();
    void closeGrowsWithTheRows_data();
    void closeGrowsWithTheRows();
    void browsingHoldsBoundedFiles();
    void folderLeftIsFreedAndRestores_data();
    void folderLeftIsFreedAndRestores();

private:
    // Nanoseconds of one round at n rows: the window shown, the listing in, then the tick and
    // the untick (tick) or the close (close) timed.
    struct Round
    {
        qint64 tick = 0;
        qint64 untick = 0;
        qint64 close = 0;
    };
    Round tickRound(bool files, int n);
    Round closeRound(bool shuffled, int n);

    QString data;
};

namespace {

constexpr int kSmall = 100000;
constexpr int kLarge = 400000;
// The click on a folder's box also shows its files anew, sorted: the larger tick is three times
// the smaller, so that the sort's share above linear leaves room within five times.
constexpr int kLargeTick = 300000;
constexpr int kRounds = 5;
// The most a large round's close may take, in small rounds' closes, for four times the rows.
// Under AddressSanitizer, its quarantine of freed blocks at the size the suite runs it with, the
// close took up to 7 times the small one's beside other tests, in either order; 2 to 3.3 times
// with the quarantine off or large enough never to hand a block back, and 3.5 times without the
// sanitizer. A close quadratic in the rows would take 16 times.
#if defined(__SANITIZE_ADDRESS__)
constexpr int kCloseBound = 10;
#else
constexpr int kCloseBound = 5;
#endif

// A "files" reply of n files, named in sorted order by their number, sent in that order or
// shuffled.
QByteArray fileListing(int n, bool shuffled)
{
    std::vector<int> order(static_cast<size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    if (shuffled) {
        QRandomGenerator random(20261217);
        for (size_t i = order.size(); i > 1; --i)
            std::swap(order[i - 1], order[random.bounded(quint32(i))]);
    }
    QByteArray listing;
    listing.reserve(qsizetype(n) * 64 + 2);
    listing += '[';
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0)
            listing += ',';
        listing += R"({"name":"f)" + QByteArray::number(order[i]).rightJustified(7, '0')
                   + R"(.txt","size":10,"version":1,"date":1700000000})";
    }
    listing += ']';
    return listing;
}

// A restore window shown and painted at a size that shows many rows, its tree loaded; null
// when the tree did not load.
std::unique_ptr<RestoreDialog> shownWindow(qsizetype heldFiles = ContentModel::kHeldFiles)
{
    auto dialog = std::make_unique<RestoreDialog>();
    dialog->contents()->setReleasesLeftFolders(heldFiles);
    dialog->resize(900, 700);
    dialog->show();
    if (!waitForTree(*dialog))
        return nullptr;
    return dialog;
}

QString ratioText(qint64 small, qint64 large, int largeRows = kLarge)
{
    return QStringLiteral("%1 ms at %2 rows, %3 ms at %4 rows")
        .arg(double(small) / 1e6, 0, 'f', 0)
        .arg(kSmall)
        .arg(double(large) / 1e6, 0, 'f', 0)
        .arg(largeRows);
}

} // namespace

void RestoreTicksTest::initTestCase()
{
    QVERIFY(startServer());
    data = env->makeDir(QStringLiteral("data"));
    for (int i = 1; i <= 4; ++i) {
        QVERIFY(writeOldFile(data + QStringLiteral("/Alpha/a%1.txt").arg(i), pattern(100 + 37 * i, quint32(i)), 7200));
        QVERIFY(writeOldFile(data + QStringLiteral("/Bravo/b%1.txt").arg(i), pattern(900 + 11 * i, quint32(10 + i)), 7200));
    }
    QVERIFY(signInAndBackUp({data}));
}

void RestoreTicksTest::cleanupTestCase()
{
    stopServer();
}

void RestoreTicksTest::init()
{
    beginTest();
    client.storage->storeLastRestoreDirectory(QString());
}

void RestoreTicksTest::cleanup()
{
    endTest();
}

RestoreTicksTest::Round RestoreTicksTest::tickRound(bool files, int n)
{
    Round round;
    server->setFault(QStringLiteral("directories"),
                     Fault::answer(200, files ? QByteArray(R"([{"name":"big"}])") : namesListing(n)));
    if (files)
        server->setFault(QStringLiteral("files"), Fault::answer(200, fileListing(n, true)));
    auto dialog = shownWindow();
    if (!dialog)
        return round;
    QTreeView *tree = dialog->form()->directoriesView;
    DirectoryItem *top = dialog->directories()->root();
    if (!top)
        return round;
    // Files: the folder's files shown, its box ticked; folders: the computer's box, its folders
    // shown below it.
    DirectoryItem *ticked = top;
    QStandardItem *last = nullptr;
    if (files) {
        ticked = dynamic_cast<DirectoryItem *>(top->child(0, 0));
        if (!ticked)
            return round;
        showContents(*dialog, ticked);
        if (dialog->contents()->rowCount() != n + 1)
            return round;
        last = dialog->contents()->item(n, 0);
    } else {
        if (top->rowCount() != n)
            return round;
        last = top->child(n - 1, 0);
    }
    settle(dialog.get());

    ThreadCpuTimer timer;
    timer.start();
    clickCheckBox(tree, ticked->index());
    settle(dialog.get());
    round.tick = timer.nsecsElapsed();
    // The click on the folder's row also showed its files anew.
    if (files)
        last = dialog->contents()->item(dialog->contents()->rowCount() - 1, 0);
    if (!last || storedCheckState(ticked) != Qt::Checked || storedCheckState(last) != Qt::Checked)
        return Round();
    if (files && ticked->selectedContent.size() != n)
        return Round();

    timer.restart();
    clickCheckBox(tree, ticked->index());
    settle(dialog.get());
    round.untick = timer.nsecsElapsed();
    if (files)
        last = dialog->contents()->item(dialog->contents()->rowCount() - 1, 0);
    if (!last || storedCheckState(ticked) != Qt::Unchecked || storedCheckState(last) != Qt::Unchecked
        || !ticked->selectedContent.isEmpty())
        return Round();
    return round;
}

void RestoreTicksTest::tickGrowsWithTheRows_data()
{
    QTest::addColumn<bool>("files");
    QTest::newRow("flat folders of the computer") << false;
    QTest::newRow("files of a shown folder") << true;
}

void RestoreTicksTest::tickGrowsWithTheRows()
{
    QFETCH(bool, files);
    // Rounds of both sizes in turn, so that a busy spell of the machine meets both; the best of
    // each is the work itself.
    Round small {std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::max(), 0};
    Round large = small;
    for (int i = 0; i < kRounds; ++i) {
        const Round s = tickRound(files, kSmall);
        QVERIFY2(s.tick > 0, "small round: the tick or the untick did not reach every row");
        const Round l = tickRound(files, kLargeTick);
        QVERIFY2(l.tick > 0, "large round: the tick or the untick did not reach every row");
        small = {qMin(small.tick, s.tick), qMin(small.untick, s.untick), 0};
        large = {qMin(large.tick, l.tick), qMin(large.untick, l.untick), 0};
    }
    const QString tick = ratioText(small.tick, large.tick, kLargeTick);
    const QString untick = ratioText(small.untick, large.untick, kLargeTick);
    qInfo().noquote() << "tick:" << tick << "; untick:" << untick;
    QVERIFY2(large.tick <= 5 * small.tick, qPrintable(QStringLiteral("tick: ") + tick));
    QVERIFY2(large.untick <= 5 * small.untick, qPrintable(QStringLiteral("untick: ") + untick));
}

RestoreTicksTest::Round RestoreTicksTest::closeRound(bool shuffled, int n)
{
    Round round;
    server->setFault(QStringLiteral("directories"), Fault::answer(200, R"([{"name":"big"}])"));
    server->setFault(QStringLiteral("files"), Fault::answer(200, fileListing(n, shuffled)));
    auto dialog = shownWindow();
    if (!dialog || !dialog->directories()->root())
        return round;
    auto *big = dialog->directories()->root()->child(0, 0);
    if (!big)
        return round;
    showContents(*dialog, big);
    if (dialog->contents()->rowCount() != n + 1)
        return round;
    // Shown in the client's order, whatever the server's.
    if (dialog->contents()->item(1, 0)->text() != QStringLiteral("f0000000.txt")
        || dialog->contents()->item(n, 0)->text() != QStringLiteral("f%1.txt").arg(n - 1, 7, 10, QLatin1Char('0')))
        return round;
    settle(dialog.get());

    ThreadCpuTimer timer;
    timer.start();
    dialog->close();
    dialog.reset();
    round.close = timer.nsecsElapsed();
    return round;
}

void RestoreTicksTest::closeGrowsWithTheRows_data()
{
    QTest::addColumn<bool>("shuffled");
    QTest::newRow("server order") << true;
    QTest::newRow("sorted") << false;
}

void RestoreTicksTest::closeGrowsWithTheRows()
{
    QFETCH(bool, shuffled);
    qint64 small = std::numeric_limits<qint64>::max();
    qint64 large = small;
    for (int i = 0; i < kRounds; ++i) {
        const qint64 s = closeRound(shuffled, kSmall).close;
        QVERIFY2(s > 0, "small round: the files were not shown in order");
        const qint64 l = closeRound(shuffled, kLarge).close;
        QVERIFY2(l > 0, "large round: the files were not shown in order");
        small = qMin(small, s);
        large = qMin(large, l);
    }
    qInfo().noquote() << "close:" << ratioText(small, large);
    QVERIFY2(large <= kCloseBound * small,
             qPrintable(QStringLiteral("close: ") + ratioText(small, large)));
}

void RestoreTicksTest::browsingHoldsBoundedFiles()
{
    // Five folders of more files each than the window holds besides the shown one.
    constexpr int kFolders = 5;
    const int perFolder = int(ContentModel::kHeldFiles) + 20000;
    server->setFault(QStringLiteral("directories"), Fault::answer(200, namesListing(kFolders)));
    server->setFault(QStringLiteral("files"), Fault::answer(200, fileListing(perFolder, true)));
    auto dialog = shownWindow();
    QVERIFY(dialog);
    DirectoryItem *top = dialog->directories()->root();
    QVERIFY(top && top->rowCount() == kFolders);
    QList<DirectoryItem *> folders;
    for (int row = 0; row < kFolders; ++row)
        folders << static_cast<DirectoryItem *>(top->child(row, 0));
    // A few files ticked in the first.
    showContents(*dialog, folders.first());
    QCOMPARE(dialog->contents()->rowCount(), perFolder + 1);
    for (int row = 1; row <= 3; ++row)
        clickCheckBox(dialog->form()->directoryContentsView, dialog->contents()->index(row, 0));
    QCOMPARE(folders.first()->selectedContent.size(), 3);
    for (int shown = 1; shown < kFolders; ++shown) {
        showContents(*dialog, folders.at(shown));
        QCOMPARE(dialog->contents()->rowCount(), perFolder + 1);
        qsizetype held = 0;
        for (int other = 0; other < kFolders; ++other) {
            if (other != shown)
                held += folders.at(other)->directory()->files.size();
        }
        QVERIFY2(held <= ContentModel::kHeldFiles, qPrintable(QStringLiteral("%1 files held besides the shown folder").arg(held)));
    }
    // The first, freed, keeps its ticks and shows them once fetched again.
    QVERIFY(folders.first()->directory()->files.isEmpty());
    QCOMPARE(storedCheckState(folders.first()), int(Qt::PartiallyChecked));
    showContents(*dialog, folders.first());
    QCOMPARE(dialog->contents()->rowCount(), perFolder + 1);
    for (int row = 1; row <= perFolder; ++row) {
        if (storedCheckState(dialog->contents()->item(row, 0)) != (row <= 3 ? Qt::Checked : Qt::Unchecked))
            QFAIL(qPrintable(QStringLiteral("row %1 shows the wrong check state").arg(row)));
    }
}

void RestoreTicksTest::folderLeftIsFreedAndRestores_data()
{
    QTest::addColumn<QStringList>("alphaTicks"); // files ticked one by one in Alpha
    QTest::addColumn<bool>("parentWhole");       // then the box of the folder of both ticked
    QTest::addColumn<bool>("bravoWhole");        // Bravo's box ticked in the tree
    QTest::addColumn<QStringList>("bravoTicks"); // then files ticked one by one in Bravo
    QTest::addColumn<QStringList>("restored");
    const QStringList alphaAll {"Alpha/a1.txt", "Alpha/a2.txt", "Alpha/a3.txt", "Alpha/a4.txt"};
    const QStringList bravoAll {"Bravo/b1.txt", "Bravo/b2.txt", "Bravo/b3.txt", "Bravo/b4.txt"};
    QTest::newRow("files of both one by one")
        << QStringList {"a1.txt", "a3.txt"} << false << false << QStringList {"b2.txt"}
        << QStringList {"Alpha/a1.txt", "Alpha/a3.txt", "Bravo/b2.txt"};
    QTest::newRow("files of the first, the second whole")
        << QStringList {"a2.txt", "a4.txt"} << false << true << QStringList()
        << QStringList {"Alpha/a2.txt", "Alpha/a4.txt"} + bravoAll;
    QTest::newRow("both whole through their folder once the first is left")
        << QStringList() << true << false << QStringList() << alphaAll + bravoAll;
}

void RestoreTicksTest::folderLeftIsFreedAndRestores()
{
    QFETCH(QStringList, alphaTicks);
    QFETCH(bool, parentWhole);
    QFETCH(bool, bravoWhole);
    QFETCH(QStringList, bravoTicks);
    QFETCH(QStringList, restored);

    // These folders are small: every folder left is freed, as large ones are.
    auto dialog = shownWindow(0);
    QVERIFY(dialog);
    auto *alpha = dynamic_cast<DirectoryItem *>(findTreeItem(*dialog, QStringLiteral("Alpha")));
    auto *bravo = dynamic_cast<DirectoryItem *>(findTreeItem(*dialog, QStringLiteral("Bravo")));
    QVERIFY(alpha && bravo);
    QTreeView *tree = dialog->form()->directoriesView;
    QTreeView *list = dialog->form()->directoryContentsView;
    tree->expandAll();

    const auto tickFiles = [&](const QStringList &names) {
        for (const QString &name : names) {
            const QList<QStandardItem *> rows = dialog->contents()->findItems(name);
            QVERIFY(rows.size() == 1);
            clickCheckBox(list, rows.first()->index());
            QCOMPARE(storedCheckState(rows.first()), int(Qt::Checked));
        }
    };

    showContents(*dialog, alpha);
    QCOMPARE(dialog->contents()->rowCount(), 5);
    tickFiles(alphaTicks);
    if (QTest::currentTestFailed())
        return;
    QCOMPARE(alpha->selectedContent.size(), alphaTicks.size());

    showContents(*dialog, bravo);
    QCOMPARE(dialog->contents()->rowCount(), 5);
    // The files of the folder left are freed; what was ticked there is kept.
    QVERIFY(alpha->directory()->files.isEmpty());
    QVERIFY(alpha->directory()->children.isEmpty());
    QCOMPARE(alpha->selectedContent.size(), alphaTicks.size());
    QCOMPARE(storedCheckState(alpha), alphaTicks.isEmpty() ? int(Qt::Unchecked) : int(Qt::PartiallyChecked));
    if (parentWhole) {
        auto *parent = static_cast<DirectoryItem *>(alpha->parent());
        clickCheckBox(tree, parent->index());
        QCOMPARE(storedCheckState(parent), int(Qt::Checked));
        // Ticked while its files were freed: they are all selected once fetched again.
        QCOMPARE(storedCheckState(alpha), int(Qt::Checked));
        QVERIFY(alpha->directory()->files.isEmpty());
        QVERIFY(alpha->selectAllPending);
    }
    if (bravoWhole) {
        clickCheckBox(tree, bravo->index());
        QCOMPARE(storedCheckState(bravo), int(Qt::Checked));
    }
    // A box clicked in the tree shows its folder; Bravo's rows are ticked in Bravo.
    if (!bravoTicks.isEmpty() && dialog->contents()->shownDirectory() != bravo)
        showContents(*dialog, bravo);
    tickFiles(bravoTicks);
    if (QTest::currentTestFailed())
        return;
    QVERIFY(alpha->directory()->files.isEmpty());

    // While the files go back, the folder left, fetched again for the list, is freed again.
    int placedWhileFreed = 0;
    RestoreFiles::setPlacementHook([&](const QString &) {
        if (alpha->directory()->files.isEmpty())
            ++placedWhileFreed;
    });
    const QString dest = newDest();
    QVERIFY(restoreChecked(*dialog, dest));
    QCOMPARE(placedWhileFreed, int(restored.size()));
    // Below the folder of both, which the selection starts at.
    QStringList expected;
    for (const QString &path : restored)
        expected << QStringLiteral("data/") + path;
    QCOMPARE(filesBelow(dest), expected);
    for (const QString &path : restored)
        QCOMPARE(contentOf(dest + QStringLiteral("/data/") + path), contentOf(data + QLatin1Char('/') + path));
    QTRY_COMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
}

TORVALINE_TEST_MAIN(RestoreTicksTest)
#include "tst_restoreticks.moc"
