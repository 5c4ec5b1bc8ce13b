// Self-update helpers: the settings upload to the server and the installation helpers.
// Run on the caller's thread.

#include "DownloadApplication.h"

#include "Autostart.h"
#include "LocalStorage.h"
#include "ProcessLauncher.h"
#include "ServiceConfig.h"
#include "ShellLinks.h"
#include "StorageCommunication.h"
#include "StreamLog.h"
#include "UninstallEntry.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedPointer>
#include <QVariantMap>

#include <limits>

namespace {

const char kProductWord[] = "Torvaline";
const char kDisplayName[] = "TorvalineClient";
const char kPublisher[] = "Kelvaros";
// An empty, non-null text: the link maker refuses null ones.
const QString kNoText = QStringLiteral("");

// The web site's home address, ending in "/".
QString webSiteHomeAddress()
{
    return QStringLiteral("https://") + ServiceConfig::webSiteHost() + QLatin1Char('/');
}

// Files and folders of a folder, hidden ones included, without "." and "..".
QFileInfoList folderEntries(const QString &folder)
{
    return QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// Size in KiB of the files lying directly in the folder (hidden ones left out).
int programFolderSizeKiB(const QString &folder)
{
    qint64 bytes = 0;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files))
        bytes += entry.size();
    return int(qMin<qint64>(bytes / 1024, std::numeric_limits<int>::max()));
}

} // namespace

bool DownloadApplication::saveConfigurationToServer()
{
    const QSharedPointer<LocalStorage> storage = LocalStorage::getInstance();
    const QSharedPointer<StorageCommunication> communication(new StorageCommunication());
    if (!storage || !communication)
        return false;

    const QString sessionId = storage->getSessionId();

    QVariantMap config;
    config.insert(QStringLiteral("directories"), storage->getDirectories().join(QLatin1Char(',')));
    config.insert(QStringLiteral("restore_paths"),
                  storage->getRestoreDestinationFolders().join(QLatin1Char(',')));
    config.insert(QStringLiteral("exclusions"), storage->getExcludedExtensions().join(QLatin1Char('|')));
    config.insert(QStringLiteral("cpu_usage"), storage->getCpuUsage());
    config.insert(QStringLiteral("throughput_value"), uint(storage->getNetworkThroughput()));
    config.insert(QStringLiteral("backup_delta"), uint(storage->getBackupDelta()));

    const RequestResult result = communication->writeConfig(sessionId, config);
    if (!result.success) {
        qCritical() << "Error while saving configuration";
        return false;
    }
    return true;
}

bool DownloadApplication::addAutostart(const QString &executablePath)
{
    Autostart::add(QFileInfo(executablePath).absoluteFilePath());
    return true;
}

bool DownloadApplication::removeAutostart()
{
    Autostart::remove();
    return true;
}

bool DownloadApplication::writeUninstallEntry(const QString &executablePath)
{
    const QString version = ServiceConfig::clientVersion();
    const int lastDot = version.lastIndexOf(QLatin1Char('.'));
    UninstallEntry::Values values;
    values << qMakePair(QStringLiteral("DisplayName"), QVariant(QString::fromLatin1(kDisplayName)));
    values << qMakePair(QStringLiteral("UninstallString"),
                        QVariant(executablePath + QStringLiteral(" -uninstall")));
    values << qMakePair(QStringLiteral("Publisher"), QVariant(QString::fromLatin1(kPublisher)));
    values << qMakePair(QStringLiteral("DisplayVersion"), QVariant(version));
    values << qMakePair(QStringLiteral("DisplayIcon"), QVariant(executablePath));
    values << qMakePair(QStringLiteral("InstallLocation"), QVariant(executablePath));
    values << qMakePair(QStringLiteral("MajorVersion"), QVariant(version.left(lastDot)));
    values << qMakePair(QStringLiteral("MinorVersion"), QVariant(version.mid(lastDot + 1)));
    const QString programFolder = QFileInfo(QFileInfo(executablePath).absoluteFilePath()).path();
    values << qMakePair(QStringLiteral("EstimatedSize"), QVariant(programFolderSizeKiB(programFolder)));
    UninstallEntry::write(values);
    return true;
}

bool DownloadApplication::removeUninstallEntry()
{
    UninstallEntry::remove();
    return true;
}

QString DownloadApplication::startMenuFolder()
{
    return startMenuProgramsFolder() + QLatin1Char('/') + QLatin1String(kProductWord);
}

bool DownloadApplication::createShortcuts(const QString &executablePath)
{
    const QString folder = startMenuFolder();
    QDir().mkpath(folder);
    // The links start the client in its own program folder.
    const QString workingDirectory =
        QFileInfo(QDir(startMenuProgramsFolder()).absoluteFilePath(executablePath)).path();
    CreateShellLink(executablePath, kNoText,
                    folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Torvaline")),
                    QStringLiteral("Run Torvaline"), 0, workingDirectory, kNoText, 0);
    CreateShellLink(executablePath, QStringLiteral("-uninstall"),
                    folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Uninstall")),
                    QStringLiteral("Uninstall Torvaline Application"), 0, workingDirectory,
                    kNoText, 0);
    CreateWebLink(webSiteHomeAddress(),
                  folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Torvaline Website")),
                  QStringLiteral("Torvaline Website"));
    writeUninstallEntry(executablePath);
    return true;
}

bool DownloadApplication::removeStartMenuFolder()
{
    removeDir(startMenuFolder());
    return true;
}

void DownloadApplication::disableWindowsBackupMonitoring()
{
}

bool DownloadApplication::startProgram(const QString &folder, const QString &executableName)
{
    return ProcessLauncher::instance()->startDetached(folder + executableName, QStringList{QString()},
                                                      folder);
}

bool DownloadApplication::copyDir(const QString &sourceFolder, const QString &targetFolder)
{
    if (!QFileInfo(sourceFolder).isDir())
        return false;
    if (!QFileInfo(targetFolder).isDir() && !QDir().mkdir(targetFolder))
        return false;
    for (const QFileInfo &entry : folderEntries(sourceFolder)) {
        const QString target = targetFolder + QLatin1Char('/') + entry.fileName();
        if (entry.isDir()) {
            if (!QDir().mkdir(target))
                StreamLog::critical("Could not create directory: ", entry.fileName());
            copyDir(entry.filePath(), target);
        } else if (!QFile::copy(entry.filePath(), target)) {
            StreamLog::critical("Could not copy file", entry.absoluteFilePath());
        }
    }
    return true;
}

bool DownloadApplication::removeDir(const QString &folder)
{
    const QFileInfo info(folder);
    if (!info.isDir() || info.isSymLink())
        return false;
    for (const QFileInfo &entry : folderEntries(folder)) {
        if (entry.isDir() && !entry.isSymLink()) {
            removeDir(entry.filePath());
        } else if (!QFile::remove(entry.filePath())) {
            StreamLog::critical("could not remove file", entry.absoluteFilePath());
        }
    }
    if (!QDir().rmdir(folder))
        StreamLog::critical("could not remove dir", folder);
    return true;
}
