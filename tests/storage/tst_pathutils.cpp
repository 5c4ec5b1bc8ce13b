// Tests of the storage layer's path helpers in a private HOME. Runs on the main thread.

#include "PathUtils.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTest>

#include <memory>

// Runs the storage path helpers against a TestEnvironment that init() rebuilds before each test,
// so folders made by one test do not carry over to the next. Qt Test runs a slot once per row of
// the matching _data slot, with init() before each row as well. The file system tests create
// folders through env and compare the helpers' answers with paths that env reports.
class TestPathUtils : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> env;

private slots:
    void init()
    {
        // Assignment alone would build the new environment while the old one still exists and
        // destroy the old one last. The reset keeps their lifetimes apart.
        env.reset();
        env = std::make_unique<TestEnvironment>();
    }

    void toServerPath_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("drive path") << "/C:/data/a.txt" << "C:/data/a.txt";
        QTest::newRow("only one slash goes") << "//x" << "/x";
        QTest::newRow("no leading slash") << "C:/data" << "C:/data";
        // A Unix path loses its root slash too, so the result is relative.
        QTest::newRow("unix path") << "/home/u/Docs/a b.txt" << "home/u/Docs/a b.txt";
        QTest::newRow("empty") << "" << "";
    }

    void toServerPath()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        // The :: is needed because the plain name would find this slot instead of the helper.
        QCOMPARE(::toServerPath(path), expected);
    }

    void dataDirectoryIsCreatedOnce()
    {
        const QString expected = env->dataDirectory();
        // Asking env for the path must not create the folder, or the check after the call would
        // prove nothing.
        QVERIFY(!QFileInfo::exists(expected));
        QCOMPARE(getDataDirectory(), expected);
        QVERIFY(QFileInfo(expected).isDir());
        // The second call meets a folder that already exists and must give the same path.
        QCOMPARE(getDataDirectory(), expected);
    }

    void storageLocationOfMissingFolder()
    {
        const QString desktop = env->makeDir(QStringLiteral("home/Desktop"));
        QCOMPARE(getStorageLocation(QStandardPaths::DesktopLocation), desktop);
        QVERIFY(QDir(desktop).removeRecursively());
        // isNull() is stricter than isEmpty(): an empty but non-null string would fail here.
        QVERIFY(getStorageLocation(QStandardPaths::DesktopLocation).isNull());
    }

    void defaultBackupFolders_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QStringList>("expected");
        // Folders are created in the reverse of the expected order, so creation order cannot
        // produce the right answer by chance.
        QTest::newRow("all five")
            << QStringList({"Pictures", "Music", "Videos", "Documents", "Desktop"})
            << QStringList({"Desktop", "Documents", "Videos", "Music", "Pictures"});
        QTest::newRow("some") << QStringList({"Music", "Desktop"})
                              << QStringList({"Desktop", "Music"});
        // The empty name stands for the home folder itself, which the test turns into env->home()
        // without a trailing slash.
        QTest::newRow("none gives home") << QStringList() << QStringList({""});
    }

    void defaultBackupFolders()
    {
        QFETCH(QStringList, existing);
        QFETCH(QStringList, expected);
        for (const QString &name : existing)
            env->makeDir(QStringLiteral("home/") + name);
        QStringList full;
        for (const QString &name : expected)
            full << (name.isEmpty() ? env->home() : env->home() + QLatin1Char('/') + name);
        QCOMPARE(getDefaultBackupFolders(), full);
    }
};

TORVALINE_TEST_GUILESS_MAIN(TestPathUtils)
#include "tst_pathutils.moc"
