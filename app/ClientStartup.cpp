// Start-up, event loop and orderly shutdown of the tray client.
#include "ClientStartup.h"

#include "ClientLog.h"
#include "ClientObjects.h"
#include "CrashHandler.h"
#include "DesktopUrlOpener.h"
#include "ErrorReportDialog.h"
#include "ErrorReporting.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "ServiceConfig.h"
#include "SystemUtils.h"
#include "TorvalineApplication.h"
#include "TrayIcon.h"
#include "Uninstall.h"

#include <QDebug>
#include <QDir>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QSystemTrayIcon>
#include <QTranslator>

#include <cstdlib>
#include <memory>

namespace {

// Runs the client from the first system limit to the last release, in an order the steps depend
// on. Logging and the crash handler come first, then the two early exits for uninstalling and for
// a second client, then translations, storage, tray icon and the wired objects. The event loop
// runs in between, and the teardown goes backwards from the objects to the icon. Locals declared
// earlier outlive later ones, which keeps early returns in the right order too.
const char kApplicationName[] = "Torvaline";
const char kApplicationVersion[] = "1.0.1655";
const char kClientName[] = "TorvalineClient";
const char kUninstallOption[] = "-uninstall";
const char kLogoffOption[] = "-logoff";
const int kDuplicateTimeoutMs = 5000;
const char kStorageFailed[] = "Could not initialize local storage";
const char kNoTray[] = "System tray is not available";
const char kTrayIcon[] = ":/tray-icon";
const char kTrayToolTip[] = "Torvaline";

// Loads from the program's folder, then from the resources; never from the working folder, whose
// files could replace the texts and the web addresses they hold.
void loadClientTranslator(QTranslator &translator, const QString &localeName)
{
    const QString name = QStringLiteral("client_") + localeName;
    // Reached when the program's folder has no fitting file. For "de_DE" Qt tries client_de_DE and
    // then shorter names such as client_de; if nothing loads, the source texts are shown.
    if (!translator.load(name, QCoreApplication::applicationDirPath()))
        (void)translator.load(name, QStringLiteral(":/translations"));
}

} // namespace

int runClient(int argc, char *argv[])
{
    // The soft limit a desktop session starts programs with (often 1,024) is far below the hard one.
    raiseOpenFileLimit();
    TorvalineApplication application(argc, argv);
    // The programs the client starts get back the limit it was started with.
    const DesktopUrlOpener urlOpener;
    QCoreApplication::setApplicationName(QLatin1String(kApplicationName));
    QCoreApplication::setApplicationVersion(QLatin1String(kApplicationVersion));
    Uninstall::keepQtSettingsInProgramFolder();

    // Before the handler and the crash handler, which both use this text: until it is set, log
    // lines carry no offset.
    computeUtcOffset();
    qInstallMessageHandler(logMessageHandler);
    qWarning() << "Starting " << kClientName << kApplicationVersion << ServiceConfig::platformName().toUtf8().constData();
    installCrashHandler(getDataDirectory(), logFilePath(), logUtcOffset());
    disableCoreDumps();

    ServiceConfig::load();
    ServiceConfig::installSslConfiguration();

    const QStringList arguments = QCoreApplication::arguments();
    // Checked before the test for a running client, so uninstalling works while another one is up.
    if (arguments.contains(QLatin1String(kUninstallOption))) {
        confirmAndUninstall();
        return 0;
    }

    if (application.isRunning()) {
        // The running client gets this as messageReceived and shows it in its window. The result
        // is not looked at: this process ends with 0 either way.
        application.sendMessage(QLatin1String(kDuplicateMessage), kDuplicateTimeoutMs);
        return 0;
    }

    const QString localeName = QLocale::system().name();
    QTranslator qtTranslator;
    (void)qtTranslator.load(QStringLiteral("qt_") + localeName, QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    QCoreApplication::installTranslator(&qtTranslator);
    QTranslator clientTranslator;
    loadClientTranslator(clientTranslator, localeName);
    // Qt asks the translator installed last first, so the client's own texts win over Qt's.
    // Neither is owned by the application; both must live until the loop has ended.
    QCoreApplication::installTranslator(&clientTranslator);

    const QString dataDirectory = getDataDirectory();
    QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (!storage->init(dataDirectory)) {
        qCritical() << kStorageFailed;
        showErrorReport();
        return 1;
    }
    // After the storage is ready and before "-logoff" empties it: sending the report reads the
    // stored session id.
    offerCrashReport(dataDirectory);

    if (arguments.contains(QLatin1String(kLogoffOption))) {
        storage->storeSessionId(QString());
        storage->storeDataKey(QByteArray());
    }
    // Before the main window is made, whose constructor puts this name in its title. A name
    // already stored is kept.
    if (storage->getComputerName().isEmpty())
        storage->storeComputerName(localComputerName());

    application.watchSystemEvents();

    auto applicationIcon = std::make_unique<QIcon>(QLatin1String(kTrayIcon));
    // Has both a parent and a unique_ptr: the pointer deletes it first, and it then leaves the
    // application's list of children.
    auto trayIcon = std::make_unique<QSystemTrayIcon>(*applicationIcon, &application);
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        qWarning() << kNoTray;
    trayIcon->show();
    trayIcon->setToolTip(QLatin1String(kTrayToolTip));
    QApplication::setWindowIcon(*applicationIcon);
    auto trayPort = std::make_unique<SystemTrayIcon>(trayIcon.get());

    // Declared after the tray port, so on any return the window goes before the port it points to.
    ClientObjects objects;
    if (!startClientObjects(objects, application, trayPort.get())) {
        showErrorReport();
        // No stop is needed here: after a failed wiring the worker was never started.
        destroyClientObjects(objects);
        return 1;
    }

    QApplication::setQuitOnLastWindowClosed(false);
    const int exitCode = QCoreApplication::exec();

    if (!stopClientObjects(objects)) {
        qCritical() << "The backup engine did not end in time; the client ends without it.";
        // Closed by hand because _Exit() runs no destructors and no exit handlers.
        closeLogFile();
        // A running thread cannot be destroyed: the process ends here.
        std::_Exit(exitCode);
    }
    closeLogFile();
    destroyClientObjects(objects);
    // The port holds a plain pointer to the icon, so it goes first.
    trayPort.reset();
    trayIcon.reset();
    applicationIcon.reset();
    return exitCode;
}
