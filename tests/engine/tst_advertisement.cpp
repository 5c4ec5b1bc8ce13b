// The advertisement's life cycle, one step per row, and a whole course; no server and no waiting
// (the fetch is a stand-in that counts its calls).

#include "Advertisement.h"

#include <QtTest>

namespace {

// Sets the public fields of an Advertisement by hand, makes one call on it and compares every
// field afterwards, so each transition is checked on its own. The step rows chain together: the
// state one row ends in is mostly the state another starts from. The dialog's reactions and the
// status report are tested apart from step, since they change the object between steps. The last
// test then runs the failing course from an announced id until it is given up.
const QString kHtml = QStringLiteral("<p>offer</p>");

} // namespace

class TestAdvertisement : public QObject
{
    Q_OBJECT

private slots:
    // Runs before every test function and every data row. Any warning fails the test unless it was
    // announced with ignoreMessage, so a new warning in the tested code also needs a row that
    // expects it.
    void init() { QTest::failOnWarning(QRegularExpression(QStringLiteral(".*"))); }
    void step_data();
    void step();
    void reactionsFromTheDialog_data();
    void reactionsFromTheDialog();
    void reportedWithTheStatus_data();
    void reportedWithTheStatus();
    void givenUpAfterThreeFailedFetches();
};

// The first five columns after the state set up the object and its inputs, the rest is what must
// hold after exactly one step.
void TestAdvertisement::step_data()
{
    QTest::addColumn<AdvertState>("state");
    QTest::addColumn<int>("advertId");
    QTest::addColumn<QString>("content");
    QTest::addColumn<int>("readErrors");
    QTest::addColumn<int>("announced"); // the id of the last status reply
    QTest::addColumn<QString>("fetched"); // what a fetch returns
    QTest::addColumn<AdvertState>("nextState");
    QTest::addColumn<int>("nextAdvertId");
    QTest::addColumn<QString>("nextContent");
    QTest::addColumn<int>("nextReadErrors");
    QTest::addColumn<int>("nextAnnounced");
    QTest::addColumn<int>("fetches");
    QTest::addColumn<QString>("shown");   // null: nothing emitted
    QTest::addColumn<QString>("warning"); // empty: none

    // A null string, which stands for no text, a failed fetch, nothing emitted and no warning,
    // depending on the column.
    const QString none;
    QTest::newRow("none, nothing announced")
        << ADVERT_NONE << 0 << none << 0 << 0 << none
        << ADVERT_NONE << 0 << none << 0 << 0 << 0 << none << none;
    // Taking over the id zeroes the announced one, but the state stays ADVERT_NONE until the
    // following step.
    QTest::newRow("none, announced id taken over")
        << ADVERT_NONE << 0 << none << 0 << 12 << none
        << ADVERT_NONE << 12 << none << 0 << 0 << 0 << none << none;
    // Leftover text and error count of an earlier advertisement are cleared here, so the new one
    // starts with all its attempts.
    QTest::newRow("none with an id becomes available")
        << ADVERT_NONE << 12 << QStringLiteral("old") << 2 << 0 << none
        << ADVERT_AVAILABLE << 12 << none << 0 << 0 << 0 << none << none;
    QTest::newRow("available, fetched")
        << ADVERT_AVAILABLE << 12 << none << 0 << 0 << kHtml
        << ADVERT_AVAILABLE << 12 << kHtml << 0 << 0 << 1 << none << none;
    // The warning carries the count after the increment, 1 becoming 2. Its text must match
    // exactly, including both spaces before the number.
    QTest::newRow("available, fetch failed")
        << ADVERT_AVAILABLE << 12 << none << 1 << 0 << none
        << ADVERT_AVAILABLE << 12 << none << 2 << 0 << 1 << none
        << QStringLiteral("Error during reading advertisement from server, err num  2");
    // The fetch would succeed here, yet zero fetches are expected: the limit is checked before
    // fetching. The count stays 3 until the next advertisement becomes available.
    QTest::newRow("available, three failures: given up")
        << ADVERT_AVAILABLE << 12 << none << 3 << 0 << kHtml
        << ADVERT_NONE << 0 << none << 3 << 0 << 0 << none << none;
    QTest::newRow("available, text in hand")
        << ADVERT_AVAILABLE << 12 << kHtml << 0 << 0 << none
        << ADVERT_UNSEEN << 12 << kHtml << 0 << 0 << 0 << none << none;
    QTest::newRow("available without id")
        << ADVERT_AVAILABLE << 0 << none << 0 << 0 << kHtml
        << ADVERT_NONE << 0 << none << 0 << 0 << 0 << none
        << QStringLiteral("advertId is 0 in ADVERT_AVAILABLE state");
    QTest::newRow("unseen is shown")
        << ADVERT_UNSEEN << 12 << kHtml << 0 << 0 << none
        << ADVERT_SHOWN << 12 << kHtml << 0 << 0 << 0 << kHtml << none;
    QTest::newRow("unseen without id")
        << ADVERT_UNSEEN << 0 << kHtml << 0 << 0 << none
        << ADVERT_NONE << 0 << kHtml << 0 << 0 << 0 << none
        << QStringLiteral("advertId is 0 or advertContent is empty in ADVERT_UNSEEN state");
    // Only the state is reset; id 12 remains, unlike in the row above, where the text remains.
    QTest::newRow("unseen without text")
        << ADVERT_UNSEEN << 12 << none << 0 << 0 << none
        << ADVERT_NONE << 12 << none << 0 << 0 << 0 << none
        << QStringLiteral("advertId is 0 or advertContent is empty in ADVERT_UNSEEN state");
    // The newly announced id 5 must stay untouched while an advertisement is on show.
    QTest::newRow("shown waits for the dialog")
        << ADVERT_SHOWN << 12 << kHtml << 0 << 5 << none
        << ADVERT_SHOWN << 12 << kHtml << 0 << 5 << 0 << none << none;
    QTest::newRow("seen empties the text")
        << ADVERT_SEEN << 12 << kHtml << 0 << 0 << none
        << ADVERT_SEEN << 12 << none << 0 << 0 << 0 << none << none;
    // An id of 0 means the server has acknowledged the report, which is what lets the state return
    // to ADVERT_NONE.
    QTest::newRow("seen, reported")
        << ADVERT_SEEN << 0 << none << 0 << 0 << none
        << ADVERT_NONE << 0 << none << 0 << 0 << 0 << none
        << QStringLiteral("Advertisement seen by user");
    QTest::newRow("closed waits for the report")
        << ADVERT_CLOSED << 12 << kHtml << 0 << 0 << none
        << ADVERT_CLOSED << 12 << kHtml << 0 << 0 << 0 << none << none;
    QTest::newRow("closed, reported")
        << ADVERT_CLOSED << 0 << kHtml << 0 << 7 << none
        << ADVERT_NONE << 0 << kHtml << 0 << 7 << 0 << none
        << QStringLiteral("Advertisement closed by user");
}

void TestAdvertisement::step()
{
    QFETCH(AdvertState, state);
    QFETCH(int, advertId);
    QFETCH(QString, content);
    QFETCH(int, readErrors);
    QFETCH(int, announced);
    QFETCH(QString, fetched);
    QFETCH(AdvertState, nextState);
    QFETCH(int, nextAdvertId);
    QFETCH(QString, nextContent);
    QFETCH(int, nextReadErrors);
    QFETCH(int, nextAnnounced);
    QFETCH(int, fetches);
    QFETCH(QString, shown);
    QFETCH(QString, warning);

    Advertisement advert;
    advert.advertState = state;
    advert.advertId = advertId;
    advert.advertContent = content;
    advert.advertReadErrors = readErrors;
    int fetchCount = 0;
    QList<int> fetchedIds;
    const Advertisement::Fetch fetch = [&](int id) {
        ++fetchCount;
        fetchedIds.append(id);
        return fetched;
    };
    // Must come before the step. It lets the one expected warning past init's rule and also fails
    // the test if that warning never comes.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));

    const QString emitted = advert.step(announced, fetch);

    QCOMPARE(emitted, shown);
    // Comparing the strings does not tell null from empty, and only null means that nothing was
    // emitted.
    QCOMPARE(emitted.isNull(), shown.isNull());
    QCOMPARE(advert.advertState.load(), nextState);
    QCOMPARE(advert.advertId, nextAdvertId);
    QCOMPARE(advert.advertContent, nextContent);
    QCOMPARE(advert.advertReadErrors, nextReadErrors);
    QCOMPARE(announced, nextAnnounced);
    QCOMPARE(fetchCount, fetches);
    // Compared with the id the row started with, because the step may have changed the object's
    // own.
    for (int id : fetchedIds)
        QCOMPARE(id, advertId);
}

void TestAdvertisement::reactionsFromTheDialog_data()
{
    QTest::addColumn<AdvertState>("reaction");
    QTest::addColumn<AdvertState>("state");
    QTest::newRow("seen") << ADVERT_SEEN << ADVERT_SEEN;
    QTest::newRow("closed") << ADVERT_CLOSED << ADVERT_CLOSED;
    // Puts the advertisement back, so that a later step shows it again.
    QTest::newRow("unseen") << ADVERT_UNSEEN << ADVERT_UNSEEN;
    QTest::newRow("none ignored") << ADVERT_NONE << ADVERT_SHOWN;
    QTest::newRow("available ignored") << ADVERT_AVAILABLE << ADVERT_SHOWN;
    QTest::newRow("shown ignored") << ADVERT_SHOWN << ADVERT_SHOWN;
}

void TestAdvertisement::reactionsFromTheDialog()
{
    QFETCH(AdvertState, reaction);
    QFETCH(AdvertState, state);
    Advertisement advert;
    advert.advertState = ADVERT_SHOWN;
    advert.advertId = 12;
    advert.react(reaction);
    QCOMPARE(advert.advertState.load(), state);
}

void TestAdvertisement::reportedWithTheStatus_data()
{
    QTest::addColumn<AdvertState>("state");
    QTest::addColumn<int>("status");
    // The numbers sent to the server: 1 for seen, 2 for closed, 3 for unseen.
    QTest::addColumn<int>("reportedState"); // 0: nothing sent
    QTest::addColumn<int>("advertIdAfter");
    QTest::newRow("closed, answered 200") << ADVERT_CLOSED << 200 << 2 << 0;
    // Any id left after the reply is one still to be reported: 503 keeps 12, while 200 sets it to
    // 0.
    QTest::newRow("closed, answered 503") << ADVERT_CLOSED << 503 << 2 << 12;
    QTest::newRow("seen, answered 200") << ADVERT_SEEN << 200 << 1 << 0;
    QTest::newRow("unseen, answered 200") << ADVERT_UNSEEN << 200 << 3 << 0;
    // Even a 200 must not clear the id when the report held nothing.
    QTest::newRow("shown sends nothing") << ADVERT_SHOWN << 200 << 0 << 12;
    QTest::newRow("available sends nothing") << ADVERT_AVAILABLE << 200 << 0 << 12;
}

void TestAdvertisement::reportedWithTheStatus()
{
    QFETCH(AdvertState, state);
    QFETCH(int, status);
    QFETCH(int, reportedState);
    QFETCH(int, advertIdAfter);
    Advertisement advert;
    advert.advertState = state;
    advert.advertId = 12;
    const Advertisement::Report report = advert.report();
    QCOMPARE(report.advertState, reportedState);
    QCOMPARE(report.advertId, reportedState == 0 ? 0 : 12);
    advert.reported(report, status);
    QCOMPARE(advert.advertId, advertIdAfter);
    // The reply changes only the id; leaving the state is left to the next step.
    QCOMPARE(advert.advertState.load(), state);
}

// With id 7 announced, step 1 takes it over, step 2 makes it available, steps 3 to 5 fetch and
// fail, and step 6 gives up.
void TestAdvertisement::givenUpAfterThreeFailedFetches()
{
    Advertisement advert;
    int announced = 7;
    int fetches = 0;
    const Advertisement::Fetch failing = [&](int) {
        ++fetches;
        return QString();
    };
    // Each expected warning is used up by one message, so all three are registered, numbered 1 to
    // 3.
    for (int n = 1; n <= 3; ++n) {
        QTest::ignoreMessage(QtWarningMsg,
                             qPrintable(QStringLiteral(
                                 "Error during reading advertisement from server, err num  %1")
                                            .arg(n)));
    }
    QString shown;
    // Ten steps leave four after giving up, which show that fetching does not start again.
    for (int i = 0; i < 10; ++i)
        shown += advert.step(announced, failing);
    QVERIFY(shown.isEmpty());
    QCOMPARE(fetches, 3);
    QCOMPARE(advert.advertState.load(), ADVERT_NONE);
    QCOMPARE(advert.advertId, 0);
    // Zeroed when the id was taken over, so the same advertisement is not picked up a second time.
    QCOMPARE(announced, 0);
}

QTEST_GUILESS_MAIN(TestAdvertisement)
#include "tst_advertisement.moc"
