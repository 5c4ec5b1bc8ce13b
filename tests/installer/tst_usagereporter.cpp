// Usage reporter: hit addresses with a fixed clock and random source, the domain hash, and
// hits sent to a recording server on loopback.

#include "RSGoogleAnalytics.h"
#include "RecordingHttpServer.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"

#include <QApplication>
#include <QtTest>

#include <memory>

namespace {

// Gives out the listed values in order, then 0 once they are used up. The queue is held by a
// shared pointer so that copies of the returned function go on from the same position instead of
// each starting again.
RSGoogleAnalytics::RandomSource draws(QList<int> values)
{
    auto queue = std::make_shared<QList<int>>(values);
    return [queue] { return queue->isEmpty() ? 0 : queue->takeFirst(); };
}

} // namespace

class TestUsageReporter : public QObject
{
    Q_OBJECT

private slots:
    // The configured host is process-wide, so it is put back after each test function and data
    // row.
    void cleanup() { ServiceConfig::resetToBuiltIn(); }

    void eventUrl_data();
    void eventUrl();
    void domainHash_data();
    void domainHash();
    void randomNumber_data();
    void randomNumber();
    void defaultSequenceIsUnseeded();
    void offWithoutHost();
    void sendsHitsToTheHost();
    void destructorWaitsForEveryHit();
    void destructorWithNothingPending();
};

void TestUsageReporter::eventUrl_data()
{
    QTest::addColumn<QString>("label");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("expected");

    const QString head = QStringLiteral(
        "http://analytics.test:8080/__utm.gif?utmwv=5.1.5&utmn=1073774593&utmcs=UTF-8&utmsr=-&utmsc=-"
        "&utmul=-&utmje=0&utmr=&utmfl=-&utmdt=TorvalineDesktop&utmp=%2Fdesktop&utmac=UA-12345678-1"
        "&utmhn=www.torvaline.test&utmcc=__utma%3D37498534.65538.1700000000.1700000000.1700000000.1"
        "%3B%2B__utmz%3D37498534.1700000000.1.1.utmcsr%3D(direct)%7Cutmccn%3D(direct)%7Cutmcmd%3D(none)%3B");
    QTest::newRow("start") << "Start" << QString()
                           << head + QStringLiteral("&utme=5(Desktop*Installer*Start)&utmt=event");
    QTest::newRow("with value") << "Installed" << "7"
                                << head + QStringLiteral("&utme=5(Desktop*Installer*Installed)(7)&utmt=event");
    // eventUrl() returns the label as it stands, spaces included. The space turns into %20 on the
    // way to the server, which destructorWaitsForEveryHit() checks.
    QTest::newRow("label unencoded") << "AppStart OK & more" << QString()
                                     << head + QStringLiteral("&utme=5(Desktop*Installer*AppStart OK & more)&utmt=event");
}

void TestUsageReporter::eventUrl()
{
    QFETCH(QString, label);
    QFETCH(QString, value);
    QFETCH(QString, expected);
    ServiceConfig::setUsageReportHost(QStringLiteral("analytics.test:8080"));
    RSGoogleAnalytics reporter(QStringLiteral("UA-12345678-1"), QStringLiteral("www.torvaline.test"));
    // The first draw goes to "utmn", the second into the cookie.
    reporter.setRandomSource(draws({16384, 1}));
    // One clock value fills four fields: three times in __utma and once in __utmz.
    reporter.setClock([] { return qint64(1700000000); });
    QCOMPARE(reporter.eventUrl(QStringLiteral("Desktop"), QStringLiteral("Installer"), label, value), expected);
}

void TestUsageReporter::domainHash_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("hash");
    QTest::newRow("empty") << QString() << 0;
    // The expected value comes from walking the characters from last to first. 'c' gives 99 *
    // 16385 = 1622115, 'b' brings it to 105421072, and 'a' to 37651568.
    QTest::newRow("abc") << "abc" << 37651568;
    QTest::newRow("web site") << "www.torvaline.test" << 37498534;
    QTest::newRow("product site") << "www.torvaline.com" << 238699142;
    // The expected value needs the character as one Latin-1 byte, 0xE9, read as signed -23: -23 *
    // 16385 = -376855, whose low seven bits are then flipped, giving -376938. An unsigned byte or
    // the two UTF-8 bytes would hash differently.
    QTest::newRow("byte above 127 counts negative") << QStringLiteral("\u00e9") << -376938;
}

void TestUsageReporter::domainHash()
{
    QFETCH(QString, host);
    QFETCH(int, hash);
    QCOMPARE(RSGoogleAnalytics::domainHash(host), hash);
}

void TestUsageReporter::randomNumber_data()
{
    QTest::addColumn<int>("draw");
    QTest::addColumn<int>("number");
    // The expected numbers equal draw * 2^31 / 32767 with the fraction dropped. For 16384 that is
    // 1073774593.00003, so 1073774593.
    QTest::newRow("zero") << 0 << 0;
    QTest::newRow("one") << 1 << 65538;
    QTest::newRow("middle") << 16384 << 1073774593;
    // 32767 scales to exactly 2^31, one more than an int holds, so it wraps to the lowest int.
    // That value is written as a subtraction because 2147483648 doesn't fit an int literal.
    QTest::newRow("top draw wraps") << 32767 << int(-2147483647 - 1);
}

void TestUsageReporter::randomNumber()
{
    QFETCH(int, draw);
    QFETCH(int, number);
    // Braces are needed: with parentheses this line would declare a function taking two function
    // parameters.
    RSGoogleAnalytics reporter{QString(), QString()};
    reporter.setRandomSource(draws({draw}));
    QCOMPARE(reporter.randomNumber(), number);
}

void TestUsageReporter::defaultSequenceIsUnseeded()
{
    RSGoogleAnalytics::RandomSource source = RSGoogleAnalytics::defaultRandomSource();
    // These are the well-known first values of rand() in the Microsoft C runtime without a call to
    // srand(). sendsHitsToTheHost() expects the same start in its own reporter, so each source has
    // to begin its sequence anew.
    QCOMPARE(source(), 41);
    QCOMPARE(source(), 18467);
    QCOMPARE(source(), 6334);
}

void TestUsageReporter::offWithoutHost()
{
    TestEnvironment env;
    // An empty host switches reporting off: trackEvent() must neither start a request nor log an
    // address.
    ServiceConfig::setUsageReportHost(QString());
    RSGoogleAnalytics reporter(QStringLiteral("UA-12345678-1"), QStringLiteral("www.torvaline.test"));
    reporter.trackEvent(QStringLiteral("Desktop"), QStringLiteral("Installer"), QStringLiteral("Start"), QString());
    QCOMPARE(reporter.pendingReplies(), 0);
    QVERIFY(!env.logged(QStringLiteral("GA URL:")));
}

void TestUsageReporter::sendsHitsToTheHost()
{
    TestEnvironment env;
    RecordingHttpServer server;
    ServiceConfig::setUsageReportHost(server.host());
    RSGoogleAnalytics reporter(QStringLiteral("UA-12345678-1"), QStringLiteral("www.torvaline.test"));
    reporter.setClock([] { return qint64(1700000000); });
    reporter.trackEvent(QStringLiteral("Desktop"), QStringLiteral("Installer"), QStringLiteral("Start"), QString());
    // QTRY_COMPARE keeps the event loop running while it waits, which the request and the server's
    // answer need.
    QTRY_COMPARE(server.hits().size(), 1);
    const RecordedHit hit = server.hits().first();
    QCOMPARE(hit.method, QByteArray("GET"));
    // No random source is set, so the default sequence applies: its first draw, 41, scales to
    // 2687058, and its second, 18467, to the 1210290247 in the cookie.
    QVERIFY(hit.target.startsWith("/__utm.gif?utmwv=5.1.5&utmn=2687058&"));
    QVERIFY(hit.target.contains("&utmcc=__utma%3D37498534.1210290247.1700000000."));
    QVERIFY(hit.target.endsWith("&utme=5(Desktop*Installer*Start)&utmt=event"));
    QCOMPARE(hit.headers.value("user-agent"), QByteArray("Mozilla/5.0 (compatible; Torvaline Desktop 1.0.1655)"));
    QTRY_COMPARE(reporter.pendingReplies(), 0);
}

void TestUsageReporter::destructorWaitsForEveryHit()
{
    TestEnvironment env;
    RecordingHttpServer server;
    ServiceConfig::setUsageReportHost(server.host());
    auto reporter = std::make_unique<RSGoogleAnalytics>(QStringLiteral("UA-12345678-1"),
                                                        QStringLiteral("www.torvaline.test"));
    // Two hits back to back; the first is answered, the second waits until the reporter is
    // being destroyed, which must wait for it although the first one has finished.
    server.holdFrom(1);
    reporter->trackEvent(QStringLiteral("Desktop"), QStringLiteral("Installer"), QStringLiteral("Installed"), QString());
    reporter->trackEvent(QStringLiteral("Desktop"), QStringLiteral("Installer"), QStringLiteral("AppStart OK"), QString());
    QTRY_COMPARE(server.answered(), 1);
    // The first reply must be finished and gone before the reporter is destroyed; otherwise the
    // destructor could pass by waiting for the first reply alone.
    QTRY_COMPARE(reporter->pendingReplies(), 1);
    // reset() blocks this function until the held hit is answered, so the release has to come from
    // a timer that fires inside the destructor's own event loop.
    QTimer releaser;
    QObject::connect(&releaser, &QTimer::timeout, &server, [&server] {
        if (server.waiting() > 0)
            server.release();
    });
    releaser.start(10);
    reporter.reset();
    QCOMPARE(server.hits().size(), 2);
    QVERIFY(server.hits().at(1).target.contains("Installer*AppStart%20OK"));
    // Checked right after reset(), so a destructor that returned early would leave this at 1.
    QCOMPARE(server.answered(), 2);
}

void TestUsageReporter::destructorWithNothingPending()
{
    TestEnvironment env;
    // With a host set, the zero below comes from having tracked no event, not from reporting being
    // off.
    ServiceConfig::setUsageReportHost(QStringLiteral("127.0.0.1:9"));
    auto reporter = std::make_unique<RSGoogleAnalytics>(QString(), QString());
    QCOMPARE(reporter->pendingReplies(), 0);
    reporter.reset(); // returns at once: no loop is entered
}

TORVALINE_TEST_MAIN(TestUsageReporter)

#include "tst_usagereporter.moc"
