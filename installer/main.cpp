// TorvalineInstaller: installs the client for the current user from the package beside the
// installer or from the server, and starts it. Everything runs on the GUI thread.

#include "InstallLog.h"
#include "InstallerWindow.h"
#include "RSGoogleAnalytics.h"
#include "ServiceConfig.h"

#include <QApplication>
#include <QScreen>

int main(int argc, char *argv[])
{
    Q_INIT_RESOURCE(installer);
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Torvaline"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.1346"));

    InstallLog::install();
    ServiceConfig::load();
    ServiceConfig::installSslConfiguration();

    int result = 0;
    {
        RSGoogleAnalytics analytics(QStringLiteral(TORVALINE_ANALYTICS_ACCOUNT), ServiceConfig::webSiteHost());
        InstallerWindow window(nullptr, &analytics);

        // Centred on the primary screen's full area.
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        window.move(screen.width() / 2 - window.width() / 2, screen.height() / 2 - window.height() / 2);

        window.setLogFile(InstallLog::file());
        window.activateWindow();
        window.show();
        result = app.exec();
    }
    return result;
}
