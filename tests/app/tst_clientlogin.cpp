// The wired client logging in against the development server: the engine opens the login
// window, the user logs in or registers there, the engine goes on with the new session; the
// real program's "-logoff" opens the window again. GUI thread.

#include "AppTestSupport.h"
#include "ClientTestSupport.h"
#include "LoginTestSupport.h"

#include "CommonEmailSuplier.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QIcon>
#include <QTabBar>
#include <QSignalSpy>

#include <csignal>

using namespace ClientTest;

namespace {

const char kWrongPassword[] =
    "Wrong email or/and password.<br>Hint: use Facebook Connect if your account was created this way.";

// Every byte the client keeps on disk for this user: its data folder and its config folder.
QByteArray filesUnder(const QStringList &roots)
{
    QByteArray all;
    for (const QString &root : roots) {
        QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            if (file.open(QIODevice::ReadOnly))
                all += file.readAll();
        }
    }
    return all;
}

} // namespace

class ClientLoginTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void noSessionOpensTheStoredProvidersPage_data();
    void noSessionOpensTheStoredProvidersPage();
    void wrongPasswordIsShown();
    void registrationThenLoginStartsTheEngine();
    void logoffOpensTheLoginWindowAgain();
    void loginWindowShowsNoTabs();

private:
    // No secret in any captured message or in the client's log file.
    void verifyNoSecretLogged(const QStringList &secrets);

    LoginTest::Client client;
    std::unique_ptr<RunningClient> running;
};

void ClientLoginTest::init()
{
    QVERIFY(client.start());
    // The platform's own protector: the key file in the test's private config folder.
    KeyProtector::setInstance({});
    running = std::make_unique<RunningClient>();
}

void ClientLoginTest::cleanup()
{
    running.reset();
    client.stop();
}

void ClientLoginTest::verifyNoSecretLogged(const QStringList &secrets)
{
    QStringList lines = client.env->messageTexts();
    lines += logTexts(client.env->dataDirectory() + QStringLiteral("/application.log"));
    for (const QString &line : std::as_const(lines))
        for (const QString &secret : secrets)
            QVERIFY2(secret.isEmpty() || !line.contains(secret), "a secret reached the log");
}

void ClientLoginTest::noSessionOpensTheStoredProvidersPage_data()
{
    QTest::addColumn<int>("stored");
    QTest::newRow("nothing stored") << -1;
    QTest::newRow("e-mail") << int(SUPPLIER_EMAIL);
}

void ClientLoginTest::noSessionOpensTheStoredProvidersPage()
{
    QFETCH(int, stored);
    if (stored >= 0)
        QVERIFY(client.storage->storeSupplierType(stored));
    // Left on the registration page by an earlier opening, the window opens on the choose page.
    QVERIFY(running->start());
    LoginDialog *window = running->loginWindow();
    child<QTabWidget>(window, "tabWidget")->setCurrentIndex(2);
    int supplier = -1;
    WhenLoginWindowShown shown(window, [&] {
        Supplier *current = window->suppliers().currentSupplier();
        supplier = current ? current->supplierType() : -1;
    });
    // The engine asks once the server answered its heartbeat and no session is stored.
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 60000);
    QVERIFY(client.server->requestCount(QStringLiteral("heartbeat")) >= 1);
    QCOMPARE(shown.openedOnPage, 0);
    QCOMPARE(supplier, int(SUPPLIER_EMAIL));
    QCOMPARE(client.server->requestCount(QStringLiteral("status")), 0);
}

void ClientLoginTest::wrongPasswordIsShown()
{
    client.server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("right-pass1"));
    client.server->clearRequests();
    QVERIFY(running->start());
    LoginDialog *window = running->loginWindow();
    QString shownText;
    bool stillOpen = false;
    WhenLoginWindowShown shown(window, [&] {
        logIn(window, QStringLiteral("ann@example.com"), QStringLiteral("wrong-pass1"));
        shownText = child<QLabel>(window, "chooseTabErrorInfoLabel")->text();
        stillOpen = window->isVisible() && child<QLabel>(window, "chooseTabErrorInfoLabel")->isVisible();
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 60000);
    QCOMPARE(shownText, QString::fromLatin1(kWrongPassword));
    QVERIFY(stillOpen);
    QCOMPARE(client.server->requestCount(QStringLiteral("login")), 1);
    QVERIFY(client.storage->getSessionId().isEmpty());
    verifyNoSecretLogged({QStringLiteral("wrong-pass1"), QStringLiteral("right-pass1")});
}

void ClientLoginTest::registrationThenLoginStartsTheEngine()
{
    QVERIFY(running->start());
    LoginDialog *window = running->loginWindow();
    QSignalSpy succeeded(window, SIGNAL(logInSucceed(bool)));
    WhenLoginWindowShown shown(window, [&] {
        registerAccount(window, QStringLiteral("new@example.com"), QStringLiteral("fresh-pass7"));
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 60000);
    QVERIFY(!window->isVisible());
    QCOMPARE(succeeded.count(), 1);
    QCOMPARE(client.server->requestCount(QStringLiteral("user/register")), 1);

    const QString session = client.storage->getSessionId();
    QCOMPARE(session.size(), 32);
    QCOMPARE(client.storage->getSupplierType(), int(SUPPLIER_EMAIL));
    const AccountSession account =
        client.server->createAccount(QStringLiteral("new@example.com"), QStringLiteral("fresh-pass7"));
    QVERIFY(account.ok);
    QCOMPARE(client.storage->getDataKey(), account.dataKey);

    // The key is kept wrapped: neither its bytes nor its Base64 form are on disk, and the
    // wrapping key is the user's alone.
    const QByteArray onDisk = filesUnder({client.env->dataDirectory(), client.env->configHome()});
    QVERIFY(!onDisk.isEmpty());
    QVERIFY(!onDisk.contains(account.dataKey));
    QVERIFY(!onDisk.contains(account.dataKey.toBase64()));
    const QFileInfo keyFile(client.env->configHome() + QStringLiteral("/Torvaline/keys/wrapping-key"));
    QVERIFY(keyFile.exists());
    QCOMPARE(keyFile.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());

    // The engine's next status check carries the new session.
    QTRY_VERIFY_WITH_TIMEOUT(client.server->requestCount(QStringLiteral("status")) >= 1, 60000);
    QCOMPARE(client.server->requests(QStringLiteral("status")).first().json().value(QStringLiteral("session_id")).toString(),
             session);
    verifyNoSecretLogged({QStringLiteral("fresh-pass7"), session, QString::fromLatin1(account.dataKey.toBase64()),
                          QString::fromLatin1(account.dataKey.toHex())});
}

void ClientLoginTest::logoffOpensTheLoginWindowAgain()
{
    // Logged in earlier: a session and a key are stored.
    const AccountSession account =
        client.server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("right-pass1"));
    QVERIFY(client.storage->storeSessionId(account.sessionId));
    QVERIFY(client.storage->storeDataKey(account.dataKey));
    QVERIFY(client.storage->storeSupplierType(SUPPLIER_EMAIL));
    writeServiceConfig(*client.env, *client.server);

    const QString record = client.env->root() + QStringLiteral("/record.txt");
    QProcessEnvironment extra;
    extra.insert(QStringLiteral("TORVALINE_TEST_RECORD"), record);
    auto program = startChild(QStringLiteral(APPCHILD_PATH), {QStringLiteral("client"), QStringLiteral("-logoff")}, extra);
    QVERIFY(program->waitForStarted(30000));
    auto recorded = [&record] {
        QFile file(record);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts)
                                              : QStringList();
    };
    QTRY_VERIFY_WITH_TIMEOUT(recorded().contains(QStringLiteral("login window 0")), 60000);
    QVERIFY(client.storage->getSessionId().isEmpty());
    QVERIFY(client.storage->getDataKey().isEmpty());
    QCOMPARE(client.server->requestCount(QStringLiteral("status")), 0);

    // SIGTERM ends the client with its login window open, in order.
    ::kill(pid_t(program->processId()), SIGTERM);
    QVERIFY(program->waitForFinished(60000));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QCOMPARE(program->exitCode(), 0);
    QCOMPARE(recorded(), (QStringList{QStringLiteral("engine started"), QStringLiteral("login window 0")}));
    verifyNoSecretLogged({QStringLiteral("right-pass1"), account.sessionId,
                          QString::fromLatin1(account.dataKey.toBase64())});
}

void ClientLoginTest::loginWindowShowsNoTabs()
{
    QVERIFY(running->start());
    LoginDialog *window = running->loginWindow();
    QWidget *tabBar = nullptr;
    QPoint pageTop(-1, -1);
    QWidget *pageArea = nullptr;
    WhenLoginWindowShown shown(window, [&] {
        tabBar = child<QTabWidget>(window, "tabWidget")->tabBar();
        QWidget *page = child<QWidget>(window, "chooseTab");
        pageTop = page->mapTo(window, QPoint(0, 0));
        pageArea = window->childAt(QPoint(290, 5));
    });
    QTRY_VERIFY_WITH_TIMEOUT(shown.done, 60000);
    // No tab is seen or clicked: the pages fill the window from its top edge.
    QVERIFY(!tabBar->isVisible());
    QCOMPARE(pageTop, QPoint(0, 0));
    QCOMPARE(pageArea, child<QWidget>(window, "chooseTopLabel"));
    // The Facebook button shows its picture (it has no text).
    QVERIFY(!child<QPushButton>(window, "facebookLoginPushButton")->icon().isNull());
    QVERIFY(!QIcon(QStringLiteral(":/facebook-login")).pixmap(QSize(154, 22)).isNull());
}

TORVALINE_CLIENT_TEST_MAIN(ClientLoginTest)

#include "tst_clientlogin.moc"
