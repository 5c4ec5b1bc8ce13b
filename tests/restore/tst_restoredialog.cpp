// The restore window offscreen against the development server holding two computers' backups
// made by the real engine: computers list, browsing, versions, retry rows, hostile names.
// Test (GUI) thread.

#include "ContentItem.h"
#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "File.h"
#include "TestData.h"
#include "RestoreTestSupport.h"
#include "ScriptedPrompter.h"
#include "ShownListing.h"
#include "ui_RestoreDialog.h"

#include <QComboBox>
#include <QTreeView>
#include <QtTest>

#include <memory>
#include <vector>

using namespace EngineTest;
using namespace RestoreTest;

// Opens a fresh RestoreDialog per test over backups that initTestCase made once, and compares its
// tree, content list and buttons with what the server was asked. Tests that need a bad or slow
// answer script a Fault on the server before the action that triggers the request. Some drive the
// slots directly, others click the views with the mouse. The last restore folder lives in the
// client storage and so outlasts a dialog; init clears it before each test.
class RestoreDialogTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    // QTest runs these four by name: the first two once around the whole run, init and cleanup
    // around each test function and each of its data rows.
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void formOnOpening();
    void computersListThisComputerFirst();
    void browsesIntoFolderAndBack();
    void showsOlderVersions();
    void olderVersionsShownAfterPaintsInTheWait();
    void filesReloadedAfterPaintsInTheWait();
    // QTest pairs this with the slot of the same name without _data and runs that slot once per
    // row made here.
    void versionsPastTheirCountRefused_data();
    void versionsPastTheirCountRefused();
    void subfoldersBeforeFilesBelowTheTop();
    void switchesToOtherComputer();
    void failedTreeLoadOffersRetry();
    void failedContentsAndVersionsOfferRetry();
    void hostileDirectoryNamesRefused();
    void lastDirectorySelectedAgain();
    void screenshot();

private:
    QStandardItem *contentItem(RestoreDialog &dialog, const QString &text) const;
    QStringList contentTexts(RestoreDialog &dialog) const;
    // Shows Documents (as clicked in the tree) and gives the row of its report.txt.
    QStandardItem *openDocuments(RestoreDialog &dialog) const;
    // Shows the window and waits for its tree and its first paint.
    static bool openPainted(RestoreDialog &dialog);
    // Clicks the expand arrow of the row, as a user does.
    static void clickArrow(QTreeView *view, const QModelIndex &index);
    // The first-column texts of the view's rows from the top, as laid out.
    static QStringList shownTexts(QTreeView *view);

    // Local folder backed up twice as this computer, test-pc; only report.txt differs between the
    // two runs.
    QString mine;
    // Local folder backed up once to the same account under the computer name office-pc.
    QString office;
};

void RestoreDialogTest::initTestCase()
{
    // Both backups are made once for every test: the engine and the server keep running.
    QVERIFY(startServer());
    mine = env->makeDir(QStringLiteral("mine"));
    office = env->makeDir(QStringLiteral("office"));
    // Letters exists under Documents and again under Pictures, so tests that select a Letters
    // folder must also check its parent.
    QVERIFY(writeOldFile(mine + QStringLiteral("/Documents/Letters/letter.txt"), pattern(1234, 1), 7200));
    QVERIFY(writeOldFile(mine + QStringLiteral("/Documents/report.txt"), pattern(70000, 2), 7200));
    QVERIFY(writeOldFile(mine + QStringLiteral("/Pictures/Letters/scan.png"), pattern(500, 3), 7200));
    QVERIFY(writeOldFile(mine + QStringLiteral("/Ünïcødé/данные.bin"), pattern(10, 4), 7200));
    QVERIFY(writeOldFile(office + QStringLiteral("/Shared/plan.txt"), pattern(300, 5), 7200));
    QVERIFY(signInAndBackUp({mine}));
    // The smaller age makes this write newer than the first one, so the next run takes the file as
    // changed. Its 90000 bytes against 70000 also let tests tell the two versions apart by the
    // size shown.
    QVERIFY(writeOldFile(mine + QStringLiteral("/Documents/report.txt"), pattern(90000, 6), 3600));
    QVERIFY(runBackup(client.storage, {mine}));
    QVERIFY(runBackupAs(*server, client.storage, QStringLiteral("office-pc"), {office}));
    // The version tests rest on exactly two versions of report.txt; a wrong count stops the run
    // here instead of failing them one by one.
    QCOMPARE(server->file(toServerPath(mine + QStringLiteral("/Documents/report.txt"))).versions.size(), 2);
}

void RestoreDialogTest::cleanupTestCase()
{
    stopServer();
}

void RestoreDialogTest::init()
{
    beginTest(false);
    // Clicking a folder stores it as the last one shown. Left in place, it would make the next
    // dialog open on that folder instead of on the root, which browsesIntoFolderAndBack expects.
    client.storage->storeLastRestoreDirectory(QString());
}

void RestoreDialogTest::cleanup()
{
    endTest();
}

// Searches the first column of the top-level rows; version rows, being children of a file row, are
// not found. Gives null when nothing matches, and the first row when several do.
QStandardItem *RestoreDialogTest::contentItem(RestoreDialog &dialog, const QString &text) const
{
    const QList<QStandardItem *> found = dialog.contents()->findItems(text, Qt::MatchExactly, 0);
    return found.isEmpty() ? nullptr : found.first();
}

// Collects the first column of the top-level rows from the model, whatever the view has laid out.
// Compare shownTexts, which asks the view and so also sees expanded children.
QStringList RestoreDialogTest::contentTexts(RestoreDialog &dialog) const
{
    QStringList texts;
    for (int row = 0; row < dialog.contents()->rowCount(); ++row)
        texts << dialog.contents()->item(row, 0)->text();
    return texts;
}

// Returns null if the folder lists no report.txt. The row belongs to the content model, so showing
// another folder makes the pointer stale.
QStandardItem *RestoreDialogTest::openDocuments(RestoreDialog &dialog) const
{
    QStandardItem *documents = findTreeItem(dialog, QStringLiteral("Documents"));
    showContents(dialog, documents);
    return contentItem(dialog, QStringLiteral("report.txt"));
}

bool RestoreDialogTest::openPainted(RestoreDialog &dialog)
{
    // The window is shown before the wait so that real painting and mouse clicks have laid-out
    // rows to work on.
    dialog.show();
    return waitForTree(dialog) && QTest::qWaitForWindowExposed(&dialog);
}

void RestoreDialogTest::clickArrow(QTreeView *view, const QModelIndex &index)
{
    // visualRect gives an empty rectangle for a row outside the viewport, so the row is brought
    // into sight first.
    view->scrollTo(index);
    const QRect rect = view->visualRect(index);
    // The arrow is drawn in the indentation to the left of the row's rectangle, and half an
    // indentation back hits its middle. With an indentation of 20 and a row starting at 40, the
    // click lands at x = 30.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(rect.left() - view->indentation() / 2, rect.center().y()));
}

// Walks with indexBelow, which steps through the rows as laid out: children of an expanded row
// follow their parent, those of a collapsed row are skipped. An empty model gives an invalid first
// index and so an empty list.
QStringList RestoreDialogTest::shownTexts(QTreeView *view)
{
    QStringList texts;
    for (QModelIndex at = view->model()->index(0, 0); at.isValid(); at = view->indexBelow(at))
        texts << at.data().toString();
    return texts;
}

void RestoreDialogTest::formOnOpening()
{
    RestoreDialog dialog;
    QVERIFY(waitForTree(dialog));
    Ui_RestoreDialog *ui = dialog.form();
    QCOMPARE(dialog.objectName(), QStringLiteral("RestoreDialog"));
    QCOMPARE(dialog.minimumSize(), QSize(750, 700));
    QCOMPARE(dialog.size(), QSize(750, 700));
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Torvaline Backup - Restore"));
    // On opening, the original place is chosen, so the folder combo and the browse button that
    // serve the other choice are disabled.
    QVERIFY(ui->pathOriginalButton->isChecked());
    QVERIFY(!ui->pathWhereToRestoreCombo->isEnabled());
    QVERIFY(!ui->browseToFindPath->isEnabled());
    QVERIFY(!ui->removeButton->isEnabled());
    // isVisible would be false for the children of this window whatever the dialog did, since the
    // test does not show it; isHidden reads the widget's own state.
    QVERIFY(ui->preparingBox->isHidden());
    QVERIFY(ui->restoreProgressBox->isHidden());
    QCOMPARE(ui->splitter->count(), 2);
}

// Each entry reads name/platform/size. The size of this computer's entry is left open but for its
// unit, while the other computer's 300 bytes come out as exactly 0.0MB.
void RestoreDialogTest::computersListThisComputerFirst()
{
    RestoreDialog dialog;
    QVERIFY(waitForTree(dialog));
    QComboBox *combo = dialog.form()->computersComboBox;
    QCOMPARE(combo->count(), 2);
    QCOMPARE(combo->currentIndex(), 0);
    QVERIFY(combo->itemText(0).startsWith(QStringLiteral("test-pc/linux/")));
    QVERIFY(combo->itemText(0).endsWith(QStringLiteral("MB")));
    QCOMPARE(combo->itemText(1), QStringLiteral("office-pc/linux/0.0MB"));
    QCOMPARE(dialog.shownComputerName(), QStringLiteral("test-pc"));
    QCOMPARE(dialog.shownPlatform(), QStringLiteral("linux"));
    QVERIFY(dialog.isTreeReady());
    // The tree request must name the computer and platform the combo shows, as the server holds
    // both computers under one account.
    const QJsonObject body = server->lastRequest(QStringLiteral("directories")).json();
    QCOMPARE(body.value(QStringLiteral("name")).toString(), QStringLiteral("test-pc"));
    QCOMPARE(body.value(QStringLiteral("platform")).toString(), QStringLiteral("linux"));
}

void RestoreDialogTest::browsesIntoFolderAndBack()
{
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    DirectoryItem *top = dialog.directories()->root();
    QVERIFY(top);
    QCOMPARE(top->text(), QStringLiteral("test-pc"));
    QVERIFY(dialog.form()->directoriesView->isExpanded(top->index()));
    // Nothing stored: the root is selected, its content shows the first folder of the path.
    QCOMPARE(dialog.contents()->shownDirectory(), top);
    // Server paths have no leading slash, so section 0 is the first folder: tmp for a path such as
    // tmp/x/mine. The root also shows no ".." row, having no parent to go to.
    QCOMPARE(contentTexts(dialog), QStringList({toServerPath(mine).section(QLatin1Char('/'), 0, 0)}));

    QStandardItem *documents = findTreeItem(dialog, QStringLiteral("Documents"));
    QVERIFY(documents);
    // Counting starts here, so the requests made while opening the window do not disturb the
    // figures below.
    server->clearRequests();
    showContents(dialog, documents);
    QCOMPARE(server->requestCount(QStringLiteral("files")), 1);
    QCOMPARE(server->lastRequest(QStringLiteral("files")).json().value(QStringLiteral("path")).toString(),
             toServerPath(mine) + QStringLiteral("/Documents"));
    QCOMPARE(contentTexts(dialog), QStringList({"..", "Letters", "report.txt"}));
    // The row shows the newest version: 90000 / 1024 is 87.9, cut to 87 and not rounded up.
    QCOMPARE(dialog.contents()->item(2, 1)->text(), QStringLiteral("87 KB"));

    // Into Letters from the content list, then back with "..".
    dialog.on_directoryContentsView_clicked(contentItem(dialog, QStringLiteral("Letters"))->index());
    QCOMPARE(contentTexts(dialog), QStringList({"..", "letter.txt"}));
    const QModelIndexList selected = dialog.form()->directoriesView->selectionModel()->selectedIndexes();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().data().toString(), QStringLiteral("Letters"));
    // The parent tells this Letters from the one under Pictures; the folder's own text would match
    // either.
    QCOMPARE(selected.first().parent().data().toString(), QStringLiteral("Documents"));

    // Row 0 is the ".." row.
    dialog.on_directoryContentsView_clicked(dialog.contents()->item(0, 0)->index());
    QCOMPARE(contentTexts(dialog), QStringList({"..", "Letters", "report.txt"}));
    QCOMPARE(dialog.form()->directoriesView->selectionModel()->selectedIndexes().first().data().toString(),
             QStringLiteral("Documents"));
    // Shown before: no second request for its files.
    QCOMPARE(server->requestCount(QStringLiteral("files")), 2);
}

// Expands the file through the slot and follows the placeholder child being swapped for the real
// older version, then checks how ticking that version bears on the Remove button.
void RestoreDialogTest::showsOlderVersions()
{
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *report = openDocuments(dialog);
    // The child is there before any version is loaded, because a tree view offers an expand arrow
    // only on rows that have children.
    QCOMPARE(report->rowCount(), 1); // the placeholder
    dialog.on_directoryContentsView_expanded(report->index());
    QCOMPARE(server->requestCount(QStringLiteral("versions")), 1);
    QCOMPARE(report->rowCount(), 1); // version 1; the newest is the file row itself
    // The row count is 1 before and after loading, so the size is what proves the placeholder is
    // gone: 70000 / 1024 is 68.4, cut to 68.
    QCOMPARE(report->child(0, 1)->text(), QStringLiteral("68 KB"));
    auto *versionCell = dynamic_cast<ContentItem *>(report->child(0, 0));
    QVERIFY(versionCell);
    QCOMPARE(versionCell->entry()->type(), int(Entry::VersionType));

    // Checking the old version keeps Remove disabled; unchecking lets the rule decide again.
    QVERIFY(dialog.contents()->setData(versionCell->index(), Qt::Checked, Qt::CheckStateRole));
    // setData changes the tick without a click in the view, so the slot a click would reach is
    // called by hand.
    dialog.on_directoryContentsView_clicked(versionCell->index());
    // Lets pending events run first, so that a button update put off to the event loop has its
    // chance to enable Remove before the check.
    QTest::qWait(0);
    QVERIFY(!dialog.form()->removeButton->isEnabled());
    QVERIFY(dialog.contents()->setData(versionCell->index(), Qt::Unchecked, Qt::CheckStateRole));
    dialog.on_directoryContentsView_clicked(versionCell->index());
    QVERIFY(dialog.contents()->setData(report->index(), Qt::Checked, Qt::CheckStateRole));
    QTRY_VERIFY(dialog.form()->removeButton->isEnabled());

    // Expanded again: from memory, no request.
    dialog.on_directoryContentsView_expanded(report->index());
    QCOMPARE(server->requestCount(QStringLiteral("versions")), 1);
}

// Runs the same expansion as showsOlderVersions, but by a real click on the arrow and with the
// answer held back, so the view paints the file's children while they are about to be replaced.
void RestoreDialogTest::olderVersionsShownAfterPaintsInTheWait()
{
    RestoreDialog dialog;
    QVERIFY(openPainted(dialog));
    QStandardItem *report = openDocuments(dialog);
    QCOMPARE(report->rowCount(), 1); // the placeholder
    QTreeView *view = dialog.form()->directoryContentsView;

    // The view paints the expanded file's placeholder row while the answer is held.
    auto gate = std::make_shared<FaultGate>();
    server->setFault(QStringLiteral("versions"), Fault().heldBy(gate));
    // Must exist before the click: the expansion waits for its answer inside clickArrow, and the
    // checks after it run with no further waiting.
    PaintWhileHeld painter(view->viewport(), gate);
    clickArrow(view, report->index());
    QCOMPARE(painter.painted, 1);
    QCOMPARE(server->requestCount(QStringLiteral("versions")), 1);
    QVERIFY(view->isExpanded(report->index()));
    QCOMPARE(report->rowCount(), 1);
    QCOMPARE(report->child(0, 1)->text(), QStringLiteral("68 KB"));
    // repaint draws at once instead of posting an event, so the view has to draw the new child row
    // here, before the texts are compared.
    view->viewport()->repaint();
    // The second report.txt is the older version, which carries the file's name in its first
    // column.
    QCOMPARE(shownTexts(view), QStringList({"..", "Letters", "report.txt", "report.txt"}));
}

// Reloads the files of the folder being shown while its rows are still on screen, which is when a
// paint could meet a File object that has been replaced.
void RestoreDialogTest::filesReloadedAfterPaintsInTheWait()
{
    RestoreDialog dialog;
    QVERIFY(openPainted(dialog));
    QStandardItem *report = openDocuments(dialog);
    QVERIFY(report);
    auto *documents = dynamic_cast<DirectoryItem *>(findTreeItem(dialog, QStringLiteral("Documents")));
    QTreeView *view = dialog.form()->directoryContentsView;

    // The rows of the folder's files are painted while its reload waits for the answer.
    auto gate = std::make_shared<FaultGate>();
    server->setFault(QStringLiteral("files"), Fault().heldBy(gate));
    PaintWhileHeld painter(view->viewport(), gate);
    // Takes ownership of the File objects the reload replaces. The content rows still refer to
    // them while the view paints in the wait, so they must outlive those rows.
    std::vector<std::unique_ptr<File>> replaced;
    QVERIFY(documents->directory()->loadFiles(dialog.shownComputerName(), dialog.shownPlatform(),
                                              false, &replaced));
    QCOMPARE(painter.painted, 1);
    // Documents holds one file; its subfolder Letters comes from the directory tree and is not
    // among the replaced files.
    QCOMPARE(replaced.size(), size_t(1));
    QCOMPARE(replaced.front()->name(), QStringLiteral("report.txt"));

    // Shown again from the new files; the old ones go once no row shows them.
    showContents(dialog, documents);
    replaced.clear();
    // Paints after the old files are destroyed, so a row still pointing at one of them would be
    // drawn from freed memory here.
    view->viewport()->repaint();
    QCOMPARE(shownTexts(view), QStringList({"..", "Letters", "report.txt"}));
    QCOMPARE(dialog.contents()->item(2, 1)->text(), QStringLiteral("87 KB"));
}

void RestoreDialogTest::versionsPastTheirCountRefused_data()
{
    QTest::addColumn<qsizetype>("count");
    QTest::addColumn<bool>("shown");
    // The value is written as qsizetype because QTest checks that a row's data has the column's
    // exact type; a plain 1000 would be an int.
    QTest::newRow("well within") << qsizetype(1000) << true;
    // One above the constant has to be refused.
    QTest::newRow("just past the most") << kMaxShownVersions + 1 << false;
}

// Answers the versions request with a made-up list of count entries and checks that a long one is
// shown whole or refused whole, with no shortened list in between.
void RestoreDialogTest::versionsPastTheirCountRefused()
{
    QFETCH(qsizetype, count);
    QFETCH(bool, shown);
    QByteArray listing = "[";
    // A count of 3 gives [{"version":1},{"version":2},{"version":3}]. The closing bracket comes
    // with the last entry, so count must be at least 1.
    for (qsizetype i = 1; i <= count; ++i)
        listing += "{\"version\":" + QByteArray::number(i) + (i < count ? "}," : "}]");

    RestoreDialog dialog;
    QVERIFY(openPainted(dialog));
    QStandardItem *report = openDocuments(dialog);
    QTreeView *view = dialog.form()->directoryContentsView;
    auto gate = std::make_shared<FaultGate>();
    server->setFault(QStringLiteral("versions"), Fault::answer(200, listing).heldBy(gate));
    PaintWhileHeld painter(view->viewport(), gate);
    clickArrow(view, report->index());
    QCOMPARE(painter.painted, 1);
    const QString line = QStringLiteral("Server listing too large to show:  versions %1").arg(count);
    if (shown) {
        // Every version but the newest, which the file row stands for.
        QCOMPARE(report->rowCount(), int(count) - 1);
        QVERIFY(dynamic_cast<ContentItem *>(report->child(0, 0)));
        QVERIFY(!env->logged(QStringLiteral("Server listing too large to show: ")));
        // What follows holds for the refused row of data alone.
        return;
    }
    QCOMPARE(report->rowCount(), 1);
    QCOMPARE(report->child(0, 0)->text(), QStringLiteral("Connection error, reexpand the file to retry"));
    // This role marks the row as a retry row, apart from the text the user reads.
    QCOMPARE(report->child(0, 0)->data(Qt::UserRole + 2).toString(), QStringLiteral("Retry Error"));
    QCOMPARE(env->countLogged(QStringLiteral("Server listing too large to show: ")), 1);
    // The two spaces before "versions" belong to the logged text and are needed for the match.
    QVERIFY(env->logged(line, QtWarningMsg));
    auto *file = static_cast<File *>(dynamic_cast<ContentItem *>(report)->entry());
    // The refused list leaves nothing behind in the file, neither entries nor the loaded flag, so
    // expanding it again is not answered from memory.
    QVERIFY(file->versions.isEmpty());
    QVERIFY(!file->versionsLoaded);
}

// Serves an invented tree and file list and opens a nested folder with the mouse, to check the
// order of a folder's rows: "..", then the subfolders, then the files.
void RestoreDialogTest::subfoldersBeforeFilesBelowTheTop()
{
    server->setFault(QStringLiteral("directories"),
                     Fault::answer(200, R"([{"name":"home","subdirs":[{"name":"more","subdirs":[
                                           {"name":"Mid"},{"name":"Zeta dir"},{"name":"alpha"}]}]}])"));
    // The files are listed out of order on purpose, so the sorted result cannot come from the
    // server's own order.
    server->setFault(QStringLiteral("files"),
                     Fault::answer(200, R"([{"name":"zz.txt","size":1,"version":1,"date":0},
                                          {"name":"big","size":1,"version":1,"date":0},
                                          {"name":"a.txt","size":1,"version":1,"date":0},
                                          {"name":"u.txt","size":1,"version":1,"date":0},
                                          {"name":"b.txt","size":1,"version":1,"date":0}])"));
    RestoreDialog dialog;
    QVERIFY(openPainted(dialog));
    QTreeView *tree = dialog.form()->directoriesView;
    QStandardItem *home = findTreeItem(dialog, QStringLiteral("home"));
    clickArrow(tree, home->index());
    QVERIFY(tree->isExpanded(home->index()));
    const QModelIndex more = findTreeItem(dialog, QStringLiteral("more"))->index();
    tree->scrollTo(more);
    QTest::mouseClick(tree->viewport(), Qt::LeftButton, Qt::NoModifier, tree->visualRect(more).center());
    QTreeView *view = dialog.form()->directoryContentsView;
    // Nine rows are the ".." row, three subfolders and five files.
    QTRY_COMPARE(dialog.contents()->rowCount(), 9);
    view->viewport()->repaint();
    // Names compare by character code: uppercase Mid and Zeta dir precede alpha, and b.txt
    // precedes big because a dot sorts before a letter.
    QCOMPARE(shownTexts(view), QStringList({"..", "Mid", "Zeta dir", "alpha", "a.txt", "b.txt",
                                            "big", "u.txt", "zz.txt"}));
}

// Switches to office-pc and back, checking that the tree, the requests and the restore options
// follow the computer shown.
void RestoreDialogTest::switchesToOtherComputer()
{
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    Ui_RestoreDialog *ui = dialog.form();
    server->clearRequests();
    QSignalSpy loaded(&dialog, &RestoreDialog::treeLoaded);
    ui->computersComboBox->setCurrentIndex(1);
    // wait counts only a signal that arrives after it starts, so the new tree has to be loaded
    // from the event loop and not inside setCurrentIndex.
    QVERIFY(loaded.wait(30000));
    QCOMPARE(dialog.shownComputerName(), QStringLiteral("office-pc"));
    QCOMPARE(server->lastRequest(QStringLiteral("directories")).json().value(QStringLiteral("name")).toString(),
             QStringLiteral("office-pc"));
    // Another computer's files have no original place here, so the choice moves to a chosen
    // folder, and its combo and browse button become usable.
    QVERIFY(!ui->pathOriginalButton->isEnabled());
    QVERIFY(ui->pathChosenButton->isChecked());
    QVERIFY(ui->pathWhereToRestoreCombo->isEnabled());
    QVERIFY(ui->browseToFindPath->isEnabled());
    QVERIFY(ui->removeButton->isHidden());
    QCOMPARE(dialog.directories()->root()->text(), QStringLiteral("office-pc"));
    QVERIFY(findTreeItem(dialog, QStringLiteral("Shared")));
    QVERIFY(!findTreeItem(dialog, QStringLiteral("Documents")));
    QCOMPARE(dialog.directories()->selectionModeId(), 1);

    QStandardItem *shared = findTreeItem(dialog, QStringLiteral("Shared"));
    dialog.on_directoriesView_clicked(shared->index());
    QCOMPARE(contentTexts(dialog), QStringList({"..", "plan.txt"}));
    // The file request must carry the other computer's name too; the folder's path alone would not
    // tell whose files are meant.
    QCOMPARE(server->lastRequest(QStringLiteral("files")).json().value(QStringLiteral("name")).toString(),
             QStringLiteral("office-pc"));

    ui->computersComboBox->setCurrentIndex(0);
    QVERIFY(loaded.wait(30000));
    QCOMPARE(dialog.shownComputerName(), QStringLiteral("test-pc"));
    QVERIFY(ui->pathOriginalButton->isChecked());
    QVERIFY(!ui->pathWhereToRestoreCombo->isEnabled());
    QVERIFY(!ui->removeButton->isHidden());
    // Remove is back in sight but disabled, since nothing is ticked in the newly loaded tree.
    QVERIFY(!ui->removeButton->isEnabled());
}

void RestoreDialogTest::failedTreeLoadOffersRetry()
{
    // Scripted before the dialog exists, because opening it already asks for the tree. Three
    // failures use up the three tries of one load, so the fourth request succeeds.
    server->setFault(QStringLiteral("directories"), Fault::answer(503).repeat(3));
    RestoreDialog dialog;
    QVERIFY(waitForTree(dialog));
    QCOMPARE(server->requestCount(QStringLiteral("directories")), 3);
    QVERIFY(!dialog.isTreeReady());
    QCOMPARE(dialog.directories()->rowCount(), 1);
    QCOMPARE(dialog.directories()->item(0, 0)->text(), QStringLiteral("Connection error, click to retry"));
    // The retry row is no folder, so it must not be open to ticking for a restore.
    QVERIFY(!dialog.directories()->item(0, 0)->isCheckable());
    QVERIFY(env->logged(QStringLiteral("Error downloading directories list, error code:  503"), QtCriticalMsg));

    // Restore does nothing while no tree is loaded.
    dialog.on_restoreButton_clicked();
    QVERIFY(dialog.form()->restoreButton->isEnabled());
    QVERIFY(prompter->asked().isEmpty());

    dialog.on_directoriesView_clicked(dialog.directories()->item(0, 0)->index());
    // The three failed tries and the one good request of the retry make four. The click returns
    // with the tree loaded, so nothing is waited for.
    QCOMPARE(server->requestCount(QStringLiteral("directories")), 4);
    QVERIFY(dialog.isTreeReady());
    QVERIFY(dialog.directories()->root());
    QVERIFY(dialog.form()->directoriesView->isExpanded(dialog.directories()->root()->index()));
}

// Fails the file list and then the version list, three tries each, and repeats the user's action
// to get past the failure. A failed file list is reported by a prompt, a failed version list by a
// row under the file.
void RestoreDialogTest::failedContentsAndVersionsOfferRetry()
{
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *documents = findTreeItem(dialog, QStringLiteral("Documents"));
    server->setFault(QStringLiteral("files"), Fault::answer(503).repeat(3));
    dialog.on_directoriesView_clicked(documents->index());
    // Nothing of the folder is shown after the failure, not even its ".." row or the subfolders
    // the tree already knows.
    QCOMPARE(dialog.contents()->rowCount(), 0);
    QCOMPARE(prompter->asked().size(), 1);
    QCOMPARE(prompter->asked().first().request.title, QStringLiteral("Connection Error"));
    QCOMPARE(prompter->asked().first().request.text, QStringLiteral("Click directory view to retry."));
    QCOMPARE(prompter->asked().first().request.icon, QMessageBox::Critical);

    dialog.on_directoriesView_clicked(documents->index());
    QCOMPARE(contentTexts(dialog), QStringList({"..", "Letters", "report.txt"}));

    server->setFault(QStringLiteral("versions"), Fault::answer(503).repeat(3));
    QStandardItem *report = contentItem(dialog, QStringLiteral("report.txt"));
    dialog.on_directoryContentsView_expanded(report->index());
    QCOMPARE(report->rowCount(), 1);
    QCOMPARE(report->child(0, 0)->text(), QStringLiteral("Connection error, reexpand the file to retry"));
    QCOMPARE(report->child(0, 0)->data(Qt::UserRole + 2).toString(), QStringLiteral("Retry Error"));
    dialog.on_directoryContentsView_clicked(report->child(0, 0)->index()); // ignored
    QVERIFY(!env->logged(QStringLiteral("[Restore Dialog] Type Error")));

    dialog.on_directoryContentsView_expanded(report->index());
    QCOMPARE(report->rowCount(), 1);
    // The row count is 1 for the retry row and for the single older version alike, so the item's
    // type is what shows the versions arrived.
    QVERIFY(dynamic_cast<ContentItem *>(report->child(0, 0)));
    // The window is back to its opening title and its tree box is usable, after failed loads as
    // well as good ones.
    QCOMPARE(dialog.windowTitle(), QStringLiteral("Torvaline Backup - Restore"));
    QVERIFY(dialog.form()->directoriesBox->isEnabled());
}

// Feeds the window listed names that would lead out of a folder when used as a path, and checks
// that just the plain names become rows.
void RestoreDialogTest::hostileDirectoryNamesRefused()
{
    server->setFault(QStringLiteral("directories"),
                     Fault::answer(200, R"([{"name":"..","subdirs":[{"name":"x"}]},
                                          {"name":"a/../../x"},{"name":"/etc"},{"name":""},
                                          {"name":"ok","subdirs":[{"name":"."},{"name":"fine"}]}])"));
    server->setFault(QStringLiteral("files"),
                     Fault::answer(200, R"([{"name":"..","size":1,"version":1,"date":0},
                                          {"name":"a/b","size":1,"version":1,"date":0},
                                          {"name":"good.txt","size":1,"version":1,"date":0}])"));
    RestoreDialog dialog;
    QVERIFY(waitForTree(dialog));
    DirectoryItem *top = dialog.directories()->root();
    QCOMPARE(top->rowCount(), 1);
    QCOMPARE(top->child(0)->text(), QStringLiteral("ok"));
    QCOMPARE(top->child(0)->rowCount(), 1);
    QCOMPARE(top->child(0)->child(0)->text(), QStringLiteral("fine"));
    // The five are "..", "a/../../x", "/etc", the empty name and ".". The x inside ".." is dropped
    // along with its parent and not counted, and the file names have not been loaded yet.
    QCOMPARE(env->countLogged(QStringLiteral("Refused listed name:")), 5);
    dialog.on_directoriesView_clicked(top->child(0)->index());
    // The one ".." here is the window's own row for going up; the listed file of that name and a/b
    // were left out.
    QCOMPARE(contentTexts(dialog), QStringList({"..", "fine", "good.txt"}));
}

void RestoreDialogTest::lastDirectorySelectedAgain()
{
    // Stored before the dialog is made, since it picks the folder while loading its tree. The text
    // holds the parent's name and the folder's own, not a full path, which is enough to tell the
    // two Letters apart.
    client.storage->storeLastRestoreDirectory(QStringLiteral("Pictures/Letters"));
    RestoreDialog dialog;
    QVERIFY(waitForTree(dialog));
    const QModelIndexList selected = dialog.form()->directoriesView->selectionModel()->selectedIndexes();
    QCOMPARE(selected.size(), 1);
    QCOMPARE(selected.first().parent().data().toString(), QStringLiteral("Pictures"));
    QCOMPARE(contentTexts(dialog), QStringList({"..", "scan.png"}));
    // A click stores the parent's text and the clicked one's.
    dialog.on_directoriesView_clicked(findTreeItem(dialog, QStringLiteral("Documents"))->index());
    QCOMPARE(client.storage->getLastRestoreDirectory(),
             toServerPath(mine).section(QLatin1Char('/'), -1) + QStringLiteral("/Documents"));
}

void RestoreDialogTest::screenshot()
{
    // Unset and empty both read as an empty string, and the test is then skipped.
    const QString file = qEnvironmentVariable("TORVALINE_RESTORE_SCREENSHOT");
    if (file.isEmpty())
        QSKIP("set TORVALINE_RESTORE_SCREENSHOT to a file name to take one");
    RestoreDialog dialog;
    dialog.show();
    QVERIFY(waitForTree(dialog));
    QStandardItem *report = openDocuments(dialog);
    // Expanding the view, unlike calling the slot, also opens the row on screen, so the older
    // version is in the picture.
    dialog.form()->directoryContentsView->expand(report->index());
    dialog.contents()->setData(report->index(), Qt::Checked, Qt::CheckStateRole);
    // Gives the loaded versions and the new tick time to be laid out and painted before the window
    // is grabbed.
    QTest::qWait(300);
    // The image format follows from the file name's suffix.
    QVERIFY(dialog.grab().save(file));
}

TORVALINE_TEST_MAIN(RestoreDialogTest)
#include "tst_restoredialog.moc"
