// Supplier: the base of the login providers, and the records they share with the login window.
// GUI thread only.
#pragma once

#include "EngineTypes.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QSharedPointer>
#include <QString>
#include <QSystemTrayIcon>
#include <QUrl>

class LocalStorage;
class StorageCommunication;

// The kind of the last successful login, kept in the supplier_type setting.
enum SupplierType {
    SUPPLIER_EMAIL = 1,
    SUPPLIER_FACEBOOK = 2,
    SUPPLIER_NONE = 255
};

// One finished load of the login window's web view, or one finished request a provider sent.
struct WebReply
{
    enum Origin {
        PageNavigation, // the web view's main frame went to, or finished loading, url
        OwnRequest      // the answer to a provider's own sendRequest
    };

    Origin origin = PageNavigation;
    QUrl url;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    int httpStatus = 0;
    QByteArray body; // own requests only
};

Q_DECLARE_METATYPE(WebReply)

class Supplier : public QObject
{
    Q_OBJECT

public:
    Supplier();
    ~Supplier() override;

    int supplierType() const { return type; }

    virtual void logIn() = 0;
    virtual bool tryRegister();
    virtual bool tryLogin();
    virtual void onLoadFinished(bool ok);
    virtual void onLoadStarted();
    virtual void replyFinished(const WebReply &reply);
    virtual void tryAgain();
    virtual void loginDialogClosed();

signals:
    void showInfoBox(const QString &messageText = QString(), const QString &buttonText = QString(),
                     bool showWebView = false);
    void loadPage(const QUrl &url);
    void setHtml(const QString &html);
    void sendRequest(const QNetworkRequest &request);
    void closeLoginDialog();
    void logInSucceed(bool success = true);
    void showSystrayMessage(const QString &message, QSystemTrayIcon::MessageIcon type,
                            TrayMessageAction action = ACTION_NONE);
    void goToChooseTab();
    void showChooseTabErrorLabel(const QString &text = QString());
    void showRegisterTabErrorLabel(const QString &text = QString());

protected:
    friend class SuppliersManager;

    // Logs in as email with password, again after each status 499 (three attempts, a blocking
    // 500 ms pause after each failed one), and stores the session id and data key on success.
    // Returns true on success; status receives the last status. Each failure is logged.
    bool logInToServer(const QString &accountType, int *status);

    int type = SUPPLIER_NONE;
    QString userName;
    QString password; // secret, never logged
    QString email;
    QString computerName;
    QSharedPointer<LocalStorage> localStorage;
    QSharedPointer<StorageCommunication> storageCommunication;
};

// The balloon of a login window closed before any login succeeded, translated in the context.
QString registerFirstBalloonText(const char *context);
// An address as it may be logged: without user info, query and fragment, which may hold tokens.
QString loggableUrl(const QUrl &url);
// A text with every address in it cut down as loggableUrl does.
QString loggableText(const QString &text);
