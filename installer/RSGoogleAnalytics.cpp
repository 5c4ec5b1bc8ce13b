// Usage reporter: builds the hit addresses and sends them, never reading an answer.
// GUI thread only; the destructor waits for the hits still on their way.

#include "RSGoogleAnalytics.h"

#include "ServiceConfig.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace {

// Goes out as utmwv in every hit built by buildRequestUrl.
const char kProtocolVersion[] = "5.1.5";
const char kPage[] = "/desktop";
const char kPageTitle[] = "TorvalineDesktop";

QString userAgent()
{
    return QStringLiteral("Mozilla/5.0 (compatible; Torvaline Desktop %1)").arg(ServiceConfig::clientVersion());
}

} // namespace

RSGoogleAnalytics::RSGoogleAnalytics(const QString &account, const QString &hostName)
    : m_networkManager(new QNetworkAccessManager(this))
    , m_account(account)
    , m_hostName(hostName)
    , m_random(defaultRandomSource())
    , m_clock([] { return QDateTime::currentSecsSinceEpoch(); })
{
    // The endpoint stays empty when no host is configured, and trackEvent takes an empty endpoint
    // as reporting switched off.
    const QString host = ServiceConfig::usageReportHost();
    if (!host.isEmpty())
        m_endpoint = QStringLiteral("http://%1/__utm.gif").arg(host);
    connect(m_networkManager, &QNetworkAccessManager::finished, this, &RSGoogleAnalytics::replyFinished);
}

RSGoogleAnalytics::~RSGoogleAnalytics()
{
    // The wait needs the manager and m_pending alive, so it comes first. The manager is a child
    // object too; deleting it here takes it off the child list, so the QObject base does not
    // delete it again.
    waitForPendingReply();
    delete m_networkManager;
}

RSGoogleAnalytics::RandomSource RSGoogleAnalytics::defaultRandomSource()
{
    // The C library generator of the platform the reporter was made on, never seeded: every
    // run draws the same sequence.
    return [state = quint32(1)]() mutable {
        // The product wraps modulo 2^32. From state 1 the first step gives 2745024, whose bits 16
        // to 30 make the first draw 41.
        state = state * 214013u + 2531011u;
        return int((state >> 16) & 0x7fff);
    };
}

// The source must be callable: an empty std::function throws at the next draw.
void RSGoogleAnalytics::setRandomSource(RandomSource source) { m_random = std::move(source); }
void RSGoogleAnalytics::setClock(Clock clock) { m_clock = std::move(clock); }
int RSGoogleAnalytics::pendingReplies() const { return m_pending.size(); }

int RSGoogleAnalytics::randomNumber()
{
    // Scales a draw of 0 to 32767 up to 0 to 2^31 and cuts the fraction: draw 1 gives 65538, draw
    // 41 gives 2687058.
    const qint64 number = qint64(double(m_random()) / 32767.0 * 2147483648.0);
    // The top draw gives 2^31, which wraps to the lowest 32-bit number.
    return qint32(quint32(quint64(number)));
}

int RSGoogleAnalytics::domainHash(const QString &hostName)
{
    if (hostName.isEmpty())
        return 0;
    const QByteArray bytes = hostName.toLatin1();
    // Unsigned arithmetic gives the two's-complement results of the signed form without overflow.
    quint32 h = 0;
    // The characters are taken from last to first, so the order of the letters changes the hash.
    // "a" alone gives 97 + (97 << 14) = 1589345; "ab" starts from 1605730 for the "b" and ends at
    // 104356048.
    for (int i = bytes.size() - 1; i >= 0; --i) {
        // Bytes from 128 up are sign-extended and enter the sum as negative values; a plain
        // unsigned conversion would give other hashes for such names.
        const quint32 c = quint32(qint32(static_cast<signed char>(bytes.at(i))));
        h = ((h << 6) & 0x0fffffffu) + c + (c << 14);
        // Bits 21 to 27 are folded back into the lowest seven bits, since the next shift and mask
        // would push most of them out.
        const quint32 g = h & 0x0fe00000u;
        if (g != 0)
            h = h ^ (g >> 21);
    }
    const int hash = qint32(h);
    qDebug() << "Hash for" << hostName << "=" << hash;
    return hash;
}

QString RSGoogleAnalytics::cookieValue()
{
    const QString h = QString::number(domainHash(m_hostName));
    const QString t = QString::number(m_clock());
    const QString r = QString::number(randomNumber());
    // The percent escapes stay outside the strings given to arg(), which would read the "%3" of
    // "%3D" as a place marker. With hash 5, random number 7 and time 100 the two parts are
    // 5.7.100.100.100.1 and 5.100.1.1.
    const QString value = QStringLiteral("__utma%3D") + QStringLiteral("%1.%2.%3.%3.%3.%4").arg(h, r, t, QStringLiteral("1"))
                          + QStringLiteral("%3B%2B__utmz%3D") + QStringLiteral("%1.%2.%3.%3").arg(h, t, QStringLiteral("1"))
                          + QStringLiteral(".utmcsr%3D(direct)%7Cutmccn%3D(direct)%7Cutmcmd%3D(none)")
                          + QStringLiteral("%3B");
    qDebug() << "UTMCC =" << value;
    return value;
}

QString RSGoogleAnalytics::buildRequestUrl(const QString &page, const QString &title)
{
    QString url = m_endpoint;
    url += QStringLiteral("?utmwv=") + QLatin1String(kProtocolVersion);
    // The first of the two draws goes here and the second into the cookie, so a fixed source and
    // clock give a repeatable address.
    url += QStringLiteral("&utmn=") + QString::number(randomNumber());
    url += QStringLiteral("&utmcs=UTF-8&utmsr=-&utmsc=-&utmul=-&utmje=0&utmr=&utmfl=-");
    url += QStringLiteral("&utmdt=") + title;
    // Only the page is percent-encoded here; the title, account and host name are appended as
    // given.
    url += QStringLiteral("&utmp=") + QString::fromLatin1(QUrl::toPercentEncoding(page));
    url += QStringLiteral("&utmac=") + m_account;
    url += QStringLiteral("&utmhn=") + m_hostName;
    url += QStringLiteral("&utmcc=") + cookieValue();
    return url;
}

QString RSGoogleAnalytics::eventUrl(const QString &category, const QString &action, const QString &label,
                                    const QString &value)
{
    QString url = buildRequestUrl(QLatin1String(kPage), QLatin1String(kPageTitle));
    // Category "a", action "b", label "c" and value "3" give 5(a*b*c)(3); an empty value leaves
    // out the second pair of brackets.
    url += QStringLiteral("&utme=5(") + category + QLatin1Char('*') + action + QLatin1Char('*') + label
           + QLatin1Char(')');
    if (!value.isEmpty())
        url += QLatin1Char('(') + value + QLatin1Char(')');
    url += QStringLiteral("&utmt=event");
    return url;
}

void RSGoogleAnalytics::trackEvent(const QString &category, const QString &action, const QString &label,
                                   const QString &value)
{
    if (m_endpoint.isEmpty())
        return;
    const QString url = eventUrl(category, action, label, value);
    qDebug() << "GA URL:" << url;
    // The address already holds percent escapes, so it is parsed as encoded text.
    QNetworkRequest request(QUrl::fromEncoded(url.toUtf8()));
    request.setRawHeader("User-Agent", userAgent().toUtf8());
    m_pending.insert(m_networkManager->get(request));
}

void RSGoogleAnalytics::replyFinished(QNetworkReply *reply)
{
    m_pending.remove(reply);
    // The reply is still emitting its signal here, so its deletion waits for the event loop.
    reply->deleteLater();
}

void RSGoogleAnalytics::waitForPendingReply()
{
    // Every hit still on its way is waited for, not only the last one sent: the last events
    // of an installation are sent just before the program ends.
    if (m_pending.isEmpty())
        return;
    QEventLoop loop;
    // replyFinished was connected earlier and runs directly, so the reply has left m_pending
    // before this queued check. With the loop as context, the connection ends when the loop goes
    // out of scope.
    connect(m_networkManager, &QNetworkAccessManager::finished, &loop,
            [this, &loop] {
                if (m_pending.isEmpty())
                    loop.quit();
            },
            Qt::QueuedConnection);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
}
