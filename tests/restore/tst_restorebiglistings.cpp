// Real listings of the development server's shape as large as the restore window shows, read and
// shown in the shown window as a user opens them: files of one folder up to the window's count
// (one past it refused by that count, not as a malformed reply), folders, versions, and real
// files and a deep chain of folders of which one name is a lone surrogate escape or holds a raw
// control character. Development server fault answers; test (GUI) thread.

#include "ContentItem.h"
#include "ContentModel.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "RestoreTestSupport.h"
#include "ShownListing.h"
#include "TestData.h"

#include <QTreeView>
#include <QtTest>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

namespace {

const QString kMalformed = QStringLiteral("Malformed server reply: ");
const QString kTooLarge = QStringLiteral("Server listing too large to show: ");
// Building and laying out rows of this many entries takes long under the sanitizers.
constexpr int kShownMs = 600000;

// The name of file 123 of a real listing, its "picture 000123.jpg" made with odd.
const QByteArray kOddFile = "picture 000123.jpg";

QByteArray withOddName(QByteArray listing, const QByteArray &odd)
{
    return listing.replace(kOddFile, "picture " + odd + "123.jpg");
}

// Clicks the row's expand arrow in the view as a user does.
void clickArrow(QTreeView *view, const QModelIndex &index)
{
    view->scrollTo(index);
    const QRect rect = view->visualRect(index);
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier,
                      QPoint(rect.left() - view->indentation() / 2, rect.center().y()));
}

} // namespace

class RestoreBigListingsTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void filesShown_data();
    void filesShown();
    void filesPastTheCountRefused();
    void foldersShown_data();
    void foldersShown();
    void versionsShown();
};

void RestoreBigListingsTest::initTestCase()
{
    QVERIFY(startServer());
    client = EngineTest::signIn(*env, *server, {});
    QVERIFY(client.account.ok);
}

void RestoreBigListingsTest::cleanupTestCase()
{
    stopServer();
}

void RestoreBigListingsTest::init()
{
    beginTest(false);
    client.storage->storeLastRestoreDirectory(QString());
    server->setFault(QStringLiteral("user/computers"), Fault::answer(200, "[]"));
}

void RestoreBigListingsTest::cleanup()
{
    endTest();
}

void RestoreBigListingsTest::filesShown_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("oddName"); // of file 123, when one is odd
    const QString picture = QStringLiteral("Holiday at the lake, summer 2019 - picture ");
    QTest::newRow("600,000 files") << filesListing(600000, "IMG ") << 600000 << QString();
    QTest::newRow("700,000 files, the most shown")
        << filesListing(int(kMaxShownFiles), "IMG ") << int(kMaxShownFiles) << QString();
    const QString surrogate = picture + QChar(0xd800) + QStringLiteral("123.jpg");
    const QString control = picture + QChar(1) + QStringLiteral("123.jpg");
    QTest::newRow("524,287 real files, one lone surrogate")
        << withOddName(filesListing(524287), "\\ud800") << 524287 << surrogate;
    QTest::newRow("524,287 real files, one control character")
        << withOddName(filesListing(524287), "\x01") << 524287 << control;
    QTest::newRow("300,000 real files, one lone surrogate")
        << withOddName(filesListing(300000), "\\ud800") << 300000 << surrogate;
    QTest::newRow("300,000 real files, one control character")
        << withOddName(filesListing(300000), "\x01") << 300000 << control;
}

// The folder clicked in the tree shows every file of its listing.
void RestoreBigListingsTest::filesShown()
{
    QFETCH(QByteArray, listing);
    QFETCH(int, count);
    QFETCH(QString, oddName);
    QVERIFY(listing.size() <= 64 * 1024 * 1024);
    server->setFault(QStringLiteral("directories"), Fault::answer(200, R"([{"name":"big"}])"));
    server->setFault(QStringLiteral("files"), Fault::answer(200, listing));
    listing = QByteArray();

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    QStandardItem *big = findTreeItem(*dialog, QStringLiteral("big"));
    QVERIFY(big);
    clickRow(dialog->form()->directoriesView, big->index());
    // The ".." row and every file.
    QTRY_COMPARE_WITH_TIMEOUT(dialog->contents()->rowCount(), count + 1, kShownMs);
    QCOMPARE(env->countLogged(kMalformed), 0);
    QVERIFY(!env->logged(kTooLarge));
    QVERIFY(prompter->asked().isEmpty());
    if (!oddName.isEmpty())
        QCOMPARE(dialog->contents()->findItems(oddName, Qt::MatchExactly, 0).size(), 1);
    // Laid out and painted as shown.
    QTreeView *view = dialog->form()->directoryContentsView;
    view->viewport()->repaint();
    QCOMPARE(view->model()->index(1, 0).data().toString().isEmpty(), false);
}

// One file past the window's count: read whole, then refused by the count with its line and
// the window's box, never as a malformed reply.
void RestoreBigListingsTest::filesPastTheCountRefused()
{
    const int count = int(kMaxShownFiles) + 1;
    server->setFault(QStringLiteral("directories"), Fault::answer(200, R"([{"name":"big"}])"));
    server->setFault(QStringLiteral("files"), Fault::answer(200, filesListing(count, "IMG ")));

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    QStandardItem *big = findTreeItem(*dialog, QStringLiteral("big"));
    QVERIFY(big);
    clickRow(dialog->form()->directoriesView, big->index());
    const QString line = kTooLarge + QStringLiteral(" files %1").arg(count);
    QTRY_VERIFY_WITH_TIMEOUT(env->logged(line, QtWarningMsg), kShownMs);
    QTRY_VERIFY_WITH_TIMEOUT(!prompter->asked().isEmpty(), 60000);
    for (const ScriptedPrompter::Asked &asked : prompter->asked())
        QCOMPARE(asked.request.title, QStringLiteral("Connection Error"));
    QCOMPARE(env->countLogged(kMalformed), 0);
    QCOMPARE(dialog->contents()->rowCount(), 0);
}

void RestoreBigListingsTest::foldersShown_data()
{
    QTest::addColumn<QByteArray>("listing");
    QTest::addColumn<int>("tops");  // folders at the top
    QTest::addColumn<int>("levels"); // of the first one
    QTest::addColumn<QString>("firstName");
    QTest::newRow("800,000 folders, the most shown")
        << nestedFolders(int(kMaxShownDirectories), 1) << int(kMaxShownDirectories) << 1
        << QStringLiteral("folder0");
    const QByteArray chain = nestedFolders(2000, 2000);
    const QByteArray top = "\"name\":\"folder0\"";
    QTest::newRow("a chain of 2,000 folders, one lone surrogate")
        << QByteArray(chain).replace(top, "\"name\":\"folder0\\ud800\"") << 1 << 2000
        << QStringLiteral("folder0") + QChar(0xd800);
    QTest::newRow("a chain of 2,000 folders, one control character")
        << QByteArray(chain).replace(top, "\"name\":\"folder0\x01\"") << 1 << 2000
        << QStringLiteral("folder0") + QChar(1);
}

// The tree shows every folder of the listing, to the end of the chain.
void RestoreBigListingsTest::foldersShown()
{
    QFETCH(QByteArray, listing);
    QFETCH(int, tops);
    QFETCH(int, levels);
    QFETCH(QString, firstName);
    server->setFault(QStringLiteral("directories"), Fault::answer(200, listing));
    listing = QByteArray();

    auto dialog = std::make_unique<RestoreDialog>();
    QSignalSpy loaded(dialog.get(), &RestoreDialog::treeLoaded);
    dialog->show();
    QVERIFY(loaded.wait(kShownMs));
    DirectoryItem *root = dialog->directories()->root();
    QVERIFY2(root, "no tree shown");
    QCOMPARE(root->rowCount(), tops);
    QCOMPARE(env->countLogged(kMalformed), 0);
    QVERIFY(!env->logged(kTooLarge));
    QStandardItem *first = findTreeItem(*dialog, firstName);
    QVERIFY(first);
    int depth = 1;
    for (QStandardItem *item = first; item->rowCount() > 0; item = item->child(0, 0))
        ++depth;
    QCOMPARE(depth, levels);
    // The first folder clicked shows its contents: its subfolder, or nothing but "..".
    clickRow(dialog->form()->directoriesView, first->index());
    QTRY_COMPARE_WITH_TIMEOUT(dialog->contents()->rowCount(), levels > 1 ? 2 : 1, 60000);
}

// A file's 500,000 versions, the most the window shows, below its row once its arrow is clicked.
void RestoreBigListingsTest::versionsShown()
{
    const int count = int(kMaxShownVersions);
    server->setFault(QStringLiteral("directories"), Fault::answer(200, R"([{"name":"big"}])"));
    server->setFault(QStringLiteral("files"),
                     Fault::answer(200, R"([{"date":1700000000,"has_history":1,"name":"report.txt",)"
                                        R"("size":1000000,"version":)"
                                            + QByteArray::number(count) + "}]"));
    const QByteArray listing = versionsListing(count);
    QVERIFY(listing.size() <= 64 * 1024 * 1024);
    server->setFault(QStringLiteral("versions"), Fault::answer(200, listing));

    auto dialog = std::make_unique<RestoreDialog>();
    dialog->show();
    QVERIFY(waitForTree(*dialog));
    QStandardItem *big = findTreeItem(*dialog, QStringLiteral("big"));
    QVERIFY(big);
    clickRow(dialog->form()->directoriesView, big->index());
    QTRY_COMPARE_WITH_TIMEOUT(dialog->contents()->rowCount(), 2, 60000);
    QStandardItem *report = dialog->contents()->item(1, 0);
    QCOMPARE(report->text(), QStringLiteral("report.txt"));
    QTreeView *view = dialog->form()->directoryContentsView;
    clickArrow(view, report->index());
    // Every version but the newest, which the file row stands for.
    QTRY_COMPARE_WITH_TIMEOUT(report->rowCount(), count - 1, kShownMs);
    QVERIFY(dynamic_cast<ContentItem *>(report->child(0, 0)));
    QVERIFY(view->isExpanded(report->index()));
    QCOMPARE(env->countLogged(kMalformed), 0);
    QVERIFY(!env->logged(kTooLarge));
}

TORVALINE_TEST_MAIN(RestoreBigListingsTest)
#include "tst_restorebiglistings.moc"
