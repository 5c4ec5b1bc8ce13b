// The client's registration for the user's desktop: the autostart entry, the uninstall entry and
// the menu entries, and the start of a program. On the caller's thread.

#include "DownloadApplication.h"

#include "Autostart.h"
#include "ProcessLauncher.h"
#include "ServiceConfig.h"
#include "ShellLinks.h"
#include "UninstallEntry.h"

#include <QDir>
#include <QFileInfo>
#include <QVariant>

#include <limits>

namespace {

// Enters the client into the user's desktop and takes it out again, and launches a program on
// request. The methods keep no state in the object: each works out its paths and texts from its
// arguments and ServiceConfig, then hands them to the autostart, uninstall entry, link or process
// helpers. Creating the shortcuts also writes the uninstall entry, while removal is split: the
// menu folder, the uninstall entry and the autostart entry each have a call of their own.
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

// Size in KiB of the files lying directly in the folder (hidden ones left out).
int programFolderSizeKiB(const QString &folder)
{
    // Summed in 64 bits, since a few large files could pass the range of int.
    qint64 bytes = 0;
    for (const QFileInfo &entry : QDir(folder).entryInfoList(QDir::Files))
        bytes += entry.size();
    // Whole KiB, rounded down: 2560 bytes give 2, and 1023 give 0. The cap keeps the cast to int
    // in range.
    return int(qMin<qint64>(bytes / 1024, std::numeric_limits<int>::max()));
}

} // namespace

bool DownloadApplication::addAutostart(const QString &executablePath)
{
    // A relative path is resolved against the current folder now, because a later start at login
    // need not have the same one.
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
    // The version is split at its last dot: "2.5.1" gives MajorVersion "2.5" and MinorVersion "1".
    // Without a dot lastDot is -1, and both calls return the whole text.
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
    // The size is measured at this moment, so the program files must already be in place for it to
    // count them.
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
    // Creates missing parents too and accepts an existing folder, so a repeated call gets past
    // this step.
    QDir().mkpath(folder);
    // The links start the client in its own program folder.
    const QString workingDirectory =
        QFileInfo(QDir(startMenuProgramsFolder()).absoluteFilePath(executablePath)).path();
    CreateShellLink(executablePath, kNoText,
                    folder + QLatin1Char('/') + shellLinkFileName(QStringLiteral("Torvaline")),
                    QStringLiteral("Run Torvaline"), 0, workingDirectory, kNoText, 0);
    // Same program as the first link; the argument alone makes it uninstall, and it matches the
    // switch in UninstallString.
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
    // Takes the whole folder tree, including anything else put there since. When the folder is
    // missing, removeDir returns false and nothing happens.
    removeDir(startMenuFolder());
    return true;
}

void DownloadApplication::disableWindowsBackupMonitoring()
{
}

bool DownloadApplication::startProgram(const QString &folder, const QString &executableName)
{
    // The two parts are joined as they are, so folder must end in "/". The program gets one empty
    // argument, not an empty list.
    return ProcessLauncher::instance()->startDetached(folder + executableName, QStringList{QString()},
                                                      folder);
}
