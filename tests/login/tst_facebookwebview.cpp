// Facebook login in the real web view, under Xvfb, against fake OAuth and Graph servers and the
// development server on loopback. GUI thread.

#include "LoginTestSupport.h"

#include "FakeFacebookServer.h"
#include "FacebookSuplier.h"
#include "WebViewAdapter.h"

#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTcpServer>
#include <QWebEngineView>

using namespace LoginTest;

namespace {

// Tab indexes are compared as bare numbers here: 0 is the choose page and 1 is the page that a
// press of the Facebook button leads to.
int currentTab(QWidget &w) { return w.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->currentIndex(); }

// The fragment may stand anywhere in a recorded request target, so a caller can pin a path with
// the start of its query and leave the rest open.
bool served(const FakeFacebookServer &fake, const QByteArray &fragment)
{
    for (const QByteArray &t : fake.targets)
        if (t.contains(fragment))
            return true;
    return false;
}

} // namespace

// One client and one fake are started in initTestCase() and shared by all the tests, so stored
// settings and request counts carry over from one to the next. Qt Test runs the slots in the order
// of declaration. newUserIsRegisteredAndLoggedIn() compares absolute request counts and has to
// stay first; refusalReturnsToChoosePage() takes a count beforehand and compares with that.
class TestFacebookWebView : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase() { client.stop(); }

    void newUserIsRegisteredAndLoggedIn();
    void refusalReturnsToChoosePage();
    void refusedPageKeepsTryAgain();
    void screenshots();

private:
    // The lookup result is used unchecked, so the name must be the object name of a button that
    // exists in the dialog.
    void press(LoginDialog &dialog, const char *name)
    {
        dialog.findChild<QPushButton *>(QLatin1String(name))->click();
    }
    // The window as the user sees it, when screenshots are asked for.
    void shoot(LoginDialog &dialog, const QString &name)
    {
        // Without the variable the method returns before the wait, so ordinary runs lose no time
        // here.
        const QString dir = qEnvironmentVariable("TORVALINE_LOGIN_SCREENSHOTS");
        if (dir.isEmpty())
            return;
        QTest::qWait(300); // let the window paint before grabbing it
        // The picture is taken from the screen by window id. Its file is named after the given
        // name alone, so a second shot with the same name replaces the first, as happens with
        // "refused".
        dialog.screen()->grabWindow(dialog.winId()).save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

    Client client;
    FakeFacebookServer fake;
};

void TestFacebookWebView::initTestCase()
{
    // The fake starts first because its addresses are handed to the client on the next line.
    QVERIFY(fake.start());
    QVERIFY(client.start(fake.siteHome(), fake.facebookWeb(), fake.graph()));
    // The web view verifies certificates against its own store: trust the test CA there.
    const QString nssDb = client.env->home() + QStringLiteral("/.pki/nssdb");
    // The folder must exist before the tool is run on it. QProcess::execute() gives a negative
    // number when the program can't start or crashes, so comparing with 0 catches that as well as
    // a failing exit code.
    QVERIFY(QDir().mkpath(nssDb));
    QCOMPARE(QProcess::execute(QStringLiteral(TORVALINE_NSS_TRUST_TOOL), {nssDb, DevServerFixture::caFile()}), 0);
}

void TestFacebookWebView::newUserIsRegisteredAndLoggedIn()
{
    fake.dialogAnswer = FakeFacebookServer::GrantToken;
    LoginDialog dialog;
    QSignalSpy succeeded(&dialog, SIGNAL(logInSucceed(bool)));
    QSignalSpy balloons(&dialog, &LoginDialog::showSystrayMessage);
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        press(dialog, "facebookLoginPushButton");
        // Checked straight after the click, without waiting: the page must change within the click
        // itself, before anything has loaded.
        QCOMPARE(currentTab(dialog), 1);
        // A successful login hides the window without further input. The long limit leaves time
        // for the web engine to start and for the chain of requests to finish.
        QTRY_VERIFY_WITH_TIMEOUT(!dialog.isVisible(), 60000);
    });
    QVERIFY(served(fake, "/dialog/oauth?client_id=123456789012345&redirect_uri="));
    // The token in this request must be the one the fake granted, which ties the Graph query to
    // the login dialog's answer.
    QVERIFY(served(fake, "/me?fields=username,first_name,email&access_token=" + fake.token));
    QCOMPARE(client.server->requestCount("login"), 2); // 404 for a new user, then after registering
    QCOMPARE(client.server->requestCount("user/register"), 1);
    const QJsonObject registered = client.server->lastRequest("user/register").json();
    QCOMPARE(registered.value("account_type").toString(), QStringLiteral("FB"));
    QCOMPARE(registered.value("username").toString(), QStringLiteral("Ann"));
    QCOMPARE(registered.value("email").toString(), QStringLiteral("ann.fb@example.com"));

    // The account has no typed password: it is derived from the Facebook user id and a salt. The
    // test repeats the derivation, and createAccount() must then succeed for the registered
    // address and give the same data key that the client stored.
    const QString password = FacebookSuplier::derivePassword(QStringLiteral("100004513876542"), kDummySalt);
    const AccountSession account = client.server->createAccount(QStringLiteral("ann.fb@example.com"), password);
    QVERIFY(account.ok);
    QCOMPARE(client.storage->getDataKey(), account.dataKey);
    QCOMPARE(client.storage->getSessionId().size(), 32);
    // Polled, unlike the checks above, so the type may be stored a little after the window has
    // closed.
    QTRY_COMPARE(client.storage->getSupplierType(), int(SUPPLIER_FACEBOOK));
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(balloons.count(), 0);
    for (const QString &line : client.env->messageTexts())
        QVERIFY2(!line.contains(QString::fromLatin1(fake.token)) && !line.contains(password),
                 "a secret reached the log");
}

void TestFacebookWebView::refusalReturnsToChoosePage()
{
    fake.dialogAnswer = FakeFacebookServer::Refuse;
    // The first test leaves Facebook as the stored type in the shared storage. Storing e-mail here
    // keeps this dialog from starting with it.
    client.storage->storeSupplierType(SUPPLIER_EMAIL);
    LoginDialog dialog;
    QSignalSpy balloons(&dialog, &LoginDialog::showSystrayMessage);
    // Earlier tests have logged in already, so the count is taken now and must be unchanged at the
    // end.
    const int logins = client.server->requestCount("login");
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        press(dialog, "facebookLoginPushButton");
        QCOMPARE(currentTab(dialog), 1);
        // The refusal's redirect is recognised on the way: the page is blanked and the window
        // goes back to the choose page.
        QTRY_VERIFY_WITH_TIMEOUT(served(fake, "/dialog/oauth?"), 60000);
        QTRY_COMPARE_WITH_TIMEOUT(currentTab(dialog), 0, 60000);
        QVERIFY(dialog.isVisible());
    });
    QCOMPARE(client.server->requestCount("login"), logins);
    QCOMPARE(balloons.count(), 1); // closed before a login: the registration balloon
    for (const QString &line : client.env->messageTexts())
        QVERIFY2(!line.contains(QString::fromLatin1(fake.token)), "a page's console line reached the log");
}

void TestFacebookWebView::refusedPageKeepsTryAgain()
{
    // Nothing listens on this loopback port: Facebook's page cannot load.
    quint16 refused = 0;
    {
        // No port is named, so the system picks a free one. Leaving the block destroys the probe
        // and closes the port, and later connections to it are refused.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        refused = probe.serverPort();
    }
    // This is a static setting that outlives the dialog, so it is put back at the end of the test;
    // otherwise screenshots() would be sent to the refused port too.
    ServiceConfig::setWebAddresses(fake.siteHome(), QStringLiteral("https://127.0.0.1:%1").arg(refused), fake.graph(),
                                   QStringLiteral("123456789012345"));
    client.storage->storeSupplierType(SUPPLIER_EMAIL);
    LoginDialog dialog;
    auto *adapter = dialog.findChild<WebViewAdapter *>();
    QVERIFY(adapter);
    QSignalSpy loads(adapter, &WebViewAdapter::loadFinished);
    auto *box = dialog.findChild<QWidget *>(QStringLiteral("infoBox"));
    auto *label = dialog.findChild<QLabel *>(QStringLiteral("infoLabel"));
    auto *button = dialog.findChild<QPushButton *>(QStringLiteral("tryAgainButton"));
    auto *view = dialog.findChild<QWebEngineView *>();
    // The failure loads a blank page; once that load has finished, the box still waits.
    auto blankPageLoaded = [&loads] {
        for (const QList<QVariant> &load : loads)
            if (load.first().toBool())
                return true;
        return false;
    };
    auto failureShown = [&] {
        return box->isVisible() && label->text().contains(QLatin1String("Problem with Internet connection."))
               && button->isVisible() && button->text() == QLatin1String("Try again") && !view->isVisible();
    };
    // A failing check inside the lambda returns from the lambda alone. The counter shows
    // afterwards that both rounds ran to their end.
    int failuresSeen = 0;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        press(dialog, "facebookLoginPushButton");
        // The Facebook button starts the first round and the first "Try again" starts the second.
        // The click that ends the second round starts one more attempt, which is not waited for.
        for (int attempt = 0; attempt < 2; ++attempt) {
            QTRY_VERIFY_WITH_TIMEOUT(blankPageLoaded(), 60000);
            QVERIFY2(failureShown(), qPrintable(label->text() + QLatin1String(" / ") + button->text()));
            QCOMPARE(currentTab(dialog), 1);
            ++failuresSeen;
            shoot(dialog, QStringLiteral("refused"));
            // Answered: the flow starts over and fails the same way.
            loads.clear();
            // The spy is emptied before this click. With the old entries still in it, the wait of
            // the next round would pass at once, before the new failure.
            button->click();
        }
    });
    QCOMPARE(failuresSeen, 2);
    ServiceConfig::setWebAddresses(fake.siteHome(), fake.facebookWeb(), fake.graph(), QStringLiteral("123456789012345"));
}

void TestFacebookWebView::screenshots()
{
    if (qEnvironmentVariableIsEmpty("TORVALINE_LOGIN_SCREENSHOTS"))
        QSKIP("screenshots only when TORVALINE_LOGIN_SCREENSHOTS names a folder");
    // The fake shows its page and gives no answer, so the flow stays on the Facebook page long
    // enough to be photographed.
    fake.dialogAnswer = FakeFacebookServer::ShowPage;
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        shoot(dialog, QStringLiteral("choose"));
        press(dialog, "chooseTabCreateAccountPushButton");
        shoot(dialog, QStringLiteral("register"));
        // The Facebook button belongs to the choose page, so the registration page is left first.
        press(dialog, "signupCancelPushButton");
        press(dialog, "facebookLoginPushButton");
        QTRY_VERIFY_WITH_TIMEOUT(dialog.findChild<QWebEngineView *>()->isVisible(), 60000);
        shoot(dialog, QStringLiteral("facebook"));
    });
}

TORVALINE_TEST_MAIN(TestFacebookWebView)
#include "tst_facebookwebview.moc"
