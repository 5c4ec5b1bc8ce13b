// The Facebook provider without a web view: page events and Graph replies in, signals and
// server requests out, against the in-process development server. GUI thread.

#include "LoginTestSupport.h"

#include "FacebookSuplier.h"
#include "FaultScript.h"
#include "SuppliersManager.h"

#include <QSignalSpy>

using namespace LoginTest;

// QFETCH and addColumn() can carry these types once they are declared to the meta-type system. The
// list of pairs needs the FaultList alias, as the comma in its type would split the macro's
// argument.
Q_DECLARE_METATYPE(QList<WebReply>)
Q_DECLARE_METATYPE(Fault)
using FaultList = QList<QPair<QString, Fault>>;
Q_DECLARE_METATYPE(FaultList)

namespace {

const QString kFacebook = QStringLiteral("https://www.facebook.test");
const QString kGraph = QStringLiteral("https://graph.facebook.test/");
const QString kRedirect = kHome + QStringLiteral("facebook-desktop.html");
const QString kToken = QStringLiteral("EAAtok3n_42");
const QString kFacebookId = QStringLiteral("100004513876542");

// Builds an event as the web view would report it: a page that was loaded or failed to load.
WebReply page(const QString &url, QNetworkReply::NetworkError error = QNetworkReply::NoError,
              const QString &errorText = QString())
{
    WebReply r;
    r.origin = WebReply::PageNavigation;
    r.url = QUrl(url);
    r.error = error;
    r.errorText = errorText;
    return r;
}

// Builds the answer to a request the provider sent itself. The default address carries kToken; a
// test that uses another token must pass the matching address.
WebReply graph(const QByteArray &body, int status = 200, const QString &url = QString())
{
    WebReply r;
    r.origin = WebReply::OwnRequest;
    r.url = QUrl(url.isEmpty() ? kGraph + "me?fields=username,first_name,email&access_token=" + kToken : url);
    r.httpStatus = status;
    r.body = body;
    return r;
}

// Has no user name, so the first name is what gets registered. The id equals kFacebookId, from
// which serverAnswers() derives the expected password.
const QByteArray kFullRecord = "{\"id\":\"100004513876542\",\"first_name\":\"Ann\",\"email\":\"ann@example.com\"}";

// What the message documents say, by their words.
QString infoWords(const QSignalSpy &spy)
{
    // No message at all gives an empty string, which is what an empty "info" column in the tables
    // stands for.
    if (spy.isEmpty())
        return QString();
    const QString html = spy.last().at(0).toString();
    // Reduces the last message to its telling words and the button text, as in "Unknown error. /
    // Back". A message without a button ends in " / ".
    for (const char *words : {"is loading", "Problem with Internet connection.", "Could not log in!",
                              "already used to regular login", "has been deleted",
                              "exceeded for this month", "exceeded for today", "Unknown error."})
        if (html.contains(QLatin1String(words)))
            return QLatin1String(words) + QStringLiteral(" / ") + spy.last().at(1).toString();
    // An unknown document is returned whole, so that a failed comparison shows its text.
    return html;
}

} // namespace

// Each test function and each data row gets its own server, storage, provider and spies through
// init() and cleanup(). The provider is driven by calling its slots directly, and what it does is
// read from the spies, the server's request list and the log.
class TestFacebookSupplier : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        QVERIFY(client.start(kHome, kFacebook, kGraph));
        // Made after client.start(), so that the addresses, salt and storage are in place before
        // the provider can ask for them. The spies follow at once and miss no signal from logIn()
        // onwards.
        provider = std::make_unique<FacebookSuplier>();
        infoBox = std::make_unique<QSignalSpy>(provider.get(), &Supplier::showInfoBox);
        loads = std::make_unique<QSignalSpy>(provider.get(), &Supplier::loadPage);
        blanks = std::make_unique<QSignalSpy>(provider.get(), &Supplier::setHtml);
        requests = std::make_unique<QSignalSpy>(provider.get(), &Supplier::sendRequest);
        choose = std::make_unique<QSignalSpy>(provider.get(), &Supplier::goToChooseTab);
        succeeded = std::make_unique<QSignalSpy>(provider.get(), &Supplier::logInSucceed);
        closes = std::make_unique<QSignalSpy>(provider.get(), &Supplier::closeLoginDialog);
        chooseErrors = std::make_unique<QSignalSpy>(provider.get(), &Supplier::showChooseTabErrorLabel);
        balloons = std::make_unique<QSignalSpy>(provider.get(), &Supplier::showSystrayMessage);
    }
    void cleanup()
    {
        infoBox.reset(); loads.reset(); blanks.reset(); requests.reset(); choose.reset();
        succeeded.reset(); closes.reset(); chooseErrors.reset(); balloons.reset();
        // Destroyed before client.stop(), while the storage and server it works with still exist.
        provider.reset();
        client.stop();
    }

    void dialogAddress();
    void passwordDerivation();
    void pageEvents_data();
    void pageEvents();
    void graphReplies_data();
    void graphReplies();
    void serverAnswers_data();
    void serverAnswers();
    void closingBalloon();
    void tryAgainStartsOver();

private:
    // Brings the provider to the point where it waits for the Graph record. logIn() has shown the
    // loading message by then, so tests that check messages clear infoBox after this call.
    void toToken()
    {
        provider->logIn();
        provider->replyFinished(page(kRedirect + "#access_token=" + kToken + "&expires_in=5183"));
    }

    Client client;
    std::unique_ptr<FacebookSuplier> provider;
    std::unique_ptr<QSignalSpy> infoBox, loads, blanks, requests, choose, succeeded, closes,
        chooseErrors, balloons;
};

void TestFacebookSupplier::dialogAddress()
{
    // No page is loaded here: the provider asks for the dialog through the loadPage signal, and
    // the test reads the address from it.
    provider->logIn();
    QCOMPARE(loads->count(), 1);
    QCOMPARE(loads->at(0).at(0).toUrl().toString(),
             QStringLiteral("https://www.facebook.test/dialog/oauth?client_id=123456789012345&redirect_uri="
                            "https://www.torvaline.test/facebook-desktop.html&display=popup&scope=email"
                            "&response_type=token"));
    // The loading message has no button text, hence nothing after the slash.
    QCOMPARE(infoWords(*infoBox), QStringLiteral("is loading / "));
    QCOMPARE(infoBox->last().at(2).toBool(), false);
}

void TestFacebookSupplier::passwordDerivation()
{
    // Pins the derivation for one id and salt. The password isn't stored with the test data but
    // computed again for each login, so a changed result would no longer open an account
    // registered with the old one.
    QCOMPARE(FacebookSuplier::derivePassword(kFacebookId, kDummySalt),
             QStringLiteral("b59ba0c0d506d718e1a7e346715d415d2012b022"));
}

void TestFacebookSupplier::pageEvents_data()
{
    QTest::addColumn<WebReply>("event");
    QTest::addColumn<QString>("graphRequest"); // empty: none sent
    QTest::addColumn<int>("blankPages");
    QTest::addColumn<int>("backToChoose");
    QTest::addColumn<QString>("info");
    // True where the login still counts as unfinished, so that closing the window brings a
    // reminder.
    QTest::addColumn<bool>("balloonOnClose");

    const QString graphUrl = kGraph + "me?fields=username,first_name,email&access_token=";
    // The token ends at the '&', so the Graph address must carry EAAtok3n_42 without the expiry.
    // The page is blanked at once, and closing the window now brings no balloon.
    QTest::newRow("token, then more parameters")
        << page(kRedirect + "#access_token=" + kToken + "&expires_in=5183") << graphUrl + kToken << 1 << 0
        << QString() << false;
    // The page still counts as the redirect with a token, so it is blanked and the balloon is off,
    // but "-abc" yields no token and no request.
    QTest::newRow("token part starts with another character")
        << page(kRedirect + "#access_token=-abc&expires_in=1") << QString() << 1 << 0 << QString() << false;
    // This row and the next two show that a token is taken when the host, the https scheme and the
    // page origin all fit. With one of them wrong the event has no effect at all.
    QTest::newRow("token on another host")
        << page("https://evil.test/facebook-desktop.html#access_token=abc") << QString() << 0 << 0 << QString() << true;
    QTest::newRow("token over plain http")
        << page("http://www.torvaline.test/facebook-desktop.html#access_token=abc") << QString() << 0 << 0
        << QString() << true;
    QTest::newRow("token in an own request's answer")
        << graph("{}", 200, kRedirect + "#access_token=abc") << QString() << 0 << 0 << QString() << true;
    // The dialog's refusal arrives in the query instead of the fragment. The user goes back to the
    // choice of login without an error message.
    QTest::newRow("refusal")
        << page(kRedirect + "?error_reason=user_denied&error=access_denied&error_description=Permissions+error")
        << QString() << 1 << 1 << QString() << true;
    QTest::newRow("Facebook's home page") << page(kFacebook + "/home.php?ref=x") << QString() << 1 << 1 << QString()
                                          << true;
    // The error text holds an address with a parameter, which must stay out of the log; the loop
    // at the end of pageEvents() looks for it.
    QTest::newRow("failed load")
        << page(kFacebook + "/dialog/oauth?client_id=1", QNetworkReply::UnknownNetworkError,
                "Error transferring https://www.facebook.test/dialog/oauth?secret=1 - server replied: Bad Gateway")
        << QString() << 1 << 0 << "Problem with Internet connection. / Try again" << true;
    // A cancelled load isn't treated as a connection problem: the page stays and no message
    // appears.
    QTest::newRow("cancelled load") << page(kFacebook + "/x", QNetworkReply::OperationCanceledError) << QString()
                                    << 0 << 0 << QString() << true;
}

void TestFacebookSupplier::pageEvents()
{
    QFETCH(WebReply, event);
    QFETCH(QString, graphRequest);
    QFETCH(int, blankPages);
    QFETCH(int, backToChoose);
    QFETCH(QString, info);
    QFETCH(bool, balloonOnClose);

    provider->logIn();
    // Drops the loading message from logIn(), so that "info" shows what the event itself caused.
    infoBox->clear();
    provider->replyFinished(event);
    QCOMPARE(requests->count(), graphRequest.isEmpty() ? 0 : 1);
    if (!graphRequest.isEmpty())
        QCOMPARE(requests->at(0).at(0).value<QNetworkRequest>().url().toString(), graphRequest);
    QCOMPARE(blanks->count(), blankPages);
    if (blankPages)
        QCOMPARE(blanks->at(0).at(0).toString(), QStringLiteral("<html><body></body></html>"));
    QCOMPARE(choose->count(), backToChoose);
    QCOMPARE(infoWords(*infoBox), info);

    // The close signal is expected exactly when the balloon is.
    provider->loginDialogClosed();
    QCOMPARE(balloons->count(), balloonOnClose ? 1 : 0);
    QCOMPARE(closes->count(), balloonOnClose ? 1 : 0);
    // Page events alone must not reach the development server; that starts with the Graph record.
    QCOMPARE(client.server->requestCount(), 0);
    for (const QString &line : client.env->messageTexts())
        QVERIFY2(!line.contains(QStringLiteral("secret=1")) && !line.contains(kToken), qPrintable(line));
}

void TestFacebookSupplier::graphReplies_data()
{
    QTest::addColumn<QList<WebReply>>("replies");
    QTest::addColumn<int>("logins");
    QTest::addColumn<QString>("info");
    QTest::addColumn<QString>("registeredName");

    // Two logins, because the account is unknown: the first is answered 404, then comes the
    // registration and the second login.
    QTest::newRow("record without user name: first name taken")
        << QList<WebReply> {graph(kFullRecord)} << 2 << QString() << "Ann";
    QTest::newRow("user name preferred")
        << QList<WebReply> {graph("{\"id\":\"7\",\"username\":\"ann.b\",\"first_name\":\"Ann\",\"email\":\"ann@example.com\"}")}
        << 2 << QString() << "ann.b";
    // The complete record that follows is not taken up either, so no login happens and no message
    // appears.
    QTest::newRow("no e-mail address: waits") << QList<WebReply> {graph("{\"id\":\"7\",\"first_name\":\"Ann\"}"), graph(kFullRecord)}
                                              << 0 << QString() << QString();
    // The password is derived from the id, so without one there is nothing to log in with, and the
    // user gets an error with "Try again".
    QTest::newRow("no id") << QList<WebReply> {graph("{\"first_name\":\"Ann\",\"email\":\"ann@example.com\"}")} << 0
                           << "Could not log in! / Try again" << QString();
    QTest::newRow("not JSON") << QList<WebReply> {graph("<html>")} << 0 << QString() << QString();
    // 203 is a success status too, but exactly 200 is required.
    QTest::newRow("answer other than 200 ignored")
        << QList<WebReply> {graph(kFullRecord, 203)} << 0 << QString() << QString();
    QTest::newRow("record from a page ignored")
        << QList<WebReply> {page(kGraph + "me?fields=username,first_name,email&access_token=" + kToken)} << 0
        << QString() << QString();
    // The first record settles the login. Taking the second as well would register Bob and raise
    // the login count above 2.
    QTest::newRow("second record ignored")
        << QList<WebReply> {graph(kFullRecord), graph("{\"id\":\"8\",\"first_name\":\"Bob\",\"email\":\"bob@example.com\"}")}
        << 2 << QString() << "Ann";
}

void TestFacebookSupplier::graphReplies()
{
    QFETCH(QList<WebReply>, replies);
    QFETCH(int, logins);
    QFETCH(QString, info);
    QFETCH(QString, registeredName);
    // The Graph request has to be out before the replies are fed in; the loading message is then
    // cleared.
    toToken();
    infoBox->clear();
    for (const WebReply &r : replies)
        provider->replyFinished(r);
    QCOMPARE(client.server->requestCount("login"), logins);
    QCOMPARE(infoWords(*infoBox), info);
    // The rows that end without a registration leave the name empty, and the checks below are
    // skipped for them.
    if (!registeredName.isEmpty()) {
        QCOMPARE(client.server->lastRequest("user/register").json().value("username").toString(), registeredName);
        QCOMPARE(succeeded->count(), 1);
    }
}

void TestFacebookSupplier::serverAnswers_data()
{
    QTest::addColumn<QList<QPair<QString, Fault>>>("faults");
    QTest::addColumn<bool>("knownUser");
    QTest::addColumn<int>("logins");
    QTest::addColumn<int>("registrations");
    QTest::addColumn<QString>("info");
    QTest::addColumn<bool>("loggedIn");

    using Faults = QList<QPair<QString, Fault>>;
    // The first login gets 404, which leads to a registration and a second login: two logins, one
    // registration.
    QTest::newRow("new user: 404, register, login") << Faults() << false << 2 << 1 << QString() << true;
    QTest::newRow("known user") << Faults() << true << 1 << 0 << QString() << true;
    // Both logins get 404. The second doesn't lead to another registration, which would loop; the
    // account is reported as deleted.
    QTest::newRow("404 after registering")
        << Faults {{"login", Fault::answer(404, "{}").repeat(2)}} << false << 2 << 1
        << "has been deleted / Back" << false;
    QTest::newRow("registration 400")
        << Faults {{"user/register", Fault::answer(400, "{}")}} << false << 1 << 1
        << "already used to regular login / Back" << false;
    QTest::newRow("registration 403")
        << Faults {{"user/register", Fault::answer(403, "{}")}} << false << 1 << 1
        << "exceeded for this month / Back" << false;
    QTest::newRow("registration 409")
        << Faults {{"user/register", Fault::answer(409, "{}")}} << false << 1 << 1
        << "exceeded for today / Back" << false;
    // The server knows the address but turns the login down with 401. That is reported as a
    // regular account, without trying to register.
    QTest::newRow("address of an e-mail account")
        << Faults {{"login", Fault::answer(401, "{}")}} << true << 1 << 0
        << "already used to regular login / Back" << false;
    // A 500 is tried again up to three logins in all, while the 503 in the next row ends the
    // attempt after one.
    QTest::newRow("no usable answer, three times")
        << Faults {{"login", Fault::answer(500, "{}").repeat(3)}} << true << 3 << 0 << "Unknown error. / Back" << false;
    QTest::newRow("other status") << Faults {{"login", Fault::answer(503, "{}")}} << true << 1 << 0
                                  << "Unknown error. / Back" << false;
}

void TestFacebookSupplier::serverAnswers()
{
    using Faults = QList<QPair<QString, Fault>>;
    QFETCH(Faults, faults);
    QFETCH(bool, knownUser);
    QFETCH(int, logins);
    QFETCH(int, registrations);
    QFETCH(QString, info);
    QFETCH(bool, loggedIn);

    const QString password = FacebookSuplier::derivePassword(kFacebookId, kDummySalt);
    // The account gets the derived password beforehand, so the provider's first login fits it.
    if (knownUser)
        client.server->createAccount(QStringLiteral("ann@example.com"), password);
    // Traces of an earlier session. A successful login must replace the session and empty the
    // upload cache; a failed one must leave both as they were.
    client.storage->storeSessionId(QStringLiteral("old-session"));
    client.storage->storeFileInUploadCache(QStringLiteral("/home/ann/a.txt"), false);
    for (const auto &f : faults)
        client.server->addFault(f.first, f.second);
    // Leaves in the list just what the provider sends from here on.
    client.server->clearRequests();

    toToken();
    infoBox->clear();
    provider->replyFinished(graph(kFullRecord));
    QCOMPARE(client.server->requestCount("login"), logins);
    QCOMPARE(client.server->requestCount("user/register"), registrations);
    QCOMPARE(infoWords(*infoBox), info);
    // Holds for repeated logins too: each attempt carries the same account type, address and
    // password.
    for (const RecordedRequest &r : client.server->requests("login")) {
        QCOMPARE(r.json().value("account_type").toString(), QStringLiteral("FB"));
        QCOMPARE(r.json().value("user").toString(), QStringLiteral("ann@example.com"));
        QCOMPARE(r.json().value("password").toString(), password);
    }
    QCOMPARE(succeeded->count(), loggedIn ? 1 : 0);
    QCOMPARE(closes->count(), loggedIn ? 1 : 0);
    if (loggedIn) {
        // The account exists by now, from the setup or the provider's registration, so this call
        // serves to get at its data key.
        const AccountSession account = client.server->createAccount(QStringLiteral("ann@example.com"), password);
        QCOMPARE(client.storage->getDataKey(), account.dataKey);
        QCOMPARE(client.storage->getSessionId().size(), 32);
        QCOMPARE(client.storage->getFileFromUploadCache(), QString());
    } else {
        QCOMPARE(client.storage->getSessionId(), QStringLiteral("old-session"));
        QCOMPARE(client.storage->getFileFromUploadCache(), QStringLiteral("/home/ann/a.txt"));
    }
    // Each login that failed logs one line. A new user has two logins and one line, for the 404;
    // three answers of 500 give three lines.
    QCOMPARE(client.env->countLogged(QStringLiteral("LoginDialog tryLogin error: ")), logins - (loggedIn ? 1 : 0));
    // Neither the derived password nor the token may show up in the log. The failure text avoids
    // printing the line itself.
    for (const QString &line : client.env->messageTexts())
        QVERIFY2(!line.contains(password) && !line.contains(kToken), "a secret reached the log");
}

void TestFacebookSupplier::closingBalloon()
{
    provider->logIn();
    provider->loginDialogClosed();
    QCOMPARE(balloons->count(), 1);
    // The balloon carries the login action, so it can lead back to the login.
    QCOMPARE(balloons->at(0).at(2).value<TrayMessageAction>(), ACTION_LOGIN);

    // After the token, before any server answer: no balloon.
    toToken();
    // The count stays at 1: with the token in hand, the login goes on without the window.
    provider->loginDialogClosed();
    QCOMPARE(balloons->count(), 1);

    // After a failed server login: the balloon again.
    client.server->addFault(QStringLiteral("login"), Fault::answer(401, "{}"));
    // The record is accepted although the window was closed, and the 401 makes the login count as
    // unfinished again.
    provider->replyFinished(graph(kFullRecord));
    provider->loginDialogClosed();
    QCOMPARE(balloons->count(), 2);
    QCOMPARE(blanks->last().at(0).toString(), QStringLiteral("<html><body></body></html>"));
}

void TestFacebookSupplier::tryAgainStartsOver()
{
    // One fault, so it is used up by the first login and the logins after tryAgain() get the
    // server's real answers.
    client.server->addFault(QStringLiteral("login"), Fault::answer(401, "{}").repeat(1));
    toToken();
    provider->replyFinished(graph(kFullRecord));
    QCOMPARE(client.server->requestCount("login"), 1);
    provider->tryAgain();
    // One load came from toToken(), the second from tryAgain().
    QCOMPARE(loads->count(), 2);
    // The flow starts over: a new token leads to a new Graph request and login.
    provider->replyFinished(page(kRedirect + "#access_token=second"));
    // The second token stands at the end of the address with no '&' after it and is still found.
    QCOMPARE(requests->count(), 2);
    // The address carries the new token, as the answer to the second request would.
    provider->replyFinished(graph(kFullRecord, 200, kGraph + "me?fields=username,first_name,email&access_token=second"));
    QCOMPARE(client.server->requestCount("login"), 3); // 404 as a new user, then registered and in
    QCOMPARE(succeeded->count(), 1);
}

TORVALINE_TEST_MAIN(TestFacebookSupplier)
#include "tst_facebooksupplier.moc"
