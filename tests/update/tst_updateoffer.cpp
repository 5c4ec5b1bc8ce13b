// The update offer: its decision on an announcement (postpone periods, the thread's life, the
// time since the last answer) as a table, and the offer flow with a scripted prompt and clock
// against the development server. GUI thread.

#include "DevServerFixture.h"
#include "EngineTypes.h"
#include "TestEnvironment.h"
#include "UpdateOffer.h"
#include "UpdateThread.h"

#include <QApplication>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// Drives the update offer from two sides. A table feeds plain values to updateOfferStep and
// compares the step it returns, while the flow tests announce updates to an UpdateOffer and watch
// its prompts, balloons, postpone period and thread. The offer gets its time and its answers
// through two callbacks into the test object, so a test moves time by assigning to now and queues
// answers before it announces.
Q_DECLARE_METATYPE(UpdateOfferStep)
Q_DECLARE_METATYPE(QSystemTrayIcon::MessageIcon)

class TestUpdateOffer : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { registerEngineMetaTypes(); }
    void init();
    void cleanup();

    void decision_data();
    void decision();
    void postponed();
    void notBeforeNextStart();
    void acceptedThenCheckFails();
    void announcementDuringPrompt();

private:
    // Announces once; the prompt answers with the next scripted value.
    void announce() { offer->applicationUpdateAvailable(); }
    QStringList balloonTexts() const
    {
        QStringList texts;
        for (const QList<QVariant> &args : *balloons)
            texts << args.at(0).toString();
        return texts;
    }

    std::unique_ptr<TestEnvironment> env;
    std::unique_ptr<DevServerFixture> server;
    std::unique_ptr<UpdateOffer> offer;
    std::unique_ptr<QSignalSpy> balloons;
    // The offer's clock returns this value, so hours pass by assignment and no test sleeps through
    // a postpone period.
    QDateTime now;
    // Taken from the front, one per prompt. An empty list answers 0, which the offer treats as
    // acceptance; positive values postpone by that many seconds, and -1 rules out further prompts.
    QList<int> answers;
    int prompts = 0;
};

// Runs before each test function and each row of decision, so no answer, clock value or balloon
// carries over.
void TestUpdateOffer::init()
{
    env = std::make_unique<TestEnvironment>();
    server = std::make_unique<DevServerFixture>();
    QVERIFY(server->isRunning());
    offer = std::make_unique<UpdateOffer>();
    now = QDateTime(QDate(2026, 12, 16), QTime(0, 10), Qt::UTC);
    prompts = 0;
    answers.clear();
    offer->setClock([this] { return now; });
    offer->setPrompt([this] {
        ++prompts;
        return answers.isEmpty() ? 0 : answers.takeFirst();
    });
    balloons = std::make_unique<QSignalSpy>(offer.get(), &UpdateOffer::showMessageInSystray);
}

void TestUpdateOffer::cleanup()
{
    // Teardown runs opposite to init: the spy goes before the offer it watches, and the offer
    // before the server and the environment.
    balloons.reset();
    offer.reset();
    server.reset();
    env.reset();
}

void TestUpdateOffer::decision_data()
{
    QTest::addColumn<int>("period");
    QTest::addColumn<bool>("threadExists");
    QTest::addColumn<bool>("threadFinished");
    QTest::addColumn<int>("answeredSecondsAgo"); // -1: never answered
    QTest::addColumn<UpdateOfferStep>("step");

    using S = UpdateOfferStep;
    QTest::newRow("first announcement") << 7200 << false << false << -1 << S::Prompt;
    QTest::newRow("prompt open or thread running") << 7200 << true << false << -1 << S::Nothing;
    QTest::newRow("thread waits after a download") << 7200 << true << false << 9000 << S::Nothing;
    // A finished thread is released whatever the time since the answer; the next row has only 10
    // of 7200 seconds gone.
    QTest::newRow("finished thread is released") << 7200 << true << true << 9000 << S::ReleaseThread;
    QTest::newRow("finished thread, period not over") << 7200 << true << true << 10 << S::ReleaseThread;
    QTest::newRow("10 minutes not over") << 600 << false << false << 599 << S::Nothing;
    // The period must be exceeded: 600 elapsed seconds of 600 still give Nothing, 601 give Prompt.
    QTest::newRow("10 minutes, exactly") << 600 << false << false << 600 << S::Nothing;
    QTest::newRow("10 minutes over") << 600 << false << false << 601 << S::Prompt;
    QTest::newRow("2 hours after an acceptance") << 7200 << false << false << 7201 << S::Prompt;
    QTest::newRow("4 hours not over") << 14400 << false << false << 14000 << S::Nothing;
    QTest::newRow("next computer start") << -1 << false << false << 1000000 << S::Nothing;
    QTest::newRow("next computer start, never answered") << -1 << false << false << -1 << S::Nothing;
    // A period of -1 outranks even the release of a finished thread.
    QTest::newRow("next computer start, finished thread") << -1 << true << true << 5 << S::Nothing;
}

void TestUpdateOffer::decision()
{
    QFETCH(int, period);
    QFETCH(bool, threadExists);
    QFETCH(bool, threadFinished);
    QFETCH(int, answeredSecondsAgo);
    QFETCH(UpdateOfferStep, step);

    const QDateTime now(QDate(2026, 12, 16), QTime(0, 10), Qt::UTC);
    // An invalid QDateTime stands for never answered. The start time of 00:10 puts the longer
    // intervals on the day before: 601 seconds back is 23:59:59 on 15 December, so the step has to
    // count elapsed seconds across midnight.
    const QDateTime answered = answeredSecondsAgo < 0 ? QDateTime() : now.addSecs(-answeredSecondsAgo);
    QCOMPARE(updateOfferStep(period, threadExists, threadFinished, answered, now), step);
}

void TestUpdateOffer::postponed()
{
    answers << 600;
    announce();
    QCOMPARE(prompts, 1);
    QVERIFY(!offer->thread());
    QCOMPARE(offer->postponeSeconds(), 600);
    QCOMPARE(balloonTexts(), QStringList{"Application update available !"});
    QCOMPARE(balloons->first().at(1).value<QSystemTrayIcon::MessageIcon>(), QSystemTrayIcon::Information);
    QVERIFY(env->messageTexts().contains(QStringLiteral("Update postponed :  600  secs ")));

    now = now.addSecs(600);
    // Exactly 600 seconds after the answer there is no prompt yet; one second more brings it.
    announce();
    QCOMPARE(prompts, 1);
    now = now.addSecs(1);
    answers << 14400;
    announce();
    QCOMPARE(prompts, 2);
    QCOMPARE(offer->postponeSeconds(), 14400);
    QCOMPARE(server->requestCount(QStringLiteral("update")), 0);
}

void TestUpdateOffer::notBeforeNextStart()
{
    answers << -1;
    announce();
    for (int i = 1; i <= 3; ++i) {
        now = now.addDays(i);
        announce();
    }
    QCOMPARE(prompts, 1);
    QCOMPARE(offer->postponeSeconds(), -1);
}

void TestUpdateOffer::acceptedThenCheckFails()
{
    // No package offered: the thread's check fails and the thread finishes.
    QSignalSpy accepted(offer.get(), &UpdateOffer::updateAccepted);
    announce();
    QCOMPARE(prompts, 1);
    QCOMPARE(accepted.size(), 1);
    QCOMPARE(balloonTexts(), QStringList({"Application update available !",
                                          "Update is downloading...\nYou will be notified when it will be ready."}));
    QVERIFY(offer->thread());
    QTRY_VERIFY_WITH_TIMEOUT(offer->thread()->isFinished(), 20000);
    QCOMPARE(offer->postponeSeconds(), 7200);

    // The next announcement only releases the thread; a prompt comes once 7200 seconds have
    // passed since the acceptance.
    announce();
    QVERIFY(!offer->thread());
    QCOMPARE(prompts, 1);
    now = now.addSecs(7200);
    announce();
    QCOMPARE(prompts, 1);
    now = now.addSecs(1);
    // A postponing answer keeps this prompt from starting a second thread.
    answers << 600;
    announce();
    QCOMPARE(prompts, 2);
}

void TestUpdateOffer::announcementDuringPrompt()
{
    offer->setPrompt([this] {
        ++prompts;
        // Announces again from inside the open prompt. The nested call has to return without
        // prompting; otherwise this callback would call itself without end.
        offer->applicationUpdateAvailable();
        return 600;
    });
    announce();
    QCOMPARE(prompts, 1);
    QCOMPARE(balloonTexts(), QStringList{"Application update available !"});
}

TORVALINE_TEST_MAIN(TestUpdateOffer)
#include "tst_updateoffer.moc"
