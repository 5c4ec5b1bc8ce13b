// Restore items, models and selection modes over an entry tree in memory (no server): check
// propagation, content rows, size and computer texts, selection roots, the restore list and
// the target checks. Test (GUI) thread.

#include "ComputerList.h"
#include "ContentItem.h"
#include "ContentModel.h"
#include "Directory.h"
#include "DirectoryItem.h"
#include "DirectoryModel.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "File.h"
#include "LocalPathMapper.h"
#include "PathUtils.h"
#include "SelectionModeCustomPath.h"
#include "SelectionModeOriginalPath.h"
#include "TestEnvironment.h"
#include "Version.h"

#include <QApplication>
#include <QDir>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

namespace {
// This date is given to the tree files and to most selections. datedNames shows its rewritten
// form: "14:03:22 12.05.2013" becomes "12-05-2013 14.03.22", date first, with characters that can
// stand in a file name.
const char kDate[] = "14:03:22 12.05.2013";
}

// QtTest runs init() before and cleanup() after each test function, and again for each data row,
// so a test may check items, replace the tree or switch modes without affecting the next one.
class RestoreItemsTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void checkingUnloadedDirectoryMarksPending();
    void contentRowsDriveTheSelection();
    void uncheckEmptiesSubtree();
    void leafWithVersionIsPartial();
    void checkedTopSelectsShownRows();
    void notMarkableItemState();
    void contentRowsOrder();
    void formatFileSize_data();
    void formatFileSize();
    void computerTexts_data();
    void computerTexts();
    void datedNames_data();
    void datedNames();
    void restoreList_data();
    void restoreList();
    void customModeMarksChosen();
    void targetChecks_data();
    void targetChecks();

private:
    DirectoryItem *item(const QString &text) const;
    QModelIndex index(const QString &text) const;

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<EntryContainer> tree;
    std::unique_ptr<DirectoryModel> dirModel;
    std::unique_ptr<ContentModel> contentModel;
    // Owned here and freed in cleanup(). Both models get the address of this map, not a copy, so
    // it has to stay in place while they exist. Key 0 is the original place, key 1 the chosen
    // folder.
    QMap<int, SelectionModeInterface *> modes;
};

void RestoreItemsTest::init()
{
    env.reset(new TestEnvironment);
    tree.reset(new EntryContainer);
    tree->root()->setName(QStringLiteral("test-pc"));
    const EntryParser parser;
    // One listed name may hold a whole path: "home/bob" becomes the directory home with bob inside
    // it, which is why the next lines step down twice to reach bob.
    parser.parseDirectories(QJsonDocument::fromJson(R"([{"name":"home/bob","subdirs":[
        {"name":"Docs"},{"name":"Music"}]}])").toVariant(), tree->root());
    Directory *home = tree->root()->subdirs.first();
    Directory *bob = home->subdirs.first();
    // Every directory the list building visits holds files already: nothing is fetched.
    parser.createFile(QStringLiteral("h.txt"), QLatin1String(kDate), 1, 1, home, false);
    parser.createFile(QStringLiteral("notes.txt"), QLatin1String(kDate), 10, 1, bob, false);
    Directory *docs = bob->subdirs.at(0);
    // The last argument tells that older versions exist. It is true for a.txt alone, so
    // contentRowsOrder expects a child row under a.txt and none under b.txt.
    parser.createFile(QStringLiteral("a.txt"), QLatin1String(kDate), 100, 4, docs, true);
    parser.createFile(QStringLiteral("b.txt"), QLatin1String(kDate), 200, 1, docs, false);
    parser.createFile(QStringLiteral("song.mp3"), QLatin1String(kDate), 300, 1, bob->subdirs.at(1), false);

    modes.insert(0, new SelectionModeOriginalPath);
    modes.insert(1, new SelectionModeCustomPath);
    dirModel.reset(new DirectoryModel);
    contentModel.reset(new ContentModel);
    // Rows sort by a key kept in the user role rather than by their text. Subdirectories leave
    // that key empty, which puts them ahead of the files.
    contentModel->setSortRole(Qt::UserRole);
    for (RestoreEntryModel *model : {static_cast<RestoreEntryModel *>(dirModel.get()),
                                     static_cast<RestoreEntryModel *>(contentModel.get())}) {
        model->setSelectionModes(&modes);
        model->setSelectionMode(0);
    }
    // The root goes in last, once the tree is filled and both models have their mode. The items
    // that item() looks up exist only from here on.
    dirModel->setRootEntry(tree->root());
}

// Teardown runs from user to used: the content model was shown items of the directory model, whose
// items stand for entries of the tree, and both models point at the modes. qDeleteAll frees the
// modes but leaves their pointers in the map, hence the clear().
void RestoreItemsTest::cleanup()
{
    contentModel.reset();
    dirModel.reset();
    qDeleteAll(modes);
    modes.clear();
    tree.reset();
    env.reset();
}

// Searches column 0 at every depth for the exact text and takes the first hit, which is enough
// because the directory names in the test tree are unique. The result is null when nothing matches
// or the row is not a DirectoryItem.
DirectoryItem *RestoreItemsTest::item(const QString &text) const
{
    const QList<QStandardItem *> found =
        dirModel->findItems(text, Qt::MatchExactly | Qt::MatchRecursive, 0);
    return found.isEmpty() ? nullptr : dynamic_cast<DirectoryItem *>(found.first());
}

// The text must name a directory in the tree, as the item is used without a null check.
QModelIndex RestoreItemsTest::index(const QString &text) const
{
    return item(text)->index();
}

void RestoreItemsTest::checkingUnloadedDirectoryMarksPending()
{
    // Goes through setData with the check state role, the way a view passes on a click, so that
    // the propagation to parents and children runs too.
    QVERIFY(dirModel->setData(index(QStringLiteral("Docs")), Qt::Checked, Qt::CheckStateRole));
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    QCOMPARE(storedCheckState(docs), int(Qt::Checked));
    // With no file rows known yet, "everything in here" can't be listed name by name. The pending
    // mark stands for it while selectedContent stays empty.
    QVERIFY(docs->selectAllPending);
    QVERIFY(docs->selectedContent.isEmpty());
    QVERIFY(docs->userChecked);
    // Unchecked parents whose files were never loaded become partial.
    for (const QString &up : {QStringLiteral("bob"), QStringLiteral("home"), QStringLiteral("test-pc")})
        QCOMPARE(storedCheckState(item(up)), int(Qt::PartiallyChecked));
    // A parent sorts its children into two sets. Docs is fully checked and so is in bob's
    // checkedChildren; bob is only partial and so is in home's partialChildren.
    QVERIFY(item(QStringLiteral("bob"))->checkedChildren.contains(docs));
    QVERIFY(item(QStringLiteral("home"))->partialChildren.contains(item(QStringLiteral("bob"))));

    // Shown now: every file row checked and recorded once, the mark cleared.
    contentModel->setDirectory(docs, QString(), QString(), false);
    QVERIFY(!docs->selectAllPending);
    QCOMPARE(docs->selectedContent.size(), 2);
    // The key is the file name with a version number, 0 being the file itself rather than one of
    // its older versions. The value is the date with the size, here 200 for b.txt.
    QCOMPARE(docs->selectedContent.value(qMakePair(QStringLiteral("b.txt"), 0)),
             qMakePair(QString::fromLatin1(kDate), qint64(200)));

    // Docs was the only reason for the partial state above it, so clearing it has to bring all
    // three ancestors back to unchecked, not just its direct parent.
    QVERIFY(dirModel->setData(index(QStringLiteral("Docs")), Qt::Unchecked, Qt::CheckStateRole));
    QVERIFY(docs->selectedContent.isEmpty());
    for (const QString &up : {QStringLiteral("bob"), QStringLiteral("home"), QStringLiteral("test-pc")})
        QCOMPARE(storedCheckState(item(up)), int(Qt::Unchecked));
}

void RestoreItemsTest::contentRowsDriveTheSelection()
{
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    QVERIFY(contentModel->setDirectory(docs, QString(), QString(), false));
    // Showing the directory marks it as loaded. Its files are in the tree already, so this needs
    // no server.
    QVERIFY(docs->filesLoaded);
    QSignalSpy changed(contentModel.get(), &RestoreEntryModel::selectionChanged);
    // Looks the row up anew on each use, so no index is kept across a change of the model.
    auto row = [&](const QString &name) {
        return contentModel->findItems(name, Qt::MatchExactly, 0).first()->index();
    };
    QVERIFY(contentModel->setData(row(QStringLiteral("a.txt")), Qt::Checked, Qt::CheckStateRole));
    // One click gives one signal, although the change also passes through Docs and its parents.
    QCOMPARE(changed.count(), 1);
    QCOMPARE(storedCheckState(docs), int(Qt::PartiallyChecked));
    QCOMPARE(storedCheckState(item(QStringLiteral("bob"))), int(Qt::PartiallyChecked));
    QVERIFY(contentModel->setData(row(QStringLiteral("b.txt")), Qt::Checked, Qt::CheckStateRole));
    // Docs has two files. With a.txt alone it was partial; b.txt makes it two of two, so it turns
    // checked and bob files it under checkedChildren.
    QCOMPARE(storedCheckState(docs), int(Qt::Checked));
    QVERIFY(item(QStringLiteral("bob"))->checkedChildren.contains(docs));
    QVERIFY(contentModel->setData(row(QStringLiteral("a.txt")), Qt::Unchecked, Qt::CheckStateRole));
    QCOMPARE(storedCheckState(docs), int(Qt::PartiallyChecked));
    // Going back to one of two has to move Docs to the other set as well. The parent's sets must
    // follow each change of state, or bob's own state would be worked out from old data.
    QVERIFY(item(QStringLiteral("bob"))->partialChildren.contains(docs));
    QCOMPARE(docs->selectedContent.size(), 1);
    QVERIFY(docs->selectedContent.contains(qMakePair(QStringLiteral("b.txt"), 0)));
}

void RestoreItemsTest::uncheckEmptiesSubtree()
{
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    // Set by hand to stand for an earlier visit: the selection is stored directly on the item,
    // without showing Docs in the content model.
    docs->filesLoaded = true;
    docs->addSelection(QStringLiteral("a.txt"), 0, 100, QLatin1String(kDate));
    QVERIFY(dirModel->setData(index(QStringLiteral("bob")), Qt::Checked, Qt::CheckStateRole));
    // Checking bob reaches down to Music, which was never shown or touched by itself.
    QCOMPARE(storedCheckState(item(QStringLiteral("Music"))), int(Qt::Checked));
    QVERIFY(dirModel->setData(index(QStringLiteral("bob")), Qt::Unchecked, Qt::CheckStateRole));
    // Unchecking bob also drops the file picked in Docs before bob was checked. The earlier
    // selection does not come back.
    QVERIFY(docs->selectedContent.isEmpty());
    QCOMPARE(storedCheckState(docs), int(Qt::Unchecked));
    QVERIFY(item(QStringLiteral("bob"))->checkedChildren.isEmpty());
    QCOMPARE(storedCheckState(item(QStringLiteral("test-pc"))), int(Qt::Unchecked));
}

void RestoreItemsTest::leafWithVersionIsPartial()
{
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    docs->filesLoaded = true;
    docs->addSelection(QStringLiteral("a.txt"), 0, 100, QLatin1String(kDate));
    // An older version is an entry of its own beside version 0 of the same file, so Docs now has
    // two entries and also two files. It must still be partial, since b.txt is not chosen: the
    // state can't come from comparing the two counts.
    docs->addSelection(QStringLiteral("a.txt"), 3, 90, QLatin1String(kDate));
    QCOMPARE(docs->selectedContent.size(), 2);
    QCOMPARE(storedCheckState(docs), int(Qt::PartiallyChecked));
    docs->addSelection(QStringLiteral("b.txt"), 0, 200, QLatin1String(kDate));
    // Now version 0 of both files is chosen, and Docs is checked although it holds three entries
    // for two files. The extra version neither helps nor hinders.
    QCOMPARE(storedCheckState(docs), int(Qt::Checked));
}

void RestoreItemsTest::checkedTopSelectsShownRows()
{
    DirectoryItem *bob = item(QStringLiteral("bob"));
    QVERIFY(contentModel->setDirectory(bob, QString(), QString(), false));
    // bob is already on show when its box in the directory tree is checked, so the visible rows
    // have to follow at once and be recorded, unlike the pending mark used for a directory not yet
    // shown.
    QVERIFY(dirModel->setData(index(QStringLiteral("bob")), Qt::Checked, Qt::CheckStateRole));
    const QStandardItem *notes = contentModel->findItems(QStringLiteral("notes.txt")).first();
    QCOMPARE(storedCheckState(notes), int(Qt::Checked));
    QVERIFY(bob->selectedContent.contains(qMakePair(QStringLiteral("notes.txt"), 0)));
    QCOMPARE(storedCheckState(bob), int(Qt::Checked));
}

void RestoreItemsTest::notMarkableItemState()
{
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    QVERIFY(!docs->isMarkable()); // no such place here
    QCOMPARE(docs->state(), StateMissing);
    docs->setState(StateNormal);
    // On an item that isn't markable, StateNormal reads back as StateMissing, while StateChosen is
    // kept. Being chosen thus wins over the place not existing here.
    QCOMPARE(docs->state(), StateMissing);
    docs->setState(StateChosen);
    QCOMPARE(docs->state(), StateChosen);
    QVERIFY(item(QStringLiteral("test-pc"))->isMarkable());

    // A place that exists is markable and keeps state 2.
    const QString home = env->makeDir(QStringLiteral("h"));
    // The directory model still has items for the old entries at this point, so none may be looked
    // up until setRootEntry has rebuilt them from the new tree.
    tree.reset(new EntryContainer);
    EntryParser().createPath(toServerPath(home), tree->root(), false);
    dirModel->setRootEntry(tree->root());
    QVERIFY(item(QFileInfo(home).fileName())->isMarkable());
    QCOMPARE(item(QFileInfo(home).fileName())->state(), StateNormal);
}

void RestoreItemsTest::contentRowsOrder()
{
    QVERIFY(contentModel->setDirectory(item(QStringLiteral("bob")), QString(), QString(), false));
    QStringList texts;
    for (int row = 0; row < contentModel->rowCount(); ++row)
        texts << contentModel->item(row, 0)->text();
    // The row leading up comes first, then the subdirectories, then the files.
    QCOMPARE(texts, QStringList({"..", "Docs", "Music", "notes.txt"}));
    // Subdirectories sort before the files with the empty key, as at the top.
    QCOMPARE(contentModel->item(1, 0)->data(Qt::UserRole).toString(), QString());
    QCOMPARE(contentModel->item(3, 1)->text(), QStringLiteral("10 bytes"));

    // A file with older versions shows one expandable child row before they are loaded.
    contentModel->clear();
    QVERIFY(contentModel->setDirectory(item(QStringLiteral("Docs")), QString(), QString(), false));
    const QStandardItem *a = contentModel->findItems(QStringLiteral("a.txt")).first();
    // The single child is what lets a view offer to expand a.txt; the versions themselves have not
    // been fetched.
    QCOMPARE(a->rowCount(), 1);
    QCOMPARE(contentModel->findItems(QStringLiteral("b.txt")).first()->rowCount(), 0);

    // The top item has no ".." row; its subdirectory sorts first with the empty key.
    contentModel->clear();
    QVERIFY(contentModel->setDirectory(item(QStringLiteral("test-pc")), QString(), QString(), false));
    QCOMPARE(contentModel->rowCount(), 1);
    QCOMPARE(contentModel->item(0, 0)->text(), QStringLiteral("home"));
    QCOMPARE(contentModel->item(0, 0)->data(Qt::UserRole).toString(), QString());
    // Showing the top does not mark it as loaded, whereas showing Docs does in
    // contentRowsDriveTheSelection.
    QVERIFY(!item(QStringLiteral("test-pc"))->filesLoaded);
}

// Units change at powers of 1024, and larger units show more decimals: none for KB, one for MB,
// two for GB, three for TB. KB is cut off rather than rounded: 2047 / 1024 is nearly 2 but gives
// "1 KB". A negative size falls through to plain bytes.
void RestoreItemsTest::formatFileSize_data()
{
    QTest::addColumn<qint64>("size");
    QTest::addColumn<QString>("text");
    QTest::newRow("512") << qint64(512) << "512 bytes";
    QTest::newRow("1023") << qint64(1023) << "1023 bytes";
    QTest::newRow("1024") << qint64(1024) << "1 KB";
    QTest::newRow("2047") << qint64(2047) << "1 KB";
    QTest::newRow("1 MiB") << qint64(1048576) << "1.0 MB";
    QTest::newRow("1 GiB") << qint64(1073741824) << "1.00 GB";
    // The cast makes the product 64-bit; 5 * 1073741824 is 5368709120, too large for a 32-bit int.
    QTest::newRow("5 GiB") << qint64(5) * 1073741824 << "5.00 GB";
    QTest::newRow("1 TiB") << qint64(1099511627776) << "1.000 TB";
    QTest::newRow("-1") << qint64(-1) << "-1 bytes";
}

void RestoreItemsTest::formatFileSize()
{
    QFETCH(qint64, size);
    QFETCH(QString, text);
    QCOMPARE(ContentModel::formatFileSize(size), text);
}

void RestoreItemsTest::computerTexts_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("used");
    QTest::addColumn<QString>("text");
    // The unit is chosen from the raw byte count, before rounding. One byte below 1 GiB is still
    // counted in MB, and 1023.999999 then rounds to 1024.0.
    QTest::newRow("below 1 GiB") << "pc" << "1073741823" << "pc/linux/1024.0MB";
    QTest::newRow("1 GiB") << "pc" << "1073741824" << "pc/linux/1.0GB";
    QTest::newRow("6 GiB") << "pc" << "6442450944" << "pc/linux/6.0GB";
    QTest::newRow("1.5 GiB") << "Office-PC" << "1610612736" << "Office-PC/linux/1.5GB";
    // Used space arrives as text. What can't be read as a number counts as 0, as does an empty
    // text.
    QTest::newRow("not a number") << "pc" << "lots" << "pc/linux/0.0MB";
    QTest::newRow("empty") << "pc" << "" << "pc/linux/0.0MB";
    QTest::newRow("name with slash") << "a/b" << "0" << "a/b/linux/0.0MB";
}

void RestoreItemsTest::computerTexts()
{
    QFETCH(QString, name);
    QFETCH(QString, used);
    QFETCH(QString, text);
    ComputerInfo info;
    info.name = name;
    info.platform = QStringLiteral("linux");
    info.usedSpace = used;
    QCOMPARE(ComputerList::itemText(info), text);
    // Both name and platform have to match. The test expects to run on linux: the same name with
    // "windows" is refused below.
    QVERIFY(ComputerList::isThisComputer(info, name));
    QVERIFY(!ComputerList::isThisComputer(info, name.toUpper() + QLatin1Char('x')));
    info.platform = QStringLiteral("windows");
    QVERIFY(!ComputerList::isThisComputer(info, name));
}

void RestoreItemsTest::datedNames_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("dated");
    // The stamp goes in front of the last dot, so "a.tar.gz" keeps only "gz" behind it and
    // ".profile" has nothing before it. The dot is written even when the name has no suffix.
    QTest::newRow("suffix") << "/d/a.txt" << "/d/a(12-05-2013 14.03.22).txt";
    QTest::newRow("no suffix") << "/d/README" << "/d/README(12-05-2013 14.03.22).";
    QTest::newRow("several dots") << "/d/a.tar.gz" << "/d/a.tar(12-05-2013 14.03.22).gz";
    QTest::newRow("leading dot") << "/d/.profile" << "/d/(12-05-2013 14.03.22).profile";
}

void RestoreItemsTest::datedNames()
{
    QFETCH(QString, path);
    QFETCH(QString, dated);
    QCOMPARE(datedVersionPath(path, QLatin1String(kDate)), dated);
    // A date that can't be read leaves the brackets empty; a path still results.
    QCOMPARE(datedVersionPath(QStringLiteral("/d/a.txt"), QStringLiteral("garbage")),
             QStringLiteral("/d/a().txt"));
}

using Expected = QList<QStringList>; // key, type, server path, version

void RestoreItemsTest::restoreList_data()
{
    QTest::addColumn<QString>("selection");
    QTest::addColumn<bool>("custom");
    QTest::addColumn<QString>("rootText");
    QTest::addColumn<Expected>("records");
    // Records are listed in order of target path by character code, so "a(" comes before "a.txt"
    // and "Docs" before "notes.txt". Type 0 is a directory, type 1 a file.
    QTest::newRow("bob whole, chosen folder") << "bob" << true << "bob" << Expected {
        {"/dest/bob", "0", "home/bob", "0"},
        {"/dest/bob/Docs", "0", "home/bob/Docs", "0"},
        {"/dest/bob/Docs/a.txt", "1", "home/bob/Docs/a.txt", "0"},
        {"/dest/bob/Docs/b.txt", "1", "home/bob/Docs/b.txt", "0"},
        {"/dest/bob/Music", "0", "home/bob/Music", "0"},
        {"/dest/bob/Music/song.mp3", "1", "home/bob/Music/song.mp3", "0"},
        {"/dest/bob/notes.txt", "1", "home/bob/notes.txt", "0"}};
    // Here the files were picked, not the box of Docs, so they land straight in /dest. Checking
    // bob itself, as in the row above, keeps the folder name: /dest/bob.
    QTest::newRow("two files, chosen folder") << "files" << true << "Docs" << Expected {
        {"/dest", "0", "home/bob/Docs", "0"},
        {"/dest/a.txt", "1", "home/bob/Docs/a.txt", "0"},
        {"/dest/b.txt", "1", "home/bob/Docs/b.txt", "0"}};
    QTest::newRow("files and an old version") << "version" << true << "Docs" << Expected {
        {"/dest", "0", "home/bob/Docs", "0"},
        {"/dest/a(12-05-2013 14.03.22).txt", "1", "home/bob/Docs/a.txt", "3"},
        {"/dest/a.txt", "1", "home/bob/Docs/a.txt", "0"},
        {"/dest/b.txt", "1", "home/bob/Docs/b.txt", "0"}};
    // At the original place the list starts from the top and names each directory on the way down,
    // even though only files in Docs were chosen. Server paths carry a leading slash here, unlike
    // in the other mode.
    QTest::newRow("one file, original place") << "a" << false << "test-pc" << Expected {
        {"/home", "0", "/home", "0"},
        {"/home/bob", "0", "/home/bob", "0"},
        {"/home/bob/Docs", "0", "/home/bob/Docs", "0"},
        {"/home/bob/Docs/a(12-05-2013 14.03.22).txt", "1", "/home/bob/Docs/a.txt", "3"},
        {"/home/bob/Docs/a.txt", "1", "/home/bob/Docs/a.txt", "0"}};
}

void RestoreItemsTest::restoreList()
{
    QFETCH(QString, selection);
    QFETCH(bool, custom);
    QFETCH(QString, rootText);
    QFETCH(Expected, records);
    DirectoryItem *docs = item(QStringLiteral("Docs"));
    if (selection == QLatin1String("bob")) {
        QVERIFY(dirModel->setData(index(QStringLiteral("bob")), Qt::Checked, Qt::CheckStateRole));
    } else {
        docs->filesLoaded = true;
        docs->addSelection(QStringLiteral("a.txt"), 0, 100, QLatin1String(kDate));
        if (selection != QLatin1String("a"))
            docs->addSelection(QStringLiteral("b.txt"), 0, 200, QLatin1String(kDate));
        // The shift binds tighter than the bar, so the size is 2^32 + 5 = 4294967301. Kept in 32
        // bits it would shrink to 5.
        if (selection == QLatin1String("version") || selection == QLatin1String("a"))
            docs->addSelection(QStringLiteral("a.txt"), 3, qint64(1) << 32 | 5, QLatin1String(kDate));
    }
    // The mode is used directly from the map. The models stay in mode 0, so only the collecting is
    // tested here.
    SelectionModeInterface *mode = modes.value(custom ? 1 : 0);
    DirectoryItem *top = dirModel->root();
    DirectoryItem *root = custom ? mode->findSelectionRoot(top) : top;
    QVERIFY(root);
    QCOMPARE(root->text(), rootText);
    QString base;
    // The base is the server path of the root's parent: "home" for bob, "home/bob" for Docs. It
    // stays empty when the root has no parent item.
    if (custom && root->parent())
        base = toServerPath(EntryContainer::path(static_cast<DirectoryItem *>(root->parent())->entry()));
    // Collecting gets a content model of its own, so the one a user would be looking at is left
    // alone.
    ContentModel scratch;
    const RestoreList list = mode->collectRestoreItems(root, base, custom ? QStringLiteral("/dest") : QString(),
                                                       &scratch, !custom);
    mode->reset();
    Expected got;
    for (auto it = list.cbegin(); it != list.cend(); ++it) {
        QCOMPARE(it.key(), it.value().targetPath);
        got.append({it.key(), QString::number(it.value().type), it.value().serverPath,
                    QString::number(it.value().version)});
        if (it.value().version == 3)
            QCOMPARE(it.value().size, qint64(1) << 32 | 5); // 64-bit sizes are kept whole
    }
    QCOMPARE(got, records);
    // After reset() no mark of the finished collection may remain on Docs, or it would influence
    // the next one.
    QVERIFY(!docs->contentRoot);
}

void RestoreItemsTest::customModeMarksChosen()
{
    dirModel->setSelectionMode(1);
    contentModel->setSelectionMode(1);
    QVERIFY(dirModel->setData(index(QStringLiteral("bob")), Qt::Checked, Qt::CheckStateRole));
    // In this mode checking bob marks what lies below it as chosen, while bob and the top keep
    // their ordinary state.
    QCOMPARE(item(QStringLiteral("Docs"))->state(), StateChosen);
    QCOMPARE(item(QStringLiteral("Music"))->state(), StateChosen);
    QCOMPARE(item(QStringLiteral("bob"))->state(), StateMissing); // normal, shown red: not here
    QCOMPARE(item(QStringLiteral("test-pc"))->state(), StateNormal);
    dirModel->setSelectionMode(0);
    // Back in mode 0 the chosen mark is gone and Docs shows again that there is no such place on
    // this computer.
    QCOMPARE(item(QStringLiteral("Docs"))->state(), StateMissing);
}

// A shared prefix is not enough: /dest2/a begins with /dest but lies beside it. Any "." or ".."
// part refuses the path, even /dest/./a, which would resolve to a place inside. Backslashes and
// relative paths are refused too, while a trailing slash on the base makes no difference.
void RestoreItemsTest::targetChecks_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("base");
    QTest::addColumn<bool>("inside");
    QTest::newRow("below") << "/dest/a/b.txt" << "/dest" << true;
    QTest::newRow("itself") << "/dest" << "/dest/" << true;
    QTest::newRow("dot dot") << "/dest/../etc/passwd" << "/dest" << false;
    QTest::newRow("hidden dot dot") << "/dest/a/../../x" << "/dest" << false;
    QTest::newRow("sibling prefix") << "/dest2/a" << "/dest" << false;
    QTest::newRow("dot") << "/dest/./a" << "/dest" << false;
    QTest::newRow("backslash") << "/dest/a\\..\\b" << "/dest" << false;
    QTest::newRow("relative") << "dest/a" << "/dest" << false;
    QTest::newRow("root base") << "/home/ann/a" << "/" << true;
}

void RestoreItemsTest::targetChecks()
{
    QFETCH(QString, target);
    QFETCH(QString, base);
    QFETCH(bool, inside);
    QCOMPARE(LocalPathMapper::staysInside(target, base), inside);
    // A missing leading slash is added and an existing one is kept, so both forms of a server path
    // lead to the same local path.
    QCOMPARE(LocalPathMapper::localPath(QStringLiteral("/home/a")), QStringLiteral("/home/a"));
    QCOMPARE(LocalPathMapper::localPath(QStringLiteral("home/a")), QStringLiteral("/home/a"));
}

TORVALINE_TEST_MAIN(RestoreItemsTest)
#include "tst_restoreitems.moc"
