// Addresses of the outside services and the TLS set-up shared by every program.
// Read once at start; safe to read from any thread afterwards.
#pragma once

#include <QString>

class ServiceConfig
{
public:
    // Host (optionally host:port) of the backup data server.
    static QString dataServerHost();
    // Domain under which the server certificates are issued.
    static QString serviceDomain();
    // The web site's host name as shown in user texts.
    static QString webSiteHost();
    // An extra CA certificate file to trust, empty when none.
    static QString extraCaFile();
    // The web site's home address, absolute and ending with "/"; its pages are appended to it.
    static QString webSiteHome();
    // Facebook's web address ("https://" + host, no trailing "/"), its Graph service address
    // ("https://" + host + "/") and the service's Facebook application id.
    static QString facebookWebAddress();
    static QString facebookGraphAddress();
    static QString facebookAppId();
    // The secret salt of Facebook account passwords, from the build configuration only.
    // Never log it.
    static QString facebookPasswordSalt();
    // Host (optionally host:port) that receives the installer's usage events; empty turns
    // the usage reporting off.
    static QString usageReportHost();
    // The client platform name sent to the server.
    static QString platformName();
    // The client version text.
    static QString clientVersion();

    // Reads the service configuration file (TORVALINE_SERVICE_CONFIG, or
    // $XDG_CONFIG_HOME/Torvaline/service.conf) over the built-in values and logs any override.
    static void load();

    // Sets up the default TLS configuration: system CAs, the bundled CA (when present),
    // the extra CA of the service configuration, peer verification on, secure protocols only.
    static void installSslConfiguration();

    // For tests: replace the values directly.
    static void setOverride(const QString &dataServerHost, const QString &serviceDomain,
                            const QString &extraCaFile);
    static void setWebAddresses(const QString &webSiteHome, const QString &facebookWebAddress,
                                const QString &facebookGraphAddress, const QString &facebookAppId);
    static void setFacebookPasswordSalt(const QString &salt);
    static void setUsageReportHost(const QString &host);
    static void resetToBuiltIn();
};
