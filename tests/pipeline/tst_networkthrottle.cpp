// Tests of NetworkThrottle: the throughput bands, the pause after a request and the two static
// questions, with an injected clock over the real settings database. Main thread only.

#include "LocalStorage.h"
#include "NetworkThrottle.h"
#include "TestEnvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QtTest>

#include <memory>

using SleepList = QList<int>;
// addColumn and QFETCH find a column's type through the metatype system, so the list type of the
// "sleeps" column is declared to it here.
Q_DECLARE_METATYPE(SleepList)

namespace {

// A clock that moves only when the throttle sleeps or the test moves it; keeps every sleep.
struct FakeClock
{
    qint64 now = 0;
    SleepList slept;

    // Call it before start(), so that start() and wait() read the same clock. Both lambdas hold
    // this object's address: the clock must stay in place and outlive the throttle, which is why
    // the tests declare it first.
    void drive(NetworkThrottle &throttle)
    {
        throttle.setClock([this] { return now; },
                          [this](unsigned long ms) {
                              slept.append(int(ms));
                              // Time passes as if the sleep had really happened, so a start()
                              // after a wait() begins at the later time.
                              now += qint64(ms);
                          });
    }
};

} // namespace

// Each test stores a throughput, runs start() and wait() on a throttle driven by a FakeClock, and
// compares the recorded sleeps, so no real time is spent waiting. QtTest calls init() and
// cleanup() around every data row, which gives each row its own environment and storage directory.
class TestNetworkThrottle : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void bands_data();
    void bands();
    void readsTheSettingAfresh();

private:
    std::unique_ptr<TestEnvironment> env;
};

void TestNetworkThrottle::init()
{
    env.reset(new TestEnvironment);
    QDir().mkpath(env->dataDirectory());
    QVERIFY(LocalStorage::getInstance()->init(env->dataDirectory()));
}

void TestNetworkThrottle::cleanup()
{
    // Ends the old environment before the next init(): reset(new ...) alone would build the new
    // one while the old still lived.
    env.reset();
}

// The expected pause is the counted blocks times a share per block, less the time the request
// took; blocks above blocksPerRequest are not counted. For 85, 2 blocks at 250 ms make 500, less
// 100 gives 400. The rows stand on both sides of each step: 86/85, 83/82, 81/80 (thread count
// only), 74/73, 56/55 and 16/15.
void TestNetworkThrottle::bands_data()
{
    QTest::addColumn<int>("throughput");
    QTest::addColumn<int>("requestMs");   // how long the request took after start()
    QTest::addColumn<int>("blocks");      // blocks the request carried
    QTest::addColumn<SleepList>("sleeps"); // the sleeps of wait(), in ms
    QTest::addColumn<int>("blocksPerRequest");
    QTest::addColumn<int>("threadCount");
    QTest::addColumn<int>("remainingMs"); // the wait that is logged before sleeping

    QTest::newRow("100, 5 blocks") << 100 << 0 << 5 << SleepList{100} << 5 << 2 << 100;
    QTest::newRow("86, 5 blocks") << 86 << 0 << 5 << SleepList{100} << 5 << 2 << 100;
    QTest::newRow("86, 7 blocks count as 5") << 86 << 30 << 7 << SleepList{70} << 5 << 2 << 70;
    QTest::newRow("85, 2 blocks after 100 ms") << 85 << 100 << 2 << SleepList{400} << 2 << 2 << 400;
    QTest::newRow("85, 5 blocks count as 2") << 85 << 100 << 5 << SleepList{400} << 2 << 2 << 400;
    QTest::newRow("83") << 83 << 0 << 1 << SleepList{250} << 2 << 2 << 250;
    QTest::newRow("82") << 82 << 0 << 1 << SleepList{500} << 1 << 2 << 500;
    QTest::newRow("81") << 81 << 0 << 1 << SleepList{500} << 1 << 2 << 500;
    QTest::newRow("80") << 80 << 0 << 1 << SleepList{500} << 1 << 1 << 500;
    QTest::newRow("75 after 200 ms") << 75 << 200 << 1 << SleepList{300} << 1 << 1 << 300;
    QTest::newRow("74") << 74 << 0 << 1 << SleepList{500} << 1 << 1 << 500;
    // Each whole second is slept as 999 ms and a rest below a second as it is, so 2000 gives 999 +
    // 999 with no third sleep for the missing 2 ms, while the log still says 2000.
    QTest::newRow("73, two whole seconds") << 73 << 0 << 1 << SleepList{999, 999} << 1 << 1 << 2000;
    QTest::newRow("56") << 56 << 1500 << 1 << SleepList{500} << 1 << 1 << 500;
    QTest::newRow("55, 2500 ms left") << 55 << 1500 << 1 << SleepList{999, 999, 500} << 1 << 1 << 2500;
    QTest::newRow("16") << 16 << 3999 << 1 << SleepList{1} << 1 << 1 << 1;
    // Parentheses make eight entries of 999; braces would make a list of the two numbers 8 and
    // 999.
    QTest::newRow("15") << 15 << 0 << 1 << SleepList(8, 999) << 1 << 1 << 8000;
    QTest::newRow("10, 8000 ms left") << 10 << 0 << 1 << SleepList(8, 999) << 1 << 1 << 8000;
    QTest::newRow("10, exactly 1000 ms left") << 10 << 7000 << 1 << SleepList{999} << 1 << 1 << 1000;
    QTest::newRow("1") << 1 << 7999 << 1 << SleepList{1} << 1 << 1 << 1;
    // No blocks means no share to wait out, in slow bands too. remainingMs is not compared in rows
    // without sleeps.
    QTest::newRow("0 blocks, 86") << 86 << 0 << 0 << SleepList{} << 5 << 2 << 0;
    QTest::newRow("0 blocks, 75") << 75 << 0 << 0 << SleepList{} << 1 << 1 << 0;
    QTest::newRow("0 blocks, 10") << 10 << 0 << 0 << SleepList{} << 1 << 1 << 0;
    // 500 - 600 is below zero and must give no sleep, not a huge unsigned one.
    QTest::newRow("request past its share") << 75 << 600 << 1 << SleepList{} << 1 << 1 << 0;
    QTest::newRow("request exactly its share") << 85 << 500 << 2 << SleepList{} << 2 << 2 << 0;
}

void TestNetworkThrottle::bands()
{
    QFETCH(int, throughput);
    QFETCH(int, requestMs);
    QFETCH(int, blocks);
    QFETCH(SleepList, sleeps);
    QFETCH(int, blocksPerRequest);
    QFETCH(int, threadCount);
    QFETCH(int, remainingMs);

    QVERIFY(LocalStorage::getInstance()->storeNetworkThroughput(uint(throughput)));

    FakeClock clock;
    // A start beyond the 32-bit range, where readsTheSettingAfresh() starts at 0.
    clock.now = 1700000000000;
    NetworkThrottle throttle;
    clock.drive(throttle);
    throttle.start();
    clock.now += requestMs;
    throttle.wait(uint(blocks));

    QCOMPARE(clock.slept, sleeps);
    QCOMPARE(NetworkThrottle::blocksPerRequest(), blocksPerRequest);
    QCOMPARE(NetworkThrottle::uploadThreadCount(), threadCount);
    if (sleeps.isEmpty()) {
        QVERIFY(!env->logged(QStringLiteral("Sleeping thread for")));
    } else {
        // One pair of messages per wait(), however many pieces the sleep is cut into.
        QCOMPARE(env->countLogged(QStringLiteral("Sleeping thread for")), 1);
        QCOMPARE(env->countLogged(QStringLiteral("Sleep ends")), 1);
        const QStringList texts = env->messageTexts();
        // contains() compares whole messages, so every space and letter of the text counts.
        QVERIFY2(texts.contains(QStringLiteral("Sleeping thread for  %1  miliseconds ")
                                    .arg(remainingMs)),
                 qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Sleep ends ")));
    }
}

void TestNetworkThrottle::readsTheSettingAfresh()
{
    FakeClock clock;
    NetworkThrottle throttle;
    clock.drive(throttle);
    QVERIFY(LocalStorage::getInstance()->storeNetworkThroughput(85));
    throttle.start();
    throttle.wait(2);
    QVERIFY(LocalStorage::getInstance()->storeNetworkThroughput(75));
    // For 85 the answer is 2, so 1 can only come from the value just stored.
    QCOMPARE(NetworkThrottle::uploadThreadCount(), 1);
    throttle.start();
    throttle.wait(2);
    // 2 blocks at 250 ms under 85, then 1 counted block at 500 ms under 75. The extra parentheses
    // keep the comma in the braces from splitting the macro's arguments.
    QCOMPARE(clock.slept, (SleepList{500, 500}));
}

TORVALINE_TEST_GUILESS_MAIN(TestNetworkThrottle)
#include "tst_networkthrottle.moc"
