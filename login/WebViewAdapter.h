// WebViewAdapter: puts the login window's web view on an off-the-record profile and turns its
// main frame's navigations and loads into the events the login providers read. GUI thread only.
#pragma once

#include "Supplier.h"

#include <QObject>
#include <QString>
#include <QUrl>

class LoginWebPage;
class QWebEngineCertificateError;
class QWebEngineLoadingInfo;
class QWebEngineProfile;
class QWebEngineView;

class WebViewAdapter : public QObject
{
    Q_OBJECT

public:
    // The page is made on first use, so a window that never shows the web view starts no engine.
    explicit WebViewAdapter(QWebEngineView *view, QObject *parent = nullptr);
    ~WebViewAdapter() override;

    void load(const QUrl &url);
    void setHtml(const QString &html);

signals:
    void loadStarted();
    // failedPageHtml: the main frame's HTML after a failed load; empty after a good one.
    void loadFinished(bool ok, const QString &failedPageHtml);
    // A main-frame navigation (address, no error) or a failed main-frame load (with its error).
    void pageReply(const WebReply &reply);

private:
    friend class LoginWebPage;

    void ensurePage();
    void navigated(const QUrl &url);
    void loadingChanged(const QWebEngineLoadingInfo &info);
    void pageLoadFinished(bool ok);
    void certificateError(const QWebEngineCertificateError &error);
    void post(const WebReply &reply);

    QWebEngineView *view;
    QWebEngineProfile *profile = nullptr;
    LoginWebPage *page = nullptr;
    QUrl lastNavigation;
};
