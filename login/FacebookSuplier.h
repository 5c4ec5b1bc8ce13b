// FacebookSuplier: the Facebook login provider (account type "FB"): the OAuth dialog in the
// login window's web view, the Graph "me" request, then the server login. GUI thread only.
#pragma once

#include "Supplier.h"

#include <QRegularExpression>
#include <QVariant>

class FacebookSuplier : public Supplier
{
    Q_OBJECT

public:
    FacebookSuplier();

    void logIn() override;
    bool tryRegister() override;
    bool tryLogin() override;
    void replyFinished(const WebReply &reply) override;
    void tryAgain() override;
    void loginDialogClosed() override;

    // The OAuth dialog address for the configured addresses.
    static QUrl dialogUrl();
    // The account password of a Facebook user: SHA-1 hex of the id followed by the salt.
    static QString derivePassword(const QString &facebookId, const QString &salt);

signals:
    void logInSucceedInt();

private slots:
    void logInAccepted();

private:
    void resetState();
    void requestUserInfo();
    QVariant parseJson(const QByteArray &data);
    // A main-frame address of the configured redirect page (https, its host, port and path).
    bool isRedirectPage(const QUrl &url) const;
    void showMessage(const QString &content, const QString &buttonText);
    void showFailure(const char *content, const char *buttonText);

    QString accessToken;    // secret, never logged
    QString facebookId;
    QRegularExpression accessTokenRegExp;
    QRegularExpression userDeniedRegExp;
    QRegularExpression graphReplyRegExp;
    QRegularExpression errorPageRegExp;
    QRegularExpression homePageRegExp;
    bool tokenReceived = false;
    bool userInfoReceived = false;
    bool warnOnClose = false;
    bool registerFirst = false;
};
