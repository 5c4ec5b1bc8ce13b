// The data folder and the files the client writes there are its user's alone, whatever the
// umask: a fresh folder and its databases, and an older, wider folder narrowed at start.

#include "KeyProtector.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "TestEnvironment.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <sys/stat.h>

namespace {

int modeOf(const QString &path)
{
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return -1;
    return int(status.st_mode & 07777);
}

const char kNarrowed[] = "Data folder was open to other users, now owner only: ";

} // namespace

class TestDataModes : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        env.reset(new TestEnvironment);
        KeyProtector::setInstance({});
        previousUmask = ::umask(022);
    }

    void cleanup()
    {
        ::umask(previousUmask);
        env.reset();
    }

    void freshFolderAndDatabases()
    {
        const QString dir = getDataDirectory();
        QCOMPARE(dir, env->dataDirectory());
        QCOMPARE(modeOf(dir), 0700);

        const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
        QVERIFY(storage->init(dir));
        QVERIFY(storage->storeSessionId(QStringLiteral("not for others")));
        QVERIFY(storage->storeFileInUploadCache(QStringLiteral("/home/u/a"), true));
        QCOMPARE(modeOf(dir + QStringLiteral("/.config")), 0600);
        QCOMPARE(modeOf(dir + QStringLiteral("/.cache")), 0600);
        // Every file SQLite or the client left there.
        for (const QFileInfo &file : QDir(dir).entryInfoList(QDir::Files | QDir::Hidden))
            QVERIFY2(modeOf(file.filePath()) == 0600, qPrintable(file.fileName()));

        // A log or any other data file the client starts.
        const QString log = dir + QStringLiteral("/application.log");
        QVERIFY(makePrivateFile(log));
        QCOMPARE(modeOf(log), 0600);
        QVERIFY(!env->logged(QString::fromLatin1(kNarrowed)));
    }

    void widerFolderNarrowedAtStart()
    {
        // As an older client left it: folder 0755, databases and their journals 0644.
        const QString dir = env->dataDirectory();
        QVERIFY(QDir().mkpath(dir));
        QVERIFY(::chmod(QFile::encodeName(dir).constData(), 0755) == 0);
        const QStringList files = {"/.config", "/.cache", "/.config-wal", "/.config-shm",
                                   "/.cache-wal", "/.cache-shm"};
        for (const QString &name : files) {
            QFile file(dir + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.close();
            QVERIFY(::chmod(QFile::encodeName(file.fileName()).constData(), 0644) == 0);
        }
        // A program folder that a self-update unpacked keeps its executable bits.
        const QString programs = dir + QStringLiteral("/update");
        QVERIFY(QDir().mkpath(programs));
        QVERIFY(::chmod(QFile::encodeName(programs).constData(), 0755) == 0);

        const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
        QVERIFY(storage->init(dir));
        QCOMPARE(modeOf(dir), 0700);
        for (const QString &name : files)
            QVERIFY2(modeOf(dir + name) == 0600, qPrintable(name));
        QCOMPARE(modeOf(programs), 0755);
        QCOMPARE(env->messageTexts().filter(QString::fromLatin1(kNarrowed)).size(), 1);

        // Narrowed once; the next start has nothing to say.
        QVERIFY(storage->init(dir));
        QCOMPARE(getDataDirectory(), dir);
        QCOMPARE(env->messageTexts().filter(QString::fromLatin1(kNarrowed)).size(), 1);
    }

private:
    std::unique_ptr<TestEnvironment> env;
    mode_t previousUmask = 022;
};

QTEST_GUILESS_MAIN(TestDataModes)
#include "tst_datamodes.moc"
