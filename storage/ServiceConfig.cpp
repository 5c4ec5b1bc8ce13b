// Addresses of the outside services and the program-wide TLS set-up.

#include "ServiceConfig.h"

#include "ServiceSecrets.h"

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
#include <QTemporaryFile>

namespace {

struct Values
{
    QString host = QStringLiteral(TORVALINE_DATA_SERVER_HOST);
    QString domain = QStringLiteral(TORVALINE_SERVICE_DOMAIN);
    QString webHost = QStringLiteral(TORVALINE_WEB_SITE_HOST);
    QString extraCa;
    QString webHome = QStringLiteral(TORVALINE_WEB_SITE_HOME);
    QString facebookWeb = QStringLiteral(TORVALINE_FACEBOOK_WEB_ADDRESS);
    QString facebookGraph = QStringLiteral(TORVALINE_FACEBOOK_GRAPH_ADDRESS);
    QString facebookAppId = QStringLiteral(TORVALINE_FACEBOOK_APP_ID);
    QString facebookSalt = QStringLiteral(TORVALINE_FACEBOOK_PASSWORD_SALT);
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
QString ServiceConfig::webSiteHome() { return current().webHome; }
QString ServiceConfig::facebookWebAddress() { return current().facebookWeb; }
QString ServiceConfig::facebookGraphAddress() { return current().facebookGraph; }
QString ServiceConfig::facebookAppId() { return current().facebookAppId; }
QString ServiceConfig::facebookPasswordSalt() { return current().facebookSalt; }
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
    v.webHome = file.value(QStringLiteral("web_site_home"), v.webHome).toString();
    v.facebookWeb = file.value(QStringLiteral("facebook_web_address"), v.facebookWeb).toString();
    v.facebookGraph = file.value(QStringLiteral("facebook_graph_address"), v.facebookGraph).toString();
    v.facebookAppId = file.value(QStringLiteral("facebook_app_id"), v.facebookAppId).toString();
    v.usageHost = file.value(QStringLiteral("usage_report_host"), v.usageHost).toString();
    {
        QMutexLocker lock(&g_mutex);
        g_values = v;
    }
    qWarning() << "Service configuration override from" << path << "data server" << v.host
               << "service domain" << v.domain << "extra CA" << v.extraCa << "web site" << v.webHome
               << "Facebook" << v.facebookWeb << v.facebookGraph;
}

namespace {

QList<QSslCertificate> withoutRepeats(const QList<QSslCertificate> &certificates)
{
    QSet<QSslCertificate> seen;
    seen.reserve(certificates.size());
    QList<QSslCertificate> unique;
    unique.reserve(certificates.size());
    for (const QSslCertificate &certificate : certificates) {
        if (!seen.contains(certificate)) {
            seen.insert(certificate);
            unique.append(certificate);
        }
    }
    return unique;
}

// Whether sockets made with this configuration still look system roots up on demand: the
// flag takes part in the comparison, and setting the list clears it.
bool loadsSystemRootsOnDemand(const QSslConfiguration &config)
{
    QSslConfiguration listed = config;
    listed.setCaCertificates(config.caCertificates());
    return !(listed == config);
}

// Qt's configuration before this program changed it, and the system store; both read once.
const QSslConfiguration &qtDefaultConfiguration()
{
    static const QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    return config;
}

const QList<QSslCertificate> &systemCaCertificates()
{
    // Qt reads the store from the certificate folder and from the bundle file, so most
    // certificates come twice.
    static const QList<QSslCertificate> cas =
        withoutRepeats(QSslConfiguration::systemCaCertificates());
    return cas;
}

// The system certificates that the hashed certificate folder does not hold, where Qt's
// on-demand lookup would not find them.
const QList<QSslCertificate> &systemCaCertificatesNotHashed()
{
    static const QList<QSslCertificate> missing = [] {
        const QList<QSslCertificate> hashedList = QSslCertificate::fromPath(
            QStringLiteral("/etc/ssl/certs/????????.[0-9]"), QSsl::Pem,
            QSslCertificate::PatternSyntax::Wildcard);
        const QSet<QSslCertificate> hashed(hashedList.cbegin(), hashedList.cend());
        QList<QSslCertificate> out;
        for (const QSslCertificate &certificate : systemCaCertificates()) {
            if (!hashed.contains(certificate))
                out.append(certificate);
        }
        return out;
    }();
    return missing;
}

// The system store with the given certificates, built into every connection's context.
QSslConfiguration withFullList(const QList<QSslCertificate> &own)
{
    QSslConfiguration config = qtDefaultConfiguration();
    config.setCaCertificates(withoutRepeats(systemCaCertificates() + own));
    return config;
}

// Qt's on-demand lookup of the system roots with the given certificates added: each
// connection's context takes only these few. Adding from a file is the one way to add that
// keeps the lookup; the file lives only while Qt reads it.
QSslConfiguration withSystemRootsOnDemand(const QList<QSslCertificate> &own, bool *kept)
{
    QSslConfiguration config = qtDefaultConfiguration();
    const QList<QSslCertificate> listed =
        withoutRepeats(own + systemCaCertificatesNotHashed());
    *kept = true;
    if (!listed.isEmpty()) {
        QTemporaryFile file;
        QByteArray pem;
        for (const QSslCertificate &certificate : listed)
            pem += certificate.toPem();
        *kept = file.open() && file.write(pem) == pem.size() && file.flush()
                && config.addCaCertificates(file.fileName(), QSsl::Pem)
                && config.caCertificates().size() == listed.size();
    }
    *kept = *kept && loadsSystemRootsOnDemand(config);
    return config;
}

} // namespace

void ServiceConfig::installSslConfiguration()
{
    QList<QSslCertificate> own;
    QFile bundled(QStringLiteral(":verisign-ca"));
    if (bundled.open(QIODevice::ReadOnly))
        own += QSslCertificate::fromData(bundled.readAll(), QSsl::Pem);
    const QString extra = extraCaFile();
    if (!extra.isEmpty()) {
        const QList<QSslCertificate> extraCerts = QSslCertificate::fromPath(extra, QSsl::Pem);
        if (extraCerts.isEmpty())
            qWarning() << "Could not read the extra CA certificate file" << extra;
        own += extraCerts;
    }
    // Trusted: the system store, the bundled and the extra CA. Qt looks the system roots up
    // on demand when its own list is empty (the store has hashed folders); then the others are
    // added to that. Otherwise, or when the lookup would be lost, the whole list is set.
    bool onDemand = false;
    QSslConfiguration config;
    if (qtDefaultConfiguration().caCertificates().isEmpty())
        config = withSystemRootsOnDemand(own, &onDemand);
    if (!onDemand)
        config = withFullList(own);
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

void ServiceConfig::setWebAddresses(const QString &webSiteHome, const QString &facebookWebAddress,
                                    const QString &facebookGraphAddress, const QString &facebookAppId)
{
    QMutexLocker lock(&g_mutex);
    g_values.webHome = webSiteHome;
    g_values.facebookWeb = facebookWebAddress;
    g_values.facebookGraph = facebookGraphAddress;
    g_values.facebookAppId = facebookAppId;
}

void ServiceConfig::setFacebookPasswordSalt(const QString &salt)
{
    QMutexLocker lock(&g_mutex);
    g_values.facebookSalt = salt;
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
