// The update offer's decision on an announcement: postpone periods, the thread's life and the
// time since the last answer. Pure function, no waiting.

#include "TestEnvironment.h"
#include "UpdateOffer.h"

#include <QApplication>
#include <QTest>

Q_DECLARE_METATYPE(UpdateOfferStep)

class TestUpdateOffer : public QObject
{
    Q_OBJECT

private slots:
    void decision_data();
    void decision();
};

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
    QTest::newRow("finished thread is released") << 7200 << true << true << 9000 << S::ReleaseThread;
    QTest::newRow("finished thread, period not over") << 7200 << true << true << 10 << S::ReleaseThread;
    QTest::newRow("10 minutes not over") << 600 << false << false << 599 << S::Nothing;
    QTest::newRow("10 minutes, exactly") << 600 << false << false << 600 << S::Nothing;
    QTest::newRow("10 minutes over") << 600 << false << false << 601 << S::Prompt;
    QTest::newRow("2 hours after an acceptance") << 7200 << false << false << 7201 << S::Prompt;
    QTest::newRow("4 hours not over") << 14400 << false << false << 14000 << S::Nothing;
    QTest::newRow("next computer start") << -1 << false << false << 1000000 << S::Nothing;
    QTest::newRow("next computer start, never answered") << -1 << false << false << -1 << S::Nothing;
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
    const QDateTime answered = answeredSecondsAgo < 0 ? QDateTime() : now.addSecs(-answeredSecondsAgo);
    QCOMPARE(updateOfferStep(period, threadExists, threadFinished, answered, now), step);
}

TORVALINE_TEST_MAIN(TestUpdateOffer)
#include "tst_updateoffer.moc"
