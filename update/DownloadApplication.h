// DownloadApplication: self-update helpers shared by the client, the installer and the updater:
// the package download with its SHA-1 check and unpacking (one object per download, used on
// its caller's thread), and stateless static operations on the caller's thread: registration
// of the client for the current user, program start, folder copy and removal, and the
// settings upload to the server.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QUrl>

class DownloadApplication : public QObject
{
    Q_OBJECT

public:
    // Sends the backup settings to the server ("config/write"); true when the server accepted
    // them. Blocks until the server has answered.
    static bool saveConfigurationToServer();

    // Registration. Each returns true whatever the outcome of the writes.
    // Autostart entry for the executable (made absolute).
    static bool addAutostart(const QString &executablePath);
    static bool removeAutostart();
    // The uninstall entry for the executable, path as passed.
    static bool writeUninstallEntry(const QString &executablePath);
    static bool removeUninstallEntry();
    // The Start-menu folder with its program, uninstall and web site links, then the uninstall
    // entry.
    static bool createShortcuts(const QString &executablePath);
    static bool removeStartMenuFolder();
    // Has no Linux form.
    static void disableWindowsBackupMonitoring();
    // The Start-menu folder of the client: startMenuProgramsFolder() + "/Torvaline".
    static QString startMenuFolder();

    // Starts folder + executableName (a name beginning with "/") detached, in folder, with one
    // empty argument; true when it was started.
    static bool startProgram(const QString &folder, const QString &executableName);
    // Copies the source tree into the target (created one level deep when missing) without
    // overwriting; false only when the source is missing or the target cannot be created.
    static bool copyDir(const QString &sourceFolder, const QString &targetFolder);
    // Removes the folder tree; false only when the folder does not exist. Symbolic links are
    // removed, never followed.
    static bool removeDir(const QString &folder);
};
