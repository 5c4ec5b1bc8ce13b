// The installer's window and the two installation roads. GUI thread only; the steps run
// inside the Install button's click, events are processed only in the update request, the
// download and the message boxes.

#include "InstallerWindow.h"
#include "ui_InstallerWindow.h"

#include "DownloadApplication.h"
#include "InstallLog.h"
#include "LocalStorage.h"
#include "PathUtils.h"
#include "Prompter.h"
#include "RSGoogleAnalytics.h"
#include "ServiceConfig.h"
#include "StorageCommunication.h"
#include "StreamLog.h"
#include "UninstallEntry.h"
#include "Uninstall.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QShortcut>
#include <QStandardPaths>
#include <QSysInfo>
#include <QSharedPointer>
#include <QTemporaryDir>
#include <QUrl>

static void initInstallerResources()
{
    Q_INIT_RESOURCE(installer);
}

namespace {

const char kWelcomeText[] =
    "<body style=\"font-size: 12px; font-family: Arial, Verdana\">    <p style=\"font-size: 18px; "
    "font-weight: 600\">Welcome to Torvaline installer</p>    <p>This will install Torvaline on your "
    "computer.</p>    <p>By clicking Install button you agree to <a href=\"%1?terms\" style=\"color: "
    "black;\">Torvaline Terms Of Use.</a></p>   <p>Click Install to continue.</p> </body>";
const char kAlreadyInstalledText[] =
    "<body style=\"font-size: 12px; font-weight:bold; font-family: Arial, Verdana\"><p align=\"justify\">"
    "Torvaline is already installed on your system. Would you like to continue setup? (previous settings "
    "will be overwritten)</p></body>";
const char kExecutableName[] = "/Torvaline";

QString webSiteHomeAddress()
{
    return QStringLiteral("https://%1/").arg(ServiceConfig::webSiteHost());
}

// The client counts as installed while its data folder exists and its uninstall entry names it.
bool isApplicationInstalled()
{
    const QString dataFolder =
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Torvaline");
    return QFileInfo(dataFolder).isDir() && !UninstallEntry::displayName().isEmpty();
}

QString localComputerName()
{
    return QSysInfo::machineHostName();
}

// Translated once, at the first window.
const QString &welcomeText()
{
    static const QString text = QObject::tr(kWelcomeText);
    return text;
}

} // namespace

InstallerWindow::InstallerWindow(QWidget *parent, RSGoogleAnalytics *analytics)
    : QMainWindow(parent)
    , m_form(new Ui_InstallerWindow)
    , m_analytics(analytics)
    , m_packageFolder(QCoreApplication::applicationDirPath())
{
    initInstallerResources();
    // Without a handler these keys do nothing, so the pages cannot be switched from the keyboard.
    m_nextPageShortcut = new QShortcut(QKeySequence(tr("Ctrl+TAB")), this);
    m_previousPageShortcut = new QShortcut(QKeySequence(tr("Ctrl+Shift+TAB")), this);

    m_form->setupUi(this);
    setWindowFlags(Qt::WindowStaysOnTopHint);

    m_alreadyInstalled = isApplicationInstalled();
    m_installRoot = getDataDirectory();
    m_computerName = localComputerName();
    m_executableName = QLatin1String(kExecutableName);

    connectSignals();
    initTabs();
    trackEvent(QStringLiteral("Start"));
}

InstallerWindow::~InstallerWindow()
{
    delete m_nextPageShortcut;
    delete m_previousPageShortcut;
    delete m_form;
}

void InstallerWindow::setLogFile(QFile *logFile)
{
    m_logFile = logFile;
}

void InstallerWindow::setPackageFolder(const QString &folder)
{
    m_packageFolder = folder;
}

QString InstallerWindow::packageBaseName()
{
    return DownloadApplication::programFolderName(ServiceConfig::clientVersion());
}

QString InstallerWindow::packageFileName()
{
    return packageBaseName() + QStringLiteral(".zip");
}

void InstallerWindow::connectSignals()
{
    connect(m_form->nextButton_1, &QPushButton::clicked, this, &InstallerWindow::welcomeAccepted);
    connect(m_form->cancelButton_1, &QPushButton::clicked, this, &InstallerWindow::cancelInstallation);
    connect(m_form->warningLabel, &QLabel::linkActivated, this, &InstallerWindow::labelLinkActivated);
    connect(m_form->welcomeLabel, &QLabel::linkActivated, this, &InstallerWindow::labelLinkActivated);
    connect(m_form->cancelButton_6, &QPushButton::clicked, this, &InstallerWindow::cancelInstallation);
}

void InstallerWindow::initTabs()
{
    while (m_form->tabWidget->count() > 1)
        m_form->tabWidget->removeTab(1);
    m_form->welcomeLabel->setText(welcomeText().arg(webSiteHomeAddress()));
    if (m_alreadyInstalled)
        m_form->warningLabel->setText(QLatin1String(kAlreadyInstalledText));
    else
        m_form->warningFrame->hide();
}

void InstallerWindow::showTab(QWidget *page, const QString &title)
{
    m_form->tabWidget->insertTab(m_form->tabWidget->currentIndex(), page, title);
    m_form->tabWidget->setCurrentWidget(page);
}

void InstallerWindow::welcome()
{
    showTab(m_form->welcomeTab, tr("Welcome"));
}

void InstallerWindow::welcomeAccepted()
{
    showTab(m_form->installationTab, QStringLiteral("Installation"));
    installApplication();
}

void InstallerWindow::labelLinkActivated(const QString &link)
{
    QDesktopServices::openUrl(QUrl(link));
}

void InstallerWindow::trackEvent(const QString &label)
{
    if (m_analytics)
        m_analytics->trackEvent(QStringLiteral("Desktop"), QStringLiteral("Installer"), label, QString());
}

void InstallerWindow::showError(const QString &title, const QString &text)
{
    Prompter::instance()->ask(this, QMessageBox::Critical, title, text, QMessageBox::Ok);
}

void InstallerWindow::installApplication()
{
    const QString packagePath = m_packageFolder + QLatin1Char('/') + packageFileName();
    if (QFileInfo::exists(packagePath))
        installOffline(packagePath);
    else
        installOnline();
}

void InstallerWindow::installOffline(const QString &packagePath)
{
    StreamLog::warning("Offline installation.");
    QProgressBar *progress = m_form->progressBar;
    progress->setMaximum(5);
    progress->setValue(0);

    m_programDirectory = m_installRoot + QLatin1Char('/') + packageBaseName();
    progress->setValue(1);
    // The program folder is made by the copy, which puts a complete new folder in its place.
    progress->setValue(2);

    // A private folder: a fixed name in the shared temporary folder could be planted by another user.
    QTemporaryDir temporary;
    const QString unpacked = temporary.path() + QStringLiteral("/files");
    if (!temporary.isValid() || !DownloadApplication::unpack(packagePath, unpacked)) {
        progress->setValue(0);
        StreamLog::warning(tr("Error while unpacking the installation package."));
        showError(tr("Error"), tr("Couldn't install the application. Program files were downloaded incorrectly.\n"
                                  "Run installation again by clicking Retry button."));
        return;
    }

    // The new program folder goes in first: a failed copy leaves the earlier install as it was.
    progress->setValue(3);
    progress->setValue(4);
    if (!copyProgramFolder(unpacked)) {
        StreamLog::warning("Could not copy installation files from ", unpacked, " to ", m_programDirectory);
        showError(QStringLiteral("Error"), tr("There was some error while copying installation files.\n"
                                              "Please try again or report this error."));
        return;
    }

    if (!uninstallPreviousVersion()) {
        StreamLog::warning(tr("Error while uninstalling old version of application"));
        showError(tr("Error"), tr("Couldn't install the application.\nRun installation again by clicking Retry button."));
        return;
    }

    progress->setValue(5);
    trackEvent(QStringLiteral("Installed"));
    finishInstallation();
    QCoreApplication::exit(0);
}

void InstallerWindow::installOnline()
{
    const QString downloadFailed =
        tr("Couldn't download installation files.\nCheck your Internet connection and click Retry.");
    QProgressBar *progress = m_form->progressBar;

    const QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    const UpdateInfo answer = communication->checkUpdate(
        QStringLiteral("TorvalineClient/0.0.0/%1").arg(ServiceConfig::platformName()));
    // The package's name becomes a folder name: it must be the package of the announced version.
    if (!answer.success || !DownloadApplication::isAcceptablePackage(answer.version, answer.location)) {
        progress->setValue(0);
        showError(tr("Error"), downloadFailed);
        return;
    }

    m_programDirectory = m_installRoot + QLatin1Char('/') + QFileInfo(answer.location.path()).completeBaseName();
    QTemporaryDir temporary;
    const QString downloaded = temporary.path() + QStringLiteral("/files");
    bool downloadedOk = false;
    if (temporary.isValid()) {
        DownloadApplication downloader(downloaded, answer.location, answer.hash, progress);
        downloadedOk = downloader.download(&m_cancelRequested);
    }
    if (!downloadedOk) {
        QDir().rmdir(m_programDirectory); // only when it exists and is empty
        if (!m_cancelRequested) {
            progress->setValue(0);
            showError(tr("Error"), downloadFailed);
        }
        return;
    }

    if (!copyProgramFolder(downloaded)) {
        showError(QStringLiteral("Error"), tr("There was some error while copying installation files.\n"
                                              "Please try again or report this error."));
        return;
    }
    temporary.remove();

    if (!uninstallPreviousVersion()) {
        StreamLog::debug(tr("Error while uninstalling old version of application"));
        showError(tr("Error"), tr("Couldn't install the application.\nRun installation again by clicking Retry button."));
        return;
    }

    if (!storeConfiguration())
        return;
    finishInstallation();
    QCoreApplication::exit(0);
}

bool InstallerWindow::copyProgramFolder(const QString &source)
{
    // A new folder beside the program folder, swapped into its place only when complete: no
    // file of an earlier install survives in it, and a failed copy removes only the new folder.
    DownloadApplication::removeSwapLeftovers(m_installRoot);
    QTemporaryDir staging(m_installRoot + QStringLiteral("/.") + QFileInfo(m_programDirectory).fileName()
                          + QStringLiteral("-XXXXXX"));
    if (!staging.isValid() || !DownloadApplication::copyDir(source, staging.path()))
        return false;
    if (!DownloadApplication::replaceFolder(staging.path(), m_programDirectory))
        return false;
    staging.setAutoRemove(false);
    return true;
}

bool InstallerWindow::uninstallPreviousVersion()
{
    if (!m_alreadyInstalled)
        return true;

    QApplication::setOverrideCursor(Qt::WaitCursor);
    setWindowTitle(tr("Uninstalling previous version..."));
    setEnabled(false);

    // Everything of the earlier install but the new program folder, and the install log, which
    // stays open for this run's lines.
    Uninstall::removeRegistrations();
    Uninstall::endRunningClients();
    Uninstall::removeDataFolder({QFileInfo(m_programDirectory).fileName(), InstallLog::fileName()});

    m_installRoot = getDataDirectory();
    m_alreadyInstalled = isApplicationInstalled();
    if (!m_alreadyInstalled)
        m_form->warningLabel->clear();

    QApplication::restoreOverrideCursor();
    setWindowTitle(tr("Torvaline Installation"));
    setEnabled(true);
    return !m_alreadyInstalled;
}

bool InstallerWindow::storeConfiguration()
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    if (storage && storage->init(m_installRoot)) {
        if (storage->storeComputerName(m_computerName))
            return true;
        StreamLog::debug("Error while storing computer name.");
    } else {
        StreamLog::debug("bool InstallerWindow::storeConfiguration()", tr("The storage couldn't be initialized. "));
    }
    showError(QStringLiteral("Error"), tr("There was some error while saving configuration.\n"
                                          "Please try again or report this error."));
    return false;
}

void InstallerWindow::registerAutostartAndShortcuts()
{
    const QString executable = m_programDirectory + m_executableName;
    if (DownloadApplication::addAutostart(executable))
        StreamLog::debug(tr("Autostart enabled."));
    if (DownloadApplication::createShortcuts(executable))
        StreamLog::debug(tr("Added to menu start."));
}

void InstallerWindow::finishInstallation()
{
    registerAutostartAndShortcuts();
    if (DownloadApplication::startProgram(m_programDirectory, m_executableName)) {
        trackEvent(QStringLiteral("AppStart OK"));
    } else {
        showError(tr("Error"), tr("Couldn't run the application. Try run it from Start menu"));
        trackEvent(QStringLiteral("AppStart Failed"));
    }
    DownloadApplication::disableWindowsBackupMonitoring();
}

void InstallerWindow::cancelInstallation()
{
    m_cancelRequested = true;
    const QMessageBox::StandardButton answer = Prompter::instance()->ask(
        this, QMessageBox::Question, tr("Installation Abort"),
        tr("Do you really want to cancel the installation process?"), QMessageBox::Yes | QMessageBox::No);
    if (answer != QMessageBox::Yes) {
        m_cancelRequested = false;
        return;
    }
    if (!m_alreadyInstalled) {
        if (m_logFile && m_logFile->exists())
            m_logFile->remove();
        // Only the data location itself, never a folder it might have been mistaken for.
        if (Uninstall::isRemovableDataFolder(m_installRoot))
            DownloadApplication::removeDir(m_installRoot);
    }
    trackEvent(QStringLiteral("Canceled"));
    QCoreApplication::exit(0);
}

void InstallerWindow::closeEvent(QCloseEvent *event)
{
    cancelInstallation();
    event->ignore();
}

void InstallerWindow::changeEvent(QEvent *event)
{
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::LanguageChange)
        m_form->retranslateUi(this);
}
