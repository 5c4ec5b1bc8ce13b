// LoginDialog: the login window with its choose, Facebook and registration pages. GUI thread
// only; opened modally by startLogIn.
#pragma once

#include "EngineTypes.h"
#include "SuppliersManager.h"

#include <QDialog>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslError>
#include <QSystemTrayIcon>

#include <optional>

class QNetworkReply;
class RequestScope;
class QShortcut;
class WebViewAdapter;
namespace Ui {
class LoginDialog;
}

class LoginDialog : public QDialog
{
    Q_OBJECT

public:
    explicit LoginDialog(QWidget *parent = nullptr);
    ~LoginDialog() override;

    // The provider manager (tests look at the current provider through it).
    SuppliersManager &suppliers() { return suppliersManager; }
    bool isShown() const { return shown; }

signals:
    void showSystrayMessage(const QString &message, QSystemTrayIcon::MessageIcon type,
                            TrayMessageAction action = ACTION_NONE);
    void logInSucceed(bool success = true);

public slots:
    void startLogIn(LoginDialogShowReason reason);
    void sslErrors(QNetworkReply *reply, const QList<QSslError> &sslErrorList);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void closeEvent(QCloseEvent *event) override;

private slots:
    void loadFinished(bool result, const QString &failedPageHtml);
    void loadStarted();
    void finished(QNetworkReply *reply);
    void on_tryAgainButton_clicked();
    void on_infoLabel_linkActivated(const QString &link);
    void on_facebookLoginPushButton_clicked();
    void on_signupAcceptTermsLabel_linkActivated(const QString &link);
    void on_remindPasswordLabel_linkActivated(const QString &link);
    void on_loginPushButton_clicked();
    void on_createAccountPushButton_clicked();
    void showInfoBox(const QString &messageText = QString(), const QString &buttonText = QString(),
                     bool showWebView = false);
    void loadPage(const QUrl &url);
    void setHtml(const QString &html);
    void sendRequest(const QNetworkRequest &request);
    void closeLoginDialog();
    void on_signupCancelPushButton_clicked();
    void goToChooseTab();
    void on_chooseTabCreateAccountPushButton_clicked();
    void showChooseTabError(const QString &text = QString());
    void loginSuccessAction(bool result = true);
    void showRegisterTabError(const QString &text = QString());
    void on_signupErrorInfoLabel_linkActivated(const QString &link);
    void on_chooseTabErrorInfoLabel_linkActivated(const QString &link);

private:
    void setDefaultButtonForTab(int index);
    void switchToTab(int index);
    void openStoredSupplierTab();
    // The opening kept while no window could open, once one can: only while no session is stored.
    void startKeptLogIn();
    void clearErrorMarks();
    void resetForms();
    bool validateSignup(const QString &email, const QString &password, const QString &repeatedPassword);

    Ui::LoginDialog *ui;
    QPushButton *defaultButton = nullptr;
    QShortcut *ctrlTabShortcut = nullptr;
    QShortcut *ctrlShiftTabShortcut = nullptr;
    bool shown = false;
    bool wasClosed = false;
    QNetworkAccessManager webNetworkManager;
    SuppliersManager suppliersManager;
    WebViewAdapter *webView = nullptr;
    RequestScope *requests = nullptr; // while the window runs
    // The opening asked for while no window could open (a server request waited); the user's
    // own wins.
    std::optional<LoginDialogShowReason> openAfterWait;
};
