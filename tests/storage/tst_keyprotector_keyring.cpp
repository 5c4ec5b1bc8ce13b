// Tests of the key protector's keyring form; run by with-keyring.sh inside a private D-Bus
// session with an unlocked gnome-keyring. Runs on the main thread and on worker threads.

#include "KeyProtector_linux.h"
#include "SqliteLocalStorage.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <memory>

namespace {

const char kFallbackLog[] = "No desktop keyring in use";

// The entry as the Secret Service holds it, read with the desktop's own tool.
bool keyringHasEntry()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {"search", "server", "Torvaline", "user", "data-key-wrapping-key"});
    if (!tool.waitForFinished(10000))
        return false;
    const QByteArray out = tool.readAllStandardOutput() + tool.readAllStandardError();
    return tool.exitCode() == 0 && out.contains("data-key-wrapping-key");
}

// secret-tool's exit code tells only whether something was removed.
bool clearKeyring()
{
    QProcess tool;
    tool.start(QStringLiteral("secret-tool"),
               {"clear", "server", "Torvaline", "user", "data-key-wrapping-key"});
    return tool.waitForFinished(10000) && !keyringHasEntry();
}

} // namespace

class TestKeyProtectorKeyring : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> env;

    LinuxKeyProtector::Options keyringOptions() const
    {
        LinuxKeyProtector::Options options = LinuxKeyProtector::defaultOptions();
        options.keyringTimeoutMs = 15000;
        return options;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(!qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"),
                 "run through tests/storage/with-keyring.sh");
        QVERIFY(!QStandardPaths::findExecutable(QStringLiteral("secret-tool")).isEmpty());
        QVERIFY(clearKeyring());
    }

    void init()
    {
        env.reset();
        env = std::make_unique<TestEnvironment>();
        qunsetenv("TORVALINE_KEYRING");
        KeyProtector::setInstance({});
    }

    void cleanup() { KeyProtector::setInstance({}); }

    void wrapsUnderTheKeyringKey()
    {
        LinuxKeyProtector protector(keyringOptions());
        QVERIFY(protector.fallbackKeyPath().startsWith(env->configHome()));
        const QByteArray secret = pattern(32, 1);
        QByteArray wrapped;
        QVERIFY(protector.protect(secret, &wrapped));
        QCOMPARE(protector.form(), LinuxKeyProtector::Form::Keyring);
        QVERIFY(keyringHasEntry());
        QVERIFY(!QFileInfo::exists(protector.fallbackKeyPath()));
        QCOMPARE(env->countLogged(QString::fromLatin1(kFallbackLog)), 0);

        QByteArray back;
        QVERIFY(protector.unprotect(wrapped, &back));
        QCOMPARE(back, secret);

        // The next process finds the same key in the keyring, not on disk.
        LinuxKeyProtector later(keyringOptions());
        QVERIFY(later.unprotect(wrapped, &back));
        QCOMPARE(back, secret);
        QCOMPARE(later.form(), LinuxKeyProtector::Form::Keyring);
        QVERIFY(!QFileInfo::exists(later.fallbackKeyPath()));
    }

    void worksFromThreadsThatEnd()
    {
        // First use on a thread that ends, then more threads and the main thread.
        auto protector = std::make_unique<LinuxKeyProtector>(keyringOptions());
        QByteArray first;
        std::unique_ptr<QThread> starter(QThread::create(
            [&protector, &first] { protector->protect(pattern(32, 2), &first); }));
        starter->start();
        QVERIFY(starter->wait(30000));
        QVERIFY(!first.isEmpty());
        QCOMPARE(protector->form(), LinuxKeyProtector::Form::Keyring);

        // A fresh protector from yet another thread still reaches the keyring.
        QByteArray back;
        bool readBack = false;
        std::unique_ptr<QThread> reader(QThread::create([&first, &back, &readBack, this] {
            LinuxKeyProtector fresh(keyringOptions());
            readBack = fresh.unprotect(first, &back)
                && fresh.form() == LinuxKeyProtector::Form::Keyring;
        }));
        reader->start();
        QVERIFY(reader->wait(30000));
        QVERIFY(readBack);
        QCOMPARE(back, pattern(32, 2));
        QVERIFY(protector->unprotect(first, &back));
        QVERIFY(!QFileInfo::exists(protector->fallbackKeyPath()));
    }

    void storageKeepsTheKeyInTheKeyringForm()
    {
        const QString dataDir = env->dataDirectory();
        QVERIFY(QDir().mkpath(dataDir));
        const QByteArray key = pattern(32, 3);
        {
            SqliteLocalStorage storage;
            QVERIFY(storage.init(dataDir));
            QVERIFY(storage.storeDataKey(key));
            QCOMPARE(storage.getDataKey(), key);
        }
        KeyProtector::setInstance({});
        SqliteLocalStorage later;
        QVERIFY(later.init(dataDir));
        QCOMPARE(later.getDataKey(), key);
        auto *platform = dynamic_cast<LinuxKeyProtector *>(KeyProtector::instance().data());
        QVERIFY(platform);
        QCOMPARE(platform->form(), LinuxKeyProtector::Form::Keyring);
        QVERIFY(!QFileInfo::exists(platform->fallbackKeyPath()));

        for (const QString &file : {QStringLiteral("/.config"), QStringLiteral("/.cache")}) {
            QFile in(dataDir + file);
            QVERIFY(in.open(QIODevice::ReadOnly));
            const QByteArray bytes = in.readAll();
            QVERIFY(!bytes.contains(key));
            QVERIFY(!bytes.contains(key.toBase64()));
        }
    }

    void keyFileFromASessionWithoutKeyring()
    {
        // Wrapped while no keyring answered: the file key is made and used.
        LinuxKeyProtector::Options fileOnly = keyringOptions();
        fileOnly.useKeyring = false;
        const QByteArray secret = pattern(32, 4);
        QByteArray underFile;
        {
            LinuxKeyProtector headless(fileOnly);
            QVERIFY(headless.protect(secret, &underFile));
        }
        QByteArray back;

        // With a keyring key present, data wrapped under the file key stays readable.
        {
            LinuxKeyProtector desktop(keyringOptions());
            QVERIFY(desktop.unprotect(underFile, &back));
            QCOMPARE(back, secret);
            QCOMPARE(desktop.form(), LinuxKeyProtector::Form::Keyring);
        }

        // With an empty keyring the file key is kept rather than replaced.
        QVERIFY(clearKeyring());
        LinuxKeyProtector desktop(keyringOptions());
        QVERIFY(desktop.unprotect(underFile, &back));
        QCOMPARE(back, secret);
        QCOMPARE(desktop.form(), LinuxKeyProtector::Form::File);
        QVERIFY(!keyringHasEntry());
    }
};

TORVALINE_TEST_GUILESS_MAIN(TestKeyProtectorKeyring)
#include "tst_keyprotector_keyring.moc"
