// Folders of 120,000 files in the shown restore window, clicked as a user does: what a restore
// brings back of a folder whose files were freed while browsing and fetched again (left while
// it fills, its fetch failing or hung, the window closed meanwhile, its listing changed, the
// folder gone from the server), what the result window names, and what "Remove" removes of such
// a folder, its fetch answered or failing. The restored folder is backed up by the real engine
// to the development server; test (GUI) thread.

#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EntryContainer.h"
#include "RestoreTestSupport.h"
#include "RequestScope.h"
#include "StorageCommunication.h"
#include "TestData.h"
#include "ui_RestoreDialog.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QScopeGuard>
#include <QtTest>

#include <memory>

using namespace EngineTest;
using namespace RestoreTest;

class RestoreFreedTest : public QObject, public Fixture
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void wholeFolderLeftWhileFilling();
    void refetchFails_data();
    void refetchFails();
    void listingChanged_data();
    void listingChanged();
    void wholeFolderGone_data();
    void wholeFolderGone();
    void removeFreedPartial_data();
    void removeFreedPartial();

private:
    // In the shown window, its tree in: A shown once, then B, which frees A's files; then A
    // checked as a whole, its files freed, through its folder "one". False on a failed step.
    bool freeAndCheckA(RestoreDialog &dialog);
    // A window shown and painted, its tree loaded and expanded; null on a failed step.
    std::unique_ptr<RestoreDialog> shownWindow();
    // A window shown and painted, its tree loaded, A freed and checked as a whole.
    std::unique_ptr<RestoreDialog> windowWithAFreed();
    void showByClick(RestoreDialog &dialog, DirectoryItem *item);
    DirectoryItem *folder(RestoreDialog &dialog, const QString &name);
    // The files of A as they are now on the server, relative to A.
    QStringList aFiles() const;
    bool removeOnServer(const QString &relative);

    QString data;
    QString a; // data/one/A
    QString d; // data/two/D, alone in "two" as A is in "one"; only browsed
    QSet<QString> removed; // relative to A
};

namespace {
// Files of each of A, B and C, the files the window holds besides the shown folder scaled
// with them. 3,000 by default: the engine backs up about 70 tiny files a second and a restore
// brings back about 44, so a run at the window's own 120,000 (TORVALINE_TEST_FOLDER_FILES)
// takes two hours or more.
const int kFiles = qEnvironmentVariableIsSet("TORVALINE_TEST_FOLDER_FILES")
                       ? qEnvironmentVariableIntValue("TORVALINE_TEST_FOLDER_FILES")
                       : 3000;
// A restore of every file of A: each file is its own two requests, several times slower under
// the sanitizers on a busy machine.
const int kRestoreMs = 60000 + kFiles * 250;
const qsizetype kHeld = qsizetype(kFiles) * ContentModel::kHeldFiles / 120000;

// A restore window shown and painted at a size that shows many rows.
std::unique_ptr<RestoreDialog> newWindow()
{
    auto dialog = std::make_unique<RestoreDialog>();
    dialog->contents()->setReleasesLeftFolders(kHeld);
    dialog->resize(900, 700);
    return dialog;
}
const QStringList kSubFiles {"sub1/s1a.txt", "sub1/s1b.txt", "sub2/s2a.txt", "sub2/s2b.txt"};
}

void RestoreFreedTest::initTestCase()
{
    QElapsedTimer timer;
    timer.start();
    QVERIFY(startServer());
    data = env->makeDir(QStringLiteral("data"));
    a = data + QStringLiteral("/one/A");
    d = data + QStringLiteral("/two/D");
    // A lies alone in "one", so that ticking "one" checks A as a whole while its files are freed.
    for (int i = 0; i < kFiles; ++i)
        QVERIFY(writeOldFile(a + QLatin1Char('/') + tinyFileName(i), tinyFileContent(i), 7200));
    for (int i = 0; i < kSubFiles.size(); ++i)
        QVERIFY(writeOldFile(a + QLatin1Char('/') + kSubFiles.at(i), pattern(50 + i, quint32(i)), 7200));
    qInfo() << "files written in" << timer.elapsed() << "ms";
    // Many tiny files: the engine takes the next one at once.
    EngineTiming timing = fastTiming();
    timing.runningPauseMs = 0;
    timing.uploadStartedPauseMs = 0;
    timing.poolBusyPauseMs = 1;
    const bool backedUp = signInAndBackUp({data + QStringLiteral("/one")}, 3000000, timing);
    qInfo() << "backed up in" << timer.elapsed() << "ms," << server->files().size() << "files on the server";
    QVERIFY(backedUp);
    // B, C and D are only browsed, never restored: their files are put on the server as a
    // backup leaves them, without one.
    const QByteArray block(16, 'x');
    for (const QString &folder : {data + QStringLiteral("/B"), data + QStringLiteral("/C"), d}) {
        for (int i = 0; i < kFiles; ++i) {
            const QString path = toServerPath(folder + QLatin1Char('/') + tinyFileName(i));
            QVERIFY(server->storeVersion(kEmail, kThisComputer, path, tinyFileContent(i).size(), {{sha1Hex(block), block}}));
        }
    }
    qInfo() << "set up in" << timer.elapsed() << "ms";
}

void RestoreFreedTest::cleanupTestCase()
{
    StorageCommunication::setStallTimeoutForTesting(0);
    stopServer();
}

void RestoreFreedTest::init()
{
    beginTest();
    client.storage->storeLastRestoreDirectory(QString());
}

void RestoreFreedTest::cleanup()
{
    StorageCommunication::setStallTimeoutForTesting(0);
    endTest();
}

DirectoryItem *RestoreFreedTest::folder(RestoreDialog &dialog, const QString &name)
{
    return dynamic_cast<DirectoryItem *>(findTreeItem(dialog, name));
}

void RestoreFreedTest::showByClick(RestoreDialog &dialog, DirectoryItem *item)
{
    clickRow(dialog.form()->directoriesView, item->index());
    settle(&dialog);
}

bool RestoreFreedTest::freeAndCheckA(RestoreDialog &dialog)
{
    QTreeView *tree = dialog.form()->directoriesView;
    tree->expandAll();
    settle(&dialog);
    DirectoryItem *itemA = folder(dialog, QStringLiteral("A"));
    DirectoryItem *itemB = folder(dialog, QStringLiteral("B"));
    DirectoryItem *one = folder(dialog, QStringLiteral("one"));
    if (!itemA || !itemB || !one)
        return false;
    showByClick(dialog, itemA);
    if (dialog.contents()->shownDirectory() != itemA || itemA->directory()->files.size() != kFiles - removed.size())
        return false;
    // Left: past the files held, A's are freed.
    showByClick(dialog, itemB);
    if (dialog.contents()->shownDirectory() != itemB || !itemA->filesReleased || !itemA->directory()->files.isEmpty())
        return false;
    clickCheckBox(tree, one->index());
    settle(&dialog);
    return storedCheckState(one) == Qt::Checked && storedCheckState(itemA) == Qt::Checked
           && itemA->selectAllPending && itemA->filesReleased;
}

std::unique_ptr<RestoreDialog> RestoreFreedTest::shownWindow()
{
    auto dialog = newWindow();
    dialog->show();
    if (!waitForTree(*dialog))
        return nullptr;
    dialog->form()->directoriesView->expandAll();
    settle(dialog.get());
    return dialog;
}

std::unique_ptr<RestoreDialog> RestoreFreedTest::windowWithAFreed()
{
    auto dialog = newWindow();
    dialog->show();
    if (!waitForTree(*dialog) || !freeAndCheckA(*dialog))
        return nullptr;
    return dialog;
}

QStringList RestoreFreedTest::aFiles() const
{
    QStringList out;
    for (int i = 0; i < kFiles; ++i) {
        if (!removed.contains(tinyFileName(i)))
            out << tinyFileName(i);
    }
    out += kSubFiles;
    out.sort();
    return out;
}

bool RestoreFreedTest::removeOnServer(const QString &relative)
{
    StorageCommunication communication;
    QVariantList dirs;
    QVariantList files;
    const RequestResult result = communication.removeBackup(
        client.storage->getSessionId(), QVariantList(),
        QVariantList {toServerPath(a + QLatin1Char('/') + relative)}, false, dirs, files);
    if (result.success)
        removed.insert(relative);
    return result.success;
}

void RestoreFreedTest::wholeFolderLeftWhileFilling()
{
    QElapsedTimer timer;
    timer.start();
    auto dialog = windowWithAFreed();
    QVERIFY(dialog);
    DirectoryItem *itemA = folder(*dialog, QStringLiteral("A"));
    DirectoryItem *itemC = folder(*dialog, QStringLiteral("C"));
    QTreeView *tree = dialog->form()->directoriesView;

    // Shown again, and left for C while its rows are made.
    bool clickedDuringFill = false;
    bool clickTookEffect = false;
    QTimer during;
    connect(&during, &QTimer::timeout, this, [&] {
        if (clickedDuringFill || dialog->contents()->shownDirectory() != itemA
            || itemA->directory()->files.isEmpty() || dialog->contents()->rowCount() > 0)
            return;
        clickedDuringFill = true;
        clickRow(tree, itemC->index());
        clickTookEffect = dialog->contents()->shownDirectory() == itemC;
        // The window is locked while a folder fills, so the click cannot show C: the fill is
        // left as the event loop can make it leave, the way the window's own calls show a folder.
        if (!clickTookEffect)
            showContents(*dialog, itemC);
    });
    during.start(1);
    showByClick(*dialog, itemA);
    QTRY_VERIFY_WITH_TIMEOUT(clickedDuringFill, 60000);
    during.stop();
    qInfo() << "a click on C during A's fill showed C:" << clickTookEffect;
    QTRY_COMPARE_WITH_TIMEOUT(dialog->contents()->shownDirectory(), itemC, 60000);
    QCOMPARE(dialog->contents()->rowCount(), kFiles + 1);
    QCOMPARE(storedCheckState(itemA), int(Qt::Checked));

    const QString dest = newDest();
    QVERIFY(restoreChecked(*dialog, dest, kRestoreMs));
    QTRY_COMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    const QStringList expected = aFiles();
    QStringList below;
    for (const QString &path : expected)
        below << QStringLiteral("A/") + path;
    below.sort();
    QCOMPARE(filesBelow(dest), below);
    for (int i = 0; i < kFiles; ++i) {
        if (contentOf(dest + QStringLiteral("/A/") + tinyFileName(i)) != tinyFileContent(i))
            QFAIL(qPrintable(tinyFileName(i) + QStringLiteral(" differs")));
    }
    for (const QString &path : kSubFiles)
        QCOMPARE(contentOf(dest + QStringLiteral("/A/") + path), contentOf(a + QLatin1Char('/') + path));
    qInfo() << "test took" << timer.elapsed() << "ms";
}

void RestoreFreedTest::refetchFails_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("answered 500") << QStringLiteral("500");
    QTest::newRow("hung") << QStringLiteral("hung");
    QTest::newRow("window closed during the fetch") << QStringLiteral("closed");
}

void RestoreFreedTest::refetchFails()
{
    QFETCH(QString, how);
    QElapsedTimer timer;
    timer.start();
    auto dialog = newWindow();
    const QString dest = newDest();
    QString aPath;
    bool steps = false;
    bool finished = false;
    // The window runs as the client runs it, so that closing it ends its waits; the steps
    // start once its tree is in.
    connect(dialog.get(), &RestoreDialog::treeLoaded, this, [&] {
        const auto closeAtEnd = qScopeGuard([&] { dialog->close(); });
        QVERIFY(freeAndCheckA(*dialog));
        DirectoryItem *itemA = folder(*dialog, QStringLiteral("A"));
        aPath = toServerPath(EntryContainer::path(itemA->entry()));

        const int before = server->requestCount(QStringLiteral("files"));
        if (how == QLatin1String("500")) {
            server->setFault(QStringLiteral("files"), Fault::answer(500));
        } else {
            server->setFault(QStringLiteral("files"), Fault::hangForever());
            StorageCommunication::setStallTimeoutForTesting(1500);
        }
        QTimer closeDuring;
        if (how == QLatin1String("closed")) {
            connect(&closeDuring, &QTimer::timeout, this, [&] {
                if (server->requestCount(QStringLiteral("files")) > before) {
                    closeDuring.stop();
                    dialog->close();
                }
            });
            closeDuring.start(5);
        }
        chooseDestination(*dialog, dest);
        QSignalSpy done(dialog.get(), &RestoreDialog::restoreFinished);
        QTest::mouseClick(dialog->form()->restoreButton, Qt::LeftButton);
        QVERIFY(done.count() > 0 || done.wait(120000));
        server->clearFaults();
        finished = true;
        steps = true;
    }, Qt::ConnectionType(Qt::QueuedConnection | Qt::SingleShotConnection));
    dialog->exec();
    QTRY_VERIFY_WITH_TIMEOUT(steps, 1000);
    QVERIFY(finished);
    QTRY_COMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore failed"));
    QVERIFY2(closer->shown.first().list.contains(QStringLiteral("File: ") + aPath + QLatin1Char('\n')),
             qPrintable(closer->shown.first().list.left(2000)));
    // Nothing of it placed, the less so elsewhere.
    QCOMPARE(filesBelow(dest), QStringList());
    qInfo() << how << "took" << timer.elapsed() << "ms";
}

void RestoreFreedTest::listingChanged_data()
{
    QTest::addColumn<bool>("whole");      // A's box ticked; else files ticked by name
    QTest::addColumn<QString>("added");   // not in the first listing the window fetched
    QTest::addColumn<QString>("gone");    // removed on the server once A was freed
    QTest::addColumn<QStringList>("ticks");
    QTest::newRow("whole, a file added, another removed")
        << true << tinyFileName(7) << tinyFileName(11) << QStringList();
    QTest::newRow("by names, a ticked file removed")
        << false << QString() << tinyFileName(20)
        << QStringList {tinyFileName(20), tinyFileName(21), tinyFileName(22)};
}

void RestoreFreedTest::listingChanged()
{
    QFETCH(bool, whole);
    QFETCH(QString, added);
    QFETCH(QString, gone);
    QFETCH(QStringList, ticks);
    QElapsedTimer timer;
    timer.start();
    if (!added.isEmpty()) {
        // The first answer for A lacks the file, as before a backup that added it.
        QByteArray listing = "[";
        for (int i = 0; i < kFiles; ++i) {
            if (tinyFileName(i) == added || removed.contains(tinyFileName(i)))
                continue;
            if (listing.size() > 1)
                listing += ',';
            listing += R"({"name":")" + tinyFileName(i).toLatin1() + R"(","size":)"
                       + QByteArray::number(tinyFileContent(i).size())
                       + R"(,"version":1,"date":1700000000,"has_history":0})";
        }
        listing += ']';
        server->addFault(QStringLiteral("files"), Fault::answer(200, listing).repeat(1));
    }
    auto dialog = shownWindow();
    QVERIFY(dialog);
    QTreeView *tree = dialog->form()->directoriesView;
    DirectoryItem *itemA = folder(*dialog, QStringLiteral("A"));
    DirectoryItem *itemB = folder(*dialog, QStringLiteral("B"));
    QVERIFY(itemA && itemB);
    if (whole) {
        clickCheckBox(tree, itemA->index());
        settle(dialog.get());
        QCOMPARE(dialog->contents()->shownDirectory(), itemA);
        QCOMPARE(storedCheckState(itemA), int(Qt::Checked));
    } else {
        showByClick(*dialog, itemA);
        for (const QString &name : ticks) {
            const QList<QStandardItem *> rows = dialog->contents()->findItems(name);
            QCOMPARE(rows.size(), 1);
            clickCheckBox(dialog->form()->directoryContentsView, rows.first()->index());
            QCOMPARE(storedCheckState(rows.first()), int(Qt::Checked));
        }
    }
    QCOMPARE(itemA->directory()->files.size(), kFiles - removed.size() - (added.isEmpty() ? 0 : 1));
    showByClick(*dialog, itemB);
    QVERIFY(itemA->filesReleased);
    if (!gone.isEmpty())
        QVERIFY(removeOnServer(gone));

    const QString dest = newDest();
    QVERIFY(restoreChecked(*dialog, dest, kRestoreMs));
    QTRY_COMPARE(closer->shown.size(), 1);
    // A folder checked whole brings back what its listing holds now; a file ticked by name that
    // is gone is named.
    QStringList expected;
    if (whole) {
        for (const QString &path : aFiles())
            expected << QStringLiteral("A/") + path;
    } else {
        for (const QString &name : ticks) {
            if (name != gone)
                expected << name;
        }
    }
    expected.sort();
    QCOMPARE(filesBelow(dest), expected);
    for (const QString &path : expected) {
        const QString name = path.startsWith(QLatin1String("A/")) ? path.mid(2) : path;
        if (contentOf(dest + QLatin1Char('/') + path) != contentOf(a + QLatin1Char('/') + name))
            QFAIL(qPrintable(path + QStringLiteral(" differs")));
    }
    if (whole) {
        QCOMPARE(closer->shown.first().title, QStringLiteral("Restore successful"));
    } else {
        QCOMPARE(closer->shown.first().title, QStringLiteral("Restore failed"));
        const QString list = closer->shown.first().list;
        QVERIFY2(list.contains(QStringLiteral("File: ") + toServerPath(a + QLatin1Char('/') + gone)
                               + QStringLiteral("\nReason: Not restored: the server no longer lists it")),
                 qPrintable(list));
    }
    qInfo() << QTest::currentDataTag() << "took" << timer.elapsed() << "ms";
}

void RestoreFreedTest::wholeFolderGone_data()
{
    // The server's folder list asked again when the folder's files listing comes back empty.
    QTest::addColumn<int>("folders");
    QTest::addColumn<QString>("reason");
    QTest::newRow("folder list answered 500")
        << 500 << QStringLiteral("Not restored: the server's folder list could not be fetched");
    QTest::newRow("folder list fetched")
        << 200 << QStringLiteral("Not restored: the server no longer lists it");
}

void RestoreFreedTest::wholeFolderGone()
{
    QFETCH(int, folders);
    QFETCH(QString, reason);
    QElapsedTimer timer;
    timer.start();
    auto dialog = shownWindow();
    QVERIFY(dialog);
    QTreeView *tree = dialog->form()->directoriesView;
    DirectoryItem *itemD = folder(*dialog, QStringLiteral("D"));
    DirectoryItem *itemB = folder(*dialog, QStringLiteral("B"));
    DirectoryItem *two = folder(*dialog, QStringLiteral("two"));
    QVERIFY(itemD && itemB && two);
    showByClick(*dialog, itemD);
    QCOMPARE(itemD->directory()->files.size(), kFiles);
    showByClick(*dialog, itemB);
    QVERIFY(itemD->filesReleased);
    clickCheckBox(tree, two->index());
    settle(dialog.get());
    QCOMPARE(storedCheckState(itemD), int(Qt::Checked));
    QVERIFY(itemD->selectAllPending);

    // Removed from the backup meanwhile: its files listing is empty, as an empty folder's. The
    // row whose folder list fails keeps it, its files listing answered as a removed one's.
    const QString dPath = toServerPath(d);
    if (folders != 200) {
        server->setFault(QStringLiteral("files"), Fault::answer(200, "[]"));
        server->setFault(QStringLiteral("directories"), Fault::answer(folders));
    } else {
        StorageCommunication communication;
        QVariantList dirs;
        QVariantList files;
        QVERIFY(communication.removeBackup(client.storage->getSessionId(), QVariantList {dPath},
                                           QVariantList(), false, dirs, files).success);
    }
    const QString dest = newDest();
    QVERIFY(restoreChecked(*dialog, dest, kRestoreMs));
    server->clearFaults();
    QTRY_COMPARE(closer->shown.size(), 1);
    QCOMPARE(closer->shown.first().title, QStringLiteral("Restore failed"));
    QVERIFY2(closer->shown.first().list.contains(QStringLiteral("File: ") + dPath + QStringLiteral("\nReason: ") + reason),
             qPrintable(closer->shown.first().list.left(2000)));
    // Nothing made for it.
    QCOMPARE(QDir(dest).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    qInfo() << "test took" << timer.elapsed() << "ms";
}

void RestoreFreedTest::removeFreedPartial_data()
{
    // How A's files listing is answered; the row that removes comes last.
    QTest::addColumn<QString>("fetch");
    QTest::newRow("answered 500") << QStringLiteral("500");
    QTest::newRow("hung") << QStringLiteral("hung");
    QTest::newRow("listed") << QString();
}

void RestoreFreedTest::removeFreedPartial()
{
    QFETCH(QString, fetch);
    QElapsedTimer timer;
    timer.start();
    auto dialog = windowWithAFreed();
    QVERIFY(dialog);
    DirectoryItem *itemA = folder(*dialog, QStringLiteral("A"));
    DirectoryItem *sub1 = folder(*dialog, QStringLiteral("sub1"));
    QTreeView *tree = dialog->form()->directoriesView;
    // One subfolder unticked: A shows its own files and sub2 ticked, sub1 not.
    clickCheckBox(tree, sub1->index());
    settle(dialog.get());
    QCOMPARE(storedCheckState(sub1), int(Qt::Unchecked));
    QCOMPARE(storedCheckState(itemA), int(Qt::PartiallyChecked));
    QVERIFY(itemA->filesReleased);

    prompter->answer(QMessageBox::Yes);
    server->clearRequests();
    if (fetch == QLatin1String("500")) {
        server->setFault(QStringLiteral("files"), Fault::answer(500));
    } else if (fetch == QLatin1String("hung")) {
        server->setFault(QStringLiteral("files"), Fault::hangForever());
        StorageCommunication::setStallTimeoutForTesting(1500);
    }
    QVERIFY(dialog->form()->removeButton->isEnabled());
    const int filesBefore = int(server->files().size());
    QTest::mouseClick(dialog->form()->removeButton, Qt::LeftButton);
    if (!fetch.isEmpty()) {
        // Less than shown would go: nothing goes.
        QTRY_COMPARE_WITH_TIMEOUT(env->countLogged(QStringLiteral("Nothing removed: a folder's file list could not be fetched")), 1, 60000);
        server->clearFaults();
        QCOMPARE(server->requestCount(QStringLiteral("backup/remove")), 0);
        QCOMPARE(int(server->files().size()), filesBefore);
        QCOMPARE(storedCheckState(itemA), int(Qt::PartiallyChecked));
        QVERIFY(dialog->form()->removeButton->isEnabled());
        return;
    }
    QTRY_VERIFY_WITH_TIMEOUT(server->requestCount(QStringLiteral("backup/remove")) == 1, 60000);
    const QJsonObject body = server->lastRequest(QStringLiteral("backup/remove")).json();
    QStringList sent;
    for (const QJsonValue &value : body.value(QStringLiteral("files")).toArray())
        sent << value.toString();
    for (const QJsonValue &value : body.value(QStringLiteral("dirs")).toArray())
        sent << value.toString() + QStringLiteral(" (folder)");
    sent.sort();
    QStringList expected;
    for (const QString &path : aFiles()) {
        if (!path.startsWith(QLatin1String("sub1/")))
            expected << toServerPath(a + QLatin1Char('/') + path);
    }
    expected.sort();
    QCOMPARE(sent.size(), expected.size());
    QCOMPARE(sent, expected);
    qInfo() << "test took" << timer.elapsed() << "ms";
}

namespace {
// As the client's application does: a request belongs to the window whose event it serves, so
// that closing the window ends its waits.
class ScopedApplication : public QApplication
{
public:
    using QApplication::QApplication;
    bool notify(QObject *receiver, QEvent *event) override
    {
        const QObject *object = receiver;
        while (object && !object->isWidgetType())
            object = object->parent();
        const RequestScope::Delivery delivery(object ? static_cast<const QWidget *>(object)->window() : nullptr);
        return QApplication::notify(receiver, event);
    }
};
} // namespace

int main(int argc, char *argv[])
{
    TestEnvironment::prepareProcess();
    ScopedApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("Torvaline"));
    RestoreFreedTest tc;
    return QTest::qExec(&tc, argc, argv);
}
#include "tst_restorefreed.moc"
