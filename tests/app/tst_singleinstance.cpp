// The single-instance lock and its message socket. Test thread.
#include "SingleInstance.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <unistd.h>

// Runs several SingleInstance objects in one process to check that a lock belongs to a program
// file and a user. A second object on the same path must find the first and reach it by message,
// while an equally named file in another folder must not. Each test works in its own
// TestEnvironment, made by init() and dropped by cleanup(), and creates its program files there
// through program() before asking about them.
class SingleInstanceTest : public QObject
{
    Q_OBJECT

private slots:
    void init() { env = std::make_unique<TestEnvironment>(); }
    void cleanup() { env.reset(); }
    void namesFollowUserAndProgramPath();
    void secondInstanceSeesTheFirstAndReachesIt();
    void anotherProgramFileIsAnotherProgram();
    void lockLeftByDeadProcessIsTaken();
    void messageWithoutListenerFails();

private:
    // Opening for writing creates an empty file, which is enough: only the path is used. The file
    // has to exist because canonicalFilePath() is empty for a missing one, and its folder has to
    // exist because open() makes none.
    QString program(const QString &name) const
    {
        const QString path = env->root() + QLatin1Char('/') + name;
        QFile file(path);
        file.open(QIODevice::WriteOnly);
        return path;
    }

    std::unique_ptr<TestEnvironment> env;
};

void SingleInstanceTest::namesFollowUserAndProgramPath()
{
    const QString path = program(QStringLiteral("Torvaline"));
    // Sixteen hex digits are the first 8 of SHA-1's 20 bytes. For user 1000 the base name is
    // "Torvaline-1000-" and those digits.
    const QByteArray hash = QCryptographicHash::hash(QFileInfo(path).canonicalFilePath().toUtf8(),
                                                     QCryptographicHash::Sha1).toHex().left(16);
    const QString base = QStringLiteral("Torvaline-%1-%2").arg(getuid()).arg(QString::fromLatin1(hash));
    QCOMPARE(SingleInstance::baseName(path), base);
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    QCOMPARE(SingleInstance::lockFilePath(path), runtime + QLatin1Char('/') + base + QStringLiteral(".lock"));
    // A link to the same file names the same program.
    QVERIFY(QFile::link(path, env->root() + QStringLiteral("/link")));
    QCOMPARE(SingleInstance::baseName(env->root() + QStringLiteral("/link")), base);

    SingleInstance first(path);
    QVERIFY(!first.isRunning());
    QFile lock(SingleInstance::lockFilePath(path));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    // Read while first is still alive, since it is the holder whose pid stands in the first line.
    QCOMPARE(lock.readLine().trimmed(), QByteArray::number(QCoreApplication::applicationPid()));
}

void SingleInstanceTest::secondInstanceSeesTheFirstAndReachesIt()
{
    const QString path = program(QStringLiteral("Torvaline"));
    SingleInstance first(path);
    QVERIFY(!first.isRunning());
    QSignalSpy received(&first, &SingleInstance::messageReceived);

    SingleInstance second(path);
    QVERIFY(second.isRunning());
    // Asked twice because the answer must not change with repeated asking.
    QVERIFY(second.isRunning());
    // The sender blocks until the receiver's answer, so the receiver runs on another thread here.
    QThread thread;
    SingleInstance *sender = &second;
    bool sent = false;
    // Moved before the thread starts, as an object can only be handed over by the thread it lives
    // in. The lambda below has no context object, so it runs in the thread that emits started(),
    // the new one.
    second.moveToThread(&thread);
    connect(&thread, &QThread::started, [&]() {
        sent = sender->sendMessage(QStringLiteral("DUPLICATE"), 5000);
        thread.quit();
    });
    thread.start();
    // Waiting here runs this thread's event loop, which first needs to take the message and answer
    // it.
    QTRY_COMPARE_WITH_TIMEOUT(received.size(), 1, 10000);
    QCOMPARE(received.at(0).at(0).toString(), QStringLiteral("DUPLICATE"));
    // The thread must have ended before sent is read, as it is a plain bool written over there.
    QVERIFY(thread.wait(10000));
    QVERIFY(sent);
    second.moveToThread(QThread::currentThread());
}

void SingleInstanceTest::anotherProgramFileIsAnotherProgram()
{
    SingleInstance first(program(QStringLiteral("Torvaline")));
    QVERIFY(!first.isRunning());
    QDir().mkpath(env->root() + QStringLiteral("/other"));
    // Both files are called Torvaline, so only the hash of the path keeps the two names apart.
    SingleInstance other(program(QStringLiteral("other/Torvaline")));
    QVERIFY(!other.isRunning());
}

void SingleInstanceTest::lockLeftByDeadProcessIsTaken()
{
    const QString path = program(QStringLiteral("Torvaline"));
    // A pid that no longer runs: a finished child's.
    QProcess child;
    child.start(QStringLiteral("true"), {});
    QVERIFY(child.waitForFinished(30000));
    const qint64 deadPid = child.processId() ? child.processId() : 999999;
    QFile lock(SingleInstance::lockFilePath(path));
    QVERIFY(lock.open(QIODevice::WriteOnly));
    // The leading lines of a QLockFile: pid, program name, host name. QLockFile looks for a living
    // process only if the host is this machine, so the real host name is needed.
    lock.write(QByteArray::number(deadPid) + "\nTorvaline\n" + QSysInfo::machineHostName().toUtf8() + "\n");
    lock.close();

    SingleInstance next(path);
    QVERIFY(!next.isRunning());
}

void SingleInstanceTest::messageWithoutListenerFails()
{
    SingleInstance lonely(program(QStringLiteral("Torvaline")));
    QVERIFY(!lonely.sendMessage(QStringLiteral("DUPLICATE"), 200));
}

TORVALINE_TEST_MAIN(SingleInstanceTest)
#include "tst_singleinstance.moc"
