// The provider manager's wiring: one set of connections from the current provider alone, the
// stored type, and forwarding without a provider. GUI thread.

#include "LoginTestSupport.h"

#include "FacebookSuplier.h"
#include "SuppliersManager.h"

#include <QSignalSpy>

using namespace LoginTest;

// Stands in for the login window: counts what reaches its slots.
class FakeWindow : public QObject
{
    Q_OBJECT

public:
    int infoBoxes = 0;
    int chooseErrors = 0;
    int successes = 0;

signals:
    void logInSucceed(bool success = true);
    void showSystrayMessage(const QString &message, QSystemTrayIcon::MessageIcon type,
                            TrayMessageAction action = ACTION_NONE);

public slots:
    void loadPage(const QUrl &) {}
    void sendRequest(const QNetworkRequest &) {}
    void setHtml(const QString &) {}
    void showInfoBox(const QString &, const QString &, bool) { ++infoBoxes; }
    void closeLoginDialog() {}
    void loginSuccessAction(bool) { ++successes; }
    void goToChooseTab() {}
    void showChooseTabError(const QString &) { ++chooseErrors; }
    void showRegisterTabError(const QString &) {}
};

// Each test gets a client that init() starts and cleanup() stops. The manager and the window are
// locals of the test, with the window declared second and so destroyed first.
class TestSuppliersManager : public QObject
{
    Q_OBJECT

private slots:
    // A failed start fails init(), and Qt Test then skips the test function instead of running it
    // without a client.
    void init() { QVERIFY(client.start()); }
    void cleanup() { client.stop(); }

    void oneConnectionSetPerProvider();
    void onlyTheCurrentProviderReachesTheWindow();
    void storedTypeWithoutProvider_data();
    void storedTypeWithoutProvider();
    void typeWithoutProvider();
    void noCurrentProvider();

private:
    Client client;
};

void TestSuppliersManager::oneConnectionSetPerProvider()
{
    SuppliersManager manager;
    FakeWindow window;
    manager.setCurrentSupplier(SUPPLIER_EMAIL, &window);
    // Selecting the same provider again must not add a second set of connections. If it did, the
    // failed login below would raise chooseErrors by 2 instead of 1.
    manager.setCurrentSupplier(SUPPLIER_EMAIL, &window);
    QVERIFY(!manager.tryLogin(QStringLiteral("nobody@example.com"), QStringLiteral("pass-word1")));
    QCOMPARE(window.chooseErrors, 1);
    QVERIFY(!manager.tryLogin(QStringLiteral("nobody@example.com"), QStringLiteral("pass-word1")));
    QCOMPARE(window.chooseErrors, 2);
}

void TestSuppliersManager::onlyTheCurrentProviderReachesTheWindow()
{
    SuppliersManager manager;
    FakeWindow window;
    manager.setCurrentSupplier(SUPPLIER_EMAIL, &window);
    // Facebook is current for one step only. Its provider object therefore exists and was
    // connected to the window once, but is no longer current when its signals are emitted below.
    manager.setCurrentSupplier(SUPPLIER_FACEBOOK, &window);
    manager.setCurrentSupplier(SUPPLIER_EMAIL, &window);
    QCOMPARE(manager.currentSupplier()->supplierType(), int(SUPPLIER_EMAIL));

    auto *facebook = qobject_cast<FacebookSuplier *>(manager.supplier(SUPPLIER_FACEBOOK));
    // qobject_cast gives null for a missing object or another type, so this check must come before
    // the emits.
    QVERIFY(facebook);
    emit facebook->logInSucceedInt(); // no user data: shows its message
    emit facebook->logInSucceed(true);
    // Deliver queued calls first. Without this, the zero counts could merely mean that a signal
    // was still waiting in the event loop.
    QCoreApplication::processEvents();
    QCOMPARE(window.infoBoxes, 0);
    QCOMPARE(window.successes, 0);

    // Current again: its connection to itself still works, its signals reach the window once.
    manager.setCurrentSupplier(SUPPLIER_FACEBOOK, &window);
    emit facebook->logInSucceedInt();
    QCOMPARE(window.infoBoxes, 1);
    // The default argument makes moc register logInSucceed() as well, so the spy names the bool
    // signature. FakeWindow never emits this signal itself, so the one count below is the
    // provider's signal passed on.
    QSignalSpy relayed(&window, SIGNAL(logInSucceed(bool)));
    emit facebook->logInSucceed(true);
    QCOMPARE(window.successes, 0); // queued
    // Runs the event loop until the queued slot has been called or the wait times out.
    QTRY_COMPARE(window.successes, 1);
    QCOMPARE(relayed.count(), 1);
}

void TestSuppliersManager::storedTypeWithoutProvider_data()
{
    QTest::addColumn<int>("stored");
    // In both rows a type is stored but no provider has been selected in the new manager, so the
    // number must come back unchanged, even one like 42.
    QTest::newRow("Facebook") << 2;
    QTest::newRow("unknown value") << 42;
}

void TestSuppliersManager::storedTypeWithoutProvider()
{
    QFETCH(int, stored);
    // The value has to be stored before the manager is built, because the manager is expected to
    // report it without a call to loadSupplierType().
    client.storage->storeSupplierType(stored);
    SuppliersManager manager;
    QCOMPARE(manager.currentSupplierType(), stored);
    QVERIFY(!manager.currentSupplier());
    QCOMPARE(manager.loadSupplierType(), stored);
    QVERIFY(!manager.currentSupplier());
}

void TestSuppliersManager::typeWithoutProvider()
{
    SuppliersManager manager;
    FakeWindow window;
    manager.setCurrentSupplier(SUPPLIER_EMAIL, &window);
    // Type and provider part ways here: the current type becomes SUPPLIER_NONE, while the e-mail
    // provider stays current. It still handles tryLogin() below and reports its error to the
    // window once.
    manager.setCurrentSupplier(SUPPLIER_NONE, &window);
    QCOMPARE(manager.currentSupplierType(), int(SUPPLIER_NONE));
    QCOMPARE(manager.currentSupplier()->supplierType(), int(SUPPLIER_EMAIL));
    QVERIFY(!manager.tryLogin(QStringLiteral("nobody@example.com"), QStringLiteral("pass-word1")));
    QCOMPARE(window.chooseErrors, 1);
    // What gets stored is the current type, not the type of the provider that is still in place.
    manager.storeSupplierType();
    QCOMPARE(client.storage->getSupplierType(), int(SUPPLIER_NONE));
}

void TestSuppliersManager::noCurrentProvider()
{
    SuppliersManager manager;
    QVERIFY(!manager.loginDialogClosed());
    QVERIFY(!manager.tryLogin(QStringLiteral("a@example.com"), QStringLiteral("b")));
    QVERIFY(!manager.tryRegister(QString(), QStringLiteral("a@example.com"), QStringLiteral("b")));
    manager.tryAgain();
    // Each of the four calls above logs the message once, tryAgain() included, which has no result
    // to check.
    QCOMPARE(client.env->countLogged(QStringLiteral("current supplier is empty")), 4);
    QCOMPARE(client.server->requestCount(), 0);
}

TORVALINE_TEST_MAIN(TestSuppliersManager)
#include "tst_suppliersmanager.moc"
