// Catches the addresses the client opens through QDesktopServices (http, https, ftp, mailto),
// for its lifetime, so no browser starts. GUI thread.
#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    UrlCatcher()
    {
        for (const char *scheme : kSchemes)
            QDesktopServices::setUrlHandler(QLatin1String(scheme), this, "open");
    }
    ~UrlCatcher() override
    {
        for (const char *scheme : kSchemes)
            QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    }

    QList<QUrl> opened;

private:
    static constexpr const char *kSchemes[] = {"http", "https", "ftp", "mailto"};

public slots:
    void open(const QUrl &url) { opened.append(url); }
};
