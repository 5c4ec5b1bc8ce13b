// The login window's web view: off-the-record profile, links that do not navigate by
// themselves, certificate errors refused, and main-frame events for the providers. GUI thread.

#include "WebViewAdapter.h"

#include <QDebug>
#include <QPointer>
#include <QWebEngineCertificateError>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

namespace {
// Chromium's net::ERR_ABORTED: a load cut off by another one.
const int kAborted = -3;
} // namespace

class LoginWebPage : public QWebEnginePage
{
public:
    LoginWebPage(QWebEngineProfile *profile, WebViewAdapter *adapter)
        : QWebEnginePage(profile, adapter), adapter(adapter)
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame) override
    {
        if (!isMainFrame)
            return true;
        // Clicked links are delegated to nobody: the page does not follow them by itself.
        if (type == NavigationTypeLinkClicked)
            return false;
        adapter->navigated(url);
        return true;
    }

private:
    WebViewAdapter *adapter;
};

WebViewAdapter::WebViewAdapter(QWebEngineView *view, QObject *parent)
    : QObject(parent), view(view)
{
}

WebViewAdapter::~WebViewAdapter()
{
    // The page must go before its profile.
    delete page;
    page = nullptr;
    delete profile;
}

void WebViewAdapter::ensurePage()
{
    if (page)
        return;
    profile = new QWebEngineProfile(this); // no storage name: off the record, cookies in memory
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    page = new LoginWebPage(profile, this);
    connect(page, &QWebEnginePage::loadStarted, this, &WebViewAdapter::loadStarted);
    connect(page, &QWebEnginePage::loadingChanged, this, &WebViewAdapter::loadingChanged);
    connect(page, &QWebEnginePage::loadFinished, this, &WebViewAdapter::pageLoadFinished);
    connect(page, &QWebEnginePage::certificateError, this, &WebViewAdapter::certificateError);
    connect(page, &QWebEnginePage::urlChanged, this, [this](const QUrl &url) {
        if (url != lastNavigation)
            navigated(url);
    });
    view->setPage(page);
}

void WebViewAdapter::load(const QUrl &url)
{
    ensurePage();
    page->load(url);
}

void WebViewAdapter::setHtml(const QString &html)
{
    ensurePage();
    page->setHtml(html, QUrl());
}

void WebViewAdapter::post(const WebReply &reply)
{
    // Delivered after the engine's own call has returned, so a reaction may load another page.
    QMetaObject::invokeMethod(this, [this, reply] { emit pageReply(reply); }, Qt::QueuedConnection);
}

void WebViewAdapter::navigated(const QUrl &url)
{
    lastNavigation = url;
    WebReply reply;
    reply.origin = WebReply::PageNavigation;
    reply.url = url;
    post(reply);
}

void WebViewAdapter::loadingChanged(const QWebEngineLoadingInfo &info)
{
    if (info.status() != QWebEngineLoadingInfo::LoadFailedStatus
        && info.status() != QWebEngineLoadingInfo::LoadStoppedStatus)
        return;
    WebReply reply;
    reply.origin = WebReply::PageNavigation;
    reply.url = info.url();
    if (info.status() == QWebEngineLoadingInfo::LoadStoppedStatus || info.errorCode() == kAborted) {
        reply.error = QNetworkReply::OperationCanceledError;
    } else {
        reply.error = QNetworkReply::UnknownNetworkError;
        reply.errorText = info.errorString();
    }
    post(reply);
}

void WebViewAdapter::pageLoadFinished(bool ok)
{
    if (ok) {
        QMetaObject::invokeMethod(this, [this] { emit loadFinished(true, QString()); }, Qt::QueuedConnection);
        return;
    }
    QPointer<WebViewAdapter> self(this);
    page->toHtml([self](const QString &html) {
        if (self)
            emit self->loadFinished(false, html);
    });
}

void WebViewAdapter::certificateError(const QWebEngineCertificateError &error)
{
    // Never accepted: the load fails with its certificate error.
    qWarning() << "LoginDialog ssl error url: " << loggableUrl(error.url());
    qWarning() << "LoginDialog sslError:" << loggableText(error.description());
    QWebEngineCertificateError copy = error;
    copy.rejectCertificate();
}
