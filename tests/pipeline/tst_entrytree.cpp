// Tests of the server entry tree: path chains, lookups, file list parsing and date texts.
// Main thread only.

#include "Directory.h"
#include "EntryContainer.h"
#include "EntryParser.h"
#include "File.h"
#include "TestEnvironment.h"
#include "Version.h"

#include <QCoreApplication>
#include <QJsonDocument>
#include <QtTest>

#include <memory>

namespace {

// Turns JSON text into the variant form the parser takes: an array becomes a list, an object a
// map. Text that doesn't parse gives an invalid QVariant rather than an error.
QVariant json(const char *text)
{
    return QJsonDocument::fromJson(text).toVariant();
}

} // namespace

class TestEntryTree : public QObject
{
    Q_OBJECT

private slots:
    // Every test starts with its own environment, so messages logged by one test can't satisfy a
    // check in the next. cleanup() has already emptied the pointer, so two environments never
    // exist at once.
    void init() { env.reset(new TestEnvironment); }
    void cleanup() { env.reset(); }

    void emptyContainer();
    void createPathBuildsChain();
    void createPathNeverReuses();
    void findFile_data();
    void findFile();
    void parseFilesReadsKeys();
    void placeholderVersion_data();
    void placeholderVersion();
    void parseDirectoriesNests();
    void addEntryRefusesVersions();
    void latestVersion();
    void formatTimestampUsesLocalTime();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestEntryTree::emptyContainer()
{
    EntryContainer tree;
    QCOMPARE(tree.root()->name(), QStringLiteral("Stored Data"));
    // The root is its own root but has no parent, so code that walks upwards can stop at the null
    // parent. The cast gives QCOMPARE two operands of the same type.
    QCOMPARE(tree.root()->root(), static_cast<Entry *>(tree.root()));
    QVERIFY(tree.root()->parent() == nullptr);
    QVERIFY(tree.root()->children.isEmpty());
    // The root's path is a bare slash and leaves out its name, "Stored Data". A null entry gives
    // an empty string, so the two cases can be told apart.
    QCOMPARE(EntryContainer::path(tree.root()), QStringLiteral("/"));
    QCOMPARE(EntryContainer::path(nullptr), QString());
    QVERIFY(tree.findFile(QStringLiteral("a")) == nullptr);
    QVERIFY(tree.findFile(QString()) == nullptr);
}

void TestEntryTree::createPathBuildsChain()
{
    EntryContainer tree;
    const EntryParser parser;
    // One directory is made for each part and the last one is returned. The excluded flag goes to
    // that last directory alone, as the checks on a and b show.
    Directory *c = parser.createPath(QStringLiteral("a/b/c"), tree.root(), true);
    QCOMPARE(c->name(), QStringLiteral("c"));
    QCOMPARE(EntryContainer::path(c), QStringLiteral("/a/b/c"));
    QVERIFY(c->isExcluded());
    Directory *b = static_cast<Directory *>(c->parent());
    Directory *a = static_cast<Directory *>(b->parent());
    QVERIFY(!a->isExcluded());
    QVERIFY(!b->isExcluded());
    QCOMPARE(a->parent(), static_cast<Entry *>(tree.root()));
    for (Entry *entry : {static_cast<Entry *>(a), static_cast<Entry *>(b), static_cast<Entry *>(c)})
        QCOMPARE(entry->root(), static_cast<Entry *>(tree.root()));
    // Only the first part hangs directly under the root.
    QCOMPARE(tree.root()->subdirs.size(), 1);

    // A Linux absolute path starts with an empty part.
    Directory *docs = parser.createPath(QStringLiteral("/home/ann"), tree.root(), false);
    // The parts are "", "home" and "ann". The empty first part supplies the leading slash, so the
    // path doesn't become "//home/ann", while "a/b/c" above gains a slash it didn't have.
    QCOMPARE(EntryContainer::path(docs), QStringLiteral("/home/ann"));

    // Without a parent the directory stays unattached.
    std::unique_ptr<Directory> loose(parser.createPath(QStringLiteral("x"), nullptr, false));
    // With no parent, no tree holds the directory, so the unique_ptr deletes it.
    QVERIFY(loose->parent() == nullptr);
    QVERIFY(loose->root() == nullptr);
}

void TestEntryTree::createPathNeverReuses()
{
    EntryContainer tree;
    const EntryParser parser;
    parser.createPath(QStringLiteral("C:/Users/Ann"), tree.root(), false);
    // The second call shares "C:" and "Users" with the first, but still builds a whole new chain.
    // A lookup must therefore cope with several directories of the same name on one level.
    parser.createPath(QStringLiteral("C:/Users/Bob"), tree.root(), false);
    QCOMPARE(tree.root()->subdirs.size(), 2);
    QCOMPARE(tree.root()->subdirs[0]->name(), QStringLiteral("C:"));
    QCOMPARE(tree.root()->subdirs[1]->name(), QStringLiteral("C:"));
    // An empty path isn't refused: it adds one directory with an empty name. Together with the two
    // "C:" chains this makes three children.
    Directory *empty = parser.createPath(QString(), tree.root(), false);
    QCOMPARE(empty->name(), QString());
    QCOMPARE(tree.root()->children.size(), 3);
}

void TestEntryTree::findFile_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("found");
    QTest::newRow("file") << QStringLiteral("C:/Users/Ann/report.txt") << true;
    QTest::newRow("directory") << QStringLiteral("C:/Users/Ann") << false;
    // path() returns "/C:/Users/Ann/report.txt" for this file, yet findFile() doesn't accept that
    // form. A leading slash means an empty first part, which matches only when the tree was built
    // from such a path, as with "/home/ann".
    QTest::newRow("leading slash") << QStringLiteral("/C:/Users/Ann/report.txt") << false;
    QTest::newRow("case differs") << QStringLiteral("C:/Users/ann/report.txt") << false;
    // The lookup ends at the first file it reaches, so the remaining "x" is ignored.
    QTest::newRow("parts after the file") << QStringLiteral("C:/Users/Ann/report.txt/x") << true;
    QTest::newRow("missing") << QStringLiteral("C:/Users/Ann/other.txt") << false;
}

void TestEntryTree::findFile()
{
    QFETCH(QString, path);
    QFETCH(bool, found);
    EntryContainer tree;
    const EntryParser parser;
    Directory *ann = parser.createPath(QStringLiteral("C:/Users/Ann"), tree.root(), false);
    parser.parseFiles(json(R"([{"name":"report.txt","size":12,"version":1,"date":0}])"), ann);
    File *file = tree.findFile(path);
    // Compare before using the pointer: a failed QCOMPARE leaves the test, so the block below
    // never dereferences null.
    QCOMPARE(file != nullptr, found);
    if (found) {
        QCOMPARE(file->name(), QStringLiteral("report.txt"));
        QCOMPARE(EntryContainer::path(file), QStringLiteral("/C:/Users/Ann/report.txt"));
    }
}

void TestEntryTree::parseFilesReadsKeys()
{
    EntryContainer tree;
    const EntryParser parser;
    Directory *dir = parser.createPath(QStringLiteral("/home/ann"), tree.root(), false);
    // The list mixes a size too large for 32 bits, a size given as text, a bare number and an
    // object without a name. Only the bare number is dropped, which leaves three files from four
    // elements.
    parser.parseFiles(json(R"([{"name":"big.bin","size":5000000000,"version":4,"date":86400},
                               {"name":"s.txt","size":"17"},
                               7,
                               {"size":3}])"),
                      dir);
    // An entry that is no object is no file.
    QCOMPARE(dir->files.size(), 3);
    // children holds the files as well as the subdirectories, so both lists grow together.
    QCOMPARE(dir->children.size(), 3);
    File *big = dir->files[0];
    QCOMPARE(big->type(), 1);
    QCOMPARE(big->size, Q_INT64_C(5000000000));
    // The date is kept as finished text, not as a number. 86400 seconds is exactly one day, so in
    // UTC it reads 00:00:00 on 02.01.1970.
    QCOMPARE(big->date, formatTimestamp(86400));
    QCOMPARE(big->root(), static_cast<Entry *>(tree.root()));
    QCOMPARE(dir->files[1]->size, Q_INT64_C(17));
    // A missing name gives a file with an empty name, not a skipped entry.
    QCOMPARE(dir->files[2]->name(), QString());
    QCOMPARE(dir->files[2]->size, Q_INT64_C(3));
    // The path starts with a slash here because the directory was created from "/home/ann" and so
    // has an empty first part.
    QCOMPARE(tree.findFile(QStringLiteral("/home/ann/big.bin")), big);

    // A reply that is no list adds nothing.
    parser.parseFiles(json(R"({"name":"x"})"), dir);
    QCOMPARE(dir->files.size(), 3);
}

void TestEntryTree::placeholderVersion_data()
{
    QTest::addColumn<QString>("element");
    QTest::addColumn<bool>("placeholder");
    // A placeholder needs both a set has_history, given as 1 or true, and a version above 1. A
    // missing version counts like version 1: there is nothing older to show.
    QTest::newRow("history, version 3") << QStringLiteral(R"({"name":"a","has_history":1,"version":3})") << true;
    QTest::newRow("history true, version 2") << QStringLiteral(R"({"name":"a","has_history":true,"version":2})") << true;
    QTest::newRow("history, version 1") << QStringLiteral(R"({"name":"a","has_history":1,"version":1})") << false;
    QTest::newRow("history, no version") << QStringLiteral(R"({"name":"a","has_history":1})") << false;
    QTest::newRow("no history") << QStringLiteral(R"({"name":"a","version":3})") << false;
}

void TestEntryTree::placeholderVersion()
{
    QFETCH(QString, element);
    QFETCH(bool, placeholder);
    EntryContainer tree;
    const EntryParser parser;
    // parseFiles() takes a list, so the single element is wrapped in brackets.
    parser.parseFiles(json(QByteArray("[" + element.toUtf8() + "]")), tree.root());
    // value(0) gives null when the list is empty, where an index would be out of range.
    File *file = tree.root()->files.value(0);
    QVERIFY(file);
    QCOMPARE(file->versions.size(), placeholder ? 1 : 0);
    if (placeholder) {
        // versions is keyed by version number, so this asks for key 0, not for the first item. The
        // placeholder sits under 0, below the real versions, which start at 1 in these tests.
        Version *version = file->versions.value(0);
        QVERIFY(version);
        QCOMPARE(version->version, 0);
        QCOMPARE(version->size, Q_INT64_C(0));
        QCOMPARE(version->file, file);
        QCOMPARE(version->type(), 2);
        QVERIFY(!version->date.isEmpty());
    }
    // Having a placeholder doesn't count as having the history, so the flag stays false in every
    // row.
    QVERIFY(!file->versionsLoaded);
}

void TestEntryTree::parseDirectoriesNests()
{
    EntryContainer tree;
    const EntryParser parser;
    // Elements that are no objects (3, "x" and null) are skipped on both levels, leaving one
    // directory under the root and one under "D:".
    parser.parseDirectories(
        json(R"([{"name":"D:","subdirs":[{"name":"Photos","excluded":1}, 3, "x"]}, null])"), tree.root());
    QCOMPARE(tree.root()->subdirs.size(), 1);
    Directory *d = tree.root()->subdirs[0];
    QCOMPARE(d->name(), QStringLiteral("D:"));
    QVERIFY(!d->isExcluded());
    QCOMPARE(d->subdirs.size(), 1);
    Directory *photos = d->subdirs[0];
    QVERIFY(photos->isExcluded());
    QCOMPARE(EntryContainer::path(photos), QStringLiteral("/D:/Photos"));
}

void TestEntryTree::addEntryRefusesVersions()
{
    EntryContainer tree;
    const EntryParser parser;
    File *file = parser.createFile(QStringLiteral("f"), QString(), 1, 1, tree.root(), false);
    // The version lives on the stack and belongs to this test. The root must not keep a pointer to
    // it, which is why the refusal is checked through both the child count and the null parent.
    Version version(1, QString(), 1, file);
    tree.root()->addEntry(&version);
    QVERIFY(env->logged(QStringLiteral("No such Entry Type: "), QtWarningMsg));
    // The one child is the file that createFile() attached.
    QCOMPARE(tree.root()->children.size(), 1);
    QVERIFY(version.parent() == nullptr);
    // The version was given no name of its own; it takes the name of its file.
    QCOMPARE(version.name(), QStringLiteral("f"));
}

void TestEntryTree::latestVersion()
{
    File file(QStringLiteral("f"), QString(), 0);
    QCOMPARE(file.latestVersion(), 0);
    // With no versions the size is -1, which can't be mistaken for a real version of 0 bytes.
    QCOMPARE(file.latestVersionSize(), Q_INT64_C(-1));
    file.versions.insert(1, new Version(1, QString(), 10, &file));
    // Version 3 goes in before 2, so the checks below prove that the highest number counts as the
    // latest, not the last one inserted.
    file.versions.insert(3, new Version(3, QString(), 30, &file));
    file.versions.insert(2, new Version(2, QString(), 20, &file));
    QCOMPARE(file.versions.keys(), (QList<int>{1, 2, 3}));
    QCOMPARE(file.latestVersion(), 3);
    QCOMPARE(file.latestVersionSize(), Q_INT64_C(30));
    QCOMPARE(file.latestVersionEntry().first, 3);
    QCOMPARE(file.latestVersionEntry().second->size, Q_INT64_C(30));
}

void TestEntryTree::formatTimestampUsesLocalTime()
{
    // The test process runs in UTC.
    QCOMPARE(formatTimestamp(0), QStringLiteral("00:00:00 01.01.1970"));
    // 90061 seconds are one day, one hour, one minute and one second.
    QCOMPARE(formatTimestamp(86400 + 3600 + 61), QStringLiteral("01:01:01 02.01.1970"));
}

TORVALINE_TEST_GUILESS_MAIN(TestEntryTree)
#include "tst_entrytree.moc"
