// The login window: pages, info box, keys, closing, the web view's loads and the e-mail login
// and registration. GUI thread only; server requests wait in local event loops.

#include "LoginDialog.h"

#include "LocalStorage.h"
#include "RequestScope.h"
#include "ServiceConfig.h"
#include "WebViewAdapter.h"
#include "WindowLoop.h"
#include "ui_LoginDialog.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>
#include <QDesktopServices>
#include <QKeyEvent>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QShortcut>
#include <QTabBar>

#include <utility>

namespace {

// Runs the login window as a modal dialog and turns clicks, keys and web view events into calls on
// suppliersManager, which hands them to the current provider. startLogIn picks the page from the
// stored provider kind and blocks until the window closes. The e-mail handlers select the e-mail
// provider, wait for its result and act on it in place. The Facebook page runs on events: loads
// and replies go to the provider, whose signals come back to slots of this class. The flags shown
// and wasClosed and the kept reason openAfterWait decide whether a request to open is dropped,
// delayed or carried out.
enum Tab { ChooseTab = 0, FacebookTab = 1, RegisterTab = 2 };

// These macros hold string literals without a separating comma, so the compiler joins them with
// the literals around them into one constant.
#define PARAGRAPH_A                                                                                \
    " margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; -qt-block-indent:0; " \
    "text-indent:0px;"
#define BOLD_SPAN " font-family:'Arial,Verdanal'; font-size:12px; font-weight:bold;"
#define LINK_SPAN " font-family:'Arial'; font-size:12px; text-decoration: underline; color:black;"

const char kLoadingMessage[] = "<html><body><p style=\"" PARAGRAPH_A "\"><span style=\"" BOLD_SPAN
                               "\">Facebook login page is loading...</span></p></body></html>";
const char kConnectionProblem[] = "<html><body><p style=\"" PARAGRAPH_A "\"><span style=\"" BOLD_SPAN
                                  "\">Problem with Internet connection.</span></p></body></html>";
// %1 is replaced by the web site home with nothing in between, so the home must bring its own
// trailing slash: "H/" gives "H/recoverypass.html" here and "H/?terms" in the link below.
const char kRecoveryLink[] = "<html><body><p style=\"" PARAGRAPH_A "\"><a href=\"%1recoverypass.html\">"
                             "<span style=\"" LINK_SPAN "\">Forgot password?</span></a></p></body></html>";
const char kTermsLink[] =
    "<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; margin-right:0px; "
    "-qt-block-indent:0; font-family:'Arial'; font-size:12px; color:black; text-indent:0px;\">"
    "<a href=\"%1?terms\"><span style=\"" LINK_SPAN "\">Torvaline Terms Of Use</span></a></p></body></html>";

const char kRedLineEdit[] = "QLineEdit\n{\n    border: 2px solid rgb(255, 61, 61);\n}";
const char kRedFrame[] = "QFrame\n{\n    border: 2px solid rgb(255, 61, 61);\n}";
const char kWhiteFrame[] = "QFrame\n{\n    border: 2px solid rgb(255, 255, 255);\n}";
// Compared as text in loadFinished to tell a failed load that still shows the blank page from a
// real page that failed.
const char kEmptyPage[] = "<html><head></head><body></body></html>";

const char kEmailInvalid[] = "Email address is not valid";
const char kPasswordRules[] = "Password must contain letters and digits and must be at least 8 characters long";
const char kRepeatDiffers[] = "Repeated password doesn't match";
const char kTermsNotAccepted[] = "You must accept the Terms of Use";

// A wait cursor for the length of one operation.
class WaitCursor
{
public:
    // Qt keeps override cursors on a stack. The destructor pops this one on each return path, so
    // the early returns in the click handlers need no cleanup.
    WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~WaitCursor() { QApplication::restoreOverrideCursor(); }
};

} // namespace

// setupUi comes before the first use of a widget. It also connects the on_<object>_<signal> slots
// by their names, so renaming such a slot or its widget in the form breaks the link without a
// compile error.
LoginDialog::LoginDialog(QWidget *parent)
    : QDialog(parent), ui(new Ui::LoginDialog)
{
    ctrlTabShortcut = new QShortcut(QKeySequence(tr("Ctrl+TAB")), this, nullptr, nullptr, Qt::WindowShortcut);
    ctrlShiftTabShortcut =
        new QShortcut(QKeySequence(tr("Ctrl+Shift+TAB")), this, nullptr, nullptr, Qt::WindowShortcut);
    ui->setupUi(this);
    // The form puts the tab bar above the window, which hides it only where the bar is 23 pixels
    // high; hidden, it can show nowhere, and the pages keep the place the form gives them.
    const QRect pages = ui->tabWidget->geometry();
    ui->tabWidget->tabBar()->hide();
    // The top moves to 0 while the bottom edge stays. With y = -23 and height 423, bottom() is
    // 399, so the new height is 400 and the pages still end at the same pixel.
    ui->tabWidget->setGeometry(pages.x(), 0, pages.width(), pages.bottom() + 1);

    const QString home = ServiceConfig::webSiteHome();
    ui->remindPasswordLabel->setText(tr(kRecoveryLink).arg(home));
    ui->signupAcceptTermsLabel->setText(tr(kTermsLink).arg(home));

    // The web view stays hidden until loadFinished reports a good page or showInfoBox asks for it.
    ui->webView->setContextMenuPolicy(Qt::NoContextMenu);
    ui->webView->hide();
    ui->tryAgainButton->hide();
    ui->infoBox->hide();

    webView = new WebViewAdapter(ui->webView, this);
    // Answers reach the providers by two ways: requests sent by sendRequest end in finished(),
    // while the web view's own pages arrive through pageReply. Both are handed on as a WebReply.
    connect(&webNetworkManager, &QNetworkAccessManager::finished, this, &LoginDialog::finished);
    connect(&webNetworkManager, &QNetworkAccessManager::sslErrors, this, &LoginDialog::sslErrors);
    connect(webView, &WebViewAdapter::loadFinished, this, &LoginDialog::loadFinished);
    connect(webView, &WebViewAdapter::loadStarted, this, &LoginDialog::loadStarted);
    connect(webView, &WebViewAdapter::pageReply, this,
            [this](const WebReply &reply) { suppliersManager.replyFinished(reply); });

    ui->tabWidget->setCurrentIndex(ChooseTab);
    defaultButton = ui->loginPushButton;
    clearErrorMarks();
}

// The shortcuts and the adapter are children of this dialog; deleting them here also takes them
// off its child list, so the base destructor does not delete them again. Deleting ui frees just
// the structure of pointers, while the widgets go with the dialog.
LoginDialog::~LoginDialog()
{
    delete ctrlTabShortcut;
    delete ctrlShiftTabShortcut;
    delete webView;
    delete ui;
}

// Chooses the button that Enter presses. The Facebook page has none, so the pointer becomes null
// and keyPressEvent has to test it.
void LoginDialog::setDefaultButtonForTab(int index)
{
    if (index == ChooseTab)
        defaultButton = ui->loginPushButton;
    else if (index == RegisterTab)
        defaultButton = ui->createAccountPushButton;
    else
        defaultButton = nullptr;
}

// Page changes after construction go through here so that defaultButton matches the visible page;
// setting the index alone would let Enter press a button of a hidden page.
void LoginDialog::switchToTab(int index)
{
    ui->tabWidget->setCurrentIndex(index);
    setDefaultButtonForTab(index);
}

// Returns at once when the window is already running, was closed before, or cannot open yet;
// otherwise it returns after the window has ended.
void LoginDialog::startLogIn(LoginDialogShowReason reason)
{
    if (shown)
        return;
    // Once the window has been closed, just the user's own request opens it again. Automatic
    // requests are dropped until such an opening clears the flag.
    if (wasClosed && reason != LOGIN_REASON_USER)
        return;
    if (openAfterWait || !mayOpenWindow()) {
        // One opening waits at a time; the user's own wins.
        if (!openAfterWait)
            openWhenNoWaitRuns(this, [this] { startKeptLogIn(); });
        // The callback reads the reason when it runs, so a later user request needs no second
        // callback: it replaces the kept reason. startKeptLogIn dereferences this value, so it
        // must be set before the callback runs.
        if (!openAfterWait || reason == LOGIN_REASON_USER)
            openAfterWait = reason;
        return;
    }
    // Chosen before the window runs, because the call below blocks; a stored Facebook login has
    // started by the time the window appears.
    openStoredSupplierTab();
    wasClosed = false;
    shown = true;
    // Closing the window ends the wait of its login in progress.
    RequestScope scope(this);
    // Points to a local object. It is reset right after the window's run, so that a later
    // closeEvent cannot use a scope that no longer exists.
    requests = &scope;
    execBesideOtherWindows(*this);
    requests = nullptr;
    // closeEvent clears this too; here it also covers a run that ended without a close event.
    shown = false;
}

void LoginDialog::startKeptLogIn()
{
    // Takes the reason out and empties the slot in one step, so startLogIn finds it free and can
    // keep the opening again if a wait is running once more. Must be called with a reason set.
    const LoginDialogShowReason reason = *std::exchange(openAfterWait, std::nullopt);
    // The session may have come back meanwhile.
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    // Without a storage there is no session to find, and the opening goes ahead.
    if (storage && !storage->getSessionId().isEmpty())
        return;
    // The usual checks apply again: a kept automatic opening is dropped if the window was closed
    // in the meantime.
    startLogIn(reason);
}

// The provider is made current before logIn, since logIn goes to the current one and its signals
// need their connections. No stored kind counts as e-mail; an unknown value leaves page and
// provider as they were.
void LoginDialog::openStoredSupplierTab()
{
    const int stored = suppliersManager.loadSupplierType();
    if (stored == SUPPLIER_FACEBOOK) {
        suppliersManager.setCurrentSupplier(SUPPLIER_FACEBOOK, this);
        switchToTab(FacebookTab);
        suppliersManager.logIn();
    } else if (stored == SUPPLIER_EMAIL || stored == SUPPLIER_NONE) {
        suppliersManager.setCurrentSupplier(SUPPLIER_EMAIL, this);
        switchToTab(ChooseTab);
    }
}

void LoginDialog::clearErrorMarks()
{
    // The casts give the list one element type, which the loop needs because the widgets are of
    // different classes.
    for (QWidget *w : {static_cast<QWidget *>(ui->emailLineEdit), static_cast<QWidget *>(ui->passwordLineEdit),
                       static_cast<QWidget *>(ui->signupEmailLineEdit),
                       static_cast<QWidget *>(ui->signupPasswordLineEdit),
                       static_cast<QWidget *>(ui->signupRepeatPasswordlineEdit),
                       static_cast<QWidget *>(ui->signupAcceptTermsCheckBox)})
        w->setStyleSheet(QString());
    ui->signupErrorInfoLabel->hide();
    ui->signupErrorInfoLabel->clear();
    ui->chooseTabErrorInfoLabel->hide();
    ui->chooseTabErrorInfoLabel->clear();
    // The white border has the same 2 pixels as the red one, so marking the frame changes its
    // color and not its width.
    ui->signupAcceptTermsFrame->setStyleSheet(QLatin1String(kWhiteFrame));
}

// Empties both forms, typed passwords included. The call without arguments at the end also hides
// the info box, its button and the web view.
void LoginDialog::resetForms()
{
    clearErrorMarks();
    ui->signupEmailLineEdit->clear();
    ui->signupPasswordLineEdit->clear();
    ui->signupRepeatPasswordlineEdit->clear();
    ui->emailLineEdit->clear();
    ui->passwordLineEdit->clear();
    ui->signupAcceptTermsCheckBox->setChecked(false);
    ui->signupErrorInfoLabel->clear();
    showInfoBox();
}

void LoginDialog::on_tryAgainButton_clicked()
{
    // The button's text selects the action, so the texts given to showInfoBox are part of the
    // logic: one that contains none of these three words makes a button that does nothing.
    const QString text = ui->tryAgainButton->text();
    if (text.contains(QLatin1String("Back")))
        goToChooseTab();
    else if (text.contains(QLatin1String("Ok")))
        showInfoBox();
    else if (text.contains(QLatin1String("Try again")))
        suppliersManager.tryAgain();
}

void LoginDialog::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        // The box takes Enter before the page does. While it shows a message without a button,
        // such as the loading text, the button is disabled and click() has no effect, so the
        // page's button is not pressed either.
        if (ui->infoBox->isVisible())
            ui->tryAgainButton->click();
        else if (defaultButton)
            defaultButton->click();
    }
    // The plain widget handling: Escape does not close the window.
    QWidget::keyPressEvent(event);
}

void LoginDialog::closeEvent(QCloseEvent *event)
{
    // Ended first, so that a login waiting in its own event loop can return. requests is null when
    // the window is not running.
    if (requests)
        requests->end();
    QApplication::restoreOverrideCursor();
    // False means that no provider was current to be told of the closing, so the window sends the
    // balloon itself.
    if (!suppliersManager.loginDialogClosed())
        emit showSystrayMessage(registerFirstBalloonText("LoginDialog"), QSystemTrayIcon::Warning,
                                ACTION_LOGIN);
    wasClosed = true;
    shown = false;
    hide();
    // The dialog object is kept for the next opening, so page, fields and info box are put back
    // now.
    switchToTab(ChooseTab);
    resetForms();
    event->accept();
}

// Updates the window first and tells the provider last, so that a message the provider shows in
// answer is not overwritten here.
void LoginDialog::loadFinished(bool result, const QString &failedPageHtml)
{
    QApplication::restoreOverrideCursor();
    // A box with a button waits for the user's answer: the blank page a failed flow loads
    // (and the failure's own end) leave it as it is.
    const bool awaitingAnswer = !ui->infoBox->isHidden() && !ui->tryAgainButton->isHidden();
    // isHidden asks for the widget's own state. isVisible would also be false while the window
    // itself is not on screen, and the waiting box would be missed.
    if (awaitingAnswer) {
        suppliersManager.loadFinished(result);
        return;
    }
    if (!result) {
        // Three cases of failure: over a blank page the loading text appears without a button; a
        // page containing "Success" changes nothing; any other page gives the connection message,
        // whose Ok button clears the box.
        if (failedPageHtml.contains(QLatin1String(kEmptyPage))) {
            qWarning() << "LoginDialog loading previous page failed. Loading new one.";
            showInfoBox(tr(kLoadingMessage), QString(), false);
        } else if (!failedPageHtml.contains(QLatin1String("Success"))) {
            qWarning() << "LoginDialog loading page failed";
            showInfoBox(tr(kConnectionProblem), tr("Ok"), false);
        }
    } else {
        // A box with a button has returned above, so the one hidden here is a plain message such
        // as the loading text.
        if (ui->infoBox->isVisible())
            ui->infoBox->hide();
        if (ui->webView->isHidden())
            ui->webView->show();
    }
    suppliersManager.loadFinished(result);
}

void LoginDialog::loadStarted()
{
    QApplication::setOverrideCursor(Qt::WaitCursor);
    suppliersManager.loadStarted();
}

// Copies what the providers need into a WebReply, so that they do not depend on the lifetime of
// the reply object.
void LoginDialog::finished(QNetworkReply *reply)
{
    WebReply event;
    event.origin = WebReply::OwnRequest;
    event.url = reply->url();
    event.error = reply->error();
    if (event.error != QNetworkReply::NoError)
        event.errorText = reply->errorString();
    // Without an HTTP answer, as when the connection fails, the attribute is missing and the
    // status becomes 0.
    event.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    event.body = reply->readAll();
    // Deleted later because this slot runs inside a signal about that very reply.
    reply->deleteLater();
    suppliersManager.replyFinished(event);
}

void LoginDialog::sslErrors(QNetworkReply *reply, const QList<QSslError> &sslErrorList)
{
    if (reply)
        qWarning() << "LoginDialog ssl error url: " << loggableUrl(reply->url());
    for (const QSslError &error : sslErrorList)
        qWarning() << "LoginDialog sslError:" << loggableText(error.errorString());
    // Not ignored: the request fails with its TLS error.
}

// Each call sets the whole state of box, button and web view. An empty text hides its part, and
// the web view is hidden unless showWebView is true, so a plain message also takes the page away.
void LoginDialog::showInfoBox(const QString &messageText, const QString &buttonText, bool showWebView)
{
    ui->infoLabel->setText(messageText);
    ui->infoBox->setVisible(!messageText.isEmpty());
    ui->tryAgainButton->setText(buttonText);
    ui->tryAgainButton->setEnabled(!buttonText.isEmpty());
    ui->tryAgainButton->setVisible(!buttonText.isEmpty());
    ui->webView->setVisible(showWebView);
}

void LoginDialog::showChooseTabError(const QString &text)
{
    ui->chooseTabErrorInfoLabel->setText(text);
    ui->chooseTabErrorInfoLabel->setVisible(!text.isEmpty());
}

void LoginDialog::showRegisterTabError(const QString &text)
{
    ui->signupErrorInfoLabel->setText(text);
    ui->signupErrorInfoLabel->setVisible(!text.isEmpty());
}

// Stores the kind set by the last setCurrentSupplier, which lets the next opening start with the
// same provider. A failed login leaves the stored kind alone.
void LoginDialog::loginSuccessAction(bool result)
{
    if (result)
        suppliersManager.storeSupplierType();
}

// These four slots are targets of the provider signals. SuppliersManager connects them by the text
// of their signatures, so a changed name or parameter shows up at run time and not when compiling.
void LoginDialog::loadPage(const QUrl &url) { webView->load(url); }
void LoginDialog::setHtml(const QString &html) { webView->setHtml(html); }
void LoginDialog::sendRequest(const QNetworkRequest &request) { webNetworkManager.get(request); }
void LoginDialog::closeLoginDialog() { close(); }

void LoginDialog::goToChooseTab()
{
    resetForms();
    switchToTab(ChooseTab);
}

void LoginDialog::on_signupCancelPushButton_clicked() { goToChooseTab(); }

void LoginDialog::on_chooseTabCreateAccountPushButton_clicked()
{
    resetForms();
    switchToTab(RegisterTab);
}

void LoginDialog::on_facebookLoginPushButton_clicked()
{
    // Comes before logIn, because it would hide an info box that the provider shows while
    // starting.
    resetForms();
    switchToTab(FacebookTab);
    suppliersManager.setCurrentSupplier(SUPPLIER_FACEBOOK, this);
    suppliersManager.logIn();
}

// The link handlers hand the address to the desktop's own browser and leave the window's web view
// alone.
void LoginDialog::on_infoLabel_linkActivated(const QString &link) { QDesktopServices::openUrl(QUrl(link)); }
void LoginDialog::on_signupAcceptTermsLabel_linkActivated(const QString &link) { QDesktopServices::openUrl(QUrl(link)); }
void LoginDialog::on_remindPasswordLabel_linkActivated(const QString &link) { QDesktopServices::openUrl(QUrl(link)); }
void LoginDialog::on_signupErrorInfoLabel_linkActivated(const QString &link) { QDesktopServices::openUrl(QUrl(link)); }
void LoginDialog::on_chooseTabErrorInfoLabel_linkActivated(const QString &link) { QDesktopServices::openUrl(QUrl(link)); }

void LoginDialog::on_loginPushButton_clicked()
{
    clearErrorMarks();
    WaitCursor cursor;
    // Set on each attempt, since an earlier click or the stored kind may have made Facebook
    // current.
    suppliersManager.setCurrentSupplier(SUPPLIER_EMAIL, this);
    const QString email = ui->emailLineEdit->text();
    const QString password = ui->passwordLineEdit->text();
    if (email.isEmpty() || password.isEmpty()) {
        QString message;
        if (email.isEmpty()) {
            ui->emailLineEdit->setStyleSheet(QLatin1String(kRedLineEdit));
            message = QStringLiteral("Email");
        }
        if (password.isEmpty()) {
            ui->passwordLineEdit->setStyleSheet(QLatin1String(kRedLineEdit));
            // Builds one sentence for both fields: with both empty the text is "Email and password
            // is empty", with just the second empty "Password is empty".
            message += email.isEmpty() ? QStringLiteral(" and password") : QStringLiteral("Password");
        }
        showChooseTabError(message + QStringLiteral(" is empty"));
        return;
    }
    // Waits in a local event loop, so the window may be closed before this returns. On success the
    // provider kind is stored first, then listeners are told, then the window closes.
    if (suppliersManager.tryLogin(email, password)) {
        loginSuccessAction(true);
        emit logInSucceed(true);
        close();
    } else if (wasClosed) {
        // Closed while the attempt waited: the window opens clean next time.
        resetForms();
    }
}

void LoginDialog::on_createAccountPushButton_clicked()
{
    WaitCursor cursor;
    suppliersManager.setCurrentSupplier(SUPPLIER_EMAIL, this);
    const QString email = ui->signupEmailLineEdit->text();
    const QString password = ui->signupPasswordLineEdit->text();
    const QString repeated = ui->signupRepeatPasswordlineEdit->text();
    if (!validateSignup(email, password, repeated))
        return;
    // On failure the page and its input stay as they are, so the user can correct them and try
    // again.
    if (!suppliersManager.tryRegister(QString(), email, password))
        return;
    // Registration does not log in by itself, so the new account is used at once with the same
    // e-mail and password.
    if (suppliersManager.tryLogin(email, password)) {
        loginSuccessAction(true);
        emit logInSucceed(true);
        close();
    } else {
        // The account exists by now although the login failed, so the user goes on from the login
        // page instead of registering again.
        switchToTab(ChooseTab);
    }
}

// Runs through the checks without stopping at the first failure, so each wrong field gets its red
// mark at once. The message text has a limit: weight counts how much is shown, and the last two
// messages appear just while it is below 3.
bool LoginDialog::validateSignup(const QString &email, const QString &password,
                                 const QString &repeatedPassword)
{
    clearErrorMarks();
    // The whole text must fit, and the part after the last dot must have 2 to 4 letters. The
    // patterns are static so that they are built once.
    static const QRegularExpression emailRule(
        QStringLiteral("^[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,4}$"));
    static const QRegularExpression letters(QStringLiteral("[a-zA-Z]+"));
    static const QRegularExpression digits(QStringLiteral("[0-9]+"));
    QStringList messages;
    int weight = 0;
    bool valid = true;
    bool passwordReported = false;
    // May run up to three times for one password but reports once: "abc" fails both the length and
    // the digit check, yet adds one message and a weight of 2.
    auto passwordFails = [&] {
        valid = false;
        ui->signupPasswordLineEdit->setStyleSheet(QLatin1String(kRedLineEdit));
        if (!passwordReported) {
            messages << QLatin1String(kPasswordRules);
            weight += 2;
            passwordReported = true;
        }
    };

    if (!emailRule.match(email).hasMatch()) {
        valid = false;
        ui->signupEmailLineEdit->setStyleSheet(QLatin1String(kRedLineEdit));
        messages << QLatin1String(kEmailInvalid);
        weight += 1;
    }
    if (password.size() < 8)
        passwordFails();
    if (!letters.match(password).hasMatch())
        passwordFails();
    if (!digits.match(password).hasMatch())
        passwordFails();
    if (repeatedPassword != password) {
        valid = false;
        ui->signupRepeatPasswordlineEdit->setStyleSheet(QLatin1String(kRedLineEdit));
        // A bad e-mail (1) and a bad password (2) make 3, so this text is left out. With a bad
        // e-mail alone the weight is 1, the text is added, and the weight of 2 still leaves room
        // for the terms message.
        if (weight < 3) {
            messages << QLatin1String(kRepeatDiffers);
            weight += 1;
        }
    }
    if (!ui->signupAcceptTermsCheckBox->isChecked()) {
        valid = false;
        ui->signupAcceptTermsFrame->setStyleSheet(QLatin1String(kRedFrame));
        // The result and the red frame do not depend on the weight, so the terms block the
        // registration even when their message is left out.
        if (weight < 3)
            messages << QLatin1String(kTermsNotAccepted);
    }
    if (!messages.isEmpty()) {
        ui->signupErrorInfoLabel->setText(messages.join(QLatin1Char('\n')));
        ui->signupErrorInfoLabel->show();
    }
    return valid;
}
