// Removal of the client for the current user: the autostart entry, the menu folder and the
// uninstall entry, then the running clients and the data folder. GUI thread.
#pragma once

#include <QList>
#include <QString>
#include <QStringList>

// Removes the entries, ends the user's running clients (a bounded wait, then forcibly) and
// deletes the data folder. Runs in this process and returns when it is done, whatever
// `detached` says; nothing is reported to the caller.
void uninstallApplication(bool detached);

// The "-uninstall" option: asks for confirmation and on Yes uninstalls. True on Yes.
bool confirmAndUninstall();

namespace Uninstall {

// How long the clients have to end after SIGTERM, and after SIGKILL.
struct Waits
{
    int terminateMs = 5000;
    int killMs = 2000;
};

// The pids that running clients wrote into their single-instance lock files in lockFolder
// ("Torvaline-<uid>-*.lock"), without this process.
QList<qint64> lockedPids(const QString &lockFolder);

// Whether the process belongs to this user and runs a program named programName from one of
// the folders (read from /proc where it can be read).
bool isOwnClient(qint64 pid, const QString &programName, const QStringList &programFolders);

// Ends these processes: SIGTERM, a wait for them to end, then SIGKILL for those left.
// Only processes isOwnClient accepts are signalled. Returns the pids that were signalled.
QList<qint64> endClients(const QList<qint64> &pids, const QString &programName,
                         const QStringList &programFolders, const Waits &waits = Waits());

// Whether path is the client's data location and safe to remove: not empty, not the root or
// the home folder.
bool isRemovableDataFolder(const QString &path);

// The folder holding the running clients' lock files.
QString lockFolder();

// The steps of uninstallApplication, in its order; removeConfigFiles below comes last.
// Removes the autostart entry, the menu folder and the uninstall entry.
void removeRegistrations();
// Ends the user's running clients of the data folder or of this program's folder.
void endRunningClients();
// Removes the data folder, or, when keep names some of its entries, everything in it but those.
void removeDataFolder(const QStringList &keep = QStringList());

// The program's folder in the user's config folder.
QString programConfigFolder();

// Qt's own user settings (the folder dialogs' history and last folder) go to a file in the
// program's config folder instead of the one that every Qt program of the user shares.
void keepQtSettingsInProgramFolder();

// Removes what the programs keep in the user's config folder: the folder of the data key's
// wrapping key and Qt's settings file, and the program's config folder itself once nothing
// else is left in it.
void removeConfigFiles();

} // namespace Uninstall
