// The Facebook login provider: OAuth implicit flow in the login window's web view, the Graph
// "me" request and the server login with registration of a new user. GUI thread only; the
// retry pauses block it.

#include "FacebookSuplier.h"

#include "LocalStorage.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"

#include <QCryptographicHash>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>

#include <exception>

namespace {

const char kAccountType[] = "FB";

// The info box document around one message.
#define FB_MESSAGE(content)                                                                        \
    "<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "                 \
    "margin-right:0px; -qt-block-indent:0; text-indent:0px;\"><span style=\" "                    \
    "font-family:'Arial,Verdanal'; font-size:12px; font-weight:bold;\">" content                   \
    "</span></p></body></html>"

// These texts are built by joining literals at compile time and stay untranslated here; tr() looks
// them up when they are shown.
const char kLoading[] = FB_MESSAGE("Facebook login page is loading...");
const char kConnectionProblem[] = FB_MESSAGE("Problem with Internet connection.");
const char kNoUserData[] = FB_MESSAGE("Could not log in!<br>Connect to Facebook.");
const char kEmailAccount[] = FB_MESSAGE(
    "Your email address was already used to regular login to Torvaline.<br>Can't create new "
    "account. Log in using your password.");
const char kAccountDeleted[] = FB_MESSAGE(
    "Account with this email has been deleted.<br>Create new account in order to use Torvaline.");
const char kTriesThisMonth[] = FB_MESSAGE("Number of registration tries exceeded for this month.");
const char kTriesToday[] = FB_MESSAGE("Number of registration tries exceeded for today.");
// The two place markers must be filled with arg() first, so this text goes through showMessage and
// not through showFailure.
const char kUnknownError[] = FB_MESSAGE(
    "Unknown error.<br>Please contact us on <a href=\"%1\"><span style=\" text-decoration: "
    "underline; color:#0000ff; font-weight:bold;\">%2</span></a>");
const char kRegisterUnknownError[] =
    "<html><body><p style=\" margin-top:0px; margin-bottom:0px; margin-left:0px; "
    "margin-right:0px; -qt-block-indent:0; font-family:'Arial'; font-size:12px; color:black; "
    "text-indent:0px;\">Unknown error.<br>Please contact us on <a href=\"%1\"><span style=\" "
    "font-family:'Arial'; font-size:12px; text-decoration: underline; color:black;\">%2</span>"
    "</a></p></body></html>";
const char kBlankPage[] = "<html><body></body></html>";
const char kTryAgain[] = "Try again";
const char kBack[] = "Back";

// "host[:port]" of an absolute address given as "https://host[:port][/]".
QString hostOf(const QString &address)
{
    // The address must contain "://". In an https address it stands at index 5, so the rest starts
    // at 8, right at the host.
    QString rest = address.mid(address.indexOf(QLatin1String("://")) + 3);
    if (rest.endsWith(QLatin1Char('/')))
        rest.chop(1);
    return rest;
}

QString homeWithoutSlash()
{
    // Unlike hostOf, this keeps the scheme in the text shown to the user.
    QString home = ServiceConfig::webSiteHome();
    if (home.endsWith(QLatin1Char('/')))
        home.chop(1);
    return home;
}

} // namespace

// The patterns are built once from the configured addresses, so the configuration must be loaded
// before a provider is created.
FacebookSuplier::FacebookSuplier()
{
    // The capture takes letters, digits and underscores after the equals sign:
    // "#access_token=ab1&x=2" gives "ab1". It can also be empty, which replyFinished checks for.
    accessTokenRegExp.setPattern(QStringLiteral("https?://.*#access_token=(\\w*)[^&]*"));
    userDeniedRegExp.setPattern(
        QStringLiteral("^https?://.*error_reason=user_denied&error=access_denied"));
    // This has to match the address built in requestUserInfo, including the order of the fields; a
    // change to one needs the same change in the other. Escaping makes the dots of the host
    // literal.
    graphReplyRegExp.setPattern(
        QStringLiteral("https?://")
        + QRegularExpression::escape(hostOf(ServiceConfig::facebookGraphAddress()))
        + QStringLiteral("/me\\?fields=username,first_name,email&access_token"));
    QString errorPage = tr("^%1facebook-desktop.html\\?error_reason").arg(ServiceConfig::webSiteHome());
    // Escapes the dots of the configured address and of the page name together, after the address
    // has been put in.
    errorPage.replace(QLatin1String("."), QLatin1String("\\."));
    errorPageRegExp.setPattern(errorPage);
    homePageRegExp.setPattern(
        QStringLiteral("https?://")
        + QRegularExpression::escape(hostOf(ServiceConfig::facebookWebAddress()))
        + QStringLiteral("/home\\.php"));
    type = SUPPLIER_FACEBOOK;
    // Both ends live on the GUI thread, so the connection is direct: logInAccepted runs to its end
    // inside the emit in replyFinished.
    connect(this, &FacebookSuplier::logInSucceedInt, this, &FacebookSuplier::logInAccepted);
}

// The token response type makes the server put the token into the fragment of the redirect
// address, where accessTokenRegExp looks for it. The redirect page named here must stay the one
// isRedirectPage accepts. The web address is joined with a leading slash, the home address without
// one.
QUrl FacebookSuplier::dialogUrl()
{
    return QUrl(ServiceConfig::facebookWebAddress() + QStringLiteral("/dialog/oauth")
                + QStringLiteral("?client_id=") + ServiceConfig::facebookAppId()
                + QStringLiteral("&redirect_uri=") + ServiceConfig::webSiteHome()
                + QStringLiteral("facebook-desktop.html")
                + QStringLiteral("&display=popup&scope=email&response_type=token"));
}

QString FacebookSuplier::derivePassword(const QString &facebookId, const QString &salt)
{
    // The order matters: id "12" and salt "ab" hash as "12ab" into 40 hex digits. The result is
    // the password the account was registered with, so changing the salt, order or hash would stop
    // existing users from logging in.
    const QByteArray input = facebookId.toLatin1() + salt.toLatin1();
    return QString::fromLatin1(QCryptographicHash::hash(input, QCryptographicHash::Sha1).toHex());
}

void FacebookSuplier::showMessage(const QString &content, const QString &buttonText)
{
    emit showInfoBox(content, buttonText, false);
}

// Takes untranslated literals without place markers.
void FacebookSuplier::showFailure(const char *content, const char *buttonText)
{
    showMessage(tr(content), tr(buttonText));
}

// registerFirst is not cleared here but in logIn, and password keeps its value until logInAccepted
// derives it again.
void FacebookSuplier::resetState()
{
    tokenReceived = false;
    userInfoReceived = false;
    warnOnClose = false;
    facebookId.clear();
    userName.clear();
    email.clear();
    accessToken.clear();
}

void FacebookSuplier::logIn()
{
    showMessage(tr(kLoading), QString());
    resetState();
    // Set after resetState, which clears it: from here until a token arrives, closing the window
    // brings the balloon.
    warnOnClose = true;
    registerFirst = false;
    // Comes last, so that replies of the new page meet cleared state.
    emit loadPage(dialogUrl());
}

bool FacebookSuplier::isRedirectPage(const QUrl &url) const
{
    const QUrl redirect(ServiceConfig::webSiteHome() + QStringLiteral("facebook-desktop.html"));
    // A missing port counts as 443, so an address with and one without the explicit default port
    // are equal. Query and fragment are left out because the token arrives in the fragment. With a
    // home address that is not https nothing matches.
    return url.scheme() == QLatin1String("https") && redirect.scheme() == QLatin1String("https")
           && url.host() == redirect.host() && url.port(443) == redirect.port(443)
           && url.path() == redirect.path();
}

// Works as a small state machine over the replies of the web view and of the own request: first it
// waits for the token, then for the user record, then it starts the server login. Replies that fit
// the current stage in no way change nothing.
void FacebookSuplier::replyFinished(const WebReply &reply)
{
    if (reply.error != QNetworkReply::NoError) {
        // A cancelled load is no connection problem, so it leaves the page, the flags and the
        // message alone.
        if (reply.error == QNetworkReply::OperationCanceledError) {
            qDebug() << "LoginDialog error: QNetworkReply::OperationCanceledError";
            return;
        }
        emit setHtml(tr(kBlankPage));
        warnOnClose = true;
        qWarning() << "LoginDialog error: " << loggableText(reply.errorText);
        showFailure(kConnectionProblem, kTryAgain);
        return;
    }

    // The patterns see only the text before the first null character.
    const QString address =
        QString::fromLatin1(reply.url.toString().toLatin1()).section(QChar(0), 0, 0);
    const bool page = reply.origin == WebReply::PageNavigation;

    // There is no return here: the same address still goes through the token stage below, where a
    // refusal by the user is recognised.
    if (page && (errorPageRegExp.match(address).hasMatch() || homePageRegExp.match(address).hasMatch())) {
        emit setHtml(tr(kBlankPage));
        warnOnClose = true;
        emit goToChooseTab();
    }

    if (!tokenReceived) {
        if (accessToken.isEmpty()) {
            const QRegularExpressionMatch token = accessTokenRegExp.match(address);
            // The token counts only on the main frame's way to the redirect page.
            if (page && isRedirectPage(reply.url) && token.hasMatch()) {
                emit setHtml(tr(kBlankPage));
                // The page is blanked first, then the token is kept; with it in hand, closing the
                // window no longer counts as giving up.
                accessToken = token.captured(1);
                warnOnClose = false;
            } else if (page && userDeniedRegExp.match(address).hasMatch()) {
                warnOnClose = true;
            }
            // An empty capture keeps the token stage open for a later navigation.
            if (!accessToken.isEmpty()) {
                tokenReceived = true;
                requestUserInfo();
            }
        }
    } else if (!userInfoReceived) {
        // The user record counts only as the answer to the own Graph request.
        if (!page && reply.httpStatus == 200 && graphReplyRegExp.match(address).hasMatch()) {
            // Set before parsing, so the record is read from one reply only and later ones are
            // ignored.
            userInfoReceived = true;
            const QVariant parsed = parseJson(reply.body);
            if (!parsed.isNull()) {
                const QVariantMap map = parsed.toMap();
                if (map.contains(QStringLiteral("email")))
                    email = map.value(QStringLiteral("email")).toString();
                if (map.contains(QStringLiteral("username")))
                    userName = map.value(QStringLiteral("username")).toString();
                // The first name only stands in for a missing or empty username: a record with
                // just first_name "Ann" gives "Ann".
                if (userName.isEmpty() && map.contains(QStringLiteral("first_name")))
                    userName = map.value(QStringLiteral("first_name")).toString();
                if (facebookId.isEmpty() && map.contains(QStringLiteral("id")))
                    facebookId = map.value(QStringLiteral("id")).toString();
            }
        }
        // resetState emptied the address at the start of the attempt, so the login starts once the
        // user record has supplied one.
        if (!email.isEmpty())
            emit logInSucceedInt();
    }
}

void FacebookSuplier::requestUserInfo()
{
    emit sendRequest(QNetworkRequest(
        QUrl(ServiceConfig::facebookGraphAddress() + QStringLiteral("me")
             + QStringLiteral("?fields=username,first_name,email&access_token=") + accessToken)));
}

QVariant FacebookSuplier::parseJson(const QByteArray &data)
{
    // A parse error gives a null variant, which the caller tests for. Valid JSON that is not an
    // object passes that test, but its map is empty and sets no field.
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError)
        return QVariant();
    return doc.toVariant();
}

void FacebookSuplier::logInAccepted()
{
    // Only the e-mail was checked before the signal; registration also needs the name, and the
    // password needs the id.
    if (userName.isEmpty() || facebookId.isEmpty()) {
        showFailure(kNoUserData, kTryAgain);
        return;
    }
    try {
        password = derivePassword(facebookId, ServiceConfig::facebookPasswordSalt());
        bool loggedIn = tryLogin();
        // A first 404 makes tryLogin set registerFirst, which leads to registration and a second
        // login. With any other failure registerFirst is still false, so nothing is registered and
        // the message from tryLogin stands.
        if (!loggedIn && registerFirst && tryRegister())
            loggedIn = tryLogin();
        if (loggedIn) {
            // tryLogin returns true only with localStorage set, so no null check is needed here.
            localStorage->resetUploadCache(true);
            emit logInSucceed(true);
            emit closeLoginDialog();
        }
    } catch (const std::exception &) {
        // Stops the exception here, because it must not travel through the signal call into the
        // event loop.
        qCritical() << "Login exception occured";
    }
}

bool FacebookSuplier::tryLogin()
{
    if (!localStorage || !storageCommunication)
        return false;
    int status = 0;
    if (logInToServer(QLatin1String(kAccountType), &status)) {
        warnOnClose = false;
        return true;
    }
    // Set for every failure, including the 404 that leads to registration; a successful second
    // login clears it again.
    warnOnClose = true;
    if (status == 401) {
        showFailure(kEmailAccount, kBack);
    } else if (status == 404 && !registerFirst) {
        registerFirst = true; // the caller registers and tries again
    } else if (status == 404) {
        // Reached when the account is still not found with registerFirst already set, that is,
        // after a registration was tried in this attempt.
        showFailure(kAccountDeleted, kBack);
    } else {
        showMessage(tr(kUnknownError).arg(ServiceConfig::webSiteHome(), hostOf(ServiceConfig::webSiteHome())),
                    tr(kBack));
    }
    return false;
}

bool FacebookSuplier::tryRegister()
{
    if (!storageCommunication)
        return false;
    const RequestResult result =
        storageCommunication->registerUser(userName, email, password, QLatin1String(kAccountType));
    if (result.success)
        return true;
    qWarning() << "LoginDialog tryRegister error: " << result.status;
    warnOnClose = true;
    switch (result.status) {
    case 403: showFailure(kTriesThisMonth, kBack); break;
    case 409: showFailure(kTriesToday, kBack); break;
    // The same text as for status 401 in tryLogin: the e-mail already belongs to an account with
    // its own password.
    case 400: showFailure(kEmailAccount, kBack); break;
    default:
        // This text goes to the label on the choose tab, while the other refusals use the info
        // box.
        emit showChooseTabErrorLabel(
            tr(kRegisterUnknownError).arg(ServiceConfig::webSiteHome(), homeWithoutSlash()));
        break;
    }
    return false;
}

void FacebookSuplier::loginDialogClosed()
{
    // The page is blanked even after a successful login, before the check that ends the method in
    // that case.
    emit setHtml(tr(kBlankPage));
    if (!warnOnClose)
        return;
    emit showSystrayMessage(registerFirstBalloonText("FacebookSuplier"), QSystemTrayIcon::Warning,
                            ACTION_LOGIN);
    emit closeLoginDialog();
}

void FacebookSuplier::tryAgain()
{
    // Starts over from the dialog: the token and user data of the failed attempt are dropped.
    logIn();
}
