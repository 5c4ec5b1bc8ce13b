// Usage reporter of the installer: one image-request hit per event to the analytics host of the
// service configuration (no host: reporting is off). GUI thread only.
#pragma once

#include <QObject>
#include <QSet>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

class RSGoogleAnalytics : public QObject
{
    Q_OBJECT

public:
    // A draw of the pseudo-random generator, 0 to 32767.
    using RandomSource = std::function<int()>;
    // Seconds since 1970-01-01 00:00 UTC.
    using Clock = std::function<qint64()>;

    RSGoogleAnalytics(const QString &account, const QString &hostName);
    ~RSGoogleAnalytics() override;

    // Sends one event hit and returns at once; nothing when reporting is off.
    void trackEvent(const QString &category, const QString &action, const QString &label,
                    const QString &value);

    // The whole hit address of an event, drawing two random numbers.
    QString eventUrl(const QString &category, const QString &action, const QString &label,
                     const QString &value);
    // The hit address without the event part.
    QString buildRequestUrl(const QString &page, const QString &title);
    QString cookieValue();
    static int domainHash(const QString &hostName);
    int randomNumber();

    // For tests.
    void setRandomSource(RandomSource source);
    void setClock(Clock clock);
    int pendingReplies() const;

    // The unseeded sequence of the generator the reporter was written against.
    static RandomSource defaultRandomSource();

protected slots:
    void replyFinished(QNetworkReply *reply);

private:
    void waitForPendingReply();

    QString m_endpoint;
    QNetworkAccessManager *m_networkManager;
    QSet<QNetworkReply *> m_pending;
    QString m_account;
    QString m_hostName;
    RandomSource m_random;
    Clock m_clock;
};
