// Tests of the Linux key protector's file form, including the fall-back when no D-Bus session
// answers. Runs on the main thread and on short-lived worker threads.

#include "KeyProtector_linux.h"
#include "TestData.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <memory>
#include <sys/stat.h>

namespace {

// Exercises the protector by wrapping byte strings, unwrapping them again and inspecting the key
// file that this leaves on disk. Most tests switch the keyring off and point the protector at a
// key folder inside a fresh environment, so each begins without a key. Several build a second
// protector on the same folder: the two share nothing but the key file, which stands in for a
// later process. The fall-back test instead leaves the keyring on and makes the session bus
// unreachable. The text below is looked for in the captured log to count how often the fall-back
// is announced.
const char kFallbackLog[] = "No desktop keyring in use";

// Permission bits of the path, or -1 if it cannot be read, which matches no expected mode. Using
// lstat means a symbolic link would show its own mode and not that of its target.
int mode(const QString &path)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 0777);
}

} // namespace

class TestKeyProtector : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> env;

    // Built from the current environment on each call, so it is valid only once init() has run.
    // defaultOptions() expects the protector to arrive at this same path by itself.
    QString keyFolder() const { return env->configHome() + QStringLiteral("/Torvaline/keys"); }
    LinuxKeyProtector::Options fileOptions() const
    {
        LinuxKeyProtector::Options options;
        options.useKeyring = false;
        options.fallbackFolder = keyFolder();
        return options;
    }

private slots:
    void init()
    {
        // The old environment is destroyed first; assigning directly would construct the new one
        // while the old one still existed.
        env.reset();
        env = std::make_unique<TestEnvironment>();
        // Clears a value that an earlier defaultOptions() row may have set.
        qunsetenv("TORVALINE_KEYRING");
    }

    void defaultOptions_data()
    {
        QTest::addColumn<QByteArray>("switchValue");
        QTest::addColumn<bool>("useKeyring");
        QTest::newRow("unset") << QByteArray() << true;
        QTest::newRow("off") << QByteArray("off") << false;
        QTest::newRow("OFF") << QByteArray("OFF") << false;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("on") << QByteArray("on") << true;
    }

    void defaultOptions()
    {
        QFETCH(QByteArray, switchValue);
        QFETCH(bool, useKeyring);
        // The "unset" row carries a null array, which leaves the variable absent instead of
        // setting it to an empty string.
        if (!switchValue.isNull())
            qputenv("TORVALINE_KEYRING", switchValue);
        const LinuxKeyProtector::Options options = LinuxKeyProtector::defaultOptions();
        QCOMPARE(options.useKeyring, useKeyring);
        QCOMPARE(options.fallbackFolder, keyFolder());
    }

    void roundTrip_data()
    {
        QTest::addColumn<QByteArray>("plain");
        QTest::newRow("empty") << QByteArray();
        QTest::newRow("one byte") << QByteArray("k");
        QTest::newRow("data key") << pattern(32);
        QTest::newRow("long secret") << pattern(1000);
    }

    void roundTrip()
    {
        QFETCH(QByteArray, plain);
        LinuxKeyProtector protector(fileOptions());
        QByteArray first;
        QByteArray second;
        QVERIFY(protector.protect(plain, &first));
        QVERIFY(protector.protect(plain, &second));
        // Wrapping adds 28 bytes: 12 ahead of the ciphertext and a 16-byte tag behind it. A
        // 32-byte key thus becomes 60 bytes, and an empty input 28.
        QCOMPARE(first.size(), plain.size() + 12 + 16);
        // The same input under the same key must not give the same bytes twice, not even for the
        // empty row.
        QVERIFY(first != second);
        // Shorter inputs prove nothing here: a single byte can turn up by chance, and an empty
        // array is contained in every array.
        if (plain.size() >= 8)
            QVERIFY(!first.contains(plain));

        QByteArray back;
        QVERIFY(protector.unprotect(first, &back));
        QCOMPARE(back, plain);
        QCOMPARE(protector.form(), LinuxKeyProtector::Form::File);

        // Another process of the same user reads it with the key file.
        LinuxKeyProtector later(fileOptions());
        QVERIFY(later.unprotect(second, &back));
        QCOMPARE(back, plain);
    }

    void keyFileIsPrivate()
    {
        LinuxKeyProtector protector(fileOptions());
        QByteArray wrapped;
        QVERIFY(protector.protect(pattern(32), &wrapped));
        const QString file = protector.fallbackKeyPath();
        QCOMPARE(file, keyFolder() + QStringLiteral("/wrapping-key"));
        QCOMPARE(QFileInfo(file).size(), 32);
        QCOMPARE(mode(file), 0600);
        QCOMPARE(mode(keyFolder()), 0700);
        // The exact listing, hidden entries included, also shows that no temporary file stays
        // behind after the key is written.
        QCOMPARE(QDir(keyFolder()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList({"wrapping-key"}));
        // Wrapping a key must not create the data folder; the wrapping key is kept apart from it.
        QVERIFY(!QFileInfo::exists(env->dataDirectory()));
    }

    void looseModesAreTightened()
    {
        {
            LinuxKeyProtector first(fileOptions());
            QByteArray wrapped;
            QVERIFY(first.protect("x", &wrapped));
        }
        QVERIFY(::chmod(QFile::encodeName(keyFolder()).constData(), 0755) == 0);
        QVERIFY(::chmod(QFile::encodeName(keyFolder() + "/wrapping-key").constData(), 0644) == 0);
        // A new protector is needed, as it has to open the existing key file and so meets the
        // widened modes.
        LinuxKeyProtector second(fileOptions());
        QByteArray wrapped;
        QVERIFY(second.protect("x", &wrapped));
        QCOMPARE(mode(keyFolder()), 0700);
        QCOMPARE(mode(keyFolder() + QStringLiteral("/wrapping-key")), 0600);
    }

    void refusesAlteredOrForeignData_data()
    {
        QTest::addColumn<QString>("change");
        QTest::newRow("nonce byte") << "nonce";
        QTest::newRow("ciphertext byte") << "ciphertext";
        QTest::newRow("tag byte") << "tag";
        QTest::newRow("truncated") << "truncate";
        QTest::newRow("empty") << "empty";
        QTest::newRow("another user's key") << "foreign";
    }

    void refusesAlteredOrForeignData()
    {
        QFETCH(QString, change);
        LinuxKeyProtector protector(fileOptions());
        QByteArray wrapped;
        QVERIFY(protector.protect(pattern(32), &wrapped));
        // With 32 bytes wrapped into 60, index 3 lies in the nonce (0 to 11), index 17 in the
        // ciphertext (12 to 43) and the last, 59, in the tag (44 to 59). Flipping one bit in any
        // of these parts must be enough for a refusal.
        if (change == QLatin1String("nonce"))
            wrapped[3] = char(wrapped[3] ^ 1);
        else if (change == QLatin1String("ciphertext"))
            wrapped[12 + 5] = char(wrapped[12 + 5] ^ 0x80);
        else if (change == QLatin1String("tag"))
            wrapped[wrapped.size() - 1] = char(wrapped[wrapped.size() - 1] ^ 1);
        else if (change == QLatin1String("truncate"))
            wrapped.chop(1);
        else if (change == QLatin1String("empty"))
            wrapped.clear();
        else if (change == QLatin1String("foreign")) {
            // A separate folder gives the stranger its own key, so its output is well formed and
            // intact but must still fail under the first protector's key.
            LinuxKeyProtector::Options other = fileOptions();
            other.fallbackFolder = env->makeDir(QStringLiteral("other-user/keys-parent")) + "/keys";
            LinuxKeyProtector stranger(other);
            QVERIFY(stranger.protect(pattern(32), &wrapped));
        }
        QByteArray plain("untouched");
        QVERIFY(!protector.unprotect(wrapped, &plain));
    }

    void damagedKeyFileIsReplaced()
    {
        QVERIFY(QDir().mkpath(keyFolder()));
        QFile damaged(keyFolder() + QStringLiteral("/wrapping-key"));
        QVERIFY(damaged.open(QIODevice::WriteOnly));
        // Five bytes cannot be a 32-byte key, so the protector has to write a new one before it
        // wraps anything.
        damaged.write("short");
        damaged.close();
        LinuxKeyProtector protector(fileOptions());
        QByteArray wrapped;
        QByteArray back;
        QVERIFY(protector.protect(pattern(32), &wrapped));
        QVERIFY(protector.unprotect(wrapped, &back));
        QCOMPARE(back, pattern(32));
        QCOMPARE(QFileInfo(damaged.fileName()).size(), 32);
        QCOMPARE(mode(damaged.fileName()), 0600);
    }

    void noKeyFolderNoProtection()
    {
        // A plain file where a parent folder is needed makes creating the key folder fail, even
        // for a user whom permissions would not stop.
        const QString blocker = env->root() + QStringLiteral("/not-a-folder");
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        LinuxKeyProtector::Options options = fileOptions();
        options.fallbackFolder = blocker + QStringLiteral("/keys");
        LinuxKeyProtector protector(options);
        QByteArray wrapped;
        QVERIFY(!protector.protect(pattern(32), &wrapped));
        // The second attempt must fail like the first without announcing the fall-back again; the
        // count below stays at 1.
        QVERIFY(!protector.protect(pattern(32), &wrapped));
        QVERIFY(wrapped.isEmpty());
        QByteArray plain;
        // Sixty bytes is the length of a wrapped 32-byte key, so the refusal does not hang on the
        // size.
        QVERIFY(!protector.unprotect(QByteArray(60, 'x'), &plain));
        QCOMPARE(env->countLogged(QString::fromLatin1(kFallbackLog)), 1);
    }

    void fallsBackOnceWithoutSessionBus_data()
    {
        QTest::addColumn<bool>("withAddress");
        QTest::addColumn<QString>("reason");
        QTest::newRow("bus address leads nowhere") << true << "Could not connect";
        QTest::newRow("no bus address") << false << "no D-Bus session bus";
    }

    void fallsBackOnceWithoutSessionBus()
    {
        QFETCH(bool, withAddress);
        QFETCH(QString, reason);
        // Without a bus the keyring cannot answer, and no bus is started through the display.
        if (withAddress)
            qputenv("DBUS_SESSION_BUS_ADDRESS",
                    QFile::encodeName(QStringLiteral("unix:path=") + env->root() + "/no-bus"));
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
        // In the row without an address a display is named, so the expected reason shows that it
        // was not used to find a bus.
        qputenv("DISPLAY", withAddress ? "" : ":97");
        qunsetenv("WAYLAND_DISPLAY");
        LinuxKeyProtector::Options options = LinuxKeyProtector::defaultOptions();
        QVERIFY(options.useKeyring);
        options.keyringTimeoutMs = 10000;
        LinuxKeyProtector protector(options);
        const QByteArray secret = pattern(32);
        QByteArray wrapped;
        QByteArray back;
        QVERIFY(protector.protect(secret, &wrapped));
        QVERIFY(protector.unprotect(wrapped, &back));
        // A third call after the fall-back, so that the single log entry counted below covers
        // repeated use and not just the first try.
        QVERIFY(protector.protect(secret, &wrapped));
        QCOMPARE(back, secret);
        QCOMPARE(protector.form(), LinuxKeyProtector::Form::File);
        QVERIFY(QFileInfo(protector.fallbackKeyPath()).isFile());
        QCOMPARE(env->countLogged(QString::fromLatin1(kFallbackLog)), 1);
        QVERIFY(env->logged(reason, QtWarningMsg));

        QFile keyFile(protector.fallbackKeyPath());
        QVERIFY(keyFile.open(QIODevice::ReadOnly));
        const QByteArray wrappingKey = keyFile.readAll();
        for (const QString &line : env->messageTexts()) {
            // Neither the secret nor the key from the file may reach the log as Base64 or hex. Hex
            // is compared without regard to case, as either case would reveal the bytes; in Base64
            // case carries meaning.
            for (const QByteArray &hidden : {secret, wrappingKey}) {
                QVERIFY(!line.contains(QString::fromLatin1(hidden.toBase64())));
                QVERIFY(!line.contains(QString::fromLatin1(hidden.toHex()), Qt::CaseInsensitive));
            }
        }
    }

    void usableFromEndingThreads()
    {
        LinuxKeyProtector protector(fileOptions());
        QList<QByteArray> wrapped(4);
        QList<QThread *> threads;
        for (int i = 0; i < wrapped.size(); ++i) {
            // The index is captured by value because the loop moves on while the thread runs. Each
            // thread fills only its own element, and the list keeps its size until all have
            // finished.
            threads << QThread::create([&protector, &wrapped, i] {
                protector.protect(pattern(32 + i), &wrapped[i]);
            });
            threads.last()->start();
        }
        for (QThread *thread : threads) {
            // Waiting comes before the delete, since destroying a running QThread aborts the
            // program, and before the results are read.
            QVERIFY(thread->wait(10000));
            delete thread;
        }
        for (int i = 0; i < wrapped.size(); ++i) {
            QByteArray back;
            QVERIFY(protector.unprotect(wrapped.at(i), &back));
            // Lengths run from 32 to 35, so a result that landed in another thread's place would
            // be noticed.
            QCOMPARE(back, pattern(32 + i));
        }
    }
};

TORVALINE_TEST_GUILESS_MAIN(TestKeyProtector)
#include "tst_keyprotector.moc"
