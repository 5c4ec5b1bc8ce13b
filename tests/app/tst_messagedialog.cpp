// The message dialog hub: one message per reply code at a time, closing itself after its
// interval; the advertisement window and exactly one reaction for each way it ends; what is
// asked while a request of the GUI thread waits opens once the wait is over.
#include "MessageDialog.h"
#include "ModalDriver.h"
#include "ServiceConfig.h"
#include "TestEnvironment.h"
#include "UrlCatcher.h"
#include "WindowLoop.h"
#include "ui_MessageDialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QSignalSpy>
#include <QtTest>

#include <optional>

namespace {

// kHome and kHost repeat web_site_home and web_site_host from the configuration written in init().
// The expected message text and table rows spell the same addresses out again, so a change to one
// has to be made in all of them.
const QString kHome = QStringLiteral("https://www.torvaline.test/");
const QString kHost = QStringLiteral("www.torvaline.test");
// The label must show this markup unchanged. The address in it is the one the "link" row
// activates.
const QString kAdvert = QStringLiteral("<p>Get <a href=\"https://www.torvaline.test/offer\">more space</a></p>");

// Keeps the order in which the button box returns its buttons. The lists are compared element by
// element, so {"Close", "torvaline.test"} would not match the same two texts reversed.
QStringList buttonTexts(MessageDialog *dialog)
{
    QStringList out;
    for (QAbstractButton *button : dialog->form()->buttonBox->buttons())
        out << button->text();
    return out;
}

// Finds the first button whose text matches exactly, or returns null when there is none.
QAbstractButton *button(MessageDialog *dialog, const QString &text)
{
    for (QAbstractButton *b : dialog->form()->buttonBox->buttons())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Lists the first argument of each recorded signal in the order of emission. Plain ints let the
// result be compared directly with the QList<int> column of the advertisement table.
QList<int> reactions(const QSignalSpy &spy)
{
    QList<int> out;
    for (const QList<QVariant> &args : spy)
        out << int(args.at(0).value<AdvertState>());
    return out;
}

// A hub is itself a MessageDialog and can be among the top-level widgets without showing, so the
// visibility check keeps such a hub out of the count.
int visibleMessageDialogs()
{
    int count = 0;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (qobject_cast<MessageDialog *>(w) && w->isVisible())
            ++count;
    return count;
}

} // namespace

// Outside a GuiRequestWait, a show call returns only once its window has closed. Each test
// therefore queues its step on a ModalDriver before calling the hub, lets the step inspect and
// close the window, and checks the captured values afterwards. One step serves one window, in the
// order the steps were added.
class TestMessageDialog : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void messageForCode_data();
    void messageForCode();
    void oneMessageAtATime();
    void closesItselfAfterInterval();
    void linkOpensHomeAndStays();
    void onlyWebLinksOpen();
    void accountButtonOpensHomeAndCloses();
    void advertisementReaction_data();
    void advertisementReaction();
    void advertisementWhileMessageOpen();
    void askedWhileARequestWaits();

private:
    // Replaced for each test by init() and released by cleanup(), after the service configuration
    // has been put back.
    std::unique_ptr<TestEnvironment> env;
};

void TestMessageDialog::init()
{
    env = std::make_unique<TestEnvironment>();
    // The web site's host, home address and domain, as a service configuration gives them.
    QDir().mkpath(env->configHome() + "/Torvaline");
    QFile config(env->configHome() + "/Torvaline/service.conf");
    QVERIFY(config.open(QIODevice::WriteOnly));
    config.write("web_site_host=www.torvaline.test\nweb_site_home=https://www.torvaline.test/\n"
                 "service_domain=torvaline.test\n");
    // Closing flushes the buffered text to disk. ServiceConfig::load() on the next line could
    // otherwise read an empty file.
    config.close();
    ServiceConfig::load();
    // Shows that the file was really read, so a wrong path or key fails here and not as a
    // confusing text mismatch in a later test.
    QCOMPARE(ServiceConfig::webSiteHost(), kHost);
}

void TestMessageDialog::cleanup()
{
    // The configuration sits behind static functions and outlives the test object, so it is reset
    // here to keep these values from reaching whatever runs next.
    ServiceConfig::resetToBuiltIn();
    env.reset();
}

void TestMessageDialog::messageForCode_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("sentence");
    QTest::addColumn<QStringList>("buttons");

    const QString unknown = "Unknown connection error has occured. Try again.";
    QTest::newRow("400") << 400 << "Account with that email already exist. Register under another email address."
                         << QStringList{"Close"};
    // The one row with a second button. Its text is the service_domain value from init(), while
    // the sentence names the web_site_host value.
    QTest::newRow("417") << 417
                         << "Your account is inactive. Please activate it by clicking activation link that you had "
                            "received in registration email from www.torvaline.test"
                         << QStringList{"Close", "torvaline.test"};
    // Codes without a sentence of their own share the general one. The rows include a success
    // code, 200, and 499, which shows that being in the 4xx range like 400 and 417 is not enough
    // to get a special text.
    QTest::newRow("0") << 0 << unknown << QStringList{"Close"};
    QTest::newRow("200") << 200 << unknown << QStringList{"Close"};
    QTest::newRow("503") << 503 << unknown << QStringList{"Close"};
    QTest::newRow("499") << 499 << unknown << QStringList{"Close"};
}

void TestMessageDialog::messageForCode()
{
    QFETCH(int, code);
    QFETCH(QString, sentence);
    MessageDialog hub;
    QString text;
    QString title;
    QStringList buttons;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        text = dialog->form()->messageLabel->text();
        title = dialog->windowTitle();
        buttons = buttonTexts(dialog);
        // Ends the modal loop so that showMessageDialog() returns. The label and buttons have to
        // be read before this, while the window is open.
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(code));
    QCOMPARE(title, QStringLiteral("Torvaline Message"));
    // Compares the whole markup: the sentence for the code sits between a fixed head and a fixed
    // tail, whose link uses the home address as target and the host as visible text.
    QCOMPARE(text, QStringLiteral("<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
                                  "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" "
                                  "font-size:12px;\">")
                       + sentence
                       + QStringLiteral("<br><br><br> Check <a href=\"https://www.torvaline.test/\"><span style=\" "
                                        "text-decoration: underline; color:black;\">www.torvaline.test</span></a> for "
                                        "more information.</span></p></body></html>"));
    QTEST(buttons, "buttons");
    QVERIFY(!hub.isMessageShown());
}

void TestMessageDialog::oneMessageAtATime()
{
    MessageDialog hub;
    int openWhileFirst = 0;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        hub.showMessageDialog(ServerReplyError(400)); // dropped, not queued
        // Counted while the first window is still open: a second window opened by the nested call
        // would make this 2.
        openWhileFirst = visibleMessageDialogs();
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(503));
    QCOMPARE(openWhileFirst, 1);
    // The driver's count runs on over the whole test: still 1 here, so no second window followed
    // the first before the call returned, and 2 after the later message.
    QCOMPARE(driver.windowsSeen(), 1);

    // Once closed, the next one shows.
    QString text;
    driver.then([&](MessageDialog *dialog) {
        text = dialog->form()->messageLabel->text();
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(400));
    QCOMPARE(driver.windowsSeen(), 2);
    QVERIFY(text.contains("Account with that email already exist."));
}

void TestMessageDialog::closesItselfAfterInterval()
{
    MessageDialog hub;
    hub.setMessageCloseInterval(50);
    bool seenOpen = false;
    ModalDriver<MessageDialog> driver;
    // This step leaves the window open on purpose, so only the interval can end the call below.
    driver.then([&](MessageDialog *) { seenOpen = hub.isMessageShown(); });
    hub.showMessageDialog(ServerReplyError(503)); // returns when the interval has closed it
    QVERIFY(seenOpen);
    QVERIFY(!hub.isMessageShown());
    QCOMPARE(visibleMessageDialogs(), 0);
}

void TestMessageDialog::linkOpensHomeAndStays()
{
    UrlCatcher urls;
    MessageDialog hub;
    bool stillOpen = false;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        // Emitting the label's signal stands in for a mouse click, which would need the link's
        // position in the laid-out text.
        emit dialog->form()->messageLabel->linkActivated(kHome);
        // Read before reject(), since afterwards the window would be hidden in either case.
        stillOpen = dialog->isVisible();
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(400));
    QVERIFY(stillOpen);
    QCOMPARE(urls.opened, QList<QUrl>{QUrl(kHome)});
}

void TestMessageDialog::onlyWebLinksOpen()
{
    UrlCatcher urls;
    MessageDialog hub;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        emit dialog->form()->messageLabel->linkActivated("ftp://www.torvaline.test/file");
        emit dialog->form()->messageLabel->linkActivated("mailto:someone@torvaline.test");
        emit dialog->form()->messageLabel->linkActivated("HTTP://www.torvaline.test/page");
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(503));
    QCOMPARE(urls.opened, QList<QUrl>{QUrl("http://www.torvaline.test/page")});
}

void TestMessageDialog::accountButtonOpensHomeAndCloses()
{
    UrlCatcher urls;
    MessageDialog hub;
    ModalDriver<MessageDialog> driver;
    // No reject() here: the click itself has to close the window, or the call below would not
    // return at this point.
    driver.then([&](MessageDialog *dialog) { button(dialog, "torvaline.test")->click(); });
    hub.showMessageDialog(ServerReplyError(417)); // the button closes it
    QCOMPARE(urls.opened, QList<QUrl>{QUrl(kHome)});
    QVERIFY(!hub.isMessageShown());
}

void TestMessageDialog::advertisementReaction_data()
{
    // The "how" text selects the branch in advertisementReaction(), so the two must match exactly.
    // It can differ from the row name, as with "advert meanwhile".
    QTest::addColumn<QString>("how");
    QTest::addColumn<QList<int>>("reactions");
    QTest::addColumn<int>("urlsOpened");

    QTest::newRow("close button") << "close button" << QList<int>{ADVERT_CLOSED} << 0;
    QTest::newRow("escape") << "escape" << QList<int>{ADVERT_CLOSED} << 0;
    QTest::newRow("window closed") << "window closed" << QList<int>{ADVERT_CLOSED} << 0;
    // Following the link also closes the window, yet ADVERT_SEEN must be the sole reaction, with
    // no ADVERT_CLOSED after it.
    QTest::newRow("link") << "link" << QList<int>{ADVERT_SEEN} << 1;
    // Two requests give two reactions: the refused second advertisement is answered first with
    // ADVERT_UNSEEN, then the open one gives ADVERT_CLOSED when its button is clicked.
    QTest::newRow("another advertisement meanwhile")
        << "advert meanwhile" << QList<int>{ADVERT_UNSEEN, ADVERT_CLOSED} << 0;
    QTest::newRow("a message meanwhile") << "message meanwhile" << QList<int>{ADVERT_CLOSED} << 0;
}

void TestMessageDialog::advertisementReaction()
{
    QFETCH(QString, how);
    UrlCatcher urls;
    MessageDialog hub;
    QSignalSpy spy(&hub, &MessageDialog::reactionOnAdvertisement);
    QString title;
    QString content;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        title = dialog->windowTitle();
        content = dialog->form()->messageLabel->text();
        QCOMPARE(buttonTexts(dialog), QStringList{"Close"});
        if (how == "close button")
            dialog->form()->buttonBox->button(QDialogButtonBox::Close)->click();
        else if (how == "escape")
            QTest::keyClick(dialog, Qt::Key_Escape);
        else if (how == "window closed")
            dialog->close();
        else if (how == "link")
            emit dialog->form()->messageLabel->linkActivated("https://www.torvaline.test/offer");
        else if (how == "advert meanwhile") {
            hub.showAdvertisement("<p>another</p>");
            QVERIFY(dialog->isVisible());
            dialog->form()->buttonBox->button(QDialogButtonBox::Close)->click();
        } else if (how == "message meanwhile") {
            // Queued, so this step returns first and the message is then asked from the event loop
            // while the advertisement is still open. The step closes nothing itself: the message
            // has to do that.
            QMetaObject::invokeMethod(&hub, [&] { hub.showMessageDialog(ServerReplyError(503)); },
                                      Qt::QueuedConnection);
        }
    });
    bool advertClosedFirst = false;
    if (how == "message meanwhile")
        driver.then([&](MessageDialog *message) {
            // When the message opens, the advertisement must already have given its one reaction
            // and gone from the screen, leaving the message as the single visible window.
            advertClosedFirst = spy.size() == 1 && visibleMessageDialogs() == 1;
            message->reject();
        });
    hub.showAdvertisement(kAdvert);
    if (how == "message meanwhile") {
        // The message may still be open or yet to open when showAdvertisement() returns, so events
        // are run until both steps are used and the message is closed.
        QTRY_VERIFY(driver.done() && !hub.isMessageShown());
        QVERIFY(advertClosedFirst);
    }
    QCOMPARE(title, QStringLiteral("Announcement from Torvaline"));
    QCOMPARE(content, kAdvert);
    QTEST(reactions(spy), "reactions");
    QTEST(int(urls.opened.size()), "urlsOpened");
    QVERIFY(!hub.isAdvertShown());
    QCOMPARE(visibleMessageDialogs(), 0);
}

void TestMessageDialog::advertisementWhileMessageOpen()
{
    MessageDialog hub;
    QSignalSpy spy(&hub, &MessageDialog::reactionOnAdvertisement);
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        // Refused and answered at once, not kept for later: the visible count stays 1, and after
        // the message closes there is one ADVERT_UNSEEN and no advertisement pending.
        hub.showAdvertisement(kAdvert);
        QCOMPARE(visibleMessageDialogs(), 1);
        dialog->reject();
    });
    hub.showMessageDialog(ServerReplyError(400));
    QCOMPARE(reactions(spy), QList<int>{ADVERT_UNSEEN});
    QVERIFY(!hub.isAdvertShown());
}

// An advertisement and then a message asked while a request waits: nothing opens in the wait;
// the message puts the advertisement aside, which was never shown (ADVERT_UNSEEN, so the engine
// offers it again); a second advertisement and a second message are answered as with one open;
// the message opens once, after the wait.
void TestMessageDialog::askedWhileARequestWaits()
{
    MessageDialog hub;
    QSignalSpy spy(&hub, &MessageDialog::reactionOnAdvertisement);
    QStringList opened;
    ModalDriver<MessageDialog> driver;
    driver.then([&](MessageDialog *dialog) {
        opened << dialog->windowTitle();
        dialog->reject();
    });
    // Held in an optional so the wait can be ended in the middle of the test while the hub, spy
    // and driver live on.
    auto wait = std::make_optional<GuiRequestWait>();
    hub.showAdvertisement(kAdvert);
    // True although no window is visible: an advertisement held back by the wait already counts as
    // shown, which is why the next one is refused.
    QVERIFY(hub.isAdvertShown());
    hub.showAdvertisement(kAdvert);
    QCOMPARE(reactions(spy), QList<int>{ADVERT_UNSEEN});
    hub.showMessageDialog(ServerReplyError(417));
    // The first ADVERT_UNSEEN answers the second advertisement, the other one answers the first,
    // pushed out by the message.
    QCOMPARE(reactions(spy), (QList<int>{ADVERT_UNSEEN, ADVERT_UNSEEN}));
    QVERIFY(!hub.isAdvertShown());
    QVERIFY(hub.isMessageShown());
    hub.showMessageDialog(ServerReplyError(400));
    // What is posted meanwhile is delivered, as the wait's loop delivers it: nothing opens.
    QCoreApplication::processEvents();
    // A second pass also delivers what the first pass may have posted.
    QCoreApplication::processEvents();
    QCOMPARE(visibleMessageDialogs(), 0);
    QVERIFY(opened.isEmpty());

    wait.reset();
    // isMessageShown() has been true since the message was asked, so its turning false means the
    // message has opened and been closed by the step.
    QTRY_VERIFY(!hub.isMessageShown());
    // A single title shows that the message for 400, asked while the one for 417 was pending, was
    // dropped.
    QCOMPARE(opened, QStringList{QStringLiteral("Torvaline Message")});
    QCOMPARE(spy.size(), 2);
    // Once over, the hub shows at once again.
    driver.then([&](MessageDialog *dialog) {
        opened << dialog->windowTitle();
        dialog->reject();
    });
    hub.showAdvertisement(kAdvert);
    // Checked without waiting for events: with the wait over, the advertisement opens and closes
    // within the call itself.
    QCOMPARE(opened.size(), 2);
    QCOMPARE(opened.last(), QStringLiteral("Announcement from Torvaline"));
    QCOMPARE(reactions(spy).last(), int(ADVERT_CLOSED));
}

TORVALINE_TEST_MAIN(TestMessageDialog)
#include "tst_messagedialog.moc"
