// The login window over the real stack: e-mail login and registration against the in-process
// development server, validation, pages, keys, closing and links. Offscreen, GUI thread.

#include "LoginTestSupport.h"

#include "CommonEmailSuplier.h"
#include "FaultScript.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTabWidget>
#include <QWidget>

using namespace LoginTest;

namespace {

// framed() compares whole style sheets, so these texts must match the dialog's character for
// character, line breaks and indentation included.
const char kRedLineEdit[] = "QLineEdit\n{\n    border: 2px solid rgb(255, 61, 61);\n}";
const char kRedFrame[] = "QFrame\n{\n    border: 2px solid rgb(255, 61, 61);\n}";
// Compared with the label's raw text, so the <br> tag is part of the expected value.
const char kWrongPassword[] =
    "Wrong email or/and password.<br>Hint: use Facebook Connect if your account was created this way.";
const char kDeleted[] = "Account with this email has been deleted. Create new account in order to use Torvaline.";
// The order matters: framed() answers in the order of the names it is given, and the tests compare
// lists. The "marked" columns must therefore name their fields in this order. The terms entry is
// the frame around the check box, which is why a QFrame style exists beside the QLineEdit one.
const QStringList kSignupFields {QStringLiteral("signupEmailLineEdit"), QStringLiteral("signupPasswordLineEdit"),
                                 QStringLiteral("signupRepeatPasswordlineEdit"),
                                 QStringLiteral("signupAcceptTermsFrame")};

// Gives null when no child of that type has the name. The helpers and tests use the result
// directly, so a renamed widget must be renamed here too.
template<typename T>
T *child(QWidget &w, const char *name)
{
    return w.findChild<T *>(QLatin1String(name));
}

QString labelText(QWidget &w, const char *name) { return child<QLabel>(w, name)->text(); }

// The object names among the given fields that carry the red frame.
QStringList framed(QWidget &w, const QStringList &names)
{
    QStringList result;
    for (const QString &n : names) {
        QWidget *field = w.findChild<QWidget *>(n);
        const QString sheet = field->styleSheet();
        if (sheet == QLatin1String(kRedLineEdit) || sheet == QLatin1String(kRedFrame))
            result << n;
    }
    return result;
}

// The general error text stands in the data tables by name: it holds the configured home address.
void withGeneralText(QString &message)
{
    // Qt Test fills a data table before it calls init(), so the text can't be built there: the
    // client that sets the address has not started yet. The tables carry this placeholder, and the
    // test body swaps it for the real text. Other messages pass through unchanged.
    if (message == QLatin1String("general error text"))
        message = CommonEmailSuplier::generalErrorText();
}

int currentTab(QWidget &w) { return child<QTabWidget>(w, "tabWidget")->currentIndex(); }

} // namespace

// Unlike a suite with one shared client, this one starts and stops the client around each test
// function and each data row. Request counts, accounts, faults and stored settings therefore need
// no undoing between tests, and counts can be compared as absolute numbers.
class TestLoginDialog : public QObject
{
    Q_OBJECT

private slots:
    void init() { QVERIFY(client.start()); }
    void cleanup() { client.stop(); }

    void signupValidation_data();
    void signupValidation();
    void loginEmptyFields_data();
    void loginEmptyFields();
    void loginAnswers_data();
    void loginAnswers();
    void registrationAnswers_data();
    void registrationAnswers();
    void registrationThenLogin();
    void registrationThenFailedLogin();
    void closingWithoutLoginGivesBalloon();
    void openingRules();
    void storedSupplierType_data();
    void storedSupplierType();
    void keys();
    void infoBoxButton();
    void linksOpenInBrowser();

private:
    // Starts from the choose page, since the first click is what opens the registration page. The
    // form is only filled; the caller submits it, by button or by key.
    void fillSignup(LoginDialog &d, const QString &email, const QString &password,
                    const QString &repeated, bool terms)
    {
        child<QPushButton>(d, "chooseTabCreateAccountPushButton")->click();
        child<QLineEdit>(d, "signupEmailLineEdit")->setText(email);
        child<QLineEdit>(d, "signupPasswordLineEdit")->setText(password);
        child<QLineEdit>(d, "signupRepeatPasswordlineEdit")->setText(repeated);
        child<QCheckBox>(d, "signupAcceptTermsCheckBox")->setChecked(terms);
    }
    // Fills the form and submits it at once. Callers check labels and request counts right after
    // this returns, so they rely on the whole attempt, repeated tries included, being over when
    // click() comes back.
    void logIn(LoginDialog &d, const QString &email, const QString &password)
    {
        child<QLineEdit>(d, "emailLineEdit")->setText(email);
        child<QLineEdit>(d, "passwordLineEdit")->setText(password);
        child<QPushButton>(d, "loginPushButton")->click();
    }
    // No secret of the attempt in any captured log line.
    void verifyNoSecretLogged(const QStringList &secrets)
    {
        // Every string contains the empty string, so an empty secret would fail on the first log
        // line; it is skipped instead.
        for (const QString &line : client.env->messageTexts())
            for (const QString &secret : secrets)
                QVERIFY2(secret.isEmpty() || !line.contains(secret), "a secret reached the log");
    }

    Client client;
};

// An empty "message" marks a row whose input is valid. The "marked" column holds the framed fields
// apart from the text, because the two don't always agree.
void TestLoginDialog::signupValidation_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("repeated");
    QTest::addColumn<bool>("terms");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("marked");

    // Several complaints are joined by line breaks in the order of these four constants, which is
    // the order of the fields on the page.
    const QString email = QStringLiteral("Email address is not valid");
    const QString pw = QStringLiteral("Password must contain letters and digits and must be at least 8 characters long");
    const QString repeat = QStringLiteral("Repeated password doesn't match");
    const QString terms = QStringLiteral("You must accept the Terms of Use");
    // All four fields are wrong and all four get a frame, yet the text names only the first two
    // mistakes. This is the row where frames and text differ.
    QTest::newRow("one-letter end, short password, differing, no terms")
        << "ann@example.c" << "abc" << "abd" << false << email + "\n" + pw << kSignupFields;
    // "abcdefgh" has the required eight characters, so only the missing digit makes it fail.
    QTest::newRow("no digit, terms not ticked")
        << "ann@example.com" << "abcdefgh" << "abcdefgh" << false << pw + "\n" + terms
        << QStringList {"signupPasswordLineEdit", "signupAcceptTermsFrame"};
    // Both passwords are valid in themselves, with seven letters and a digit, so the password line
    // is absent and the three other complaints all appear.
    QTest::newRow("bad address, differing, no terms")
        << "ann.example.com" << "abcdefg1" << "abcdefg2" << false << email + "\n" + repeat + "\n" + terms
        << QStringList {"signupEmailLineEdit", "signupRepeatPasswordlineEdit", "signupAcceptTermsFrame"};
    // The part after the last dot may have two to four letters: "c" and "abcde" are refused, while
    // "io" and "info" pass in the rows below.
    QTest::newRow("five letters after the last dot")
        << "ann@example.abcde" << "abcdefg1" << "abcdefg1" << true << email << QStringList {"signupEmailLineEdit"};
    QTest::newRow("digits only") << "ann@example.com" << "12345678" << "12345678" << true << pw
                                 << QStringList {"signupPasswordLineEdit"};
    // The letters after the last dot are accepted in upper case too.
    QTest::newRow("upper-case end passes") << "ann@example.COM" << "abcdefg1" << "abcdefg1" << true << QString()
                                           << QStringList();
    QTest::newRow("two letters pass") << "ann@example.io" << "abcd1234" << "abcd1234" << true << QString()
                                      << QStringList();
    // Eight characters is the lower limit and is itself allowed. The address also has two dots
    // after the @, of which only the last counts for the ending.
    QTest::newRow("exactly eight characters pass") << "ann@mail.example.info" << "a1b2c3d4" << "a1b2c3d4"
                                                   << true << QString() << QStringList();
}

void TestLoginDialog::signupValidation()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, repeated);
    QFETCH(bool, terms);
    QFETCH(QString, message);
    QFETCH(QStringList, marked);

    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        fillSignup(dialog, email, password, repeated, terms);
        child<QPushButton>(dialog, "createAccountPushButton")->click();
        // Checked for both kinds of row: valid input has an empty list here and must leave no
        // field framed.
        QCOMPARE(framed(dialog, kSignupFields), marked);
        if (message.isEmpty()) {
            // Valid input goes to the server and, registered, logs in.
            QCOMPARE(client.server->requestCount("user/register"), 1);
            QVERIFY(!dialog.isVisible());
        } else {
            QCOMPARE(labelText(dialog, "signupErrorInfoLabel"), message);
            QVERIFY(child<QLabel>(dialog, "signupErrorInfoLabel")->isVisible());
            // Called without a name, the count covers requests of every kind: refused input must
            // not reach the server at all.
            QCOMPARE(client.server->requestCount(), 0);
        }
    });
}

// Two empty fields give one joint sentence, not the two single messages one after the other.
void TestLoginDialog::loginEmptyFields_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("marked");
    QTest::newRow("e-mail empty") << "" << "secret" << "Email is empty" << QStringList {"emailLineEdit"};
    QTest::newRow("password empty") << "ann@example.com" << "" << "Password is empty"
                                    << QStringList {"passwordLineEdit"};
    QTest::newRow("both empty") << "" << "" << "Email and password is empty"
                                << QStringList {"emailLineEdit", "passwordLineEdit"};
}

void TestLoginDialog::loginEmptyFields()
{
    QFETCH(QString, email);
    QFETCH(QString, password);
    QFETCH(QString, message);
    QFETCH(QStringList, marked);
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        logIn(dialog, email, password);
        QCOMPARE(labelText(dialog, "chooseTabErrorInfoLabel"), message);
        QCOMPARE(framed(dialog, {"emailLineEdit", "passwordLineEdit"}), marked);
        // Empty fields are caught in the window, so no request goes out, although the
        // password-only and e-mail-only rows each have one field filled.
        QCOMPARE(client.server->requestCount(), 0);
    });
}

// "attempts" is both the number of login requests expected and the number of error lines in the
// log. "loggedStatus" is the code in those lines, which can differ from the code the server sent.
void TestLoginDialog::loginAnswers_data()
{
    QTest::addColumn<int>("faultStatus"); // 0: the server's own answer
    QTest::addColumn<QByteArray>("faultBody");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<int>("loggedStatus");
    const QString general = QStringLiteral("general error text");
    QTest::newRow("wrong password") << 0 << QByteArray() << QString(kWrongPassword) << 1 << 401;
    QTest::newRow("404") << 404 << QByteArray("{}") << QString(kDeleted) << 1 << 404;
    QTest::newRow("403") << 403 << QByteArray("{}") << general << 1 << 403;
    QTest::newRow("409") << 409 << QByteArray("{}") << general << 1 << 409;
    // A success code is not enough: with an empty key in the body the attempt counts as failed, is
    // logged with its 200 and is not repeated.
    QTest::newRow("200 without a session") << 200 << QByteArray("{\"key\":\"\"}") << general << 1 << 200;
    // A 500 is treated as no answer. The login is tried three times, and 499 is logged in place of
    // the 500 the server sent. The refusals above end after one try.
    QTest::newRow("no usable answer, three times") << 500 << QByteArray("{}") << general << 3 << 499;
}

void TestLoginDialog::loginAnswers()
{
    QFETCH(int, faultStatus);
    QFETCH(QByteArray, faultBody);
    QFETCH(QString, message);
    QFETCH(int, attempts);
    QFETCH(int, loggedStatus);
    withGeneralText(message);
    // The account exists with another password than the one typed below, so the row without a
    // fault gets a genuine 401 from the server.
    client.server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("right-pass1"));
    if (faultStatus)
        client.server->addFault(QStringLiteral("login"), Fault::answer(faultStatus, faultBody));
    // Cleared after the setup, so that the counts below cover the dialog's requests alone.
    client.server->clearRequests();

    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        logIn(dialog, QStringLiteral("ann@example.com"), QStringLiteral("wrong-pass1"));
        // Read directly after logIn(): in the 500 row all three tries must already have been made.
        QCOMPARE(client.server->requestCount("login"), attempts);
        QCOMPARE(labelText(dialog, "chooseTabErrorInfoLabel"), message);
        QVERIFY(dialog.isVisible());
        // The typed values stay.
        QCOMPARE(child<QLineEdit>(dialog, "emailLineEdit")->text(), QStringLiteral("ann@example.com"));
    });
    // The prefix ends in one space, so it matches every status. The line after it looks for two
    // spaces and the number, which is how the whole logged line reads.
    QCOMPARE(client.env->countLogged(QStringLiteral("LoginDialog tryLogin error: ")), attempts);
    QVERIFY(client.env->logged(QStringLiteral("LoginDialog tryLogin error:  %1").arg(loggedStatus)));
    // A failed login must leave no session behind, the 200 row included.
    QVERIFY(client.storage->getSessionId().isEmpty());
    verifyNoSecretLogged({QStringLiteral("wrong-pass1")});
}

// Status 0 again stands for the server's own answer, here a 400 because the address is taken. The
// 500 row is logged as 499, as for a login, but registration has no column for attempts because it
// is sent once.
void TestLoginDialog::registrationAnswers_data()
{
    QTest::addColumn<int>("faultStatus");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("loggedStatus");
    QTest::newRow("address registered already") << 0 << "Account with this email already exists." << 400;
    QTest::newRow("403") << 403 << "Number of registration tries exceeded for this month." << 403;
    QTest::newRow("409") << 409 << "Number of registration tries exceeded for today." << 409;
    QTest::newRow("503") << 503 << "general error text" << 503;
    QTest::newRow("no answer") << 500 << "general error text" << 499;
}

void TestLoginDialog::registrationAnswers()
{
    QFETCH(int, faultStatus);
    QFETCH(QString, message);
    QFETCH(int, loggedStatus);
    withGeneralText(message);
    // Taking the address beforehand is what makes the row without a fault fail. In the other rows
    // the fault decides the answer.
    client.server->createAccount(QStringLiteral("ann@example.com"), QStringLiteral("first-pass1"));
    if (faultStatus)
        client.server->addFault(QStringLiteral("user/register"), Fault::answer(faultStatus, "{}"));
    client.server->clearRequests();

    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        fillSignup(dialog, QStringLiteral("ann@example.com"), QStringLiteral("second-pass2"),
                   QStringLiteral("second-pass2"), true);
        child<QPushButton>(dialog, "createAccountPushButton")->click();
        QCOMPARE(labelText(dialog, "signupErrorInfoLabel"), message);
        // The window stays on page 2, the registration page, with the typed address kept, so the
        // user can correct the form and send it again.
        QCOMPARE(currentTab(dialog), 2);
        QCOMPARE(child<QLineEdit>(dialog, "signupEmailLineEdit")->text(), QStringLiteral("ann@example.com"));
    });
    // Registration is never retried and no login follows a refusal.
    QCOMPARE(client.server->requestCount("user/register"), 1);
    QCOMPARE(client.server->requestCount("login"), 0);
    QVERIFY(client.env->logged(QStringLiteral("LoginDialog tryRegister error:  %1").arg(loggedStatus)));
}

void TestLoginDialog::registrationThenLogin()
{
    LoginDialog dialog;
    QSignalSpy succeeded(&dialog, SIGNAL(logInSucceed(bool)));
    QSignalSpy balloons(&dialog, &LoginDialog::showSystrayMessage);
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        fillSignup(dialog, QStringLiteral("new@example.com"), QStringLiteral("fresh-pass7"),
                   QStringLiteral("fresh-pass7"), true);
        // Return inside the last field must submit the form just as the button does. The other
        // registration tests use the button.
        QTest::keyClick(child<QLineEdit>(dialog, "signupRepeatPasswordlineEdit"), Qt::Key_Return);
    });
    QVERIFY(!dialog.isVisible());
    QCOMPARE(succeeded.count(), 1);
    // The signal's argument is checked along with the count, since receivers get it as well.
    QCOMPARE(succeeded.at(0).at(0).toBool(), true);
    QCOMPARE(balloons.count(), 0);

    const QJsonObject reg = client.server->lastRequest("user/register").json();
    // "ST" is the type sent for e-mail accounts, and it must be the same in the registration and
    // in the login that follows. The registration form has no name field, so the username goes out
    // empty.
    QCOMPARE(reg.value("account_type").toString(), QStringLiteral("ST"));
    QCOMPARE(reg.value("username").toString(), QString());
    const QJsonObject login = client.server->lastRequest("login").json();
    QCOMPARE(login.value("account_type").toString(), QStringLiteral("ST"));
    QCOMPARE(login.value("user").toString(), QStringLiteral("new@example.com"));
    QCOMPARE(login.value("computer").toString(), QSysInfo::machineHostName());

    // The address is registered already. Asking for it again with the same password must succeed
    // and give the data key of that account, which is then compared with the key the client
    // stored.
    const AccountSession account =
        client.server->createAccount(QStringLiteral("new@example.com"), QStringLiteral("fresh-pass7"));
    QVERIFY(account.ok);
    QCOMPARE(client.storage->getDataKey(), account.dataKey);
    const QString session = client.storage->getSessionId();
    QCOMPARE(session.size(), 32);
    QCOMPARE(client.storage->getSupplierType(), int(SUPPLIER_EMAIL));
    // The data key is binary, so it is searched for in Base64, a form in which it could show up in
    // a text line.
    verifyNoSecretLogged({QStringLiteral("fresh-pass7"), session, QString::fromLatin1(account.dataKey.toBase64())});
}

void TestLoginDialog::registrationThenFailedLogin()
{
    // The fault covers only the login, so the registration itself succeeds and the automatic login
    // after it is refused.
    client.server->addFault(QStringLiteral("login"), Fault::answer(401, "{}"));
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        fillSignup(dialog, QStringLiteral("new@example.com"), QStringLiteral("fresh-pass7"),
                   QStringLiteral("fresh-pass7"), true);
        child<QPushButton>(dialog, "createAccountPushButton")->click();
        // The account exists by now, so the window leaves the registration page and reports the
        // failure on the choose page, where the user can log in by hand.
        QCOMPARE(currentTab(dialog), 0);
        QCOMPARE(labelText(dialog, "chooseTabErrorInfoLabel"), QString(kWrongPassword));
        // The address is not carried over from the registration form. The Return key below depends
        // on this: with both fields empty it gives the joint message and sends nothing.
        QCOMPARE(child<QLineEdit>(dialog, "emailLineEdit")->text(), QString());
        // Return now clicks "Log in": both fields are empty.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QCOMPARE(labelText(dialog, "chooseTabErrorInfoLabel"), QStringLiteral("Email and password is empty"));
    });
    // Still one request after the Return key, so the key pressed "Log in" and did not register a
    // second time.
    QCOMPARE(client.server->requestCount("user/register"), 1);
}

void TestLoginDialog::closingWithoutLoginGivesBalloon()
{
    LoginDialog dialog;
    QSignalSpy balloons(&dialog, &LoginDialog::showSystrayMessage);
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        // The empty password stops the attempt in the window. It leaves a typed address, an error
        // text and a red frame behind, which closing has to clear.
        logIn(dialog, QStringLiteral("ann@example.com"), QString());
        // Makes sure a frame is there before closing. Without this, the check for no frames at the
        // end would pass even if nothing had been cleared.
        QVERIFY(!framed(dialog, {"passwordLineEdit"}).isEmpty());
        dialog.close();
    });
    QCOMPARE(balloons.count(), 1);
    QCOMPARE(balloons.at(0).at(0).toString(),
             QStringLiteral("To use Torvaline you must register first.\nYou can register from the application's menu."));
    QCOMPARE(balloons.at(0).at(1).value<QSystemTrayIcon::MessageIcon>(), QSystemTrayIcon::Warning);
    // The balloon carries its text, its icon and an action; the action is the login one, fitting a
    // text that asks the user to register.
    QCOMPARE(balloons.at(0).at(2).value<TrayMessageAction>(), ACTION_LOGIN);
    QCOMPARE(currentTab(dialog), 0);
    QCOMPARE(child<QLineEdit>(dialog, "emailLineEdit")->text(), QString());
    QCOMPARE(framed(dialog, {"emailLineEdit", "passwordLineEdit"}), QStringList());
    // The dialog is closed, so isVisible() would be false for any child. isVisibleTo() tells
    // whether the label would show if the dialog were open again.
    QVERIFY(!child<QLabel>(dialog, "chooseTabErrorInfoLabel")->isVisibleTo(&dialog));
}

void TestLoginDialog::openingRules()
{
    LoginDialog dialog;
    // Counts the runs of the lambda, which shows that the window really opened each time it was
    // expected to.
    int opened = 0;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        ++opened;
        QVERIFY(dialog.isShown());
        dialog.startLogIn(LOGIN_REASON_USER); // dropped while open
        QVERIFY(dialog.isVisible());
    });
    QCOMPARE(opened, 1);
    QVERIFY(!dialog.isShown());

    // The reason decides: after the window has been open once, a missing session no longer brings
    // it up, while a request by the user still does. Both calls are made on the same dialog,
    // because a new one would open for either reason.
    dialog.startLogIn(LOGIN_REASON_NO_SESSION); // the engine's requests no longer open it
    QVERIFY(!dialog.isVisible());
    whileOpen(dialog, LOGIN_REASON_USER, [&] { ++opened; });
    QCOMPARE(opened, 2);
}

// A negative "stored" means nothing is stored, and a "current" of -1 means the dialog has no
// current supplier.
void TestLoginDialog::storedSupplierType_data()
{
    QTest::addColumn<int>("stored");
    QTest::addColumn<int>("current");
    QTest::newRow("e-mail") << 1 << int(SUPPLIER_EMAIL);
    // With nothing stored the dialog falls back to e-mail.
    QTest::newRow("none") << -1 << int(SUPPLIER_EMAIL);
    // An unknown number gives no supplier at all, not the e-mail default, so code that asks for
    // the current supplier must expect null.
    QTest::newRow("unknown value") << 7 << -1;
}

void TestLoginDialog::storedSupplierType()
{
    QFETCH(int, stored);
    QFETCH(int, current);
    // Leaves the fresh storage untouched for the "none" row, so that the absence of a value is
    // tested and not a stored -1.
    if (stored >= 0)
        client.storage->storeSupplierType(stored);
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        QCOMPARE(currentTab(dialog), 0);
        Supplier *s = dialog.suppliers().currentSupplier();
        QCOMPARE(s ? s->supplierType() : -1, current);
    });
}

void TestLoginDialog::keys()
{
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        child<QPushButton>(dialog, "chooseTabCreateAccountPushButton")->click();
        QCOMPARE(currentTab(dialog), 2);
        QTest::keyClick(&dialog, Qt::Key_Tab, Qt::ControlModifier);
        QTest::keyClick(&dialog, Qt::Key_Tab, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(currentTab(dialog), 2);
        // A plain QDialog closes on Escape; this window must stay open.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(dialog.isVisible());
        // Return on the registration page clicks "Create account".
        QTest::keyClick(&dialog, Qt::Key_Enter);
        // The form is empty and more than one complaint can follow, so only the start of the text
        // is compared.
        QVERIFY(labelText(dialog, "signupErrorInfoLabel").startsWith(QStringLiteral("Email address is not valid")));
        child<QPushButton>(dialog, "signupCancelPushButton")->click();
        QCOMPARE(currentTab(dialog), 0);
        // Cancel must remove the frames that the failed attempt has just put on the fields.
        QCOMPARE(framed(dialog, kSignupFields), QStringList());
    });
    // Nothing typed here was valid, so neither the Enter key nor Cancel may have caused a request.
    QCOMPARE(client.server->requestCount(), 0);
}

void TestLoginDialog::infoBoxButton()
{
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        QWidget *box = child<QWidget>(dialog, "infoBox");
        QPushButton *button = child<QPushButton>(dialog, "tryAgainButton");
        QVERIFY(!box->isVisible());
        // The method is called by name through the meta-object system. invokeMethod() returns
        // false when no method fits the name and argument types, so the check also catches a
        // changed signature.
        QVERIFY(QMetaObject::invokeMethod(&dialog, "showInfoBox", Q_ARG(QString, "message"),
                                          Q_ARG(QString, "Ok"), Q_ARG(bool, false)));
        QVERIFY(box->isVisible() && button->isVisible());
        // While the box is up, Return goes to its button and not to the page behind it.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QVERIFY(!box->isVisible());

        // No button: Return does nothing.
        QVERIFY(QMetaObject::invokeMethod(&dialog, "showInfoBox", Q_ARG(QString, "message"),
                                          Q_ARG(QString, QString()), Q_ARG(bool, false)));
        QTest::keyClick(&dialog, Qt::Key_Return);
        // An empty button text hides the button, and the box then stays until something else
        // closes it.
        QVERIFY(box->isVisible() && !button->isVisible());
        // Return would otherwise have clicked "Log in" on the choose page behind the box, and the
        // message about empty fields would stand in this label.
        QCOMPARE(labelText(dialog, "chooseTabErrorInfoLabel"), QString());

        // "Back" returns to the choose page with empty forms; another word does nothing.
        child<QPushButton>(dialog, "chooseTabCreateAccountPushButton")->click();
        // Gives the form something to lose: the text must be gone once "Back" has been pressed.
        child<QLineEdit>(dialog, "signupEmailLineEdit")->setText("x");
        QVERIFY(QMetaObject::invokeMethod(&dialog, "showInfoBox", Q_ARG(QString, "message"),
                                          Q_ARG(QString, "Later"), Q_ARG(bool, false)));
        // What the button does depends on its text. With "Later" the click leaves the registration
        // page, number 2, where it is; with "Back" below, the same click leads to page 0.
        button->click();
        QCOMPARE(currentTab(dialog), 2);
        QVERIFY(QMetaObject::invokeMethod(&dialog, "showInfoBox", Q_ARG(QString, "message"),
                                          Q_ARG(QString, "Back"), Q_ARG(bool, false)));
        button->click();
        QCOMPARE(currentTab(dialog), 0);
        QCOMPARE(child<QLineEdit>(dialog, "signupEmailLineEdit")->text(), QString());
        QVERIFY(!box->isVisible());
    });
}

void TestLoginDialog::linksOpenInBrowser()
{
    // Collects the addresses the dialog opens, and is set up before the first link is followed.
    BrowserCatcher browser;
    // A 503 produces the general error text, the one message here that holds a link to the home
    // page.
    client.server->addFault(QStringLiteral("login"), Fault::answer(503, "{}"));
    LoginDialog dialog;
    whileOpen(dialog, LOGIN_REASON_NO_SESSION, [&] {
        QLabel *remind = child<QLabel>(dialog, "remindPasswordLabel");
        QVERIFY(remind->text().contains(QStringLiteral("href=\"https://www.torvaline.test/recoverypass.html\"")));
        // linkActivated is a signal, so invoking it acts as a click on the link would, without
        // having to find the link's place in the label.
        QVERIFY(QMetaObject::invokeMethod(remind, "linkActivated", Q_ARG(QString, kHome + "recoverypass.html")));
        QLabel *terms = child<QLabel>(dialog, "signupAcceptTermsLabel");
        QVERIFY(terms->text().contains(QStringLiteral("href=\"https://www.torvaline.test/?terms\"")));
        QVERIFY(QMetaObject::invokeMethod(terms, "linkActivated", Q_ARG(QString, kHome + "?terms")));
        logIn(dialog, QStringLiteral("ann@example.com"), QStringLiteral("any-pass1"));
        QLabel *error = child<QLabel>(dialog, "chooseTabErrorInfoLabel");
        QVERIFY(error->text().contains(QStringLiteral("<a href=\"https://www.torvaline.test/\">")));
        // The shown address has no slash at the end, while the target in the line above has one.
        QVERIFY(error->text().contains(QStringLiteral(">https://www.torvaline.test</span>")));
        QVERIFY(QMetaObject::invokeMethod(error, "linkActivated", Q_ARG(QString, kHome)));
    });
    // Comparing the whole list fixes the order as well as the number: one address for each link
    // followed, and nothing opened besides.
    QCOMPARE(browser.opened, (QList<QUrl> {QUrl(kHome + "recoverypass.html"), QUrl(kHome + "?terms"), QUrl(kHome)}));
}

TORVALINE_TEST_MAIN(TestLoginDialog)
#include "tst_logindialog.moc"
