// The e-mail login provider: login with retries after connection failures, registration, and
// the balloon of a window closed without a login. GUI thread only; the retry pauses block it.

#include "CommonEmailSuplier.h"

#include "LocalStorage.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"

#include <QDebug>

namespace {
// Sent with both login and registration, so that the two name the same kind of account.
const char kAccountType[] = "ST";
} // namespace

CommonEmailSuplier::CommonEmailSuplier()
{
    type = SUPPLIER_EMAIL;
}

// There is no page to load for this provider; the work is done in tryLogin and tryRegister from
// the email and password fields.
void CommonEmailSuplier::logIn() {}

QString CommonEmailSuplier::generalErrorText()
{
    QString home = ServiceConfig::webSiteHome();
    // The link keeps the configured address, while the visible text drops one trailing slash.
    const QString shown = home.endsWith(QLatin1Char('/')) ? home.chopped(1) : home;
    return tr("<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
              "margin-right:0px; -qt-block-indent:0; font-family:'Arial'; font-size:12px; "
              "color: rgb(255,61,61); text-indent:0px;\">Unknown error.<br>Please contact us on "
              "<a href=\"%1\"><span style=\" font-family:'Arial'; font-size:12px; "
              "text-decoration: underline; color: rgb(255,61,61);\">%2</span></a></p></body></html>")
        .arg(home, shown);
}

bool CommonEmailSuplier::tryLogin()
{
    // Cleared before the checks, so a failed attempt after a successful one makes
    // loginDialogClosed show its balloon again.
    loggedIn = false;
    if (email.isEmpty() || password.isEmpty() || !localStorage || !storageCommunication)
        return false;
    // A status left at 0 matches neither code below and ends in the general error text.
    int status = 0;
    if (logInToServer(QLatin1String(kAccountType), &status)) {
        loggedIn = true;
        return true;
    }
    if (status == 401)
        emit showChooseTabErrorLabel(
            tr("Wrong email or/and password.<br>Hint: use Facebook Connect if your account was "
               "created this way."));
    else if (status == 404)
        emit showChooseTabErrorLabel(
            tr("Account with this email has been deleted. Create new account in order to use "
               "Torvaline."));
    else
        emit showChooseTabErrorLabel(generalErrorText());
    return false;
}

bool CommonEmailSuplier::tryRegister()
{
    // Missing input returns false without a message. The user name is not checked, and
    // localStorage is not needed as it is in tryLogin.
    if (email.isEmpty() || password.isEmpty() || !storageCommunication)
        return false;
    const RequestResult result =
        storageCommunication->registerUser(userName, email, password, QLatin1String(kAccountType));
    // Success means only that the account exists: loggedIn stays as it was until tryLogin
    // succeeds.
    if (result.success)
        return true;
    qWarning() << "LoginDialog tryRegister error: " << result.status;
    // Each refusal goes to the register tab's label, while tryLogin reports on the choose tab. A
    // status without a text of its own gets the general error.
    switch (result.status) {
    case 403:
        emit showRegisterTabErrorLabel(tr("Number of registration tries exceeded for this month."));
        break;
    case 409:
        emit showRegisterTabErrorLabel(tr("Number of registration tries exceeded for today."));
        break;
    case 400:
        emit showRegisterTabErrorLabel(tr("Account with this email already exists."));
        break;
    default:
        emit showRegisterTabErrorLabel(generalErrorText());
        break;
    }
    return false;
}

void CommonEmailSuplier::loginDialogClosed()
{
    // After a login the closing window needs neither a balloon nor another close request.
    if (loggedIn)
        return;
    emit showSystrayMessage(registerFirstBalloonText("CommonEmailSuplier"), QSystemTrayIcon::Warning,
                            ACTION_LOGIN);
    emit closeLoginDialog();
}
