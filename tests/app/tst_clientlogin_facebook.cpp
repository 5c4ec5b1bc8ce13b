// The wired client with Facebook as the stored provider, under Xvfb: the engine opens the login
// window on the Facebook page, a new Facebook user is registered and logged in through fake
// OAuth and Graph servers on loopback, and the engine goes on with the new session. GUI thread.

#include "ClientLog.h"
#include "ClientTestSupport.h"
#include "FakeFacebookServer.h"
#include "FacebookSuplier.h"
#include "LoginTestSupport.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QWebEngineView>

using namespace ClientTest;

namespace {

QtMessageHandler g_capture = nullptr;

// The client's own log handler, as its start-up installs it, ahead of the test's capture; for
// the lifetime of the object.
struct ClientLogHandler
{
    ClientLogHandler()
    {
        computeUtcOffset();
        g_capture = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            logMessageHandler(type, context, text);
            if (g_capture)
                g_capture(type, context, text);
        });
    }
    ~ClientLogHandler()
    {
        qInstallMessageHandler(g_capture);
        closeLogFile();
    }
};

} // namespace

class ClientFacebookLoginTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void storedFacebookProviderLogsInThroughTheWebView();

private:
    LoginTest::Client client;
    FakeFacebookServer fake;
};

void ClientFacebookLoginTest::init()
{
    QVERIFY(fake.start());
    QVERIFY(client.start(fake.siteHome(), fake.facebookWeb(), fake.graph()));
    // The web view verifies certificates against its own store: trust the test CA there.
    const QString nssDb = client.env->home() + QStringLiteral("/.pki/nssdb");
    QVERIFY(QDir().mkpath(nssDb));
    QCOMPARE(QProcess::execute(QStringLiteral(TORVALINE_NSS_TRUST_TOOL), {nssDb, DevServerFixture::caFile()}), 0);
}

void ClientFacebookLoginTest::cleanup()
{
    client.stop();
}

void ClientFacebookLoginTest::storedFacebookProviderLogsInThroughTheWebView()
{
    fake.dialogAnswer = FakeFacebookServer::GrantToken;
    QVERIFY(client.storage->storeSupplierType(SUPPLIER_FACEBOOK));
    ClientLogHandler logHandler;
    RunningClient running;
    QVERIFY(running.start());
    LoginDialog *window = running.loginWindow();
    bool closedByLogin = false;
    WhenLoginWindowShown shown(window, [&] {
        QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 120000);
        closedByLogin = true;
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 180000);
    QCOMPARE(shown.openedOnPage, 1);
    QVERIFY(closedByLogin);
    QCOMPARE(client.server->requestCount(QStringLiteral("user/register")), 1);
    QCOMPARE(client.storage->getSupplierType(), int(SUPPLIER_FACEBOOK));

    const QString password = FacebookSuplier::derivePassword(QStringLiteral("100004513876542"), LoginTest::kDummySalt);
    const AccountSession account = client.server->createAccount(QStringLiteral("ann.fb@example.com"), password);
    QVERIFY(account.ok);
    QCOMPARE(client.storage->getDataKey(), account.dataKey);
    const QString session = client.storage->getSessionId();
    QCOMPARE(session.size(), 32);
    QTRY_VERIFY_WITH_TIMEOUT(client.server->requestCount(QStringLiteral("status")) >= 1, 60000);
    QCOMPARE(client.server->requests(QStringLiteral("status")).first().json().value(QStringLiteral("session_id")).toString(),
             session);
    for (const QString &line : client.env->messageTexts())
        QVERIFY2(!line.contains(QString::fromLatin1(fake.token)) && !line.contains(password) && !line.contains(session),
                 "a secret reached the log");

    // The log holds the web view's messages too, every line in the log's own shape.
    QFile log(logFilePath());
    QVERIFY(log.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = log.readAll().split('\n');
    QVERIFY(lines.size() > 1);
    const QRegularExpression shape(
        QStringLiteral("^\\[\\d\\d/\\d\\d/\\d{4}/\\d\\d:\\d\\d:\\d\\d[+-]\\d\\d\\] .*$"));
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        QVERIFY2(shape.match(QString::fromUtf8(lines.at(i))).hasMatch(), lines.at(i).constData());
    for (const QByteArray &line : lines)
        QVERIFY2(!line.contains(fake.token) && !line.contains(password.toUtf8()) && !line.contains(session.toUtf8()),
                 "a secret reached the log file");
    QVERIFY(lines.last().isEmpty());
}

TORVALINE_CLIENT_TEST_MAIN(ClientFacebookLoginTest)

#include "tst_clientlogin_facebook.moc"
