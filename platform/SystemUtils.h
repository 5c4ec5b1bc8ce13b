// Small system helpers shared by the client, the installer and the updater. Any thread.
#pragma once

#include <QString>

// The path without one leading "/"; other paths come back unchanged.
QString stripLeadingSlash(const QString &path);

// The computer's name: the host name; empty when the system cannot tell.
QString localComputerName();

// True when the client's data folder exists and the user's uninstall entry has a display name.
bool isApplicationInstalled();

// Always false: no caller needs to look at the running processes.
bool isProcessRunning(const QString &executableName);

// Raises the process's soft limit of open files to its hard limit, as programs that hold many
// files open do; a desktop session starts programs with a soft limit of 1,024. The soft limit
// the process had is remembered for the programs it starts.
void raiseOpenFileLimit();

// While one lives, the process's soft limit of open files is the one it had before
// raiseOpenFileLimit, so a program started meanwhile inherits that one: programs that use
// select() are not made for descriptors above 1,024. Nothing changes when the limit was not
// raised. Starts take turns across threads; keep the scope to the start itself.
class StartedProgramLimit
{
public:
    StartedProgramLimit();
    ~StartedProgramLimit();
    StartedProgramLimit(const StartedProgramLimit &) = delete;
    StartedProgramLimit &operator=(const StartedProgramLimit &) = delete;
};
