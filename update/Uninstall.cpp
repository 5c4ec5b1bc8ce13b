// Removal of the client for the current user. GUI thread.

#include "Uninstall.h"

#include "DownloadApplication.h"
#include "PathUtils.h"
#include "Prompter.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

namespace {

// Uninstalls the client in a fixed order: registrations, running clients, data folder, config
// files. Clients are ended before the deletion so that they do not go on using the folder while it
// is emptied. The data folder is touched only after isRemovableDataFolder has accepted its path.
// No step hands back a result, so a failed one does not stop those after it.
const char kConfirmTitle[] = "Torvaline Uninstall Confirmation";
const char kConfirmText[] = "Are You sure You want to UNINSTALL Torvaline Backup application,\n"
                            "and delete all application settings ?";
const char kClientProgramName[] = "Torvaline";
const char kDataFolderName[] = "Torvaline";

} // namespace

bool Uninstall::isRemovableDataFolder(const QString &path)
{
    if (path.isEmpty())
        return false;
    const QString clean = QDir::cleanPath(QDir::fromNativeSeparators(path));
    // The path has to equal this one location after cleaning: with /home/u/.local/share as the
    // data location, only /home/u/.local/share/Torvaline passes, with or without a trailing slash.
    const QString expected = QDir::cleanPath(
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/')
        + QLatin1String(kDataFolderName));
    if (clean != expected || !QFileInfo(clean).isDir())
        return false;
    // Links are resolved for a second check: a data folder that links to /mnt/disk ends in "disk"
    // and is refused, although its own name matched above.
    const QString canonical = QFileInfo(clean).canonicalFilePath();
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    return !canonical.isEmpty() && canonical != QLatin1String("/") && canonical != home
           && QFileInfo(canonical).fileName() == QLatin1String(kDataFolderName);
}

void Uninstall::removeRegistrations()
{
    DownloadApplication::removeAutostart();
    DownloadApplication::removeStartMenuFolder();
    DownloadApplication::removeUninstallEntry();
}

void Uninstall::endRunningClients()
{
    const QString dataDirectory = QDir::fromNativeSeparators(getDataDirectory());
    const QStringList programFolders = {dataDirectory, QCoreApplication::applicationDirPath()};
    // The lock files only suggest pids; endClients checks owner, program name and folder before it
    // signals one.
    endClients(lockedPids(lockFolder()), QLatin1String(kClientProgramName), programFolders);
}

void Uninstall::removeDataFolder(const QStringList &keep)
{
    const QString dataDirectory = QDir::fromNativeSeparators(getDataDirectory());
    if (!isRemovableDataFolder(dataDirectory))
        return;
    if (keep.isEmpty()) {
        QDir(dataDirectory).removeRecursively();
        return;
    }
    const QFileInfoList entries =
        QDir(dataDirectory).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        // Only names directly in the data folder are compared, so a kept folder stays with its
        // whole content, and an entry like "a/b" would match nothing.
        if (keep.contains(entry.fileName()))
            continue;
        // A link goes, never what it points to.
        if (entry.isDir() && !entry.isSymLink())
            QDir(entry.filePath()).removeRecursively();
        else
            QFile::remove(entry.filePath());
    }
}

void uninstallApplication(bool detached)
{
    Q_UNUSED(detached)
    Uninstall::removeRegistrations();
    Uninstall::endRunningClients();
    Uninstall::removeDataFolder();
    Uninstall::removeConfigFiles();
}

bool confirmAndUninstall()
{
    // Cancel is the default button, so confirming without choosing does not uninstall.
    const QMessageBox::StandardButton answer = Prompter::instance()->ask(
        nullptr, QMessageBox::Warning, QLatin1String(kConfirmTitle), QLatin1String(kConfirmText),
        QMessageBox::Yes | QMessageBox::Cancel, QMessageBox::Cancel);
    if (answer != QMessageBox::Yes)
        return false;
    uninstallApplication(true);
    return true;
}
