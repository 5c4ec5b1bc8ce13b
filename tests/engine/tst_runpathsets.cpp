// The compact path collections of a run: the scan's found list gives back every path in order,
// and the run's counted set tells paths apart.

#include "FoundPaths.h"
#include "RunPaths.h"

#include <QTest>

// Round-trips lists of paths through FoundPaths and checks that RunPaths reports a path as new
// only on its first insert. The first test is driven by rows: a list is appended in order and read
// back with forEach, so count, order and characters must all survive. The second takes one set
// through inserting, looking up and clearing, each step relying on what the earlier ones left in
// it.
class TestRunPathSets : public QObject
{
    Q_OBJECT

private slots:
    void foundPathsInOrder_data()
    {
        QTest::addColumn<QStringList>("paths");
        QTest::newRow("none") << QStringList();
        QTest::newRow("one folder")
            << QStringList({"/home/u/docs/a.txt", "/home/u/docs/b.txt", "/home/u/docs/b.txt.bak"});
        QTest::newRow("shorter after longer, shared prefixes")
            << QStringList({"/home/u/docs/deep/er/file", "/home/u/d", "/home/u/docs", "/x", ""});
        // U+1F600 and U+1F601 share their first UTF-16 unit and differ in the second, so the
        // common prefix of these paths ends inside a character.
        QTest::newRow("repeated and non-BMP")
            << QStringList({"/m/\U0001F600/a", "/m/\U0001F600/a", "/m/\U0001F601/a", "/m/é"});
        QTest::newRow("longer than 65535")
            << QStringList({QString(70000, QLatin1Char('a')), QString(70001, QLatin1Char('a')),
                            QString(70000, QLatin1Char('a')) + QLatin1Char('b')});
    }

    void foundPathsInOrder()
    {
        QFETCH(QStringList, paths);
        FoundPaths found;
        for (const QString &path : paths)
            found.append(path);
        QCOMPARE(found.isEmpty(), paths.isEmpty());
        QStringList back;
        found.forEach([&](const QString &path) { back << path; });
        QCOMPARE(back, paths);
    }

    void runPathsCountOnce()
    {
        RunPaths set;
        QVERIFY(set.insert(QStringLiteral("/a/b")));
        QVERIFY(!set.insert(QStringLiteral("/a/b")));
        QVERIFY(set.insert(QStringLiteral("/a/B")));
        QVERIFY(set.insert(QStringLiteral("/a/b ")));
        QVERIFY(set.contains(QStringLiteral("/a/B")));
        QVERIFY(!set.contains(QStringLiteral("/a")));
        // The folder repeats every 20 files but the file number does not, so every insert must
        // report a new path.
        for (int i = 0; i < 20000; ++i)
            QVERIFY(set.insert(QStringLiteral("/tree/d%1/file%2.bin").arg(i % 20).arg(i)));
        set.clear();
        QVERIFY(!set.contains(QStringLiteral("/a/b")));
        QVERIFY(set.insert(QStringLiteral("/a/b")));
    }
};

QTEST_GUILESS_MAIN(TestRunPathSets)

#include "tst_runpathsets.moc"
