// Addresses of the outside services and the program-wide TLS set-up.

#include "ServiceConfig.h"

#include <QDebug>
#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QSettings>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QStandardPaths>

namespace {

struct Values
{
    QString host = QStringLiteral(TORVALINE_DATA_SERVER_HOST);
    QString domain = QStringLiteral(TORVALINE_SERVICE_DOMAIN);
    QString webHost = QStringLiteral(TORVALINE_WEB_SITE_HOST);
    QString extraCa;
    QString usageHost = QStringLiteral(TORVALINE_USAGE_REPORT_HOST);
};

QMutex g_mutex;
Values g_values;

Values current()
{
    QMutexLocker lock(&g_mutex);
    return g_values;
}

QString configFilePath()
{
    const QString fromEnv = qEnvironmentVariable("TORVALINE_SERVICE_CONFIG");
    if (!fromEnv.isEmpty())
        return fromEnv;
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
           + QStringLiteral("/Torvaline/service.conf");
}

} // namespace

QString ServiceConfig::dataServerHost() { return current().host; }
QString ServiceConfig::serviceDomain() { return current().domain; }
QString ServiceConfig::webSiteHost() { return current().webHost; }
QString ServiceConfig::extraCaFile() { return current().extraCa; }
QString ServiceConfig::usageReportHost() { return current().usageHost; }
QString ServiceConfig::platformName() { return QStringLiteral(TORVALINE_PLATFORM_NAME); }
QString ServiceConfig::clientVersion() { return QStringLiteral(TORVALINE_VERSION); }

void ServiceConfig::load()
{
    const QString path = configFilePath();
    if (!QFile::exists(path))
        return;
    QSettings file(path, QSettings::IniFormat);
    Values v;
    v.host = file.value(QStringLiteral("data_server_host"), v.host).toString();
    v.domain = file.value(QStringLiteral("service_domain"), v.domain).toString();
    v.webHost = file.value(QStringLiteral("web_site_host"), v.webHost).toString();
    v.extraCa = file.value(QStringLiteral("extra_ca_file")).toString();
    v.usageHost = file.value(QStringLiteral("usage_report_host"), v.usageHost).toString();
    {
        QMutexLocker lock(&g_mutex);
        g_values = v;
    }
    qWarning() << "Service configuration override from" << path << "data server" << v.host
               << "service domain" << v.domain << "extra CA" << v.extraCa;
}

void ServiceConfig::installSslConfiguration()
{
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    // The system store is read once per process: reading it is slow. Qt reads it from the
    // certificate folder and from the bundle file, so most certificates come twice.
    static const QList<QSslCertificate> systemCas = QSslConfiguration::systemCaCertificates();
    QList<QSslCertificate> cas = systemCas;
    QFile bundled(QStringLiteral(":verisign-ca"));
    if (bundled.open(QIODevice::ReadOnly))
        cas += QSslCertificate::fromData(bundled.readAll(), QSsl::Pem);
    const QString extra = extraCaFile();
    if (!extra.isEmpty()) {
        const QList<QSslCertificate> extraCerts = QSslCertificate::fromPath(extra, QSsl::Pem);
        if (extraCerts.isEmpty())
            qWarning() << "Could not read the extra CA certificate file" << extra;
        cas += extraCerts;
    }
    // Every connection loads the whole list into its TLS context: each certificate once.
    // Qt loads roots on demand only when no list is set, which would leave out the bundled
    // and the extra CA.
    QSet<QSslCertificate> seen;
    seen.reserve(cas.size());
    QList<QSslCertificate> unique;
    unique.reserve(cas.size());
    for (const QSslCertificate &certificate : std::as_const(cas)) {
        if (!seen.contains(certificate)) {
            seen.insert(certificate);
            unique.append(certificate);
        }
    }
    config.setCaCertificates(unique);
    config.setPeerVerifyMode(QSslSocket::VerifyPeer);
    config.setProtocol(QSsl::SecureProtocols);
    QSslConfiguration::setDefaultConfiguration(config);
}

void ServiceConfig::setOverride(const QString &dataServerHost, const QString &serviceDomain,
                                const QString &extraCaFile)
{
    QMutexLocker lock(&g_mutex);
    g_values.host = dataServerHost;
    g_values.domain = serviceDomain;
    g_values.extraCa = extraCaFile;
}

void ServiceConfig::setUsageReportHost(const QString &host)
{
    QMutexLocker lock(&g_mutex);
    g_values.usageHost = host;
}

void ServiceConfig::resetToBuiltIn()
{
    QMutexLocker lock(&g_mutex);
    g_values = Values();
}
